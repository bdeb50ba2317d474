#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "companion/agent_log.h"
#include "companion/line_reader.h"
#include "companion/socket_commands.h"
#include "companion/socket_config.h"
#include "companion/socket_manager.h"
#include "core/env.h"
#include "desktop/payload_budget.h"
#include "loopback_listener.h"
#include "test_support.h"

namespace ruzo::companion {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::FakeSocketServer;
using testing::LineRecorder;
using testing::TempDir;

TEST(SocketConfigTest, SectionRules) {
  struct Case {
    json section;
    std::string host;
    uint16_t port;
  };
  const Case cases[] = {
      {{{"token", "t"}}, "127.0.0.1", 18765},
      {{{"token", "t"}, {"port", 9000}}, "127.0.0.1", 9000},
      {{{"token", "t"}, {"port", 9000.5}}, "127.0.0.1", 18765},
      {{{"token", "t"}, {"port", -1}}, "127.0.0.1", 18765},
      {{{"token", "t"}, {"port", "9000"}}, "127.0.0.1", 18765},
      {{{"token", "t"}, {"port", 70000}}, "127.0.0.1", 18765},
      {{{"token", "t"}, {"port", 0}}, "127.0.0.1", 18765},
      {{{"token", "t"}, {"host", 5}}, "127.0.0.1", 18765},
      {{{"token", "t"}, {"host", ""}}, "", 18765},
      {{{"token", "t"}, {"host", "localhost"}, {"port", 65535}}, "localhost", 65535},
  };
  for (const auto& c : cases) {
    auto config = socket_config_from_section(c.section);
    ASSERT_TRUE(config) << c.section.dump();
    EXPECT_EQ(config->host, c.host) << c.section.dump();
    EXPECT_EQ(config->port, c.port) << c.section.dump();
    EXPECT_EQ(config->token, "t");
  }
  const json missing_token[] = {
      json::object(), {{"token", ""}}, {{"token", 5}}, json(nullptr), json("x")};
  for (const auto& section : missing_token) {
    EXPECT_EQ(socket_config_from_section(section).error(), "missing socket.token in config")
        << section.dump();
  }
}

TEST(SocketConfigTest, ReadsTheFileUnderTheHomeFolder) {
  TempDir home;
  std::filesystem::create_directories(home.path() / ".ruzo-vuzuz");
  const auto file = home.path() / ".ruzo-vuzuz" / "config.json";
  EXPECT_EQ(load_socket_config_from(home.path().string()).error(),
            "read config: No such file or directory (os error 2)");
  testing::write_file(file, "{\"socket\": ");
  EXPECT_TRUE(load_socket_config_from(home.path().string()).error().starts_with("parse config: "));
  testing::write_file(file, R"({"socket": {"token": "abc", "port": 4000}})");
  EXPECT_EQ(load_socket_config_from(home.path().string())->port, 4000);
  // NUL bytes a crash left after the settings are padding; one inside them
  // is not.
  testing::write_file(file,
                      R"({"socket": {"token": "padded", "port": 4001}})" + std::string(64, '\0'));
  const auto padded = load_socket_config_from(home.path().string());
  ASSERT_TRUE(padded) << padded.error();
  EXPECT_EQ(padded->token, "padded");
  testing::write_file(file, std::string("{\"socket\": {\"token\": \"a\0b\"}}", 28));
  EXPECT_EQ(load_socket_config_from(home.path().string()).error(),
            "parse config: unexpected NUL byte at line 1 column 24");
  testing::write_file(file, R"({"socket": {"token": "abc", "port": 4000}})");

  {
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv profile("USERPROFILE", home.path().string());
    EXPECT_EQ(load_socket_config()->token, "abc");
  }
  {
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv no_profile("USERPROFILE", std::nullopt);
    EXPECT_EQ(load_socket_config().error(), "HOME not set");
  }
}

TEST(SocketConfigTest, RefusesWhatIsNoRegularFile) {
  TempDir home;
  const auto folder = home.path() / ".ruzo-vuzuz";
  std::filesystem::create_directories(folder);
  const auto file = folder / "config.json";
  // A FIFO nobody writes to would block a plain open for ever.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(load_socket_config_from(home.path().string()).error(),
            "read config: Invalid argument (os error 22)");
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_EQ(load_socket_config_from(home.path().string()).error(),
            "read config: Is a directory (os error 21)");
}

class LineReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds), 0);
  }
  void TearDown() override {
    ::close(m_fds[0]);
    if (m_fds[1] >= 0) {
      ::close(m_fds[1]);
    }
  }
  // Sends the bytes and closes the writing end, so the reader sees the end.
  void send_and_close(const std::string& bytes) {
    ASSERT_TRUE(write_all(m_fds[1], bytes));
    ::close(m_fds[1]);
    m_fds[1] = -1;
  }
  int m_fds[2] = {-1, -1};
};

TEST_F(LineReaderTest, FramesLines) {
  const std::string long_text(9000, 'x');
  send_and_close("\n   \n{\"a\":1}\r\n\t\n{\"t\":\"" + long_text + "\"}\n[1,2]\n\"last\"");
  LineReader reader(m_fds[0]);
  EXPECT_EQ(*reader.read_json_line(), (json{{"a", 1}}));
  EXPECT_EQ(reader.read_json_line()->at("t").get<std::string>().size(), 9000u);
  EXPECT_EQ(*reader.read_json_line(), json::array({1, 2}));
  EXPECT_EQ(*reader.read_json_line(), json("last"));
  EXPECT_EQ(reader.read_json_line().error(), "socket closed");
}

// Whether the next line can be read without waiting on the socket: blank
// lines do not count, since the reads skip them.
TEST_F(LineReaderTest, TellsWhetherAWholeLineIsBuffered) {
  struct Case {
    std::string bytes;
    std::vector<bool> after_each_read;  // after the first read, the second, ...
  };
  const Case cases[] = {
      {"{\"a\":1}\n{\"b\":2}\n", {true, false}},
      {"{\"a\":1}\n{\"b\":", {false}},
      {"{\"a\":1}\n  \r\n\t\n", {false}},
      {"{\"a\":1}\n \u3000 \n{\"b\":2}\n", {true, false}},
      {"{\"a\":1}\n\n  [1]\n", {true, false}},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_TRUE(write_all(fds[1], c.bytes));
    LineReader reader(fds[0]);
    for (size_t i = 0; i < c.after_each_read.size(); ++i) {
      ASSERT_TRUE(reader.read_json_line()) << c.bytes;
      EXPECT_EQ(reader.has_buffered_line(), c.after_each_read[i]) << c.bytes << " read " << i;
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST_F(LineReaderTest, RefusesBadLines) {
  struct Case {
    std::string bytes;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"not json\n", "json parse: "},
      {"{\"a\":\"\xff\"}\n", "socket read: stream did not contain valid UTF-8"},
      {std::string(200, ' ') + std::string(200, 'a') + "\n",
       "socket read: line longer than 16 MiB"},
      {std::string(129, '[') + std::string(129, ']') + "\n", "json parse: "},
      {"", "socket closed"},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_TRUE(write_all(fds[1], c.bytes));
    ::close(fds[1]);
    LineReader reader(fds[0], 300);
    auto value = reader.read_json_line();
    ASSERT_FALSE(value) << c.bytes.substr(0, 40);
    EXPECT_TRUE(value.error().starts_with(c.error_prefix)) << value.error();
    ::close(fds[0]);
  }
}

// A manager against the stand-in server, with millisecond back-off steps.
struct ManagerFixture {
  explicit ManagerFixture(FakeSocketServer& server, std::string token = "test-token",
                          std::chrono::milliseconds long_connection = 3s)
      : state(std::make_shared<SocketState>()),
        manager(state, events.emitter(),
                SocketManagerOptions{
                    .backoff_unit = 1ms,
                    .long_connection = long_connection,
                    .load_config =
                        [port = server.port(), token] {
                          return Result<SocketConfig>(SocketConfig{"127.0.0.1", port, token});
                        },
                    .log = lines.sink()}) {}
  EventRecorder events;
  LineRecorder lines;
  std::shared_ptr<SocketState> state;
  SocketManager manager;
};

bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

TEST(SocketManagerTest, RegistersAndQueuesCommandLines) {
  FakeSocketServer server({"--token", "test-token"});
  ManagerFixture fixture(server);
  EXPECT_FALSE(companion_socket_status(*fixture.state));
  EXPECT_EQ(companion_voice_stt(*fixture.state, false, "hello").error(),
            "companion socket offline");

  fixture.manager.start();
  ASSERT_TRUE(server.control({{"cmd", "wait_registered"}, {"count", 1}})["ok"].get<bool>());
  ASSERT_TRUE(testing::wait_until([&] { return companion_socket_status(*fixture.state); }));

  // The answers keep their declared key order.
  EXPECT_EQ(companion_voice_stt(*fixture.state, false, "  hello \n")->dump(),
            R"({"ok":true,"partial":false})");
  EXPECT_EQ(companion_voice_stt(*fixture.state, true, "hi")->dump(),
            R"({"ok":true,"partial":true})");
  EXPECT_EQ(companion_voice_speak_done(*fixture.state, " s1 ")->dump(),
            R"({"ok":true,"speak_id":"s1"})");
  EXPECT_EQ(companion_automation_consent_response(*fixture.state, " r1", true)->dump(),
            R"({"ok":true,"request_id":"r1","granted":true})");
  const std::pair<Result<nlohmann::ordered_json>, std::string> refused[] = {
      {companion_voice_stt(*fixture.state, true, " \u3000 "), "empty text"},
      {companion_voice_speak_done(*fixture.state, "  "), "speak_id required"},
      {companion_automation_consent_response(*fixture.state, "", false), "request_id required"},
  };
  for (const auto& [result, error] : refused) {
    EXPECT_EQ(result.error(), error);
  }

  const auto received = server.received(6);
  EXPECT_EQ(received,
            (std::vector<std::string>{
                R"({"token":"test-token","type":"auth"})",
                R"({"role":"companion","type":"agent.register"})",
                R"({"confidence":0.9,"text":"hello","type":"voice.stt.final"})",
                R"({"confidence":0.9,"text":"hi","type":"voice.stt.partial"})",
                R"({"speak_id":"s1","type":"voice.speak.done"})",
                R"({"granted":true,"request_id":"r1","type":"automation.consent.response"})",
            }));
  EXPECT_TRUE(has_line(fixture.lines.lines(),
                       "[companion-socket] connected 127.0.0.1:" + std::to_string(server.port())));
}

TEST(SocketManagerTest, KeepsPushesThatShareTheRegistrationSegment) {
  FakeSocketServer server({"--after-register", R"({"type":"voice.tts.start","text":"a"})",
                           "--after-register",
                           R"({"type":"chat.done","message_id":"m7","ok":true})"});
  ManagerFixture fixture(server);
  fixture.manager.start();
  ASSERT_TRUE(fixture.events.wait_for_count(2));
  const auto events = fixture.events.events();
  EXPECT_EQ(events[0].first, "companion-voice-tts-start");
  EXPECT_EQ(events[1].first, "companion-chat-done");
  EXPECT_EQ(events[1].second["message_id"], "m7");
  EXPECT_TRUE(fixture.lines.wait_for([](const auto& lines) {
    return has_line(lines, "[companion-socket] inbound chat.done utterance=m7");
  }));
}

// With a many-events emitter, the pushes one read brings are handed over
// together and in order; a push that comes on its own later is not held back
// waiting for more.
TEST(SocketManagerTest, HandsOverThePushesOfOneReadTogether) {
  FakeSocketServer server;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::string>> handed;
  auto state = std::make_shared<SocketState>();
  SocketManager manager(
      state, [](std::string_view, const json&) { ADD_FAILURE() << "emitted one by one"; },
      SocketManagerOptions{.backoff_unit = 1ms,
                           .load_config =
                               [port = server.port()] {
                                 return Result<SocketConfig>(
                                     SocketConfig{"127.0.0.1", port, "test-token"});
                               },
                           .log = [](std::string_view) {},
                           .emit_many =
                               [&](std::vector<Emitted> events, std::stop_token) {
                                 std::vector<std::string> texts;
                                 for (const Emitted& e : events) {
                                   texts.push_back(e.event + ":" + e.payload_json);
                                 }
                                 std::lock_guard lock(mutex);
                                 handed.push_back(std::move(texts));
                                 changed.notify_all();
                               }});
  manager.start();
  ASSERT_TRUE(server.control({{"cmd", "wait_registered"}, {"count", 1}})["ok"].get<bool>());
  const auto wait_for_batches = [&](size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return handed.size() >= count; });
  };

  std::string pushed;
  for (int n = 0; n < 3; ++n) {
    pushed += json{{"type", "voice.tts.start"}, {"text", std::to_string(n)}}.dump() + "\n";
  }
  pushed += "\n";  // a trailing blank line holds nothing back
  ASSERT_TRUE(server.control({{"cmd", "push"}, {"data", pushed}})["ok"].get<bool>());
  ASSERT_TRUE(wait_for_batches(1));
  ASSERT_TRUE(server.control({{"cmd", "push"}, {"data", R"({"type":"voice.tts.end"})"
                                                           "\n"}})["ok"]
                  .get<bool>());
  ASSERT_TRUE(wait_for_batches(2));
  manager.stop();
  std::lock_guard lock(mutex);
  EXPECT_EQ(handed, (std::vector<std::vector<std::string>>{
                        {R"(companion-voice-tts-start:{"text":"0"})",
                         R"(companion-voice-tts-start:{"text":"1"})",
                         R"(companion-voice-tts-start:{"text":"2"})"},
                        {"companion-voice-tts-end:{}"}}));
}

