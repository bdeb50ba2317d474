/*
 * Drives the daemon HTTP client against the scripted Python fake daemon and checks what the fake
 * recorded. Each fixture test starts its own fake, points the client at it through
 * ZOVA_AGENT_DAEMON_PORT, installs routes, makes calls, then reads back the requests in arrival
 * order. The cases cover decoding 2xx bodies as JSON or passing them on as checked text, error
 * texts for other statuses, path encoding, deadlines, body caps and port lookup. Failures that
 * reach no usable daemon start with the unavailability prefix. Bodies that cannot be decoded start
 * with "error decoding response body" instead.
 */
#include "core/daemon_client.h"

#include <gtest/gtest.h>

#include "core/env.h"
#include "fake_daemon_process.h"
#include "temp_home.h"

namespace ruzo {
namespace {

using namespace std::chrono_literals;

// Held as a std::string so the prefix checks below can compare against it directly.
const std::string UNAVAILABLE = DAEMON_UNAVAILABLE_PREFIX;

// Because rfind starts at position 0, it can only match at index 0, so the result is 0 exactly
// when text begins with prefix. For example, "abc" with "ab" gives 0, while "xab" with "ab" gives
// npos.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Members are destroyed in reverse order, so the port variable goes first, then the fake process,
// then the temporary home.
class DaemonClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake writes its port file into the temporary home, so m_home must already exist here.
    auto started = testing::FakeDaemonProcess::start(m_home.dir());
    ASSERT_TRUE(started) << started.error();
    m_daemon = std::move(*started);
    // Set only after the fake has started, because the value is the port the fake itself chose.
    m_port_env.emplace("ZOVA_AGENT_DAEMON_PORT", m_daemon->port_text());
  }
  void script(const json& routes) { ASSERT_TRUE(m_daemon->script(routes)); }
  // A failed read still records a test failure, but returns an empty array so later size checks
  // fail instead of dereferencing an error.
  json requests() {
    auto r = m_daemon->requests();
    EXPECT_TRUE(r);
    return r ? *r : json::array();
  }

  testing::TempHome m_home;
  std::unique_ptr<testing::FakeDaemonProcess> m_daemon;
  std::optional<ScopedEnv> m_port_env;
};

