#pragma once

// What the command bodies are handed besides their own arguments: the
// process-wide states that the page must never supply itself (`app`,
// `services`, `state` and the companion session). One context is built at
// start-up, shared by every call and read from the command thread and the
// worker threads at once, so each member is either immutable after start-up
// or thread-safe on its own.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace ruzo::shell {

struct CommandContext {
  // Slots filled as the subsystems land; a body whose slot is still empty
  // answers that it is not available yet rather than pretending success.
  //
  // `app`: the desktop application handle (windows by label, events, exit,
  // dialogs, post/call on the GTK thread), from src/desktop.
  // `services`: the shared ServiceManager, from src/services.
  // `state`: the shared SocketState, from src/companion.
  // The CompanionSession (tray item, `launched`), from src/windows.

  // Sends an event to every window. Any thread. Empty until the desktop
  // layer is wired in.
  std::function<void(const std::string& event, const nlohmann::json& payload)> emit_to_all;
};

}  // namespace ruzo::shell
