#include "shell/command_registry.h"

namespace ruzo::shell {

// Bodies wait for the ServiceManager (injected `services`).
void register_services_commands(CommandTable& table) {
  constexpr auto SYNC = CommandKind::Synchronous;
  constexpr auto ASYNC = CommandKind::Asynchronous;

  table.add("restart_services", SYNC, args(), not_available("restart_services"));
  table.add("get_service_status", SYNC, args(), not_available("get_service_status"));
  // Absent `agentMode` means the mode of the saved setup record, which only
  // the body can read, so it stays optional here.
  table.add("finish_setup", ASYNC, args(OptionalText{"agentMode"}), not_available("finish_setup"));
  table.add("save_agent_setup_config", ASYNC, args(SetupRecord{"config"}),
            not_available("save_agent_setup_config"));
  table.add("show_deepseek_harness_window", ASYNC, args(),
            not_available("show_deepseek_harness_window"));
}

}  // namespace ruzo::shell
