#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/bridges.h"
#include "automation/input_ops.h"
#include "automation/input_tool.h"
#include "automation_test_support.h"
#include "core/env.h"
#include "core/text.h"
#include "desktop/fake_app.h"

namespace ruzo::automation {

// Readable outcomes in failure messages.
void PrintTo(const BridgeAnswer& answer, std::ostream* out) {
  *out << answer.status << " " << answer.body;
}
void PrintTo(const InputCall& call, std::ostream* out) {
  *out << "call " << call.body;
}

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::connect_loopback;
using testing::exchange;
using testing::FakeTool;
using testing::parse_answer;
using testing::recorded_runs;
using testing::TempDir;

// One input bridge and one capture bridge for the whole binary, on ports
// the OS reports free.
uint16_t input_port() {
  static const uint16_t port = [] {
    const uint16_t chosen = testing::free_port();
    std::thread(input_bridge_serve, chosen).detach();
    return chosen;
  }();
  return port;
}

uint16_t capture_port() {
  static const uint16_t port = [] {
    const uint16_t chosen = testing::free_port();
    std::thread(capture_bridge_serve, chosen).detach();
    return chosen;
  }();
  return port;
}

std::string host_line(uint16_t port) {
  return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

std::string post_input(uint16_t port, const std::string& body, const std::string& extra = "") {
  return "POST /input HTTP/1.1\r\n" + host_line(port) + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Bridges, PortFromTheEnvironment) {
  const std::pair<std::optional<std::string>, uint16_t> cases[] = {
      {std::nullopt, 18768}, {"70000", 18768}, {"-1", 18768}, {"abc", 18768},    {"", 18768},
      {"+18800", 18800},     {"18800", 18800}, {"0", 18768},  {" 18800", 18768}, {"++1", 18768},
  };
  for (const auto& [text, port] : cases) {
    ScopedEnv value("ZOVA_AGENT_INPUT_PORT", text);
    EXPECT_EQ(bridge_port("ZOVA_AGENT_INPUT_PORT", DEFAULT_INPUT_PORT), port)
        << text.value_or("(unset)");
  }
}

// Out of descriptors, accept fails every time the bridge tries it, twenty
// times a second: one line a second at most says so, with how often it
// failed since the line before. Runs before the other tests start the
// shared bridges, so this bridge's lines are the only ones.
TEST(Bridges, AcceptErrorsAreWrittenOnceASecond) {
  const uint16_t port = testing::free_port();
  std::thread(input_bridge_serve, port).detach();
  ASSERT_EQ(parse_answer(exchange(port, {"GET /health HTTP/1.1\r\n\r\n"})).status, 200);

  // Standard error goes to a pipe whose lines are timed as they come.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const int saved_stderr = ::dup(2);
  ASSERT_GE(saved_stderr, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  std::mutex mutex;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> lines;
  std::thread reader([&] {
    std::string pending;
    char chunk[512];
    ssize_t got;
    while ((got = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0) {
      pending.append(chunk, static_cast<size_t>(got));
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::lock_guard lock(mutex);
        lines.emplace_back(std::chrono::steady_clock::now(), pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
  });
  ASSERT_GE(::dup2(pipe_fds[1], 2), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::fcntl(pipe_fds[0], F_DUPFD_CLOEXEC, 0)) >= 0;) taken.push_back(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const auto line_count = [&] {
    std::lock_guard lock(mutex);
    return lines.size();
  };
  const bool three_lines = companion::testing::wait_until([&] { return line_count() >= 3; }, 10s);

  for (const int fd : taken) ::close(fd);
  ::dup2(saved_stderr, 2);
  ::close(saved_stderr);
  ::close(pipe_fds[1]);
  reader.join();
  ::close(pipe_fds[0]);
  ::close(client);
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(three_lines) << "fewer than three accept error lines in 10 s";
  const std::string first = "[input] accept error: " + os_error_text(EMFILE);
  EXPECT_EQ(lines[0].second, first);
  // Two intervals of at least a second each; the margin is for the reader's
  // own delays.
  EXPECT_GE(lines[2].first - lines[0].first, 1500ms) << "three lines came too close together";
  for (size_t i = 1; i < 3; ++i) {
    const std::string& line = lines[i].second;
    ASSERT_TRUE(line.starts_with(first + " (")) << line;
    ASSERT_TRUE(line.ends_with(" times since the last line)")) << line;
    EXPECT_GE(std::stoi(line.substr(first.size() + 2)), 2) << line;
  }
}

// A length is 1 to 19 digits and nothing else, and every length line of a
// head says the same; anything another reader might take for a different
// length is no length at all.
TEST(Bridges, DeclaredLengthIsStrict) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n", 12},
      {"POST / HTTP/1.1\r\nCONTENT-LENGTH:   7  \r\n\r\n", 7},
      {"POST / HTTP/1.1\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 0000000000000000026\r\n\r\n", 26},
      {"POST / HTTP/1.1\r\nContent-Length: 9999999999999999999\r\n\r\n", 9999999999999999999u},
      {"POST / HTTP/1.1\r\nContent-Length: 26\r\nContent-Length: 26\r\n\r\n", 26},

      {"POST / HTTP/1.1\r\nX-Content-Length: 12\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\ncontent-length:+5\r\n\r\n", std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\n", std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: 26, 26\r\n\r\n", std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: 0x1a\r\n\r\n", std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: 00000000000000000026\r\n\r\n", std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551642\r\n\r\n", std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: x\r\nContent-Length: 9\r\n\r\n", std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: 9\r\nContent-Length: x\r\n\r\n", std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length: 26\r\ncontent-length: 27\r\n\r\n", std::nullopt},
      {"POST / HTTP/1.1\nContent-Length: 4\n\r\n\r\n", std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length : 12\r\n\r\n", std::nullopt},
      {"POST / HTTP/1.1\r\nContent-Length\t: 12\r\n\r\n", std::nullopt},
  };
  for (const auto& [head, length] : cases) {
    EXPECT_EQ(declared_content_length(head), length) << head;
  }
}

struct BridgeCase {
  const char* name;
  std::vector<std::string> pieces;
  int status;
  std::string body;  // exact body, or the `error` text for failures
  std::vector<std::vector<std::string>> runs;
};

TEST(Bridges, InputBridgeAnswers) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  const uint16_t port = input_port();
  const std::string type_health = R"({"op":"type","text":"/health"})";
  const std::string big_head =
      "POST /input HTTP/1.1\r\n" + host_line(port) + "X-Pad: " + std::string(300 * 1024, 'a');
  const BridgeCase cases[] = {
      {"health",
       {"GET /health HTTP/1.1\r\n" + host_line(port) + "\r\n"},
       200,
       R"({"ok":true,"service":"input","accessibility":true})",
       {}},
      {"a typed /health is typed",
       {post_input(port, type_health)},
       200,
       R"({"ok":true,"length":7})",
       {{"-w", "1", "-d", "8500", "-n", "t:/health"}}},
      // What no key types is refused whole through the bridge: a 503 in
      // plain words, and the tool never runs.
      {"control characters are refused",
       {post_input(port, R"({"op":"type","text":"a\u0001b\u0007c\u001bd\u007fe\bf"})")},
       503,
       "the text holds the control character U+0001, which cannot be typed",
       {}},
      {"DEL is refused",
       {post_input(port, R"({"op":"type","text":"abc\u007f"})")},
       503,
       "the text holds the control character U+007F, which cannot be typed",
       {}},
      {"a NUL is refused",
       {post_input(port, R"({"op":"type","text":"a\u0000b"})")},
       503,
       "the text holds a NUL character, which cannot be typed",
       {}},
      {"body in two pieces",
       {post_input(port, type_health).substr(0, 70), post_input(port, type_health).substr(70)},
       200,
       R"({"ok":true,"length":7})",
       {{"-w", "1", "-d", "8500", "-n", "t:/health"}}},
      {"GET of /input without body",
       {"GET /input HTTP/1.1\r\n" + host_line(port) + "\r\n"},
       503,
       "missing op",
       {}},
      {"error text with a tab stays JSON",
       {post_input(port, R"({"op":"a\tb"})")},
       503,
       "unknown op: a\tb",
       {}},
      {"head over 256 KiB without a blank line", {big_head}, 503, "missing op", {}},
      {"other path",
       {"POST /inputs HTTP/1.1\r\n" + host_line(port) + "\r\n"},
       404,
       R"({"ok":false,"error":"not found"})",
       {}},
      {"nothing sent", {}, 404, R"({"ok":false,"error":"not found"})", {}},
      {"an Origin header is refused",
       {post_input(port, type_health, "Origin: http://example.org\r\n")},
       403,
       "forbidden",
       {}},
      {"another Host is refused",
       {"POST /input HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) +
        "\r\nContent-Length: 2\r\n\r\n{}"},
       403,
       "forbidden",
       {}},
      {"a body over 1 MiB is refused",
       {"POST /input HTTP/1.1\r\n" + host_line(port) + "Content-Length: 2000000\r\n\r\n{"},
       413,
       "request body too large",
       {}},
      {"an Origin after bytes that are not UTF-8 is refused",
       {post_input(port, type_health,
                   "Accept: " + std::string(128, '\xFF') + "\r\nOrigin: https://evil.example\r\n")},
       403,
       "forbidden",
       {}},
      {"a Host after bytes that are not UTF-8 is refused",
       {"POST /input HTTP/1.1\r\nAccept: " + std::string(128, '\xFF') +
        "\r\nHost: evil.example:" + std::to_string(port) +
        "\r\nContent-Length: " + std::to_string(type_health.size()) + "\r\n\r\n" + type_health},
       403,
       "forbidden",
       {}},
      {"a header line ended by a bare LF hides no Origin",
       {"POST /input HTTP/1.1\r\n" + host_line(port) +
        "X-A: a\n\nOrigin: https://evil.example\r\nContent-Length: " +
        std::to_string(type_health.size()) + "\r\n\r\n" + type_health},
       400,
       "bad request",
       {}},
      {"a folded header line is refused",
       {post_input(port, type_health, "X-A: a\r\n Origin: https://evil.example\r\n")},
       400,
       "bad request",
       {}},
      {"a header line with a bare CR hides no Origin",
       {post_input(port, type_health, "X-A: a\rOrigin: https://evil.example\r\n")},
       400,
       "bad request",
       {}},
      // A member there as another kind is named so, not as missing; the
      // tool never runs for it.
      {"a fractional x is named as such",
       {post_input(port, R"({"op":"move","x":10.7,"y":5})")},
       503,
       "x must be a whole number",
       {}},
      {"an x written as text is named as such",
       {post_input(port, R"({"op":"click","x":"100","y":5})")},
       503,
       "x must be a whole number",
       {}},
      {"an absent y is missing",
       {post_input(port, R"({"op":"click","x":100})")},
       503,
       "missing y",
       {}},
      {"a modifier the hotkey does not know, and the ones it knows",
       {post_input(port, R"({"op":"hotkey","keys":["super","a"]})")},
       503,
       R"(hotkey expects one non-modifier key, got ["super", "a"]; the modifiers are cmd )"
       R"((or command), ctrl (or control), alt (or option), shift and fn)",
       {}},
      {"localhost with the port is ours",
       {"POST /input HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
        "\r\nContent-Length: 15\r\n\r\n{\"op\":\"scroll\"}"},
       503,
       "scroll bridge only on macOS",
       {}},
  };
  for (const BridgeCase& c : cases) {
    tool.clear();
    const auto answer = parse_answer(exchange(port, c.pieces));
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.status == 200 || c.status == 404) {
      EXPECT_EQ(answer.body, c.body) << c.name;
    } else {
      const json body = json::parse(answer.body, nullptr, false);
      ASSERT_TRUE(body.is_object()) << c.name << ": " << answer.body;
      EXPECT_EQ(body.value("error", ""), c.body) << c.name;
      EXPECT_EQ(body.value("ok", true), false) << c.name;
    }
    EXPECT_NE(answer.head.find("Content-Length: " + std::to_string(answer.body.size())),
              std::string::npos)
        << c.name;
    EXPECT_NE(answer.head.find("Connection: close"), std::string::npos) << c.name;
    EXPECT_EQ(tool.runs(), c.runs) << c.name;
  }
}

// The request is judged on the bytes as received, without running any tool:
// the fuzz targets call this very function.
TEST(Bridges, InputRequestParsing) {
  constexpr uint16_t PORT = 18768;
  const std::string junk(128, '\xFF');
  const std::string host = "Host: 127.0.0.1:18768\r\n";
  const std::string body = R"({"op":"type","text":"a"})";
  const auto post = [&](const std::string& headers, const std::string& sent_body) {
    return "POST /input HTTP/1.1\r\n" + headers +
           "Content-Length: " + std::to_string(sent_body.size()) + "\r\n\r\n" + sent_body;
  };
  const BridgeAnswer forbidden{403, R"({"ok":false,"error":"forbidden"})"};
  const std::tuple<const char*, std::string, InputRequestOutcome> cases[] = {
      {"plain call", post(host, body), InputCall{body}},
      {"bytes that are not UTF-8 in a header and the body stay as sent",
       post(host + "Accept: " + junk + "\r\n", body + junk), InputCall{body + junk}},
      {"Origin after bytes that are not UTF-8",
       post("Accept: " + junk + "\r\n" + host + "Origin: https://evil.example\r\n", body),
       forbidden},
      {"Origin after a NUL", post(host + std::string("X-A: \0\r\nOrigin: null\r\n", 22), body),
       forbidden},
      {"Host after bytes that are not UTF-8",
       post("Accept: " + junk + "\r\nHost: evil.example:18768\r\n", body), forbidden},
      {"health", "GET /health HTTP/1.1\r\n" + host + "Accept: " + junk + "\r\n\r\n",
       BridgeAnswer{200, R"({"ok":true,"service":"input","accessibility":true})"}},
      {"no blank line", "POST /input HTTP/1.1\r\n" + host, InputCall{"{}"}},
      {"an unfinished last line without a blank line", "POST /input HTTP/1.1\r\n" + host + "X-A",
       InputCall{"{}"}},
      {"a bare LF in the body is the body's", post(host, "{\n\"op\":\"type\"}"),
       InputCall{"{\n\"op\":\"type\"}"}},
      {"body over the cap", "POST /input HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n{",
       BridgeAnswer{413, R"({"ok":false,"error":"request body too large"})"}},
      {"a length that does not read",
       "POST /input HTTP/1.1\r\n" + host + "Content-Length: +24\r\n\r\n" + body,
       BridgeAnswer{400, R"({"ok":false,"error":"bad request"})"}},
      {"a body shorter than its length", post(host, body).substr(0, 70),
       BridgeAnswer{400, R"({"ok":false,"error":"bad request"})"}},
      {"two equal lengths",
       "POST /input HTTP/1.1\r\n" + host + "Content-Length: 24\r\nContent-Length: 24\r\n\r\n" +
           body,
       InputCall{body}},
  };
  for (const auto& [name, received, outcome] : cases) {
    EXPECT_EQ(parse_input_request(received, PORT), outcome) << name;
  }
}

// One framing rule for both bridges: every line of the head ends with CRLF,
// holds no other CR, and no header line is folded onto the one before it. A
// reader that ends lines at a bare LF or a bare CR, or joins folded lines,
// would find other headers in the same bytes: such a head gets 400 and runs
// nothing, whatever it holds.
TEST(Bridges, HeadFramingIsOneRuleForBothBridges) {
  constexpr uint16_t PORT = 18768;
  const std::string host = "Host: 127.0.0.1:18768\r\n";
  const std::string body = R"({"op":"type","text":"a"})";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::pair<const char*, std::string> heads[] = {
      {"an empty bare-LF line before Origin", "POST /input HTTP/1.1\r\n" + host +
                                                  "X-A: a\n\nOrigin: https://evil.example\r\n" +
                                                  length + "\r\n"},
      {"a header line ended by a bare LF",
       "POST /input HTTP/1.1\r\n" + host + "X-A: a\n" + length + "\r\n"},
      {"the request line ended by a bare LF", "POST /input HTTP/1.1\n" + host + length + "\r\n"},
      {"an LF first", "\nPOST /input HTTP/1.1\r\n" + host + length + "\r\n"},
      {"a bare LF before the blank line",
       "POST /input HTTP/1.1\r\n" + host + length + "\n\r\n\r\n"},
      {"a bare LF in a head without a blank line", "POST /input HTTP/1.1\r\n" + host + "X-A: a\n"},
      {"a line folded with a space", "POST /input HTTP/1.1\r\n" + host +
                                         "X-A: a\r\n Origin: https://evil.example\r\n" + length +
                                         "\r\n"},
      {"a line folded with a tab",
       "POST /input HTTP/1.1\r\n" + host + "X-A: a\r\n\tb\r\n" + length + "\r\n"},
      {"a folded first header line", "POST /input HTTP/1.1\r\n " + host + length + "\r\n"},
      {"a bare CR inside a header line before Origin",
       "POST /input HTTP/1.1\r\n" + host + "X-A: a\rOrigin: https://evil.example\r\n" + length +
           "\r\n"},
      {"a bare CR in the request line", "POST /input\rX HTTP/1.1\r\n" + host + length + "\r\n"},
      {"a CR before a line's CRLF",
       "POST /input HTTP/1.1\r\n" + host + "X-A: a\r\r\n" + length + "\r\n"},
      {"a bare CR in a head without a blank line",
       "POST /input HTTP/1.1\r\n" + host + "X-A: a\rb\r\n"},
      {"a space before a colon", "POST /input HTTP/1.1\r\n" + host + "Content-Length : 24\r\n\r\n"},
      {"a tab before a colon",
       "POST /input HTTP/1.1\r\n" + host + "X-A\t: a\r\n" + length + "\r\n"},
  };
  const BridgeAnswer bad_request{400, R"({"ok":false,"error":"bad request"})"};
  for (const auto& [name, head] : heads) {
    EXPECT_EQ(parse_input_request(head + body, PORT), InputRequestOutcome{bad_request}) << name;
    // The capture bridge reads the same head, with its own paths.
    std::string capture_head = head;
    capture_head.replace(capture_head.find("/input"), 6, "/health");
    EXPECT_EQ(answer_capture_request(capture_head), bad_request) << name;
  }
}

TEST(Bridges, CaptureRequestParsing) {
  const std::pair<std::string, uint16_t> cases[] = {
      {"GET /health HTTP/1.1\r\nAccept: " + std::string(300, '\xFF') + "\r\n\r\n", 200},
      {"GET /" + std::string(10, '\xC3') + "/screenshot HTTP/1.1\r\n\r\n", 503},
      {std::string("\0\0\0", 3), 404},
      {"GET /health HTTP/1.1\r\nContent-Length: 3\r\n\r\na\nb", 200},
  };
  for (const auto& [received, status] : cases) {
    EXPECT_EQ(answer_capture_request(received).status, status) << received;
  }
}

// A client that trickles its request without ever finishing its head is cut
// off by the head's limit: it gets its answer while it is still sending, and
// the bridge serves the next client.
TEST(Bridges, UnfinishedRequestIsClosed) {
  const uint16_t port = input_port();
  ASSERT_EQ(parse_answer(exchange(port, {"GET /health HTTP/1.1\r\n\r\n"})).status, 200);
  const int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  const std::string start = "POST /input HTTP/1.1\r\n";
  ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  // Fifty pieces 400 ms apart: twice the whole connection's limit.
  std::string answer;
  int sent_pieces = 0;
  for (; sent_pieces < 50 && answer.empty(); ++sent_pieces) {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, 400) > 0) {
      char buffer[1024];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) answer.assign(buffer, static_cast<size_t>(got));
      break;
    }
    (void)::send(fd, "X", 1, MSG_NOSIGNAL);
  }
  ::close(fd);
  EXPECT_LT(sent_pieces, 50) << "the bridge waited for the whole trickle";
  EXPECT_EQ(parse_answer(answer).status, 503) << answer;
  const auto health =
      parse_answer(exchange(port, {"GET /health HTTP/1.1\r\n" + host_line(port) + "\r\n"}));
  EXPECT_EQ(health.status, 200);
}

