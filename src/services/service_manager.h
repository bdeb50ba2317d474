#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json_util.h"
#include "core/records.h"
#include "core/result.h"
#include "platform/exit_signal.h"
#include "platform/process.h"

namespace ruzo::services {

inline constexpr std::uint16_t DEFAULT_TTS_PORT = 8896;
inline constexpr std::uint16_t DEFAULT_DAEMON_PORT = 18766;
inline constexpr std::uint16_t DEFAULT_DSH_WEB_PORT = 3080;
inline constexpr const char* DEFAULT_EDGE_TTS_VOICE = "zh-CN-XiaoxiaoNeural";
inline constexpr const char* TTS_UNAVAILABLE_TEXT = "TTS 服务不可用，请检查网络或重启应用";
// What a start, a restart or a wait asked for once the program is ending answers.
inline constexpr const char* EXITING_TEXT = "the program is exiting";

// Command lines that belong to DeepSeek Harness, and everything a restart
// clears away.
std::vector<std::string> default_dsh_patterns();
std::vector<std::string> default_restart_patterns();

// Where the program's resources are looked for. Tests point these at a
// temporary tree; the defaults are the running executable's folder and the
// current working folder.
struct ResourceLocations {
  std::optional<std::filesystem::path> exe_dir;
  std::optional<std::filesystem::path> working_dir;
};

// Timings and hooks of the service manager. The defaults are the product's;
// tests shorten them and inject the clock.
struct ServiceManagerOptions {
  ResourceLocations locations;
  std::chrono::milliseconds health_timeout{2000};
  std::chrono::milliseconds health_cache_ttl{15000};
  std::function<std::chrono::steady_clock::time_point()> clock;  // default steady_clock::now
  std::chrono::milliseconds supervisor_interval{8000};
  std::chrono::milliseconds tts_restart_pause{300};
  std::chrono::milliseconds tts_check_pause{200};
  int tts_check_rounds = 20;
  std::chrono::milliseconds daemon_check_pause{200};
  int daemon_check_attempts = 75;
  std::chrono::milliseconds restart_pause{500};
  std::chrono::milliseconds dsh_stop_timeout{5000};
  std::chrono::milliseconds git_repair_limit{120000};
  std::vector<std::string> dsh_patterns = default_dsh_patterns();
  std::vector<std::string> restart_patterns = default_restart_patterns();
};

// One child process slot: a mutex over an optional running child.
struct ChildSlot {
  std::mutex mutex;
  std::optional<platform::Child> child;
};

// The background services: where the TTS proxy and the agent daemon live,
// their child slots, the last healthy daemon answer and the operation lock.
// One instance for the whole run, shared by std::shared_ptr between the
// command thread, the start thread and the supervisor.
//
// Lock order: `op_lock` first, then at most one slot or cache mutex, never
// the reverse. Every start, stop and restart holds `op_lock` for its whole
// run; health checks, slot polls and the status read take only the one slot
// or cache mutex they need. None of the operations may run on the GTK thread:
// they wait on processes, sockets and locks.
class ServiceManager {
 public:
  ServiceManager(std::filesystem::path mcp_dir, std::filesystem::path python_path,
                 ServiceManagerOptions options);

  const std::filesystem::path& mcp_dir() const { return m_mcp_dir; }
  const std::filesystem::path& mcp_parent_dir() const { return m_mcp_parent_dir; }
  const std::filesystem::path& python_path() const { return m_python_path; }
  const ServiceManagerOptions& options() const { return m_options; }
  std::chrono::steady_clock::time_point now() const;

  ChildSlot tts;
  ChildSlot daemon;
  ChildSlot cursor_relay;
  std::mutex op_lock;

  // The last healthy /health answer of the daemon and when it arrived.
  std::mutex health_cache_mutex;
  std::optional<std::pair<std::chrono::steady_clock::time_point, json>> health_cache;

  // Whoever must know while the services are being restarted (the pages: a
  // daemon that stops answering then is coming back, not gone). The observer
  // is told true when the first of the restarts asked for begins, before it
  // waits for the operation lock, and false when the last has ended; it runs
  // under a mutex of its own that is never held with `op_lock`, so it must
  // not wait. Set it before any restart can be asked for.
  void set_restart_observer(std::function<void(bool restarting)> observer);
  bool restarting();
  void restart_begins();
  void restart_ends();

