#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records.h"

namespace ruzo::companion {

inline constexpr size_t AGENT_LOG_CAPACITY = 500;
inline constexpr uint64_t AGENT_LOG_DEFAULT_LIMIT = 200;

// The process-wide in-memory record of what the agent did recently (task
// starts, reply steps, progress), newest AGENT_LOG_CAPACITY entries, oldest
// first. Writers run on the socket reader thread and in chat tasks; the two
// commands on the command thread. One mutex, held only to append, copy or
// clear. All functions: any thread.

// Appends and drops the oldest entries beyond the capacity.
void push_agent_log(AgentLogEntry entry);

// A task start: step "started", message "[{channel}] {text}". A task is
// started once: the chat command and the daemon's push both report the
// start of a typed task, and the second report of a task id already in the
// log adds nothing.
void log_agent_start(std::string_view task_id, std::string_view text, std::string_view channel);

// One entry per item of `steps` (any JSON; a non-array gives nothing).
void log_agent_steps(std::string_view task_id, const nlohmann::json& steps);

// The steps of one poll answer for a task, as `log_agent_steps` would log
// them, less those the log already holds for that task: the daemon may
// repeat the whole list on every poll, and a progress push may have logged
// a step already. The k-th item with a given step and message is logged only
// while the log holds fewer than k entries of the task with that step and
// message, so a step the task really repeats is still logged.
void log_agent_new_steps(std::string_view task_id, const nlohmann::json& steps);

// One progress message, with the tool name and the diff or result detail.
void log_agent_tool(std::string_view task_id, std::string_view step, std::string_view message);

// The tool word of a "调用 " message, or nothing when the prefix is absent.
std::optional<std::string> tool_from_message(std::string_view message);

// Command `get_agent_log_entries`: the newest `limit` entries (absent 200,
// 0 counts as 1, at most 500), oldest first, as a JSON array.
nlohmann::ordered_json get_agent_log_entries(std::optional<uint64_t> limit);

// Command `clear_agent_log_entries`.
void clear_agent_log_entries();

// The entries themselves, for callers and tests that need the records.
std::vector<AgentLogEntry> agent_log_snapshot(std::optional<uint64_t> limit);

}  // namespace ruzo::companion
