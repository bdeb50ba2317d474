#pragma once

// The complete command table of the program: one registration function per
// subsystem, each declaring its commands' kinds and arguments and wiring the
// bodies that exist.

#include <memory>

#include "core/result.h"
#include "shell/command_table.h"

namespace ruzo::shell {

// Settings, configuration and exports (config.json and its sections).
void register_settings_commands(CommandTable& table);
// The application, its windows, toasts, the draw overlay and the portal.
void register_windows_commands(CommandTable& table);
// Background services, first-run setup and DeepSeek Harness.
void register_services_commands(CommandTable& table);
// Companion conversation, voice, agent log, workspace, uploads, runtime logs.
void register_companion_commands(CommandTable& table);
// Macro flows, the dual-machine mode and the edge models.
void register_automation_commands(CommandTable& table);
// WebUI plug-ins.
void register_plugins_commands(CommandTable& table);

// All of the above in one table; fails (and start-up stops) on a name
// registered twice.
// Every subsystem's commands, in one place for the program and the benchmark.
void register_all_commands(CommandTable& table);

Result<std::shared_ptr<const CommandTable>> build_command_table();

}  // namespace ruzo::shell