// The program's delivery holds the reader while the pages hold too many
// payload bytes; stop() joins that reader, so it must let the wait go.
TEST(SocketManagerTest, StopReleasesAReaderWaitingForThePagesToMakeRoom) {
  FakeSocketServer server;
  desktop::PayloadBudget budget(1);
  budget.hold(1);  // the pages hold all they may and fetch nothing
  std::atomic<int> delivered = 0;
  auto state = std::make_shared<SocketState>();
  SocketManager manager(
      state, nullptr,
      SocketManagerOptions{
          .backoff_unit = 1ms,
          .load_config =
              [port = server.port()] {
                return Result<SocketConfig>(SocketConfig{"127.0.0.1", port, "test-token"});
              },
          .log = [](std::string_view) {},
          .emit_many =
              [&](std::vector<Emitted>, std::stop_token stop) {
                if (budget.wait_for_room(std::move(stop))) ++delivered;
              }});
  manager.start();
  ASSERT_TRUE(server.control({{"cmd", "wait_registered"}, {"count", 1}})["ok"].get<bool>());
  const json push{{"cmd", "push"}, {"data", "{\"type\":\"voice.tts.end\"}\n"}};
  ASSERT_TRUE(server.control(push)["ok"].get<bool>());
  ASSERT_TRUE(testing::wait_until([&] { return budget.waiting() == 1; }));

  auto stopped = std::async(std::launch::async, [&] { manager.stop(); });
  const bool returned = stopped.wait_for(30s) == std::future_status::ready;
  if (!returned) budget.close();  // the test fails instead of hanging
  EXPECT_TRUE(returned) << "stop() waited for a reader held by the full budget";
  stopped.get();
  EXPECT_EQ(delivered, 0);
  EXPECT_EQ(budget.waiting(), 0);
  EXPECT_FALSE(companion_socket_status(*state));
}

