#include <arpa/inet.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/exit_signal.h"
#include "platform/proc_scan.h"
#include "service_test_env.h"

namespace ruzo::services {
namespace {

using namespace testing;

const json HEALTHY = {
    {"agent", {{"cursor_online", false}}}, {"socket", {{"running", true}}}, {"searxng", nullptr}};

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0 && platform::process_command_line(pid).value_or("") != "";
}

pid_t slot_pid(ChildSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.child ? slot.child->id() : -1;
}

TEST(Supervision, CachedDaemonAnswerLastsFifteenSecondsWhileTheChildRuns) {
  ServiceTestEnv env;
  auto fake_now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  auto options = env.fast_options();
  options.clock = [fake_now] { return *fake_now; };
  auto& manager = env.make_manager(options);
  env.write_script({{"daemon", {{"routes", {{"GET /health", {{"body", HEALTHY}}}}}}}});
  ASSERT_TRUE(start_daemon(manager));
  ASSERT_TRUE(wait_until([&] { return daemon_health(manager).has_value(); }));
  const auto answered = *fake_now;

  env.write_script(
      {{"daemon", {{"routes", {{"GET /health", {{"status", 500}, {"body", {{"ok", false}}}}}}}}}});
  struct Case {
    std::chrono::milliseconds age;
    bool cached;
  };
  const Case cases[] = {
      {0ms, true}, {14999ms, true}, {15000ms, true}, {15001ms, false}, {60000ms, false}};
  for (const auto& c : cases) {
    *fake_now = answered + c.age;
    auto answer = daemon_health(manager);
    EXPECT_EQ(answer.has_value(), c.cached) << c.age.count();
    if (answer) {
      EXPECT_EQ(*answer, HEALTHY);
    }
  }
  // A clock that went backwards counts as no time at all.
  *fake_now = answered - 5s;
  EXPECT_TRUE(daemon_health(manager).has_value());

  // Once the child is gone the cache is not looked at.
  *fake_now = answered;
  stop_child(manager.daemon);
  EXPECT_FALSE(daemon_health(manager).has_value());
}

TEST(Supervision, UnhealthyTtsProxyIsRestarted) {
  const json answers[] = {
      {{"body", {{"ok", false}}}},
      {{"raw", "not json"}},
      {{"body", {{"ok", "true"}}}},
  };
  for (const auto& answer : answers) {
    ServiceTestEnv env;
    auto options = env.fast_options();
    options.tts_check_rounds = 3;
    auto& manager = env.make_manager(options);
    env.write_script({{"tts", {{"routes", {{"GET /health", answer}}}}}});
    ASSERT_TRUE(start_tts_proxy(manager));
    const pid_t first = slot_pid(manager.tts);
    // Up once it has recorded a request.
    ASSERT_TRUE(wait_until([&] {
      (void)tts_health(manager);
      return !env.records("request", "tts").empty();
    }));
    EXPECT_FALSE(tts_health(manager)) << answer;

    auto result = ensure_tts_running(manager);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), TTS_UNAVAILABLE_TEXT);
    const pid_t second = slot_pid(manager.tts);
    EXPECT_NE(second, first);
    EXPECT_TRUE(wait_until([&] { return !alive(first); }));
    EXPECT_TRUE(wait_until([&] { return env.records("start", "tts").size() == 2u; })) << answer;

    // Healthy again: the next call keeps the running proxy.
    env.write_script({});
    ASSERT_TRUE(wait_until([&] { return tts_health(manager); }));
    EXPECT_TRUE(ensure_tts_running(manager));
    EXPECT_EQ(slot_pid(manager.tts), second);
  }
}

