/*
 * Exercises the functions that open the program's own windows and switch between the entry screens
 * and the always-on-top companion. The settings, entry and log viewer openers create their
 * labelled window once and on later calls only show and focus it, stopping at the first failing
 * step. The companion is raised by set_always_on_top and then show. switch_to_companion and
 * show_entry_window_cmd ignore failures in their hide and focus steps. show_entry_window_cmd also
 * clears the CompanionSession's launched flag and refreshes its tray item, and show_dsh_web_window
 * checks its address before any call to the app.
 */
#include "windows/program_windows.h"

#include <memory>

#include <gtest/gtest.h>

#include "desktop/fake_app.h"
#include "fake_log.h"

namespace ruzo::windows {
namespace {

using desktop::FakeApp;
using testing::steps;
using testing::Steps;

// Each row names a window label, its opener function and the options it must be built with; all
// three load the bundled index page.
TEST(ProgramWindows, ShowOrCreateBuildsOnceThenShowsAndFocuses) {
  struct Case {
    const char* label;
    Result<void> (*open)(desktop::App&);
    const char* title;
    double width, height;
    bool centered;
  };
  const Case cases[] = {
      {"entry", open_entry_window, "Zavad", 520, 880, true},
      {"settings", open_settings_window, "Zavad 设置", 760, 640, false},
      {"log-viewer", show_log_viewer_window_cmd, "Zavad 日志", 1120, 720, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeApp app;
    ASSERT_TRUE(c.open(app).has_value());
    auto built = app.window(c.label);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->options.title, c.title);
    EXPECT_EQ(built->options.inner_size, (desktop::LogicalSize{c.width, c.height}));
    EXPECT_EQ(built->options.centered, c.centered);
    EXPECT_TRUE(built->options.resizable);
    EXPECT_TRUE(built->options.decorations);
    EXPECT_EQ(built->url, "ruzo://localhost/index.html");
    EXPECT_EQ(steps(app), (Steps{std::string("create_window ") + c.label}));

    // Moved by the user, hidden, then opened again: shown and focused where
    // it is.
    ASSERT_TRUE(app.set_position(c.label, desktop::PhysicalPosition{5, 7}).has_value());
    ASSERT_TRUE(app.hide(c.label).has_value());
    app.clear_log();
    ASSERT_TRUE(c.open(app).has_value());
    EXPECT_EQ(steps(app),
              (Steps{std::string("show ") + c.label, std::string("set_focus ") + c.label}));
    EXPECT_EQ(app.window(c.label)->position, (desktop::PhysicalPosition{5, 7}));
    EXPECT_TRUE(app.window(c.label)->visible);
  }
}

// A failing show stops before set_focus, a failing set_focus is the last step, and a failing build
// returns its message.
TEST(ProgramWindows, ShowOrCreateStopsAtTheFirstFailure) {
  struct Case {
    const char* failing_op;
    Steps expected;
  };
  const Case cases[] = {
      {"show", {"show settings"}},
      {"set_focus", {"show settings", "set_focus settings"}},
  };
  for (const auto& c : cases) {
    FakeApp app;
    ASSERT_TRUE(open_settings_window(app).has_value());
    app.clear_log();
    app.fail(c.failing_op, "boom");
    auto result = open_settings_window(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "boom");
    EXPECT_EQ(steps(app), c.expected);
  }
  FakeApp app;
  app.fail("create_window", "no display");
  auto result = open_entry_window(app);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "no display");
}

// Equal minimum and maximum widths of 520 let the entry window change only in height, between 600
// and 1200.
TEST(ProgramWindows, EntryResizesInHeightOnly) {
  const auto options = entry_window_options();
  ASSERT_TRUE(options.min_inner_size && options.max_inner_size);
  EXPECT_EQ(*options.min_inner_size, (desktop::LogicalSize{520, 600}));
  EXPECT_EQ(*options.max_inner_size, (desktop::LogicalSize{520, 1200}));
}

// The companion is a fixed 252x308 window with no frame, shadow or taskbar button, kept on top and
// visible on creation.
TEST(ProgramWindows, CompanionIsASmallFramelessWindowOnTop) {
  const auto o = companion_window_options();
  EXPECT_EQ(o.title, "Zavad");
  EXPECT_EQ(o.inner_size, (desktop::LogicalSize{252, 308}));
  EXPECT_FALSE(o.resizable);
  EXPECT_FALSE(o.decorations);
  EXPECT_TRUE(o.transparent);
  EXPECT_TRUE(o.always_on_top);
  EXPECT_TRUE(o.skip_taskbar);
  EXPECT_FALSE(o.shadow);
  EXPECT_TRUE(o.visible);
  EXPECT_TRUE(o.accept_first_mouse);
}

// A second open leaves an existing companion alone, even a hidden one: no show and no calls at
// all.
TEST(ProgramWindows, OpenCompanionNeverTouchesAnExistingOne) {
  FakeApp app;
  ASSERT_TRUE(open_companion_window(app).has_value());
  ASSERT_TRUE(app.hide(COMPANION_LABEL).has_value());
  app.clear_log();
  ASSERT_TRUE(open_companion_window(app).has_value());
  EXPECT_TRUE(steps(app).empty());
  EXPECT_FALSE(app.window(COMPANION_LABEL)->visible);
}

// Raising needs an existing companion and does not create one; the raise is set_always_on_top on,
// then show, with no focus.
TEST(ProgramWindows, CompanionRaiseNeedsTheCompanionAndStopsAtTheFirstFailure) {
  {
    FakeApp app;
    auto result = companion_raise(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "companion window missing");
    EXPECT_TRUE(app.labels().empty());
    EXPECT_TRUE(steps(app).empty());
  }
  struct Case {
    const char* failing_op;
    Steps expected;
  };
  // An empty failing_op means nothing fails; a failing set_always_on_top stops before show.
  const Case cases[] = {
      {"", {"set_always_on_top companion on", "show companion"}},
      {"set_always_on_top", {"set_always_on_top companion on"}},
      {"show", {"set_always_on_top companion on", "show companion"}},
  };
  for (const auto& c : cases) {
    FakeApp app;
    ASSERT_TRUE(open_companion_window(app).has_value());
    app.clear_log();
    if (*c.failing_op) app.fail(c.failing_op, "refused");
    auto result = companion_raise(app);
    EXPECT_EQ(result.has_value(), *c.failing_op == '\0');
    EXPECT_EQ(steps(app), c.expected);
  }
}

// Both entry screens are hidden, the missing companion is built, raised and focused, and a second
// raise follows the focus.
TEST(ProgramWindows, SwitchToCompanionHidesTheScreensAndRaisesTheCompanion) {
  FakeApp app;
  ASSERT_TRUE(open_entry_window(app).has_value());
  ASSERT_TRUE(open_settings_window(app).has_value());
  app.clear_log();
  ASSERT_TRUE(switch_to_companion(app).has_value());
  EXPECT_EQ(steps(app),
            (Steps{"hide entry", "hide settings", "create_window companion",
                   "set_always_on_top companion on", "show companion", "set_focus companion",
                   "set_always_on_top companion on", "show companion"}));
  EXPECT_FALSE(app.window("entry")->visible);
  EXPECT_TRUE(app.window(COMPANION_LABEL)->visible);
}

// Hide and focus failures do not fail the switch, but a failed build does, and hides done before
// it are not undone.
TEST(ProgramWindows, SwitchToCompanionIgnoresTidyingFailuresAndKeepsEarlierSteps) {
  {
    // Failed hides and focus do not matter.
    FakeApp app;
    ASSERT_TRUE(open_entry_window(app).has_value());
    app.fail("hide", "nope");
    app.fail("set_focus", "nope");
    EXPECT_TRUE(switch_to_companion(app).has_value());
  }
  {
    // A companion that cannot be built: entry is already hidden.
    FakeApp app;
    ASSERT_TRUE(open_entry_window(app).has_value());
    app.clear_log();
    app.fail("create_window", "no memory");
    auto result = switch_to_companion(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "no memory");
    EXPECT_EQ(steps(app), (Steps{"hide entry", "create_window companion"}));
  }
}

// Runs with and without a companion window while hide and set_always_on_top fail;
// show_entry_window_cmd must still succeed, clear launched, disable the tray item and build the
// entry window.
TEST(ProgramWindows, ShowEntryWindowLeavesTheCompanionSession) {
  for (bool companion_exists : {true, false}) {
    SCOPED_TRACE(companion_exists);
    auto app = std::make_shared<FakeApp>();
    desktop::TrayOptions tray;
    tray.items = {{.id = SHOW_COMPANION_ITEM, .text = "显示助手", .enabled = true}};
    ASSERT_TRUE(app->set_tray(
                       tray, [](const std::string&) {}, [] {})
                    .has_value());
    CompanionSession session;
    session.set_menu_item({app, SHOW_COMPANION_ITEM});
    session.set_launched(true);
    if (companion_exists) {
      ASSERT_TRUE(switch_to_companion(*app).has_value());
    }
    app->clear_log();
    app->fail("hide", "ignored");
    app->fail("set_always_on_top", "ignored");

    ASSERT_TRUE(show_entry_window_cmd(*app, &session).has_value());
    EXPECT_FALSE(session.launched());
    EXPECT_EQ(app->tray_item_enabled(SHOW_COMPANION_ITEM), false);
    Steps expected;
    // Without a companion no hide or on-top call is made, and the tray update always comes before
    // the entry build.
    if (companion_exists) expected = {"hide companion", "set_always_on_top companion off"};
    expected.push_back("set_tray_item_enabled");
    expected.push_back("create_window entry");
    EXPECT_EQ(steps(*app), expected);
  }
}

TEST(ProgramWindows, DshWebShowsOnlyWebAddresses) {
  FakeApp app;
  ASSERT_TRUE(show_dsh_web_window(app, "http://127.0.0.1:3080").has_value());
  auto built = app.window(DSH_WEB_LABEL);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->options.title, "DeepSeek Harness");
  EXPECT_EQ(built->options.inner_size, (desktop::LogicalSize{1280, 860}));
  EXPECT_TRUE(built->options.centered);
  EXPECT_EQ(built->url, "http://127.0.0.1:3080");

