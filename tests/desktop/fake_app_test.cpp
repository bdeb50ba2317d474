/*
 * Tests FakeApp, an in-memory App that records each request as a Call and each emitted event,
 * keeps window, monitor and tray state, and lets a test script failures, monitors, close decisions
 * and user actions. Each test builds its own FakeApp, drives it through App methods, then reads
 * back calls(), events(), window() or page_replies() to check order and resulting state. Scripted
 * failures, post mode and handlers are set before the calls they are meant to affect.
 */
#include "desktop/fake_app.h"
#include "desktop/validation.h"

#include <thread>

#include <gtest/gtest.h>

namespace ruzo::desktop {
namespace {

// Flattens recorded calls to "op label" strings so a whole sequence compares in one assertion; a
// call with no label, such as emit_all, gives just the op.
std::vector<std::string> ops(const std::vector<FakeApp::Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.op + (c.label.empty() ? "" : " " + c.label));
  return out;
}

TEST(FakeApp, RecordsRequestsAndEventsInOrder) {
  FakeApp app;
  ASSERT_TRUE(
      app.create_window("companion", WindowOptions{.inner_size = {252, 308}, .transparent = true}));
  EXPECT_TRUE(app.set_always_on_top("companion", true));
  EXPECT_TRUE(app.emit_to("companion", "companion-draw-exited", nullptr));
  EXPECT_TRUE(app.hide("companion"));
  EXPECT_TRUE(app.emit_all("companion-task", "hi"));
  EXPECT_EQ(ops(app.calls()),
            (std::vector<std::string>{"create_window companion", "set_always_on_top companion",
                                      "emit_to companion", "hide companion", "emit_all"}));
  // emit_to records its target label, while emit_all records no target, which is why the second
  // event's target is nullopt.
  auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "companion");
  EXPECT_EQ(events[1].target, std::nullopt);
  EXPECT_EQ(events[1].payload, "hi");
  auto w = app.window("companion");
  ASSERT_TRUE(w);
  // hide leaves the window recorded but not visible, and with no url given the window gets the
  // default page url.
  EXPECT_FALSE(w->visible);
  EXPECT_TRUE(w->always_on_top);
  EXPECT_EQ(w->url, "ruzo://localhost/index.html");
}

TEST(FakeApp, ScriptedFailuresAndMissingWindows) {
  FakeApp app;
  EXPECT_EQ(app.show("nope").error(), App::kWindowNotFound);
  ASSERT_TRUE(app.create_window("entry", {}));
  EXPECT_EQ(app.create_window("entry", {}).error(), "a window with label `entry` already exists");
  EXPECT_EQ(app.create_window("bad label", {}).error(), kInvalidLabel);
  // This failure is limited to show on "entry" and to one use, so the first show fails and the
  // next succeeds; the primary_monitor failure has no label or count and lasts until
  // clear_failures.
  app.fail("show", "show failed", "entry", 1);
  app.fail("primary_monitor", "no display");
  EXPECT_EQ(app.show("entry").error(), "show failed");
  EXPECT_TRUE(app.show("entry"));
  EXPECT_EQ(app.primary_monitor().error(), "no display");
  app.clear_failures();
  EXPECT_TRUE(app.primary_monitor());
}

TEST(FakeApp, GeometryFollowsTheScriptedMonitor) {
  FakeApp app;
  app.set_monitors({Monitor{.name = "m",
                            .position = {0, 0},
                            .size = {2560, 1440},
                            .scale_factor = 1.25,
                            .work_area = {{0, 0}, {2560, 1400}}}});
  // With scale 1.25 the logical inner size 252x308 becomes the physical outer size 315x385
  // (252*1.25, 308*1.25).
  ASSERT_TRUE(app.create_window("companion", WindowOptions{.inner_size = {252, 308}}));
  EXPECT_EQ(app.outer_size("companion").value(), (PhysicalSize{315, 385}));
  app.set_outer_size("companion", {378, 462});
  EXPECT_EQ(app.outer_size("companion").value(), (PhysicalSize{378, 462}));
  // The logical position 1016,396 is scaled to the physical 1270,495, while set_outer_size above
  // already took physical units and was kept unchanged.
  ASSERT_TRUE(app.set_position("companion", LogicalPosition{1016, 396}));
  EXPECT_EQ(app.outer_position("companion").value(), (PhysicalPosition{1270, 495}));
  app.set_window_monitor("companion", std::nullopt);
  EXPECT_EQ(app.current_monitor("companion").value(), std::nullopt);
  app.set_monitors({}, std::nullopt);
  EXPECT_EQ(app.primary_monitor().value(), std::nullopt);
}