TEST(Supervision, TtsChildGetsItsPortVoiceAndWorkingFolder) {
  ServiceTestEnv env;
  env.set("EDGE_TTS_VOICE", std::nullopt);
  auto& manager = env.make_manager();
  ASSERT_TRUE(ensure_tts_running(manager));
  auto starts = env.records("start", "tts");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["env"]["TTS_PROXY_PORT"], std::to_string(env.tts_port));
  EXPECT_EQ(starts[0]["env"]["EDGE_TTS_VOICE"], DEFAULT_EDGE_TTS_VOICE);
  EXPECT_EQ(starts[0]["cwd"], env.mcp_dir.string());
  EXPECT_NE(
      env.service_log_text().find("started tts proxy pid=" + std::to_string(slot_pid(manager.tts)) +
                                  " python=" + manager.python_path().string()),
      std::string::npos);
}

TEST(Supervision, ConcurrentTtsEnsuresStartOneProxy) {
  ServiceTestEnv env;
  auto& manager = env.make_manager();
  Result<void> results[2];
  {
    std::jthread first([&] { results[0] = ensure_tts_running(manager); });
    std::jthread second([&] { results[1] = ensure_tts_running(manager); });
  }
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  EXPECT_EQ(env.records("start", "tts").size(), 1u);
}

TEST(Supervision, PortSquatterMakesTheWatchdogSkip) {
  // The log names the port that was checked, however the setting was written.
  const char* settings[] = {"{}", " {} "};
  for (const char* setting : settings) {
    ServiceTestEnv env;
    std::string text = setting;
    text.replace(text.find("{}"), 2, std::to_string(env.daemon_port));
    env.set("ZOVA_AGENT_DAEMON_PORT", text);
    auto& manager = env.make_manager();
    // Listens but never answers: the health check times out.
    int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(env.daemon_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(squatter, 8), 0);

    daemon_watchdog_tick(manager);
    ::close(squatter);

    const std::string line = "daemon port " + std::to_string(env.daemon_port) +
                             " already listening; skip watchdog respawn";
    std::string log = env.service_log_text();
    EXPECT_NE(log.find(line), std::string::npos) << text << "\n" << log;
    EXPECT_EQ(log.find(line), log.rfind(line));
    EXPECT_EQ(log.find("started daemon"), std::string::npos);
    EXPECT_EQ(slot_pid(manager.daemon), -1);
    EXPECT_TRUE(env.records("start", "daemon").empty());
  }
}

TEST(Supervision, WatchdogStartsADaemonWhenThePortIsFree) {
  ServiceTestEnv env;
  auto& manager = env.make_manager();
  daemon_watchdog_tick(manager);
  EXPECT_NE(slot_pid(manager.daemon), -1);
  EXPECT_TRUE(wait_until([&] { return daemon_health(manager).has_value(); }));
  // Healthy: the next tick starts nothing.
  daemon_watchdog_tick(manager);
  EXPECT_EQ(env.records("start", "daemon").size(), 1u);
}

TEST(Supervision, SupervisorRespawnsAKilledDaemon) {
  ServiceTestEnv env;
  auto& manager = env.make_manager();
  ASSERT_TRUE(start_services_locked(manager));
  const pid_t first = slot_pid(manager.daemon);
  ASSERT_GT(first, 0);
  {
    std::jthread supervisor = start_supervisor(env.manager);
    ASSERT_TRUE(platform::kill_process(first));
    // The new daemon has started and answers on its own (not from the cache).
    EXPECT_TRUE(wait_until([&] {
      pid_t now = slot_pid(manager.daemon);
      (void)daemon_health(manager);
      auto requests = env.records("request", "daemon");
      return now > 0 && now != first && !requests.empty() && requests.back()["pid"] == now;
    }));
  }
  EXPECT_EQ(env.records("start", "daemon").size(), 2u);
}

TEST(Supervision, StartAllServicesStartsTtsThenDaemonAndWaitsForHealth) {
  ServiceTestEnv env;
  env.write_script({{"daemon", {{"start_delay_ms", 600}}}});
  auto& manager = env.make_manager();
  ASSERT_TRUE(start_all_services(manager));
  EXPECT_TRUE(daemon_health(manager).has_value());
  EXPECT_TRUE(tts_health(manager));
  std::string log = env.service_log_text();
  EXPECT_LT(log.find("started tts proxy"), log.find("started daemon"));
}

