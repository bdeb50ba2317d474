#include "plugins/plugin_windows.h"

#include <cstdio>
#include <thread>

#include "core/daemon_client.h"
#include "plugins/plugin_folders.h"
#include "plugins/siphash.h"
#include "windows/web_address.h"

namespace ruzo::plugins {

std::string plugin_window_label(std::string_view name) {
  std::string message(name);
  // The hashed input is the name's bytes plus this one extra byte, so a 2-byte name hashes 3
  // bytes.
  message.push_back(static_cast<char>(0xff));
  // 17 bytes hold up to 16 hex digits of a 64-bit value plus the terminating NUL; `%llx` prints no
  // leading zeros, so the label's length varies.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx",
                static_cast<unsigned long long>(siphash_1_3(message, 0, 0)));
  return PLUGIN_WINDOW_PREFIX + std::string(hex);
}

desktop::WindowOptions plugin_window_options(const std::string& name, std::uint16_t port) {
  return desktop::WindowOptions{
      .url = "http://127.0.0.1:" + std::to_string(port),
      .title = "ZavadUI插件 · " + name,
      .inner_size = {1280, 860},
      .resizable = true,
      .centered = true,
  };
}

Result<void> open_webui_plugin_window(desktop::App& app, const std::string& name,
                                      std::uint16_t port) {
  const std::string label = plugin_window_label(name);
  desktop::WindowOptions options = plugin_window_options(name, port);
  // The same check whether the address builds a window or replaces the page
  // of one.
  auto address = windows::parse_http_address(options.url);
  // A malformed address fails here with the parser's own error, before any window work is queued.
  if (!address) return fail(address.error());
  return app.call([&]() -> Result<void> {
    if (app.exists(label)) {
      // A plug-in spawned again may listen on another port: its window
      // follows it there. On the same port the page is left as it is.
      Result<std::string> shown_address = app.home_url(label);
      if (!shown_address) return fail(shown_address.error());
      // On the same port the two strings are equal, so the page is not reloaded.
      if (*shown_address != options.url) {
        if (auto loaded = app.navigate(label, options.url); !loaded) return loaded;
      }
      if (auto shown = app.show(label); !shown) return shown;
      return app.set_focus(label);
    }
    // Only a failed build gets the prefix; failures of navigate, show and focus are returned as
    // they came.
    if (auto built = app.create_window(label, options); !built) {
      return fail("打开ZavadUI插件窗口失败：" + built.error());
    }
    return {};
  });
}

int handle_open_window_requests(const json& answer, const OpenWindowFn& open) {
  const json* items = json_member(answer, "items");
  // A missing or non-array `items` means zero opens and no calls to `open`.
  if (items == nullptr || !items->is_array()) return 0;
  int opened = 0;
  for (const json& item : *items) {
    const std::string name = json_text(item, "name");
    const std::optional<std::uint16_t> port = port_number(json_u64(item, "port"));
    if (name.empty() || !port) continue;
    // A failed open is neither counted nor stops the loop: for three items where the second has no
    // name and the third's open fails, the answer is 1.
    if (open(name, *port)) ++opened;
  }
  return opened;
}

void spawn_open_window_poll_loop(std::weak_ptr<desktop::App> app,
                                 std::shared_ptr<const PluginHost> host) {
  std::thread([app = std::move(app), host = std::move(host)] {
    // The weak pointer is locked only for the length of one open, so the loop never keeps the
    // application alive between rounds.
    const OpenWindowFn open = [&app](const std::string& name, std::uint16_t port) -> Result<void> {
      std::shared_ptr<desktop::App> live = app.lock();
      if (!live) return fail(desktop::App::kLoopStopped);
      return open_webui_plugin_window(*live, name, port);
    };
    // The check comes before the pause, so once the application is gone one more request may still
    // be made before the thread ends.
    while (!app.expired()) {
      std::this_thread::sleep_for(host->options.poll_pause);
      try {
        Result<json> answer =
            daemon_get_json("/webui-plugin/open-window/poll", host->options.poll_timeout_secs);
        // A failed request and the number of windows opened are both ignored.
        if (answer) handle_open_window_requests(*answer, open);
      } catch (...) {
        // A round that failed in any way is dropped like a failed request.
      }
    }
  }).detach();
}

}  // namespace ruzo::plugins
