#pragma once

#include <memory>
#include <string>

#include "core/json_util.h"
#include "core/result.h"
#include "desktop/app.h"

namespace ruzo::services {

// DeepSeek Harness runs under the daemon: the shell asks the daemon to start
// it, learns where its page is and shows that page in `dsh-web`. Nothing is
// kept between starts. None of these may run on the GTK thread: they wait
// for the daemon (up to 600 s).

inline constexpr std::uint16_t DSH_DEFAULT_PAGE_PORT = 3080;
inline constexpr const char* DSH_START_FAILED = "DeepSeek Harness 启动失败：";
inline constexpr const char* DSH_LOG_HINT = "请查看 ~/.ruzo-vuzuz/logs/dsh-web.log";

// The page address from the daemon's answer to POST /dsh/start: `url` when
// it is a text (whatever it holds), else http://127.0.0.1:{port}, the port
// 3080 when `port` is not a signed 64-bit integer. An answer that is not
// ready fails with "DeepSeek Harness 启动失败：{}" (its `error`, else the log
// hint).
Result<std::string> dsh_page_address(const json& answer);

// POST /dsh/start and the page address from its answer.
Result<std::string> request_dsh_page();

// POST /dsh/start, then the page in `dsh-web`.
Result<void> start_deepseek_harness(desktop::App& app);

// Command `show_deepseek_harness_window`.
Result<void> show_deepseek_harness_window(desktop::App& app);

// The start after the first-run setup, on a detached thread of its own: a
// failure goes to standard error as "DeepSeek Harness 后台启动失败: {}" and
// nowhere else. The application is held weakly.
void deepseek_harness_background_start(std::weak_ptr<desktop::App> app);

}  // namespace ruzo::services
