#pragma once

// What the command bodies are handed besides their own arguments: the
// process-wide states that the page must never supply itself (`app`,
// `services`, `state` and the companion session). One context is built at
// start-up, before the first call, and shared by every call; bodies read it
// from the command thread and the worker threads at once, so its members are
// never reassigned after start-up and each pointee is thread-safe on its own.

#include <memory>

namespace ruzo::desktop {
class App;
}
namespace ruzo::services {
class ServiceManager;
}
namespace ruzo::companion {
class SocketState;
struct ServiceJobs;
}  // namespace ruzo::companion
namespace ruzo::windows {
class CompanionSession;
}
namespace ruzo::plugins {
struct PluginHost;
}

namespace ruzo::shell {

struct CommandContext {
  // `app`: windows by label, events, dialogs, exit, post/call on the GTK
  // thread. Owned by `run`, which outlives every command.
  desktop::App* app = nullptr;
  // The same application, held weakly, for work that outlives the command
  // (a toast's closing timer, the background DeepSeek Harness start): it
  // must not keep the application alive nor touch it after it is gone.
  std::weak_ptr<desktop::App> app_handle;
  // `services`: the shared ServiceManager.
  std::shared_ptr<services::ServiceManager> services;
  // `state`: the shared SocketState of the companion socket.
  std::shared_ptr<companion::SocketState> state;
  // The companion session (tray item, `launched`).
  std::shared_ptr<windows::CompanionSession> session;
  // The services' blocking jobs of the voice commands (TTS guarantee,
  // restart). Left empty, they are those of `services`; tests put a
  // stand-in here.
  std::shared_ptr<companion::ServiceJobs> service_jobs;
  // The plug-ins root, the running plug-ins and what their commands use of
  // the services. Absent: the plug-in commands are not available.
  std::shared_ptr<plugins::PluginHost> plugins;
};

}  // namespace ruzo::shell