TEST(Supervision, DaemonThatNeverAnswersTimesOut) {
  ServiceTestEnv env;
  env.write_script({{"daemon", {{"routes", {{"GET /health", {{"raw", "<html>"}}}}}}}});
  auto options = env.fast_options();
  options.daemon_check_attempts = 5;
  options.daemon_check_pause = 20ms;
  auto& manager = env.make_manager(options);
  auto result = start_all_services(manager);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "daemon health check timeout");
  // Both children stay.
  EXPECT_TRUE(child_is_running(manager.tts));
  EXPECT_TRUE(child_is_running(manager.daemon));
}

TEST(Supervision, StartFailuresCarryTheSystemText) {
  ServiceTestEnv env;
  auto& manager = env.make_manager();
  fs::remove(env.mcp_dir / ".venv" / "bin" / "python");
  auto result = start_all_services(manager);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "start tts proxy: No such file or directory");
}

TEST(Supervision, RestartWhileEverythingIsDownGivesAFreshStart) {
  ServiceTestEnv env;
  auto& manager = env.make_manager();
  ASSERT_TRUE(restart_services(manager));
  EXPECT_TRUE(child_is_running(manager.tts));
  EXPECT_TRUE(child_is_running(manager.daemon));
  EXPECT_TRUE(daemon_health(manager).has_value());
  EXPECT_EQ(env.records("start", "daemon").size(), 1u);
  // The proxy is not waited for; it records its start when it gets there.
  EXPECT_TRUE(wait_until([&] { return tts_health(manager); }));
  EXPECT_EQ(env.records("start", "tts").size(), 1u);
}

TEST(Supervision, RestartReplacesRunningChildrenAndLeftovers) {
  ServiceTestEnv env;
  auto& manager = env.make_manager();
  ASSERT_TRUE(start_all_services(manager));
  const pid_t tts = slot_pid(manager.tts);
  const pid_t daemon = slot_pid(manager.daemon);
  // A leftover daemon of an earlier run, no longer in any slot.
  auto stray = platform::spawn(platform::Command(manager.python_path().string())
                                   .args({"-c", "import time; time.sleep(60)", "zova_mcp.daemon"}));
  ASSERT_TRUE(stray);
  ASSERT_TRUE(restart_services(manager));
  EXPECT_TRUE(wait_until([&] { return stray->try_wait().value_or(std::nullopt).has_value(); }));
  EXPECT_FALSE(alive(tts));
  EXPECT_FALSE(alive(daemon));
  EXPECT_NE(slot_pid(manager.daemon), daemon);
  EXPECT_TRUE(daemon_health(manager).has_value());
  bool stop_sent = false;
  for (const auto& request : env.records("request", "daemon")) {
    stop_sent = stop_sent || (request["path"] == "/dsh/stop" && request["body"] == json::object());
  }
  EXPECT_TRUE(stop_sent);
}

