#include "shell/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "automation/bridges.h"
#include "automation/input_ops.h"
#include "automation/input_tool.h"
#include "companion/socket_manager.h"
#include "companion/socket_state.h"
#include "plugins/plugin_windows.h"
#include "context/app_context.h"
#include "core/console.h"
#include "core/paths.h"
#include "core/service_log.h"
#include "desktop/app.h"
#include "desktop/gtk/gtk_app.h"
#include "services/service_manager.h"
#include "shell/command_context.h"
#include "shell/command_dispatcher.h"
#include "shell/command_registry.h"
#include "shell/exit_signals.h"
#include "shell/panic_hook.h"
#include "shell/process_end.h"
#include "shell/plugin_host_adapter.h"
#include "shell/setup.h"
#include "shell/tray_menu.h"
#include "shell/window_close.h"
#include "windows/companion_session.h"
#include "windows/program_windows.h"

namespace ruzo::shell {

namespace {

constexpr int CONTEXT_FAILURE_STATUS = 101;
// To every page, {"restarting": bool}, when a restart of the services begins
// and when the last one asked for has ended.
constexpr const char* SERVICES_RESTARTING_EVENT = "companion-services-restarting";
constexpr size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;
// Started where no X display can be opened.
constexpr int NO_DISPLAY_STATUS = 1;

std::string no_display_line() {
  const char* display = std::getenv("DISPLAY");
  std::string line = "needs an X display and could not open one: ";
  if (display == nullptr || *display == '\0') {
    line += "DISPLAY is not set";
  } else {
    line += "DISPLAY=" + std::string(display) + " did not open";
  }
  return line + "; exit status " + std::to_string(NO_DISPLAY_STATUS);
}

struct ContextJob {
  Result<context::AppContext> result = fail("the context thread did not run");
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = context::build_app_context();
  } catch (const std::exception& e) {
    job->result = fail(e.what());
  } catch (...) {
    job->result = fail("unknown exception");
  }
  return nullptr;
}

// The context's constants are large tables: they are built on a thread of
// their own with a generous stack, as the main thread's may be small.
Result<context::AppContext> build_context_on_large_stack() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, CONTEXT_STACK_SIZE);
  ContextJob job;
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, build_context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

bool automation_requested() {
  const char* value = std::getenv("RUZO_AUTOMATION");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Runs a window operation of the windows layer while the application lives.
std::function<Result<void>()> window_action(std::weak_ptr<desktop::App> weak_app,
                                            Result<void> (*operation)(desktop::App&)) {
  return [weak_app = std::move(weak_app), operation]() -> Result<void> {
    std::shared_ptr<desktop::App> live = weak_app.lock();
    if (!live) return fail(desktop::App::kLoopStopped);
    return operation(*live);
  };
}

// The exit event: the windows are gone by now. The services are stopped
// so that no child outlives the program; the operation lock is kept to the
// very end, so a supervisor round or a restart waiting for it cannot start
// a child after the stop. Worker threads (supervisor, socket manager) are
// never joined: the process ends under them without running static
// destructors.
[[noreturn]] void handle_run_event(services::ServiceManager& service_manager, int code) {
  // Already told by whoever asked for the exit; told again for an exit
  // that came another way, before the lock is waited for.
  service_manager.begin_exit();
  // Keycodes the input tool left lent get their waiter, which outlives the
  // program and gives them back; the short run that starts it goes on
  // beside the services' stop, off the event loop. One the bridge asked
  // for may still run: this one follows it, so both are waited for.
  automation::hand_on_lent_keycodes_at_exit();
  std::lock_guard operation(service_manager.op_lock);
  services::stop_all_services(service_manager);
  (void)automation::await_hand_on(2 * automation::HAND_ON_LONGEST);
  end_process(code);
}

// A failed setup: the service start may already be under way.
[[noreturn]] void handle_run_event(services::ServiceManager& service_manager,
                                   const std::string& fatal_text) {
  service_manager.begin_exit();
  std::lock_guard operation(service_manager.op_lock);
  services::stop_all_services(service_manager);
  fatal(fatal_text);
}

}  // namespace

