/*
 * Checks the companion session's launched flag and how update_tray_items copies it onto the tray's
 * show-companion item. Each test builds a FakeApp tray and links a session to its item with
 * set_menu_item. It then sets the flag with set_companion_launched and reads the item back with
 * tray_item_enabled. A null session, an unlinked session, an expired app handle and a failing tray
 * must all leave the item as it was and report no error.
 */
#include "windows/companion_session.h"

#include <memory>

#include <gtest/gtest.h>

#include "desktop/fake_app.h"

namespace ruzo::windows {
namespace {

using desktop::FakeApp;

// Builds a shared FakeApp whose tray has two items, with the show-companion item starting disabled
// so a test can see an update turn it on; shared ownership lets a session hold a handle that can
// later expire.
std::shared_ptr<FakeApp> app_with_tray() {
  auto app = std::make_shared<FakeApp>();
  desktop::TrayOptions options;
  options.tooltip = "Zavad";
  options.items = {{.id = "show_entry", .text = "进入界面"},
                   {.id = SHOW_COMPANION_ITEM, .text = "显示助手", .enabled = false}};
  EXPECT_TRUE(app->set_tray(
                     options, [](const std::string&) {}, [] {})
                  .has_value());
  return app;
}

TEST(CompanionSession, LaunchedFollowsItsWritersAndAMissingSessionReadsFalse) {
  CompanionSession session;
  EXPECT_FALSE(is_companion_launched(&session));
  set_companion_launched(&session, true);
  EXPECT_TRUE(is_companion_launched(&session));
  set_companion_launched(&session, false);
  EXPECT_FALSE(is_companion_launched(&session));

  // A null session reads as not launched.
  EXPECT_FALSE(is_companion_launched(nullptr));
  set_companion_launched(nullptr, true);  // nothing to change, no crash
  // With a null session, update_tray_items must return without touching anything.
  update_tray_items(nullptr);
}

TEST(CompanionSession, TrayItemFollowsLaunchedThroughEveryCycle) {
  auto app = app_with_tray();
  CompanionSession session;
  session.set_menu_item({app, SHOW_COMPANION_ITEM});

  // Alternating values show the item is rewritten on every update, not only on the first change,
  // while the unrelated entry item stays enabled.
  for (bool launched : {true, false, true, false}) {
    set_companion_launched(&session, launched);
    update_tray_items(&session);
    EXPECT_EQ(app->tray_item_enabled(SHOW_COMPANION_ITEM), launched);
    EXPECT_EQ(app->tray_item_enabled("show_entry"), true);
  }
}

TEST(CompanionSession, UpdateWithoutAnItemOrAppOrWithAFailingTrayChangesNothing) {
  {
    auto app = app_with_tray();
    CompanionSession session;  // the tray was never built for this session
    set_companion_launched(&session, true);
    update_tray_items(&session);
    // No menu item was linked, so the item keeps the disabled state it was built with.
    EXPECT_EQ(app->tray_item_enabled(SHOW_COMPANION_ITEM), false);
  }
  {
    CompanionSession session;
    {
      auto app = app_with_tray();
      session.set_menu_item({app, SHOW_COMPANION_ITEM});
    }  // the application is gone: the handle is stale
    set_companion_launched(&session, true);
    // There is no expectation here: the case passes as long as updating through an expired handle
    // returns.
    update_tray_items(&session);
  }
  {
    auto app = app_with_tray();
    CompanionSession session;
    session.set_menu_item({app, SHOW_COMPANION_ITEM});
    // Makes set_tray_item_enabled report an error, so the item stays disabled while
    // update_tray_items still returns normally.
    app->fail("set_tray_item_enabled", "tray gone");
    set_companion_launched(&session, true);
    update_tray_items(&session);  // the failure is ignored
    EXPECT_EQ(app->tray_item_enabled(SHOW_COMPANION_ITEM), false);
  }
}

}  // namespace
}  // namespace ruzo::windows
