#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_util.h"
#include "core/records.h"
#include "core/result.h"
#include "desktop/app.h"
#include "services/service_manager.h"
#include "windows/companion_session.h"

namespace ruzo::services {

// The first-run setup of the entry screen and the engine settings: the
// setup record saved (and, in mode dsh, handed to DeepSeek Harness through
// the daemon), then the services ensured and the companion shown. Both
// commands run on worker threads, never on the GTK thread.

// The messages save_agent_setup_config answers with.
inline constexpr const char* SETUP_SAVED_CODEX =
    "Codex 配置已保存；任务将使用 Codex 当前登录态并自动连接Zavad MCP";
inline constexpr const char* SETUP_SAVED_SYNC_SKIPPED =
    "配置已保存；Harness 配置会在下次启动时生效";
inline constexpr const char* SETUP_SAVED_RESTART_HARNESS =
    "配置已保存；请重启 DeepSeek Harness 使新的 API Key 生效";
inline constexpr const char* SETUP_SAVED_SYNCED = "配置已保存并同步到 DeepSeek Harness";
inline constexpr const char* SETUP_SAVED_NO_KEY =
    "DeepSeek Harness 模式与图片输入设置已保存；请在 Harness 内配置 API 与模型";
inline constexpr const char* SETUP_SAVED_SYNC_FAILED =
    "配置已保存，但同步到 DeepSeek Harness 失败：";
inline constexpr const char* SETUP_UNKNOWN_REASON = "未知原因";

// The mode is DeepSeek Harness: "dsh" in any letter case once the white
// space around it is trimmed.
bool is_dsh_mode(std::string_view mode);

// The body of POST /dsh/sync-llm: api_key, base_url, model (trimmed) and
// vision true.
json dsh_sync_llm_body(const AgentSetupConfig& config);

// The message for the outcome of the sync request; `api_key` is the
// trimmed key that was sent.
std::string dsh_sync_message(const Result<json>& answer, std::string_view api_key);

// Command `save_agent_setup_config`: the nine keys written into the
// sections setup, agent, llm and codex (the file's other content kept),
// then, in mode dsh, the sync request. Fails only with the write's error
// text (nothing is sent then); every sync outcome is a message.
Result<std::string> save_agent_setup_config(const AgentSetupConfig& config);

// What finish_setup does besides the windows, as hooks so the steps can be
// checked without processes.
struct FinishSetupSteps {
  // Makes sure the services run (under op_lock); its error ends the command.
  std::function<Result<void>()> ensure_services_started;
  // Starts DeepSeek Harness in the background; never waited for.
  std::function<void()> start_harness;
};

// Command `finish_setup`: the mode chosen (`agent_mode` trimmed, else the
// saved record's), the services ensured, `launched` set and the tray item
// enabled, the companion shown at its default spot and, in mode dsh,
// DeepSeek Harness started in the background. When the services cannot be
// started nothing else changes.
Result<void> finish_setup(const std::shared_ptr<desktop::App>& app,
                          const std::shared_ptr<ServiceManager>& services,
                          windows::CompanionSession* session,
                          const std::optional<std::string>& agent_mode);
Result<void> finish_setup(desktop::App& app, windows::CompanionSession* session,
                          const std::optional<std::string>& agent_mode,
                          const FinishSetupSteps& steps);

}  // namespace ruzo::services
