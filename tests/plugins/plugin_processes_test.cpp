#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "core/fs_util.h"
#include "desktop/fake_app.h"
#include "plugin_test_support.h"
#include "plugins/plugin_folders.h"
#include "plugins/plugin_install.h"
#include "plugins/plugin_listing.h"
#include "plugins/plugin_processes.h"
#include "plugins/plugin_windows.h"

namespace ruzo::plugins {

void PrintTo(PluginState state, std::ostream* out) {
  *out << plugin_state_name(state);
}

namespace {

namespace fs = std::filesystem;
using testing::RecordingDaemon;
using testing::TempDir;

// A listening socket on 127.0.0.1:port for as long as it lives.
class BusyPort {
 public:
  explicit BusyPort(std::uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_held = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(m_fd, 1) == 0;
  }
  ~BusyPort() { ::close(m_fd); }
  bool held() const { return m_held; }

 private:
  int m_fd = -1;
  bool m_held = false;
};

// `count` consecutive ports held by this test, from a free stretch.
std::vector<std::unique_ptr<BusyPort>> hold_ports(std::uint16_t& first, int count) {
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    first = static_cast<std::uint16_t>(20000 + random() % 20000);
    std::vector<std::unique_ptr<BusyPort>> held;
    for (int i = 0; i < count; ++i) {
      held.push_back(std::make_unique<BusyPort>(static_cast<std::uint16_t>(first + i)));
      if (!held.back()->held()) break;
    }
    if (static_cast<int>(held.size()) == count && held.back()->held()) return held;
  }
  return {};
}

struct Fixture {
  TempDir temp;
  fs::path root = temp.path() / "webUiPlugins";
  fs::path record = temp.path() / "record.jsonl";
  ScopedEnv record_env{"ZOVA_FAKE_RECORD", record.string()};
  ScopedEnv home{"HOME", temp.path().string()};
  RecordingDaemon daemon;
  std::unique_ptr<PluginHost> host;

  explicit Fixture(std::uint16_t first_port = 0,
                   const std::function<void(PluginHostOptions&)>& adjust = {}) {
    PluginHostOptions options = testing::test_host_options(root, temp.path());
    if (first_port != 0) options.first_port = first_port;
    options.ffmpeg_path = [] { return std::optional<std::string>("/opt/ffmpeg"); };
    if (adjust) adjust(options);
    host = std::make_unique<PluginHost>(std::move(options));
  }

  std::vector<json> starts() const { return testing::read_record(record); }
  // Plug-in processes write their line when they run, which may be after
  // the start has answered.
  std::vector<json> starts(std::size_t count) const {
    return testing::wait_for_lines(record, count);
  }
};

// A free stretch of ports for the plug-ins of one test.
std::uint16_t free_first_port(int count) {
  std::uint16_t first = 0;
  auto held = hold_ports(first, count);
  return held.empty() ? 0 : first;
}

// Holds the plug-ins registry from a thread of its own, as a slow writer
// would, from construction until let_go(): every other change of the
// registry waits meanwhile. `then` runs inside the holder's change once it
// is let go (throwing there leaves the registry unwritten).
class RegistryHold {
 public:
  explicit RegistryHold(const PluginHostOptions& options, std::function<void()> then = {})
      : m_thread([this, &options, then = std::move(then)] {
          (void)update_plugins_registry(options, [&](json&) {
            m_held.set_value();
            m_go.wait();
            if (then) then();
          });
        }) {
    m_held.get_future().wait();
  }
  ~RegistryHold() { let_go(); }
  RegistryHold(const RegistryHold&) = delete;
  RegistryHold& operator=(const RegistryHold&) = delete;

  void let_go() {
    if (!m_thread.joinable()) return;
    m_let_go.set_value();
    m_thread.join();
  }

 private:
  std::promise<void> m_held;
  std::promise<void> m_let_go;
  std::shared_future<void> m_go = m_let_go.get_future().share();
  std::thread m_thread;  // last: it uses the members above
};

TEST(PluginProcesses, DefaultPortFollowsTheFolderPosition) {
  TempDir temp;
  PluginHostOptions host;
  host.root = temp.path() / "missing";
  EXPECT_EQ(plugin_default_port(host, "a"), 8090);

  host.root = temp.path();
  std::vector<std::string> listed;
  fs::create_directories(temp.path() / "a");
  fs::create_directories(temp.path() / ".hidden");
  fs::create_directories(temp.path() / "b");
  std::ofstream(temp.path() / "file");
  fs::create_directory_symlink(temp.path() / "a", temp.path() / "link");
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    if (entry.is_directory() && !entry.is_symlink()) listed.push_back(entry.path().filename());
  }
  ASSERT_EQ(listed.size(), 3u);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(plugin_default_port(host, listed[i]), 8090 + i) << listed[i];
  }
  EXPECT_EQ(plugin_default_port(host, "link"), 8090);
  EXPECT_EQ(plugin_default_port(host, "file"), 8090);
  EXPECT_EQ(plugin_default_port(host, "rirur"), 8090);
}

