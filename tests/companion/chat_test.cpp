/*
 * Tests companion_send_message against a scripted fake daemon whose port the fixture puts in
 * ZOVA_AGENT_DAEMON_PORT. The cases cover a direct answer, answers that start no background task,
 * a task polled at /agent/task until its status is no longer "running", and the error texts for
 * timeouts, HTTP failures and an unreachable daemon. Each run also checks what reached the agent
 * log, so the log is cleared around every test. The lenient reply parser is tested on its own at
 * the end.
 */
#include "companion/chat.h"

#include <gtest/gtest.h>

#include "companion/agent_log.h"
#include "core/env.h"
#include "test_support.h"

namespace ruzo::companion {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::FakeDaemon;

// A 1 ms poll interval keeps polling tests fast while the 20 s deadline leaves room; Failures
// shortens the deadline to reach the timeout.
const ChatPollOptions FAST{.interval = 1ms, .deadline = 20s, .poll_timeout_secs = 10};

class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_agent_log_entries(); }
  void TearDown() override { clear_agent_log_entries(); }

  FakeDaemon m_daemon;
  // Declared after m_daemon, so the daemon already exists and has its port when the variable is
  // set.
  ScopedEnv m_port{"ZOVA_AGENT_DAEMON_PORT", std::to_string(m_daemon.port())};
  EventRecorder m_events;
};

std::vector<std::string> log_messages() {
  std::vector<std::string> messages;
  for (const auto& entry : agent_log_snapshot(500)) {
    messages.push_back(entry.step + "|" + entry.message);
  }
  return messages;
}

TEST_F(ChatTest, AnsweredAtOnce) {
  m_daemon.script(json::array({{{"method", "POST"},
                                {"path", "/agent/chat"},
                                {"json",
                                 {{"ok", true},
                                  {"reply", "hi"},
                                  {"task_id", "t1"},
                                  {"steps", json::array({{{"step", "plan"}, {"message", "m1"}},
                                                         {{"step", "bad"}, {"message", 5}},
                                                         {{"step", "do"}, {"message", ""}}})}}}}}));
  // The text is sent as given, but paths are trimmed and blank ones dropped, so only "a.png" goes
  // out, and the second list, all blank, adds no key to the body.
  auto reply = companion_send_message(m_events.emitter(), "  hello ", PathList{{" ", "a.png ", ""}},
                                      PathList{{"  "}}, FAST);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(reply->reply, "hi");
  EXPECT_EQ(reply->task_id, "t1");
  // The step with a non-string message is dropped from the reply and from the log alike, while an
  // empty message is kept.
  ASSERT_EQ(reply->steps.size(), 2u);
  EXPECT_EQ(reply->steps[1].step, "do");

  const auto events = m_events.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "companion-task");
  // The companion-task event carries the text untrimmed; only the log's start entry trims it.
  EXPECT_EQ(events[0].second, json("  hello "));

  const json requests = m_daemon.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body"], R"({"async":true,"image_paths":["a.png"],"text":"  hello "})");
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"started|[text] hello", "plan|m1", "do|"}));
}

TEST_F(ChatTest, AnswersThatAreNotBackgroundTasks) {
  struct Case {
    json answer;
    bool ok;
    std::string reply;
    std::vector<std::string> log;
  };
  // A task is polled only for async true with a non-empty string task_id. Async given as the
  // string "true" reads as a direct answer, the start is logged only when task_id is a non-empty
  // string, and a non-boolean ok such as "yes" reads as false.
  const Case cases[] = {
      {{{"async", true}, {"task_id", ""}}, false, "", {}},
      {{{"async", "true"}, {"task_id", "t2"}, {"ok", true}, {"reply", "r"}},
       true,
       "r",
       {"started|[text] x"}},
      {{{"async", true}, {"task_id", 5}, {"ok", "yes"}}, false, "", {}},
      {json::array({1}), false, "", {}},
      {json::object(), false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    clear_agent_log_entries();
    m_daemon.reset();
    m_daemon.script(
        json::array({{{"method", "POST"}, {"path", "/agent/chat"}, {"json", c.answer}}}));
    // The emitter may be null.
    auto reply = companion_send_message(nullptr, "x", std::nullopt, std::nullopt, FAST);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->ok, c.ok);
    EXPECT_EQ(reply->reply, c.reply);
    EXPECT_EQ(log_messages(), c.log);
    EXPECT_EQ(m_daemon.requests().size(), 1u) << "no polling";
  }
}

