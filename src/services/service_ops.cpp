#include <thread>

#include "core/config_store.h"
#include "core/daemon_client.h"
#include "core/env.h"
#include "core/service_log.h"
#include "core/text.h"
#include "platform/proc_scan.h"
#include "services/resource_tools.h"
#include "services/service_manager.h"

namespace ruzo::services {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// 1 << 20 bytes (1 MiB) caps the body of a health or stop answer.
constexpr size_t HEALTH_MAX_BODY_BYTES = 1u << 20;

// One health request: GET /health on 127.0.0.1:port with `limit` as a
// deadline over the whole exchange (connecting, the headers and the body
// together), so a peer that trickles its answer cannot stretch the check.
// Nothing when the exchange fails, the status is not 2xx or the body is not
// JSON.
std::optional<json> health_request(std::uint16_t port, milliseconds limit) {
  DaemonRequestOptions options;
  options.port = std::to_string(port);
  options.timeout = limit;
  options.max_body_bytes = HEALTH_MAX_BODY_BYTES;
  auto answer = daemon_get_json("/health", options);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

// Once the program is ending nothing is started: the exit's stop would
// have to find it, and it may already have run.
Result<void> refuse_when_exiting(const ServiceManager& manager) {
  if (manager.exiting()) return fail(EXITING_TEXT);
  return {};
}

// Builds `python -m module`, run from the MCP-server folder with stdin, stdout and stderr all set
// to null, so the child's output never reaches the program's terminal.
platform::Command service_command(ServiceManager& manager, const char* module) {
  platform::Command command(manager.python_path().string());
  command.args({"-m", module})
      .current_dir(manager.mcp_dir())
      .stdin_mode(platform::StdioMode::Null)
      .stdout_mode(platform::StdioMode::Null)
      .stderr_mode(platform::StdioMode::Null);
  return command;
}

// What the tool repairs of a service's start look at: the exit.
StopAsked exit_begun(const ServiceManager& manager) {
  // The callback captures the manager by reference and is valid only while that manager lives.
  return [&manager] { return manager.exiting(); };
}

void store_child(ChildSlot& slot, platform::Child child) {
  std::lock_guard lock(slot.mutex);
  // A child still held here is released, not stopped.
  slot.child = std::move(child);
}

}  // namespace

// Polls without blocking. A failing try_wait counts as not running and leaves the child in the
// slot. An empty inner status means it still runs. An exit status means it has ended: the slot is
// emptied, so later polls answer false at once.
bool child_is_running(ChildSlot& slot) {
  std::lock_guard lock(slot.mutex);
  if (!slot.child) return false;
  auto status = slot.child->try_wait();
  if (!status) return false;
  if (!status->has_value()) return true;
  slot.child.reset();
  return false;
}

// The child is taken out of the slot before the kill, so the slot ends empty even when the kill or
// the wait fails, and both results are ignored. The slot mutex stays held through the wait, so a
// concurrent poll of this slot waits for the reap.
void stop_child(ChildSlot& slot) {
  std::lock_guard lock(slot.mutex);
  if (!slot.child) return;
  platform::Child child = std::move(*slot.child);
  slot.child.reset();
  (void)child.kill();
  child.close_stdin();
  (void)child.wait();
}

// Healthy only when the body is an object whose `ok` is the boolean true. A missing, non-boolean
// or false `ok` counts as down, like a failed request.
bool tts_health(ServiceManager& manager) {
  auto doc = health_request(tts_port(), manager.options().health_timeout);
  if (!doc || !doc->is_object()) return false;
  auto ok = doc->find("ok");
  return ok != doc->end() && ok->is_boolean() && ok->get<bool>();
}

// A fresh answer replaces the cache, stamped with its arrival time, and is returned.
std::optional<json> daemon_health(ServiceManager& manager) {
  if (auto doc = health_request(service_daemon_port(), manager.options().health_timeout)) {
    auto now = manager.now();
    std::lock_guard lock(manager.health_cache_mutex);
    manager.health_cache = std::make_pair(now, *doc);
    return doc;
  }
  // A failed probe falls back to the cache only while our own daemon child runs, so a daemon
  // started elsewhere that stops answering is reported down at once.
  if (!child_is_running(manager.daemon)) return std::nullopt;
  auto now = manager.now();
  std::lock_guard lock(manager.health_cache_mutex);
  if (!manager.health_cache) return std::nullopt;
  // A negative age can only come from an injected clock that goes back; it is treated as zero, so
  // the entry counts as fresh.
  auto age = now - manager.health_cache->first;
  if (age < std::chrono::steady_clock::duration::zero())
    age = std::chrono::steady_clock::duration::zero();
  // With the 15000 ms default, an answer cached 10 s ago is still returned and one from 20 s ago
  // is not.
  if (age > manager.options().health_cache_ttl) return std::nullopt;
  return manager.health_cache->second;
}

// True only when the health answer, fresh or cached, has agent.cursor_online as the boolean true.
bool cursor_online_from_health(ServiceManager& manager) {
  auto answer = daemon_health(manager);
  if (!answer) return false;
  const json* agent = json_member(*answer, "agent");
  if (agent == nullptr) return false;
  const json* online = json_member(*agent, "cursor_online");
  return online != nullptr && online->is_boolean() && online->get<bool>();
}

Result<void> start_tts_proxy(ServiceManager& manager) {
  if (auto refused = refuse_when_exiting(manager); !refused) return refused;
  // A healthy proxy is kept, whoever started it.
  if (tts_health(manager)) return {};
  stop_child(manager.tts);
  const std::uint16_t port = tts_port();
  // Every process of our user listening on the TTS port is killed, so the new proxy can bind it.
  kill_port_listeners(port);
  platform::Command command = service_command(manager, "zova_mcp.voice.tts_proxy");
  command.env("TTS_PROXY_PORT", std::to_string(port));
  command.env("EDGE_TTS_VOICE", env_text("EDGE_TTS_VOICE").value_or(DEFAULT_EDGE_TTS_VOICE));
  configure_service_env(command, manager.mcp_dir(), manager.options().git_repair_limit,
                        exit_begun(manager));
  // Asked again: the checks and the tool repair above take a while.
  if (auto refused = refuse_when_exiting(manager); !refused) return refused;
  auto child = platform::spawn(command);
  // On a spawn failure the slot stays empty, because stop_child above already emptied it.
  if (!child) return fail("start tts proxy: " + child.error());
  service_log("started tts proxy pid=" + std::to_string(child->id()) +
              " python=" + manager.python_path().string());
  store_child(manager.tts, std::move(*child));
  return {};
}

Result<void> start_daemon(ServiceManager& manager) {
  if (auto refused = refuse_when_exiting(manager); !refused) return refused;
  // Our running child, or any health answer on the daemon port (a still-fresh cached one
  // included), counts as started. Unlike the TTS start, nothing on the port is killed.
  if (child_is_running(manager.daemon)) return {};
  if (daemon_health(manager)) return {};
  platform::Command command = service_command(manager, "zova_mcp.daemon");
  configure_service_env(command, manager.mcp_dir(), manager.options().git_repair_limit,
                        exit_begun(manager));
  if (auto refused = refuse_when_exiting(manager); !refused) return refused;
  auto child = platform::spawn(command);
  if (!child) return fail("start daemon: " + child.error());
  service_log("started daemon pid=" + std::to_string(child->id()) +
              " python=" + manager.python_path().string() + " cwd=" + manager.mcp_dir().string());
  store_child(manager.daemon, std::move(*child));
  return {};
}

// When the proxy is down, the steps are: old child and port listeners killed, one
// tts_restart_pause, the start, then up to tts_check_rounds probes with a tts_check_pause after
// each. With the defaults that is at most 20 probes of up to 2000 ms each, 200 ms apart, before
// TTS_UNAVAILABLE_TEXT.
Result<void> ensure_tts_running(ServiceManager& manager) {
  std::lock_guard op(manager.op_lock);
  if (auto refused = refuse_when_exiting(manager); !refused) return refused;
  if (tts_health(manager)) return {};
  stop_child(manager.tts);
  kill_port_listeners(tts_port());
  if (!manager.pause_unless_exiting(manager.options().tts_restart_pause)) return fail(EXITING_TEXT);
  if (auto started = start_tts_proxy(manager); !started) return started;
  for (int round = 0; round < manager.options().tts_check_rounds; ++round) {
    if (tts_health(manager)) return {};
    if (!manager.pause_unless_exiting(manager.options().tts_check_pause)) return fail(EXITING_TEXT);
  }
  return fail(TTS_UNAVAILABLE_TEXT);
}

// Respawns only when no health answer came, fresh or cached, no daemon child of ours runs and
// nothing listens on the daemon port. A start error is dropped; the next tick tries again.
void daemon_watchdog_tick(ServiceManager& manager) {
  std::lock_guard op(manager.op_lock);
  // A daemon that died with the signal that ends the program stays dead.
  if (manager.exiting()) return;
  if (daemon_health(manager)) return;
  if (child_is_running(manager.daemon)) return;
  const std::uint16_t port = service_daemon_port();
  if (platform::port_is_listening(port)) {
    service_log("daemon port " + std::to_string(port) +
                " already listening; skip watchdog respawn");
    return;
  }
  (void)start_daemon(manager);
}

Result<void> start_services_locked(ServiceManager& manager) {
  std::lock_guard op(manager.op_lock);
  return start_all_services(manager);
}

Result<void> ensure_services_started(ServiceManager& manager) {
  std::lock_guard op(manager.op_lock);
  // A valid health answer, cached ones included, skips the whole start, model installation
  // included.
  if (daemon_health(manager)) return {};
  return start_all_services(manager);
}

// A returned error or a thrown std::exception is logged and swallowed, so the detached thread does
// not end with that exception.
void service_start_thread(const std::shared_ptr<ServiceManager>& manager) {
  try {
    if (auto started = start_services_locked(*manager); !started) {
      service_log("service start warning: " + started.error());
    }
  } catch (const std::exception& e) {
    service_log(std::string("service start warning: ") + e.what());
  }
}

void spawn_service_start_thread(std::shared_ptr<ServiceManager> manager) {
  // The thread owns its own shared_ptr, which keeps the manager alive until the start ends.
  std::thread([manager = std::move(manager)] { service_start_thread(manager); }).detach();
}

// Each round waits supervisor_interval first. Each step takes op_lock on its own, so another
// operation can run between steps. A std::exception in a round is logged and the loop goes on.
void service_supervisor_loop(const std::shared_ptr<ServiceManager>& manager, std::stop_token stop) {
  // The exit ends the watch: the services are going, not failing.
  while (manager->pause_unless_exiting(manager->options().supervisor_interval, stop)) {
    try {
      daemon_watchdog_tick(*manager);
      // Asked again because the watchdog can spend long in a start. This way no TTS restart begins
      // for a stopped loop or an ending program.
      if (stop.stop_requested() || manager->exiting()) break;
      (void)ensure_tts_running(*manager);
      // stop_child takes only the slot mutex; op_lock is held around it as the lock order
      // requires, and is released at the end of the round's block.
      std::lock_guard op(manager->op_lock);
      stop_child(manager->cursor_relay);
    } catch (const std::exception& e) {
      service_log(std::string("supervisor round failed: ") + e.what());
    }
  }
}

std::jthread start_supervisor(std::shared_ptr<ServiceManager> manager) {
  return std::jthread([manager = std::move(manager)](std::stop_token stop) {
    service_supervisor_loop(manager, stop);
  });
}

void spawn_supervisor_thread(std::shared_ptr<ServiceManager> manager) {
  // A detached jthread never has its stop requested, so only the exit ends this loop.
  start_supervisor(std::move(manager)).detach();
}

void kill_port_listeners(std::uint16_t port) {
  // Kill results are ignored; a process that is already gone is passed over.
  for (pid_t pid : platform::listening_pids(port)) (void)platform::kill_process(pid);
}

void kill_processes_by_pattern(const std::vector<std::string>& patterns) {
  for (pid_t pid : platform::pids_matching_command_line(patterns))
    (void)platform::kill_process(pid);
}

// First asks the daemon, through POST /dsh/stop, to stop the harness, waiting up to
// dsh_stop_timeout and ignoring the outcome. Then the harness web port's listeners and the
// dsh_patterns processes are killed and the three children are stopped.
void stop_all_services(ServiceManager& manager) {
  const auto& options = manager.options();
  DaemonRequestOptions stop_request;
  stop_request.port = std::to_string(service_daemon_port());
  stop_request.timeout = options.dsh_stop_timeout;
  stop_request.max_body_bytes = HEALTH_MAX_BODY_BYTES;
  (void)daemon_post_json("/dsh/stop", json::object(), stop_request);
  kill_port_listeners(dsh_web_port());
  kill_processes_by_pattern(options.dsh_patterns);
  stop_child(manager.cursor_relay);
  stop_child(manager.daemon);
  stop_child(manager.tts);
  // The second pass catches matching processes or listeners that appeared while the steps above
  // ran.
  kill_processes_by_pattern(options.dsh_patterns);
  kill_port_listeners(dsh_web_port());
}

void stop_services_on_exit(ServiceManager& manager) {
  std::lock_guard op(manager.op_lock);
  stop_all_services(manager);
}

// The observer is told the restart begins before op_lock is waited for. Then: everything stopped,
// restart_patterns killed, one restart_pause, then a full start.
Result<void> restart_services(ServiceManager& manager) {
  // Declared before the operation lock, so the end is told once the lock is
  // given back and never while it is held.
  struct Told {
    ServiceManager& manager;
    explicit Told(ServiceManager& m) : manager(m) { manager.restart_begins(); }
    ~Told() { manager.restart_ends(); }
    Told(const Told&) = delete;
    Told& operator=(const Told&) = delete;
  } told(manager);
  // This guard is destroyed before `told`, so on every return, and on an exception, the lock is
  // given back before restart_ends runs.
  std::lock_guard op(manager.op_lock);
  // The exit's own stop follows: stopping here too would only delay it.
  if (auto refused = refuse_when_exiting(manager); !refused) return refused;
  stop_all_services(manager);
  kill_processes_by_pattern(manager.options().restart_patterns);
  if (!manager.pause_unless_exiting(manager.options().restart_pause)) return fail(EXITING_TEXT);
  return start_all_services(manager);
}

// A single daemon probe feeds socket.running, daemon_healthy and searxng, while
// cursor_online_from_health probes the daemon again each time it is called. daemon_running also
// counts a daemon started elsewhere that answers.
ServicesStatus get_service_status(ServiceManager& manager) {
  ServicesStatus status;
  status.config_path = config_path();
  SocketSection socket = read_socket_section();
  auto health = daemon_health(manager);
  if (health) {
    if (const json* sock = json_member(*health, "socket")) {
      const json* running = json_member(*sock, "running");
      // Without a socket member, socket_running keeps the value ServicesStatus starts with.
      status.socket_running = running != nullptr && running->is_boolean() && running->get<bool>();
    }
  }
  status.tts_running = child_is_running(manager.tts);
  status.tts_healthy = tts_health(manager);
  status.daemon_healthy = health.has_value();
  status.daemon_running = child_is_running(manager.daemon) || status.daemon_healthy;
  status.cursor_relay_running =
      child_is_running(manager.cursor_relay) || cursor_online_from_health(manager);
  status.cursor_online = cursor_online_from_health(manager);
  status.socket_host = socket.host;
  status.socket_port = socket.port;
  status.socket_token = socket.token;
  status.mcp_python = utf8_lossy(manager.python_path().string());
  const json* searxng = health ? json_member(*health, "searxng") : nullptr;
  // When the health answer has no searxng member, or there is no answer, {ok: false, running:
  // false} stands in.
  status.searxng = searxng != nullptr ? *searxng : json{{"ok", false}, {"running", false}};
  return status;
}

}  // namespace ruzo::services