TEST(SocketManagerTest, ReadsLongLinesAndSkipsBlankOnes) {
  FakeSocketServer server;
  ManagerFixture fixture(server);
  fixture.manager.start();
  ASSERT_TRUE(server.control({{"cmd", "wait_registered"}, {"count", 1}})["ok"].get<bool>());
  const std::string text(9000, 'z');
  const std::string pushed = "\n  \n" + json{{"type", "voice.tts.start"}, {"text", text}}.dump() +
                             "\r\n" + R"({"type":"voice.tts.end"})" + "\n";
  ASSERT_TRUE(server.control({{"cmd", "push"}, {"data", pushed}})["ok"].get<bool>());
  ASSERT_TRUE(fixture.events.wait_for_count(2));
  const auto events = fixture.events.events();
  EXPECT_EQ(events[0].second["text"].get<std::string>(), text);
  EXPECT_EQ(events[1].first, "companion-voice-tts-end");
}

TEST(SocketManagerTest, GoesOfflineWhenTheReadFailsAndReconnects) {
  FakeSocketServer server;
  ManagerFixture fixture(server);
  fixture.manager.start();
  ASSERT_TRUE(server.control({{"cmd", "wait_registered"}, {"count", 1}})["ok"].get<bool>());
  ASSERT_TRUE(testing::wait_until([&] { return companion_socket_status(*fixture.state); }));

  // A malformed line ends the connection; the sender goes with it.
  ASSERT_TRUE(
      server.control({{"cmd", "set"}, {"auth_reply", {{"type", "error"}}}})["ok"].get<bool>());
  ASSERT_TRUE(server.control({{"cmd", "push"}, {"data", "not json\n"}})["ok"].get<bool>());
  ASSERT_TRUE(testing::wait_until([&] { return !companion_socket_status(*fixture.state); }));
  EXPECT_EQ(companion_voice_stt(*fixture.state, false, "x").error(), "companion socket offline");
  EXPECT_EQ(companion_voice_speak_done(*fixture.state, "x").error(), "companion socket offline");
  EXPECT_EQ(companion_automation_consent_response(*fixture.state, "x", true).error(),
            "companion socket offline");
  ASSERT_TRUE(fixture.lines.wait_for([](const auto& lines) {
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("[companion-socket] read error: json parse: ");
    });
  }));
  EXPECT_TRUE(fixture.lines.wait_for([](const auto& lines) {
    return has_line(lines, "[companion-socket] connection closed; reconnect in 1s");
  }));

  // Once the daemon answers again the manager registers anew.
  ASSERT_TRUE(server.control({{"cmd", "set"}, {"auth_reply", nullptr}})["ok"].get<bool>());
  ASSERT_TRUE(server.control({{"cmd", "wait_registered"}, {"count", 2}})["ok"].get<bool>());
  ASSERT_TRUE(testing::wait_until([&] { return companion_socket_status(*fixture.state); }));
  // Refuse the reconnect, or the millisecond back-off would register again
  // before the test could see the gap.
  ASSERT_TRUE(
      server.control({{"cmd", "set"}, {"auth_reply", {{"type", "error"}}}})["ok"].get<bool>());
  server.control({{"cmd", "drop"}});
  ASSERT_TRUE(testing::wait_until([&] { return !companion_socket_status(*fixture.state); }));
  EXPECT_EQ(companion_voice_stt(*fixture.state, false, "x").error(), "companion socket offline");
}