  // Again, even at the same address: navigated, shown, focused.
  app.clear_log();
  // navigate is made to fail on the existing window, yet the call succeeds, and show and focus
  // still follow.
  app.fail("navigate", "ignored", "", 1);
  ASSERT_TRUE(show_dsh_web_window(app, "http://127.0.0.1:3080").has_value());
  EXPECT_EQ(steps(app), (Steps{"navigate dsh-web", "show dsh-web", "set_focus dsh-web"}));

  struct Bad {
    const char* url;
    const char* error;
  };
  // Each bad address is refused with a parse or scheme error before any call reaches the app.
  const Bad bad[] = {
      {"", "relative URL without a base"},
      {"http://127.0.0.1:-1", "invalid port number"},
      {"http://127.0.0.1:65536", "invalid port number"},
      {"http://", "empty host"},
      {"file:///etc/passwd", "only http and https addresses can be shown: file:///etc/passwd"},
      {"javascript:alert(1)", "only http and https addresses can be shown: javascript:alert(1)"},
  };
  for (const auto& b : bad) {
    FakeApp fresh;
    auto result = show_dsh_web_window(fresh, b.url);
    ASSERT_FALSE(result.has_value()) << b.url;
    EXPECT_EQ(result.error(), b.error);
    EXPECT_TRUE(fresh.calls().empty());
  }
}

}  // namespace
}  // namespace ruzo::windows
