/*
 * Checks how the companion window is placed and how the draw overlay is shown, hidden and cleared,
 * on FakeApp with scripted monitors and failures. The tests compare the logged window operations
 * in order, and the position and size values each operation was given. Reset centres nothing on
 * the companion's own screen unless the primary cannot be found; drawing covers the companion's
 * monitor's work area with the overlay and keeps the companion above it. Failures on the companion
 * are returned, while most failures on the overlay or its events are ignored.
 */
#include "windows/companion_placement.h"

#include <gtest/gtest.h>

#include "desktop/fake_app.h"
#include "fake_log.h"
#include "windows/program_windows.h"

namespace ruzo::windows {
namespace {

using desktop::FakeApp;
using desktop::Monitor;
using testing::steps;
using testing::Steps;

// Every monitor sits at y 0, so only the x offset and size tell them apart.
Monitor screen(int x, unsigned w, unsigned h, double scale, desktop::WorkArea area) {
  return Monitor{
      .name = "m", .position = {x, 0}, .size = {w, h}, .scale_factor = scale, .work_area = area};
}

// The calls are copied into `keep` so the returned pointer stays valid for as long as the caller
// keeps that vector.
const desktop::FakeApp::Call* last_call(const FakeApp& app, const std::string& op,
                                        std::vector<FakeApp::Call>& keep) {
  keep = app.calls({op});
  return keep.empty() ? nullptr : &keep.back();
}

// The companion sits on the second monitor, but the position comes from the primary, at scale 1.5,
// using its full 1920x1080 size rather than its 1040-high work area, and is set in logical units.
TEST(CompanionPlacement, ResetPositionUsesThePrimaryMonitorsFullRectangle) {
  FakeApp app;
  app.set_monitors({screen(0, 1920, 1080, 1.5, {{0, 0}, {1920, 1040}}),
                    screen(1920, 2560, 1440, 1.0, {{1920, 0}, {2560, 1400}})},
                   0);
  ASSERT_TRUE(open_companion_window(app).has_value());
  app.set_outer_size(COMPANION_LABEL, {378, 462});
  // The companion lives on the second monitor: it still goes to the primary.
  app.set_window_monitor(COMPANION_LABEL, 1);
  app.clear_log();
  ASSERT_TRUE(companion_reset_position(app).has_value());
  std::vector<FakeApp::Call> keep;
  const auto* placed = last_call(app, "set_position", keep);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->args["type"], "Logical");
  EXPECT_DOUBLE_EQ(placed->args["x"].get<double>(), 1016);
  EXPECT_DOUBLE_EQ(placed->args["y"].get<double>(), 396);
  EXPECT_EQ(steps(app, true),
            (Steps{"primary_monitor", "outer_size companion", "set_position companion"}));
}

TEST(CompanionPlacement, ResetPositionFallsBackToTheOwnMonitorThenStaysPut) {
  struct Case {
    bool primary_fails;
    bool own_known;
    bool moves;
  };
  // With no primary set or a failing primary query, the companion's own monitor is used; if that
  // is unknown too, nothing moves and the reset still succeeds.
  const Case cases[] = {
      {true, true, true}, {false, true, true}, {true, false, false}, {false, false, false}};
  for (const auto& c : cases) {
    FakeApp app;
    app.set_monitors({screen(0, 1920, 1080, 1.0, {{0, 0}, {1920, 1040}})}, std::nullopt);
    ASSERT_TRUE(open_companion_window(app).has_value());
    app.set_window_monitor(COMPANION_LABEL,
                           c.own_known ? std::optional<std::size_t>(0) : std::nullopt);
    if (c.primary_fails) app.fail("primary_monitor", "no answer");
    app.clear_log();
    ASSERT_TRUE(companion_reset_position(app).has_value());
    EXPECT_EQ(app.calls({"set_position"}).size(), c.moves ? 1u : 0u);
  }
}

TEST(CompanionPlacement, ResetPositionFailures) {
  {
    // Without the companion window the reset fails before any query.
    FakeApp app;
    auto result = companion_reset_position(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "companion window missing");
  }
  for (const char* op : {"outer_size", "set_position"}) {
    FakeApp app;
    ASSERT_TRUE(open_companion_window(app).has_value());
    app.fail(op, std::string(op) + " failed");
    auto result = companion_reset_position(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::string(op) + " failed");
  }
}

TEST(CompanionPlacement, HideTellsTheCompanionOnlyWhenTheOverlayExists) {
  struct Case {
    bool overlay;
    bool companion;
    Steps expected;
  };
  // The overlay is hidden and the companion told of it only when the overlay exists; the companion
  // is hidden and loses its top state only when it exists; with neither, nothing happens and the
  // call succeeds.
  const Case cases[] = {
      {false, true, {"hide companion", "set_always_on_top companion off"}},
      {true,
       true,
       {"hide draw-overlay", "emit_to companion companion-draw-exited", "hide companion",
        "set_always_on_top companion off"}},
      {true, false, {"hide draw-overlay", "emit_to companion companion-draw-exited"}},
      {false, false, {}},
  };
  for (const auto& c : cases) {
    FakeApp app;
    if (c.companion) {
      ASSERT_TRUE(open_companion_window(app).has_value());
    }
    if (c.overlay) {
      ASSERT_TRUE(app.create_window(DRAW_OVERLAY_LABEL, draw_overlay_window_options()).has_value());
    }
    app.clear_log();
    ASSERT_TRUE(companion_hide(app).has_value());
    EXPECT_EQ(steps(app), c.expected);
  }
}

TEST(CompanionPlacement, HideIgnoresOverlayFailuresButNotCompanionOnes) {
  FakeApp app;
  ASSERT_TRUE(open_companion_window(app).has_value());
  ASSERT_TRUE(app.create_window(DRAW_OVERLAY_LABEL, draw_overlay_window_options()).has_value());
  // Hiding the overlay and emitting to the companion may fail without failing the call, but a
  // refused top-state change on the companion is returned.
  app.fail("hide", "overlay stuck", DRAW_OVERLAY_LABEL);
  app.fail("emit_to", "no page");
  ASSERT_TRUE(companion_hide(app).has_value());
  app.clear_failures();
  app.fail("set_always_on_top", "wm refused");
  auto result = companion_hide(app);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "wm refused");
}