// A task the daemon runs can report its end only over this connection: the
// pages are told when a registered connection ends, after the pushes it
// brought; an attempt that never registered tells them nothing.
TEST(SocketManagerTest, TellsThePagesWhenARegisteredConnectionEnds) {
  FakeSocketServer server;
  ManagerFixture fixture(server);
  fixture.manager.start();
  ASSERT_TRUE(server.control({{"cmd", "wait_registered"}, {"count", 1}})["ok"].get<bool>());
  ASSERT_TRUE(server.control({{"cmd", "push"}, {"data", "{\"type\":\"voice.tts.end\"}\n"}})["ok"]
                  .get<bool>());
  ASSERT_TRUE(fixture.events.wait_for_count(1));
  ASSERT_TRUE(
      server.control({{"cmd", "set"}, {"auth_reply", {{"type", "error"}}}})["ok"].get<bool>());
  server.control({{"cmd", "drop"}});
  ASSERT_TRUE(fixture.events.wait_for_count(2));
  // Refused reconnects follow; none of them is a connection that ended.
  ASSERT_TRUE(fixture.lines.wait_for([](const auto& lines) {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
             return l.starts_with("[companion-socket] auth failed: ");
           }) >= 2;
  }));
  fixture.manager.stop();
  const auto events = fixture.events.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "companion-voice-tts-end");
  EXPECT_EQ(events[1].first, "companion-socket-closed");
  EXPECT_EQ(events[1].second, json::object());
}

