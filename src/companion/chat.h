#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/events.h"
#include "core/records.h"
#include "core/result.h"

namespace ruzo::companion {

using PathList = std::optional<std::vector<std::string>>;

// How a background chat task is waited for; tests shrink the times.
struct ChatPollOptions {
  std::chrono::milliseconds interval{800};
  std::chrono::milliseconds deadline{std::chrono::seconds(3600)};
  uint64_t poll_timeout_secs = 30;
};

// Command `companion_send_message` (asynchronous: runs on a worker thread and
// blocks for the whole exchange). Emits `companion-task` with the text, POSTs
// /agent/chat, and when the daemon accepts the message as a background task
// logs its start and polls /agent/task until the status is no longer
// "running", logging the steps of every poll. Failures: the daemon helpers'
// texts, or "Agent 任务超时" once the deadline has passed.
Result<AgentReply> companion_send_message(const EmitFn& emit, const std::string& text,
                                          const PathList& image_paths, const PathList& file_paths,
                                          const ChatPollOptions& options = {});

// Reads a daemon answer leniently; never fails. Any thread (as are the
// three helpers below).
AgentReply parse_agent_reply(const nlohmann::json& answer);

// A step qualifies only as an object with string `step` and `message`.
std::optional<AgentStep> parse_step_record(const nlohmann::json& element);

// The steps as [{step, message}, ...] in their order.
nlohmann::json steps_to_json(const std::vector<AgentStep>& steps);

// Each element trimmed, empty ones dropped, order kept.
std::vector<std::string> clean_path_list(const PathList& paths);

}  // namespace ruzo::companion
