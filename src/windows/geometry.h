#pragma once

#include "desktop/types.h"

namespace ruzo::windows {

// Where the program puts its small windows, as pure arithmetic over what the
// window system reports: monitor rectangles and sizes in physical pixels and
// the monitor's scale factor, results in logical pixels (physical divided by
// that scale). Kept apart from the window calls so fractional scales can be
// checked without a display that reports them.

// The companion's gap to the right and bottom edges of the whole screen.
inline constexpr double COMPANION_RIGHT_MARGIN = 12;
inline constexpr double COMPANION_BOTTOM_MARGIN = 16;

// Task toasts: fixed size, and their gap to the screen's top and right edges.
inline constexpr double TOAST_WIDTH = 400;
inline constexpr double TOAST_HEIGHT = 142;
inline constexpr double TOAST_MARGIN = 20;

struct LogicalRect {
  desktop::LogicalPosition position;
  desktop::LogicalSize size;
  bool operator==(const LogicalRect&) const = default;
};

// The monitor's scale factor, or 1 when the window system reports none that
// can be divided by (zero, negative, not a number).
double usable_scale(const desktop::Monitor& monitor);

// Top-left corner of a window of `outer` physical size whose bottom-right
// corner sits 12 and 16 logical pixels inside the monitor's full rectangle
// (not its work area).
desktop::LogicalPosition companion_corner(const desktop::Monitor& monitor,
                                          desktop::PhysicalSize outer);

// The monitor's work area in logical pixels: what the draw overlay covers.
LogicalRect overlay_rect(const desktop::Monitor& monitor);

// Top-left corner of a task toast: 20 logical pixels below the screen's top
// and its right edge 20 inside the screen's right edge.
desktop::LogicalPosition toast_position(const desktop::Monitor& monitor);

}  // namespace ruzo::windows
