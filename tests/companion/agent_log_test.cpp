/*
 * Tests the companion's in-memory agent log: how entries are made from task starts, progress
 * pushes, reply step lists and repeated poll answers, how the capacity of 500 and the read limits
 * cut what is kept and returned, how tool names, diff details and overlong texts are derived, and
 * that every id stays distinct. The log is one store shared by the whole process, so each test
 * starts and ends by clearing it. AgentStepCursor values carry, from one log_agent_new_steps call
 * to the next, which steps of a task's answers are already logged.
 */
#include "companion/agent_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "core/json_util.h"

namespace ruzo::companion {
namespace {

using nlohmann::json;

class AgentLogTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_agent_log_entries(); }
  void TearDown() override { clear_agent_log_entries(); }
};

// 501 entries with messages 1 to 501 overflow the capacity by one, so the oldest kept is "2" and
// the newest is always "501".
TEST_F(AgentLogTest, KeepsTheNewest500AndLimitsReads) {
  for (int i = 1; i <= 501; ++i) {
    log_agent_tool("t", "step", std::to_string(i));
  }
  struct Case {
    std::optional<uint64_t> limit;
    size_t count;
    std::string first;
  };
  // A limit above capacity returns all 500, a limit of 0 still returns the newest one, no limit
  // returns 200 (501 - 200 + 1 gives "302" first), and a limit of 3 returns "499" to "501".
  const Case cases[] = {
      {1000, 500, "2"}, {0, 1, "501"}, {std::nullopt, 200, "302"}, {500, 500, "2"}, {3, 3, "499"},
  };
  for (const auto& c : cases) {
    const auto entries = agent_log_snapshot(c.limit);
    ASSERT_EQ(entries.size(), c.count);
    EXPECT_EQ(entries.front().message, c.first);
    EXPECT_EQ(entries.back().message, "501");
  }
  // The JSON read takes the same default of 200 entries when no limit is given.
  EXPECT_EQ(get_agent_log_entries(std::nullopt).size(), 200u);
  clear_agent_log_entries();
  EXPECT_TRUE(get_agent_log_entries(std::nullopt).empty());
}

TEST_F(AgentLogTest, StepItemsBecomeEntries) {
  struct Case {
    json item;
    std::string step;
    std::string message;
    std::optional<std::string> tool;
    std::optional<std::string> detail;
  };
  // Here only a step of exactly "tool" gets a tool name: the first word after the "调用 " prefix,
  // past plain and ideographic spaces, ending at the tab. With nothing after the prefix it is an
  // empty string, not absent, and a "tool:search" step gets none. A tool_result copies its message
  // into detail, an edit's diff gets none, a non-string step becomes "step", a non-object item
  // "step" with an empty message, and a non-string message an empty one.
  const Case cases[] = {
      {{{"step", "tool"}, {"message", "调用 search_web query"}},
       "tool",
       "调用 search_web query",
       "search_web",
       {}},
      {{{"step", "tool"}, {"message", "调用 "}}, "tool", "调用 ", "", {}},
      {{{"step", "tool"}, {"message", "调用 \u3000 read_file\tx"}},
       "tool",
       "调用 \u3000 read_file\tx",
       "read_file",
       {}},
      {{{"step", "tool"}, {"message", "plain"}}, "tool", "plain", {}, {}},
      {{{"step", "tool:search"}, {"message", "调用 search_web query"}},
       "tool:search",
       "调用 search_web query",
       {},
       {}},
      {{{"step", "tool_result"}, {"message", "result text"}},
       "tool_result",
       "result text",
       {},
       "result text"},
      {{{"step", "edit"}, {"message", "a\n+++ b"}}, "edit", "a\n+++ b", {}, {}},
      {{{"step", 3}, {"message", "counted"}}, "step", "counted", {}, {}},
      {json("not an object"), "step", "", {}, {}},
      {{{"step", "x"}, {"message", 5}}, "x", "", {}, {}},
  };
  json items = json::array();
  for (const auto& c : cases) {
    items.push_back(c.item);
  }
  // Each item becomes one entry, in list order, and its id holds the task id, "steps" and the
  // item's position in the list.
  log_agent_steps("task-9", items);
  const auto entries = agent_log_snapshot(500);
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].step, cases[i].step);
    EXPECT_EQ(entries[i].message, cases[i].message);
    EXPECT_EQ(entries[i].tool, cases[i].tool);
    EXPECT_EQ(entries[i].detail, cases[i].detail);
    EXPECT_EQ(entries[i].task_id, "task-9");
    EXPECT_TRUE(entries[i].id.starts_with("task-9-steps-" + std::to_string(i) + "-"))
        << entries[i].id;
  }
}