TEST(Supervision, RestartIsToldFromBeforeItWaitsForTheLockUntilAfterItGaveItBack) {
  ServiceTestEnv env;
  auto& manager = env.make_manager();
  std::mutex told_mutex;
  std::vector<bool> told;
  // What the lock showed at each telling: the end must come with it free.
  std::vector<bool> lock_free;
  manager.set_restart_observer([&](bool restarting) {
    const bool free = manager.op_lock.try_lock();
    if (free) manager.op_lock.unlock();
    std::lock_guard lock(told_mutex);
    told.push_back(restarting);
    lock_free.push_back(free);
  });
  auto seen = [&] {
    std::lock_guard lock(told_mutex);
    return told;
  };
  EXPECT_FALSE(manager.restarting());

  // A start or stop under way holds the lock: the restart waits for it, and
  // is a restart already.
  std::unique_lock held(manager.op_lock);
  Result<void> restarted = fail("not run");
  std::thread restart([&] { restarted = restart_services(manager); });
  EXPECT_TRUE(wait_until([&] { return !seen().empty(); }));
  EXPECT_EQ(seen(), std::vector<bool>{true});
  EXPECT_TRUE(manager.restarting());
  held.unlock();
  restart.join();

  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(seen(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(manager.restarting());
  EXPECT_TRUE(lock_free.back());
}

TEST(Supervision, StopAtExitLeavesNoChildAndRunsEveryStepWhenTheDaemonIsDown) {
  ServiceTestEnv env;
  auto& manager = env.make_manager();
  ASSERT_TRUE(start_all_services(manager));
  const pid_t tts = slot_pid(manager.tts);
  stop_child(manager.daemon);  // the daemon is down
  // A harness process and a listener on the harness web port.
  auto harness = platform::spawn(
      platform::Command(manager.python_path().string())
          .args({"-c", "import time; time.sleep(60)", (env.root / "dsh-stand-in").string()})
          .stdout_mode(platform::StdioMode::Null));
  ASSERT_TRUE(harness);
  auto web = platform::spawn(
      platform::Command(env.manager->python_path().string())
          .args(
              {"-c",
               "import socket,sys,time\ns=socket.socket()\ns.bind(('127.0.0.1',int(sys.argv[1])))\n"
               "s.listen()\ntime.sleep(60)",
               std::to_string(env.dsh_port)}));
  ASSERT_TRUE(web);
  ASSERT_TRUE(wait_until([&] { return !platform::listening_pids(env.dsh_port).empty(); }));

  stop_services_on_exit(manager);

  EXPECT_TRUE(wait_until([&] { return harness->try_wait().value_or(std::nullopt).has_value(); }));
  EXPECT_TRUE(wait_until([&] { return web->try_wait().value_or(std::nullopt).has_value(); }));
  EXPECT_FALSE(alive(tts));
  EXPECT_EQ(slot_pid(manager.tts), -1);
  EXPECT_EQ(slot_pid(manager.daemon), -1);
  EXPECT_EQ(slot_pid(manager.cursor_relay), -1);
  EXPECT_TRUE(platform::pids_matching_command_line({env.root.string()}).empty());
}

// Generous: a wait that the exit ends is over at once; one that it does not
// end runs its whole length, many times this.
constexpr auto EXIT_DEADLINE = 20s;

TEST(Supervision, AnExitGivesUpAHealthWaitUnderWay) {
  // A daemon that is up and never answers healthy: the start's wait would
  // run its 300 rounds; the exit ends it, and the operation lock is free.
  struct Case {
    const char* name;
    Result<void> (*operation)(ServiceManager&);
  };
  const Case cases[] = {
      {"start", start_all_services},
      {"locked start", start_services_locked},
      {"restart", restart_services},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceTestEnv env;
    env.write_script({{"daemon", {{"routes", {{"GET /health", {{"raw", "<html>"}}}}}}}});
    auto& manager = env.make_manager();
    auto running = std::async(std::launch::async, [&] { return c.operation(manager); });
    // The daemon's start and its first health check, slow on a loaded machine.
    ASSERT_TRUE(wait_until([&] { return !env.records("request", "daemon").empty(); }, 120s));
    manager.begin_exit();
    ASSERT_EQ(running.wait_for(EXIT_DEADLINE), std::future_status::ready);
    Result<void> result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), EXITING_TEXT);
    EXPECT_TRUE(manager.op_lock.try_lock());
    manager.op_lock.unlock();
    EXPECT_EQ(env.records("start", "daemon").size(), 1u);
  }
}

