/*
 * These tests run companion commands through the real command table and a CommandDispatcher. The
 * context they share holds a FakeApp that records events, a SocketState, and FakeServiceJobs.
 * Every check goes through `call`, which invokes one command and waits for exactly one reply.
 * Socket commands are checked with and without a registered outbound queue. The agent log commands
 * are checked against entries logged directly. Commands that reach a daemon use a FakeDaemon,
 * which the tests point at by setting ZOVA_AGENT_DAEMON_PORT to its port. The FakeDaemon replays
 * the scripted responses and records the requests it receives.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "companion/agent_log.h"
#include "companion/socket_state.h"
#include "core/env.h"
#include "desktop/fake_app.h"
#include "fake_service_jobs.h"
#include "reply_recorder.h"
#include "shell/command_dispatcher.h"
#include "shell/command_registry.h"
#include "test_support.h"

namespace ruzo::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::ReplyRecorder;

// The real table behind the dispatcher, with the recording application, a
// companion socket state and stand-in service jobs in the context.
class CompanionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent log is reached through free functions rather than the fixture, so it is cleared
    // here and again in TearDown. The tests count log entries exactly, so no test may see another
    // test's entries.
    companion::clear_agent_log_entries();
    auto table = build_command_table();
    // If the table cannot be built, the test stops here and prints the table's error text.
    ASSERT_TRUE(table.has_value()) << table.error();
    m_context->app = m_app.get();
    // The context gets the raw pointer and also a shared handle.
    // EventsAfterTheApplicationIsGoneAreDropped resets this handle together with m_app, so no
    // owner of the app is left.
    m_context->app_handle = m_app;
    m_context->state = m_state;
    m_context->service_jobs = m_jobs;
    // The dispatcher is built last, once every context field is filled in. Tests can still edit
    // fields of m_context after this point, because the dispatcher was given the same shared
    // context object.
    m_dispatcher = std::make_unique<CommandDispatcher>(*table, m_context);
  }

  void TearDown() override {
    // The dispatcher is destroyed before the log is cleared, so the clearing happens only after it
    // is gone.
    m_dispatcher.reset();
    companion::clear_agent_log_entries();
  }

  // Dispatches one call and waits for its reply.
  CommandReply call(const std::string& name, json args = json::object()) {
    ReplyRecorder recorder;
    // invoke must accept the call. The reply comes back through the recorder's callback, which is
    // labelled with the command name.
    EXPECT_TRUE(m_dispatcher->invoke(name, CommandPayload{std::move(args)}, "companion",
                                     recorder.callback(name)));
    EXPECT_TRUE(recorder.wait_for(1)) << name << " never answered";
    // If no reply arrived, a failed reply is returned, so the caller's has_value checks fail
    // instead of indexing an empty list.
    if (recorder.size() == 0) return fail("no reply");
    // Only the first recorded reply is used.
    return recorder.entries().front().reply;
  }

  std::shared_ptr<desktop::FakeApp> m_app = std::make_shared<desktop::FakeApp>();
  std::shared_ptr<companion::SocketState> m_state = std::make_shared<companion::SocketState>();
  std::shared_ptr<companion::testing::FakeServiceJobs> m_jobs =
      std::make_shared<companion::testing::FakeServiceJobs>();
  std::shared_ptr<CommandContext> m_context = std::make_shared<CommandContext>();
  std::unique_ptr<CommandDispatcher> m_dispatcher;
};

// One socket command case: the command to call, its arguments, the exact dumped reply, and the
// line expected on the outbound queue.
struct SocketCase {
  const char* command;
  json args;
  // The answer while a connection is registered, and the line it queues.
  std::string answer;
  // The line is compared without its trailing newline, which the test appends itself.
  std::string line;
};

// Each case shows a different mapping. The stt text "  你好 " is trimmed to "你好" in the line. The
// partial flag picks voice.stt.partial or voice.stt.final. camelCase arguments such as speakId
// become snake_case keys such as speak_id. Keys in the line come out sorted, while the answer
// keeps its own order (request_id before granted).
const SocketCase SOCKET_CASES[] = {
    {"companion_voice_stt",
     {{"partial", false}, {"text", "  你好 "}},
     R"({"ok":true,"partial":false})",
     R"({"confidence":0.9,"text":"你好","type":"voice.stt.final"})"},
    {"companion_voice_stt",
     {{"partial", true}, {"text", "ni"}},
     R"({"ok":true,"partial":true})",
     R"({"confidence":0.9,"text":"ni","type":"voice.stt.partial"})"},
    {"companion_voice_speak_done",
     {{"speakId", "s1"}},
     R"({"ok":true,"speak_id":"s1"})",
     R"({"speak_id":"s1","type":"voice.speak.done"})"},
    {"companion_automation_consent_response",
     {{"requestId", "r1"}, {"granted", true}},
     R"({"ok":true,"request_id":"r1","granted":true})",
     R"({"granted":true,"request_id":"r1","type":"automation.consent.response"})"},
};

TEST_F(CompanionCommands, SocketCommandsWithoutASessionReportOffline) {
  const CommandReply status = call("companion_socket_status");
  ASSERT_TRUE(status.has_value()) << status.error();
  // With no sender registered, the status reply is the JSON value false.
  EXPECT_EQ(*status, ordered_json(false));
  for (const auto& c : SOCKET_CASES) {
    const CommandReply reply = call(c.command, c.args);
    ASSERT_FALSE(reply.has_value()) << c.command;
    // Every socket command fails with the same offline text.
    EXPECT_EQ(reply.error(), "companion socket offline") << c.command;
  }
}

TEST_F(CompanionCommands, SocketCommandsQueueTheirLinesOnTheSession) {
  auto queue = std::make_shared<companion::OutboundQueue>();
  // Registering a queue as the sender is what makes the status read true.
  m_state->set_sender(queue);
  const CommandReply status = call("companion_socket_status");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, ordered_json(true));
  for (const auto& c : SOCKET_CASES) {
    const CommandReply reply = call(c.command, c.args);
    ASSERT_TRUE(reply.has_value()) << c.command << ": " << reply.error();
    EXPECT_EQ(reply->dump(), c.answer) << c.command;
    // The sender is closed before pop. After the check, a fresh queue is registered, so each case
    // reads only the line it queued.
    queue->close_sender();
    const std::optional<std::string> line = queue->pop();
    ASSERT_TRUE(line.has_value()) << c.command;
    // Each queued line is terminated by a newline.
    EXPECT_EQ(*line, c.line + "\n") << c.command;
    queue = std::make_shared<companion::OutboundQueue>();
    m_state->set_sender(queue);
  }
}

TEST_F(CompanionCommands, AgentLogEntriesAreReadAndCleared) {
  // Start entries are logged as "[mode] text", for example "[text] first". The tool entry's
  // message is kept exactly as given.
  companion::log_agent_start("t1", "first", "text");
  companion::log_agent_tool("t1", "tool", "调用 browser.open");
  companion::log_agent_start("t2", "second", "voice");

  struct Case {
    json args;
    std::vector<std::string> messages;
  };
  // With no limit, all three entries come back, oldest first. A limit of 2 returns the newest two.
  // A limit of 0 still returns one entry, the newest.
  const Case cases[] = {
      {json::object(), {"[text] first", "调用 browser.open", "[voice] second"}},
      {{{"limit", 0}}, {"[voice] second"}},
      {{{"limit", 2}}, {"调用 browser.open", "[voice] second"}},
  };
  for (const auto& c : cases) {
    const CommandReply reply = call("get_agent_log_entries", c.args);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    ASSERT_TRUE(reply->is_array());
    std::vector<std::string> messages;
    for (const auto& entry : *reply) messages.push_back(entry["message"].get<std::string>());
    EXPECT_EQ(messages, c.messages) << c.args.dump();
  }
  // The record keeps its declared key order; `tool` only where there is one.
  const CommandReply newest = call("get_agent_log_entries", {{"limit", 2}});
  ASSERT_TRUE(newest.has_value());
  std::vector<std::string> keys;
  for (const auto& item : (*newest)[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "ts", "task_id", "step", "message", "tool"}));
  EXPECT_FALSE((*newest)[1].contains("tool"));

  const CommandReply cleared = call("clear_agent_log_entries");
  ASSERT_TRUE(cleared.has_value());
  // Clearing replies with null, and a read afterwards returns an empty array.
  EXPECT_TRUE(cleared->is_null());
  const CommandReply after = call("get_agent_log_entries");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, ordered_json::array());
}

TEST_F(CompanionCommands, SendMessageAnnouncesTheTaskAndAnswersTheFinalReply) {
  companion::testing::FakeDaemon daemon;
  ScopedEnv port("ZOVA_AGENT_DAEMON_PORT", std::to_string(daemon.port()));
  // The daemon answers two requests in order. The POST returns an async task id, "task 7". The GET
  // for that task reports it done, along with the reply and the steps.
  daemon.script(
      json::array({{{"method", "POST"},
                    {"path", "/agent/chat"},
                    {"json", {{"async", true}, {"task_id", "task 7"}}}},
                   {{"method", "GET"},
                    {"path", "/agent/task"},
                    {"json",
                     {{"status", "done"},
                      {"ok", true},
                      {"reply", "好的"},
                      {"task_id", "task 7"},
                      {"steps", json::array({{{"step", "plan"}, {"message", "look"}}})}}}}}));

  const CommandReply reply =
      call("companion_send_message",
           {{"text", " 打开浏览器 "}, {"imagePaths", {" a.png", "  "}}, {"filePaths", nullptr}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The reply keys come out as ok, reply, steps, task_id. That is a different order from the one
  // the daemon sent.
  EXPECT_EQ(reply->dump(),
            R"({"ok":true,"reply":"好的","steps":[{"step":"plan","message":"look"}],)"
            R"("task_id":"task 7"})");

  // The announcement went to every window, with the text as sent.
  const auto events = m_app->events();
  ASSERT_EQ(events.size(), 1u);
  // An event with no target went to every window.
  EXPECT_FALSE(events[0].target.has_value());
  EXPECT_EQ(events[0].name, "companion-task");
  EXPECT_EQ(events[0].payload, json(" 打开浏览器 "));

  const json requests = daemon.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The body keys are sorted. The text keeps its spaces, " a.png" is trimmed to "a.png", the blank
  // path is dropped, and the null filePaths leaves no file_paths key.
  EXPECT_EQ(requests[0]["body"], R"({"async":true,"image_paths":["a.png"],"text":" 打开浏览器 "})");
  // The space in the task id is percent-encoded in the query string.
  EXPECT_EQ(requests[1]["path"], "/agent/task?task_id=task%207");
  const auto log = companion::agent_log_snapshot(500);
  ASSERT_EQ(log.size(), 2u);
  // The log entry uses the trimmed text, although the event and the request kept the spaces. The
  // task's steps are logged after it.
  EXPECT_EQ(log[0].message, "[text] 打开浏览器");
  EXPECT_EQ(log[1].step, "plan");
}

TEST_F(CompanionCommands, EventsAfterTheApplicationIsGoneAreDropped) {
  companion::testing::FakeDaemon daemon;
  ScopedEnv port("ZOVA_AGENT_DAEMON_PORT", std::to_string(daemon.port()));
  daemon.script(json::array({{{"method", "POST"},
                              {"path", "/voice/utterance"},
                              {"json", {{"ok", true}, {"reply", "r"}, {"task_id", "u1"}}}}}));
  std::weak_ptr<desktop::FakeApp> watched = m_app;
  // Both owners of the app are released, so the weak pointer must expire. The command then runs
  // with no application to emit to.
  m_context->app_handle.reset();
  m_app.reset();
  ASSERT_TRUE(watched.expired());

  const CommandReply reply = call("voice_process_utterance", {{"text", "hi"}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The command still answers with the daemon's reply even though its events have nowhere to go.
  EXPECT_EQ((*reply)["reply"], "r");
}

TEST_F(CompanionCommands, UtteranceEndsTheSpokenTurnInEveryWindow) {
  companion::testing::FakeDaemon daemon;
  ScopedEnv port("ZOVA_AGENT_DAEMON_PORT", std::to_string(daemon.port()));
  daemon.script(json::array({{{"method", "POST"},
                              {"path", "/voice/utterance"},
                              {"json", {{"ok", true}, {"reply", "r"}, {"task_id", " u1 "}}}}}));
  const CommandReply reply = call("voice_process_utterance", {{"text", "hi"}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  std::vector<std::string> names;
  // Both events are broadcasts, and they come in this order: chat done, then voice turn done.
  for (const auto& event : m_app->events()) {
    EXPECT_FALSE(event.target.has_value());
    names.push_back(event.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"companion-chat-done", "companion-voice-turn-done"}));
}

TEST_F(CompanionCommands, VoiceCommandsUseTheServiceJobs) {
  // Every ensure call now fails with this message. Both commands below must return that error
  // unchanged and call ensure exactly once each.
  m_jobs->ensure_result = fail("TTS 服务不可用，请检查网络或重启应用");
  struct Case {
    const char* command;
    json args;
  };
  const Case cases[] = {{"voice_call_start", json::object()}, {"tts_speak", {{"text", "hi"}}}};
  for (const auto& c : cases) {
    const int before = m_jobs->ensure_calls;
    const CommandReply reply = call(c.command, c.args);
    ASSERT_FALSE(reply.has_value()) << c.command;
    EXPECT_EQ(reply.error(), "TTS 服务不可用，请检查网络或重启应用") << c.command;
    EXPECT_EQ(m_jobs->ensure_calls, before + 1) << c.command;
  }
}

// Without the background services in the context nothing reaches a daemon
// port, and the calls say so.
TEST_F(CompanionCommands, DaemonCommandsNeedTheServices) {
  companion::testing::FakeDaemon daemon;
  ScopedEnv port("ZOVA_AGENT_DAEMON_PORT", std::to_string(daemon.port()));
  // Without service jobs, each command fails with not_available_text for its own name. The daemon
  // must record no request and the app must see no event.
  m_context->service_jobs.reset();
  const std::pair<const char*, json> cases[] = {
      {"companion_send_message", {{"text", "t"}}},
      {"voice_process_utterance", {{"text", "t"}}},
      {"voice_call_start", json::object()},
      {"voice_call_stop", json::object()},
      {"tts_speak", {{"text", "t"}}},
      {"tts_stop", json::object()},
      {"voice_tts_active", json::object()},
      {"companion_stt_start", {{"continuous", true}}},
      {"companion_stt_stop", json::object()},
      {"companion_stt_poll", json::object()},
      {"companion_relay_status", json::object()},
  };
  for (const auto& [command, args] : cases) {
    const CommandReply reply = call(command, args);
    ASSERT_FALSE(reply.has_value()) << command;
    EXPECT_EQ(reply.error(), not_available_text(command));
  }
  EXPECT_EQ(daemon.requests(), json::array());
  EXPECT_TRUE(m_app->events().empty());
}

}  // namespace
}  // namespace ruzo::shell