TEST(FakeApp, CloseRequestsAskTheCloseHandler) {
  FakeApp app;
  app.set_close_handler([](const std::string& label) {
    return label == "companion" ? CloseAction::Prevent : CloseAction::Close;
  });
  ASSERT_TRUE(app.create_window("companion", {}));
  ASSERT_TRUE(app.create_window("settings", {}));
  // The handler prevents the user closing "companion" but allows close("settings"); destroy then
  // removes "companion" even though the handler would prevent it.
  app.user_close("companion");
  EXPECT_TRUE(app.close("settings"));
  EXPECT_TRUE(app.exists("companion"));
  EXPECT_FALSE(app.exists("settings"));
  EXPECT_TRUE(app.destroy("companion"));
  EXPECT_TRUE(app.labels().empty());
}

TEST(FakeApp, CallAndPostAndExit) {
  FakeApp app;
  EXPECT_EQ(app.call([] { return 7; }).value(), 7);
  EXPECT_EQ(app.call([]() -> Result<int> { return ruzo::fail("inner"); }).error(), "inner");
  EXPECT_TRUE(app.call([] {}));
  // In Queued mode post only stores the task; run_posted runs the queue and returns how many tasks
  // ran.
  app.set_post_mode(FakeApp::PostMode::Queued);
  int ran = 0;
  app.post([&] { ++ran; });
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(app.run_posted(), 1u);
  EXPECT_EQ(ran, 1);

  bool exit_handled = false;
  app.set_exit_handler([&] { exit_handled = true; });
  app.set_declared_windows({{"entry", WindowOptions{.title = "Zavad"}}});
  // Declared windows exist before the body runs, and exit(0) becomes run's return value after the
  // exit handler has been called.
  int code = app.run([&] {
    EXPECT_TRUE(app.exists("entry"));
    app.exit(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(exit_handled);
}

TEST(FakeApp, TrayAndPageInvocations) {
  FakeApp app;
  std::vector<std::string> chosen;
  int activated = 0;
  ASSERT_TRUE(app.set_tray(
      TrayOptions{.tooltip = "Zavad",
                  .items = {{"show_entry", "进入界面"}, {"show_companion", "显示助手", false}}},
      [&](const std::string& id) { chosen.push_back(id); }, [&] { ++activated; }));
  EXPECT_EQ(app.tray_item_enabled("show_companion"), false);
  EXPECT_TRUE(app.set_tray_item_enabled("show_companion", true));
  EXPECT_EQ(app.tray_item_enabled("show_companion"), true);
  EXPECT_FALSE(app.set_tray_item_enabled("nope", true));
  app.user_choose_tray_item("show_entry");
  app.user_activate_tray();
  EXPECT_EQ(chosen, std::vector<std::string>{"show_entry"});
  EXPECT_EQ(activated, 1);

  // With no command handler set, the invoke is answered with a "not found" error; replies are kept
  // in order, so this one is replies[0].
  app.page_invoke("entry", "x", {});
  app.set_command_handler([](std::string name, nlohmann::json, std::string label, Reply reply) {
    reply(nlohmann::json(name + "@" + label));
  });
  app.page_invoke("entry", "get_agent_setup_config", {});
  auto replies = app.page_replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].error(), "Command x not found");
  EXPECT_EQ(replies[1].value(), "get_agent_setup_config@entry");
}

TEST(FakeApp, SafeFromManyThreads) {
  FakeApp app;
  ASSERT_TRUE(app.create_window("companion", {}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // 8 threads each emit 200 events, so exactly 1600 recorded events show that none were lost
      // under concurrent emits.
      for (int i = 0; i < 200; ++i) (void)app.emit_to("companion", "companion-task", i);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(app.events().size(), 1600u);
}

}  // namespace
}  // namespace ruzo::desktop
