/*
 * Places, shows and hides the companion window and its drawing overlay. Every operation except
 * companion_draw_clear runs its body through app.call and returns that body's result.
 * companion_draw_show creates or reuses the overlay, fits it to the companion's monitor, shows it,
 * and keeps the companion above it. companion_draw_hide and companion_hide take the overlay away
 * and send the companion page the draw-exited event.
 */
#include "windows/companion_placement.h"

#include "windows/geometry.h"
#include "windows/program_windows.h"

namespace ruzo::windows {
namespace {

using desktop::App;
using desktop::Monitor;

// The primary monitor, else the one `label` is on; nothing when neither
// query names one (a failed query counts as none).
std::optional<Monitor> primary_or_own_monitor(App& app, const std::string& label) {
  if (auto primary = app.primary_monitor(); primary && *primary) return **primary;
  if (auto own = app.current_monitor(label); own && *own) return **own;
  return std::nullopt;
}

}  // namespace

desktop::WindowOptions draw_overlay_window_options() {
  return desktop::WindowOptions{
      .url = "index.html",
      .title = "",
      .resizable = false,
      .decorations = false,
      .transparent = true,
      .always_on_top = false,
      .skip_taskbar = true,
      .visible = false,
      .focused = false,
      .accept_first_mouse = true,
  };
}

Result<void> companion_reset_position(App& app) {
  return app.call([&]() -> Result<void> {
    if (!app.exists(COMPANION_LABEL)) return fail(COMPANION_MISSING);
    std::optional<Monitor> monitor = primary_or_own_monitor(app, COMPANION_LABEL);
    // When no monitor is found, the window keeps its position and the call still succeeds.
    if (!monitor) return {};
    auto outer = app.outer_size(COMPANION_LABEL);
    if (!outer) return fail(outer.error());
    // The corner is computed from the monitor and the window's outer size.
    return app.set_position(COMPANION_LABEL, companion_corner(*monitor, *outer));
  });
}

Result<void> companion_hide(App& app) {
  return app.call([&]() -> Result<void> {
    // Overlay steps ignore their errors, so a missing overlay or companion never stops the hide.
    if (app.exists(DRAW_OVERLAY_LABEL)) {
      (void)app.hide(DRAW_OVERLAY_LABEL);
      (void)app.emit_to(COMPANION_LABEL, DRAW_EXITED_EVENT, nullptr);
    }
    // Unlike the position reset, a missing companion is not an error here.
    if (!app.exists(COMPANION_LABEL)) return {};
    if (auto hidden = app.hide(COMPANION_LABEL); !hidden) return hidden;
    // Always-on-top is cleared only after a successful hide. A failed hide leaves it as it was.
    return app.set_always_on_top(COMPANION_LABEL, false);
  });
}

Result<void> companion_draw_show(App& app) {
  return app.call([&]() -> Result<void> {
    // A reused overlay loses always-on-top. A new one is created hidden and unfocused with the
    // options above.
    if (app.exists(DRAW_OVERLAY_LABEL)) {
      (void)app.set_always_on_top(DRAW_OVERLAY_LABEL, false);
    } else if (auto built = app.create_window(DRAW_OVERLAY_LABEL, draw_overlay_window_options());
               !built) {
      return built;
    }
    // An overlay created above stays, still hidden, when this check fails.
    if (!app.exists(COMPANION_LABEL)) return fail(COMPANION_MISSING);
    auto monitor = app.current_monitor(COMPANION_LABEL);
    if (!monitor) return fail(monitor.error());
    // A failed query and a query that names no monitor fail with different texts.
    if (!*monitor) return fail(MONITOR_NOT_FOUND);
    const LogicalRect area = overlay_rect(**monitor);
    if (auto sized = app.set_size(DRAW_OVERLAY_LABEL, area.size); !sized) return sized;
    if (auto placed = app.set_position(DRAW_OVERLAY_LABEL, area.position); !placed) return placed;
    // The overlay is made to take pointer input again so it can receive the brush.
    if (auto input = app.set_ignore_cursor_events(DRAW_OVERLAY_LABEL, false); !input) return input;
    if (auto shown = app.show(DRAW_OVERLAY_LABEL); !shown) return shown;
    // The steps stop at the first failure, and earlier steps are not undone.
    if (auto raised = companion_raise(app); !raised) return raised;
    if (auto focused = app.set_focus(DRAW_OVERLAY_LABEL); !focused) return focused;
    // Focusing the overlay raises it over the companion, and a window
    // manager may move the focused, monitor-sized overlay into its
    // full-screen layer: the companion goes back above it and stays there,
    // so its brush can end drawing.
    return app.keep_above(COMPANION_LABEL, DRAW_OVERLAY_LABEL);
  });
}

Result<void> companion_draw_hide(App& app) {
  return app.call([&]() -> Result<void> {
    if (app.exists(DRAW_OVERLAY_LABEL)) {
      if (auto hidden = app.hide(DRAW_OVERLAY_LABEL); !hidden) return hidden;
    }
    // The companion is raised even when there is no overlay. The draw-exited event is sent only
    // after the raise succeeds.
    if (auto raised = companion_raise(app); !raised) return raised;
    (void)app.emit_to(COMPANION_LABEL, DRAW_EXITED_EVENT, nullptr);
    return {};
  });
}

// This runs outside app.call, and its result is ignored whether or not the overlay exists.
void companion_draw_clear(App& app) {
  (void)app.emit_to(DRAW_OVERLAY_LABEL, DRAW_CLEAR_EVENT, nullptr);
}

}  // namespace ruzo::windows
