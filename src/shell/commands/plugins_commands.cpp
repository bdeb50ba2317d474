/*
 * Registers the plug-in commands in the command table, each entry giving a command name, whether
 * it runs synchronously or asynchronously, its parsed arguments, and a body that forwards to the
 * plugins module. Every body is wrapped by with_app or with_host, which take the application
 * pointer or the plug-in host from the context before the body runs, so the bodies receive
 * references and do no null checks of their own. Only open_webui_plugin_window is synchronous;
 * picking a directory, listing, installing, starting, stopping and uninstalling are all
 * asynchronous.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "desktop/app.h"
#include "plugins/plugin_host.h"
#include "plugins/plugin_install.h"
#include "plugins/plugin_listing.h"
#include "plugins/plugin_processes.h"
#include "plugins/plugin_windows.h"
#include "shell/command_registry.h"

namespace ruzo::shell {

namespace {

using nlohmann::json;

// A body that needs the plug-in host: a context without one (a table used
// outside the program) answers that the command is not available.
template <class Body>
auto with_host(Body body) {
  // The shared pointer is what the second lambda receives, so the host stays held for the whole
  // call; the body gets it dereferenced, followed by the parsed argument values in the order given
  // to args.
  return holding([](CommandContext& context) { return context.plugins; },
                 [body](CommandContext& context, std::shared_ptr<plugins::PluginHost> host,
                        auto... values) -> Result<json> {
                   // The values are moved on, so a body may take them by value or by const
                   // reference.
                   return body(context, *host, std::move(values)...);
                 });
}

// A body that needs the application handle (window work from the command
// thread or a worker).
template <class Body>
auto with_app(Body body) {
  // Unlike with_host, the context is not passed on: the body sees only the application and the
  // argument values. The application arrives as a raw pointer, so nothing here extends its
  // lifetime.
  return holding([](CommandContext& context) { return context.app; },
                 [body](CommandContext&, desktop::App* app, auto... values) {
                   return body(*app, std::move(values)...);
                 });
}

}  // namespace

void register_plugins_commands(CommandTable& table) {
  constexpr auto SYNC = CommandKind::Synchronous;
  constexpr auto ASYNC = CommandKind::Asynchronous;
  using plugins::PluginHost;

  // Window work from the command thread; the window itself needs no host.
  table.add("open_webui_plugin_window", SYNC, args(Text{"name"}, Port{"port"}),
            with_app([](desktop::App& app, std::string name, std::uint16_t port) -> Result<void> {
              // Name and port are the Text and Port arguments, in the order they were declared to
              // args.
              return plugins::open_webui_plugin_window(app, name, port);
            }));
  // The optional result is passed through as the plugins module returns it.
  table.add("pick_webui_plugin_directory", ASYNC, args(),
            with_app([](desktop::App& app) -> Result<std::optional<std::string>> {
              return plugins::pick_webui_plugin_directory(app);
            }));

  table.add("list_installed_webui_plugins", ASYNC, args(),
            with_host([](CommandContext&, PluginHost& host) {
              return plugins::list_installed_webui_plugins(host);
            }));
  // The body ignores the host, yet it is still wrapped in with_host, so this command is
  // unavailable exactly when the others in the group are.
  table.add("list_webui_plugins_from_repo", ASYNC, args(),
            with_host([](CommandContext&, PluginHost&) {
              return plugins::list_webui_plugins_from_repo();
            }));
  table.add("get_webui_plugin_status", ASYNC, args(Text{"name"}),
            with_host([](CommandContext&, PluginHost& host, const std::string& name) {
                        return plugins::get_webui_plugin_status(host, name);
                      }));
  table.add("install_webui_plugin", ASYNC, args(Text{"name"}),
            with_host([](CommandContext&, PluginHost& host, const std::string& name) {
                        return plugins::install_webui_plugin(host, name);
                      }));
  table.add("install_webui_plugin_from_directory", ASYNC, args(Text{"path"}),
            with_host([](CommandContext&, PluginHost& host, const std::string& path) {
                        return plugins::install_webui_plugin_from_directory(host, path);
                      }));
  table.add("start_webui_plugin", ASYNC, args(Text{"name"}),
            with_host([](CommandContext& context, PluginHost& host, const std::string& name) {
                        // The only host body that also forwards the application; with_host checks
                        // just the host, so the pointer goes on as the context holds it.
                        return plugins::start_webui_plugin(host, context.app, name);
                      }));
  table.add("stop_webui_plugin", ASYNC, args(Text{"name"}),
            with_host([](CommandContext&, PluginHost& host, const std::string& name) {
                        return plugins::stop_webui_plugin(host, name);
                      }));
  table.add("uninstall_webui_plugin", ASYNC, args(Text{"name"}),
            with_host([](CommandContext&, PluginHost& host, const std::string& name) {
                        return plugins::uninstall_webui_plugin(host, name);
                      }));
}

}  // namespace ruzo::shell