TEST_F(AgentLogTest, ProgressMessagesFindToolsAndDiffs) {
  struct Case {
    std::string step;
    std::string message;
    std::optional<std::string> tool;
    std::optional<std::string> detail;
  };
  // Progress pushes read a tool name for a step of "tool" or one starting with "tool:", but not
  // for "toolbox". A message with a line beginning "+++" or "---" becomes the detail, for tool,
  // tool_result and edit steps alike, while "+++" in mid-line does not count; tool_result keeps
  // the detail without a tool name.
  const Case cases[] = {
      {"tool:search", "调用 search_web query", "search_web", {}},
      {"tool", "调用 edit_file\n--- a\n+++ b", "edit_file", "调用 edit_file\n--- a\n+++ b"},
      {"tool", "no prefix", {}, {}},
      {"tool_result", "调用 x\n+++ y", {}, "调用 x\n+++ y"},
      {"edit", "a\n+++ b", {}, "a\n+++ b"},
      {"edit", "a\n---b", {}, "a\n---b"},
      {"edit", "a +++ b", {}, {}},
      {"toolbox", "调用 x", {}, {}},
  };
  for (const auto& c : cases) {
    log_agent_tool("t1", c.step, c.message);
  }
  const auto entries = agent_log_snapshot(500);
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(cases[i].step + " / " + cases[i].message);
    EXPECT_EQ(entries[i].tool, cases[i].tool);
    EXPECT_EQ(entries[i].detail, cases[i].detail);
    EXPECT_EQ(entries[i].step, cases[i].step);
    EXPECT_TRUE(entries[i].id.starts_with("t1-")) << entries[i].id;
  }
}

TEST_F(AgentLogTest, TaskStartNamesTheChannel) {
  log_agent_start("abc", "hello", "text");
  const auto entries = agent_log_snapshot(1);
  ASSERT_EQ(entries.size(), 1u);
  // The start entry puts the channel in brackets before the text.
  EXPECT_EQ(entries[0].message, "[text] hello");
  EXPECT_EQ(entries[0].step, "started");
  EXPECT_TRUE(entries[0].id.starts_with("abc-start-"));
  // The bound is above any count of seconds since the epoch, so ts is not in seconds.
  EXPECT_GT(entries[0].ts, 1600000000000u);
  // An entry without tool and detail has exactly the five keys, in order.
  const auto serialized = get_agent_log_entries(1);
  std::vector<std::string> keys;
  // The JSON read is ordered, so items() walks the keys in the order they were written, which the
  // check relies on.
  for (const auto& [key, value] : serialized[0].items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "ts", "task_id", "step", "message"}));
}

// A second start of the same task is dropped even with another channel, and the first one is kept;
// starts with an empty task id are never merged.
TEST_F(AgentLogTest, TaskStartIsLoggedOncePerTask) {
  log_agent_start("t1", "hello", "text");
  log_agent_start("t1", "hello", "voice");
  log_agent_start("t2", "other", "text");
  log_agent_start("", "no id", "text");
  log_agent_start("", "no id", "text");
  std::vector<std::string> messages;
  for (const auto& entry : agent_log_snapshot(500)) {
    messages.push_back(entry.task_id + "|" + entry.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"t1|[text] hello", "t2|[text] other",
                                                "|[text] no id", "|[text] no id"}));
}

