/*
 * Sends one chat message to the daemon and turns the answer into an AgentReply.
 * companion_send_message posts the text and the cleaned attachment paths. A direct answer is
 * parsed at once. An answer that accepts a background task is instead polled on the calling thread
 * until its status leaves "running", and the steps of each poll are logged through one cursor kept
 * for the whole wait. The other four functions hold no state and serve both paths.
 */
#include "companion/chat.h"

#include <thread>

#include "companion/agent_log.h"
#include "core/daemon_client.h"
#include "core/json_util.h"
#include "core/text.h"

namespace ruzo::companion {

using nlohmann::json;

namespace {

// True only for a JSON object with at least one member; an empty object or any non-object counts
// as no usable answer.
bool non_empty_object(const json& value) {
  return value.is_object() && !value.empty();
}

}  // namespace

std::vector<std::string> clean_path_list(const PathList& paths) {
  std::vector<std::string> cleaned;
  // An absent list gives an empty vector, so the caller adds no paths member at all.
  if (!paths) {
    return cleaned;
  }
  for (const auto& path : *paths) {
    std::string trimmed = trim_ws(path);
    if (!trimmed.empty()) {
      cleaned.push_back(std::move(trimmed));
    }
  }
  return cleaned;
}

std::optional<AgentStep> parse_step_record(const json& element) {
  if (!element.is_object()) {
    return std::nullopt;
  }
  const json* step = json_member(element, "step");
  const json* message = json_member(element, "message");
  // A record missing either member, or holding a non-string there, is skipped instead of failing
  // the whole reply.
  if (step == nullptr || message == nullptr || !step->is_string() || !message->is_string()) {
    return std::nullopt;
  }
  return AgentStep{step->get<std::string>(), message->get<std::string>()};
}

AgentReply parse_agent_reply(const json& answer) {
  AgentReply reply;
  if (!answer.is_object()) {
    return reply;
  }
  // Bad step records are dropped one by one, so the reply keeps the valid ones in their original
  // order.
  if (const json* steps = json_member(answer, "steps"); steps != nullptr && steps->is_array()) {
    for (const auto& element : *steps) {
      if (auto step = parse_step_record(element)) {
        reply.steps.push_back(std::move(*step));
      }
    }
  }
  // ok keeps AgentReply's default unless the answer holds a real boolean.
  if (const json* ok = json_member(answer, "ok"); ok != nullptr && ok->is_boolean()) {
    reply.ok = ok->get<bool>();
  }
  reply.reply = json_text(answer, "reply");
  reply.task_id = json_text(answer, "task_id");
  return reply;
}

json steps_to_json(const std::vector<AgentStep>& steps) {
  json out = json::array();
  for (const auto& step : steps) {
    out.push_back(json{{"step", step.step}, {"message", step.message}});
  }
  return out;
}

Result<AgentReply> companion_send_message(const EmitFn& emit, const std::string& text,
                                          const PathList& image_paths, const PathList& file_paths,
                                          const ChatPollOptions& options) {
  // The task event goes out before the request, so windows see the text even when the POST fails.
  emit_safely(emit, "companion-task", json(text));

  json body{{"text", text}, {"async", true}};
  // Lists that clean to nothing are left out of the body; for example ["  ", ""] sends no
  // image_paths member.
  if (auto images = clean_path_list(image_paths); !images.empty()) {
    body["image_paths"] = std::move(images);
  }
  if (auto files = clean_path_list(file_paths); !files.empty()) {
    body["file_paths"] = std::move(files);
  }
  auto answer = daemon_post_json("/agent/chat", body);
  if (!answer) {
    return tl::unexpected(answer.error());
  }

  const std::string task_id = json_text(*answer, "task_id");
  // Background mode needs all three: a non-empty object, a true async flag and a task id.
  // Otherwise the answer is taken as the final reply.
  const bool background =
      non_empty_object(*answer) && json_flag(*answer, "async") && !task_id.empty();
  if (!background) {
    AgentReply reply = parse_agent_reply(*answer);
    // Without a task id the start and steps have nothing to be logged under, so nothing is logged.
    if (!reply.task_id.empty()) {
      log_agent_start(reply.task_id, trim_ws(text), "text");
      if (!reply.steps.empty()) {
        log_agent_steps(reply.task_id, steps_to_json(reply.steps));
      }
    }
    return reply;
  }

  log_agent_start(task_id, trim_ws(text), "text");
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  // The id comes from the daemon: encoded so that it can only ever be the
  // value of task_id, never extra query members or a different path.
  const std::string poll_path = "/agent/task?task_id=" + percent_encode(task_id);
  // Kept across polls so that each call to log_agent_new_steps sees the state left by the polls
  // before it.
  AgentStepCursor logged_steps;
  for (;;) {
    // The deadline is checked before each sleep, so one last poll can still begin up to one
    // interval after it (800 ms with the defaults).
    if (std::chrono::steady_clock::now() > deadline) {
      return fail("Agent 任务超时");
    }
    std::this_thread::sleep_for(options.interval);
    auto status = daemon_get_json(poll_path, options.poll_timeout_secs);
    if (!status) {
      return tl::unexpected(status.error());
    }
    // An empty or non-object status ends the wait with whatever parse_agent_reply makes of it.
    if (!non_empty_object(*status)) {
      return parse_agent_reply(*status);
    }
    if (const json* steps = json_member(*status, "steps");
        steps != nullptr && steps->is_array() && !steps->empty()) {
      log_agent_new_steps(task_id, *steps, logged_steps);
    }
    const json* state = json_member(*status, "status");
    // Any status other than the string "running", including a missing or non-string one, ends the
    // wait.
    if (state == nullptr || !state->is_string() || state->get<std::string>() != "running") {
      return parse_agent_reply(*status);
    }
  }
}

}  // namespace ruzo::companion
