#pragma once

#include <cstdint>
#include <string>

#include "core/json_util.h"
#include "core/result.h"
#include "desktop/app.h"
#include "plugins/plugin_host.h"

namespace ruzo::plugins {

// Plug-in processes: start (a local web server on a free port, registered
// with the daemon, its window opened), stop and uninstall. Each plug-in runs
// as the services' interpreter in its own folder and in a process group of
// its own; a stop ends the whole group. Worker threads only: starts and
// stops wait on ports, processes, files and the daemon.

// 8090 (the host's first port) plus the position of `name` among the root's
// folders in listing order (links are no folders; dot folders count), in
// 16-bit arithmetic; the first port when it is not there.
std::uint16_t plugin_default_port(const PluginHostOptions& host, const std::string& name);

// Whether a listening socket can be bound on 127.0.0.1:port right now.
bool can_bind_loopback(std::uint16_t port);

// The first of up to 50 ports from `start` that can be bound on 127.0.0.1.
// Fails with "端口空间耗尽，无法启动插件" when 65535 was tried in vain and
// with "端口 {start} 起连续 50 个端口均被占用，无法启动插件" after 50 busy ports.
Result<std::uint16_t> find_free_plugin_port(std::uint16_t start);

// Command `start_webui_plugin`. `app` may be null (no window is opened). The
// name is held until the new process is recorded in the registry and
// registered with the daemon (a notice bounded by `daemon_notice_timeout`),
// so a stop waiting for it comes after both. When the registry cannot be
// written the new process is ended and the name reads Stopped again. A
// plug-in that runs is not spawned again: its window opens at the port its
// process was started with. A notice that gave up at its limit is told on
// the console.
Result<json> start_webui_plugin(PluginHost& host, desktop::App* app, const std::string& name);

// Command `stop_webui_plugin` (also the first step of uninstall). The name
// is held until the registry and the daemon have been told (the unregister
// bounded as the register is), so a start waiting for it comes after both.
// When the last start's register gave up at its limit, the unregister is
// sent once more `unregister_again_after` later from the host's own thread,
// unless the plug-in was started again meanwhile.
Result<json> stop_webui_plugin(PluginHost& host, const std::string& name);

// Command `uninstall_webui_plugin`: stop, then the plug-in's folder (a link
// is removed as a link) and its registry key, all while the name is held as
// a stop holds it.
Result<json> uninstall_webui_plugin(PluginHost& host, const std::string& name);

}  // namespace ruzo::plugins