TEST(CompanionPlacement, DrawShowCoversTheCompanionsWorkAreaAndRaisesIt) {
  FakeApp app;
  // The companion's monitor starts at x 1920 with scale 1.25, so its 1920x1040 work area becomes
  // 1920/1.25 = 1536 by 1040/1.25 = 832 logical, and its origin 1920/1.25 = 1536, 0.
  app.set_monitors({screen(0, 1920, 1080, 1.0, {{0, 0}, {1920, 1040}}),
                    screen(1920, 1920, 1080, 1.25, {{1920, 0}, {1920, 1040}})},
                   0);
  ASSERT_TRUE(open_companion_window(app).has_value());
  app.set_window_monitor(COMPANION_LABEL, 1);
  app.clear_log();
  ASSERT_TRUE(companion_draw_show(app).has_value());
  EXPECT_EQ(
      steps(app),
      (Steps{"create_window draw-overlay", "set_size draw-overlay", "set_position draw-overlay",
             "set_ignore_cursor_events draw-overlay off", "show draw-overlay",
             "set_always_on_top companion on", "show companion", "set_focus draw-overlay",
             "keep_above companion over draw-overlay"}));
  const auto size = app.calls({"set_size"}).back().args;
  EXPECT_DOUBLE_EQ(size["width"].get<double>(), 1536);
  EXPECT_DOUBLE_EQ(size["height"].get<double>(), 832);
  const auto position = app.calls({"set_position"}).back().args;
  EXPECT_DOUBLE_EQ(position["x"].get<double>(), 1536);
  EXPECT_DOUBLE_EQ(position["y"].get<double>(), 0);
  const auto overlay = app.window(DRAW_OVERLAY_LABEL);
  // The overlay is created hidden, unfocused and not on top, and is shown only after it is sized
  // and placed.
  EXPECT_FALSE(overlay->options.always_on_top);
  EXPECT_FALSE(overlay->options.focused);
  EXPECT_FALSE(overlay->options.visible);
  EXPECT_TRUE(overlay->visible);

  // A second showing recomputes and turns the overlay's top state off first.
  app.clear_log();
  // On a second show the overlay already exists, so turning its top state off takes the place of
  // creating it and the count stays at nine.
  ASSERT_TRUE(companion_draw_show(app).has_value());
  EXPECT_EQ(steps(app).front(), "set_always_on_top draw-overlay off");
  EXPECT_EQ(steps(app).size(), 9u);
  EXPECT_EQ(steps(app).back(), "keep_above companion over draw-overlay");
}

