#include "companion/agent_log.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include "core/text.h"

namespace ruzo::companion {
namespace {

constexpr std::string_view TOOL_CALL_PREFIX = "调用 ";

struct AgentLog {
  std::mutex mutex;
  std::deque<AgentLogEntry> entries;
};

AgentLog& agent_log() {
  static AgentLog* log = new AgentLog();  // lives until exit; never destroyed under a late writer
  return *log;
}

uint64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

bool has_diff_marker(std::string_view message) {
  return message.find("\n---") != std::string_view::npos ||
         message.find("\n+++") != std::string_view::npos;
}

// Decodes one code point at `pos` (invalid bytes count as one non-space unit).
char32_t code_point_at(std::string_view text, size_t pos, size_t& length) {
  const auto c = static_cast<unsigned char>(text[pos]);
  size_t n = c < 0x80             ? 1
             : (c & 0xE0) == 0xC0 ? 2
             : (c & 0xF0) == 0xE0 ? 3
             : (c & 0xF8) == 0xF0 ? 4
                                  : 1;
  if (pos + n > text.size()) {
    n = 1;
  }
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t i = 1; i < n; ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  length = n;
  return cp;
}

}  // namespace

std::optional<std::string> tool_from_message(std::string_view message) {
  if (!message.starts_with(TOOL_CALL_PREFIX)) {
    return std::nullopt;
  }
  const std::string_view rest = message.substr(TOOL_CALL_PREFIX.size());
  size_t pos = 0;
  size_t length = 0;
  while (pos < rest.size() && is_unicode_ws(code_point_at(rest, pos, length))) {
    pos += length;
  }
  if (pos == rest.size()) {
    return std::string(rest);
  }
  size_t end = pos;
  while (end < rest.size() && !is_unicode_ws(code_point_at(rest, end, length))) {
    end += length;
  }
  return std::string(rest.substr(pos, end - pos));
}

namespace {

// Appends with the log's mutex held.
void push_locked(AgentLog& log, AgentLogEntry entry) {
  log.entries.push_back(std::move(entry));
  while (log.entries.size() > AGENT_LOG_CAPACITY) {
    log.entries.pop_front();
  }
}

// The entry `log_agent_steps` writes for the item at `index` of a step list.
AgentLogEntry entry_from_step(std::string_view task_id, const nlohmann::json& item, size_t index) {
  AgentLogEntry entry;
  entry.step = "step";
  if (item.is_object()) {
    if (auto it = item.find("step"); it != item.end() && it->is_string()) {
      entry.step = it->get<std::string>();
    }
    if (auto it = item.find("message"); it != item.end() && it->is_string()) {
      entry.message = it->get<std::string>();
    }
  }
  if (entry.step == "tool") {
    entry.tool = tool_from_message(entry.message);
  }
  if (entry.step == "tool_result") {
    entry.detail = entry.message;
  }
  entry.id =
      std::string(task_id) + "-steps-" + std::to_string(index) + "-" + std::to_string(now_ms());
  entry.ts = now_ms();
  entry.task_id = task_id;
  return entry;
}

}  // namespace

void push_agent_log(AgentLogEntry entry) {
  AgentLog& log = agent_log();
  std::lock_guard lock(log.mutex);
  push_locked(log, std::move(entry));
}

void log_agent_start(std::string_view task_id, std::string_view text, std::string_view channel) {
  AgentLog& log = agent_log();
  std::lock_guard lock(log.mutex);
  if (!task_id.empty() && std::any_of(log.entries.begin(), log.entries.end(), [&](const auto& e) {
        return e.task_id == task_id && e.step == "started";
      })) {
    return;
  }
  AgentLogEntry entry;
  entry.id = std::string(task_id) + "-start-" + std::to_string(now_ms());
  entry.ts = now_ms();
  entry.task_id = task_id;
  entry.step = "started";
  entry.message.reserve(channel.size() + text.size() + 3);
  entry.message.append("[").append(channel).append("] ").append(text);
  push_locked(log, std::move(entry));
}

void log_agent_steps(std::string_view task_id, const nlohmann::json& steps) {
  if (!steps.is_array()) {
    return;
  }
  size_t index = 0;
  for (const auto& item : steps) {
    push_agent_log(entry_from_step(task_id, item, index));
    ++index;
  }
}

void log_agent_new_steps(std::string_view task_id, const nlohmann::json& steps) {
  if (!steps.is_array()) {
    return;
  }
  AgentLog& log = agent_log();
  std::lock_guard lock(log.mutex);
  const auto held = [&](const AgentLogEntry& wanted) {
    return static_cast<size_t>(
        std::count_if(log.entries.begin(), log.entries.end(), [&](const auto& e) {
          return e.task_id == task_id && e.step == wanted.step && e.message == wanted.message;
        }));
  };
  std::vector<AgentLogEntry> listed;
  size_t index = 0;
  for (const auto& item : steps) {
    AgentLogEntry entry = entry_from_step(task_id, item, index++);
    const auto same = [&](const AgentLogEntry& e) {
      return e.step == entry.step && e.message == entry.message;
    };
    const size_t occurrence =
        1 + static_cast<size_t>(std::count_if(listed.begin(), listed.end(), same));
    listed.push_back(entry);
    if (held(entry) < occurrence) {
      push_locked(log, std::move(entry));
    }
  }
}

void log_agent_tool(std::string_view task_id, std::string_view step, std::string_view message) {
  AgentLogEntry entry;
  if (step == "tool_result") {
    entry.detail = message;
  } else {
    if (step == "tool" || step.starts_with("tool:")) {
      entry.tool = tool_from_message(message);
    }
    if (has_diff_marker(message)) {
      entry.detail = message;
    }
  }
  entry.id = std::string(task_id) + "-" + std::to_string(now_ms());
  entry.ts = now_ms();
  entry.task_id = task_id;
  entry.step = step;
  entry.message = message;
  push_agent_log(std::move(entry));
}

std::vector<AgentLogEntry> agent_log_snapshot(std::optional<uint64_t> limit) {
  uint64_t count = limit.value_or(AGENT_LOG_DEFAULT_LIMIT);
  count = std::clamp<uint64_t>(count, 1, AGENT_LOG_CAPACITY);
  AgentLog& log = agent_log();
  std::lock_guard lock(log.mutex);
  const size_t take = std::min<size_t>(count, log.entries.size());
  return {log.entries.end() - static_cast<std::ptrdiff_t>(take), log.entries.end()};
}

nlohmann::ordered_json get_agent_log_entries(std::optional<uint64_t> limit) {
  return to_json_array(agent_log_snapshot(limit));
}

void clear_agent_log_entries() {
  AgentLog& log = agent_log();
  std::lock_guard lock(log.mutex);
  log.entries.clear();
}

}  // namespace ruzo::companion
