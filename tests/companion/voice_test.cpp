/*
 * Tests the voice commands that reach the agent daemon over HTTP, using a FakeDaemon scripted with
 * canned answers and found through ZOVA_AGENT_DAEMON_PORT. voice_call_start is driven with a
 * FakeServiceJobs whose counters and injected results show three things: it calls ensure first, it
 * restarts once only when the daemon is unreachable, and it passes failures through as text. The
 * VoiceDaemonTest fixture starts one daemon per test and resets it between cases. It then compares
 * the request bodies the daemon recorded with the values parsed from its answers.
 */
#include "companion/voice.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/env.h"
#include "fake_service_jobs.h"
#include "test_support.h"

namespace ruzo::companion {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::FakeDaemon;
using testing::FakeServiceJobs;

// A 1 ms pause keeps the restart path fast.
const VoiceCallOptions FAST_RESTART{.restart_pause = 1ms};

TEST(VoiceCallStartTest, RestartsOnceWhenTheDaemonIsDown) {
  // Nothing listens on this port until on_restart starts a daemon there, so the first attempt
  // fails and forces the single restart.
  const uint16_t port = testing::free_port();
  ScopedEnv env("ZOVA_AGENT_DAEMON_PORT", std::to_string(port));
  std::unique_ptr<FakeDaemon> daemon;
  FakeServiceJobs services;
  services.on_restart = [&] {
    daemon = std::make_unique<FakeDaemon>(port);
    // Scripting inside the restart callback makes the route exist before voice_call_start tries
    // again.
    daemon->script(
        json::array({{{"method", "POST"}, {"path", "/voice/start"}, {"json", {{"ok", true}}}}}));
  };
  auto started = voice_call_start(services, FAST_RESTART);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(services.ensure_calls, 1);
  EXPECT_EQ(services.restart_calls, 1);
  const json requests = daemon->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The daemon records the raw body text, so this compares exact bytes.
  EXPECT_EQ(requests[0]["body"], R"({"background_listen":false})");
}

TEST(VoiceCallStartTest, Failures) {
  struct Case {
    std::string name;
    json routes;  // null: no daemon at all
    bool ensure_throws;
    Result<void> ensure;
    Result<void> restart;
    std::string error_prefix;
    int restarts;
    size_t requests;
  };
  const json server_error =
      json::array({{{"method", "POST"}, {"path", "/voice/start"}, {"status", 500}}});
  // Only an unreachable daemon triggers a restart. An HTTP 500 is returned without one, a failing
  // or throwing ensure stops before any request, and with no daemon a restart is tried once
  // whether or not it succeeds.
  const Case cases[] = {
      {"server error: no restart",
       server_error,
       false,
       {},
       {},
       "Daemon HTTP /voice/start 500 Internal Server Error",
       0,
       1},
      {"TTS not available",
       server_error,
       false,
       fail("TTS 服务不可用，请检查网络或重启应用"),
       {},
       "TTS 服务不可用，请检查网络或重启应用",
       0,
       0},
      {"TTS job throws", server_error, true, {}, {}, "internal task error: boom", 0, 0},
      {"daemon stays down",
       nullptr,
       false,
       {},
       {},
       "Agent 服务不可用，请确认后台 Daemon 已启动：",
       1,
       0},
      {"restart fails", nullptr, false, {}, fail("start failed"), "start failed", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakeDaemon> daemon;
    // With no routes no daemon starts, so this free port refuses connections.
    uint16_t port = testing::free_port();
    if (!c.routes.is_null()) {
      daemon = std::make_unique<FakeDaemon>();
      daemon->script(c.routes);
      port = daemon->port();
    }
    ScopedEnv env("ZOVA_AGENT_DAEMON_PORT", std::to_string(port));
    FakeServiceJobs services;
    services.ensure_throws = c.ensure_throws;
    services.ensure_result = c.ensure;
    services.restart_result = c.restart;
    auto started = voice_call_start(services, FAST_RESTART);
    ASSERT_FALSE(started);
    // Only the prefix is compared, so detail appended after it does not matter.
    EXPECT_TRUE(started.error().starts_with(c.error_prefix)) << started.error();
    EXPECT_EQ(services.restart_calls, c.restarts);
    // Counts are checked only when a daemon ran; 0 shows that ensure failed before anything was
    // sent.
    if (daemon) {
      EXPECT_EQ(daemon->requests().size(), c.requests);
    }
  }
}

class VoiceDaemonTest : public ::testing::Test {
 protected:
  // m_daemon is declared before m_port, so its chosen port is known when the variable is set.
  FakeDaemon m_daemon;
  ScopedEnv m_port{"ZOVA_AGENT_DAEMON_PORT", std::to_string(m_daemon.port())};
};

TEST_F(VoiceDaemonTest, UtteranceEndsTheSpokenTurn) {
  struct Case {
    json answer;
    size_t events;
  };
  // A reply with a task_id yields two events and one without yields none; the reply text is
  // returned either way.
  const Case cases[] = {
      {{{"ok", true}, {"reply", "answer"}, {"task_id", " u1 "}}, 2},
      {{{"ok", true}, {"reply", "answer"}}, 0},
  };
  for (const auto& c : cases) {
    // Reset per case so requests()[0] is this case's request.
    m_daemon.reset();
    m_daemon.script(
        json::array({{{"method", "POST"}, {"path", "/voice/utterance"}, {"json", c.answer}}}));
    EventRecorder events;
    auto reply = voice_process_utterance(events.emitter(), " hi ", PathList{{" a.png", "  "}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->reply, "answer");
    EXPECT_EQ(events.events().size(), c.events);
    // Image paths are trimmed and blank ones dropped, while the text is sent untrimmed with speak
    // true.
    EXPECT_EQ(m_daemon.requests()[0]["body"],
              R"({"image_paths":["a.png"],"speak":true,"text":" hi "})");
  }
  m_daemon.reset();
  m_daemon.script(
      json::array({{{"method", "POST"}, {"path", "/voice/utterance"}, {"status", 502}}}));
  EventRecorder events;
  // A non-2xx status becomes an error naming the path and status, and nothing is emitted.
  EXPECT_EQ(voice_process_utterance(events.emitter(), "x", std::nullopt).error(),
            "Daemon HTTP /voice/utterance 502 Bad Gateway");
  EXPECT_TRUE(events.events().empty());
}

TEST_F(VoiceDaemonTest, TtsActiveOnlyForLiteralTrue) {
  // Only a JSON boolean true counts. A missing key, the string "true" or a non-object answer gives
  // false without failing.
  const std::pair<json, bool> cases[] = {
      {{{"active", true}}, true},
      {json::object(), false},
      {{{"active", "true"}}, false},
      {json::array({true}), false},
  };
  for (const auto& [answer, active] : cases) {
    m_daemon.reset();
    m_daemon.script(
        json::array({{{"method", "GET"}, {"path", "/voice/tts/status"}, {"json", answer}}}));
    auto result = voice_tts_active();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, active) << answer.dump();
  }
}

TEST_F(VoiceDaemonTest, ForwardingCommandsSendTheirBodies) {
  m_daemon.script(json::array({
      {{"method", "POST"}, {"path", "/voice/stt/start"}, {"json", {{"started", 1}}}},
      {{"method", "POST"}, {"path", "/voice/stt/stop"}, {"json", "stopped"}},
      {{"method", "GET"}, {"path", "/voice/stt/poll"}, {"json", {{"text", "abc"}}}},
      {{"method", "POST"}, {"path", "/voice/stop"}, {"json", json::object()}},
      {{"method", "POST"}, {"path", "/voice/tts/stop"}, {"json", json::object()}},
  }));
  // On a failed reply this records the failure and returns a null value, so the comparison fails
  // instead of dereferencing an error.
  const auto value = [](const Result<JsonText>& reply) {
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *parse_ordered_json(reply->text()) : nlohmann::ordered_json();
  };
  EXPECT_EQ(value(companion_stt_start(true)), (nlohmann::ordered_json{{"started", 1}}));
  EXPECT_EQ(value(companion_stt_stop()), nlohmann::ordered_json("stopped"));
  EXPECT_EQ(value(companion_stt_poll()), (nlohmann::ordered_json{{"text", "abc"}}));
  EXPECT_TRUE(voice_call_stop());
  EXPECT_TRUE(tts_stop());
  const json requests = m_daemon.requests();
  ASSERT_EQ(requests.size(), 5u);
  // companion_stt_start(true) sends continuous true with language zh-CN, and the parameterless
  // commands send "{}". Requests are kept in call order, so index 3 is voice_call_stop and index 4
  // is tts_stop.
  EXPECT_EQ(requests[0]["body"], R"({"continuous":true,"language":"zh-CN"})");
  EXPECT_EQ(requests[1]["body"], "{}");
  EXPECT_EQ(requests[3]["path"], "/voice/stop");
  EXPECT_EQ(requests[4]["body"], "{}");
}

// companion_online "yes" is not a boolean and becomes false, while watch_remaining_sec is copied
// as given.
TEST_F(VoiceDaemonTest, RelayStatusFromHealth) {
  m_daemon.script(json::array({{{"method", "GET"},
                                {"path", "/health"},
                                {"json",
                                 {{"ok", true},
                                  {"agent",
                                   {{"cursor_online", true},
                                    {"companion_online", "yes"},
                                    {"cursor_waiting", true},
                                    {"watch_remaining_sec", 12.5}}}}}}}));
  // Written in the record's declared key order, not in byte order.
  EXPECT_EQ(companion_relay_status()->dump(),
            R"({"ok":true,"cursor_online":true,"companion_online":false,"cursor_waiting":true,)"
            R"("watch_remaining_sec":12.5})");
  // Each field takes its value here when its source is missing or has the wrong type; e.g. an
  // array, or {"ok":"true","agent":3}, gives all defaults.
  const std::string defaults =
      R"({"ok":false,"cursor_online":false,"companion_online":false,"cursor_waiting":false,)"
      R"("watch_remaining_sec":null})";
  // The last case shows that watch_remaining_sec passes through even as a string and that
  // cursor_waiting is read from agent even when ok is false.
  const std::pair<json, std::string> cases[] = {
      {json::array(), defaults},
      {{{"ok", "true"}, {"agent", 3}}, defaults},
      {{{"ok", true}},
       R"({"ok":true,"cursor_online":false,"companion_online":false,"cursor_waiting":false,)"
       R"("watch_remaining_sec":null})"},
      {{{"ok", false}, {"agent", {{"watch_remaining_sec", "soon"}, {"cursor_waiting", true}}}},
       R"({"ok":false,"cursor_online":false,"companion_online":false,"cursor_waiting":true,)"
       R"("watch_remaining_sec":"soon"})"},
  };
  for (const auto& [health, expected] : cases) {
    EXPECT_EQ(relay_status_from_health(health).dump(), expected) << health.dump();
  }
}

TEST(VoiceUnreachableTest, TtsActiveFailsInsteadOfAnsweringFalse) {
  // With nothing listening on this port, voice_tts_active fails with the prefix checked below
  // instead of returning false.
  ScopedEnv port("ZOVA_AGENT_DAEMON_PORT", std::to_string(testing::free_port()));
  auto result = voice_tts_active();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Agent 服务不可用")) << result.error();
}

}  // namespace
}  // namespace ruzo::companion
