/*
 * Tests dispatch_inbound_message, which turns one JSON message from the companion socket into zero
 * or more named events sent through an emitter. It may also add entries to the shared agent log
 * and write diagnostic lines to a sink. Because the agent log is process-wide, the fixture clears
 * it before and after every test, and the table test also clears it for each case. The other tests
 * cover messages that are ignored, error messages that only write a line, emitters that throw, the
 * voice-turn-done helper and the per-message diagnostic line.
 */
#include "companion/inbound.h"

#include <gtest/gtest.h>

#include "companion/agent_log.h"
#include "test_support.h"

namespace ruzo::companion {
namespace {

using nlohmann::json;
using testing::EventRecorder;
using testing::LineRecorder;

struct Expected {
  std::string event;
  json payload;
};

// log_entries is how many agent-log entries this message alone adds.
struct Case {
  std::string name;
  json message;
  std::vector<Expected> events;
  size_t log_entries;
};

class InboundTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_agent_log_entries(); }
  void TearDown() override { clear_agent_log_entries(); }
};

TEST_F(InboundTest, MessagesBecomeEventsAndLogEntries) {
  // There are three items, and the third is not an object. The array is passed through unchanged
  // and still yields one log entry per item, three in all.
  const json three_steps =
      json::array({{{"step", "a"}, {"message", "1"}}, {{"step", "b"}, {"message", "2"}}, 7});
  // Payloads are rebuilt from known fields only, with typed defaults. A field of the wrong type
  // becomes "", false or an empty array instead of passing through, so "ok": "true" gives false,
  // "interrupt": 1 gives false and a numeric message gives "". Unknown fields, such as extra or
  // the text on voice.tts.end, are dropped. Missing fields default to channel "text",
  // remaining_sec null and already_stopped false.
  const Case cases[] = {
      {"chat.done with string ok",
       {{"type", "chat.done"}, {"ok", "true"}},
       {{"companion-chat-done", {{"message_id", ""}, {"utterance_id", ""}, {"ok", false}}}},
       0},
      {"chat.done",
       {{"type", "chat.done"},
        {"message_id", "m"},
        {"utterance_id", "u"},
        {"ok", true},
        {"extra", 1}},
       {{"companion-chat-done", {{"message_id", "m"}, {"utterance_id", "u"}, {"ok", true}}}},
       0},
      {"chat.steps without array",
       {{"type", "chat.steps"}, {"message_id", "m1"}, {"steps", "x"}},
       {{"companion-chat-steps", {{"task_id", "m1"}, {"steps", json::array()}}}},
       0},
      {"chat.steps missing",
       {{"type", "chat.steps"}, {"message_id", "m1"}},
       {{"companion-chat-steps", {{"task_id", "m1"}, {"steps", json::array()}}}},
       0},
      {"chat.steps with three items",
       {{"type", "chat.steps"}, {"message_id", "m2"}, {"steps", three_steps}},
       {{"companion-chat-steps", {{"task_id", "m2"}, {"steps", three_steps}}}},
       3},
      {"voice.speak",
       {{"type", "voice.speak"},
        {"text", "hi"},
        {"final", true},
        {"interrupt", 1},
        {"speak_id", "s"}},
       {{"companion-voice-speak",
         {{"text", "hi"},
          {"final", true},
          {"interrupt", false},
          {"utterance_id", ""},
          {"speak_id", "s"}}}},
       0},
      {"mkflow.done",
       {{"type", "mkflow.done"}, {"ok", true}, {"flow", "f"}, {"message", 3}},
       {{"companion-mkflow-done", {{"ok", true}, {"flow", "f"}, {"message", ""}}}},
       0},
      {"voice.tts.end",
       {{"type", "voice.tts.end"}, {"text", "x"}},
       {{"companion-voice-tts-end", json::object()}},
       0},
      {"task.progress",
       {{"type", "task.progress"}, {"task_id", "t"}, {"step", "tool"}, {"message", "调用 grep x"}},
       {{"companion-task-progress",
         {{"task_id", "t"}, {"step", "tool"}, {"message", "调用 grep x"}}},
        {"companion-agent-log", {{"task_id", "t"}, {"step", "tool"}, {"message", "调用 grep x"}}}},
       1},
      {"voice.tts.start",
       {{"type", "voice.tts.start"}, {"text", "say"}},
       {{"companion-voice-tts-start", {{"text", "say"}}}},
       0},
      {"voice.turn.done",
       {{"type", "voice.turn.done"}, {"utterance_id", "u"}, {"ok", true}, {"reply", "r"}},
       {{"companion-voice-turn-done", {{"utterance_id", "u"}, {"ok", true}, {"reply", "r"}}}},
       0},
      {"mkflow.recording",
       {{"type", "mkflow.recording"}, {"active", true}, {"name", "n"}, {"mode", "trace"}},
       {{"companion-mkflow-recording",
         {{"active", true}, {"name", "n"}, {"mode", "trace"}, {"already_stopped", false}}}},
       0},
      {"agent.wait.state with remaining_sec",
       {{"type", "agent.wait.state"}, {"waiting", true}, {"remaining_sec", 12.5}},
       {{"companion-agent-wait", {{"waiting", true}, {"remaining_sec", 12.5}}}},
       0},
      {"agent.wait.state without remaining_sec",
       {{"type", "agent.wait.state"}},
       {{"companion-agent-wait", {{"waiting", false}, {"remaining_sec", nullptr}}}},
       0},
      {"agent.task.started without channel",
       {{"type", "agent.task.started"}, {"task_id", "t2"}, {"text", "hello"}},
       {{"companion-agent-started", {{"task_id", "t2"}, {"text", "hello"}, {"channel", "text"}}}},
       1},
      {"agent.task.started with channel",
       {{"type", "agent.task.started"}, {"task_id", "t3"}, {"text", "hi"}, {"channel", "voice"}},
       {{"companion-agent-started", {{"task_id", "t3"}, {"text", "hi"}, {"channel", "voice"}}}},
       1},
      {"voice.utterance.accepted",
       {{"type", "voice.utterance.accepted"},
        {"utterance_id", "u"},
        {"ok", false},
        {"error", "busy"}},
       {{"companion-voice-utterance-accepted",
         {{"utterance_id", "u"}, {"ok", false}, {"error", "busy"}}}},
       0},
      {"automation.consent.request",
       {{"type", "automation.consent.request"},
        {"request_id", "r"},
        {"scope", "s"},
        {"tool", "t"},
        {"message", "m"}},
       {{"companion-automation-consent",
         {{"request_id", "r"}, {"scope", "s"}, {"tool", "t"}, {"message", "m"}}}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is cleared for each case so the count below reflects only this message.
    clear_agent_log_entries();
    EventRecorder recorder;
    dispatch_inbound_message(recorder.emitter(), c.message);
    const auto events = recorder.events();
    // ASSERT ends the case when the counts differ, so indexing c.events below stays in range.
    ASSERT_EQ(events.size(), c.events.size());
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].first, c.events[i].event);
      EXPECT_EQ(events[i].second, c.events[i].payload);
    }
    // 500 is above any count here, so the snapshot returns every entry.
    EXPECT_EQ(agent_log_snapshot(500).size(), c.log_entries);
  }
}

