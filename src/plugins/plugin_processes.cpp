#include "plugins/plugin_processes.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "core/config_store.h"
#include "core/console.h"
#include "core/daemon_client.h"
#include "core/text.h"
#include "plugins/plugin_folders.h"
#include "plugins/plugin_windows.h"

namespace ruzo::plugins {
namespace {

namespace fs = std::filesystem;

constexpr int PORT_TRIES = 50;

std::string loopback_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

// Any HTTP answer, whatever its status, means the server is up. The probe
// goes straight to 127.0.0.1: no proxy is involved.
void wait_until_answering(const PluginHostOptions& options, std::uint16_t port) {
  for (int attempt = 0; attempt < options.readiness_attempts; ++attempt) {
    httplib::Client client("127.0.0.1", port);
    const auto timeout = options.readiness_timeout;
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    client.set_write_timeout(timeout);
    if (client.Get("/")) return;
    std::this_thread::sleep_for(options.readiness_pause);
  }
}

// Ends the plug-in and everything it started, then waits a bounded time for
// our own child; one that outlives the wait is handed to the child's own
// background wait when dropped.
void end_process(platform::Child child, std::chrono::milliseconds wait) {
  (void)platform::kill_process_group(child);
  (void)child.kill();
  (void)child.wait_for(wait);
}

// Register and unregister are notices: their answers are ignored, so they
// get a short limit of their own instead of the daemon's post limit. The
// name stays held while one is on its way (neither overtakes the other), and
// a daemon that accepts and never answers would otherwise keep every later
// start or stop of the plug-in waiting for minutes. A notice that gave up at
// that limit may still reach the daemon later, so it is not dropped in
// silence: a console line says so, and the answer says it gave up. Any
// other failure (no daemon listening) is a notice the daemon never had.
bool notify_daemon(const PluginHostOptions& options, const std::string& name,
                   std::string_view path, const json& body) {
  DaemonRequestOptions request;
  request.timeout = options.daemon_notice_timeout;
  Result<json> answer = daemon_post_json(path, body, request);
  if (answer || !answer.error().ends_with("operation timed out")) return false;
  program_console_line("webui plugin " + name + ": " + std::string(path) + " gave up after " +
                       std::to_string(options.daemon_notice_timeout.count()) +
                       " ms without an answer; the daemon may still act on it later");
  return true;
}

// A register that gave up may be acted on after the stop's unregister, which
// would leave the daemon believing a stopped plug-in runs. The unregister is
// sent once more a while later, from the host's own thread, while the name
// is held as a stop holds it; not when a start came meanwhile, whose
// register is then the daemon's latest word.
void unregister_again_later(PluginHost& host, const std::string& name,
                            std::uint64_t starts_before) {
  host.later.schedule(name, host.options.unregister_again_after, [&host, name, starts_before] {
    Result<std::optional<RunningPlugins::StopClaim>> claim =
        host.running.claim_if_not_started_since(name, starts_before);
    if (!claim || !*claim) return;
    (void)notify_daemon(host.options, name, "/webui-plugin/unregister", json{{"name", name}});
  });
}

platform::Command plugin_command(const PluginHostOptions& options, const fs::path& folder,
                                 const std::vector<std::string>& entry, std::uint16_t port) {
  platform::Command command(options.python.string());
  command.args(entry)
      .arg("--port=" + std::to_string(port))
      .current_dir(folder)
      .stdin_mode(platform::StdioMode::Inherit)
      .stdout_mode(platform::StdioMode::Null)
      .stderr_mode(platform::StdioMode::Null)
      .new_process_group(true);
  if (options.ffmpeg_path) {
    if (std::optional<std::string> ffmpeg = options.ffmpeg_path()) {
      command.env("ZOVA_AGENT_FFMPEG", *ffmpeg);
    }
  }
  return command;
}

json stop_reply(const std::string& name, const std::string& verb) {
  return json{{"ok", true}, {"message", "插件「" + name + "」" + verb}};
}

}  // namespace

std::uint16_t plugin_default_port(const PluginHostOptions& host, const std::string& name) {
  const std::vector<std::string> names = root_folder_names(host.root);
  for (std::size_t position = 0; position < names.size(); ++position) {
    if (names[position] == name) {
      return static_cast<std::uint16_t>(host.first_port + position);
    }
  }
  return host.first_port;
}

bool can_bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

Result<std::uint16_t> find_free_plugin_port(std::uint16_t start) {
  for (int offset = 0; offset < PORT_TRIES; ++offset) {
    const unsigned port = unsigned{start} + static_cast<unsigned>(offset);
    if (can_bind_loopback(static_cast<std::uint16_t>(port))) {
      return static_cast<std::uint16_t>(port);
    }
    if (port >= 65535) return fail("端口空间耗尽，无法启动插件");
  }
  return fail("端口 " + std::to_string(start) + " 起连续 50 个端口均被占用，无法启动插件");
}

Result<json> start_webui_plugin(PluginHost& host, desktop::App* app, const std::string& name) {
  if (auto checked = check_plugin_name(name); !checked) return fail(checked.error());
  if (auto safe = check_plugins_root(host.options); !safe) return fail(safe.error());
  Result<fs::path> folder = resolve_plugin_dir(host.options, name);
  if (!folder) return fail(folder.error());

  // Hold the name, or find it running. A process that ended by itself
  // counts as stopped here, so it is spawned again. The window is opened
  // after the table's lock is released: no lock is held while the GTK thread
  // works. A running plug-in's window opens at the port its process was
  // started with: the registry's port is only what was last written there,
  // and another process of the user may change it.
  std::uint16_t port = 0;
  Result<std::optional<RunningPlugins::StartReservation>> reserved =
      host.running.reserve_start(name, &port);
  if (!reserved) return fail(reserved.error());
  if (!*reserved) {
    if (app != nullptr) {
      if (auto opened = open_webui_plugin_window(*app, name, port); !opened) {
        return fail(opened.error());
      }
    }
    return json{{"ok", true},
                {"message", "插件已在运行，并已打开桌面窗口"},
                {"port", port},
                {"url", loopback_url(port)}};
  }

  // Until the registration below is done the name reads Starting: a stop
  // that comes meanwhile waits, so its registry write and its unregister
  // land after ours. Leaving this scope in any way (an error answer or an
  // exception) gives the name back; once the child is committed it then
  // reads Running.
  RunningPlugins::StartReservation& reservation = **reserved;
  // A start that waited for an uninstall finds the folder gone.
  folder = resolve_plugin_dir(host.options, name);
  if (!folder) return fail(folder.error());
  std::optional<std::vector<std::string>> entry = find_plugin_entry(*folder);
  if (!entry) {
    return fail("插件「" + name + "」未找到可启动的入口文件（server.py / app/server.py）");
  }
  Result<std::uint16_t> found_port =
      find_free_plugin_port(plugin_default_port(host.options, name));
  if (!found_port) return fail(found_port.error());
  port = *found_port;
  Result<platform::Child> child =
      platform::spawn(plugin_command(host.options, *folder, *entry, port));
  if (!child) return fail("启动插件失败: " + child.error());
  if (auto committed = reservation.commit(std::move(*child), port); !committed) {
    return fail(committed.error());
  }

  const std::string workspace = path_text(*folder);
  if (auto written = update_plugins_registry(host.options,
                                             [&](json& registry) {
                                               json& item = registry[name];
                                               if (!item.is_object()) item = json::object();
                                               item["running"] = true;
                                               item["port"] = port;
                                             });
      !written) {
    // The registry does not record the process: left running, it would hold
    // its port unrecorded while the name reads Running and the next start
    // only opens its window. It ends before the name is given back, so the
    // name reads Stopped and the next start spawns afresh.
    if (std::optional<platform::Child> spawned = reservation.withdraw()) {
      end_process(std::move(*spawned), host.options.stop_wait);
    }
    return fail(written.error());
  }
  (void)set_cursor_workspace(workspace);
  if (notify_daemon(host.options, name, "/webui-plugin/register",
                    json{{"name", name},
                         {"port", port},
                         {"workspace", workspace},
                         {"health_url", loopback_url(port) + "/"}})) {
    host.running.note_unsure_registration(name);
  }
  // Recorded and registered: the name is given back (it reads Running)
  // before the waits on the plug-in and the window.
  reserved->reset();
  wait_until_answering(host.options, port);
  if (app != nullptr) {
    if (auto opened = open_webui_plugin_window(*app, name, port); !opened) {
      return fail(opened.error());
    }
  }
  return json{
      {"ok", true},
      {"message", "插件「" + name + "」已启动并打开桌面窗口，端口 " + std::to_string(port)},
      {"port", port},
      {"workspace", workspace},
      {"url", loopback_url(port)}};
}

namespace {

// Ends the claimed process, then records the stop in the registry and tells
// the daemon. The caller holds the name through all of it: a start that
// waits for the name must find the registry and the daemon already told, or
// the stop's late write would mark the new process stopped and its
// unregister would undo the new registration.
Result<json> stop_claimed(PluginHost& host, const std::string& name,
                          RunningPlugins::StopClaim& claim) {
  if (claim.child) end_process(std::move(*claim.child), host.options.stop_wait);
  claim.child.reset();
  if (auto written = update_plugins_registry(host.options,
                                             [&](json& registry) {
                                               json& item = registry[name];
                                               if (!item.is_object()) item = json::object();
                                               item["running"] = false;
                                               item["port"] = nullptr;
                                             });
      !written) {
    return fail(written.error());
  }
  (void)notify_daemon(host.options, name, "/webui-plugin/unregister", json{{"name", name}});
  if (claim.registration_unsure) unregister_again_later(host, name, claim.starts_before);
  return stop_reply(name, "已停止");
}

}  // namespace

Result<json> stop_webui_plugin(PluginHost& host, const std::string& name) {
  if (auto checked = check_plugin_name(name); !checked) return fail(checked.error());
  // The name reads Stopping until the stop is recorded, so a start that
  // comes meanwhile waits instead of finding the port still taken or having
  // its own record overwritten.
  Result<RunningPlugins::StopClaim> claim = host.running.claim_for_stop(name);
  if (!claim) return fail(claim.error());
  return stop_claimed(host, name, *claim);
}

Result<json> uninstall_webui_plugin(PluginHost& host, const std::string& name) {
  if (auto checked = check_plugin_name(name); !checked) return fail(checked.error());
  // The name stays claimed until the folder and the registry entry are gone:
  // a start waiting for it then finds the plug-in not installed instead of
  // spawning from a folder being deleted. A poisoned table gives no claim,
  // but then no start can take the name either.
  Result<RunningPlugins::StopClaim> claim = host.running.claim_for_stop(name);
  if (claim) (void)stop_claimed(host, name, *claim);
  // Removing a tree inside a folder another user may change could follow
  // what they put in its place.
  if (auto safe = check_plugins_root(host.options); !safe) return fail(safe.error());
  const fs::path folder = host.options.root / name;
  if (entry_exists(folder)) {
    // remove_all removes a link itself, never what it points to.
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return fail("删除插件目录失败: " + os_error_text(ec.value()));
  }
  if (auto written =
          update_plugins_registry(host.options, [&](json& registry) { registry.erase(name); });
      !written) {
    return fail(written.error());
  }
  return stop_reply(name, "已卸载");
}

}  // namespace ruzo::plugins