TEST(Bridges, CaptureBridgeAnswers) {
  const uint16_t port = capture_port();
  const std::tuple<const char*, std::string, int, std::string> cases[] = {
      {"health", "GET /health HTTP/1.1\r\n\r\n", 200, R"({"ok":true,"service":"capture"})"},
      {"screenshot, any method", "DELETE /screenshot HTTP/1.1\r\n\r\n", 503,
       R"({"ok":false,"error":"capture bridge only implemented on macOS"})"},
      {"other", "GET / HTTP/1.1\r\n\r\n", 404, R"({"ok":false,"error":"not found"})"},
      {"a bare LF in the head", "GET /health HTTP/1.1\nX-A: a\r\n\r\n", 400,
       R"({"ok":false,"error":"bad request"})"},
  };
  for (const auto& [name, request, status, body] : cases) {
    const auto answer = parse_answer(exchange(port, {request}));
    EXPECT_EQ(answer.status, status) << name;
    EXPECT_EQ(answer.body, body) << name;
  }
}

// Clients that connect and send nothing hold only their own connections:
// a health check is answered while all of them still wait for their
// requests (none has been answered or closed yet).
TEST(Bridges, SilentClientsHoldNoOtherClient) {
  for (const uint16_t port : {input_port(), capture_port()}) {
    const std::string health = "GET /health HTTP/1.1\r\n" + host_line(port) + "\r\n";
    // The bridge is up before the silent clients connect.
    ASSERT_EQ(parse_answer(exchange(port, {health})).status, 200) << port;
    std::vector<int> silent;
    for (int i = 0; i < 5; ++i) {
      const int fd = connect_loopback(port);
      ASSERT_GE(fd, 0);
      silent.push_back(fd);
    }
    EXPECT_EQ(parse_answer(exchange(port, {health})).status, 200) << port;
    // Served one after another, every silent client would have been given
    // up on before the health check was read. Side by side, they are still
    // waiting; one of them is enough, so a slow machine that lets the
    // bridge's receive wait run out for some of them does not fail this.
    int still_waiting = 0;
    for (const int fd : silent) {
      pollfd watch{fd, POLLIN, 0};
      if (::poll(&watch, 1, 0) == 0) ++still_waiting;
      ::close(fd);
    }
    EXPECT_GT(still_waiting, 0) << "every silent client was served before the health check";
  }
}