TEST_F(InboundTest, StartedTaskIsLoggedWithItsChannel) {
  // A null emitter still logs. The entry's message is the channel in brackets (text by default),
  // followed by the text.
  dispatch_inbound_message(nullptr,
                           {{"type", "agent.task.started"}, {"task_id", "t"}, {"text", "hello"}});
  const auto entries = agent_log_snapshot(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "[text] hello");
}

TEST_F(InboundTest, IgnoresWhatIsNotAKnownMessage) {
  // Type matching is exact and case-sensitive. A non-string type, a missing type, or a message
  // that is not an object produces no event, no line and no log entry.
  const json ignored[] = {
      {{"type", "tool.invoke"}}, {{"type", "Chat.Done"}}, {{"type", 5}}, {{"text", "no type"}},
      json::array({1, 2}),       json("chat.done"),       json(nullptr),
  };
  for (const auto& message : ignored) {
    EventRecorder recorder;
    LineRecorder lines;
    dispatch_inbound_message(recorder.emitter(), message, lines.sink());
    EXPECT_TRUE(recorder.events().empty()) << message.dump();
    EXPECT_TRUE(lines.lines().empty()) << message.dump();
  }
  EXPECT_TRUE(agent_log_snapshot(500).empty());
}

TEST_F(InboundTest, ErrorMessagesOnlyWriteALine) {
  // The line reads "error <code>: <message>". A non-string code and a missing message each become
  // empty, which leaves "error : ".
  const std::pair<json, std::string> cases[] = {
      {{{"type", "error"}, {"code", "E1"}, {"message", "broken"}},
       "[companion-socket] error E1: broken"},
      {{{"type", "error"}, {"code", 7}}, "[companion-socket] error : "},
  };
  for (const auto& [message, line] : cases) {
    EventRecorder recorder;
    LineRecorder lines;
    dispatch_inbound_message(recorder.emitter(), message, lines.sink());
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_EQ(lines.lines(), std::vector<std::string>{line});
  }
}