  // The program is ending. From then on no service is started or restarted:
  // a start refuses with EXITING_TEXT, a health wait or pause under way ends
  // at once and the supervisor stops, so the exit's own stop, which waits
  // for `op_lock`, gets it within one health check. Never undone. Any
  // thread, the event-loop thread included: it takes no lock that is held
  // across a wait.
  void begin_exit();
  // Also true from the instant SIGINT or SIGTERM was sent, before the
  // signal's watcher has turned it into begin_exit: a start asks this right
  // before it starts a process, and a terminal's Ctrl+C ends the program.
  // Any thread; never waits.
  bool exiting() const { return m_exiting.load() || platform::exit_signal_came(); }
  // Waits up to `pause`; false, as soon as it happens, when the exit begins
  // or `stop` is asked for, before or during the wait. Any thread but the
  // event-loop thread.
  bool pause_unless_exiting(std::chrono::milliseconds pause, const std::stop_token& stop = {});

 private:
  std::atomic<bool> m_exiting{false};
  std::mutex m_exit_mutex;
  std::condition_variable_any m_exit_begun;
  std::mutex m_restart_mutex;
  int m_restarts = 0;
  std::function<void(bool)> m_restart_observer;
  std::filesystem::path m_mcp_dir;
  std::filesystem::path m_mcp_parent_dir;
  std::filesystem::path m_python_path;
  ServiceManagerOptions m_options;
};

// Builds the manager once at start-up (main thread, before other threads):
// repairs an empty agent.mode in the agent home's config.json, finds the
// MCP-server folder and the interpreter. Fails with
// "找不到 mcp-server 目录，请设置 ZOVA_AGENT_MCP_DIR" or "invalid mcp-server path".
Result<std::shared_ptr<ServiceManager>> service_manager_new(ServiceManagerOptions options = {});

// Fills agent.mode with "dsh" when it is missing or blank. Any thread.
void repair_agent_mode(const std::filesystem::path& agent_home);

// The folder of the running executable. Any thread.
std::optional<std::filesystem::path> executable_dir();
// {exe}/resources when a folder, else {exe} when it holds mcp-server/zova_mcp.
std::optional<std::filesystem::path> resource_root_dir(const ResourceLocations& where = {});

// Ports of the services: the environment's value when it is a valid port
// (1..65535), else the default. Any thread.
std::uint16_t tts_port();
std::uint16_t service_daemon_port();
// ZOVA_AGENT_DSH_WEB_PORT when a valid port, else dsh.web_port of the agent
// home's config.json when an integer in 1..65535, else 3080.
std::uint16_t dsh_web_port();

// ---- child slots and health (any thread but the GTK thread) ----
bool child_is_running(ChildSlot& slot);
void stop_child(ChildSlot& slot);
bool tts_health(ServiceManager& manager);
std::optional<json> daemon_health(ServiceManager& manager);
bool cursor_online_from_health(ServiceManager& manager);

// ---- starts; the caller holds op_lock ----
Result<void> start_tts_proxy(ServiceManager& manager);
Result<void> start_daemon(ServiceManager& manager);
// Installs the bundled models, starts the TTS proxy and the daemon and waits
// for the daemon's health: "daemon health check timeout" when it never comes.
Result<void> start_all_services(ServiceManager& manager);
// Best-effort stop of the harness, the three children and leftovers.
void stop_all_services(ServiceManager& manager);

// ---- operations that take op_lock themselves ----
Result<void> ensure_tts_running(ServiceManager& manager);
void daemon_watchdog_tick(ServiceManager& manager);
Result<void> start_services_locked(ServiceManager& manager);
Result<void> ensure_services_started(ServiceManager& manager);
Result<void> restart_services(ServiceManager& manager);
void stop_services_on_exit(ServiceManager& manager);

// The one-shot start at setup: start_services_locked, a failure logged as
// "service start warning: {}". service_start_thread is the body;
// spawn_service_start_thread runs it on a detached thread of its own.
void service_start_thread(const std::shared_ptr<ServiceManager>& manager);
void spawn_service_start_thread(std::shared_ptr<ServiceManager> manager);

// The supervisor: every interval (the first one interval after the start)
// the daemon watchdog, the TTS check and the cursor-relay clean-up. The
// returned thread stops at its next pause when asked (tests); the product
// detaches it with spawn_supervisor_thread.
std::jthread start_supervisor(std::shared_ptr<ServiceManager> manager);
void spawn_supervisor_thread(std::shared_ptr<ServiceManager> manager);
void service_supervisor_loop(const std::shared_ptr<ServiceManager>& manager, std::stop_token stop);

// Processes of our own user: those listening on `port`, those whose command
// line contains a pattern. Both are killed with SIGKILL; this process never.
void kill_port_listeners(std::uint16_t port);
void kill_processes_by_pattern(const std::vector<std::string>& patterns);

// The status command's snapshot. Never fails; may take up to four health
// checks. Any thread but the GTK thread.
ServicesStatus get_service_status(ServiceManager& manager);

}  // namespace ruzo::services