// A crowd of clients that connect and send nothing, or trickle a head that
// never ends, holds a bridge for about one head limit, whatever its size: a
// health check sent behind 128 of them is answered within a few seconds.
// Before the head had a limit counted from the accept, each slot's worth of
// them held the bridge a receive wait (5 s on the input bridge, 2 s on the
// capture bridge), 40 s and 8 s for this crowd.
TEST(Bridges, ACrowdOfSlowClientsDelaysAHealthCheckLittle) {
  constexpr int SILENT = 64;
  constexpr int TRICKLING = 64;
  constexpr auto BOUND = 5s;
  for (const uint16_t port : {input_port(), capture_port()}) {
    const std::string health = "GET /health HTTP/1.1\r\n" + host_line(port) + "\r\n";
    ASSERT_EQ(parse_answer(exchange(port, {health})).status, 200) << port;
    std::vector<int> crowd;
    for (int i = 0; i < SILENT + TRICKLING; ++i) {
      const int fd = connect_loopback(port);
      ASSERT_GE(fd, 0);
      crowd.push_back(fd);
    }
    const std::string start = "POST /input HTTP/1.1\r\n" + host_line(port);
    for (int i = SILENT; i < SILENT + TRICKLING; ++i) {
      (void)::send(crowd[i], start.data(), start.size(), MSG_NOSIGNAL);
    }
    // The trickling clients send one more byte of their head every 200 ms.
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread trickle([&] {
      std::unique_lock lock(mutex);
      while (!changed.wait_for(lock, 200ms, [&] { return done; })) {
        for (int i = SILENT; i < SILENT + TRICKLING; ++i) {
          (void)::send(crowd[i], "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
    });

    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, health.data(), health.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(health.size()));
    const auto sent_at = std::chrono::steady_clock::now();
    std::string answer;
    char buffer[1024];
    while (std::chrono::steady_clock::now() - sent_at < BOUND) {
      pollfd watch{fd, POLLIN, 0};
      if (::poll(&watch, 1, 50) <= 0) continue;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      answer.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
    trickle.join();
    for (const int client : crowd) ::close(client);
    EXPECT_EQ(parse_answer(answer).status, 200)
        << "port " << port << ": no answer to the health check within 5 s: " << answer;
  }
}

// Everything the bridge sends on `fd` until it closes the connection
// (`limit` at most).
std::string read_until_closed(int fd, std::chrono::milliseconds limit = 30s) {
  std::string answer;
  char buffer[4096];
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, 100) <= 0) continue;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<size_t>(got));
  }
  return answer;
}

// Whether the bridge has answered or closed `fd` yet; nothing is read.
bool answered_yet(int fd) {
  pollfd watch{fd, POLLIN, 0};
  return ::poll(&watch, 1, 0) > 0;
}

// A head the bridge refuses is answered as soon as the head is in: the body
// it declares is never waited for. The client sends that body in sixteen
// pieces, the next one only while no answer has come; a bridge that read the
// body before judging the head answers only once the last piece is in.
TEST(Bridges, ARefusedHeadIsAnsweredBeforeItsBody) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  const uint16_t port = input_port();
  constexpr int PIECES = 16;
  const std::string piece(62500, 'a');
  const std::string length = "Content-Length: " + std::to_string(PIECES * piece.size()) + "\r\n";
  const std::tuple<const char*, std::string, int, std::string> cases[] = {
      {"a foreign Origin",
       "POST /input HTTP/1.1\r\n" + host_line(port) + "Origin: https://evil.example\r\n" + length,
       403, R"({"ok":false,"error":"forbidden"})"},
      {"a foreign Host",
       "POST /input HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n" + length, 403,
       R"({"ok":false,"error":"forbidden"})"},
      {"another path", "POST /upload HTTP/1.1\r\n" + host_line(port) + length, 404,
       R"({"ok":false,"error":"not found"})"},
      {"a folded line", "POST /input HTTP/1.1\r\n" + host_line(port) + "X-A: a\r\n b\r\n" + length,
       400, R"({"ok":false,"error":"bad request"})"},
  };
  for (const auto& [name, head, status, body] : cases) {
    tool.clear();
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0) << name;
    const std::string sent_head = head + "\r\n";
    ASSERT_EQ(::send(fd, sent_head.data(), sent_head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(sent_head.size()))
        << name;
    int pieces_sent = 0;
    while (pieces_sent < PIECES) {
      pollfd watch{fd, POLLIN, 0};
      if (::poll(&watch, 1, 300) > 0) break;
      if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
      ++pieces_sent;
    }
    const auto answer = parse_answer(read_until_closed(fd));
    ::close(fd);
    EXPECT_LT(pieces_sent, PIECES) << name << ": the bridge waited for the whole body";
    EXPECT_EQ(answer.status, status) << name;
    EXPECT_EQ(answer.body, body) << name;
    EXPECT_EQ(tool.runs(), std::vector<std::vector<std::string>>{}) << name;
  }
}

// A body has a limit of its own, counted from its head: a client that sends
// a complete head and then trickles the body a byte at a time holds no
// worker of the bridge. A health check sent behind a crowd of them is
// answered while every one of them still holds its connection; each of them
// then gets 408 and runs nothing. The declared length gives the crowd a
// few seconds, so a slow machine still sees them all waiting.
TEST(Bridges, BodyTricklersHoldNoHealthCheck) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  const uint16_t port = input_port();
  const std::string health = "GET /health HTTP/1.1\r\n" + host_line(port) + "\r\n";
  const std::string head =
      "POST /input HTTP/1.1\r\n" + host_line(port) + "Content-Length: 1000000\r\n\r\n{";
  for (const int crowd_size : {16, 144, 400}) {
    tool.clear();
    ASSERT_EQ(parse_answer(exchange(port, {health})).status, 200) << crowd_size;
    std::vector<int> crowd;
    for (int i = 0; i < crowd_size; ++i) {
      const int fd = connect_loopback(port);
      ASSERT_GE(fd, 0) << crowd_size;
      crowd.push_back(fd);
      ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(head.size()));
    }
    // Every client sends one more byte of its body every 200 ms.
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread trickle([&] {
      std::unique_lock lock(mutex);
      while (!changed.wait_for(lock, 200ms, [&] { return done; })) {
        for (const int fd : crowd) (void)::send(fd, "\"", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    });
    const auto answer = parse_answer(exchange(port, {health}));
    int answered = 0;
    for (const int fd : crowd) answered += answered_yet(fd) ? 1 : 0;
    EXPECT_EQ(answer.status, 200) << crowd_size;
    EXPECT_EQ(answered, 0) << "behind " << crowd_size
                           << " tricklers, the health check waited for some of them";
    // Each of them runs out of time for its body.
    int timed_out = 0;
    for (const int fd : crowd) {
      const auto their = parse_answer(read_until_closed(fd));
      timed_out += their.status == 408 && their.body == R"({"ok":false,"error":"request timeout"})";
    }
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
    trickle.join();
    for (const int fd : crowd) ::close(fd);
    EXPECT_EQ(timed_out, crowd_size) << crowd_size;
    EXPECT_EQ(tool.runs(), std::vector<std::vector<std::string>>{}) << crowd_size;
  }
}