TEST_F(InboundTest, EmitterFailuresAreSwallowed) {
  int calls = 0;
  // This emitter throws on every call. Dispatch still returns normally, and task.progress still
  // makes its second emit, so a failure on one event does not stop the next.
  EmitFn throwing = [&](std::string_view, const json&) {
    ++calls;
    throw std::runtime_error("window gone");
  };
  dispatch_inbound_message(throwing, {{"type", "task.progress"}, {"task_id", "t"}});
  EXPECT_EQ(calls, 2);
}

TEST_F(InboundTest, VoiceTurnDoneEmitsTwoEventsForATrimmedId) {
  EventRecorder recorder;
  // An id that is blank after trimming sends nothing.
  emit_voice_turn_done(recorder.emitter(), " \t ", true, "x");
  EXPECT_TRUE(recorder.events().empty());
  // The trimmed id, 42, fills both message_id and utterance_id of chat-done, which is sent first;
  // the reply keeps its blanks.
  emit_voice_turn_done(recorder.emitter(), "  42 ", false, " reply ");
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "companion-chat-done");
  EXPECT_EQ(events[0].second, (json{{"message_id", "42"}, {"utterance_id", "42"}, {"ok", false}}));
  EXPECT_EQ(events[1].first, "companion-voice-turn-done");
  EXPECT_EQ(events[1].second, (json{{"utterance_id", "42"}, {"ok", false}, {"reply", " reply "}}));
}

TEST_F(InboundTest, DiagnosticLineNamesTheUtterance) {
  // The line names utterance_id, or message_id when that is the only id, as with chat.done. A
  // non-string utterance_id leaves the name empty instead of falling back to message_id.
  // chat.steps and non-objects give no line.
  const std::pair<json, std::optional<std::string>> cases[] = {
      {{{"type", "voice.turn.done"}, {"utterance_id", "u1"}, {"message_id", "m1"}},
       "[companion-socket] inbound voice.turn.done utterance=u1"},
      {{{"type", "chat.done"}, {"message_id", "m1"}},
       "[companion-socket] inbound chat.done utterance=m1"},
      {{{"type", "voice.utterance.accepted"}, {"utterance_id", 3}, {"message_id", "m"}},
       "[companion-socket] inbound voice.utterance.accepted utterance="},
      {{{"type", "chat.steps"}, {"message_id", "m1"}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& [message, line] : cases) {
    EXPECT_EQ(inbound_diagnostic_line(message), line) << message.dump();
  }
}

}  // namespace
}  // namespace ruzo::companion