TEST(PluginProcesses, FreePortSearch) {
  std::uint16_t first = 0;
  auto held = hold_ports(first, 3);
  ASSERT_FALSE(held.empty());
  held.pop_back();  // first + 2 is free again
  auto found = find_free_plugin_port(first);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, first + 2);

  auto fifty = hold_ports(first, 50);
  ASSERT_FALSE(fifty.empty());
  auto busy = find_free_plugin_port(first);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(),
            "端口 " + std::to_string(first) + " 起连续 50 个端口均被占用，无法启动插件");

  std::vector<std::unique_ptr<BusyPort>> top;
  for (unsigned port = 65530; port <= 65535; ++port) {
    top.push_back(std::make_unique<BusyPort>(static_cast<std::uint16_t>(port)));
  }
  // Ports taken by someone else are just as busy; one we could not take and
  // that is free would make the search succeed, which the next line shows.
  auto exhausted = find_free_plugin_port(65530);
  if (exhausted) GTEST_SKIP() << "a port between 65530 and 65535 could not be held";
  EXPECT_EQ(exhausted.error(), "端口空间耗尽，无法启动插件");
}

TEST(PluginProcesses, StartUsesTheFreePortEverywhereThenStops) {
  const std::uint16_t first = free_first_port(4);
  ASSERT_NE(first, 0);
  Fixture f(first);
  testing::install_fixture(f.root, "demo-plugin", "demo");
  BusyPort busy(first);
  ASSERT_TRUE(busy.held());
  desktop::FakeApp app;

  auto started = start_webui_plugin(*f.host, &app, "demo");
  ASSERT_TRUE(started) << started.error();
  const std::uint16_t port = first + 1;
  const std::string workspace = (f.root / "demo").string();
  EXPECT_EQ(*started,
            (json{{"ok", true},
                  {"message", "插件「demo」已启动并打开桌面窗口，端口 " + std::to_string(port)},
                  {"port", port},
                  {"workspace", workspace},
                  {"url", "http://127.0.0.1:" + std::to_string(port)}}));
  // Keys in byte order.
  EXPECT_EQ(started->begin().key(), "message");
  // Registry, registration, window and child all use the port found.
  const json entry = read_plugins_registry(f.host->options)["demo"];
  EXPECT_EQ(entry, (json{{"running", true}, {"port", port}}));
  const json requests = f.daemon.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/webui-plugin/register");
  EXPECT_EQ(requests[0]["body"],
            (json{{"name", "demo"},
                  {"port", port},
                  {"workspace", workspace},
                  {"health_url", "http://127.0.0.1:" + std::to_string(port) + "/"}}));
  const auto window = app.window(plugin_window_label("demo"));
  ASSERT_TRUE(window);
  EXPECT_EQ(window->url, "http://127.0.0.1:" + std::to_string(port));
  const auto starts = f.starts(1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(
      starts[0]["argv"],
      (json::array({(f.root / "demo" / "server.py").string(), "--port=" + std::to_string(port)})));
  EXPECT_EQ(starts[0]["cwd"], workspace);
  EXPECT_EQ(starts[0]["ffmpeg"], "/opt/ffmpeg");
  EXPECT_EQ(starts[0]["pgid"], starts[0]["pid"]);
  // The workspace follows the plug-in.
  EXPECT_NE(testing::read_text(f.temp.path() / ".ruzo-vuzuz" / "config.json").find(workspace),
            std::string::npos);

  const int pid = starts[0]["pid"].get<int>();
  auto stopped = stop_webui_plugin(*f.host, "demo");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, (json{{"ok", true}, {"message", "插件「demo」已停止"}}));
  EXPECT_FALSE(testing::process_alive(pid));
  EXPECT_EQ(read_plugins_registry(f.host->options)["demo"],
            (json{{"running", false}, {"port", nullptr}}));
  EXPECT_EQ(f.daemon.requests().back(), (json{{"method", "POST"},
                                              {"path", "/webui-plugin/unregister"},
                                              {"body", {{"name", "demo"}}}}));
}

// Waits (bounded) until the table has noticed that `name`'s process ended.
PluginState settled_state(PluginHost& host, const std::string& name) {
  Result<PluginState> state = host.running.state(name);
  for (int i = 0; i < 3000 && state && *state == PluginState::Running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = host.running.state(name);
  }
  return state.value_or(PluginState::Running);
}

// A process that is gone, however it went, no longer counts as running: the
// status says so and the next start spawns the plug-in again instead of
// opening a window on a dead port.
TEST(PluginProcesses, APluginWhoseProcessEndedIsStartedAgain) {
  const struct {
    const char* what;
    const char* fixture;
    bool exits_at_once;
  } cases[] = {
      {"exits by itself", "silent-plugin", true},
      {"killed from outside with its group", "demo-plugin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint16_t first = free_first_port(2);
    ASSERT_NE(first, 0);
    Fixture f(first);
    testing::install_fixture(f.root, c.fixture, "ended");
    if (c.exits_at_once) testing::write_text(f.root / "ended" / "exit-at-once", "");
    desktop::FakeApp app;

    auto started = start_webui_plugin(*f.host, &app, "ended");
    ASSERT_TRUE(started) << started.error();
    const auto first_start = f.starts(1);
    ASSERT_EQ(first_start.size(), 1u);
    const int pid = first_start[0]["pid"].get<int>();
    if (!c.exits_at_once) {
      ASSERT_EQ(::kill(-pid, SIGKILL), 0);
    }
    ASSERT_EQ(settled_state(*f.host, "ended"), PluginState::Stopped);
    auto status = get_webui_plugin_status(*f.host, "ended");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["running"], false);

    auto again = start_webui_plugin(*f.host, &app, "ended");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["message"],
              "插件「ended」已启动并打开桌面窗口，端口 " + std::to_string(first));
    const auto starts = f.starts(2);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_NE(starts[1]["pid"], starts[0]["pid"]);
    if (!c.exits_at_once) {
      EXPECT_TRUE(testing::process_alive(starts[1]["pid"].get<int>()));
      auto running = get_webui_plugin_status(*f.host, "ended");
      ASSERT_TRUE(running) << running.error();
      EXPECT_EQ((*running)["running"], true);
    }
    ASSERT_TRUE(stop_webui_plugin(*f.host, "ended"));
  }
}

