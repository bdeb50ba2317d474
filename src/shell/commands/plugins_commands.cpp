#include <cstdint>
#include <optional>
#include <string>

#include "desktop/app.h"
#include "plugins/plugin_host.h"
#include "plugins/plugin_install.h"
#include "plugins/plugin_listing.h"
#include "plugins/plugin_processes.h"
#include "plugins/plugin_windows.h"
#include "shell/command_registry.h"

namespace ruzo::shell {

// Bodies of the WebUI plug-in commands; a context without a plug-in host (a
// table used outside the program) answers that they are not available.
void register_plugins_commands(CommandTable& table) {
  constexpr auto SYNC = CommandKind::Synchronous;
  constexpr auto ASYNC = CommandKind::Asynchronous;
  using nlohmann::json;

  table.add("open_webui_plugin_window", SYNC, args(Text{"name"}, Port{"port"}),
            [](CommandContext& context, std::string name, std::uint16_t port) -> Result<void> {
              if (context.app == nullptr)
                return fail(not_available_text("open_webui_plugin_window"));
              return plugins::open_webui_plugin_window(*context.app, name, port);
            });

  table.add("list_installed_webui_plugins", ASYNC, args(),
            [](CommandContext& context) -> Result<json> {
              if (!context.plugins) return fail(not_available_text("list_installed_webui_plugins"));
              return plugins::list_installed_webui_plugins(*context.plugins);
            });
  table.add("list_webui_plugins_from_repo", ASYNC, args(),
            [](CommandContext& context) -> Result<json> {
              if (!context.plugins) return fail(not_available_text("list_webui_plugins_from_repo"));
              return plugins::list_webui_plugins_from_repo();
            });
  table.add("pick_webui_plugin_directory", ASYNC, args(),
            [](CommandContext& context) -> Result<std::optional<std::string>> {
              if (context.app == nullptr) {
                return fail(not_available_text("pick_webui_plugin_directory"));
              }
              return plugins::pick_webui_plugin_directory(*context.app);
            });
  table.add("get_webui_plugin_status", ASYNC, args(Text{"name"}),
            [](CommandContext& context, std::string name) -> Result<json> {
              if (!context.plugins) return fail(not_available_text("get_webui_plugin_status"));
              return plugins::get_webui_plugin_status(*context.plugins, name);
            });
  table.add("install_webui_plugin", ASYNC, args(Text{"name"}),
            [](CommandContext& context, std::string name) -> Result<json> {
              if (!context.plugins) return fail(not_available_text("install_webui_plugin"));
              return plugins::install_webui_plugin(*context.plugins, name);
            });
  table.add("start_webui_plugin", ASYNC, args(Text{"name"}),
            [](CommandContext& context, std::string name) -> Result<json> {
              if (!context.plugins) return fail(not_available_text("start_webui_plugin"));
              return plugins::start_webui_plugin(*context.plugins, context.app, name);
            });
  table.add("stop_webui_plugin", ASYNC, args(Text{"name"}),
            [](CommandContext& context, std::string name) -> Result<json> {
              if (!context.plugins) return fail(not_available_text("stop_webui_plugin"));
              return plugins::stop_webui_plugin(*context.plugins, name);
            });
  table.add("uninstall_webui_plugin", ASYNC, args(Text{"name"}),
            [](CommandContext& context, std::string name) -> Result<json> {
              if (!context.plugins) return fail(not_available_text("uninstall_webui_plugin"));
              return plugins::uninstall_webui_plugin(*context.plugins, name);
            });
  table.add("install_webui_plugin_from_directory", ASYNC, args(Text{"path"}),
            [](CommandContext& context, std::string path) -> Result<json> {
              if (!context.plugins) {
                return fail(not_available_text("install_webui_plugin_from_directory"));
              }
              return plugins::install_webui_plugin_from_directory(*context.plugins, path);
            });
}

}  // namespace ruzo::shell
