/*
 * Runs every subsystem's registration into one table, in a fixed order that also sets the order
 * commands() lists them in, and builds a table only when registration recorded no error.
 */
#include "shell/command_registry.h"

namespace ruzo::shell {

void register_all_commands(CommandTable& table) {
  register_settings_commands(table);
  register_windows_commands(table);
  register_services_commands(table);
  register_companion_commands(table);
  register_automation_commands(table);
  register_plugins_commands(table);
}

Result<std::shared_ptr<const CommandTable>> build_command_table() {
  auto table = std::make_shared<CommandTable>();
  register_all_commands(*table);
  // finish reports only the first recorded error, and a table with a bad name is never handed out.
  if (auto finished = table->finish(); !finished) return fail(finished.error());
  return std::shared_ptr<const CommandTable>(std::move(table));
}

}  // namespace ruzo::shell