TEST_F(AgentLogTest, PollStepsAddOnlyWhatTheLogLacks) {
  using nlohmann::json;
  const json a{{"step", "tool"}, {"message", "调用 grep x"}};
  const json b{{"step", "plan"}, {"message", "next"}};
  struct Case {
    std::string name;
    std::vector<json> polls;   // each a step list of one poll answer
    bool progress_push_first;  // a `task.progress` push of step a before the polls
    std::vector<std::string> logged;
  };
  // The cursor logs only what is not yet in the log: cumulative lists add their new tail, lists of
  // only new steps add all of them, a step repeated within one answer is logged each time, and a
  // step a progress push already logged is not logged again by a poll.
  const Case cases[] = {
      {"cumulative lists",
       {json::array({a}), json::array({a, b}), json::array({a, b})},
       false,
       {"tool|调用 grep x", "plan|next"}},
      {"only new steps each time",
       {json::array({a}), json::array({b})},
       false,
       {"tool|调用 grep x", "plan|next"}},
      {"a step the task really repeats",
       {json::array({a, a}), json::array({a, a, b})},
       false,
       {"tool|调用 grep x", "tool|调用 grep x", "plan|next"}},
      {"a step the progress push logged",
       {json::array({a}), json::array({a})},
       true,
       {"tool|调用 grep x"}},
      {"not a list", {json::object()}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_agent_log_entries();
    AgentStepCursor other;
    log_agent_new_steps("other", json::array({a}), other);  // another task's step never counts
    if (c.progress_push_first) {
      log_agent_tool("t", "tool", "调用 grep x");
    }
    AgentStepCursor cursor;
    for (const auto& poll : c.polls) {
      log_agent_new_steps("t", poll, cursor);
    }
    std::vector<std::string> logged;
    for (const auto& entry : agent_log_snapshot(500)) {
      if (entry.task_id == "t") {
        logged.push_back(entry.step + "|" + entry.message);
      }
    }
    EXPECT_EQ(logged, c.logged);
  }
}

// The log viewer keys its rows by id: a burst of one task's progress
// pushes, its reply steps pushed one at a time and the new steps of its
// polls all log within a few milliseconds, and every entry still gets an id
// of its own that keeps its readable part.
TEST_F(AgentLogTest, EveryEntryGetsAnIdOfItsOwn) {
  // Each writer logs 50 entries, and each id must match that writer's pattern: a readable prefix,
  // 13 digits of time and a further number that keeps ids apart within one millisecond.
  constexpr int BURST = 50;
  struct Writer {
    std::string name;
    std::function<void(int n)> write;
    std::regex id;
  };
  AgentStepCursor cursor;
  const Writer writers[] = {
      {"progress pushes", [](int) { log_agent_tool("t", "tool", "调用 read_file a.txt"); },
       std::regex(R"(t-\d{13}-\d+)")},
      {"reply steps pushed one at a time",
       [](int) {
         log_agent_steps("m", json::array({{{"step", "plan"}, {"message", "x"}}}));
       },
       std::regex(R"(m-steps-0-\d{13}-\d+)")},
      {"new steps of each poll",
       [&](int n) {
         // Each poll is a one-step list with a different message, so every poll adds one entry.
         log_agent_new_steps("p", json::array({{{"step", "s"}, {"message", std::to_string(n)}}}),
                             cursor);
       },
       std::regex(R"(p-steps-0-\d{13}-\d+)")},
      {"task starts", [](int n) { log_agent_start("s" + std::to_string(n % 2), "hi", "text"); },
       std::regex(R"(s[01]-start-\d{13}-\d+)")},
  };
  std::set<std::string> ids;
  size_t logged = 0;
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    for (int n = 0; n < BURST; ++n) {
      writer.write(n);
    }
    const auto entries = agent_log_snapshot(500);
    // Only the entries this writer added are checked; 152 entries in all stay below capacity, so
    // none are pushed out and the index saved after the previous writer still lines up.
    for (size_t i = logged; i < entries.size(); ++i) {
      EXPECT_TRUE(std::regex_match(entries[i].id, writer.id)) << entries[i].id;
      EXPECT_TRUE(ids.insert(entries[i].id).second) << "repeated id " << entries[i].id;
    }
    logged = entries.size();
  }
  // 3 * 50 entries from the first three writers plus the 2 starts.
  EXPECT_EQ(ids.size(), size_t{3 * BURST + 2});
}

