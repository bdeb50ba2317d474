#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/result.h"
#include "desktop/app.h"
#include "shell/tray_menu.h"
#include "windows/companion_session.h"

namespace ruzo::shell {

// The subsystems' starts at setup, plugged in by `run`. Each must return at
// once (a thread or task of its own does the work); an empty one is skipped.
struct SetupHooks {
  // Automation: the capture bridge, then the input bridge.
  std::function<void()> start_capture_bridge;
  std::function<void()> start_input_bridge;
  // Background services: the one-shot start of all services (a failure is
  // only logged), then the supervisor; both once the entry's page loaded.
  std::function<void()> start_services;
  std::function<void()> start_supervisor;
  // Companion: the companion-socket manager.
  std::function<void()> start_socket_manager;
  // Plug-ins: the endless poll that opens plug-in windows on request.
  std::function<void()> start_plugin_window_poll;
};

// After the entry page's first load, the services wait this long more for
// its first paint; without that load they start after the limit.
inline constexpr std::chrono::milliseconds SERVICES_SETTLE{400};
inline constexpr std::chrono::milliseconds SERVICES_WAIT_LIMIT{10000};

// The setup routine, once, when the event loop is ready and the declared
// `entry` window exists: shows and focuses `entry` (failures ignored), runs
// the hooks in order, builds the tray and, only when that worked, starts the
// plug-in poll. The services and their supervisor are the exception: they
// start, in that order, once `entry`'s page has loaded (`after_page_loaded`),
// whatever the tray's outcome. Fails only with the tray's error. Event-loop
// thread.
Result<void> setup_app(const std::shared_ptr<desktop::App>& app,
                       std::shared_ptr<windows::CompanionSession> session, TrayActions tray_actions,
                       const SetupHooks& hooks);

// The text of a failed setup, which ends the program.
std::string setup_failure_text(const std::string& error);

}  // namespace ruzo::shell