// Every operation that can start a service.
struct StartCase {
  const char* name;
  std::function<Result<void>(ServiceManager&)> operation;
};
const StartCase START_CASES[] = {
    {"tts proxy", start_tts_proxy},       {"daemon", start_daemon},
    {"all services", start_all_services}, {"locked start", start_services_locked},
    {"ensure tts", ensure_tts_running},   {"ensure services", ensure_services_started},
    {"restart", restart_services},
};

TEST(Supervision, NothingStartsOnceTheExitBegan) {
  for (const auto& c : START_CASES) {
    SCOPED_TRACE(c.name);
    ServiceTestEnv env;
    auto& manager = env.make_manager();
    manager.begin_exit();
    Result<void> result = c.operation(manager);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), EXITING_TEXT);
    EXPECT_EQ(slot_pid(manager.tts), -1);
    EXPECT_EQ(slot_pid(manager.daemon), -1);
    EXPECT_EQ(env.service_log_text().find("started "), std::string::npos);
  }
  // The watchdog finds no daemon and a free port: it starts none either.
  ServiceTestEnv env;
  auto& manager = env.make_manager();
  manager.begin_exit();
  daemon_watchdog_tick(manager);
  EXPECT_EQ(slot_pid(manager.daemon), -1);
  EXPECT_TRUE(env.records("start", "daemon").empty());
}

// A terminal's Ctrl+C goes to the whole process group at once. The program
// keeps the signal blocked in every thread, and its watcher turns it into
// begin_exit only when it gets to run, which on a loaded machine can be a
// while. From the instant the signal was sent, though, no start may begin:
// a service or repair helper started then was never sent the signal, and
// outlives the exit or delays it. Here nobody takes the signal at all, so
// only its being pending can stop the starts. Before, each of them went on
// until the watcher's begin_exit.
TEST(Supervision, NothingStartsFromTheInstantAnExitSignalIsSent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGINT, SIGTERM}) {
    for (const auto& c : START_CASES) {
      SCOPED_TRACE(std::string(c.name) + (sig == SIGINT ? ", SIGINT" : ", SIGTERM"));
      // In a process of its own: the signal stays pending to its end.
      EXPECT_EXIT(
          {
            const sigset_t signals = platform::exit_signal_set();
            ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
            const std::string failure = [&]() -> std::string {
              ServiceTestEnv env;
              // No usable git: a start would run the repair helper first.
              fs::remove(env.mcp_dir / "bin" / "git.bin");
              auto& manager = env.make_manager();
              if (manager.exiting()) return "exiting before the signal";
              ::kill(::getpid(), sig);
              Result<void> result = c.operation(manager);
              if (result) return "the start answered ok";
              if (result.error() != EXITING_TEXT) return "answered: " + result.error();
              if (slot_pid(manager.tts) != -1 || slot_pid(manager.daemon) != -1) {
                return "a service was started";
              }
              for (const char* service : {"tts", "daemon"}) {
                if (!env.records("start", service).empty())
                  return std::string(service) + " started";
              }
              if (!env.records("git_repair", "").empty()) return "a git repair ran";
              if (env.service_log_text().find("started ") != std::string::npos) {
                return "the service log says: " + env.service_log_text();
              }
              return "";
            }();
            if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
            std::_Exit(failure.empty() ? 0 : 1);
          },
          ::testing::ExitedWithCode(0), "");
    }
  }
}