int run() {
  // Before any thread or child exists: the terminal's Ctrl+C is this
  // program's to take, never its web helpers'.
  block_exit_signals();
  // The web views' data folder, before any window or thread exists.
  set_webview_data_dir();
  // The fatal-error hook.
  install_panic_hook();

  // The background services' state.
  Result<std::shared_ptr<services::ServiceManager>> made_services = services::service_manager_new();
  if (!made_services) {
    fatal("failed to init ServiceManager: " +
          nlohmann::json(made_services.error())
              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  std::shared_ptr<services::ServiceManager> service_manager = std::move(*made_services);

  // The shared states the commands are handed.
  auto socket_state = std::make_shared<companion::SocketState>();
  auto session = std::make_shared<windows::CompanionSession>();

  // The compiled configuration.
  Result<context::AppContext> app_context = build_context_on_large_stack();
  if (!app_context) {
    program_console_line("the generated application context failed during creation: " +
                         app_context.error());
    return CONTEXT_FAILURE_STATUS;
  }

  // The application.
  desktop::AppConfig app_config = context::to_app_config(*app_context, webview_data_dir(),
                                                         user_home_dir(), automation_requested());
  // The pages call the daemon and the TTS proxy at the ports the services run on.
  app_config.page_services = {.daemon = services::service_daemon_port(),
                               .tts = services::tts_port()};
  // One pool of worker threads for the commands and the framework's own
  // blocking work.
  auto workers = std::make_shared<GrowingThreadPool>();
  app_config.workers = workers;
  Result<std::unique_ptr<desktop::App>> built = desktop::make_gtk_app(std::move(app_config));
  if (!built && built.error() == desktop::NO_DISPLAY_TEXT) {
    // Not a fault of the program but of where it was started: one line
    // that says what it needs, no report of where in the source it stopped.
    service_log(no_display_line());
    end_process(NO_DISPLAY_STATUS);
  }
  if (!built) fatal("failed to build the application: " + built.error());
  std::shared_ptr<desktop::App> app = std::move(*built);
  std::weak_ptr<desktop::App> weak_app = app;
  // A page that sends to the daemon while the services restart can tell the
  // user why nothing answers, and that it is worth sending again.
  service_manager->set_restart_observer([weak_app](bool restarting) {
    if (std::shared_ptr<desktop::App> live = weak_app.lock()) {
      (void)live->emit_all(std::string(SERVICES_RESTARTING_EVENT),
                           nlohmann::json{{"restarting", restarting}});
    }
  });

  // The command handler.
  Result<std::shared_ptr<const CommandTable>> table = build_command_table();
  if (!table) fatal(table.error());
  auto command_context = std::make_shared<CommandContext>();
  command_context->app = app.get();
  command_context->app_handle = app;
  command_context->services = service_manager;
  command_context->state = socket_state;
  command_context->session = session;
  std::shared_ptr<plugins::PluginHost> plugin_host =
      make_plugin_host(service_manager, automation_requested());
  command_context->plugins = plugin_host;
  auto dispatcher =
      std::make_shared<CommandDispatcher>(std::move(*table), command_context, workers);
  app->set_command_handler([dispatcher](std::string name, nlohmann::json args,
                                        std::string window_label, desktop::Reply reply) {
    dispatcher->invoke(name, CommandPayload{std::move(args)}, std::move(window_label),
                       std::move(reply));
  });

  // The close policy.
  app->set_close_handler([weak_app, session](const std::string& label) {
    std::shared_ptr<desktop::App> live = weak_app.lock();
    if (!live) return desktop::CloseAction::Close;
    return handle_window_close(*live, session.get(), label);
  });

  // From the moment an exit is asked for (app_exit, the tray's quit, a
  // signal) no service is started again and a start or health wait under
  // way gives up, so the exit's stop is not kept waiting for the operation
  // lock, and a service that died with the signal stays dead.
  app->set_exit_handler([service_manager] { service_manager->begin_exit(); });

  // SIGINT and SIGTERM end the program as the tray's quit does. The
  // services are told at once: the event loop may be busy for a moment.
  install_exit_signals([weak_app, service_manager] {
    service_manager->begin_exit();
    if (std::shared_ptr<desktop::App> live = weak_app.lock()) live->exit(0);
  });

  TrayActions tray_actions;
  tray_actions.open_entry_window = window_action(weak_app, windows::open_entry_window);
  tray_actions.open_settings_window = window_action(weak_app, windows::open_settings_window);
  tray_actions.open_companion_window = window_action(weak_app, windows::open_companion_window);
  tray_actions.companion_raise = window_action(weak_app, windows::companion_raise);
  // A restart waits on processes and health checks: never on the event loop.
  tray_actions.restart_services = [service_manager] {
    std::thread([service_manager] { (void)services::restart_services(*service_manager); }).detach();
  };
  tray_actions.quit = [weak_app] {
    if (std::shared_ptr<desktop::App> live = weak_app.lock()) live->exit(0);
  };

  // The setup routine's starts.
  std::shared_ptr<std::unique_ptr<companion::SocketManager>> socket_manager =
      std::make_shared<std::unique_ptr<companion::SocketManager>>();
  SetupHooks hooks;
  hooks.start_capture_bridge = automation::start_capture_bridge;
  hooks.start_input_bridge = [weak_app] {
    // Keys typed into our own pages are waited for through the windows.
    automation::set_typing_pages(weak_app);
    automation::start_input_bridge();
  };
  hooks.start_services = [service_manager] {
    services::spawn_service_start_thread(service_manager);
  };
  hooks.start_supervisor = [service_manager] {
    services::spawn_supervisor_thread(service_manager);
  };
  hooks.start_socket_manager = [socket_manager, socket_state, weak_app] {
    *socket_manager = companion::spawn_socket_manager(
        [weak_app](std::string_view event, const nlohmann::json& payload) {
          if (std::shared_ptr<desktop::App> live = weak_app.lock()) {
            (void)live->emit_all(std::string(event), payload);
          }
        },
        socket_state,
        [weak_app](std::vector<companion::Emitted> events, std::stop_token stop) {
          std::shared_ptr<desktop::App> live = weak_app.lock();
          if (!live) return;
          std::vector<desktop::App::EventItem> items;
          items.reserve(events.size());
          for (companion::Emitted& e : events) {
            items.push_back({std::move(e.event), std::move(e.payload_json)});
          }
          live->emit_all_many(std::move(items), std::move(stop));
        });
  };
  hooks.start_plugin_window_poll = [weak_app, plugin_host] {
    plugins::spawn_open_window_poll_loop(weak_app, plugin_host);
  };

  // The event loop; setup runs once it is ready and `entry` exists.
  const int code = app->run([&] {
    Result<void> setup = fail("setup did not run");
    try {
      setup = setup_app(app, session, std::move(tray_actions), hooks);
    } catch (const std::exception& e) {
      // A thread the system refused to start.
      setup = fail(e.what());
    }
    if (!setup) handle_run_event(*service_manager, setup_failure_text(setup.error()));
  });
  handle_run_event(*service_manager, code);
}

}  // namespace ruzo::shell