// An exception between holding the name and storing the process (here from
// the ffmpeg look-up of the spawn) gives the name back: later starts, stops
// and uninstalls of it go ahead instead of waiting for ever.
TEST(PluginProcesses, AnExceptionDuringAStartGivesTheNameBack) {
  const std::uint16_t first = free_first_port(2);
  ASSERT_NE(first, 0);
  TempDir temp;
  RecordingDaemon daemon;
  ScopedEnv home("HOME", temp.path().string());
  PluginHostOptions options = testing::test_host_options(temp.path() / "root", temp.path());
  options.first_port = first;
  auto throws = std::make_shared<bool>(true);
  options.ffmpeg_path = [throws]() -> std::optional<std::string> {
    if (std::exchange(*throws, false)) throw std::runtime_error("ffmpeg look-up failed");
    return std::nullopt;
  };
  PluginHost host(std::move(options));
  testing::install_fixture(host.options.root, "silent-plugin", "fragile");

  EXPECT_THROW((void)start_webui_plugin(host, nullptr, "fragile"), std::runtime_error);
  auto state = host.running.state("fragile");
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(*state, PluginState::Stopped);

  auto started = start_webui_plugin(host, nullptr, "fragile");
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->contains("workspace"));
  ASSERT_TRUE(stop_webui_plugin(host, "fragile"));
  auto removed = uninstall_webui_plugin(host, "fragile");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(entry_exists(host.options.root / "fragile"));
}

TEST(PluginProcesses, OverlappingStartsMakeOneProcess) {
  const std::uint16_t first = free_first_port(2);
  ASSERT_NE(first, 0);
  Fixture f(first);
  testing::install_fixture(f.root, "silent-plugin", "slow");
  Result<json> one = fail("not run");
  Result<json> two = fail("not run");
  std::thread a([&] { one = start_webui_plugin(*f.host, nullptr, "slow"); });
  std::thread b([&] { two = start_webui_plugin(*f.host, nullptr, "slow"); });
  a.join();
  b.join();
  ASSERT_TRUE(one) << one.error();
  ASSERT_TRUE(two) << two.error();
  const int new_processes =
      (one->contains("workspace") ? 1 : 0) + (two->contains("workspace") ? 1 : 0);
  EXPECT_EQ(new_processes, 1);
  const auto starts = f.starts(1);
  ASSERT_TRUE(stop_webui_plugin(*f.host, "slow"));
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_FALSE(testing::process_alive(starts[0]["pid"].get<int>()));
}

PluginState state_now(PluginHost& host, const std::string& name) {
  Result<PluginState> state = host.running.state(name);
  return state ? *state : PluginState::Stopped;
}

// How a stop that came after a start's registration leaves the plug-in: the
// name reads Stopped, the registry says so, and the daemon heard the
// register before the unregister.
void expect_stopped_after_its_registration(Fixture& f, const std::string& name) {
  EXPECT_EQ(state_now(*f.host, name), PluginState::Stopped);
  EXPECT_EQ(read_plugins_registry(f.host->options)[name],
            (json{{"running", false}, {"port", nullptr}}));
  const json requests = f.daemon.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/webui-plugin/register");
  EXPECT_EQ(requests[1]["path"], "/webui-plugin/unregister");
}

// A start that comes while a stop is still telling the daemon waits for the
// whole stop: the stop's registry write and unregister cannot land after the
// new process has been recorded, so the table, the registry, the listing and
// the daemon all end with the new process on its port.
TEST(PluginProcesses, AStartWaitingForAStopComesAfterTheStopIsRecorded) {
  const std::uint16_t first = free_first_port(3);
  ASSERT_NE(first, 0);
  Fixture f(first);
  testing::install_fixture(f.root, "demo-plugin", "demo");
  ASSERT_TRUE(start_webui_plugin(*f.host, nullptr, "demo"));
  const auto first_start = f.starts(1);
  ASSERT_EQ(first_start.size(), 1u);

  f.daemon.hold("/webui-plugin/unregister");
  Result<json> stopped = fail("not run");
  Result<json> started = fail("not run");
  std::thread stopper([&] { stopped = stop_webui_plugin(*f.host, "demo"); });
  ASSERT_TRUE(f.daemon.wait_for_request("/webui-plugin/unregister"));
  std::thread starter([&] { started = start_webui_plugin(*f.host, nullptr, "demo"); });
  // The stop is still waiting for the daemon's answer: the name is its own.
  EXPECT_EQ(state_now(*f.host, "demo"), PluginState::Stopping);
  f.daemon.release_held();
  stopper.join();
  starter.join();

  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->contains("workspace")) << started->dump();
  const json port = (*started)["port"];
  const auto starts = f.starts(2);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_FALSE(testing::process_alive(starts[0]["pid"].get<int>()));
  EXPECT_TRUE(testing::process_alive(starts[1]["pid"].get<int>()));
  EXPECT_EQ(state_now(*f.host, "demo"), PluginState::Running);
  EXPECT_EQ(read_plugins_registry(f.host->options)["demo"],
            (json{{"running", true}, {"port", port}}));
  auto status = get_webui_plugin_status(*f.host, "demo");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["running"], true);
  EXPECT_EQ((*status)["port"], port);
  const json requests = f.daemon.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["path"], "/webui-plugin/unregister");
  EXPECT_EQ(requests[2]["path"], "/webui-plugin/register");
  EXPECT_EQ(requests[2]["body"]["port"], port);
  ASSERT_TRUE(stop_webui_plugin(*f.host, "demo"));
}

