#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "desktop/app.h"
#include "windows/companion_session.h"

namespace ruzo::shell {

inline constexpr const char* TRAY_TOOLTIP = "Zavad";
inline constexpr const char* MISSING_ICON_TEXT = "missing default window icon";

// What the tray's items do, plugged in by start-up so that the menu's logic
// can be exercised with stand-ins. Every action runs on the event-loop
// thread; an empty action is skipped.
struct TrayActions {
  std::function<Result<void>()> open_entry_window;
  std::function<Result<void>()> open_settings_window;
  // Returns the companion window, creating it when it does not exist.
  std::function<Result<void>()> open_companion_window;
  // Keeps the companion on top and shows it.
  std::function<Result<void>()> companion_raise;
  // Restarts the background services. Must not block the event loop.
  std::function<void()> restart_services;
  // Ends the application with status 0, as `app_exit` does.
  std::function<void()> quit;
};

// The seven menu entries in their order: five items and two separators;
// `show_companion` is enabled only while the session is launched.
std::vector<desktop::TrayItem> tray_menu_items(bool launched);

// Builds the tray icon and menu with the application's default icon and
// stores the `show_companion` handle in the session. Fails with
// "missing default window icon" or the framework's text. Event-loop thread.
Result<void> build_tray(const std::shared_ptr<desktop::App>& app,
                        std::shared_ptr<windows::CompanionSession> session, TrayActions actions);

// A chosen menu item, by its id compared exactly; unknown ids do nothing.
// Every error is ignored. Event-loop thread.
void handle_tray_menu_event(const windows::CompanionSession* session, const TrayActions& actions,
                            const std::string& id);

// A left click on the icon: the companion action. Event-loop thread.
void handle_tray_icon_event(const windows::CompanionSession* session, const TrayActions& actions);

// Before launch: the entry window. After launch: the companion, raised,
// or the entry window when the companion cannot be opened. Event-loop thread.
void run_companion_action(const windows::CompanionSession* session, const TrayActions& actions);

}  // namespace ruzo::shell
