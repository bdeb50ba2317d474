#include "shell/setup.h"

#include <utility>

namespace ruzo::shell {

namespace {

void start(const std::function<void()>& hook) {
  if (hook) hook();
}

}  // namespace

Result<void> setup_app(const std::shared_ptr<desktop::App>& app,
                       std::shared_ptr<windows::CompanionSession> session, TrayActions tray_actions,
                       const SetupHooks& hooks) {
  if (app->exists("entry")) {
    (void)app->show("entry");
    (void)app->set_focus("entry");
  }
  start(hooks.start_capture_bridge);
  start(hooks.start_input_bridge);
  // The services' interpreters start once the entry's page is in: started
  // beside it, they took the CPU its web process needs for the first paint.
  app->after_page_loaded(
      "entry", SERVICES_SETTLE, SERVICES_WAIT_LIMIT,
      [start_services = hooks.start_services, start_supervisor = hooks.start_supervisor] {
        start(start_services);
        start(start_supervisor);
      });
  start(hooks.start_socket_manager);
  if (Result<void> tray = build_tray(app, std::move(session), std::move(tray_actions)); !tray) {
    return tray;
  }
  start(hooks.start_plugin_window_poll);
  return {};
}

std::string setup_failure_text(const std::string& error) {
  return "Failed to setup app: " + error;
}

}  // namespace ruzo::shell