TEST(SocketManagerTest, ReportsHandshakeFailuresWithBackOff) {
  struct Case {
    std::vector<std::string> server_args;
    std::string token;
    std::string error;
  };
  const Case cases[] = {
      {{"--auth-reply", R"({"type":"error","message":"nope"})"},
       "test-token",
       R"(auth failed: {"message":"nope","type":"error"})"},
      {{"--token", "right"}, "wrong", R"(auth failed: {"message":"bad token","type":"error"})"},
      {{"--register-reply", R"({"type":"agent.refused"})"},
       "test-token",
       R"(register failed: {"type":"agent.refused"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeSocketServer server(c.server_args);
    ManagerFixture fixture(server, c.token);
    fixture.manager.start();
    const auto prefix = "[companion-socket] " + c.error + "; reconnect in ";
    ASSERT_TRUE(fixture.lines.wait_for([&](const auto& lines) { return lines.size() >= 5; }));
    fixture.manager.stop();
    const auto lines = fixture.lines.lines();
    const std::string steps[] = {"1s", "2s", "4s", "8s", "8s"};
    for (size_t i = 0; i < std::size(steps); ++i) {
      EXPECT_EQ(lines[i], prefix + steps[i]);
    }
    EXPECT_FALSE(companion_socket_status(*fixture.state));
  }
}

TEST(SocketManagerTest, ConfigurationFailuresBackOffUpTo30) {
  LineRecorder lines;
  int loads = 0;
  auto state = std::make_shared<SocketState>();
  SocketManager manager(state, nullptr,
                        SocketManagerOptions{.backoff_unit = 1ms,
                                             .load_config =
                                                 [&] {
                                                   ++loads;
                                                   return Result<SocketConfig>(
                                                       fail("missing socket.token in config"));
                                                 },
                                             .log = lines.sink()});
  manager.start();
  ASSERT_TRUE(lines.wait_for([](const auto& l) { return l.size() >= 8; }));
  manager.stop();
  const auto got = lines.lines();
  const std::string steps[] = {"1", "2", "4", "8", "16", "30", "30", "30"};
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(got[i], "[companion-socket] config error: missing socket.token in config; retry in " +
                          steps[i] + "s");
  }
}

TEST(SocketManagerTest, ALongConnectionRestartsTheBackOff) {
  // With a threshold of zero every connection counts as long-lived, so the
  // back-off never grows; the handshake test above shows it growing.
  FakeSocketServer server({"--auth-reply", R"({"type":"error"})"});
  ManagerFixture fixture(server, "test-token", 0ms);
  fixture.manager.start();
  ASSERT_TRUE(fixture.lines.wait_for([](const auto& l) { return l.size() >= 4; }));
  fixture.manager.stop();
  for (const auto& line : fixture.lines.lines()) {
    EXPECT_EQ(line, R"([companion-socket] auth failed: {"type":"error"}; reconnect in 1s)");
  }
}

// A daemon stand-in on a raw TCP port: every accepted connection is handed
// to `session` on a thread of its own; the listener counts them.
class RawDaemon {
 public:
  using Session = std::function<void(int fd, int index)>;
  explicit RawDaemon(Session session) : m_session(std::move(session)) {
    m_fd = ruzo::testing::listen_on_loopback(m_port, 16);
    m_thread = std::thread([this] { accept_loop(); });
  }
  ~RawDaemon() {
    m_stop = true;
    m_thread.join();
    for (auto& t : m_sessions) t.join();
    ::close(m_fd);
  }
  uint16_t port() const { return m_port; }
  int connections() const { return m_connections; }
  bool stopping() const { return m_stop; }

 private:
  void accept_loop() {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int index = m_connections++;
      m_sessions.emplace_back([this, client, index] {
        m_session(client, index);
        ::close(client);
      });
    }
  }

  Session m_session;
  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_connections{0};
  std::thread m_thread;
  std::vector<std::thread> m_sessions;
};

// Answers the auth and registration lines like the daemon.
void complete_handshake(int fd) {
  LineReader reader(fd);
  (void)reader.read_line();
  ASSERT_TRUE(write_all(fd, "{\"type\":\"auth.ok\"}\n"));
  (void)reader.read_line();
  ASSERT_TRUE(write_all(fd, "{\"type\":\"agent.registered\"}\n"));
}