// The bundled git's repair runs a helper before each service child starts,
// and may wait up to its limit for it. An exit that begins while one runs
// (a signal, or the tray's quit, which sends the helper none) ends it at
// once, no further repair or child starts after it, and the start answers
// that the program is exiting. The helper here hangs; its limit is longer
// than the wait for the start's end, so only the exit can end it in time.
// Before, the start waited out the repair and ran the next one.
TEST(Supervision, AnExitEndsAGitRepairUnderWayAndStartsNothingAfterIt) {
  struct Case {
    const char* name;
    Result<void> (*operation)(ServiceManager&);
  };
  const Case cases[] = {
      {"tts proxy", start_tts_proxy},
      {"daemon", start_daemon},
      {"all services", start_all_services},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceTestEnv env;
    env.set("ZOVA_FAKE_GIT_REPAIR", "hang");
    ServiceManagerOptions options = env.fast_options();
    options.git_repair_limit = 2 * EXIT_DEADLINE;
    auto& manager = env.make_manager(options);
    // No usable git: every start repairs first. The repair runs the
    // interpreter beside the MCP-server folder, so its command line names
    // this test's folder.
    fs::remove(env.mcp_dir / "bin" / "git.bin");
    const fs::path python = env.root / "python" / "bin" / "python3";
    fs::create_directories(python.parent_path());
    fs::create_symlink(real_python(), python);
    const auto helpers = [&] { return platform::pids_matching_command_line({python.string()}); };
    ::testing::internal::CaptureStderr();
    auto running = std::async(std::launch::async, [&] { return c.operation(manager); });
    const bool repairing = wait_until([&] { return !helpers().empty(); }, 120s);
    manager.begin_exit();
    const bool ended = running.wait_for(EXIT_DEADLINE) == std::future_status::ready;
    // A start that goes on waits out its repairs before the future lets go.
    Result<void> result = running.get();
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(repairing) << "no repair helper started";
    EXPECT_TRUE(ended) << "the start waited for the repair after the exit began";
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), EXITING_TEXT);
    // The helper was ended and reaped; no other one runs.
    EXPECT_EQ(helpers(), std::vector<pid_t>{});
    EXPECT_NE(said.find("bundled git repair ended: the program is exiting"), std::string::npos)
        << said;
    EXPECT_EQ(slot_pid(manager.tts), -1);
    EXPECT_EQ(slot_pid(manager.daemon), -1);
    EXPECT_EQ(env.service_log_text().find("started "), std::string::npos);
  }
}

TEST(Supervision, AnExitEndsTheSupervisorAndItRestartsNothing) {
  ServiceTestEnv env;
  auto& manager = env.make_manager();
  ASSERT_TRUE(start_services_locked(manager));
  // The proxy is not waited for by the start: it is up once it answers.
  ASSERT_TRUE(wait_until([&] { return tts_health(manager); }));
  // No stop is asked of this watch before the checks: only the exit can
  // end it. The stop afterwards only keeps a failing test from hanging.
  std::stop_source afterwards;
  auto watching = std::async(std::launch::async,
                             [&] { service_supervisor_loop(env.manager, afterwards.get_token()); });
  // The services die with the signal that ends the program.
  manager.begin_exit();
  ASSERT_TRUE(platform::kill_process(slot_pid(manager.daemon)));
  ASSERT_TRUE(platform::kill_process(slot_pid(manager.tts)));
  EXPECT_EQ(watching.wait_for(EXIT_DEADLINE), std::future_status::ready);
  afterwards.request_stop();
  watching.wait();
  EXPECT_EQ(env.records("start", "daemon").size(), 1u);
  EXPECT_EQ(env.records("start", "tts").size(), 1u);
}

TEST(Supervision, APauseEndsWhenTheExitBegins) {
  ServiceTestEnv env;
  auto& manager = env.make_manager();
  EXPECT_TRUE(manager.pause_unless_exiting(1ms));
  auto pausing =
      std::async(std::launch::async, [&] { return manager.pause_unless_exiting(3600s); });
  manager.begin_exit();
  ASSERT_EQ(pausing.wait_for(EXIT_DEADLINE), std::future_status::ready);
  EXPECT_FALSE(pausing.get());
  // Once begun, every later pause ends at once.
  EXPECT_FALSE(manager.pause_unless_exiting(3600s));
  EXPECT_TRUE(manager.exiting());
}

// The `socket` section of the test home's config.json, empty when there is none.
json socket_section(const ServiceTestEnv& env) {
  std::ifstream in(env.home / ".ruzo-vuzuz" / "config.json");
  if (!in) return json::object();
  const json doc = json::parse(in, nullptr, false);
  return doc.is_object() ? doc.value("socket", json::object()) : json::object();
}