// The other way round: a stop that comes while a start is registering waits
// until the start has recorded its process, so the stop's records are the
// last ones and the process it ended is not left marked running.
TEST(PluginProcesses, AStopWaitingForAStartComesAfterTheStartIsRecorded) {
  const std::uint16_t first = free_first_port(2);
  ASSERT_NE(first, 0);
  Fixture f(first);
  testing::install_fixture(f.root, "demo-plugin", "demo");

  f.daemon.hold("/webui-plugin/register");
  Result<json> started = fail("not run");
  Result<json> stopped = fail("not run");
  std::thread starter([&] { started = start_webui_plugin(*f.host, nullptr, "demo"); });
  ASSERT_TRUE(f.daemon.wait_for_request("/webui-plugin/register"));
  const auto starts = f.starts(1);
  std::thread stopper([&] { stopped = stop_webui_plugin(*f.host, "demo"); });
  // The start is still waiting for the daemon's answer: the name is its own.
  EXPECT_EQ(state_now(*f.host, "demo"), PluginState::Starting);
  f.daemon.release_held();
  starter.join();
  stopper.join();

  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_FALSE(testing::process_alive(starts[0]["pid"].get<int>()));
  expect_stopped_after_its_registration(f, "demo");
}

// An uninstall holds the name until its folder and registry entry are gone:
// a start that waited for it finds the plug-in not installed and spawns
// nothing from the folder being deleted.
TEST(PluginProcesses, AStartWaitingForAnUninstallFindsThePluginGone) {
  const std::uint16_t first = free_first_port(2);
  ASSERT_NE(first, 0);
  Fixture f(first);
  testing::install_fixture(f.root, "demo-plugin", "gone");
  ASSERT_TRUE(start_webui_plugin(*f.host, nullptr, "gone"));
  ASSERT_EQ(f.starts(1).size(), 1u);

  f.daemon.hold("/webui-plugin/unregister");
  Result<json> removed = fail("not run");
  Result<json> started = fail("not run");
  std::thread remover([&] { removed = uninstall_webui_plugin(*f.host, "gone"); });
  ASSERT_TRUE(f.daemon.wait_for_request("/webui-plugin/unregister"));
  std::thread starter([&] { started = start_webui_plugin(*f.host, nullptr, "gone"); });
  EXPECT_EQ(state_now(*f.host, "gone"), PluginState::Stopping);

  // The registry is held by the test, so the uninstall stops between
  // removing the folder and erasing the entry.
  RegistryHold registry(f.host->options);
  f.daemon.release_held();
  for (int i = 0; i < 3000 && entry_exists(f.root / "gone"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(entry_exists(f.root / "gone"));
  EXPECT_EQ(state_now(*f.host, "gone"), PluginState::Stopping);
  registry.let_go();
  remover.join();
  starter.join();

  ASSERT_TRUE(removed) << removed.error();
  ASSERT_FALSE(started) << started->dump();
  EXPECT_EQ(started.error(), "插件「gone」未安装");
  EXPECT_EQ(f.starts().size(), 1u);
  EXPECT_FALSE(read_plugins_registry(f.host->options).contains("gone"));
  EXPECT_EQ(state_now(*f.host, "gone"), PluginState::Stopped);
}

// Register and unregister are notices whose answers nobody reads: a daemon
// that accepts one and never answers holds the plug-in's name only for the
// notices' own short limit (the program's, not a test's), so a stop issued
// meanwhile answers, and still after the start's register.
TEST(PluginProcesses, ASilentDaemonHoldsTheNameOnlyBriefly) {
  const struct {
    const char* what;
    const char* held;
  } cases[] = {
      {"the start's register unanswered, a stop waiting for it", "/webui-plugin/register"},
      {"the stop's own unregister unanswered", "/webui-plugin/unregister"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint16_t first = free_first_port(2);
    ASSERT_NE(first, 0);
    Fixture f(first, [](PluginHostOptions& options) {
      options.daemon_notice_timeout = PluginHostOptions{}.daemon_notice_timeout;
      // The late second unregister is tested on its own below; here it
      // would only race with the checks.
      options.unregister_again_after = std::chrono::minutes(10);
    });
    testing::install_fixture(f.root, "demo-plugin", "demo");

    f.daemon.hold(c.held);
    Result<json> started = fail("not run");
    std::thread starter([&] { started = start_webui_plugin(*f.host, nullptr, "demo"); });
    if (std::string_view(c.held) == "/webui-plugin/register") {
      ASSERT_TRUE(f.daemon.wait_for_request(c.held));
    } else {
      starter.join();
    }
    std::future<Result<json>> stopped =
        std::async(std::launch::async, [&] { return stop_webui_plugin(*f.host, "demo"); });
    // Far above the notices' limit, far below the daemon's post limit.
    const bool answered = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    f.daemon.release_held();
    if (starter.joinable()) starter.join();
    EXPECT_TRUE(answered) << "the stop waited for the silent daemon";

    ASSERT_TRUE(started) << started.error();
    const Result<json> stop = stopped.get();
    ASSERT_TRUE(stop) << stop.error();
    EXPECT_EQ((*stop)["message"], "插件「demo」已停止");
    expect_stopped_after_its_registration(f, "demo");
  }
}

// A start whose registry write fails after the spawn ends the process it
// made before giving the name back: nothing keeps listening unrecorded, the
// name reads Stopped, and the next start spawns afresh instead of answering
// that the plug-in runs.
TEST(PluginProcesses, AStartWhoseRegistryCannotBeWrittenLeavesNoProcess) {
  const std::uint16_t first = free_first_port(3);
  ASSERT_NE(first, 0);
  Fixture f(first);
  testing::install_fixture(f.root, "demo-plugin", "demo");
  const fs::path registry = f.root / "plugins.json";

  // The test holds the registry until the spawned process runs, then puts a
  // folder where the file belongs and lets go without writing: the start's
  // own write then fails.
  RegistryHold hold(f.host->options, [&] {
    fs::create_directories(registry);
    throw std::runtime_error("the registry is left unwritten");
  });
  Result<json> started = fail("not run");
  std::thread starter([&] { started = start_webui_plugin(*f.host, nullptr, "demo"); });
  const auto spawned = f.starts(1);
  hold.let_go();
  starter.join();

  ASSERT_EQ(spawned.size(), 1u);
  ASSERT_FALSE(started) << started->dump();
  EXPECT_FALSE(testing::process_alive(spawned[0]["pid"].get<int>()));
  EXPECT_EQ(state_now(*f.host, "demo"), PluginState::Stopped);
  EXPECT_TRUE(f.daemon.requests().empty());

  fs::remove(registry);
  auto again = start_webui_plugin(*f.host, nullptr, "demo");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->contains("workspace")) << again->dump();
  const auto starts = f.starts(2);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(testing::process_alive(starts[1]["pid"].get<int>()));
  ASSERT_TRUE(stop_webui_plugin(*f.host, "demo"));
}

// A plug-in spawned again on another port (its old one taken meanwhile)
// shows its new address in the window still open from the first run.
TEST(PluginProcesses, ARespawnOnAnotherPortLoadsItInTheOpenWindow) {
  const std::uint16_t first = free_first_port(3);
  ASSERT_NE(first, 0);
  Fixture f(first);
  testing::install_fixture(f.root, "demo-plugin", "demo");
  desktop::FakeApp app;
  const std::string label = plugin_window_label("demo");

  auto busy = std::make_unique<BusyPort>(first);
  ASSERT_TRUE(busy->held());
  auto started = start_webui_plugin(*f.host, &app, "demo");
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ((*started)["port"], first + 1);
  ASSERT_TRUE(stop_webui_plugin(*f.host, "demo"));
  ASSERT_TRUE(app.exists(label));
  busy.reset();

  auto again = start_webui_plugin(*f.host, &app, "demo");
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ((*again)["port"], first);
  const std::string address = "http://127.0.0.1:" + std::to_string(first);
  EXPECT_EQ((*again)["url"], address);
  EXPECT_EQ(app.labels(), std::vector<std::string>{label});
  const auto window = app.window(label);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->url, address);
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->focused);
  ASSERT_TRUE(stop_webui_plugin(*f.host, "demo"));
}