TEST_F(DaemonClientTest, TwoHundredAnswersAreParsedAsAnyJsonValue) {
  script(json::parse(R"([
    {"method":"POST","path":"/obj","json":{"zeta":1,"alpha":{"y":2,"b":3}}},
    {"method":"POST","path":"/null","body":"null"},
    {"method":"POST","path":"/num","status":201,"body":" 42 "},
    {"method":"GET","path":"/arr","body":"[1,\"x\"]"}])"));
  // The request body is sent with sorted keys, which is why seen[0] shows "a" before "b".
  auto obj = daemon_post_json("/obj", json{{"b", 1}, {"a", 2}});
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(dump_compact(*obj), R"({"alpha":{"b":3,"y":2},"zeta":1})");
  auto null_answer = daemon_post_json("/null", json::object());
  ASSERT_TRUE(null_answer) << null_answer.error();
  EXPECT_TRUE(null_answer->is_null());
  // A 201 status and whitespace around the number are both accepted as a 2xx JSON answer.
  EXPECT_EQ(daemon_post_json("/num", json::object()).value_or(json()), 42);
  EXPECT_EQ(daemon_get_json("/arr", 5).value_or(json()), json::parse(R"([1,"x"])"));

  json seen = requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0]["body"], R"({"a":2,"b":1})");
  EXPECT_EQ(seen[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(seen[3]["method"], "GET");
  EXPECT_EQ(seen[3]["body"], "");
}

// POST errors name only the path, while GET errors add the method. The daemon's own reason phrase
// ("Nope", "") is replaced by the standard phrase, and a 302 is reported rather than followed.
TEST_F(DaemonClientTest, StatusOutsideTwoHundredsNamesPathAndStatus) {
  script(json::parse(R"([
    {"method":"POST","path":"/x","status":404,"reason":"Nope","json":{"detail":"ignored"}},
    {"method":"GET","path":"/y","status":503},
    {"method":"POST","path":"/z","status":599,"reason":""},
    {"method":"GET","path":"/moved","status":302,"headers":{"Location":"/obj"}}])"));
  struct Case {
    Result<json> result;
    std::string error;
  };
  const Case cases[] = {
      {daemon_post_json("/x", json::object()), "Daemon HTTP /x 404 Not Found"},
      {daemon_get_json("/y", 5), "Daemon HTTP GET /y 503 Service Unavailable"},
      {daemon_post_json("/z", json::object()), "Daemon HTTP /z 599 <unknown status code>"},
      {daemon_get_json("/moved", 5), "Daemon HTTP GET /moved 302 Found"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error(), c.error);
  }
}

// A 204 with no body counts as an undecodable 2xx body, just like an empty or HTML body.
TEST_F(DaemonClientTest, UndecodableTwoHundredBodiesFailWithoutThePrefix) {
  script(json::parse(R"([
    {"method":"POST","path":"/empty","body":""},
    {"method":"POST","path":"/nocontent","status":204},
    {"method":"POST","path":"/trailing","body":"{\"a\":1} tail"},
    {"method":"POST","path":"/html","body":"<html>"}])"));
  for (const char* path : {"/empty", "/nocontent", "/trailing", "/html"}) {
    auto r = daemon_post_json(path, json::object());
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(starts_with(r.error(), "error decoding response body")) << r.error();
  }
}

// A reply passed on is the daemon's own text, checked without building it:
// a 200,000-member object (an order-keeping document of it took half a
// minute) comes back whole, its members in the daemon's order.
TEST_F(DaemonClientTest, PassedOnRepliesAreTheDaemonsOwnText) {
  // Keys run from k200000 down to k1, so any sorting reader would reorder them; the byte-for-byte
  // comparison shows the text was kept.
  constexpr int MEMBERS = 200'000;
  std::string wide = "{";
  for (int i = 0; i < MEMBERS; ++i) {
    if (i > 0) wide += ',';
    wide += "\"k" + std::to_string(MEMBERS - i) + "\":" + std::to_string(i);
  }
  wide += "}";
  script(json::array({
      {{"method", "POST"}, {"path", "/wide"}, {"body", wide}, {"content_type", "application/json"}},
      {{"method", "GET"}, {"path", "/spelled"}, {"body", " [1.50, 1e3] "}},
      {{"method", "GET"}, {"path", "/trailing"}, {"body", "{\"a\":1} tail"}},
      {{"method", "GET"}, {"path", "/deep"}, {"body", std::string(200, '[')}},
  }));
  auto answer = daemon_post_text("/wide", json::object());
  ASSERT_TRUE(answer) << answer.error();
  // The sizes are compared first so a mismatch fails with a short message instead of printing
  // megabytes.
  EXPECT_EQ(answer->text().size(), wide.size());
  EXPECT_TRUE(answer->text() == wide) << "the reply differs from the daemon's text";

  auto spelled = daemon_get_text("/spelled", 5);
  ASSERT_TRUE(spelled) << spelled.error();
  EXPECT_EQ(spelled->text(), " [1.50, 1e3] ");
  // Trailing text and 200 unclosed brackets are both refused by the checking pass, using the
  // decode prefix rather than the unavailability one.
  for (const char* path : {"/trailing", "/deep"}) {
    auto refused = daemon_get_text(path, 5);
    ASSERT_FALSE(refused) << path;
    EXPECT_TRUE(starts_with(refused.error(), "error decoding response body: ")) << refused.error();
  }
}

TEST_F(DaemonClientTest, GetPathAndQueryGoOutUnchanged) {
  script(json::parse(R"([{"method":"GET","path":"/agent/task","json":{"status":"done"}}])"));
  // Escapes already in the path, such as %2F and +, go out exactly as written.
  const std::string path = "/agent/task?task_id=a%2Fb+c&x=%E4%BB%BB";
  ASSERT_TRUE(daemon_get_json(path, 5));
  // Bytes a request line cannot carry are encoded as a URL parser would.
  ASSERT_TRUE(daemon_get_json("/agent/task?task_id=a b任", 5));
  // A CR LF in the path is refused before anything is sent, which is why the fake records only two
  // requests.
  auto injected = daemon_get_json("/agent/task?x=1 HTTP/1.1\r\nX-Evil: 1", 5);
  ASSERT_FALSE(injected);
  EXPECT_TRUE(starts_with(injected.error(), UNAVAILABLE)) << injected.error();
  json seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], path);
  // The space becomes %20 and 任 becomes its three UTF-8 bytes, each percent-encoded.
  EXPECT_EQ(seen[1]["path"], "/agent/task?task_id=a%20b%E4%BB%BB");
}

