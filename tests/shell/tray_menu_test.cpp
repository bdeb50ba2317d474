/*
 * Checks the tray: the fixed item list, how `build_tray` installs it on FakeApp, and how menu
 * choices and left clicks are routed to the `TrayActions`. A `Recorder` builds actions that append
 * their names to `ran`, so each test compares that list with the expected sequence. The companion
 * item and the left click depend on whether the CompanionSession is launched: when launched they
 * open and raise the companion, otherwise they open the entry window, and a failing companion open
 * also falls back to the entry.
 */
#include "shell/tray_menu.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/fake_app.h"

namespace ruzo::shell {
namespace {

using desktop::FakeApp;
using windows::CompanionSession;

// Stand-in actions that record which one ran; any may be told to fail.
struct Recorder {
  std::vector<std::string> ran;
  bool companion_fails = false;

  // `step` makes an action that records its name and fails only when `fails` is set; the companion
  // action reads `companion_fails` at call time, so a test may set it after `actions()`.
  TrayActions actions() {
    auto step = [this](std::string name, bool fails = false) {
      return [this, name, fails]() -> Result<void> {
        ran.push_back(name);
        if (fails) return fail(name + " failed");
        return {};
      };
    };
    TrayActions a;
    a.open_entry_window = step("entry");
    a.open_settings_window = step("settings");
    a.open_companion_window = [this]() -> Result<void> {
      ran.push_back("companion");
      if (companion_fails) return fail("window error");
      return {};
    };
    a.companion_raise = step("raise");
    a.restart_services = [this] { ran.push_back("restart"); };
    a.quit = [this] { ran.push_back("quit"); };
    return a;
  }
};

TEST(TrayMenu, ItemsInOrderWithTextsAndTheCompanionItemFollowingLaunched) {
  // The list is the same for both states except that the companion item is enabled only when
  // launched.
  for (bool launched : {false, true}) {
    std::vector<desktop::TrayItem> items = tray_menu_items(launched);
    ASSERT_EQ(items.size(), 7u);
    struct Expected {
      const char* id;
      const char* text;
      bool separator;
      bool enabled;
    };
    const Expected expected[] = {
        {"show_entry", "进入界面", false, true},
        {"show_settings", "打开设置", false, true},
        {"show_companion", "显示助手", false, launched},
        {"", "", true, true},
        {"restart_services", "重启服务", false, true},
        {"", "", true, true},
        {"quit", "退出", false, true},
    };
    for (size_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(items[i].id, expected[i].id);
      EXPECT_EQ(items[i].text, expected[i].text);
      EXPECT_EQ(items[i].separator, expected[i].separator);
      // The enabled flag of a separator is not checked.
      if (!expected[i].separator) {
        EXPECT_EQ(items[i].enabled, expected[i].enabled);
      }
    }
  }
}

TEST(TrayMenu, BuildUsesTheDefaultIconAndTooltipAndKeepsTheCompanionItem) {
  auto app = std::make_shared<FakeApp>();
  auto session = std::make_shared<CompanionSession>();
  Recorder recorder;
  ASSERT_TRUE(build_tray(app, session, recorder.actions()).has_value());

  std::optional<desktop::TrayOptions> tray = app->tray();
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->tooltip, "Zavad");
  // An empty PNG means the application's default icon is used, which is why a missing default icon
  // fails the build.
  EXPECT_TRUE(tray->icon_png.empty());  // the application's default icon
  EXPECT_EQ(app->tray_item_enabled("show_companion"), false);

  // The first start's cycle: launched, then back to the entry window.
  session->set_launched(true);
  // `update_tray_items` takes the session's current launched flag and sets the companion item's
  // enabled state to match.
  windows::update_tray_items(session.get());
  EXPECT_EQ(app->tray_item_enabled("show_companion"), true);
  session->set_launched(false);
  windows::update_tray_items(session.get());
  EXPECT_EQ(app->tray_item_enabled("show_companion"), false);
}

TEST(TrayMenu, BuildFailures) {
  {
    auto app = std::make_shared<FakeApp>();
    app->set_has_default_icon(false);
    auto session = std::make_shared<CompanionSession>();
    // Neither failure leaves a tray, and the error text comes through unchanged.
    Result<void> built = build_tray(app, session, Recorder().actions());
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), "missing default window icon");
    EXPECT_FALSE(app->tray().has_value());
  }
  {
    auto app = std::make_shared<FakeApp>();
    app->fail("set_tray", "no tray host");
    Result<void> built =
        build_tray(app, std::make_shared<CompanionSession>(), Recorder().actions());
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), "no tray host");
  }
}

// Ids match exactly: a different case, a trailing space, an extra letter or an empty id runs
// nothing.
TEST(TrayMenu, MenuItemsRunTheirActionsByExactId) {
  struct Case {
    std::string id;
    bool launched;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {"quit", false, {"quit"}},
      {"show_entry", false, {"entry"}},
      {"show_settings", true, {"settings"}},
      {"restart_services", false, {"restart"}},
      {"show_companion", false, {"entry"}},
      {"show_companion", true, {"companion", "raise"}},
      {"Quit", true, {}},
      {"quit ", true, {}},
      {"show_companions", true, {}},
      {"", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto app = std::make_shared<FakeApp>();
    auto session = std::make_shared<CompanionSession>();
    session->set_launched(c.launched);
    Recorder recorder;
    ASSERT_TRUE(build_tray(app, session, recorder.actions()).has_value());
    app->user_choose_tray_item(c.id);
    EXPECT_EQ(recorder.ran, c.ran);
  }
}

TEST(TrayMenu, LeftClickRunsTheCompanionActionWithItsFallback) {
  struct Case {
    bool launched;
    bool companion_fails;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {false, false, {"entry"}},
      {true, false, {"companion", "raise"}},
      {true, true, {"companion", "entry"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.launched << c.companion_fails);
    auto app = std::make_shared<FakeApp>();
    auto session = std::make_shared<CompanionSession>();
    session->set_launched(c.launched);
    Recorder recorder;
    recorder.companion_fails = c.companion_fails;
    ASSERT_TRUE(build_tray(app, session, recorder.actions()).has_value());
    app->user_activate_tray();
    EXPECT_EQ(recorder.ran, c.ran);
  }
}

TEST(TrayMenu, WithoutASessionTheCompanionActionOpensTheEntryWindow) {
  Recorder recorder;
  TrayActions actions = recorder.actions();
  // A null session counts as not launched, so both the click and the companion item open the
  // entry.
  handle_tray_icon_event(nullptr, actions);
  handle_tray_menu_event(nullptr, actions, "show_companion");
  EXPECT_EQ(recorder.ran, (std::vector<std::string>{"entry", "entry"}));
}

}  // namespace
}  // namespace ruzo::shell
