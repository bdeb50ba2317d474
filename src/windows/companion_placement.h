#pragma once

#include "core/result.h"
#include "desktop/app.h"

namespace ruzo::windows {

// Events that keep the companion page and the draw overlay in step; each is
// sent to one window only, with a JSON null payload.
inline constexpr const char* DRAW_EXITED_EVENT = "companion-draw-exited";
inline constexpr const char* DRAW_CLEAR_EVENT = "companion-draw-clear";

inline constexpr const char* MONITOR_NOT_FOUND = "monitor not found";

// The overlay's settings: transparent, undecorated, hidden and unfocused at
// build, sized and placed by companion_draw_show before it is shown.
desktop::WindowOptions draw_overlay_window_options();

// The companion's default spot and the draw overlay. Each command runs its
// steps on the event-loop thread in one go (App::call), stops at the first
// step that fails and keeps what the earlier steps did. Any thread; never
// while holding a lock the event loop needs.

// Bottom-right corner of the primary monitor (else the companion's own), 12
// and 16 logical pixels inside the screen's edges. Without any monitor the
// window stays where it is. Fails with "companion window missing".
Result<void> companion_reset_position(desktop::App& app);

// The companion's minimise button: hides the overlay and tells the companion
// page that drawing ended (only when an overlay exists, before the companion
// is hidden), then hides the companion and takes it off the top.
Result<void> companion_hide(desktop::App& app);

// Brush on: the overlay covers the work area of the companion's monitor,
// takes the mouse, shows below the raised companion and takes the keyboard.
Result<void> companion_draw_show(desktop::App& app);

// Brush off: hides the overlay, raises the companion, sends
// `companion-draw-exited` to it (failure ignored).
Result<void> companion_draw_hide(desktop::App& app);

// Eraser: `companion-draw-clear` to the overlay; never fails.
void companion_draw_clear(desktop::App& app);

}  // namespace ruzo::windows
