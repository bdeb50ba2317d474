#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/json_util.h"
#include "core/result.h"

namespace ruzo::testing {

// Runs tests/fakes/fake_daemon.py on a free port for the lifetime of the
// object, and talks to its control routes. The process is stopped (SIGTERM,
// then SIGKILL after a deadline) and waited for in the destructor.
class FakeDaemonProcess {
 public:
  // `work_dir` receives the port file; it must exist.
  static Result<std::unique_ptr<FakeDaemonProcess>> start(const std::filesystem::path& work_dir);
  ~FakeDaemonProcess();
  FakeDaemonProcess(const FakeDaemonProcess&) = delete;
  FakeDaemonProcess& operator=(const FakeDaemonProcess&) = delete;

  uint16_t port() const { return m_port; }
  std::string port_text() const { return std::to_string(m_port); }

  // Installs scripted answers ({"method", "path", "status", ...} objects).
  Result<void> script(const json& routes, bool replace = true);
  // Every request the fake recorded, in arrival order.
  Result<json> requests();

 private:
  FakeDaemonProcess(pid_t pid, uint16_t port) : m_pid(pid), m_port(port) {}
  pid_t m_pid;
  uint16_t m_port;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
uint16_t unused_local_port();

}  // namespace ruzo::testing