// Sleeps in small steps until the daemon stand-in is being torn down.
void idle_until_stopped(const RawDaemon& daemon, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!daemon.stopping() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
}

SocketManagerOptions raw_options(const RawDaemon& daemon, LineRecorder& lines) {
  return SocketManagerOptions{
      .backoff_unit = 1ms,
      .load_config =
          [port = daemon.port()] {
            return Result<SocketConfig>(SocketConfig{"127.0.0.1", port, "t"});
          },
      .log = lines.sink()};
}

TEST(SocketManagerTest, ASilentDaemonEndsTheAttemptAfterTheHandshakeDeadline) {
  // Reads the auth line and never answers.
  RawDaemon daemon([&](int fd, int) {
    LineReader reader(fd);
    (void)reader.read_line();
    idle_until_stopped(daemon);
  });
  LineRecorder lines;
  auto state = std::make_shared<SocketState>();
  auto options = raw_options(daemon, lines);
  options.handshake_timeout = 200ms;
  SocketManager manager(state, nullptr, options);
  manager.start();
  // The attempt gives up, the back-off goes on and the manager connects again.
  ASSERT_TRUE(lines.wait_for([](const auto& l) {
    return has_line(l, "[companion-socket] socket read: no answer in time; reconnect in 1s");
  }));
  ASSERT_TRUE(testing::wait_until([&] { return daemon.connections() >= 2; }));
  EXPECT_FALSE(companion_socket_status(*state));
  manager.stop();
}

TEST(SocketManagerTest, ABadLineEndsASessionWhoseWriterIsBlocked) {
  // The first connection registers, stops reading while the shell sends, then
  // answers with a line that is no JSON; later connections just register.
  std::atomic<bool> writer_blocked{false};
  RawDaemon daemon([&](int fd, int index) {
    complete_handshake(fd);
    if (index == 0) {
      // However long the sends take to fill the buffers (a sanitizer build
      // under load is slow), the bad line comes only after them.
      while (!writer_blocked && !daemon.stopping()) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(write_all(fd, "not json\n"));
    }
    idle_until_stopped(daemon);
  });
  LineRecorder lines;
  auto state = std::make_shared<SocketState>();
  auto options = raw_options(daemon, lines);
  // Long enough that only the reader's failure can free the writer here.
  options.send_timeout = 120s;
  SocketManager manager(state, nullptr, options);
  manager.start();
  ASSERT_TRUE(testing::wait_until([&] { return companion_socket_status(*state); }));
  // Fill the socket buffers so the write pump blocks in send.
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 24; ++i) {
    if (!companion_voice_stt(*state, false, big)) break;
  }
  writer_blocked = true;
  ASSERT_TRUE(lines.wait_for([](const auto& l) {
    return std::any_of(l.begin(), l.end(), [](const std::string& line) {
      return line.starts_with("[companion-socket] read error: json parse: ");
    });
  }));
  // The session ends and the manager registers again.
  ASSERT_TRUE(testing::wait_until([&] { return daemon.connections() >= 2; }));
  ASSERT_TRUE(lines.wait_for([](const auto& l) {
    return std::count_if(l.begin(), l.end(), [](const std::string& line) {
             return line.starts_with("[companion-socket] connected ");
           }) >= 2;
  }));
  manager.stop();
}

TEST(SocketManagerTest, SendsToADaemonThatDoesNotReadStayBounded) {
  RawDaemon daemon([&](int fd, int) {
    complete_handshake(fd);
    idle_until_stopped(daemon);
  });
  LineRecorder lines;
  auto state = std::make_shared<SocketState>();
  auto options = raw_options(daemon, lines);
  options.send_timeout = 120s;
  options.max_queued_bytes = 4u << 20;
  SocketManager manager(state, nullptr, options);
  manager.start();
  ASSERT_TRUE(testing::wait_until([&] { return companion_socket_status(*state); }));
  const std::string big(256 * 1024, 'y');
  size_t accepted = 0;
  size_t refused = 0;
  // 64 MiB offered in all; the kernel's buffers take a few MiB, the queue
  // its 4 MiB, and everything else is refused.
  for (int i = 0; i < 256; ++i) {
    auto sent = companion_voice_stt(*state, false, big);
    if (sent) {
      accepted += big.size();
    } else {
      EXPECT_EQ(sent.error(), "companion socket offline");
      ++refused;
    }
  }
  EXPECT_GT(refused, 150u);
  EXPECT_LT(accepted, size_t{48} << 20);
  EXPECT_TRUE(companion_socket_status(*state));
  manager.stop();
}

