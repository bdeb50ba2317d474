/*
 * Tests the service manager's startup helpers: repairing agent.mode in config.json, finding the
 * mcp-server folder and the interpreter, reading ports from the environment and from config, and
 * timing health checks. Each test builds a fresh ServiceTestEnv, which points HOME, the agent home
 * and the ports at a temporary root. It then runs the function under test over a table of cases
 * and tags each expectation with the case name. The last test runs a local TrickleServer that
 * sends a healthy HTTP answer one byte at a time, so tts_health and daemon_health must fail once
 * the whole exchange overruns the manager's health limit.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/json_file.h"
#include "loopback_listener.h"
#include "service_test_env.h"

namespace ruzo::services {
namespace {

using namespace testing;

// Cases without an expected text assert that the file keeps its exact bytes. The expected texts
// show that a repaired file is written with two-space indentation and keeps sibling keys in place,
// such as "z": 1 after agent or "x": true inside it.
TEST(ServiceManager, ModeRepair) {
  struct Case {
    const char* name;
    std::optional<std::string> file;      // nothing: no config.json
    std::optional<std::string> expected;  // nothing: file untouched
  };
  // Only a missing, null, blank or non-string mode is set to dsh. The modes codex and cursor
  // survive. A document whose agent is neither an object nor null, or whose top level is an array,
  // is left as written.
  const Case cases[] = {
      {"missing", std::nullopt, "{\n  \"agent\": {\n    \"mode\": \"dsh\"\n  }\n}"},
      {"codex kept", R"({"agent":{"mode":"codex"}})", std::nullopt},
      {"cursor kept", R"({"agent":{"mode":"cursor"}})", std::nullopt},
      {"blank", R"({"agent":{"mode":"  "},"z":1})",
       "{\n  \"agent\": {\n    \"mode\": \"dsh\"\n  },\n  \"z\": 1\n}"},
      {"number", R"({"agent":{"mode":5,"x":true}})",
       "{\n  \"agent\": {\n    \"mode\": \"dsh\",\n    \"x\": true\n  }\n}"},
      {"agent null", R"({"agent":null})", "{\n  \"agent\": {\n    \"mode\": \"dsh\"\n  }\n}"},
      {"agent not an object", R"({"agent":"x"})", std::nullopt},
      {"top-level array", R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh environment per case keeps one case's config.json from leaking into the next,
    // because the destructor deletes the whole temporary root.
    ServiceTestEnv env;
    const fs::path config = env.agent_home / "config.json";
    // Without a file the repair starts from no config.json at all, which the "missing" case
    // expects to be created.
    if (c.file) write_text(config, *c.file);
    repair_agent_mode(env.agent_home);
    if (c.expected) {
      EXPECT_EQ(read_text(config), *c.expected) << c.name;
    } else {
      // Every case that reaches this branch wrote a file, so value_or("") is never taken here.
      EXPECT_EQ(read_text(config), c.file.value_or("")) << c.name;
    }
  }
}

// When a step fails, the repair must name that step on stderr and must not print its success line,
// for example a folder in place of config.json.
TEST(ServiceManager, ModeRepairReportsTheStepThatFailed) {
  struct Case {
    const char* name;
    // Runs before the repair and breaks the agent home in one specific way.
    std::function<void(const fs::path& agent_home)> prepare;
    const char* line;
  };
  const Case cases[] = {
      // Read as empty, so the repair is due; what could not be read is not
      // replaced, and the failed write is reported.
      {"config.json is a folder",
       [](const fs::path& home) { fs::create_directories(home / "config.json"); },
       "[ruzo-vuzuz] write config.json failed: "},
      {"agent home is a dangling link",
       [](const fs::path& home) {
         // The parent must exist so that create_symlink can place the link where the agent home
         // should be.
         fs::create_directories(home.parent_path());
         // The link points into a folder that does not exist, so creating the config folder
         // through it fails. The expected line shows the directory step fails before any write.
         fs::create_symlink(home.parent_path() / "gone" / "home", home);
       },
       "[ruzo-vuzuz] create config dir failed: "},
  };
  for (const auto& c : cases) {
    ServiceTestEnv env;
    c.prepare(env.agent_home);
    ::testing::internal::CaptureStderr();
    // Stderr is captured around this call only, so the checks see only what the repair printed.
    repair_agent_mode(env.agent_home);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Appending err to the failure message shows the real output when the expected line is
    // missing.
    EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(err.find("config agent.mode -> dsh"), std::string::npos) << c.name;
  }
}

// A config that does not parse is kept under a name starting with config.json.broken-, with its
// exact bytes, and a new config with mode dsh is written in its place.
TEST(ServiceManager, BrokenConfigIsMovedAsideNotOverwritten) {
  ServiceTestEnv env;
  const fs::path config = env.agent_home / "config.json";
  write_text(config, "{\"agent\": {\"mode\": ");
  repair_agent_mode(env.agent_home);
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(env.agent_home)) {
    // rfind(prefix, 0) == 0 is a starts-with test, so any suffix after the dash is accepted.
    if (entry.path().filename().string().rfind("config.json.broken-", 0) == 0) {
      ++aside;
      EXPECT_EQ(read_text(entry.path()), "{\"agent\": {\"mode\": ");
    }
  }
  // Exactly one backup is expected, so one repair makes one copy.
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(read_json_file(config)["agent"]["mode"], "dsh");
}

// The expected results show the search order. ZOVA_AGENT_MCP_DIR counts only if it holds the
// zova_mcp package; otherwise the working folder and its parents are walked. The walk reaches five
// parents but not seven: from g, the eighth parent is the root, whose own mcp-server would
// otherwise be found.
TEST(ServiceManager, FindsTheMcpServerFolder) {
  ServiceTestEnv env;
  // A working folder three levels below a folder holding mcp-server/zova_mcp.
  const fs::path top = env.root / "walk";
  // The zova_mcp subfolder is what marks mcp-server as usable. The result is the mcp-server
  // folder, not the package.
  fs::create_directories(top / "mcp-server" / "zova_mcp");
  fs::create_directories(top / "a" / "b" / "c" / "d" / "e" / "f" / "g");
  struct Case {
    const char* name;
    std::optional<std::string> env_dir;
    fs::path working;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"variable", env.mcp_dir.string(), top / "a", env.mcp_dir},
      {"variable without package", (env.root / "home").string(), top / "a" / "b" / "c",
       top / "mcp-server"},
      {"five levels up", std::nullopt, top / "a" / "b" / "c" / "d" / "e", top / "mcp-server"},
      {"seven levels up", std::nullopt, top / "a" / "b" / "c" / "d" / "e" / "f" / "g",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A nullopt value unsets the variable. Every set is undone when env is destroyed.
    env.set("ZOVA_AGENT_MCP_DIR", c.env_dir);
    ServiceManagerOptions options;
    // The two paths are exe_dir then working_dir, the order the later test assigns by name.
    options.locations = {env.exe_dir, c.working};
    auto made = service_manager_new(options);
    if (c.expected) {
      ASSERT_TRUE(made) << c.name << ": " << made.error();
      EXPECT_EQ((*made)->mcp_dir(), *c.expected) << c.name;
      // mcp_parent_dir is expected to be the folder that holds mcp-server, for example top in the
      // walk cases.
      EXPECT_EQ((*made)->mcp_parent_dir(), c.expected->parent_path()) << c.name;
    } else {
      ASSERT_FALSE(made) << c.name;
      // When no folder is found, service_manager_new fails with this fixed message, which names
      // the variable to set.
      EXPECT_EQ(made.error(), "找不到 mcp-server 目录，请设置 ZOVA_AGENT_MCP_DIR");
    }
  }
}

// The successive steps show the order: resources/python/bin/python3 beats
// resources/mcp-server/.venv/bin/python, which beats the bare default python3. A configured
// ZOVA_AGENT_PYTHON is used while no bundled interpreter exists.
TEST(ServiceManager, ResourceRootAndInterpreter) {
  ServiceTestEnv env;
  // Unset, so mcp-server has to come from the resources folder rather than the fixture's own
  // mcp_dir.
  env.set("ZOVA_AGENT_MCP_DIR", std::nullopt);
  const fs::path resources = env.exe_dir / "resources";
  fs::create_directories(resources / "mcp-server" / "zova_mcp");
  ServiceManagerOptions options;
  options.locations = {env.exe_dir, env.root / "home"};

  // The resources folder's mcp-server; without a bundled interpreter the
  // configured one is taken as it stands, missing or not.
  env.set("ZOVA_AGENT_PYTHON", "/nonexistent/python");
  auto made = service_manager_new(options);
  ASSERT_TRUE(made) << made.error();
  // A resources folder beside the executable becomes the resource root.
  EXPECT_EQ(resource_root_dir(options.locations), resources);
  EXPECT_EQ((*made)->mcp_dir(), resources / "mcp-server");
  EXPECT_EQ((*made)->python_path(), fs::path("/nonexistent/python"));

  env.set("ZOVA_AGENT_PYTHON", std::nullopt);
  // With no variable and no bundled interpreter, the plain name python3 is returned.
  EXPECT_EQ((*service_manager_new(options))->python_path(), fs::path("python3"));

  // An empty, non-executable file is enough for the .venv interpreter to be chosen.
  write_text(resources / "mcp-server" / ".venv" / "bin" / "python", "");
  EXPECT_EQ((*service_manager_new(options))->python_path(),
            resources / "mcp-server" / ".venv" / "bin" / "python");

  write_text(resources / "python" / "bin" / "python3", "");
  EXPECT_EQ((*service_manager_new(options))->python_path(),
            resources / "python" / "bin" / "python3");

  // A resources folder without mcp-server: the working-folder walk follows.
  fs::remove_all(resources / "mcp-server");
  // From the root, the walk finds the fixture's own mcp-server.
  options.locations.working_dir = env.root;
  made = service_manager_new(options);
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->mcp_dir(), env.mcp_dir);

  // The executable's own mcp-server counts only without a resources folder.
  fs::remove_all(resources);
  fs::create_directories(env.exe_dir / "mcp-server" / "zova_mcp");
  // With the resources folder gone, the executable's folder is the resource root only while it
  // holds mcp-server/zova_mcp.
  EXPECT_EQ(resource_root_dir(options.locations), env.exe_dir);
  fs::remove_all(env.exe_dir / "mcp-server");
  EXPECT_EQ(resource_root_dir(options.locations), std::nullopt);
}

// Both variables get the same value. A value counts only if, after trimming spaces, it is a whole
// number from 1 to 65535. Empty, 0, out-of-range, trailing junk and negative values fall back to
// the defaults 8896 and 18766.
TEST(ServiceManager, PortsFromTheEnvironment) {
  ServiceTestEnv env;
  struct Case {
    std::optional<std::string> value;
    std::uint16_t tts;
  };
  const Case cases[] = {
      {std::nullopt, 8896}, {"9001", 9001},  {" 9002 ", 9002}, {"", 8896},     {"0", 8896},
      {"65535", 65535},     {"65536", 8896}, {"70000", 8896},  {"12ab", 8896}, {"-1", 8896},
  };
  for (const auto& c : cases) {
    env.set("TTS_PROXY_PORT", c.value);
    env.set("ZOVA_AGENT_DAEMON_PORT", c.value);
    EXPECT_EQ(tts_port(), c.tts) << c.value.value_or("<unset>");
    // The daemon expectation reuses the tts column. For example, "70000" gives tts 8896, which is
    // the fallback case, so the daemon expects 18766.
    EXPECT_EQ(service_daemon_port(), c.tts == 8896 ? 18766 : c.tts) << c.value.value_or("<unset>");
  }
}

// A variable that parses as a port wins. A blank or invalid one (99999, abc) falls through to
// dsh.web_port in config, which is accepted only as an integer from 1 to 65535. Anything else
// gives 3080.
TEST(ServiceManager, DshWebPortRules) {
  ServiceTestEnv env;
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> config;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {"3200", R"({"dsh":{"web_port":3100}})", 3200},
      {"   ", R"({"dsh":{"web_port":3100}})", 3100},
      {std::nullopt, R"({"dsh":{"web_port":3100}})", 3100},
      {std::nullopt, R"({"dsh":{"web_port":"3100"}})", 3080},
      {std::nullopt, R"({"dsh":{"web_port":-3100}})", 3080},
      {std::nullopt, R"({"dsh":{"web_port":3100.5}})", 3080},
      {std::nullopt, R"({"dsh":{"web_port":70000}})", 3080},
      {std::nullopt, R"({"dsh":{"web_port":0}})", 3080},
      {std::nullopt, R"({"dsh":3100})", 3080},
      {std::nullopt, std::nullopt, 3080},
      {"99999", R"({"dsh":{"web_port":3100}})", 3100},
      {"abc", std::nullopt, 3080},
  };
  for (const auto& c : cases) {
    env.set("ZOVA_AGENT_DSH_WEB_PORT", c.variable);
    // The old config is removed first so a previous case cannot leak in. fs::remove on a missing
    // file returns false instead of throwing.
    fs::remove(env.agent_home / "config.json");
    if (c.config) write_text(env.agent_home / "config.json", *c.config);
    EXPECT_EQ(dsh_web_port(), c.expected)
        << c.variable.value_or("<unset>") << " " << c.config.value_or("<none>");
  }
}

// A health endpoint that answers a valid, healthy response, `gap` between
// one byte and the next. Each gap is shorter than any single socket wait,
// so only a limit over the whole exchange ends the check early.
class TrickleServer {
 public:
  // The listening socket is opened before the serve thread starts, so a check that connects right
  // after construction is not refused.
  explicit TrickleServer(std::chrono::milliseconds gap) : m_gap(gap) {
    m_fd = ruzo::testing::listen_on_loopback(port, 8);
    m_thread = std::thread([this] { serve(); });
  }
  // m_stop ends the serve loop within one 50 ms poll, or in the middle of an answer. Joining
  // before close keeps the thread from polling a closed descriptor.
  ~TrickleServer() {
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
  }

  std::uint16_t port = 0;
  // Built by serve before the first accept. The test reads it only after exchanges show the thread
  // has answered.
  std::string answer;
  // The most bytes one exchange took before the client went away.
  std::atomic<std::size_t> most_sent{0};
  // Incremented only after a client is closed and most_sent is updated, so waiting on it also
  // waits for most_sent.
  std::atomic<int> exchanges{0};

 private:
  void serve() {
    // A healthy body for both checks. The 200-byte padding header makes the whole answer 320
    // bytes, long enough that trickling it far exceeds the limit.
    const std::string body = R"({"ok":true,"socket":{"running":true}})";
    answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Padding: " + std::string(200, 'p') +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      // The short poll lets the loop notice m_stop even when no client comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      // accept4 with SOCK_CLOEXEC keeps the client socket out of any child the test process
      // starts.
      int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      char request[4096];
      (void)::recv(client, request, sizeof request, 0);
      std::size_t sent = 0;
      for (char c : answer) {
        // Bytes go out one at a time. A failed send, meaning the client hung up, ends the answer,
        // and MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
        if (m_stop || ::send(client, &c, 1, MSG_NOSIGNAL) != 1) break;
        ++sent;
        if (m_gap.count() > 0) std::this_thread::sleep_for(m_gap);
      }
      ::close(client);
      // The largest count over all exchanges. In the healthy case both exchanges send all 320
      // bytes.
      most_sent = std::max<std::size_t>(most_sent, sent);
      ++exchanges;
    }
  }

  std::chrono::milliseconds m_gap;
  int m_fd = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Both port variables point at the one server, so the tts check and the daemon check each make one
// exchange, and two are awaited.
TEST(ServiceManager, HealthChecksHaveOneLimitOverTheWholeExchange) {
  struct Case {
    std::chrono::milliseconds gap;
    bool healthy;
  };
  // About 300 bytes, one every 10 ms, would take 3 s against the test's
  // limit of 0.5 s; at full speed the same answer is healthy.
  const Case cases[] = {{0ms, true}, {10ms, false}};
  for (const auto& c : cases) {
    ServiceTestEnv env;
    TrickleServer server(c.gap);
    env.set("TTS_PROXY_PORT", std::to_string(server.port));
    env.set("ZOVA_AGENT_DAEMON_PORT", std::to_string(server.port));
    // make_manager uses fast_options, whose health limit is 500 ms.
    auto& manager = env.make_manager();
    EXPECT_EQ(tts_health(manager), c.healthy) << c.gap.count();
    EXPECT_EQ(daemon_health(manager).has_value(), c.healthy) << c.gap.count();
    // Both exchanges must be counted before most_sent is read, because serve records it only after
    // closing each client.
    ASSERT_TRUE(wait_until([&] { return server.exchanges >= 2; }));
    if (c.healthy) {
      EXPECT_EQ(server.most_sent, server.answer.size());
    } else {
      // The check hung up long before the headers were through.
      EXPECT_LT(server.most_sent, server.answer.size() / 2);
    }
  }
}

}  // namespace
}  // namespace ruzo::services
