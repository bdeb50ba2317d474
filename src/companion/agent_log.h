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

// The most of one text (message, detail, tool) an entry keeps: a thousand
// lines or so of a tool's result or a diff, more than anyone reads in the log
// viewer, and most results and diffs stay whole; yet 500 entries of such
// texts stay below 100 MiB, where uncut texts of a few MiB each held
// gigabytes. A longer text is cut at a character boundary and ends with the
// marker and its length: "…（已截断，原文 {} 字节）".
inline constexpr size_t AGENT_LOG_TEXT_LIMIT = 64 * 1024;
inline constexpr std::string_view AGENT_LOG_CUT_MARKER = "…（已截断，原文 ";

// The process-wide in-memory record of what the agent did recently (task
// starts, reply steps, progress), newest AGENT_LOG_CAPACITY entries, oldest
// first. Writers run on the socket reader thread and in chat tasks; the two
// commands on the command thread. One mutex, held only to append, copy or
// clear: entries are built before it is taken. All functions: any thread.
//
// The writers give every entry an id of its own, since the log viewer keys
// its rows by it: a readable part ("{task}-{ms}" for progress,
// "{task}-start-{ms}", "{task}-steps-{position}-{ms}") and a serial number
// of the run after a "-".

// Appends and drops the oldest entries beyond the capacity.
void push_agent_log(AgentLogEntry entry);

// A task start: step "started", message "[{channel}] {text}". A task is
// started once: the chat command and the daemon's push both report the
// start of a typed task, and the second report of a task id already in the
// log adds nothing.
void log_agent_start(std::string_view task_id, std::string_view text, std::string_view channel);

// One entry per item of `steps` (any JSON; a non-array gives nothing).
void log_agent_steps(std::string_view task_id, const nlohmann::json& steps);

// Where one task's poll stands in the step lists the daemon answers: how many
// steps of the list are logged already and a digest of them. The poll of a
// task keeps one for its whole run; a fresh one has logged nothing.
struct AgentStepCursor {
  size_t logged = 0;
  uint64_t digest = 0;
};

// The steps of one poll answer for a task, as `log_agent_steps` would log
// them, less those already logged: the daemon may repeat the whole list on
// every poll, or send only the steps that are new. An answer that begins
// with the steps the cursor has seen logs only the rest; any other answer
// is a list of new steps. A new step equal to an entry of the task that
// came from elsewhere (a progress push) and is still in the log takes that
// entry's place instead of being logged again. At most the log's capacity
// of the newest steps is taken from one answer, and steps pushed out of the
// log are never logged again. Linear in the answer's size; the log's mutex
// is held only to match and append at most AGENT_LOG_CAPACITY entries.
void log_agent_new_steps(std::string_view task_id, const nlohmann::json& steps,
                         AgentStepCursor& cursor);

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
