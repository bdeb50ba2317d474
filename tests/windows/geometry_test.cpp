/*
 * Checks the pure placement arithmetic for the companion, the overlay and the task toast. Each
 * function takes a Monitor, turns its physical pixels into logical ones by dividing by the scale
 * factor, and returns logical coordinates without rounding. usable_scale replaces a scale that
 * cannot divide with 1.0.
 */
#include "windows/geometry.h"

#include <gtest/gtest.h>

namespace ruzo::windows {
namespace {

using desktop::LogicalPosition;
using desktop::LogicalSize;
using desktop::Monitor;
using desktop::PhysicalSize;

// Builds a monitor whose work area is the whole screen, so only the overlay test has to narrow it.
Monitor monitor(int x, int y, unsigned w, unsigned h, double scale) {
  return Monitor{
      .position = {x, y}, .size = {w, h}, .scale_factor = scale, .work_area = {{x, y}, {w, h}}};
}

// Worked case one: 1920x1080 at scale 1.5 is 1280x720 logical and the 378x462 window is 252x308
// logical, so x is 1280-252-12 = 1016 and y is 720-308-16 = 396.
TEST(Geometry, CompanionSitsInsideTheScreensBottomRightCorner) {
  struct Case {
    Monitor screen;
    PhysicalSize outer;
    LogicalPosition expected;
  };
  const Case cases[] = {
      {monitor(0, 0, 1920, 1080, 1.5), {378, 462}, {1016, 396}},
      {monitor(0, 0, 1920, 1080, 1.0), {252, 308}, {1656, 756}},
      // A second monitor to the right: its origin is part of the answer.
      {monitor(1920, 0, 2560, 1440, 1.25), {315, 385}, {1536 + 2048 - 252 - 12, 1152 - 308 - 16}},
      // Fractional result: nothing is rounded here.
      {monitor(0, 0, 1366, 768, 1.75), {441, 539}, {1366 / 1.75 - 252 - 12, 768 / 1.75 - 308 - 16}},
  };
  for (const auto& c : cases) {
    const LogicalPosition got = companion_corner(c.screen, c.outer);
    EXPECT_DOUBLE_EQ(got.x, c.expected.x);
    EXPECT_DOUBLE_EQ(got.y, c.expected.y);
  }
}

// Both the origin and the size of the work area are divided by the scale: 1920x1040 at 1.25 gives
// 1536x832, and the panel's 64-pixel top offset at 2.0 becomes 32.
TEST(Geometry, OverlayCoversTheWorkAreaInLogicalPixels) {
  struct Case {
    Monitor screen;
    LogicalRect expected;
  };
  Monitor with_taskbar = monitor(0, 0, 1920, 1080, 1.25);
  with_taskbar.work_area = {{0, 0}, {1920, 1040}};
  Monitor top_panel = monitor(2560, 0, 2560, 1440, 2.0);
  top_panel.work_area = {{2560, 64}, {2560, 1376}};
  const Case cases[] = {
      {with_taskbar, {{0, 0}, {1536, 832}}},
      {top_panel, {{1280, 32}, {1280, 688}}},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_rect(c.screen), c.expected);
}

// x is the right edge minus 420 and y is the top plus 20: 2560 at 1.25 is 2048 wide, giving 1628,
// and a monitor at -1920 with scale 1.5 starts at -1280 logical.
TEST(Geometry, ToastSitsTwentyInsideTheTopRightCorner) {
  struct Case {
    Monitor screen;
    LogicalPosition expected;
  };
  const Case cases[] = {
      {monitor(0, 0, 2560, 1440, 1.25), {1628, 20}},
      {monitor(0, 0, 1920, 1080, 1.0), {1500, 20}},
      {monitor(-1920, -200, 1920, 1080, 1.5), {-1280 + 1280 - 420, -200 / 1.5 + 20}},
  };
  for (const auto& c : cases) {
    const LogicalPosition got = toast_position(c.screen);
    EXPECT_DOUBLE_EQ(got.x, c.expected.x);
    EXPECT_DOUBLE_EQ(got.y, c.expected.y);
  }
}

// Zero, negative and NaN scales all fall back to 1.0, so the toast lands where it would on an
// unscaled 1920-wide screen, at 1500.
TEST(Geometry, AScaleThatCannotDivideCountsAsOne) {
  for (double bad : {0.0, -1.0, std::nan("")}) {
    const Monitor screen = monitor(0, 0, 1920, 1080, bad);
    EXPECT_EQ(usable_scale(screen), 1.0);
    EXPECT_EQ(toast_position(screen), (LogicalPosition{1500, 20}));
  }
}

}  // namespace
}  // namespace ruzo::windows
