/*
 * Checks which window closes are turned into a hide and that `handle_window_close` carries this
 * out on FakeApp. `close_policy` decides by exact label and the session's launched flag, and the
 * close handler hides a prevented window, which keeps it in existence.
 */
#include "shell/window_close.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "desktop/fake_app.h"

namespace ruzo::shell {
namespace {

using desktop::CloseAction;
using desktop::FakeApp;

TEST(WindowClose, PolicyByExactLabel) {
  struct Case {
    const char* label;
    bool launched;
    CloseAction action;
  };
  // Only "companion", always, and "entry", while not launched, are prevented; labels match
  // exactly, so a changed case, a trailing space, a suffix or an empty label close.
  const Case cases[] = {
      {"companion", false, CloseAction::Prevent},  {"companion", true, CloseAction::Prevent},
      {"entry", false, CloseAction::Prevent},      {"entry", true, CloseAction::Close},
      {"settings", false, CloseAction::Close},     {"log-viewer", true, CloseAction::Close},
      {"task-toast-1", false, CloseAction::Close}, {"draw-overlay", false, CloseAction::Close},
      {"Companion", false, CloseAction::Close},    {"entry ", false, CloseAction::Close},
      {"companion-x", false, CloseAction::Close},  {"", false, CloseAction::Close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.label << "\" launched=" << c.launched);
    EXPECT_EQ(close_policy(c.label, c.launched), c.action);
  }
}

TEST(WindowClose, APreventedCloseHidesTheWindowAndTheRestClose) {
  struct Case {
    const char* label;
    bool launched;
    bool still_exists;
  };
  const Case cases[] = {
      {"companion", true, true},
      {"entry", false, true},
      {"entry", true, false},
      {"settings", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.label << " launched=" << c.launched);
    FakeApp app;
    windows::CompanionSession session;
    session.set_launched(c.launched);
    // The handler is installed before the window exists so that `user_close` goes through it.
    app.set_close_handler(
        [&](const std::string& label) { return handle_window_close(app, &session, label); });
    ASSERT_TRUE(app.create_window(c.label, {}).has_value());
    app.user_close(c.label);
    EXPECT_EQ(app.exists(c.label), c.still_exists);
    if (c.still_exists) {
      EXPECT_FALSE(app.window(c.label)->visible);
    }
  }
}

TEST(WindowClose, AFailedHideIsIgnoredAndAMissingSessionCountsAsNotLaunched) {
  FakeApp app;
  // With a null session the entry counts as not launched, so its close is still prevented; the
  // hide fails, yet the window is kept.
  app.set_close_handler(
      [&](const std::string& label) { return handle_window_close(app, nullptr, label); });
  ASSERT_TRUE(app.create_window("entry", {}).has_value());
  app.fail("hide", "window system busy");
  app.user_close("entry");
  EXPECT_TRUE(app.exists("entry"));
}

}  // namespace
}  // namespace ruzo::shell