// Steps whose messages are their own numbers, from first to first + count - 1.
json numbered_steps(size_t first, size_t count) {
  json steps = json::array();
  for (size_t i = first; i < first + count; ++i) {
    steps.push_back({{"step", "s"}, {"message", std::to_string(i)}});
  }
  return steps;
}

// The messages of one task's entries, oldest first.
std::vector<std::string> task_messages(std::string_view task_id) {
  std::vector<std::string> messages;
  for (const auto& entry : agent_log_snapshot(500)) {
    if (entry.task_id == task_id) {
      messages.push_back(entry.message);
    }
  }
  return messages;
}

// A poll of a long task is linear in its steps and holds the log only to
// append the newest: another thread keeps reading while growing answers of
// up to 50,000 steps are logged, and every read sees the steps in order.
TEST_F(AgentLogTest, LongStepListsAreLoggedWhileTheLogIsRead) {
  constexpr size_t STEPS = 50'000;
  const json all = numbered_steps(0, STEPS);
  std::atomic<bool> polled{false};
  std::atomic<bool> ordered{true};
  // On each read the reader checks that no more than capacity entries come back and that the
  // numeric messages strictly rise; do-while makes it read at least once even if the polls end
  // first.
  std::thread reader([&] {
    do {
      const nlohmann::ordered_json entries = get_agent_log_entries(500);
      if (entries.size() > AGENT_LOG_CAPACITY) {
        ordered = false;
      }
      for (size_t i = 1; i < entries.size(); ++i) {
        if (std::stoul(entries[i - 1]["message"].get<std::string>()) >=
            std::stoul(entries[i]["message"].get<std::string>())) {
          ordered = false;
        }
      }
    } while (!polled);
  });
  AgentStepCursor cursor;
  // Half the steps, then the whole list, which adds only the second half, then the whole list
  // again, which adds nothing.
  log_agent_new_steps("long", numbered_steps(0, STEPS / 2), cursor);
  log_agent_new_steps("long", all, cursor);
  log_agent_new_steps("long", all, cursor);
  polled = true;
  reader.join();
  EXPECT_TRUE(ordered);
  const auto entries = agent_log_snapshot(500);
  ASSERT_EQ(entries.size(), AGENT_LOG_CAPACITY);
  for (size_t i = 0; i < entries.size(); ++i) {
    // Only the last 500 of the 50,000 steps remain, 49,500 to 49,999, and each id names the step's
    // position in the answer.
    const size_t index = STEPS - AGENT_LOG_CAPACITY + i;
    ASSERT_EQ(entries[i].message, std::to_string(index));
    EXPECT_TRUE(entries[i].id.starts_with("long-steps-" + std::to_string(index) + "-"))
        << entries[i].id;
  }
}

