/*
 * Exercises the automation commands of the real command table against a fake daemon process
 * reached over local HTTP. The fixture builds the table, puts a fake app and fake service jobs
 * into the context, starts the daemon under an isolated home and points ZOVA_AGENT_DAEMON_PORT at
 * it for the whole test. Each test scripts the daemon's routes first, then calls a command by
 * name, then compares the reply with the daemon's log of recorded requests. Scripting has to come
 * first because each test relies on the daemon answering only the routes it was given. Further
 * tests cover daemon failures, stored capture settings and the single capture preview window.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "automation/daemon_forwards.h"
#include "core/config_store.h"
#include "core/env.h"
#include "core/json_util.h"
#include "desktop/fake_app.h"
#include "fake_daemon_process.h"
#include "fake_service_jobs.h"
#include "shell/command_registry.h"
#include "temp_home.h"

namespace ruzo::shell {
namespace {

using nlohmann::json;
using ruzo::testing::FakeDaemonProcess;

// The real command table with a context that has services, an isolated HOME
// and the stand-in daemon on a free port.
class AutomationCommands : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and gtest skips the test body, so no test runs with an empty
  // table or daemon. The port variable is set last because it needs the started daemon's port
  // text.
  void SetUp() override {
    auto table = build_command_table();
    ASSERT_TRUE(table.has_value()) << table.error();
    m_table = *table;
    // The context gets both a raw pointer and a shared handle to the same fake app; m_app keeps it
    // alive for the fixture's life.
    m_context.app = m_app.get();
    m_context.app_handle = m_app;
    m_context.service_jobs = std::make_shared<companion::testing::FakeServiceJobs>();
    auto daemon = FakeDaemonProcess::start(m_home.dir());
    ASSERT_TRUE(daemon.has_value()) << daemon.error();
    m_daemon = std::move(*daemon);
    // Holding the ScopedEnv in a member keeps the variable set until the fixture is destroyed.
    // Tests that need an unreachable daemon put a local ScopedEnv with an unused port on top of it
    // for their remaining lines.
    m_port = std::make_unique<ScopedEnv>("ZOVA_AGENT_DAEMON_PORT", m_daemon->port_text());
  }

  // An unknown name records a failure and still returns an error reply, so the caller's checks
  // fail instead of dereferencing a null command.
  CommandReply call(const std::string& name, const json& args = json::object()) {
    const Command* command = m_table->find(name);
    EXPECT_NE(command, nullptr) << name;
    if (command == nullptr) return fail("no such command");
    return command->entry(CommandPayload{args}, m_context);
  }

  // An ASSERT inside a void helper returns only from the helper: a scripting failure marks the
  // test failed, but the caller carries on.
  void script(const json& routes) { ASSERT_TRUE(m_daemon->script(routes).has_value()); }

  // The command called while the stand-in daemon answers `body` as JSON on
  // `path`.
  CommandReply call_answered(const std::string& name, const json& args, const std::string& path,
                             const std::string& body) {
    // The "*" method makes the route answer any method. The body goes out as raw text with a JSON
    // content type, so the command receives the exact bytes rather than a re-serialized value.
    script(json::array(
        {{{"method", "*"}, {"path", path}, {"body", body}, {"content_type", "application/json"}}}));
    return call(name, args);
  }

  // Returns the array of requests the daemon has received so far, or an empty array plus a
  // recorded failure when the log cannot be read.
  json requests() {
    auto recorded = m_daemon->requests();
    EXPECT_TRUE(recorded.has_value());
    return recorded.value_or(json::array());
  }

  // A recorded body that is a string holds the raw text sent. Parsing it lets tests compare by
  // value, so member order in the sent body does not matter.
  static json body_of(const json& request) {
    const json& body = request["body"];
    return body.is_string() ? json::parse(body.get<std::string>()) : body;
  }

  ruzo::testing::TempHome m_home;
  std::shared_ptr<desktop::FakeApp> m_app = std::make_shared<desktop::FakeApp>();
  CommandContext m_context;
  std::shared_ptr<const CommandTable> m_table;
  std::unique_ptr<FakeDaemonProcess> m_daemon;
  std::unique_ptr<ScopedEnv> m_port;
};

// One forwarding expectation: a command with its arguments, and the method, path and body the
// daemon must receive.
struct ForwardCase {
  const char* command;
  json args;
  const char* method;
  const char* path;
  json body;  // null for a GET
};

TEST_F(AutomationCommands, ForwardsSendOneRequestAndAnswerTheReply) {
  // Traced cases: a missing optional text and a null text both become an empty string; mkflow_list
  // ignores an unknown extra key. test_actuator renames hidHost and hidPort to snake_case, fills
  // defaults for absent keys and passes a backend with spaces untrimmed and a port of -1
  // unchanged.
  const ForwardCase cases[] = {
      {"mkflow_execute", {{"flow", "f"}}, "POST", "/mkflow/execute", {{"flow", "f"}, {"text", ""}}},
      {"mkflow_execute", {{"flow", "f"}, {"text", nullptr}}, "POST", "/mkflow/execute",
       {{"flow", "f"}, {"text", ""}}},
      {"mkflow_record_start", json::object(), "POST", "/mkflow/record/start",
       {{"mode", ""}, {"name", ""}}},
      {"mkflow_collection_run", {{"id", "c"}, {"text", "go"}}, "POST", "/mkflow/collection/run",
       {{"id", "c"}, {"mode", ""}, {"text", "go"}}},
      {"mkflow_collection_export", {{"id", "c"}}, "POST", "/mkflow/collection/export",
       {{"dest", ""}, {"id", "c"}}},
      {"mkflow_collection_save", {{"collection", nullptr}}, "POST", "/mkflow/collection/save",
       {{"collection", nullptr}}},
      {"mkflow_collection_save", {{"collection", {{"name", "n"}, {"flows", json::array()}}}},
       "POST", "/mkflow/collection/save",
       {{"collection", {{"flows", json::array()}, {"name", "n"}}}}},
      {"mkflow_delete", {{"flow", ""}}, "POST", "/mkflow/delete", {{"flow", ""}}},
      {"mkflow_cancel", json::object(), "POST", "/mkflow/cancel", json::object()},
      {"mkflow_list", {{"extra", 1}}, "GET", "/mkflow/list", nullptr},
      {"edge_models_download", json::object(), "POST", "/edge-models/download", json::object()},
      {"edge_models_download_status", json::object(), "GET", "/edge-models/download/status",
       nullptr},
      {"stop_controlled_machine", json::object(), "POST", "/capture/stop", json::object()},
      {"list_capture_devices", json::object(), "GET", "/capture/devices", nullptr},
      {"test_actuator", json::object(), "POST", "/actuator/test",
       {{"backend", "hid_net"}, {"hid_host", "192.168.1.50"}, {"hid_port", 8888},
        {"hid_serial_port", "/dev/tty.usbmodem12345"}}},
      {"test_actuator", {{"hidHost", ""}, {"backend", " hid_serial "}, {"hidPort", -1}}, "POST",
       "/actuator/test",
       {{"backend", " hid_serial "}, {"hid_host", ""}, {"hid_port", -1},
        {"hid_serial_port", "/dev/tty.usbmodem12345"}}},
  };
  // A mixed array rather than an object checks that the reply is the daemon's JSON value itself,
  // not a value wrapped by the command.
  const json answer = json::array({1, "two", nullptr});
  for (const ForwardCase& c : cases) {
    // Each case rescripts its own path with the same answer. The count taken before the call
    // separates this case's request from those of earlier cases.
    script(json::array({{{"method", "*"}, {"path", c.path}, {"json", answer}}}));
    const size_t before = requests().size();
    const auto reply = call(c.command, c.args);
    ASSERT_TRUE(reply.has_value()) << c.command << ": " << reply.error();
    EXPECT_EQ(json::parse(dump_reply(*reply)), answer) << c.command;
    const json recorded = requests();
    // Exactly one new request means a forward sends a single call and no retry.
    ASSERT_EQ(recorded.size(), before + 1) << c.command;
    const json& request = recorded.back();
    EXPECT_EQ(request["method"], c.method) << c.command;
    EXPECT_EQ(request["path"], c.path) << c.command;
    if (c.body.is_null()) {
      // Cases without a body are recorded with an empty string as their body.
      EXPECT_EQ(request["body"], "") << c.command;
    } else {
      EXPECT_EQ(body_of(request), c.body) << c.command;
    }
  }
}

// Every command that passes the daemon's reply on as its own text: its name,
// arguments it accepts and the daemon path it asks.
std::vector<std::tuple<std::string, json, std::string>> passed_on_commands() {
  // Each entry of daemon_forwards gets one argument per member: Text members get "x" and Json
  // members get null, which the forward table above shows is accepted. Members of other kinds get
  // no argument. The capture, actuator and voice commands are appended by hand with the arguments
  // they need.
  std::vector<std::tuple<std::string, json, std::string>> cases;
  for (const automation::DaemonForward& forward : automation::daemon_forwards()) {
    json args = json::object();
    for (const automation::BodyMember& member : forward.members) {
      if (member.kind == automation::MemberKind::Text) args[std::string(member.key)] = "x";
      if (member.kind == automation::MemberKind::Json) args[std::string(member.key)] = nullptr;
    }
    cases.emplace_back(std::string(forward.command), args, std::string(forward.path));
  }
  cases.emplace_back("get_capture_status", json::object(), "/capture/status");
  cases.emplace_back("list_capture_devices", json::object(), "/capture/devices");
  cases.emplace_back("stop_controlled_machine", json::object(), "/capture/stop");
  cases.emplace_back("start_controlled_machine",
                     json{{"capture", json::object()}, {"actuator", json::object()}},
                     "/capture/start");
  cases.emplace_back("test_actuator", json::object(), "/actuator/test");
  cases.emplace_back("companion_stt_start", json{{"continuous", true}}, "/voice/stt/start");
  cases.emplace_back("companion_stt_stop", json::object(), "/voice/stt/stop");
  cases.emplace_back("companion_stt_poll", json::object(), "/voice/stt/poll");
  return cases;
}

// Every command that passes the daemon's reply on answers it as the daemon
// wrote it: member order at every depth, number spelling and white space.
TEST_F(AutomationCommands, PassedOnRepliesKeepTheDaemonsMemberOrder) {
  // The text mixes member order at two depths, uses a decimal with a trailing zero, an exponent,
  // spaces after commas and an integer above the signed 64-bit range. Parsing and dumping would
  // change at least one of these, so equality with the raw text shows the reply is passed on byte
  // for byte.
  const std::string reply_text =
      R"({"zeta":1, "alpha":{"b":1.50,"a":1e3,"c":[{"y":2,"x":1}]},"mid":"m","big":18446744073709551615})";
  const std::string& expected = reply_text;
  for (const auto& [command, args, path] : passed_on_commands()) {
    const auto reply = call_answered(command, args, path, reply_text);
    ASSERT_TRUE(reply.has_value()) << command << ": " << reply.error();
    EXPECT_EQ(dump_reply(*reply), expected) << command;
  }
}

// A reply with a NUL after its value would reach the page as text its
// JSON.parse refuses: every command passing replies on answers a readable
// error instead.
TEST_F(AutomationCommands, PassedOnRepliesWithANulByteAreRefused) {
  // The explicit length of 24 keeps the NUL and the trailing text: 16 characters of object, the
  // NUL and 7 more. Without it the constructor would stop at the NUL.
  const std::string reply_text("{\"running\":true}\0garbage", 24);
  for (const auto& [command, args, path] : passed_on_commands()) {
    const auto reply = call_answered(command, args, path, reply_text);
    ASSERT_FALSE(reply.has_value()) << command << ": " << dump_reply(*reply);
    // Column 17 is the NUL directly after the 16-character object.
    EXPECT_EQ(reply.error(),
              "error decoding response body: unexpected NUL byte at line 1 column 17")
        << command;
  }
}

TEST_F(AutomationCommands, RefusedArgumentsSendNothing) {
  // Each case fails at the argument step: a missing required JSON value, a number where a text is
  // expected, a missing required text, and a port given as a string or as a float even though
  // 8888.0 is whole.
  const std::pair<const char*, json> cases[] = {
      {"mkflow_collection_save", json::object()},
      {"mkflow_execute", {{"flow", "f"}, {"text", 5}}},
      {"mkflow_collection_run", {{"id", "c"}}},
      {"test_actuator", {{"hidPort", "8888"}}},
      {"test_actuator", {{"hidPort", 8888.0}}},
  };
  for (const auto& [command, args] : cases) {
    const auto reply = call(command, args);
    ASSERT_FALSE(reply.has_value()) << command;
    // rfind with position 0 tests only for the prefix.
    EXPECT_EQ(reply.error().rfind("invalid args `", 0), 0u) << reply.error();
  }
  // The log must stay empty for the whole test: no refused case may reach the daemon.
  EXPECT_EQ(requests(), json::array());
}

TEST_F(AutomationCommands, DaemonFailuresPassThroughUnchanged) {
  // The delete route answers 404 with a plain-text body and the status route answers 404 with no
  // body. The list route answers 200 with HTML.
  script(json::array({{{"method", "*"}, {"path", "/mkflow/delete"}, {"status", 404},
                       {"body", "no such flow"}, {"content_type", "text/plain"}},
                      {{"method", "*"}, {"path", "/edge-models/status"}, {"status", 404}},
                      {{"method", "*"}, {"path", "/mkflow/list"}, {"body", "<html>"}}}));
  // The expected texts differ: the POST error names no method, the GET error names GET, and
  // neither includes the daemon's body. Both are matched exactly.
  const std::tuple<const char*, json, std::string> cases[] = {
      {"mkflow_delete", {{"flow", "f"}}, "Daemon HTTP /mkflow/delete 404 Not Found"},
      {"edge_models_status", json::object(), "Daemon HTTP GET /edge-models/status 404 Not Found"},
  };
  for (const auto& [command, args, error] : cases) {
    const auto reply = call(command, args);
    ASSERT_FALSE(reply.has_value()) << command;
    EXPECT_EQ(reply.error(), error);
  }
  // A 200 reply that is not JSON fails while the body is decoded, not as an HTTP error.
  const auto not_json = call("mkflow_list");
  ASSERT_FALSE(not_json.has_value());
  EXPECT_EQ(not_json.error().rfind("error decoding response body", 0), 0u) << not_json.error();

  // With nothing listening on the port the request cannot connect. The error begins with a fixed
  // readable prefix, and the details follow it.
  ScopedEnv down("ZOVA_AGENT_DAEMON_PORT", std::to_string(ruzo::testing::unused_local_port()));
  const auto unreachable = call("edge_models_enable");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().rfind("Agent 服务不可用，请确认后台 Daemon 已启动：", 0), 0u)
      << unreachable.error();
}

TEST_F(AutomationCommands, StartStoresTheSettingsThenStarts) {
  script(json::array({{{"method", "POST"}, {"path", "/capture/start"}, {"json", {{"ok", true}}}}}));
  // Width is a float, fps is a string and device_index is negative, to show how the request body
  // differs from what is stored.
  const auto reply = call("start_controlled_machine",
                          {{"capture", {{"width", 1280.0}, {"fps", "60"}, {"device_index", -1},
                                        {"roi", {10, 20, 300, 200}}}},
                           {"actuator", json::object()}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(json::parse(dump_reply(*reply)), json({{"ok", true}}));
  const json recorded = requests();
  ASSERT_EQ(recorded.size(), 1u);
  // Compared as text, the body has sorted keys. Width 1280.0 became 1920, fps "60" became 30 and
  // height was filled in as 1080, while device_index -1 and roi passed through unchanged.
  EXPECT_EQ(recorded[0]["body"],
            R"({"device_index":-1,"fps":30,"height":1080,"roi":[10,20,300,200],"width":1920})");
  // The stored settings keep the caller's values: the width is still 1280.0 and the empty actuator
  // object is stored as given.
  const json stored = read_config_value();
  EXPECT_EQ(stored["capture"]["width"], 1280.0);
  EXPECT_EQ(stored["actuator"], json::object());

  // The daemon down: the settings are stored all the same.
  ScopedEnv down("ZOVA_AGENT_DAEMON_PORT", std::to_string(ruzo::testing::unused_local_port()));
  // Storing comes before the request. A null capture and a new actuator are written even though
  // the request then fails.
  const auto failed =
      call("start_controlled_machine", {{"capture", nullptr}, {"actuator", {{"backend", "x"}}}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().rfind("Agent 服务不可用", 0), 0u) << failed.error();
  EXPECT_TRUE(read_config_value()["capture"].is_null());
  EXPECT_EQ(read_config_value()["actuator"], json({{"backend", "x"}}));
}

// A configuration that cannot take the settings stops the command before
// anything reaches the daemon.
TEST_F(AutomationCommands, UnstorableSettingsSendNothing) {
  // Each case damages config.json in the isolated home before the same start call is made.
  const std::filesystem::path config = m_home.config_file();
  std::filesystem::create_directories(config.parent_path());
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error_part;
  };
  // An array in the file fails with a readable message. A folder in the file's place fails with an
  // operating-system error, which is matched only by part of its text.
  const Case cases[] = {
      {"config.json holds an array", [&] { std::ofstream(config) << "[1, 2]"; },
       "config.json does not hold a JSON object"},
      {"config.json is a folder",
       [&] {
         // remove_all clears the file left by the previous case. Creating a folder inside then
         // makes the config path a directory.
         std::filesystem::remove_all(config);
         std::filesystem::create_directories(config / "inside");
       },
       "(os error "},
  };
  for (const Case& c : cases) {
    c.prepare();
    const auto reply =
        call("start_controlled_machine", {{"capture", json::object()}, {"actuator", nullptr}});
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_NE(reply.error().find(c.error_part), std::string::npos) << c.name << ": "
                                                                   << reply.error();
  }
  // Neither failure may send anything, so the log stays empty across both cases.
  EXPECT_EQ(requests(), json::array());
}

TEST_F(AutomationCommands, CaptureTestAnswersADataUrl) {
  // Per the cases, a 200 answer becomes a PNG data URL of the body in base64, whatever its content
  // type, and an empty body gives the bare prefix. Any other status becomes an error made of a
  // fixed prefix and the body text, and UTF-8 text is kept intact.
  const std::tuple<int, const char*, const char*, bool, std::string> cases[] = {
      {200, "", "application/octet-stream", true, "data:image/png;base64,"},
      {200, "PNG!", "image/png", true, "data:image/png;base64,UE5HIQ=="},
      {500, "no device", "text/plain", false, "采集卡测试失败: no device"},
      {404, "", "text/plain", false, "采集卡测试失败: "},
      {503, "设备忙", "text/plain; charset=utf-8", false, "采集卡测试失败: 设备忙"},
  };
  for (const auto& [status, body, type, ok, text] : cases) {
    script(json::array({{{"method", "POST"}, {"path", "/capture/test"}, {"status", status},
                         {"body", body}, {"content_type", type}}}));
    // deviceIndex 3 is sent as device_index; the body is checked after the loop.
    const auto reply = call("test_capture_device", {{"deviceIndex", 3}});
    ASSERT_EQ(reply.has_value(), ok) << status;
    // A success reply holds a JSON string, which is read out and compared with the expected data
    // URL.
    EXPECT_EQ(ok ? json(*reply).get<std::string>() : reply.error(), text) << status;
  }
  const json recorded = requests();
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded.back()["body"], R"({"device_index":3})");
}

// Unlike the other commands, this unreachable error is the raw transport message that begins with
// the request URL, not the fixed readable prefix.
TEST_F(AutomationCommands, CaptureTestWithTheDaemonDownNamesTheTransport) {
  ScopedEnv down("ZOVA_AGENT_DAEMON_PORT", std::to_string(ruzo::testing::unused_local_port()));
  const auto reply = call("test_capture_device");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().rfind("error sending request for url (http://127.0.0.1:", 0), 0u)
      << reply.error();
}

// The first call creates one window with a fixed label, route, title and a logical size of 960 by
// 540.
TEST_F(AutomationCommands, CapturePreviewIsOneWindow) {
  ASSERT_TRUE(call("open_capture_preview").has_value());
  const auto window = m_app->window("capture-preview");
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->options.url, "index.html#/capture-preview");
  EXPECT_EQ(window->options.title, "采集卡画面 — 双机模式");
  EXPECT_EQ(window->options.inner_size, (desktop::LogicalSize{960, 540}));

  // A second call must not add another window. It shows and then focuses the existing one, so
  // among create, show and focus calls the last two are show and set_focus.
  ASSERT_TRUE(call("open_capture_preview").has_value());
  const auto labels = m_app->labels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "capture-preview"), 1);
  const auto again = m_app->calls({"create_window", "show", "set_focus"});
  ASSERT_GE(again.size(), 2u);
  EXPECT_EQ(again[again.size() - 2].op, "show");
  EXPECT_EQ(again.back().op, "set_focus");

  // A show failure injected for this window's label reaches the caller as the command's error
  // text, unchanged.
  m_app->fail("show", "window gone", "capture-preview", 1);
  const auto failed = call("open_capture_preview");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "window gone");
}

}  // namespace
}  // namespace ruzo::shell