// While the input operations are busy, the bridge holds at most 16 MiB of
// request bodies: one call hangs in the tool, seventeen clients send a whole
// 1 MiB body each, and the body that does not fit is not read; it runs out
// of time (408) while the call still hangs. The others wait for their turn
// and are answered after it. Heads are still read: a health check is
// answered meanwhile.
//
// Each waiting call reads its whole megabyte as JSON when its turn comes,
// which on a loaded machine with the sanitizers takes seconds, so the queue
// may outlast the bound on a call's wait (MAX_CALL_WAIT). A client is
// answered at the latest once its call has waited that long, the call
// running then (at most the tool's limit and grace) has ended, and its own
// call has run: each client reads that long, with a minute's room for the
// last two calls and the body's arrival.
TEST(Bridges, BodiesHeldAtOnceAreBounded) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  ScopedEnv hang("FAKE_CLICLICK_HANG", "1");
  const uint16_t port = input_port();
  const int hung = connect_loopback(port);
  ASSERT_GE(hung, 0);
  const std::string position = post_input(port, R"({"op":"position"})");
  ASSERT_EQ(::send(hung, position.data(), position.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(position.size()));
  ASSERT_TRUE(companion::testing::wait_until([&] { return tool.runs().size() == 1; }));

  const std::string prefix = R"({"op":"none","pad":")";
  const std::string big_body =
      prefix + std::string(MAX_INPUT_BODY_BYTES - prefix.size() - 2, 'a') + "\"}";
  const std::string request = post_input(port, big_body);
  constexpr int CLIENTS = 17;
  constexpr auto READ_LIMIT = MAX_CALL_WAIT + CLICLICK_RUN_LIMIT + CLICLICK_STOP_GRACE + 60s;
  std::vector<std::string> answers(CLIENTS);
  std::vector<std::chrono::steady_clock::duration> took(CLIENTS);
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.emplace_back([&, i] {
      const int fd = connect_loopback(port);
      if (fd < 0) return;
      const auto sent = std::chrono::steady_clock::now();
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      answers[i] = read_until_closed(fd, READ_LIMIT);
      took[i] = std::chrono::steady_clock::now() - sent;
      ::close(fd);
    });
  }
  const auto health =
      parse_answer(exchange(port, {"GET /health HTTP/1.1\r\n" + host_line(port) + "\r\n"}));
  for (std::thread& client : clients) client.join();
  const auto hung_answer = parse_answer(read_until_closed(hung));
  ::close(hung);

  EXPECT_EQ(health.status, 200);
  // Each call is read late (408), run (the stand-in knows no "none"), or,
  // on a machine slow enough that the queue of bodies outlasts the bound
  // on a call's wait, refused unrun for its age: never anything else.
  int timed_out = 0;
  int unknown = 0;
  int too_old = 0;
  const std::regex waited_too_long(
      R"(\{"ok":false,"error":"the call waited [0-9]+ s behind others and was not run"\})");
  for (int i = 0; i < CLIENTS; ++i) {
    const std::string& raw = answers[i];
    const auto answer = parse_answer(raw);
    const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took[i]).count();
    if (answer.status == 408) {
      ++timed_out;
    } else if (answer.status == 503 &&
               answer.body == R"({"ok":false,"error":"unknown op: none"})") {
      ++unknown;
    } else if (answer.status == 503 && std::regex_match(answer.body, waited_too_long)) {
      ++too_old;
    } else {
      ADD_FAILURE() << "an answer the bridge must not give, after " << waited_ms
                    << " ms: " << raw.substr(0, 300);
    }
  }
  EXPECT_GE(timed_out, 1) << "every body was read while the tool hung";
  EXPECT_EQ(timed_out + unknown + too_old, CLIENTS);
  EXPECT_EQ(hung_answer.status, 503);
  EXPECT_EQ(hung_answer.body,
            R"({"ok":false,"error":"cliclick failed: no answer within 10 s, stopped; the tool )"
            R"(said nothing of how far it had got"})");
  EXPECT_EQ(tool.runs().size(), 1u);
}

constexpr std::string_view POSITION = R"({"op":"position"})";
constexpr std::string_view POSITION_ANSWER = R"({"ok":true,"x":12,"y":34})";

// The bridges under test live in this process, so their connections and the
// test's clients share one descriptor limit.
bool raise_descriptor_limit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

// Makes every run of the stand-in tool wait until the test opens the gate:
// a tool as slow as the test needs, whatever the machine's pace.
class ToolGate {
 public:
  ToolGate() : m_path(m_dir.path() / "open"), m_env("FAKE_CLICLICK_GATE", m_path.string()) {}
  void open() { companion::testing::write_file(m_path, "open"); }

 private:
  testing::TempDir m_dir;
  std::filesystem::path m_path;
  ScopedEnv m_env;
};

// Connects and sends `request` whole; -1 when that failed.
int send_request(uint16_t port, std::string_view request) {
  const int fd = connect_loopback(port);
  if (fd < 0) return -1;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a request and leaves at once: a close, or a reset.
bool send_and_leave(uint16_t port, std::string_view request, bool reset) {
  const int fd = send_request(port, request);
  if (fd < 0) return false;
  if (reset) {
    const linger abort_on_close{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  }
  ::close(fd);
  return true;
}

// Callers that send a complete call and leave at once hold nothing, and
// their calls are not run: the bridge looks at each connection before its
// call runs. One call holds the (stand-in) tool while the crowd comes; a
// health check behind the crowd is answered at once, a caller that stays is
// answered as soon as the tool is free, and the tool ran for the two calls
// whose callers stayed. Before, every call of the crowd waited with its
// connection open, 512 of them shut the listener, and all were run.
TEST(Bridges, CallsWhoseCallerLeftAreNotRun) {
  ASSERT_TRUE(raise_descriptor_limit(4096));
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  const uint16_t port = input_port();
  const std::string health = "GET /health HTTP/1.1\r\n" + host_line(port) + "\r\n";
  const std::string call = post_input(port, std::string(POSITION));
  const std::tuple<const char*, int, bool> crowds[] = {
      {"530 callers that close at once", 530, false},
      {"100 callers that reset their connections", 100, true},
  };
  for (const auto& [name, size, reset] : crowds) {
    tool.clear();
    ToolGate gate;
    const int first = send_request(port, call);
    ASSERT_GE(first, 0) << name;
    ASSERT_TRUE(companion::testing::wait_until([&] { return tool.runs().size() == 1; })) << name;

    const auto crowd_started = std::chrono::steady_clock::now();
    for (int i = 0; i < size; ++i) ASSERT_TRUE(send_and_leave(port, call, reset)) << name;
    const auto crowd_took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - crowd_started);

    // Within a second, or within the crowd's own time on a machine so slow
    // that sending the crowd took longer: the check does not wait behind it.
    const int health_fd = send_request(port, health);
    ASSERT_GE(health_fd, 0) << name;
    const auto health_answer = parse_answer(read_until_closed(health_fd, 1s + 2 * crowd_took));
    ::close(health_fd);
    EXPECT_EQ(health_answer.status, 200) << name << ": no health answer behind the crowd";

    const int staying = send_request(port, call);
    ASSERT_GE(staying, 0) << name;
    gate.open();
    const auto first_answer = parse_answer(read_until_closed(first, 10s));
    const auto staying_answer = parse_answer(read_until_closed(staying, 10s));
    ::close(first);
    ::close(staying);
    EXPECT_EQ(first_answer.body, POSITION_ANSWER) << name;
    EXPECT_EQ(staying_answer.status, 200) << name;
    EXPECT_EQ(staying_answer.body, POSITION_ANSWER) << name;
    EXPECT_EQ(tool.runs().size(), 2u) << name << ": calls whose callers left were run";
  }
}

// At most 32 calls wait for the input operations. While one call holds the
// tool, 40 callers that stay send a call each: 32 wait, and the other 8 are
// answered "busy" at once. With the queue full, every head is still read
// and answered at once: health, refusals, and more calls (busy). Once the
// tool is free, the 32 that waited are answered. Before, every call waited.
TEST(Bridges, WaitingCallsAreBounded) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  ToolGate gate;
  const uint16_t port = input_port();
  const std::string call = post_input(port, std::string(POSITION));
  const BridgeAnswer busy{503, R"({"ok":false,"error":"busy: 32 calls are waiting"})"};
  const int first = send_request(port, call);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(companion::testing::wait_until([&] { return tool.runs().size() == 1; }));

  constexpr int CALLERS = 40;
  constexpr int WAITING = 32;
  std::vector<int> callers;
  for (int i = 0; i < CALLERS; ++i) {
    const int fd = send_request(port, call);
    ASSERT_GE(fd, 0);
    callers.push_back(fd);
  }
  const auto answered = [&] {
    return std::count_if(callers.begin(), callers.end(), [](int fd) { return answered_yet(fd); });
  };
  EXPECT_TRUE(companion::testing::wait_until([&] { return answered() >= CALLERS - WAITING; }, 10s))
      << "no call was answered busy";
  EXPECT_EQ(answered(), CALLERS - WAITING);
  std::vector<int> waiting;
  for (const int fd : callers) {
    if (!answered_yet(fd)) {
      waiting.push_back(fd);
      continue;
    }
    const auto answer = parse_answer(read_until_closed(fd, 10s));
    EXPECT_EQ((BridgeAnswer{static_cast<uint16_t>(answer.status), answer.body}), busy);
    ::close(fd);
  }

  const std::tuple<const char*, std::string, BridgeAnswer> served[] = {
      {"health", "GET /health HTTP/1.1\r\n" + host_line(port) + "\r\n",
       BridgeAnswer{200, R"({"ok":true,"service":"input","accessibility":true})"}},
      {"another call", call, busy},
      {"an Origin", post_input(port, std::string(POSITION), "Origin: http://example.org\r\n"),
       BridgeAnswer{403, R"({"ok":false,"error":"forbidden"})"}},
      {"another path", "GET /other HTTP/1.1\r\n" + host_line(port) + "\r\n",
       BridgeAnswer{404, R"({"ok":false,"error":"not found"})"}},
      {"a length that does not read",
       "POST /input HTTP/1.1\r\n" + host_line(port) + "Content-Length: -1\r\n\r\n{}",
       BridgeAnswer{400, R"({"ok":false,"error":"bad request"})"}},
  };
  for (const auto& [name, request, expected] : served) {
    const int fd = send_request(port, request);
    ASSERT_GE(fd, 0) << name;
    // Anything at all while the tool is held is an answer that did not wait.
    const auto answer = parse_answer(read_until_closed(fd, 10s));
    ::close(fd);
    EXPECT_EQ((BridgeAnswer{static_cast<uint16_t>(answer.status), answer.body}), expected) << name;
  }

  gate.open();
  int answered_after = 0;
  for (const int fd : waiting) {
    answered_after += parse_answer(read_until_closed(fd, 20s)).body == POSITION_ANSWER;
    ::close(fd);
  }
  EXPECT_EQ(parse_answer(read_until_closed(first, 10s)).body, POSITION_ANSWER);
  ::close(first);
  EXPECT_EQ(answered_after, WAITING);
  EXPECT_EQ(tool.runs().size(), 1u + WAITING);
}

