#include "services/deepseek_harness.h"

#include <thread>
#include <utility>

#include "core/console.h"
#include "core/daemon_client.h"
#include "windows/program_windows.h"

namespace ruzo::services {

Result<std::string> dsh_page_address(const json& answer) {
  // A non-object answer or a false `ready` fails with the daemon's `error` text when it is a
  // string, otherwise with the log hint.
  if (!answer.is_object() || !json_flag(answer, "ready")) {
    const json* error = json_member(answer, "error");
    const std::string reason =
        (error != nullptr && error->is_string()) ? error->get<std::string>() : DSH_LOG_HINT;
    return fail(DSH_START_FAILED + reason);
  }
  if (const json* url = json_member(answer, "url"); url != nullptr && url->is_string()) {
    return url->get<std::string>();
  }
  // A port outside 1..65535 is no port: the page's default applies.
  const auto port = json_i64(answer, "port");
  const bool valid = port && *port >= 1 && *port <= 65535;
  return "http://127.0.0.1:" + std::to_string(valid ? *port : DSH_DEFAULT_PAGE_PORT);
}

Result<std::string> request_dsh_page() {
  auto answer = daemon_post_json("/dsh/start", json::object());
  if (!answer) return fail(answer.error());
  return dsh_page_address(*answer);
}

Result<void> start_deepseek_harness(desktop::App& app) {
  auto address = request_dsh_page();
  if (!address) return fail(address.error());
  return windows::show_dsh_web_window(app, *address);
}

Result<void> show_deepseek_harness_window(desktop::App& app) {
  return start_deepseek_harness(app);
}

void deepseek_harness_background_start(std::weak_ptr<desktop::App> app) {
  std::thread([app = std::move(app)] {
    // The application is held only for the window step, not across the
    // daemon's answer, which may take minutes.
    Result<void> started = [&]() -> Result<void> {
      auto address = request_dsh_page();
      if (!address) return fail(address.error());
      // Locked only after the daemon answered, so a closed application ends this with
      // `kLoopStopped` instead of showing a window.
      auto strong = app.lock();
      if (!strong) return fail(desktop::App::kLoopStopped);
      return windows::show_dsh_web_window(*strong, *address);
    }();
    if (!started) {
      console_line("DeepSeek Harness 后台启动失败: " + started.error());
    }
  }).detach();
}

}  // namespace ruzo::services