TEST(CompanionPlacement, DrawShowFailures) {
  {
    // No companion: the new overlay stays, hidden.
    FakeApp app;
    // The overlay is made before the companion is looked up, so it is left behind, hidden.
    auto result = companion_draw_show(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "companion window missing");
    ASSERT_TRUE(app.window(DRAW_OVERLAY_LABEL));
    EXPECT_FALSE(app.window(DRAW_OVERLAY_LABEL)->visible);
  }
  {
    FakeApp app;
    ASSERT_TRUE(open_companion_window(app).has_value());
    // An unknown companion monitor fails the show with its own text.
    app.set_window_monitor(COMPANION_LABEL, std::nullopt);
    auto result = companion_draw_show(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "monitor not found");
  }
  struct Case {
    const char* op;
    const char* label;
  };
  const Case cases[] = {{"create_window", ""},
                        {"current_monitor", ""},
                        {"set_size", ""},
                        {"set_position", ""},
                        {"set_ignore_cursor_events", ""},
                        {"show", "draw-overlay"},
                        {"show", "companion"},
                        {"set_focus", ""},
                        {"keep_above", ""}};
  // Each of these operations failing makes the show fail with that operation's error.
  for (const auto& c : cases) {
    FakeApp app;
    ASSERT_TRUE(open_companion_window(app).has_value());
    app.fail(c.op, "failed", c.label);
    auto result = companion_draw_show(app);
    ASSERT_FALSE(result.has_value()) << c.op;
    EXPECT_EQ(result.error(), "failed");
  }
  {
    // An existing overlay that refuses the top-state change is still shown.
    FakeApp app;
    ASSERT_TRUE(open_companion_window(app).has_value());
    ASSERT_TRUE(companion_draw_show(app).has_value());
    // For an overlay that already exists, a refused top-state change is ignored.
    app.fail("set_always_on_top", "ignored", DRAW_OVERLAY_LABEL);
    EXPECT_TRUE(companion_draw_show(app).has_value());
  }
}

TEST(CompanionPlacement, DrawHideRaisesAndTellsTheCompanion) {
  struct Case {
    bool overlay;
    Steps expected;
  };
  const Case cases[] = {
      {true,
       {"hide draw-overlay", "set_always_on_top companion on", "show companion",
        "emit_to companion companion-draw-exited"}},
      {false,
       {"set_always_on_top companion on", "show companion",
        "emit_to companion companion-draw-exited"}},
  };
  for (const auto& c : cases) {
    FakeApp app;
    ASSERT_TRUE(open_companion_window(app).has_value());
    if (c.overlay) {
      ASSERT_TRUE(companion_draw_show(app).has_value());
    }
    app.clear_log();
    // The event to the companion is sent but its failure is ignored.
    app.fail("emit_to", "ignored");
    ASSERT_TRUE(companion_draw_hide(app).has_value());
    EXPECT_EQ(steps(app), c.expected);
    if (c.overlay) {
      EXPECT_FALSE(app.window(DRAW_OVERLAY_LABEL)->visible);
    }
  }
  {
    FakeApp app;
    // Without the companion nothing is emitted.
    auto result = companion_draw_hide(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "companion window missing");
    EXPECT_TRUE(app.events().empty());
  }
  {
    FakeApp app;
    ASSERT_TRUE(open_companion_window(app).has_value());
    ASSERT_TRUE(companion_draw_show(app).has_value());
    app.clear_log();
    // A failed overlay hide stops the call before the companion is touched.
    app.fail("hide", "stuck", DRAW_OVERLAY_LABEL);
    auto result = companion_draw_hide(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "stuck");
    EXPECT_EQ(steps(app), (Steps{"hide draw-overlay"}));
  }
}

TEST(CompanionPlacement, DrawClearOnlyEmitsToTheOverlay) {
  FakeApp app;
  // The event is sent even though no overlay exists, and no window is created.
  companion_draw_clear(app);
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].target, std::optional<std::string>(DRAW_OVERLAY_LABEL));
  EXPECT_EQ(app.events()[0].name, "companion-draw-clear");
  EXPECT_TRUE(app.events()[0].payload.is_null());
  EXPECT_TRUE(app.labels().empty());
  // The call returns nothing, so a failed emit is dropped.
  app.fail("emit_to", "whatever");
  companion_draw_clear(app);  // cannot fail
}

}  // namespace
}  // namespace ruzo::windows
