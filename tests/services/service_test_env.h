#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/json_util.h"
#include "services/service_manager.h"
#include "test_paths.h"

namespace ruzo::services::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binding to port 0 lets the kernel pick an unused loopback port, which is read back with
// getsockname. The socket is closed so a service can bind that port later.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A missing or unreadable path gives an empty string, which the tests rely on, for example for an
// absent config.json.
inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates any missing parent folders and replaces the file's contents. Binary mode writes the text
// byte for byte.
inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Polls every 20 ms until the deadline, then checks once more so a condition met right at the
// limit still counts.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// The real interpreter behind python3 on PATH (not a wrapper script), so
// the command lines of the stand-ins carry the path we give them.
inline std::string real_python() {
  // Static, so python3 runs only once per process. Trailing line endings are stripped, and
  // /usr/bin/python3 is used when nothing was printed.
  static const std::string path = [] {
    std::string out;
    if (FILE* p = ::popen("python3 -c 'import sys; print(sys.executable)'", "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
      ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out.empty() ? std::string("/usr/bin/python3") : out;
  }();
  return path;
}

inline fs::path source_dir() {
  return ruzo::testing::test_source_dir();
}

// An isolated world for one test: temporary HOME and agent home, an
// MCP-server folder holding the stand-in package and a private interpreter
// link (whose path makes the children's command lines unique), free ports,
// a script file and a record file for the stand-ins.
class ServiceTestEnv {
 public:
  // mkdtemp fills in the XXXXXX and creates the folder. Every other path hangs off that root, so
  // deleting it cleans up the whole test.
  ServiceTestEnv() {
    char dir_template[] = "/tmp/ruzo-svc-XXXXXX";
    root = ::mkdtemp(dir_template);
    home = root / "home";
    agent_home = root / "agent-home";
    mcp_dir = root / "mcp-server";
    exe_dir = root / "exe";
    script = root / "script.json";
    record = root / "record.jsonl";
    fs::create_directories(home);
    fs::create_directories(exe_dir);
    fs::create_directories(mcp_dir / ".venv" / "bin");
    fs::create_directory_symlink(source_dir() / "tests/fakes/mcp-server/zova_mcp",
                                 mcp_dir / "zova_mcp");
    // Placed at .venv/bin/python, one of the interpreter locations the manager tests show being
    // searched.
    fs::create_symlink(real_python(), mcp_dir / ".venv" / "bin" / "python");
    write_text(script, "{}");
    tts_port = free_port();
    daemon_port = free_port();
    dsh_port = free_port();
    set("HOME", home.string());
    set("USERPROFILE", std::nullopt);
    set("ZOVA_AGENT_HOME", agent_home.string());
    set("ZOVA_AGENT_MCP_DIR", mcp_dir.string());
    set("ZOVA_AGENT_PYTHON", real_python());
    set("TTS_PROXY_PORT", std::to_string(tts_port));
    set("ZOVA_AGENT_DAEMON_PORT", std::to_string(daemon_port));
    set("ZOVA_AGENT_DSH_WEB_PORT", std::to_string(dsh_port));
    set("ZOVA_FAKE_SCRIPT", script.string());
    set("ZOVA_FAKE_RECORD", record.string());
    set("ZOVA_FAKE_GIT_REPAIR", "ok");
    set("PYTHONDONTWRITEBYTECODE", "1");
  }

  // Services are stopped first, while the variables still point at the root. The variables are
  // then undone, and remove_all takes an error_code so cleanup never throws from the destructor.
  ~ServiceTestEnv() {
    if (manager) {
      stop_services_on_exit(*manager);
      // Anything else this test left behind carries the temporary root in
      // its command line.
      kill_processes_by_pattern({root.string()});
    }
    m_env.clear();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Each call adds a guard, and the variable is undone when the fixture is destroyed.
  void set(const char* name, std::optional<std::string> value) {
    m_env.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

  // Short pauses and limits keep the tests fast. Both process patterns contain the root, so they
  // match only this test's processes.
  ServiceManagerOptions fast_options() const {
    ServiceManagerOptions options;
    options.locations.exe_dir = exe_dir;
    options.locations.working_dir = root;
    options.health_timeout = 500ms;
    options.supervisor_interval = 200ms;
    options.tts_restart_pause = 20ms;
    options.tts_check_pause = 100ms;
    options.tts_check_rounds = 50;
    options.daemon_check_pause = 100ms;
    options.daemon_check_attempts = 300;
    options.restart_pause = 20ms;
    options.dsh_stop_timeout = 1000ms;
    options.git_repair_limit = 20000ms;
    options.dsh_patterns = {root.string() + "/dsh-stand-in"};
    options.restart_patterns = {root.string()};
    return options;
  }

  // A complete bundled git spares every child start the repair run.
  void add_usable_git() const {
    write_text(mcp_dir / "bin" / "git.bin", "#!/bin/sh\nexit 0\n" + std::string(100001, '#'));
    write_text(mcp_dir / "libexec" / "git-core" / "git-remote-https", "#!/bin/sh\n");
  }

  // add_usable_git runs first so starting children never triggers a repair. A failure to create
  // the manager throws. The stored shared pointer lets the destructor stop services.
  ServiceManager& make_manager(ServiceManagerOptions options) {
    add_usable_git();
    auto made = service_manager_new(std::move(options));
    if (!made) throw std::runtime_error(made.error());
    manager = *made;
    return *manager;
  }
  ServiceManager& make_manager() { return make_manager(fast_options()); }

  void write_script(const json& doc) const { write_text(script, dump_compact(doc)); }

  // The recorded lines of one kind ("start", "request") of one service.
  std::vector<json> records(const std::string& event, const std::string& service) const {
    std::vector<json> out;
    std::istringstream lines(read_text(record));
    std::string line;
    while (std::getline(lines, line)) {
      auto doc = parse_json(line);
      if (doc && doc->value("event", "") == event && doc->value("service", "") == service)
        out.push_back(*doc);
    }
    return out;
  }

  std::string service_log_text() const { return read_text(agent_home / "logs" / "service.log"); }

  fs::path root, home, agent_home, mcp_dir, exe_dir, script, record;
  std::uint16_t tts_port = 0, daemon_port = 0, dsh_port = 0;
  std::shared_ptr<ServiceManager> manager;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

}  // namespace ruzo::services::testing
