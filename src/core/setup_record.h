#pragma once

#include "core/json_util.h"
#include "core/records.h"
#include "core/result.h"

namespace ruzo {

inline constexpr const char* DEFAULT_LLM_BASE_URL = "https://api.deepseek.com/v1";
inline constexpr const char* DEFAULT_LLM_MODEL = "deepseek-v4-flash";
inline constexpr const char* DEFAULT_AGENT_MODE = "dsh";
inline constexpr uint64_t DEFAULT_CODEX_TIMEOUT_SEC = 1800;

// Reads the `config` argument of save_agent_setup_config: an object with all
// nine snake_case fields (others ignored) or an array of nine in field order,
// strictly typed. The error is the reason only (e.g. "missing field
// `llm_vision`"); the dispatcher wraps it into its invalid-args text.
Result<AgentSetupConfig> parse_agent_setup_config(const json& value);

// The setup record built from a settings document with its defaults.
AgentSetupConfig agent_setup_config_from(const json& doc);

// Command `get_agent_setup_config`: the record of the user's config.json.
// Never fails. Any thread but the GTK thread.
AgentSetupConfig get_agent_setup_config();

}  // namespace ruzo
