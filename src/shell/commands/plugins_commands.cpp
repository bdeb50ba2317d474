#include "shell/command_registry.h"

namespace ruzo::shell {

// Bodies wait for src/plugins.
void register_plugins_commands(CommandTable& table) {
  constexpr auto SYNC = CommandKind::Synchronous;
  constexpr auto ASYNC = CommandKind::Asynchronous;

  table.add("open_webui_plugin_window", SYNC, args(Text{"name"}, Port{"port"}),
            not_available("open_webui_plugin_window"));

  for (const char* name : {
           "list_installed_webui_plugins",
           "list_webui_plugins_from_repo",
           "pick_webui_plugin_directory",
       }) {
    table.add(name, ASYNC, args(), not_available(name));
  }
  for (const char* name : {
           "get_webui_plugin_status",
           "install_webui_plugin",
           "start_webui_plugin",
           "stop_webui_plugin",
           "uninstall_webui_plugin",
       }) {
    table.add(name, ASYNC, args(Text{"name"}), not_available(name));
  }
  table.add("install_webui_plugin_from_directory", ASYNC, args(Text{"path"}),
            not_available("install_webui_plugin_from_directory"));
}

}  // namespace ruzo::shell