TEST_F(DaemonClientTest, DeadlineCoversASlowlyTricklingBody) {
  // The status line comes at once; the body then arrives one byte every
  // 200 ms, each read well inside the limit, for far longer than the limit.
  script(json::parse(R"([
    {"method":"GET","path":"/slow","body":"[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]",
     "chunk_delay":0.2,"chunk_size":1},
    {"method":"GET","path":"/late","delay":8,"json":{}}])"));
  DaemonRequestOptions options;
  options.timeout = 2s;
  // One 2 s limit covers the whole body. Each byte of /slow comes 200 ms after the last, and the
  // body has dozens of bytes, so it needs many times the limit.
  auto slow = daemon_get_json("/slow", options);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "error decoding response body: operation timed out");
  // /late sends nothing for 8 s, so this timeout happens before any status arrives. It is reported
  // with the unavailability prefix, unlike the body timeout above.
  auto late = daemon_get_json("/late", options);
  ASSERT_FALSE(late);
  EXPECT_TRUE(starts_with(late.error(), UNAVAILABLE)) << late.error();
  EXPECT_NE(late.error().find("operation timed out"), std::string::npos) << late.error();
}

TEST_F(DaemonClientTest, BodyLargerThanTheCapIsRefused) {
  script(json::parse(
      R"([{"method":"GET","path":"/big","body":"\"0123456789012345678901234567890123456789\""}])"));
  DaemonRequestOptions options;
  options.timeout = 5s;
  // The scripted body is 42 bytes (40 digits and two quotes), well over the 16-byte cap.
  options.max_body_bytes = 16;
  auto big = daemon_get_json("/big", options);
  ASSERT_FALSE(big);
  EXPECT_TRUE(starts_with(big.error(), "error decoding response body")) << big.error();
}

TEST(DaemonClientAddress, UnreachableOrInvalidPortsGiveTheUnavailabilityText) {
  testing::TempHome home;
  const std::string refused = std::to_string(testing::unused_local_port());
  // The cases are a port nobody listens on, one with a trailing space, one that is not a number,
  // and one above 65535. Both POST and GET must report unavailability for each.
  for (const std::string& port :
       {refused, std::string("18800 ") + "", std::string("abc"), std::string("99999")}) {
    ScopedEnv env("ZOVA_AGENT_DAEMON_PORT", port);
    auto post = daemon_post_json("/dsh/start", json::object());
    ASSERT_FALSE(post) << port;
    EXPECT_TRUE(starts_with(post.error(), UNAVAILABLE)) << post.error();
    auto get = daemon_get_json("/health", 2);
    ASSERT_FALSE(get) << port;
    EXPECT_TRUE(starts_with(get.error(), UNAVAILABLE)) << get.error();
  }
}

// With the variable unset, the default "18766" is used. Otherwise the text comes back untrimmed
// and unchecked, even when empty, and every call sees the current value.
TEST(DaemonClientAddress, PortTextIsReadOnEveryCall) {
  {
    ScopedEnv unset("ZOVA_AGENT_DAEMON_PORT", std::nullopt);
    EXPECT_EQ(daemon_port(), "18766");
  }
  ScopedEnv first("ZOVA_AGENT_DAEMON_PORT", " 18800");
  EXPECT_EQ(daemon_port(), " 18800");
  ScopedEnv second("ZOVA_AGENT_DAEMON_PORT", "");
  EXPECT_EQ(daemon_port(), "");
}

TEST(HttpStatusText, StandardPhraseOrUnknown) {
  // 418 has a standard phrase, while 299 does not even though it lies in the 2xx range.
  const std::pair<int, const char*> cases[] = {{200, "200 OK"},
                                               {404, "404 Not Found"},
                                               {503, "503 Service Unavailable"},
                                               {418, "418 I'm a teapot"},
                                               {599, "599 <unknown status code>"},
                                               {299, "299 <unknown status code>"}};
  for (const auto& [code, text] : cases) EXPECT_EQ(http_status_text(code), text);
}

}  // namespace
}  // namespace ruzo