TEST_F(ChatTest, BackgroundTaskIsPolledToCompletion) {
  const json s1{{"step", "plan"}, {"message", "one"}};
  const json s2{{"step", "tool"}, {"message", "调用 grep x"}};
  m_daemon.script(json::array({
      {{"method", "POST"},
       {"path", "/agent/chat"},
       {"json", {{"async", true}, {"task_id", "a b&c"}}}},
      {{"method", "GET"},
       {"path", "/agent/task"},
       {"json", {{"status", "running"}, {"steps", json::array({s1})}}}},
      {{"method", "GET"},
       {"path", "/agent/task"},
       {"json", {{"status", "running"}, {"steps", json::array()}}}},
      {{"method", "GET"},
       {"path", "/agent/task"},
       {"json",
        {{"status", "done"}, {"ok", true}, {"reply", "fin"}, {"steps", json::array({s1, s2})}}}},
  }));
  auto reply =
      companion_send_message(m_events.emitter(), " do it ", std::nullopt, std::nullopt, FAST);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(reply->reply, "fin");
  EXPECT_EQ(reply->steps.size(), 2u);
  // The final poll answer has no task_id, so the reply's is empty.
  EXPECT_EQ(reply->task_id, "");

  const json requests = m_daemon.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 1; i < 4; ++i) {
    // Every poll carries the task id percent-encoded in the query.
    EXPECT_EQ(requests[i]["path"], "/agent/task?task_id=a%20b%26c");
  }
  // The last answer repeats the first step: it is logged once.
  EXPECT_EQ(log_messages(),
            (std::vector<std::string>{"started|[text] do it", "plan|one", "tool|调用 grep x"}));
  // The tool name comes from the "调用 grep x" step, the newest entry.
  EXPECT_EQ(agent_log_snapshot(500).back().tool, "grep");
}

TEST_F(ChatTest, PollingStopsOnAnyStatusButRunning) {
  m_daemon.script(json::array({
      {{"method", "POST"}, {"path", "/agent/chat"}, {"json", {{"async", true}, {"task_id", "t"}}}},
      {{"method", "GET"}, {"path", "/agent/task"}, {"json", {{"status", "RUNNING"}}}},
  }));
  // Status matching is case-sensitive: "RUNNING" ends polling after one GET, and ok is false
  // because that answer has none.
  auto reply = companion_send_message(nullptr, "x", std::nullopt, std::nullopt, FAST);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(m_daemon.requests().size(), 2u);
}

TEST_F(ChatTest, Failures) {
  struct Case {
    json routes;
    ChatPollOptions options;
    std::string error;
  };
  const json accepted{
      {"method", "POST"}, {"path", "/agent/chat"}, {"json", {{"async", true}, {"task_id", "t"}}}};
  // Reaching the 30 ms deadline while the task still runs gives the timeout text. An HTTP failure
  // of a poll names method, path with query, code and reason, while one of the chat POST names
  // only path, code and reason.
  const Case cases[] = {
      {json::array(
           {accepted,
            {{"method", "GET"}, {"path", "/agent/task"}, {"json", {{"status", "running"}}}}}),
       ChatPollOptions{.interval = 1ms, .deadline = 30ms, .poll_timeout_secs = 10},
       "Agent 任务超时"},
      {json::array({accepted, {{"method", "GET"}, {"path", "/agent/task"}, {"status", 500}}}), FAST,
       "Daemon HTTP GET /agent/task?task_id=t 500 Internal Server Error"},
      {json::array({{{"method", "POST"}, {"path", "/agent/chat"}, {"status", 404}}}), FAST,
       "Daemon HTTP /agent/chat 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    m_daemon.reset();
    m_daemon.script(c.routes);
    auto reply = companion_send_message(nullptr, "x", std::nullopt, std::nullopt, c.options);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
  }
}

TEST(ChatUnreachableTest, FailsWithTheUnavailabilityText) {
  // A free port with nothing listening makes the connection fail.
  ScopedEnv port("ZOVA_AGENT_DAEMON_PORT", std::to_string(testing::free_port()));
  auto reply = companion_send_message(nullptr, "x", std::nullopt, std::nullopt, FAST);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("Agent 服务不可用，请确认后台 Daemon 已启动："))
      << reply.error();
}

TEST(ReplyParsingTest, ReadsLeniently) {
  struct Case {
    json answer;
    bool ok;
    std::string reply;
    size_t steps;
    std::string task_id;
  };
  // Values of the wrong type read as their defaults, steps that is not an array counts as none,
  // and a step object without step and message strings is dropped.
  const Case cases[] = {
      {json("text"), false, "", 0, ""},
      {{{"ok", 1}, {"reply", 2}, {"task_id", 3}, {"steps", "x"}}, false, "", 0, ""},
      {{{"ok", true},
        {"reply", "r"},
        {"task_id", "t"},
        {"steps", json::array({json::object(), {{"step", "a"}, {"message", "b"}}})}},
       true,
       "r",
       1,
       "t"},
  };
  for (const auto& c : cases) {
    const AgentReply reply = parse_agent_reply(c.answer);
    EXPECT_EQ(reply.ok, c.ok) << c.answer.dump();
    EXPECT_EQ(reply.reply, c.reply);
    EXPECT_EQ(reply.steps.size(), c.steps);
    EXPECT_EQ(reply.task_id, c.task_id);
  }
  // steps_to_json turns each step back into an object with step and message keys.
  EXPECT_EQ(steps_to_json({{"a", "b"}}), json::parse(R"([{"message":"b","step":"a"}])"));
}

}  // namespace
}  // namespace ruzo::companion
