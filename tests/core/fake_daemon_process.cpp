/*
 * Runs the Python fake daemon as a child process and talks to it over HTTP. start asks the fake
 * for port 0, then polls a port file in the work directory until the fake writes its chosen port,
 * stopping early if the child exits. script and requests open a fresh client per call to the
 * fake's /__script and /__requests control routes. The destructor stops the child with SIGTERM,
 * then SIGKILL if it is still running after 5 s. unused_local_port binds a socket to port 0 to get
 * a free port, then releases it.
 */
#include "fake_daemon_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <httplib.h>
#include "test_paths.h"

extern char** environ;

namespace ruzo::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path fake_script() {
  return test_source_dir() / "tests" / "fakes" / "fake_daemon.py";
}

// Polls every 10 ms without blocking and reaps the child when it has exited. A waitpid error, such
// as a child already reaped, also counts as exited, so no SIGKILL follows.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void stop_process(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (!wait_for_exit(pid, std::chrono::seconds(5))) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

}  // namespace

Result<std::unique_ptr<FakeDaemonProcess>> FakeDaemonProcess::start(
    const std::filesystem::path& work_dir) {
  auto port_file = work_dir / "fake_daemon.port";
  // Clears any port file left from an earlier run so a stale number is never read.
  std::filesystem::remove(port_file);
  std::vector<std::string> args = {"python3", fake_script().string(), "--port",
                                   "0",       "--port-file",          port_file.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the child's stdout goes to /dev/null; stderr is inherited.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The system interpreter starts in a fraction of the time a version
  // manager's shim needs; any python3 on PATH will do otherwise.
  const char* program = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  // posix_spawnp searches PATH only when the program name has no slash.
  int rc = posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("cannot start python3");

  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    std::ifstream in(port_file);
    int port = 0;
    // An empty or partly written file fails the read or yields 0, so the loop simply tries again
    // 10 ms later.
    if (in >> port && port > 0) {
      // The constructor is private, so std::make_unique cannot reach it and new is used here.
      return std::unique_ptr<FakeDaemonProcess>(
          new FakeDaemonProcess(pid, static_cast<uint16_t>(port)));
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return fail("fake daemon exited early");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stops the child on timeout so a fake that never reported its port does not outlive the test.
  stop_process(pid);
  return fail("fake daemon did not report its port");
}

FakeDaemonProcess::~FakeDaemonProcess() {
  stop_process(m_pid);
}

Result<void> FakeDaemonProcess::script(const json& routes, bool replace) {
  // Each call opens its own connection with a 10 s read limit; a non-200 status counts as failure.
  httplib::Client client("127.0.0.1", m_port);
  client.set_read_timeout(std::chrono::seconds(10));
  json body = {{"routes", routes}, {"replace", replace}};
  auto res = client.Post("/__script", body.dump(), "application/json");
  if (!res || res->status != 200) return fail("scripting the fake daemon failed");
  return {};
}

Result<json> FakeDaemonProcess::requests() {
  httplib::Client client("127.0.0.1", m_port);
  client.set_read_timeout(std::chrono::seconds(10));
  auto res = client.Get("/__requests");
  if (!res || res->status != 200) return fail("reading the fake daemon's requests failed");
  return json::parse(res->body);
}

uint16_t unused_local_port() {
  // Binding to port 0 makes the kernel pick a free loopback port. Closing the socket right away
  // leaves that port with no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace ruzo::testing