// Forty clients each hold a body one byte short of its declared 1 MiB, so
// the 16 MiB body budget stays full until their body limits (5 s from their
// heads). Twenty real calls sent meanwhile, each body 50 ms after its head
// (so the bridge reads the head alone), are all read and answered: a small
// body is read whatever the budget. Before, their bodies were not read until
// the budget had room, and those sent while it was full got 408.
TEST(Bridges, SmallBodiesAreReadWhenTheBudgetIsFull) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  const uint16_t port = input_port();
  constexpr int HOLDERS = 40;
  const std::string holder = "POST /input HTTP/1.1\r\n" + host_line(port) +
                             "Content-Length: " + std::to_string(MAX_INPUT_BODY_BYTES) +
                             "\r\n\r\n" + std::string(MAX_INPUT_BODY_BYTES - 1, 'a');
  std::atomic<int> bodies_sent{0};
  std::vector<std::thread> holders;
  for (int i = 0; i < HOLDERS; ++i) {
    holders.emplace_back([&] {
      const int fd = send_request(port, holder);
      if (fd < 0) return;
      ++bodies_sent;
      (void)read_until_closed(fd);
      ::close(fd);
    });
  }
  // Sixteen whole bodies are 16 MiB: the budget is full, or about to be.
  EXPECT_TRUE(companion::testing::wait_until([&] { return bodies_sent >= 16; }));

  // One after another, so that they span the time the budget is full
  // (until the holders' limits, 5 s from their heads), however long
  // filling it takes on this machine.
  constexpr int CALLS = 20;
  const std::string body(POSITION);
  const std::string head = "POST /input HTTP/1.1\r\n" + host_line(port) +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::vector<std::string> answers;
  for (int i = 0; i < CALLS; ++i) {
    const int fd = send_request(port, head);
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(50ms);
    (void)::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
    answers.push_back(read_until_closed(fd));
    ::close(fd);
  }
  for (std::thread& thread : holders) thread.join();
  for (size_t i = 0; i < answers.size(); ++i) {
    const auto answer = parse_answer(answers[i]);
    EXPECT_TRUE(answer.status == 200 && answer.body == POSITION_ANSWER)
        << "call " << i << " was answered: " << answers[i];
  }
  EXPECT_EQ(tool.runs().size(), static_cast<size_t>(CALLS));
}

// A thousand clients that connect and say nothing: the capture bridge's 128
// connections are taken over and over, and each new one ends the read of
// the oldest, so a health check behind them is answered within a second
// (or the crowd's own time on a machine so slow that connecting it took
// longer). Before, it waited for every slot's 2 s read, round after round.
TEST(Bridges, CaptureHealthIsAnsweredBehindAThousandSilentClients) {
  ASSERT_TRUE(raise_descriptor_limit(4096));
  const uint16_t port = capture_port();
  const std::string health = "GET /health HTTP/1.1\r\n\r\n";
  ASSERT_EQ(parse_answer(exchange(port, {health})).status, 200);
  constexpr int SILENT = 1000;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> crowd;
  const auto crowd_started = std::chrono::steady_clock::now();
  for (int i = 0; i < SILENT; ++i) {
    // Not waiting for the connection: once the listen backlog is full, the
    // system retries a connect on its own, seconds later.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    crowd.push_back(fd);
  }
  const auto crowd_took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - crowd_started);

  const auto sent_at = std::chrono::steady_clock::now();
  // Ending the silent reads for the newcomer takes about a tenth of a
  // second for each 128 of them; a bridge that held it until the silent
  // reads had had their 2 s receive wait would answer it after 3 s here.
  // The margin is for a loaded machine, which also makes the crowd slow to
  // start.
  const auto bound = 1500ms + 2 * crowd_took;
  const int fd = send_request(port, health);
  ASSERT_GE(fd, 0);
  const auto answer = parse_answer(read_until_closed(fd, bound));
  const auto took = std::chrono::steady_clock::now() - sent_at;
  ::close(fd);
  for (const int client : crowd) ::close(client);
  EXPECT_EQ(answer.status, 200);
  EXPECT_LE(took, bound) << "the health check waited behind the crowd";
}

// Lengths are read one way only: a length with a sign, one past 2^64, two
// lengths that differ, or a body that ends short of its length (the sender
// closed its side) get 400, and the call is not run. A body after the head
// makes the first three run under a reader that took them as numbers.
TEST(Bridges, LengthsThatDoNotReadAreRefused) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  const uint16_t port = input_port();
  const std::string body = R"({"op":"position","n":12345})";
  ASSERT_EQ(body.size(), 27u);
  const auto post = [&](const std::string& lengths) {
    return "POST /input HTTP/1.1\r\n" + host_line(port) + lengths + "\r\n" + body;
  };
  const std::tuple<const char*, std::string, bool> cases[] = {
      {"a plus sign", post("Content-Length: +27\r\n"), false},
      {"a minus sign", post("Content-Length: -1\r\n"), false},
      {"2^64 + 27", post("Content-Length: 18446744073709551643\r\n"), false},
      {"two lengths that differ", post("Content-Length: 27\r\nContent-Length: 5\r\n"), false},
      {"two lengths that differ, the first short",
       post("Content-Length: 5\r\nContent-Length: 27\r\n"), false},
      {"a body short of its length, then a half-close", post("Content-Length: 40\r\n"), true},
  };
  for (const auto& [name, request, half_close] : cases) {
    tool.clear();
    const int fd = send_request(port, request);
    ASSERT_GE(fd, 0) << name;
    if (half_close) ::shutdown(fd, SHUT_WR);
    const auto answer = parse_answer(read_until_closed(fd, 10s));
    ::close(fd);
    EXPECT_EQ(answer.status, 400) << name << ": " << answer.body;
    EXPECT_EQ(answer.body, R"({"ok":false,"error":"bad request"})") << name;
    EXPECT_EQ(tool.runs(), std::vector<std::vector<std::string>>{}) << name;
  }
}

// The body's limit is counted from the end of its head, not from the
// accept: a head sent half a second after the connect, with a body that
// never comes, is answered 408 no sooner than a second after the head, and
// long before the connection's own 10 s limit.
TEST(Bridges, BodyLimitCountsFromTheEndOfTheHead) {
  const uint16_t port = input_port();
  ASSERT_EQ(
      parse_answer(exchange(port, {"GET /health HTTP/1.1\r\n" + host_line(port) + "\r\n"})).status,
      200);
  const int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  // Half the head's limit passes before the head is sent.
  std::this_thread::sleep_for(500ms);
  const std::string head =
      "POST /input HTTP/1.1\r\n" + host_line(port) + "Content-Length: 10\r\n\r\n{";
  const auto head_sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const auto answer = parse_answer(read_until_closed(fd, 15s));
  const auto after_head = std::chrono::steady_clock::now() - head_sent;
  ::close(fd);
  EXPECT_EQ(answer.status, 408) << answer.body;
  EXPECT_GE(after_head, 1s) << "the body's limit ran from the accept";
  EXPECT_LT(after_head, 5s) << "the body's limit ran far past a second from its head";
}

// The start functions run once per process: the second call writes no
// second tool line and binds nothing.
TEST(Bridges, SecondStartDoesNothing) {
  FakeTool tool;
  const uint16_t port = testing::free_port();
  ScopedEnv input_port_env("ZOVA_AGENT_INPUT_PORT", std::to_string(port));
  ::testing::internal::CaptureStderr();
  start_input_bridge();
  const auto health =
      parse_answer(exchange(port, {"GET /health HTTP/1.1\r\n" + host_line(port) + "\r\n"}));
  const std::string first = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(first.find("[input] cliclick = " + tool.script().string() + "\n"), std::string::npos)
      << first;
  EXPECT_NE(first.find("[input] bridge http://127.0.0.1:" + std::to_string(port) + "/input"),
            std::string::npos)
      << first;

  ::testing::internal::CaptureStderr();
  start_input_bridge();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  set_cached_cliclick_path(std::nullopt);
}

// A port already taken: one line, and the program goes on.
TEST(Bridges, BindFailureIsOneLine) {
  const uint16_t port = input_port();
  // Make sure the first bridge holds the port.
  ASSERT_EQ(parse_answer(exchange(port, {"GET /health HTTP/1.1\r\n\r\n"})).status, 200);
  ::testing::internal::CaptureStderr();
  capture_bridge_serve(port);
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text.rfind("[capture] bind 127.0.0.1:" + std::to_string(port) + " failed: ", 0), 0u)
      << text;
  EXPECT_NE(text.find("(os error 98)"), std::string::npos) << text;
}

// Sends each piece on one connection, the next one `gap` after the one
// before, and reads the answer until the bridge closes the connection. A
// piece the bridge no longer takes (it answered and closed) is dropped.
std::string send_in_writes(uint16_t port, const std::vector<std::string>& pieces,
                           std::chrono::milliseconds gap) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(gap);
    (void)::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
  }
  std::string answer = read_until_closed(fd);
  ::close(fd);
  return answer;
}