// Steps that left the log (pushed out by other tasks, or by the task's own
// later steps) never come back: the same answer again adds nothing, a grown
// one only its new steps.
TEST_F(AgentLogTest, StepsPushedOutOfTheLogAreNotLoggedAgain) {
  struct Case {
    std::string name;
    size_t steps;                             // in the first answer
    size_t others;                            // entries of another task logged after it
    std::vector<std::string> after_regrowth;  // the task's messages at the end
  };
  std::vector<std::string> own_tail;
  for (size_t i = 101; i <= 600; ++i) {
    own_tail.push_back(std::to_string(i));
  }
  // Two steps pushed out by 500 other entries: the task keeps none, and growing the answer to
  // three steps adds only "2". With 600 steps the log keeps "100" to "599", and the 601st step
  // pushes "100" out, leaving "101" to "600".
  const Case cases[] = {
      {"pushed out by another task", 2, AGENT_LOG_CAPACITY, {"2"}},
      {"more steps than the log holds", 600, 0, own_tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_agent_log_entries();
    AgentStepCursor cursor;
    log_agent_new_steps("t", numbered_steps(0, c.steps), cursor);
    for (size_t i = 0; i < c.others; ++i) {
      log_agent_tool("other", "step", "o" + std::to_string(i));
    }
    const auto before = agent_log_snapshot(500);
    log_agent_new_steps("t", numbered_steps(0, c.steps), cursor);
    const auto after = agent_log_snapshot(500);
    // Sending the same answer again leaves the log exactly as it was, down to the ids.
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].id, before[i].id);
    }
    log_agent_new_steps("t", numbered_steps(0, c.steps + 1), cursor);
    EXPECT_EQ(task_messages("t"), c.after_regrowth);
  }
}

// A long text keeps its beginning, cut at a character boundary, and ends
// with the marker and its whole length; a short one stays whole.
TEST_F(AgentLogTest, LongTextsAreCutWithAMarker) {
  std::string long_text;
  // The text exceeds twice the limit in bytes, so every derived text, with or without a prefix or
  // channel tag, must be cut.
  while (long_text.size() <= 2 * AGENT_LOG_TEXT_LIMIT) {
    long_text += "工";  // three bytes: the limit falls inside a character
  }
  const std::string start = "[text] " + long_text;
  log_agent_start("t", long_text, "text");
  log_agent_tool("t", "tool_result", long_text);
  log_agent_steps("t", json::array({{{"step", "tool"}, {"message", "调用 " + long_text}},
                                    {{"step", "tool"}, {"message", "调用 grep x"}}}));
  const auto entries = agent_log_snapshot(500);
  ASSERT_EQ(entries.size(), 4u);
  struct Kept {
    std::string kept;
    std::string original;
  };
  // The start message, a tool_result's message and detail, and a step's message and its tool name
  // (the long text after the prefix) are each cut.
  const Kept cases[] = {
      {entries[0].message, start},
      {entries[1].message, long_text},
      {entries[1].detail.value_or(""), long_text},
      {entries[2].message, "调用 " + long_text},
      {entries[2].tool.value_or(""), long_text},
  };
  for (const Kept& c : cases) {
    // The marker ends with the byte length of the whole text it was cut from.
    const std::string marker =
        std::string(AGENT_LOG_CUT_MARKER) + std::to_string(c.original.size()) + " 字节）";
    ASSERT_TRUE(c.kept.ends_with(marker)) << c.kept.substr(c.kept.size() - 60);
    const size_t head = c.kept.size() - marker.size();
    EXPECT_LE(head, AGENT_LOG_TEXT_LIMIT);
    // The kept head lies at most 3 bytes below the limit, the furthest a three-byte character can
    // move the cut back.
    EXPECT_GT(head, AGENT_LOG_TEXT_LIMIT - 4);
    EXPECT_EQ(c.kept.substr(0, head), c.original.substr(0, head));
    // The byte after the head is not a UTF-8 continuation byte (10xxxxxx), so the cut falls
    // between characters.
    EXPECT_NE(static_cast<unsigned char>(c.original[head]) & 0xC0, 0x80)
        << "cut inside a character";
  }
  EXPECT_EQ(entries[1].detail, entries[1].message);
  // The second step is short, so it stays whole and its tool name is read as usual.
  EXPECT_EQ(entries[3].message, "调用 grep x");
  EXPECT_EQ(entries[3].tool, "grep");
}

}  // namespace
}  // namespace ruzo::companion
