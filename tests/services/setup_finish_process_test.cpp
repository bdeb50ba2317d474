/*
 * Runs finish_setup against real service management in a ServiceTestEnv. It checks that a daemon
 * that never turns healthy leaves the entry screen untouched, and that an already healthy daemon
 * is reused instead of started again. EntryScreen rebuilds the entry screen's state and clears the
 * app log, so calls() covers only finish_setup.
 */
#include <memory>

#include <gtest/gtest.h>

#include "desktop/fake_app.h"
#include "service_test_env.h"
#include "services/setup_commands.h"
#include "windows/program_windows.h"

namespace ruzo::services {
namespace {

using desktop::FakeApp;
using testing::ServiceTestEnv;

// The application as the entry screen leaves it: `entry` shown, the tray's
// companion item disabled.
struct EntryScreen {
  EntryScreen() : app(std::make_shared<FakeApp>()) {
    desktop::TrayOptions tray;
    tray.items = {{.id = windows::SHOW_COMPANION_ITEM, .text = "显示助手", .enabled = false}};
    EXPECT_TRUE(app->set_tray(
                       tray, [](const std::string&) {}, [] {})
                    .has_value());
    session.set_menu_item({app, windows::SHOW_COMPANION_ITEM});
    EXPECT_TRUE(windows::open_entry_window(*app).has_value());
    app->clear_log();
  }
  std::shared_ptr<FakeApp> app;
  windows::CompanionSession session;
};

TEST(FinishSetupWithServices, ADaemonThatNeverBecomesHealthyChangesNothing) {
  ServiceTestEnv env;
  env.write_script(
      {{"daemon", {{"routes", {{"GET /health", {{"status", 500}, {"body", {{"ok", false}}}}}}}}}});
  auto options = env.fast_options();
  // Five health checks, each answered with status 500, bound how long the failing finish takes.
  options.daemon_check_attempts = 5;
  env.make_manager(options);
  EntryScreen screen;

  auto result = finish_setup(screen.app, env.manager, &screen.session, std::string("dsh"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "daemon health check timeout");
  EXPECT_FALSE(screen.session.launched());
  EXPECT_EQ(screen.app->tray_item_enabled(windows::SHOW_COMPANION_ITEM), false);
  EXPECT_TRUE(screen.app->calls().empty());
  EXPECT_TRUE(screen.app->window("entry")->visible);
  EXPECT_FALSE(screen.app->window("companion"));
}

TEST(FinishSetupWithServices, AHealthyDaemonIsNotStartedAgain) {
  ServiceTestEnv env;
  env.make_manager();
  ASSERT_TRUE(ensure_services_started(*env.manager).has_value());
  // The count is taken once the services are already up, so any further daemon start by
  // finish_setup would show as a larger number.
  const auto starts = env.records("start", "daemon").size();
  EntryScreen screen;

  // " codex " is trimmed to mode codex, so the harness start is skipped.
  ASSERT_TRUE(
      finish_setup(screen.app, env.manager, &screen.session, std::string(" codex ")).has_value());
  EXPECT_EQ(env.records("start", "daemon").size(), starts);
  EXPECT_TRUE(screen.session.launched());
  EXPECT_EQ(screen.app->tray_item_enabled(windows::SHOW_COMPANION_ITEM), true);
  EXPECT_FALSE(screen.app->window("entry")->visible);
  EXPECT_TRUE(screen.app->window("companion")->visible);
  // Mode codex: no harness request reaches the daemon.
  for (const auto& request : env.records("request", "daemon")) {
    EXPECT_NE(request.value("path", ""), "/dsh/start");
  }
}

}  // namespace
}  // namespace ruzo::services