// A start of a plug-in that runs opens its window at the port the process
// was started with, and the listing and the status show that port too: the
// registry's port is only what was last written there, and another process
// of the user may have changed it.
TEST(PluginProcesses, ARunningPluginIsShownAndOpenedAtItsOwnPort) {
  const std::uint16_t first = free_first_port(3);
  ASSERT_NE(first, 0);
  Fixture f(first);
  testing::install_fixture(f.root, "demo-plugin", "demo");
  desktop::FakeApp app;
  const std::string label = plugin_window_label("demo");

  auto started = start_webui_plugin(*f.host, &app, "demo");
  ASSERT_TRUE(started) << started.error();
  const std::uint16_t port = (*started)["port"].get<std::uint16_t>();
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  const std::uint16_t written = first + 2;
  ASSERT_NE(written, port);
  ASSERT_TRUE(update_plugins_registry(f.host->options,
                                      [&](json& registry) { registry["demo"]["port"] = written; }));

  auto again = start_webui_plugin(*f.host, &app, "demo");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, (json{{"ok", true},
                          {"message", "插件已在运行，并已打开桌面窗口"},
                          {"port", port},
                          {"url", address}}));
  const auto window = app.window(label);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->url, address);
  EXPECT_TRUE(window->visible);

  const Result<json> listed = list_installed_webui_plugins(*f.host);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ((*listed)["plugins"].size(), 1u);
  EXPECT_EQ((*listed)["plugins"][0]["port"], port);
  EXPECT_EQ((*listed)["plugins"][0]["running"], true);
  const Result<json> status = get_webui_plugin_status(*f.host, "demo");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["port"], port);

  ASSERT_TRUE(stop_webui_plugin(*f.host, "demo"));
  // Stopped, the plug-in shows what the registry holds.
  ASSERT_TRUE(update_plugins_registry(f.host->options,
                                      [&](json& registry) { registry["demo"]["port"] = written; }));
  const Result<json> status_after = get_webui_plugin_status(*f.host, "demo");
  ASSERT_TRUE(status_after) << status_after.error();
  EXPECT_EQ((*status_after)["port"], written);
}

