#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json_util.h"
#include "core/result.h"
#include "desktop/app.h"
#include "plugins/plugin_host.h"

namespace ruzo::plugins {

// Plug-in windows: one per plug-in name, showing the plug-in's own server
// at http://127.0.0.1:{port}. They are outside pages: no command, no
// built-in operation and no event reaches them, and drops are the page's.

inline constexpr const char* PLUGIN_WINDOW_PREFIX = "zova-ui-plugin-";

// "zova-ui-plugin-{hash}": SipHash-1-3 (zero keys) of the name's UTF-8
// bytes followed by 0xFF, in lower-case hexadecimal without leading zeros.
std::string plugin_window_label(std::string_view name);

// Title "ZavadUI插件 · {name}", 1280 x 860, resizable, centred.
desktop::WindowOptions plugin_window_options(const std::string& name, std::uint16_t port);

// Command `open_webui_plugin_window`: shows and focuses the plug-in's window,
// first loading the plug-in's address in it when the window was showing
// another port (on the same port its page stays as it is), or builds it
// ("打开ZavadUI插件窗口失败：{}" when that fails). Any thread but the GTK
// thread (window work goes through `call`).
Result<void> open_webui_plugin_window(desktop::App& app, const std::string& name,
                                      std::uint16_t port);

using OpenWindowFn = std::function<Result<void>(const std::string& name, std::uint16_t port)>;

// One answer of GET /webui-plugin/open-window/poll: every element of
// `items` with a non-empty text `name` and a `port` in 1..65535 is opened,
// in order; everything else is skipped and failures are
// dropped. Answers how many were opened.
int handle_open_window_requests(const json& answer, const OpenWindowFn& open);

// The endless poll: every round waits `poll_pause`, asks the daemon and
// handles its answer; failures are silent. Runs on a thread of its own and
// stops only with the process (or once the application is gone).
void spawn_open_window_poll_loop(std::weak_ptr<desktop::App> app,
                                 std::shared_ptr<const PluginHost> host);

}  // namespace ruzo::plugins
