#include "windows/geometry.h"

#include <cmath>

namespace ruzo::windows {

double usable_scale(const desktop::Monitor& monitor) {
  const double s = monitor.scale_factor;
  return (std::isfinite(s) && s > 0) ? s : 1.0;
}

desktop::LogicalPosition companion_corner(const desktop::Monitor& monitor,
                                          desktop::PhysicalSize outer) {
  const double s = usable_scale(monitor);
  // The window's physical size is divided by the monitor's scale, not the
  // window's own: the target monitor decides the logical size it will have.
  const double x =
      monitor.position.x / s + monitor.size.width / s - outer.width / s - COMPANION_RIGHT_MARGIN;
  const double y =
      monitor.position.y / s + monitor.size.height / s - outer.height / s - COMPANION_BOTTOM_MARGIN;
  return {x, y};
}

LogicalRect overlay_rect(const desktop::Monitor& monitor) {
  const double s = usable_scale(monitor);
  const desktop::WorkArea& area = monitor.work_area;
  return LogicalRect{
      .position = {area.position.x / s, area.position.y / s},
      .size = {area.size.width / s, area.size.height / s},
  };
}

desktop::LogicalPosition toast_position(const desktop::Monitor& monitor) {
  const double s = usable_scale(monitor);
  return {monitor.position.x / s + monitor.size.width / s - TOAST_WIDTH - TOAST_MARGIN,
          monitor.position.y / s + TOAST_MARGIN};
}

}  // namespace ruzo::windows