// A notice that the daemon accepted and did not answer within the notices'
// limit may still be acted on later. It is told on the console; and when it
// was a register, the stop's unregister goes once more a while later, so
// the daemon's last word on the stopped plug-in is the unregister. A notice
// that was answered leaves no line and nothing to send again.
TEST(PluginProcesses, ANoticeThatGaveUpIsToldAndARegisterThatGaveUpIsUndoneAgain) {
  const struct {
    const char* what;
    const char* held;  // "" : every notice answered
    const char* line;  // "" : no console line
    bool again;        // a second unregister follows the stop
  } cases[] = {
      {"every notice answered", "", "", false},
      {"the register unanswered", "/webui-plugin/register",
       "[ruzo-vuzuz] webui plugin demo: /webui-plugin/register gave up after 400 ms", true},
      {"the unregister unanswered", "/webui-plugin/unregister",
       "[ruzo-vuzuz] webui plugin demo: /webui-plugin/unregister gave up after 400 ms", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint16_t first = free_first_port(2);
    ASSERT_NE(first, 0);
    Fixture f(first, [](PluginHostOptions& options) {
      options.daemon_notice_timeout = std::chrono::milliseconds(400);
      options.unregister_again_after = std::chrono::milliseconds(300);
    });
    testing::install_fixture(f.root, "demo-plugin", "demo");
    if (*c.held != '\0') f.daemon.hold(c.held);

    ::testing::internal::CaptureStderr();
    auto started = start_webui_plugin(*f.host, nullptr, "demo");
    auto stopped = stop_webui_plugin(*f.host, "demo");
    const std::size_t pending = f.host->later.waiting();
    const std::string console = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(stopped) << stopped.error();
    if (*c.line != '\0') {
      EXPECT_NE(console.find(c.line), std::string::npos) << console;
    } else {
      EXPECT_EQ(console.find("gave up"), std::string::npos) << console;
    }
    EXPECT_EQ(pending, c.again ? 1u : 0u);

    // The daemon gets round to what it held only now.
    f.daemon.release_held();
    ASSERT_TRUE(f.host->later.wait_until_idle(std::chrono::seconds(60)));
    std::vector<std::string> paths;
    for (const json& request : f.daemon.requests()) paths.push_back(request["path"]);
    std::vector<std::string> expected = {"/webui-plugin/register", "/webui-plugin/unregister"};
    if (c.again) expected.push_back("/webui-plugin/unregister");
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(f.daemon.requests().back()["body"], (json{{"name", "demo"}}));
    EXPECT_EQ(state_now(*f.host, "demo"), PluginState::Stopped);
  }
}

// The second unregister after a register that gave up is not sent once the
// plug-in was started again meanwhile: the new start's register is then the
// daemon's latest word, and the plug-in runs.
TEST(PluginProcesses, ALateUnregisterIsNotSentOverANewStart) {
  const std::uint16_t first = free_first_port(2);
  ASSERT_NE(first, 0);
  Fixture f(first, [](PluginHostOptions& options) {
    options.daemon_notice_timeout = std::chrono::milliseconds(400);
    options.unregister_again_after = std::chrono::seconds(2);
  });
  testing::install_fixture(f.root, "demo-plugin", "demo");
  f.daemon.hold("/webui-plugin/register");
  ASSERT_TRUE(start_webui_plugin(*f.host, nullptr, "demo"));
  ASSERT_TRUE(stop_webui_plugin(*f.host, "demo"));
  ASSERT_EQ(f.host->later.waiting(), 1u);
  f.daemon.release_held();

  // The new start holds the name (its registry write waits) while the late
  // unregister comes due; the late one then finds the plug-in started again.
  std::optional<RegistryHold> hold(std::in_place, f.host->options);
  Result<json> again = fail("not run");
  std::thread starter([&] { again = start_webui_plugin(*f.host, nullptr, "demo"); });
  for (int i = 0; i < 3000 && state_now(*f.host, "demo") != PluginState::Starting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 6000 && f.host->later.waiting() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  hold.reset();
  starter.join();
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(f.host->later.wait_until_idle(std::chrono::seconds(60)));

  const json requests = f.daemon.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["path"], "/webui-plugin/register") << requests.dump();
  EXPECT_EQ(state_now(*f.host, "demo"), PluginState::Running);
  ASSERT_TRUE(stop_webui_plugin(*f.host, "demo"));
}

TEST(PluginProcesses, StopEndsThePluginsOwnChildren) {
  const std::uint16_t first = free_first_port(2);
  ASSERT_NE(first, 0);
  Fixture f(first);
  testing::install_fixture(f.root, "demo-plugin", "family");
  testing::write_text(f.root / "family" / "spawn-child", "");
  ASSERT_TRUE(start_webui_plugin(*f.host, nullptr, "family"));
  const auto starts = f.starts(1);
  ASSERT_EQ(starts.size(), 1u);
  const int child = starts[0]["child_pid"].get<int>();
  EXPECT_TRUE(testing::process_alive(child));
  ASSERT_TRUE(stop_webui_plugin(*f.host, "family"));
  // The grandchild is reaped by init once killed; give it a bounded moment.
  for (int i = 0; i < 200 && testing::process_alive(child); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(testing::process_alive(child));
}

TEST(PluginProcesses, StartFailures) {
  Fixture f;
  fs::create_directories(f.root / "empty");
  const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"missing", "插件「missing」未安装"},
      {"empty", "插件「empty」未找到可启动的入口文件（server.py / app/server.py）"},
      {"rirur", "未找到应用内嵌的Rirur插件"},
  };
  for (const auto& c : cases) {
    auto started = start_webui_plugin(*f.host, nullptr, c.name);
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(f.root / "plugins.json"));
  EXPECT_TRUE(f.daemon.requests().empty());
  // The failed start gave its name back: nothing is "running".
  auto held = f.host->running.state("empty");
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, PluginState::Stopped);
}

