#include "services/service_manager.h"

#include "core/console.h"
#include "core/env.h"
#include "core/fs_util.h"
#include "core/json_file.h"
#include "core/paths.h"
#include "core/text.h"

namespace ruzo::services {
namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The mode as the daemon will read it: a string member, trimmed.
std::string current_mode(const json& doc) {
  const json* agent = json_member(doc, "agent");
  if (agent == nullptr) return {};
  return trim_ws(json_text(*agent, "mode"));
}

// Applies the repair to a document; false when there is no place for it.
bool set_default_mode(json& doc) {
  if (doc.is_null()) doc = json::object();
  if (!doc.is_object()) return false;
  auto it = doc.find("agent");
  if (it == doc.end() || it->is_null()) {
    doc["agent"] = json::object();
    it = doc.find("agent");
  }
  if (!it->is_object()) return false;
  if (!trim_ws(json_text(*it, "mode")).empty()) return false;
  (*it)["mode"] = "dsh";
  return true;
}

}  // namespace

std::vector<std::string> default_dsh_patterns() {
  return {"@deepseek-ai/dsh", "dsh/lib/bin.js", "--profile headless"};
}

std::vector<std::string> default_restart_patterns() {
  return {"cursor-socket-client.py", "zova_mcp.daemon", "zova_mcp.voice.tts_proxy",
          "@deepseek-ai/dsh",        "dsh/lib/bin.js",  "--profile headless"};
}

ServiceManager::ServiceManager(fs::path mcp_dir, fs::path python_path,
                               ServiceManagerOptions options)
    : m_mcp_dir(std::move(mcp_dir)),
      m_mcp_parent_dir(m_mcp_dir.parent_path()),
      m_python_path(std::move(python_path)),
      m_options(std::move(options)) {}

void ServiceManager::set_restart_observer(std::function<void(bool restarting)> observer) {
  std::lock_guard lock(m_restart_mutex);
  m_restart_observer = std::move(observer);
}

bool ServiceManager::restarting() {
  std::lock_guard lock(m_restart_mutex);
  return m_restarts > 0;
}

void ServiceManager::restart_begins() {
  std::lock_guard lock(m_restart_mutex);
  // Told under the mutex, so that a begin and an end of two restarts reach
  // the observer in the order the count changed.
  if (++m_restarts == 1 && m_restart_observer) m_restart_observer(true);
}

void ServiceManager::restart_ends() {
  std::lock_guard lock(m_restart_mutex);
  if (--m_restarts == 0 && m_restart_observer) m_restart_observer(false);
}

void ServiceManager::begin_exit() {
  {
    // Set under the waiters' mutex, so a pause that has just checked the
    // flag is already waiting when it is told.
    std::lock_guard lock(m_exit_mutex);
    m_exiting = true;
  }
  m_exit_begun.notify_all();
}

bool ServiceManager::pause_unless_exiting(std::chrono::milliseconds pause,
                                          const std::stop_token& stop) {
  std::unique_lock lock(m_exit_mutex);
  m_exit_begun.wait_for(lock, stop, pause, [this] { return m_exiting.load(); });
  return !exiting() && !stop.stop_requested();
}

std::chrono::steady_clock::time_point ServiceManager::now() const {
  return m_options.clock ? m_options.clock() : std::chrono::steady_clock::now();
}

void repair_agent_mode(const fs::path& agent_home) {
  const fs::path path = agent_home / "config.json";
  // An unreadable file reads as empty here, so the repair is due; the write
  // then refuses to replace what it could not read, and says so.
  if (!current_mode(read_json_file(path)).empty()) return;
  auto written = update_json_file_by_step(path, [&](json& doc) -> Result<void> {
    // Nothing to set: another writer filled it, or there is no place for it.
    if (!set_default_mode(doc)) return fail("unchanged");
    return {};
  });
  if (!written) {
    if (auto line = config_write_failure_line(written.error())) program_console_line(*line);
    return;
  }
  program_console_line("config agent.mode -> dsh");
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> resource_root_dir(const ResourceLocations& where) {
  auto exe = where.exe_dir ? where.exe_dir : executable_dir();
  if (!exe) return std::nullopt;
  if (is_dir(*exe / "resources")) return *exe / "resources";
  if (is_dir(*exe / "mcp-server" / "zova_mcp")) return *exe;
  return std::nullopt;
}

Result<std::shared_ptr<ServiceManager>> service_manager_new(ServiceManagerOptions options) {
  repair_agent_mode(agent_home_dir());

  const auto root = resource_root_dir(options.locations);
  std::optional<fs::path> mcp_dir;
  if (auto configured = env_text("ZOVA_AGENT_MCP_DIR");
      configured && path_exists(fs::path(*configured) / "zova_mcp")) {
    mcp_dir = fs::path(*configured);
  }
  if (!mcp_dir && root && path_exists(*root / "mcp-server" / "zova_mcp"))
    mcp_dir = *root / "mcp-server";
  if (!mcp_dir) {
    std::error_code ec;
    fs::path dir =
        options.locations.working_dir ? *options.locations.working_dir : fs::current_path(ec);
    if (ec) return fail(os_error_text(ec.value()));
    for (int level = 0; level < 6 && !mcp_dir; ++level) {
      if (path_exists(dir / "mcp-server" / "zova_mcp")) mcp_dir = dir / "mcp-server";
      if (!dir.has_parent_path() || dir.parent_path() == dir) break;
      dir = dir.parent_path();
    }
  }
  if (!mcp_dir) return fail("找不到 mcp-server 目录，请设置 ZOVA_AGENT_MCP_DIR");
  if (!mcp_dir->has_parent_path() || mcp_dir->parent_path() == *mcp_dir)
    return fail("invalid mcp-server path");

  std::optional<fs::path> python;
  if (root) {
    for (const char* candidate : {"python/bin/python3.12", "python/bin/python3"}) {
      if (!python && path_exists(*root / candidate)) python = *root / candidate;
    }
  }
  if (!python && path_exists(*mcp_dir / ".venv" / "bin" / "python"))
    python = *mcp_dir / ".venv" / "bin" / "python";
  if (!python) {
    if (auto configured = env_text("ZOVA_AGENT_PYTHON")) python = fs::path(*configured);
  }
  if (!python) python = fs::path("python3");

  return std::make_shared<ServiceManager>(*mcp_dir, *python, std::move(options));
}

namespace {

// Blanks around a port number are forgiven; anything else that is not a
// port 1..65535 gives the default.
std::uint16_t port_from_env(const char* name, std::uint16_t fallback) {
  auto text = env_text(name);
  if (!text) return fallback;
  return parse_port(trim_ws(*text)).value_or(fallback);
}

}  // namespace

std::uint16_t tts_port() {
  return port_from_env("TTS_PROXY_PORT", DEFAULT_TTS_PORT);
}

std::uint16_t service_daemon_port() {
  return port_from_env("ZOVA_AGENT_DAEMON_PORT", DEFAULT_DAEMON_PORT);
}

std::uint16_t dsh_web_port() {
  if (auto configured = env_text("ZOVA_AGENT_DSH_WEB_PORT")) {
    std::string trimmed = trim_ws(*configured);
    if (auto port = parse_port(trimmed)) return *port;
  }
  json doc = read_json_file(agent_home_dir() / "config.json");
  if (const json* dsh = json_member(doc, "dsh")) {
    if (auto port = json_u64(*dsh, "web_port"); port && *port >= 1 && *port <= 65535) {
      return static_cast<std::uint16_t>(*port);
    }
  }
  return DEFAULT_DSH_WEB_PORT;
}

}  // namespace ruzo::services