TEST(SocketManagerTest, ConnectFailureIsReported) {
  const uint16_t port = testing::free_port();
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "connect: Connection refused (os error 111)"},
      {"", "connect: Name or service not known"},
      // The resolver would stop at the NUL and connect to 127.0.0.1.
      {std::string("127.0.0.1\0.evil.example", 23), "connect: Name or service not known"},
  };
  for (const auto& [host, error] : cases) {
    LineRecorder lines;
    auto state = std::make_shared<SocketState>();
    SocketManager manager(
        state, nullptr,
        SocketManagerOptions{.backoff_unit = 1ms,
                             .load_config =
                                 [port, host = host] {
                                   return Result<SocketConfig>(SocketConfig{host, port, "t"});
                                 },
                             .log = lines.sink()});
    manager.start();
    ASSERT_TRUE(lines.wait_for([](const auto& l) { return !l.empty(); }));
    manager.stop();
    EXPECT_EQ(lines.lines()[0], "[companion-socket] " + error + "; reconnect in 1s");
  }
}

// How often the SIGUSR1 handler ran; it is installed without SA_RESTART, so
// a blocking connect() it interrupts returns EINTR.
std::atomic<int> g_interruptions = 0;

// The system call a thread of this process is blocked in, from
// /proc/self/task/<tid>/syscall (-1 when it is running or unreadable).
long blocked_syscall(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return file >> number ? number : -1;
}

// A signal that interrupts a blocking connect must not end it: the attempt
// goes on in the kernel, and the socket connects once the peer answers.
// The listener's accept queue is full, so the kernel drops the SYN and the
// connect waits for its retransmission; the test interrupts it once the
// thread is seen blocked in connect(), then makes room, and the
// retransmitted SYN (about a second later) gets through.
//
// On Linux this guards the wait that finishes an interrupted attempt
// (writable, then the socket's own error); it cannot show the fault of
// calling connect() again instead. Elsewhere that second call may fail with
// EALREADY, but Linux answers it on a blocking socket by waiting for the
// same attempt, so a retry loop passes here too.
TEST(ConnectTcpTest, ASignalDuringTheConnectDoesNotEndIt) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);
  // With a backlog of 0 one connection fills the accept queue.
  auto filler = connect_tcp("127.0.0.1", port);
  ASSERT_TRUE(filler) << filler.error();

  struct sigaction interrupt {};
  interrupt.sa_handler = [](int) { ++g_interruptions; };
  sigemptyset(&interrupt.sa_mask);
  interrupt.sa_flags = 0;  // no SA_RESTART
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &previous), 0);
  g_interruptions = 0;

  std::atomic<pid_t> tid = 0;
  std::promise<Result<int>> promise;
  auto connected = promise.get_future();
  std::thread connecting([&] {
    tid = ::gettid();
    promise.set_value(connect_tcp("127.0.0.1", port));
  });
  const bool blocked = testing::wait_until([&] { return blocked_syscall(tid) == SYS_connect; });
  EXPECT_TRUE(blocked) << "the connect never blocked";
  if (blocked) {
    ::pthread_kill(connecting.native_handle(), SIGUSR1);
    EXPECT_TRUE(testing::wait_until([] { return g_interruptions > 0; }));
  }
  // Room in the queue: the retransmitted SYN connects.
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0);
  const bool ended = connected.wait_for(60s) == std::future_status::ready;
  // A connect still waiting ends when the listener goes.
  ::close(listener);
  connecting.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(ended);
  const Result<int> result = connected.get();
  EXPECT_TRUE(result) << result.error();
  if (result) ::close(*result);
  if (accepted >= 0) ::close(accepted);
  ::close(*filler);
}

}  // namespace
}  // namespace ruzo::companion