TEST(PluginProcesses, StopAndUninstallOfPluginsNotRunning) {
  Fixture f;
  auto stopped = stop_webui_plugin(*f.host, "ghost");
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["message"], "插件「ghost」已停止");
  EXPECT_EQ(read_plugins_registry(f.host->options),
            (json{{"ghost", {{"running", false}, {"port", nullptr}}}}));

  auto removed = uninstall_webui_plugin(*f.host, "ghost");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (json{{"ok", true}, {"message", "插件「ghost」已卸载"}}));
  EXPECT_EQ(read_plugins_registry(f.host->options), json::object());
  EXPECT_EQ(f.daemon.requests().size(), 2u);
}

TEST(PluginProcesses, UninstallOfALinkedPluginRemovesTheLinkOnly) {
  Fixture f;
  const fs::path elsewhere = f.temp.path() / "elsewhere";
  testing::install_fixture(f.temp.path(), "demo-plugin", "elsewhere");
  fs::create_directories(f.root);
  fs::create_directory_symlink(elsewhere, f.root / "linked");
  ASSERT_TRUE(uninstall_webui_plugin(*f.host, "linked"));
  EXPECT_FALSE(entry_exists(f.root / "linked"));
  EXPECT_TRUE(fs::exists(elsewhere / "server.py"));
  EXPECT_TRUE(fs::exists(elsewhere / "plugin-name.md"));
}

// Without a passwd home the root lies in the shared temporary folder, where
// another user may have made it, or the `.ruzo-vuzuz` folder above it,
// first: nothing is run from, copied into or removed from such a root. Only
// root can give a folder away, so the foreign owners are tried when the
// tests run as root (as they do in CI); the open modes are tried always.
TEST(PluginProcesses, ARootInTheSharedTemporaryFolderMustBeOurs) {
  const struct {
    const char* what;
    bool above;  // the `.ruzo-vuzuz` folder rather than the root
    mode_t mode;
    bool foreign;
  } cases[] = {
      {"the root writable by others", false, 0707, false},
      {"the root writable by its group", false, 0770, false},
      {"the folder above writable by everyone", true, 01777, false},
      {"the root owned by another user", false, 0700, true},
      {"the folder above owned by another user", true, 0700, true},
  };
  for (const auto& c : cases) {
    if (c.foreign && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.what);
    TempDir temp;
    RecordingDaemon daemon;
    ScopedEnv home("HOME", temp.path().string());
    const fs::path above = temp.path() / "tmp" / ".ruzo-vuzuz";
    PluginHostOptions options = testing::test_host_options(above / "webUiPlugins", temp.path());
    options.root_in_shared_temp = true;
    PluginHost host(std::move(options));
    const fs::path& root = host.options.root;
    testing::install_fixture(root, "silent-plugin", "planted");
    testing::install_fixture(temp.path(), "demo-plugin", "mine");
    const fs::path folder = c.above ? above : root;
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.foreign) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    const std::string refusal =
        "插件目录不安全：" + folder.string() + " 不属于当前用户或可被其他用户写入";

    auto started = start_webui_plugin(host, nullptr, "planted");
    ASSERT_FALSE(started) << started->dump();
    EXPECT_EQ(started.error(), refusal);
    auto installed = install_webui_plugin_from_directory(host, (temp.path() / "mine").string());
    ASSERT_FALSE(installed) << installed->dump();
    EXPECT_EQ(installed.error(), refusal);
    EXPECT_FALSE(entry_exists(root / "mine"));
    auto removed = uninstall_webui_plugin(host, "planted");
    ASSERT_FALSE(removed) << removed->dump();
    EXPECT_EQ(removed.error(), refusal);
    EXPECT_TRUE(entry_exists(root / "planted" / "server.py"));
    EXPECT_EQ(host.running.state("planted").value_or(PluginState::Running), PluginState::Stopped);
  }
}