TEST(Supervision, StatusRecordSources) {
  struct Case {
    const char* name;
    json health;  // null: the daemon is not started
    bool socket_running;
    bool cursor_online;
    json searxng;
  };
  const json fallback = {{"ok", false}, {"running", false}};
  const Case cases[] = {
      {"stopped", nullptr, false, false, fallback},
      {"socket running",
       {{"socket", {{"running", true}}}, {"searxng", {{"ok", true}}}},
       true,
       false,
       {{"ok", true}}},
      {"running as text", {{"socket", {{"running", "yes"}}}}, false, false, fallback},
      {"searxng null", {{"searxng", nullptr}}, false, false, nullptr},
      {"cursor online", {{"agent", {{"cursor_online", true}}}}, false, true, fallback},
      {"array answer", json::array({1, 2}), false, false, fallback},
  };
  for (const auto& c : cases) {
    ServiceTestEnv env;
    auto& manager = env.make_manager();
    if (!c.health.is_null()) {
      env.write_script({{"daemon", {{"routes", {{"GET /health", {{"body", c.health}}}}}}}});
      ASSERT_TRUE(start_daemon(manager));
      ASSERT_TRUE(wait_until([&] { return daemon_health(manager).has_value(); })) << c.name;
      ASSERT_TRUE(wait_until([&] { return !socket_section(env).value("token", "").empty(); }))
          << c.name;
    }
    ServicesStatus status = get_service_status(manager);
    const bool up = !c.health.is_null();
    EXPECT_FALSE(status.tts_running) << c.name;
    EXPECT_FALSE(status.tts_healthy) << c.name;
    EXPECT_EQ(status.daemon_running, up) << c.name;
    EXPECT_EQ(status.daemon_healthy, up) << c.name;
    EXPECT_EQ(status.socket_running, c.socket_running) << c.name;
    EXPECT_EQ(status.cursor_online, c.cursor_online) << c.name;
    EXPECT_EQ(status.cursor_relay_running, c.cursor_online) << c.name;
    EXPECT_EQ(status.searxng, c.searxng) << c.name;
    // A daemon started in a fresh home writes its socket section (port and a
    // fresh token) as the real one does; the record reports what the file holds.
    const fs::path config_path = env.home / ".ruzo-vuzuz" / "config.json";
    const json socket = socket_section(env);
    EXPECT_EQ(status.socket_host, socket.value("host", "127.0.0.1")) << c.name;
    EXPECT_EQ(status.socket_port, socket.value("port", 18765)) << c.name;
    EXPECT_EQ(status.socket_token, socket.value("token", "")) << c.name;
    EXPECT_EQ(up, !status.socket_token.empty()) << c.name;
    EXPECT_EQ(status.mcp_python, manager.python_path().string());
    EXPECT_EQ(status.config_path, config_path.string());
  }
}

TEST(Supervision, StatusCountsADaemonStartedElsewhere) {
  ServiceTestEnv env;
  auto& manager = env.make_manager();
  auto outside = platform::spawn(platform::Command(manager.python_path().string())
                                     .args({"-m", "zova_mcp.daemon"})
                                     .current_dir(env.mcp_dir)
                                     .stderr_mode(platform::StdioMode::Null));
  ASSERT_TRUE(outside);
  ASSERT_TRUE(wait_until([&] { return daemon_health(manager).has_value(); }));
  ServicesStatus status = get_service_status(manager);
  EXPECT_TRUE(status.daemon_running);
  EXPECT_TRUE(status.daemon_healthy);
  EXPECT_TRUE(status.socket_running);
  // And the start does not start a second one.
  ASSERT_TRUE(start_daemon(manager));
  EXPECT_EQ(slot_pid(manager.daemon), -1);
  (void)outside->kill();
  (void)outside->wait();
}

}  // namespace
}  // namespace ruzo::services
