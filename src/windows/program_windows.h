#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "desktop/app.h"
#include "windows/companion_session.h"

namespace ruzo::windows {

// Labels of the program's windows.
inline constexpr const char* ENTRY_LABEL = "entry";
inline constexpr const char* SETTINGS_LABEL = "settings";
inline constexpr const char* COMPANION_LABEL = "companion";
inline constexpr const char* LOG_VIEWER_LABEL = "log-viewer";
inline constexpr const char* DSH_WEB_LABEL = "dsh-web";
inline constexpr const char* DRAW_OVERLAY_LABEL = "draw-overlay";

inline constexpr const char* COMPANION_MISSING = "companion window missing";

// The settings each window is built with; everything not named stays at the
// builder's defaults (decorated, resizable, visible and focused, opaque).
desktop::WindowOptions entry_window_options();
desktop::WindowOptions settings_window_options();
desktop::WindowOptions companion_window_options();
desktop::WindowOptions log_viewer_window_options();
desktop::WindowOptions dsh_web_window_options(std::string url);

// Show-or-create: an existing window is shown, then focused (its size and
// place untouched); a missing one is built, visible and focused by its
// settings. Each operation runs its steps on the event-loop thread in one
// go (through App::call), so it may be called from any thread but must not
// be called while holding a lock the event loop needs. Errors are the
// window system's texts.
Result<void> open_entry_window(desktop::App& app);
Result<void> open_settings_window(desktop::App& app);
// Command `show_log_viewer_window_cmd`.
Result<void> show_log_viewer_window_cmd(desktop::App& app);

// Builds `companion` when missing; an existing one is left as it is (hidden
// or not), no request is sent to it.
Result<void> open_companion_window(desktop::App& app);

// Command `companion_raise`: always-on-top on, then show. Fails with
// "companion window missing" (and builds nothing) when there is none.
Result<void> companion_raise(desktop::App& app);

// From the entry screen to the companion: `entry` and `settings` hidden
// (failures ignored), the companion built when missing, set on top, shown,
// focused (failure ignored) and raised. Steps done before a failure stay.
Result<void> switch_to_companion(desktop::App& app);

// Command `show_entry_window_cmd`: `launched` cleared, the companion hidden
// and no longer on top (failures ignored), the tray item updated, `entry`
// shown or built. `session` may be null (never registered).
Result<void> show_entry_window_cmd(desktop::App& app, CompanionSession* session);

// Shows `url` in `dsh-web`: an existing window is navigated there (a failed
// navigation is ignored), shown and focused; a missing one is built. Only
// http and https addresses are accepted; anything else fails before any
// window is looked at.
Result<void> show_dsh_web_window(desktop::App& app, std::string_view url);

}  // namespace ruzo::windows