// The same folders made by us are used, as is any root outside the shared
// temporary folder (a home's folders keep whatever modes the user gave them).
TEST(PluginProcesses, OurOwnRootIsUsed) {
  const std::uint16_t first = free_first_port(2);
  ASSERT_NE(first, 0);
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "in the shared temporary folder" : "elsewhere");
    TempDir temp;
    RecordingDaemon daemon;
    ScopedEnv home("HOME", temp.path().string());
    ScopedEnv record("ZOVA_FAKE_RECORD", (temp.path() / "record.jsonl").string());
    const fs::path above = temp.path() / "tmp" / ".ruzo-vuzuz";
    PluginHostOptions options = testing::test_host_options(above / "webUiPlugins", temp.path());
    options.root_in_shared_temp = shared;
    options.first_port = first;
    PluginHost host(std::move(options));
    testing::install_fixture(temp.path(), "silent-plugin", "mine");
    // Made by the installation itself, with the user's default modes.
    auto installed = install_webui_plugin_from_directory(host, (temp.path() / "mine").string());
    ASSERT_TRUE(installed) << installed.error();
    if (!shared) {
      ASSERT_EQ(::chmod(host.options.root.c_str(), 0777), 0);
    }
    auto started = start_webui_plugin(host, nullptr, "mine");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(testing::wait_for_lines(temp.path() / "record.jsonl", 1).size(), 1u);
    auto removed = uninstall_webui_plugin(host, "mine");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(entry_exists(host.options.root / "mine"));
  }
}

// The life of a name in the table, with a real process.
TEST(RunningPlugins, AStartHoldsTheNameUntilItLetsGoAndAStopUntilItEnds) {
  RunningPlugins table;
  const auto state = [&] { return table.state("p").value_or(PluginState::Stopped); };
  EXPECT_EQ(state(), PluginState::Stopped);
  {
    auto dropped = table.reserve_start("p");
    ASSERT_TRUE(dropped && *dropped);
    EXPECT_EQ(state(), PluginState::Starting);
  }
  EXPECT_EQ(state(), PluginState::Stopped);

  auto reserved = table.reserve_start("p");
  ASSERT_TRUE(reserved && *reserved);
  auto child = platform::spawn(platform::Command("sleep").arg("600"));
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->id();
  ASSERT_TRUE((*reserved)->commit(std::move(*child), 8123));
  // Committed, the name is still the start's until it lets go.
  EXPECT_EQ(state(), PluginState::Starting);
  reserved->reset();
  EXPECT_EQ(state(), PluginState::Running);
  EXPECT_EQ(table.running_port("p").value_or(std::nullopt), std::optional<std::uint16_t>(8123));
  std::uint16_t port = 0;
  auto second = table.reserve_start("p", &port);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value()) << "a running plug-in was reserved again";
  EXPECT_EQ(port, 8123);
  {
    auto claim = table.claim_for_stop("p");
    ASSERT_TRUE(claim) << claim.error();
    ASSERT_TRUE(claim->child);
    EXPECT_EQ(claim->child->id(), pid);
    EXPECT_EQ(state(), PluginState::Stopping);
    ASSERT_TRUE(claim->child->kill());
    ASSERT_TRUE(claim->child->wait());
  }
  EXPECT_EQ(state(), PluginState::Stopped);
  EXPECT_FALSE(testing::process_alive(pid));
  EXPECT_EQ(table.running_port("p").value_or(std::optional<std::uint16_t>(1)), std::nullopt);
}

// The hold a late notice takes after a stop: granted while no start came
// since that stop (a start then waits for it), refused once one did, and a
// register that gave up is marked for the next stop only.
TEST(RunningPlugins, ALateNoticeHoldsTheNameOnlyWhileNoStartCameSinceTheStop) {
  RunningPlugins table;
  table.note_unsure_registration("p");
  std::uint64_t starts = 0;
  {
    auto claim = table.claim_for_stop("p");
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_TRUE(claim->registration_unsure);
    starts = claim->starts_before;
  }
  {
    auto claim = table.claim_for_stop("p");
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_FALSE(claim->registration_unsure) << "the mark outlived the stop that took it";
    EXPECT_EQ(claim->starts_before, starts);
  }
  {
    auto late = table.claim_if_not_started_since("p", starts);
    ASSERT_TRUE(late) << late.error();
    ASSERT_TRUE(late->has_value());
    EXPECT_FALSE((*late)->child);
    EXPECT_EQ(table.state("p").value_or(PluginState::Stopped), PluginState::Stopping);
  }
  EXPECT_EQ(table.state("p").value_or(PluginState::Running), PluginState::Stopped);

  // A start that came and went (even one that never got its process) is a
  // start since the stop.
  { auto dropped = table.reserve_start("p"); }
  {
    auto late = table.claim_if_not_started_since("p", starts);
    ASSERT_TRUE(late) << late.error();
    EXPECT_FALSE(late->has_value()) << "a late notice held a name started since";
  }
  auto claim = table.claim_for_stop("p");
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_EQ(claim->starts_before, starts + 1);
}

}  // namespace
}  // namespace ruzo::plugins