// A body is exactly the length its head declares, however the bytes are cut:
// a call with no length (411), one whose length is 0 or short of the bytes
// sent, or with bytes after its body (400), or a header with white space
// before its colon, so that one reader takes it for a length and another
// does not (400), runs nothing. Each request is sent in one write and again
// with its body 100 ms after its head; both get the same answer. Before, the
// call was whatever came with the head: the first four ran the click when
// sent in one write.
TEST(Bridges, ABodyIsExactlyItsDeclaredLength) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  const uint16_t port = input_port();
  const std::string click = R"({"op":"click","x":1,"y":2})";
  ASSERT_EQ(click.size(), 26u);
  const std::string start = "POST /input HTTP/1.1\r\n" + host_line(port);
  const BridgeAnswer bad_request{400, R"({"ok":false,"error":"bad request"})"};
  const BridgeAnswer length_required{411, R"({"ok":false,"error":"length required"})"};
  const struct {
    const char* name;
    std::string head;
    std::string body;
    std::optional<BridgeAnswer> refused;  // nullopt: the click runs
  } cases[] = {
      {"the exact length", start + "Content-Length: 26\r\n\r\n", click, std::nullopt},
      {"a length of 0", start + "Content-Length: 0\r\n\r\n", click, bad_request},
      {"a length short of the body", start + "Content-Length: 5\r\n\r\n", click, bad_request},
      {"no length", start + "\r\n", click, length_required},
      {"a space before the colon", start + "Content-Length : 26\r\n\r\n", click, bad_request},
      {"a tab before the colon", start + "Content-Length\t: 26\r\n\r\n", click, bad_request},
      {"a second call after the body", start + "Content-Length: 26\r\n\r\n", click + click,
       bad_request},
  };
  for (const auto& c : cases) {
    const std::pair<const char*, std::vector<std::string>> cuts[] = {
        {"one write", {c.head + c.body}},
        {"two writes", {c.head, c.body}},
    };
    for (const auto& [cut, pieces] : cuts) {
      tool.clear();
      const auto answer = parse_answer(send_in_writes(port, pieces, 100ms));
      const BridgeAnswer got{static_cast<uint16_t>(answer.status), answer.body};
      if (c.refused) {
        EXPECT_EQ(got, *c.refused) << c.name << ", " << cut;
        EXPECT_EQ(tool.runs(), std::vector<std::vector<std::string>>{}) << c.name << ", " << cut;
      } else {
        EXPECT_EQ(got.status, 200) << c.name << ", " << cut << ": " << got.body;
        EXPECT_FALSE(tool.runs().empty()) << c.name << ", " << cut;
      }
    }
  }
}

// Four hundred clients connect to the capture bridge, send nothing, and
// connect again as soon as they are closed, so its connections are taken
// over and over. Twenty health checks, each sent whole as soon as it is
// connected, are all answered 200: a newcomer ends the read of a client
// that has sent nothing, never of one whose request is in, and a read cut
// short is answered 408, never routed. Before, some of the health checks
// were ended on nothing read and answered 404.
TEST(Bridges, CaptureHealthIsAnsweredBehindAReconnectingCrowd) {
  ASSERT_TRUE(raise_descriptor_limit(4096));
  const uint16_t port = capture_port();
  const std::string health = "GET /health HTTP/1.1\r\n\r\n";
  ASSERT_EQ(parse_answer(exchange(port, {health})).status, 200);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto connect_silent = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
  };
  constexpr int CROWD = 400;
  std::vector<pollfd> crowd;
  for (int i = 0; i < CROWD; ++i) {
    const int fd = connect_silent();
    ASSERT_GE(fd, 0);
    crowd.push_back({fd, POLLIN, 0});
  }
  std::atomic<bool> done{false};
  std::atomic<int> reconnects{0};
  std::thread churn([&] {
    while (!done) {
      if (::poll(crowd.data(), crowd.size(), 50) <= 0) continue;
      for (pollfd& client : crowd) {
        if (client.revents == 0) continue;
        // Answered, closed or refused: gone, and back at once.
        ::close(client.fd);
        client.fd = connect_silent();
        client.revents = 0;
        ++reconnects;
      }
    }
  });
  // The crowd is taking the bridge's connections over before the checks.
  const bool churning = companion::testing::wait_until([&] { return reconnects >= CROWD; }, 30s);

  constexpr int CHECKS = 20;
  constexpr auto CALLER_PAUSE = 10ms;
  std::vector<std::string> answers;
  for (int i = 0; i < CHECKS && churning; ++i) {
    const int fd = connect_loopback(port);
    if (fd < 0) {
      answers.push_back("(no connection)");
      continue;
    }
    std::this_thread::sleep_for(CALLER_PAUSE);
    (void)::send(fd, health.data(), health.size(), MSG_NOSIGNAL);
    answers.push_back(read_until_closed(fd));
    ::close(fd);
  }
  done = true;
  churn.join();
  for (const pollfd& client : crowd) ::close(client.fd);
  ASSERT_TRUE(churning) << "the crowd never took the bridge's connections over";
  for (size_t i = 0; i < answers.size(); ++i) {
    const auto answer = parse_answer(answers[i]);
    EXPECT_EQ((BridgeAnswer{static_cast<uint16_t>(answer.status), answer.body}),
              (BridgeAnswer{200, R"({"ok":true,"service":"capture"})"}))
        << "health check " << i << ": " << answers[i];
  }
}

// The capture bridge holds 128 reads at once: 128 clients that connect and
// send nothing all keep their connections, and a health check that comes
// next ends the read of exactly one of them (408) and is answered. Before,
// the 128th connection already ended another's read, and the bridge held
// 127. Counted only while no silent client can have reached its own 2 s
// limit, which ends its read as well.
TEST(Bridges, CaptureBridgeHolds128Reads) {
  ASSERT_TRUE(raise_descriptor_limit(4096));
  const uint16_t port = capture_port();
  const std::string health = "GET /health HTTP/1.1\r\n\r\n";
  ASSERT_EQ(parse_answer(exchange(port, {health})).status, 200);
  constexpr int BOUND = 128;
  const auto started = std::chrono::steady_clock::now();
  std::vector<int> silent;
  for (int i = 0; i < BOUND; ++i) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  const auto answer = parse_answer(exchange(port, {health}));
  const bool within_their_limit = std::chrono::steady_clock::now() - started < 1500ms;
  const auto ended = std::count_if(silent.begin(), silent.end(), answered_yet);
  std::vector<std::string> their_answers;
  for (const int fd : silent) {
    if (answered_yet(fd)) their_answers.push_back(read_until_closed(fd, 1s));
    ::close(fd);
  }
  EXPECT_EQ(answer.status, 200) << answer.body;
  if (!within_their_limit) GTEST_SKIP() << "too slow to tell an ended read from one that ran out";
  EXPECT_EQ(ended, 1) << "reads ended for the health check";
  for (const std::string& raw : their_answers) {
    EXPECT_EQ(parse_answer(raw).status, 408) << raw;
  }
}

// A call that has waited its bound behind others is answered then, while
// the call ahead of it still holds the tool, and is never run: its caller
// waits for that answer and may give up soon after. One call holds the
// (stand-in) tool until the test lets it go; a second one waits behind it
// (a bound of a second here, for a bridge of the test's own). The second
// is answered while the first still has no answer, with how long it
// waited; once the tool is let go, the first is answered and the tool ran
// once. Before, the second was answered only when its turn came, after the
// first.
TEST(Bridges, ACallThatWaitedItsBoundIsAnsweredThen) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  ToolGate gate;
  constexpr auto BOUND = 1s;
  const uint16_t port = testing::free_port();
  std::thread(input_bridge_serve_waiting_at_most, port, BOUND).detach();
  const std::string health = "GET /health HTTP/1.1\r\n" + host_line(port) + "\r\n";
  ASSERT_EQ(parse_answer(exchange(port, {health})).status, 200);
  const std::string call = post_input(port, std::string(POSITION));
  const int first = send_request(port, call);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(companion::testing::wait_until([&] { return tool.runs().size() == 1; }));
  const int second = send_request(port, call);
  ASSERT_GE(second, 0);
  // The tool is held until the gate opens (or its own limit ends it): the
  // second call's answer can only come first if the bridge gives it at its
  // bound.
  const auto second_answer = parse_answer(read_until_closed(second, 60s));
  char byte = 0;
  const ssize_t first_bytes = ::recv(first, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  EXPECT_TRUE(first_bytes < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      << "the call that waited was answered only after the call ahead of it";
  gate.open();
  const auto first_answer = parse_answer(read_until_closed(first, 20s));
  ::close(first);
  ::close(second);
  EXPECT_EQ(first_answer.body, POSITION_ANSWER);
  EXPECT_EQ(second_answer.status, 503) << second_answer.body;
  const json body = json::parse(second_answer.body, nullptr, false);
  const std::string error = body.is_object() ? body.value("error", "") : "";
  const std::string before = "the call waited ";
  const std::string after = " s behind others and was not run";
  ASSERT_TRUE(error.starts_with(before) && error.ends_with(after)) << second_answer.body;
  const std::string seconds =
      error.substr(before.size(), error.size() - before.size() - after.size());
  EXPECT_TRUE(!seconds.empty() && std::all_of(seconds.begin(), seconds.end(), [](char c) {
    return c >= '0' && c <= '9';
  })) << error;
  EXPECT_GE(std::stoi("0" + seconds), 1) << error;
  EXPECT_EQ(tool.runs().size(), 1u) << "the call that waited its bound was run";
}

// The windows as a click sees them: the point (10, 20) is on the page of
// window companion, whose one document (1) answers a count of nothing,
// and whose window heard a load commit at the instant the test says.
class PageThatLoadsAnew : public desktop::FakeApp {
 public:
  PageThatLoadsAnew() { set_page_at_point(10, 20, "companion"); }

  std::optional<desktop::PageKeys> page_key_count(const std::string& label,
                                                  std::chrono::milliseconds) override {
    if (label != "companion") return std::nullopt;
    desktop::PageKeys keys;
    keys.page = 1;
    std::lock_guard lock(m_mutex);
    keys.committed = m_committed;
    return keys;
  }

  void commit_now() {
    std::lock_guard lock(m_mutex);
    m_committed = std::chrono::steady_clock::now();
  }

 private:
  std::mutex m_mutex;
  std::optional<std::chrono::steady_clock::time_point> m_committed;
};

// The bridge hands each call the instant it came, not the instant its turn
// came: a page of ours that loads anew while the call waits behind another
// is a page its caller never saw, and the click is not sent into it. One
// call holds the (stand-in) tool; a click at a point on our page comes and
// waits; then the page's window hears a new load commit; then the tool is
// let go. The click's answer says the page loaded anew after the request
// came, and only its move to the point ran. Handed the time of its turn,
// the click would have been sent into the new page.
TEST(Bridges, TheBridgeHandsACallTheInstantItCame) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  ToolGate gate;
  auto pages = std::make_shared<PageThatLoadsAnew>();
  set_typing_pages(pages);
  const uint16_t port = input_port();
  const std::string health = "GET /health HTTP/1.1\r\n" + host_line(port) + "\r\n";
  const int first = send_request(port, post_input(port, std::string(POSITION)));
  ASSERT_GE(first, 0);
  ASSERT_TRUE(companion::testing::wait_until([&] { return tool.runs().size() == 1; }));
  const int second = send_request(port, post_input(port, R"({"op":"click","x":10,"y":20})"));
  ASSERT_GE(second, 0);
  // The bridge reads the connections that are ready in turn, in an order
  // of its own: a health check sent after the click may be answered in the
  // same turn just before the click is read. A second one, sent once the
  // first was answered, comes in a later turn: by then the click has come
  // and waits.
  ASSERT_EQ(parse_answer(exchange(port, {health})).status, 200);
  ASSERT_EQ(parse_answer(exchange(port, {health})).status, 200);
  pages->commit_now();
  gate.open();
  const auto first_answer = parse_answer(read_until_closed(first, 60s));
  const auto second_answer = parse_answer(read_until_closed(second, 60s));
  ::close(first);
  ::close(second);
  set_typing_pages({});
  EXPECT_EQ(first_answer.body, POSITION_ANSWER);
  EXPECT_EQ(second_answer.status, 503);
  const json body = json::parse(second_answer.body, nullptr, false);
  EXPECT_EQ(body.is_object() ? body.value("error", "") : second_answer.body,
            "the page in window companion loaded anew after the request came, before the click; "
            "nothing was clicked: look before clicking again");
  const auto runs = tool.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs.back().back(), "m:10,20") << "the click was sent";
}

