/*
 * Checks the order in which `setup_app` runs its start hooks, shows the entry window and builds
 * the tray, using FakeApp to drive page loads and window closes. The `Steps` hooks push their
 * names into one vector, and the tests push their own markers into it, so a single vector records
 * the whole sequence. The services and supervisor start once the entry's page has loaded, or once
 * the entry goes away first, or at once when the page has already loaded or no entry exists.
 */
#include "shell/setup.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/fake_app.h"

namespace ruzo::shell {
namespace {

using desktop::FakeApp;

struct Steps {
  std::vector<std::string> ran;
  // Each hook records its name when it runs; `this` is captured, so the returned hooks must not
  // outlive `Steps`.
  SetupHooks hooks() {
    auto step = [this](const char* name) { return [this, name] { ran.push_back(name); }; };
    return {
        .start_capture_bridge = step("capture"),
        .start_input_bridge = step("input"),
        .start_services = step("services"),
        .start_supervisor = step("supervisor"),
        .start_socket_manager = step("socket"),
        .start_plugin_window_poll = step("plugins"),
    };
  }
};

TEST(Setup, ShowsEntryThenStartsEverythingInOrderWithTheServicesOnceEntryLoaded) {
  auto app = std::make_shared<FakeApp>();
  desktop::WindowOptions hidden;
  hidden.visible = false;
  hidden.focused = false;
  app->set_declared_windows({{"entry", hidden}});
  auto session = std::make_shared<windows::CompanionSession>();
  Steps steps;
  bool ok = false;
  // The setup runs inside the app's run loop; "tray built" is pushed right after it returns, so it
  // marks where the tray existed in the sequence.
  app->run([&] {
    ok = setup_app(app, session, {}, steps.hooks()).has_value();
    steps.ran.push_back(app->tray() ? "tray built" : "no tray");
  });
  EXPECT_TRUE(ok);
  // The tray is built before the plug-in poll starts; the services wait
  // for the entry's page.
  EXPECT_EQ(steps.ran,
            (std::vector<std::string>{"capture", "input", "socket", "plugins", "tray built"}));
  // Exactly one wait is registered on the entry, with the settle time and upper limit taken from
  // the shell's constants.
  std::vector<FakeApp::Call> waits = app->calls({"after_page_loaded"});
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].label, "entry");
  EXPECT_EQ(waits[0].args["settle_ms"], SERVICES_SETTLE.count());
  EXPECT_EQ(waits[0].args["limit_ms"], SERVICES_WAIT_LIMIT.count());
  app->page_loaded("entry");
  EXPECT_EQ(steps.ran, (std::vector<std::string>{"capture", "input", "socket", "plugins",
                                                 "tray built", "services", "supervisor"}));
  // The services wait fires once; a repeated page load adds nothing, so the count stays at seven.
  app->page_loaded("entry");  // a later load starts nothing again
  EXPECT_EQ(steps.ran.size(), 7u);
  // The entry was declared hidden and unfocused; setup shows it, then focuses it, in that order.
  EXPECT_TRUE(app->window("entry")->visible);
  EXPECT_TRUE(app->window("entry")->focused);
  std::vector<FakeApp::Call> calls = app->calls({"show", "set_focus"});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "show");
  EXPECT_EQ(calls[1].op, "set_focus");
}

TEST(Setup, OnlyTheTrayFailsItAndThenThePluginPollDoesNotStart) {
  auto app = std::make_shared<FakeApp>();
  // Without a default icon the tray fails; with no entry window the services start right away, and
  // the plug-in poll after the tray never runs.
  app->set_has_default_icon(false);
  Steps steps;
  Result<void> result =
      setup_app(app, std::make_shared<windows::CompanionSession>(), {}, steps.hooks());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(setup_failure_text(result.error()), "Failed to setup app: missing default window icon");
  EXPECT_EQ(steps.ran,
            (std::vector<std::string>{"capture", "input", "services", "supervisor", "socket"}));
}

TEST(Setup, TheServicesStartWhenTheEntryGoesBeforeItsPageLoaded) {
  // Both a destroyed and a user-closed entry release the pending services start, which then
  // follows the plug-in poll.
  for (const bool destroyed : {false, true}) {
    auto app = std::make_shared<FakeApp>();
    ASSERT_TRUE(app->create_window("entry", {}).has_value());
    Steps steps;
    ASSERT_TRUE(setup_app(app, nullptr, {}, steps.hooks()).has_value());
    EXPECT_EQ(std::count(steps.ran.begin(), steps.ran.end(), "services"), 0);
    if (destroyed) {
      ASSERT_TRUE(app->destroy("entry").has_value());
    } else {
      app->user_close("entry");
    }
    EXPECT_EQ(steps.ran, (std::vector<std::string>{"capture", "input", "socket", "plugins",
                                                   "services", "supervisor"}))
        << (destroyed ? "destroyed" : "closed");
  }
}

TEST(Setup, AnEntryWhosePageLoadedAlreadyStartsTheServicesAtOnce) {
  auto app = std::make_shared<FakeApp>();
  ASSERT_TRUE(app->create_window("entry", {}).has_value());
  app->page_loaded("entry");
  Steps steps;
  // The page had loaded before setup, so the services and supervisor run between the input bridge
  // and the socket manager.
  ASSERT_TRUE(setup_app(app, nullptr, {}, steps.hooks()).has_value());
  EXPECT_EQ(steps.ran, (std::vector<std::string>{"capture", "input", "services", "supervisor",
                                                 "socket", "plugins"}));
}

TEST(Setup, AMissingOrFailingEntryWindowIsIgnored) {
  {
    auto app = std::make_shared<FakeApp>();  // no entry window at all
    // Empty hooks are accepted, and without an entry nothing is shown or focused.
    EXPECT_TRUE(setup_app(app, nullptr, {}, {}).has_value());
    EXPECT_TRUE(app->calls({"show", "set_focus"}).empty());
  }
  {
    auto app = std::make_shared<FakeApp>();
    ASSERT_TRUE(app->create_window("entry", {}).has_value());
    // Failing show and focus still let setup succeed and build the tray.
    app->fail("show", "cannot show");
    app->fail("set_focus", "cannot focus");
    EXPECT_TRUE(setup_app(app, nullptr, {}, {}).has_value());
    EXPECT_TRUE(app->tray().has_value());
  }
}

}  // namespace
}  // namespace ruzo::shell
