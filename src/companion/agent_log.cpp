#include "companion/agent_log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text.h"

namespace ruzo::companion {
namespace {

constexpr std::string_view TOOL_CALL_PREFIX = "调用 ";

uint64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The log viewer keys its rows by id, so no two entries may share one. The
// readable part (task, kind, position, milliseconds) repeats whenever a task
// logs twice within a millisecond, as a burst of progress pushes does; the
// serial number appended to it never repeats in a run.
std::string unique_id(std::string readable) {
  static std::atomic<uint64_t> next_serial{1};
  readable.append("-").append(std::to_string(next_serial.fetch_add(1, std::memory_order_relaxed)));
  return readable;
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

// Mixes a value into a running 64-bit hash (the finaliser of splitmix64).
uint64_t mix(uint64_t hash, uint64_t value) {
  uint64_t z = hash + value + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// What makes two entries of one task the same step: the step and the whole
// message, before the message is cut.
uint64_t step_key(std::string_view step, std::string_view message) {
  return mix(std::hash<std::string_view>{}(step), std::hash<std::string_view>{}(message));
}

// The step and message `log_agent_steps` reads from one item of a list.
std::pair<std::string_view, std::string_view> step_fields(const nlohmann::json& item) {
  std::string_view step = "step";
  std::string_view message;
  if (item.is_object()) {
    if (auto it = item.find("step"); it != item.end() && it->is_string()) {
      step = it->get_ref<const std::string&>();
    }
    if (auto it = item.find("message"); it != item.end() && it->is_string()) {
      message = it->get_ref<const std::string&>();
    }
  }
  return {step, message};
}

// Cuts a text longer than the limit at a character boundary and says so.
void bound_text(std::string& text) {
  if (text.size() <= AGENT_LOG_TEXT_LIMIT) {
    return;
  }
  const size_t original = text.size();
  size_t cut = AGENT_LOG_TEXT_LIMIT;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  text.resize(cut);
  text.append(AGENT_LOG_CUT_MARKER).append(std::to_string(original)).append(" 字节）");
}

// One entry of the log with what a task's poll compares it by. An entry a
// poll logged is claimed from the start; any other entry of the task (a
// progress push, a start) may be claimed once by a poll step equal to it,
// which then is not logged a second time.
struct HeldEntry {
  AgentLogEntry entry;
  uint64_t key = 0;
  bool claimed = false;
};

// Keys the entry by its whole texts, then bounds what it keeps.
HeldEntry held_entry(AgentLogEntry entry, bool claimed) {
  HeldEntry held;
  held.key = step_key(entry.step, entry.message);
  held.claimed = claimed;
  bound_text(entry.message);
  if (entry.detail) {
    bound_text(*entry.detail);
  }
  if (entry.tool) {
    bound_text(*entry.tool);
  }
  held.entry = std::move(entry);
  return held;
}

struct AgentLog {
  std::mutex mutex;
  std::deque<HeldEntry> entries;
};

AgentLog& agent_log() {
  static AgentLog* log = new AgentLog();  // lives until exit; never destroyed under a late writer
  return *log;
}

// Appends with the log's mutex held, then drops the oldest beyond the capacity.
void append_locked(AgentLog& log, std::vector<HeldEntry>& batch) {
  for (HeldEntry& held : batch) {
    log.entries.push_back(std::move(held));
  }
  while (log.entries.size() > AGENT_LOG_CAPACITY) {
    log.entries.pop_front();
  }
}

void append(std::vector<HeldEntry> batch) {
  if (batch.empty()) {
    return;
  }
  AgentLog& log = agent_log();
  std::lock_guard lock(log.mutex);
  append_locked(log, batch);
}

// The entry `log_agent_steps` writes for the item at `index` of a step list.
AgentLogEntry entry_from_step(std::string_view task_id, const nlohmann::json& item, size_t index) {
  const auto [step, message] = step_fields(item);
  AgentLogEntry entry;
  entry.step = step;
  entry.message = message;
  if (entry.step == "tool") {
    entry.tool = tool_from_message(entry.message);
  }
  if (entry.step == "tool_result") {
    entry.detail = entry.message;
  }
  entry.id = unique_id(std::string(task_id) + "-steps-" + std::to_string(index) + "-" +
                       std::to_string(now_ms()));
  entry.ts = now_ms();
  entry.task_id = task_id;
  return entry;
}

// The items from `first` on as entries: at most the log's capacity of the
// last ones, since any before them would be pushed out by the rest at once.
std::vector<HeldEntry> entries_from_steps(std::string_view task_id, const nlohmann::json& steps,
                                          size_t first, bool claimed) {
  const size_t count = steps.size();
  first = std::max(first, count > AGENT_LOG_CAPACITY ? count - AGENT_LOG_CAPACITY : size_t{0});
  std::vector<HeldEntry> batch;
  batch.reserve(count > first ? count - first : 0);
  for (size_t index = first; index < count; ++index) {
    batch.push_back(held_entry(entry_from_step(task_id, steps[index], index), claimed));
  }
  return batch;
}

}  // namespace

void push_agent_log(AgentLogEntry entry) {
  std::vector<HeldEntry> batch;
  batch.push_back(held_entry(std::move(entry), false));
  append(std::move(batch));
}

void log_agent_start(std::string_view task_id, std::string_view text, std::string_view channel) {
  AgentLogEntry entry;
  entry.id = unique_id(std::string(task_id) + "-start-" + std::to_string(now_ms()));
  entry.ts = now_ms();
  entry.task_id = task_id;
  entry.step = "started";
  entry.message.reserve(channel.size() + text.size() + 3);
  entry.message.append("[").append(channel).append("] ").append(text);
  std::vector<HeldEntry> batch;
  batch.push_back(held_entry(std::move(entry), false));

  AgentLog& log = agent_log();
  std::lock_guard lock(log.mutex);
  if (!task_id.empty() && std::any_of(log.entries.begin(), log.entries.end(), [&](const auto& e) {
        return e.entry.task_id == task_id && e.entry.step == "started";
      })) {
    return;
  }
  append_locked(log, batch);
}

void log_agent_steps(std::string_view task_id, const nlohmann::json& steps) {
  if (!steps.is_array()) {
    return;
  }
  append(entries_from_steps(task_id, steps, 0, false));
}

void log_agent_new_steps(std::string_view task_id, const nlohmann::json& steps,
                         AgentStepCursor& cursor) {
  if (!steps.is_array() || steps.empty()) {
    return;
  }
  // Is this answer the list the cursor knows, grown? Its first `logged`
  // items must be the ones already seen; otherwise it is a list of new steps.
  // Either way the cursor then stands at its end.
  const size_t count = steps.size();
  uint64_t digest = AgentStepCursor{}.digest;
  uint64_t digest_at_cursor = ~cursor.digest;
  for (size_t index = 0; index < count; ++index) {
    if (index == cursor.logged) {
      digest_at_cursor = digest;
    }
    const auto [step, message] = step_fields(steps[index]);
    digest = mix(digest, step_key(step, message));
  }
  if (count == cursor.logged) {
    digest_at_cursor = digest;
  }
  const size_t first = digest_at_cursor == cursor.digest ? cursor.logged : 0;
  cursor.logged = count;
  cursor.digest = digest;
  if (first >= count) {
    return;
  }
  std::vector<HeldEntry> batch = entries_from_steps(task_id, steps, first, true);

  AgentLog& log = agent_log();
  std::lock_guard lock(log.mutex);
  // A step already in the log for this task from elsewhere (a progress push)
  // claims that entry instead of being logged again.
  std::unordered_multimap<uint64_t, HeldEntry*> unclaimed;
  for (HeldEntry& held : log.entries) {
    if (!held.claimed && held.entry.task_id == task_id) {
      unclaimed.emplace(held.key, &held);
    }
  }
  std::vector<HeldEntry> fresh;
  fresh.reserve(batch.size());
  for (HeldEntry& held : batch) {
    auto match = unclaimed.find(held.key);
    if (match != unclaimed.end()) {
      match->second->claimed = true;
      unclaimed.erase(match);
      continue;
    }
    fresh.push_back(std::move(held));
  }
  append_locked(log, fresh);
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
  entry.id = unique_id(std::string(task_id) + "-" + std::to_string(now_ms()));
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
  std::vector<AgentLogEntry> copies;
  copies.reserve(take);
  for (auto it = log.entries.end() - static_cast<std::ptrdiff_t>(take); it != log.entries.end();
       ++it) {
    copies.push_back(it->entry);
  }
  return copies;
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