// The README's section on the input bridge, its blanks and line breaks each
// made one blank, so a quoted text may wrap anywhere.
std::string readme_bridge_section() {
  std::ifstream in(companion::testing::source_dir() / "README.md");
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();
  const size_t start = text.find("## Driving the keyboard and pointer");
  if (start == std::string::npos) return {};
  const size_t end = text.find("\n## ", start + 1);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string one_line(std::string_view text) {
  std::string flat;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (blank && (flat.empty() || flat.back() == ' ')) continue;
    flat += blank ? ' ' : c;
  }
  return flat;
}

// A text the README quotes as a pattern: ".." and "..." stand for any JSON
// value (or any text, in an error), N for a number, and with `numbers`
// every number for any other.
std::regex readme_pattern(const std::string& quoted, bool numbers) {
  std::string pattern;
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted.compare(i, 2, "..") == 0) {
      while (i + 1 < quoted.size() && quoted[i + 1] == '.') ++i;
      pattern += ".+";
      continue;
    }
    const char c = quoted[i];
    if (c == 'N' && (i == 0 || !std::isalpha(static_cast<unsigned char>(quoted[i - 1]))) &&
        (i + 1 == quoted.size() || !std::isalpha(static_cast<unsigned char>(quoted[i + 1])))) {
      pattern += "[0-9]+";
      continue;
    }
    if (numbers && std::isdigit(static_cast<unsigned char>(c))) {
      while (i + 1 < quoted.size() && std::isdigit(static_cast<unsigned char>(quoted[i + 1]))) ++i;
      pattern += "[0-9]+";
      continue;
    }
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return std::regex(pattern);
}

// One answer the README names, as the test brings it about: the request,
// sent whole or in pieces, and how the caller behaves.
struct ReadmeAnswer {
  const char* name;
  uint16_t status;
  std::string body;  // as the README quotes it
  std::function<testing::HttpAnswer()> ask;
  bool numbers = false;  // the numbers in the README's text are examples
  size_t runs = 0;       // the tool's runs it makes: calls that ran before it
};

// The README tells a caller what the input bridge answers: every row of its
// table of answers is what the bridge answers to a request of that kind, and
// each of them is brought about here (a row the test cannot bring about, or
// an answer the README does not list, fails); its example call, the answers
// of its table of operations and the errors it quotes are what the bridge
// answers to them.
TEST(Bridges, TheReadmeSaysWhatTheInputBridgeAnswers) {
  const std::string section = readme_bridge_section();
  ASSERT_FALSE(section.empty()) << "the README has no section on the input bridge";
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  const uint16_t port = input_port();
  const auto ask = [port](std::vector<std::string> pieces) {
    return [port, pieces] { return parse_answer(exchange(port, pieces)); };
  };
  const std::string post = "POST /input HTTP/1.1\r\n" + host_line(port);

  // The queue's answers, from a bridge of their own whose calls may wait
  // QUEUE_BOUND: while a call holds the tool, 32 wait and one more is busy;
  // once they have waited past the bound and the tool is free, they are not
  // run. A call whose caller ended its sending side is not run either.
  constexpr auto QUEUE_BOUND = 3s;
  const uint16_t queue_port = testing::free_port();
  std::thread(input_bridge_serve_waiting_at_most, queue_port, QUEUE_BOUND).detach();
  const std::string call = post_input(queue_port, std::string(POSITION));
  std::optional<testing::HttpAnswer> busy;
  std::optional<testing::HttpAnswer> waited;
  const auto queue_answers = [&] {
    if (busy) return;
    ToolGate gate;
    const int first = send_request(queue_port, call);
    if (first < 0) return;
    companion::testing::wait_until([&] { return tool.runs().size() == 1; });
    std::vector<int> queued;
    for (int i = 0; i < 32; ++i) queued.push_back(send_request(queue_port, call));
    // The bridge reads its connections in turn: once a later health check
    // is answered, the calls before it wait.
    (void)exchange(queue_port, {"GET /health HTTP/1.1\r\n" + host_line(queue_port) + "\r\n"});
    busy = parse_answer(exchange(queue_port, {call}));
    std::this_thread::sleep_for(QUEUE_BOUND + 1s);
    gate.open();
    (void)read_until_closed(first, 20s);
    ::close(first);
    for (const int fd : queued) {
      if (fd < 0) continue;
      auto answer = parse_answer(read_until_closed(fd, 20s));
      if (!waited) waited = answer;
      ::close(fd);
    }
  };
  const auto half_closed = [&] {
    ToolGate gate;
    const int first = send_request(port, post_input(port, std::string(POSITION)));
    companion::testing::wait_until([&] { return tool.runs().size() == 1; });
    const int second = send_request(port, post_input(port, std::string(POSITION)));
    (void)::shutdown(second, SHUT_WR);
    // Once a later health check is answered, the second call waits.
    (void)exchange(port, {"GET /health HTTP/1.1\r\n" + host_line(port) + "\r\n"});
    gate.open();
    (void)read_until_closed(first, 20s);
    ::close(first);
    auto answer = parse_answer(read_until_closed(second, 20s));
    ::close(second);
    return answer;
  };

  const std::vector<ReadmeAnswer> answers = {
      {"health", 200, R"({"ok":true,"service":"input","accessibility":true})",
       ask({"GET /health HTTP/1.1\r\n" + host_line(port) + "\r\n"})},
      {"health with another method", 200, R"({"ok":true,"service":"input","accessibility":true})",
       ask({"POST /health HTTP/1.1\r\n" + host_line(port) + "Content-Length: 0\r\n\r\n"})},
      {"a folded line", 400, R"({"ok":false,"error":"bad request"})",
       ask({post_input(port, std::string(POSITION), "X-A: a\r\n b\r\n")})},
      {"a line ended by a bare LF", 400, R"({"ok":false,"error":"bad request"})",
       ask({post + "X-A: a\nContent-Length: 2\r\n\r\n{}"})},
      {"a blank before a colon", 400, R"({"ok":false,"error":"bad request"})",
       ask({post + "Content-Length : 2\r\n\r\n{}"})},
      {"a length with a sign", 400, R"({"ok":false,"error":"bad request"})",
       ask({post + "Content-Length: +2\r\n\r\n{}"})},
      {"two lengths that differ", 400, R"({"ok":false,"error":"bad request"})",
       ask({post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}"})},
      {"an empty POST", 400, R"({"ok":false,"error":"bad request"})",
       ask({post + "Content-Length: 0\r\n\r\n"})},
      {"bytes past the body", 400, R"({"ok":false,"error":"bad request"})",
       ask({post + "Content-Length: 2\r\n\r\n{}{}"})},
      {"an Origin", 403, R"({"ok":false,"error":"forbidden"})",
       ask({post_input(port, std::string(POSITION), "Origin: http://example.org\r\n")})},
      {"another Host", 403, R"({"ok":false,"error":"forbidden"})",
       ask({"POST /input HTTP/1.1\r\nHost: example.org:" + std::to_string(port) +
            "\r\nContent-Length: 2\r\n\r\n{}"})},
      {"another path", 404, R"({"ok":false,"error":"not found"})",
       ask({"GET /inputs HTTP/1.1\r\n" + host_line(port) + "\r\n"})},
      {"a connection that sends nothing", 404, R"({"ok":false,"error":"not found"})", ask({})},
      {"a body that does not arrive", 408, R"({"ok":false,"error":"request timeout"})",
       [&] {
         const int fd = send_request(port, post + "Content-Length: 20\r\n\r\n{\"op\"");
         auto answer = parse_answer(read_until_closed(fd, 20s));
         ::close(fd);
         return answer;
       }},
      {"a chunked body", 411, R"({"ok":false,"error":"length required"})",
       ask({post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"})},
      {"a POST without a length", 411, R"({"ok":false,"error":"length required"})",
       ask({post + "\r\n"})},
      {"a body over 1 MiB", 413, R"({"ok":false,"error":"request body too large"})",
       ask({post + "Content-Length: 1048577\r\n\r\n{"})},
      {"a body that is not JSON", 503, R"({"ok":false,"error":"bad json: ..."})",
       ask({post_input(port, "{op:")})},
      {"no op", 503, R"({"ok":false,"error":"missing op"})", ask({post_input(port, "{}")})},
      {"an array", 503, R"({"ok":false,"error":"missing op"})", ask({post_input(port, "[]")})},
      {"null", 503, R"({"ok":false,"error":"missing op"})", ask({post_input(port, "null")})},
      {"a GET of /input", 503, R"({"ok":false,"error":"missing op"})",
       ask({"GET /input HTTP/1.1\r\n" + host_line(port) + "\r\n"})},
      {"a queue that is full", 503, R"({"ok":false,"error":"busy: 32 calls are waiting"})",
       [&] {
         queue_answers();
         return busy.value_or(testing::HttpAnswer{});
       },
       false, 1},
      {"a call that waited too long", 503,
       R"({"ok":false,"error":"the call waited 30 s behind others and was not run"})",
       [&] {
         queue_answers();
         return waited.value_or(testing::HttpAnswer{});
       },
       true},
      {"a caller that half-closed", 503,
       R"({"ok":false,"error":"the connection was closed or half-closed before the call ran"})",
       half_closed, false, 1},
      {"an operation that failed", 503, R"({"ok":false,"error":"..."})",
       ask({post_input(port, R"({"op":"scroll"})")})},
  };

  // Every row of the README's table of answers is brought about.
  const std::regex row(R"(^\| (\d{3}) \| `([^`]*)` \|)");
  std::vector<std::pair<int, std::string>> rows;
  std::istringstream lines(section);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, row)) rows.emplace_back(std::stoi(match[1]), match[2]);
  }
  EXPECT_GE(rows.size(), 10u) << "the README's table of answers was not found";
  for (const auto& [status, body] : rows) {
    EXPECT_TRUE(
        std::any_of(answers.begin(), answers.end(),
                    [&](const ReadmeAnswer& a) { return a.status == status && a.body == body; }))
        << "the README names the answer " << status << " " << body
        << ", which no case brings about";
  }
  for (const ReadmeAnswer& expected : answers) {
    tool.clear();
    EXPECT_NE(std::find(rows.begin(), rows.end(),
                        std::pair<int, std::string>{expected.status, expected.body}),
              rows.end())
        << expected.name << ": the README does not name " << expected.status << " "
        << expected.body;
    const testing::HttpAnswer answer = expected.ask();
    EXPECT_EQ(answer.status, expected.status) << expected.name << ": " << answer.body;
    EXPECT_TRUE(std::regex_match(answer.body, readme_pattern(expected.body, expected.numbers)))
        << expected.name << ": answered " << answer.body << ", the README says " << expected.body;
    // Only the calls that held the tool ran: nothing answered here ran.
    EXPECT_EQ(tool.runs().size(), expected.runs) << expected.name;
  }
}

// The README's example call, the answers of its table of operations and the
// errors it quotes are what the bridge answers.
TEST(Bridges, TheReadmeExamplesAreWhatTheInputBridgeAnswers) {
  const std::string section = readme_bridge_section();
  ASSERT_FALSE(section.empty()) << "the README has no section on the input bridge";
  const std::string flat = one_line(section);
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  const uint16_t port = input_port();
  const auto call = [port](const std::string& body) {
    return parse_answer(exchange(port, {post_input(port, body)}));
  };

  // The example: curl's -d body, sent as curl sends it.
  const std::smatch example = [&] {
    std::smatch match;
    std::regex_search(section, match, std::regex(R"(curl [^\n]*/input -d '([^']*)')"));
    return match;
  }();
  ASSERT_FALSE(example.empty()) << "the README shows no example call";
  const auto example_answer = call(example[1]);
  EXPECT_EQ(example_answer.status, 200) << example_answer.body;
  EXPECT_EQ(example_answer.body, R"({"ok":true,"length":5})");

  // Each operation's answer, as the table of operations gives it.
  const std::map<std::string, std::string> bodies = {
      {"type", R"({"op":"type","text":"Привет, мир!"})"},
      {"key", R"({"op":"key","key":"Q"})"},
      {"hotkey", R"({"op":"hotkey","keys":["cmd","fn","s"]})"},
      {"click", R"({"op":"click","x":10,"y":20,"button":"Right","clicks":2})"},
      {"move", R"({"op":"move","x":10,"y":20,"path":[{"x":1}]})"},
      {"drag", R"({"op":"drag","x1":1,"y1":2,"x2":3,"y2":4})"},
      {"position", R"({"op":"position"})"},
  };
  const std::regex op_row(R"(^\| `([a-z]+)` \| .* \| `([^`]*)`)");
  size_t rows = 0;
  std::istringstream lines(section);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, op_row)) continue;
    ++rows;
    const std::string op = match[1];
    const std::string quoted = match[2];
    ASSERT_TRUE(bodies.contains(op)) << "the README names the operation " << op;
    const auto answer = call(bodies.at(op));
    EXPECT_EQ(answer.status, 200) << op << ": " << answer.body;
    EXPECT_TRUE(std::regex_match(answer.body, readme_pattern(quoted, false)))
        << op << ": answered " << answer.body << ", the README says " << quoted;
  }
  EXPECT_EQ(rows, bodies.size()) << "the README's table of operations was not found whole";

  // What the table of operations says in words, and the errors it quotes.
  struct Said {
    const char* readme;
    std::string body;
    std::string answer;              // the reply, or the error
    std::vector<std::string> words;  // the last run's words after the options, if any
    // The runs it makes, where they are many: made with a tool that only
    // notes its words, as the stand-in's hundred runs would outlast the
    // exchange on a loaded machine.
    size_t many_runs = 0;
  };
  // A tool of someone else's that notes each run's words and ends.
  TempDir quick_dir;
  const std::filesystem::path quick_tool = quick_dir.path() / "cliclick";
  const std::filesystem::path quick_log = quick_dir.path() / "runs";
  {
    std::ofstream script(quick_tool);
    script << "#!/bin/sh\nfor word in \"$@\"; do printf '%s\\037' \"$word\"; done >> '"
           << quick_log.string() << "'\nprintf '\\036' >> '" << quick_log.string() << "'\n";
  }
  std::filesystem::permissions(quick_tool, std::filesystem::perms::owner_all);
  auto pages = std::make_shared<desktop::FakeApp>();
  pages->set_screen_size(desktop::PhysicalSize{1600, 1000});
  set_typing_pages(pages);
  const Said said[] = {
      {"`Привет, мир!` answers 21",
       R"({"op":"type","text":"Привет, мир!"})",
       R"({"ok":true,"length":21})",
       {"t:Привет, мир!"}},
      {"`\"Q\"` types `q`", R"({"op":"key","key":"Q"})", R"({"ok":true,"key":"Q"})", {"t:q"}},
      {"`\"Ж\"` types `Ж`", R"({"op":"key","key":"Ж"})", R"({"ok":true,"key":"Ж"})", {"t:Ж"}},
      {"in any letter case",
       R"({"op":"click","x":10,"y":20,"button":"MIDDLE"})",
       R"({"ok":true,"x":10,"y":20,"button":"middle","clicks":1})",
       {"md:10,20", "w:15", "du:10,20"}},
      {"more is made 100",
       R"({"op":"click","x":10,"y":20,"clicks":101})",
       R"({"ok":true,"x":10,"y":20,"button":"left","clicks":100})",
       {"c:10,20"},
       100},
      {"0, a negative or no count is 1",
       R"({"op":"click","x":10,"y":20,"clicks":-4})",
       R"({"ok":true,"x":10,"y":20,"button":"left","clicks":1})",
       {"c:10,20"}},
      {"the point 5000,5000 is off the screen, which is 1600x1000 pixels (x 0 to 1599, y 0 to "
       "999); nothing was moved or clicked",
       R"({"op":"click","x":5000,"y":5000})",
       "the point 5000,5000 is off the screen, which is 1600x1000 pixels (x 0 to 1599, y 0 to "
       "999); nothing was moved or clicked",
       {}},
      {"unknown button: foo; a click's button is left, right or middle",
       R"({"op":"click","x":10,"y":20,"button":"foo"})",
       "unknown button: foo; a click's button is left, right or middle",
       {}},
      {"`scroll bridge only on macOS`",
       R"({"op":"scroll","dx":1})",
       "scroll bridge only on macOS",
       {}},
      {"`missing x`", R"({"op":"click","y":20})", "missing x", {}},
      {"`x must be a whole number`", R"({"op":"move","x":"100","y":20})",
       "x must be a whole number", {}},
      {"`hotkey expects one non-modifier key, got [\"super\", \"a\"]; the modifiers are cmd (or "
       "command), ctrl (or control), alt (or option), shift and fn`",
       R"({"op":"hotkey","keys":["super","a"]})",
       "hotkey expects one non-modifier key, got [\"super\", \"a\"]; the modifiers are cmd (or "
       "command), ctrl (or control), alt (or option), shift and fn",
       {}},
  };
  for (const Said& s : said) {
    tool.clear();
    std::error_code ignored;
    std::filesystem::remove(quick_log, ignored);
    std::optional<ScopedEnv> quick;
    if (s.many_runs > 0) quick.emplace("ZOVA_AGENT_CLICLICK", quick_tool.string());
    EXPECT_NE(flat.find(s.readme), std::string::npos) << "the README does not say: " << s.readme;
    const auto answer = call(s.body);
    if (answer.status == 200) {
      EXPECT_EQ(answer.body, s.answer) << s.readme;
    } else {
      const json body = json::parse(answer.body, nullptr, false);
      EXPECT_EQ(answer.status, 503) << s.readme;
      EXPECT_EQ(body.is_object() ? body.value("error", "") : "", s.answer) << s.readme;
    }
    const auto runs = s.many_runs > 0 ? recorded_runs(quick_log) : tool.runs();
    if (s.many_runs > 0) {
      // One run a click (a move to the point may go first).
      const auto clicks = std::count_if(runs.begin(), runs.end(), [&](const auto& run) {
        return !run.empty() && run.back() == s.words.back();
      });
      EXPECT_EQ(static_cast<size_t>(clicks), s.many_runs) << s.readme;
    }
    if (s.words.empty()) {
      EXPECT_TRUE(runs.empty()) << s.readme;
      continue;
    }
    ASSERT_FALSE(runs.empty()) << s.readme;
    const auto& last = runs.back();
    ASSERT_GE(last.size(), s.words.size()) << s.readme;
    EXPECT_EQ(
        std::vector<std::string>(last.end() - static_cast<ptrdiff_t>(s.words.size()), last.end()),
        s.words)
        << s.readme;
  }
  set_typing_pages({});
}

}  // namespace
}  // namespace ruzo::automation
