/*
 * Helpers for the companion tests: polling and waiting, a self-removing temporary folder,
 * whole-file read and write, a free loopback port, thread-safe recorders for emitted events and
 * log lines, and wrappers that start Python fake servers with python3. Each fake wrapper owns its
 * child process and kills and waits for it on destruction. Construction blocks until the child
 * reports its ports on stdout or accepts connections, and throws std::runtime_error otherwise.
 * read_line is the one line reader for a child's stdout pipe and for the socket server's control
 * connection; it keeps leftover bytes in a buffer the caller owns between calls.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "companion/socket_manager.h"
#include "core/json_util.h"
#include "test_paths.h"

namespace ruzo::companion::testing {

// Checks `done` first and then the deadline, sleeping 5 ms between checks. A condition that
// already holds returns at once, and false comes only after the limit has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::filesystem::path source_dir() {
  return ruzo::testing::test_source_dir();
}

std::filesystem::path fakes_dir() {
  return source_dir() / "tests" / "fakes";
}

// Appends a random number to a fixed prefix and retries whenever create_directory returns false
// because the name exists, so the folder is always new; other filesystem errors throw from
// create_directory.
TempDir::TempDir() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / ("ruzo-companion-test-" + std::to_string(random()));
    if (std::filesystem::create_directory(candidate)) {
      m_path = candidate;
      return;
    }
  }
}

// The error_code overload keeps remove_all from throwing inside a destructor; a failed removal is
// ignored.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

// Truncates any existing file, so each call replaces the whole content with the given bytes.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened gives an empty string rather than an error, so callers that care
// check existence first.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Binding to port 0 on the zeroed loopback address lets the kernel pick an ephemeral port, which
// getsockname reports in network byte order. The socket is closed before returning, so the port
// was only known to be free at that moment.
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

namespace {

// Maps connect_tcp onto the plain descriptor convention used here: a connected fd, or -1 on
// failure.
int connect_local(uint16_t port) {
  auto fd = ruzo::companion::connect_tcp("127.0.0.1", port);
  return fd ? *fd : -1;
}

// Reads one line from `fd` (buffering the rest in `pending`) within the limit.
std::optional<std::string> read_line(int fd, std::string& pending,
                                     std::chrono::milliseconds limit) {
  // The deadline covers the whole line, so several partial reads share one limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A line already buffered by an earlier call is returned without reading the fd; e.g. pending
    // "PORT 1 2\nrest" yields "PORT 1 2" and keeps "rest".
    if (auto newline = pending.find('\n'); newline != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::nullopt;
    }
    pollfd waiting{fd, POLLIN, 0};
    // A timeout or poll error loops back to the remaining-time check, which ends the wait once the
    // deadline has passed.
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of stream or a read error gives up, and a partial line left in `pending` is not
    // returned.
    if (n <= 0) {
      return std::nullopt;
    }
    pending.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

// The callback captures `this`, so the recorder must outlive every copy of it.
EmitFn EventRecorder::emitter() {
  return [this](std::string_view event, const json& payload) {
    {
      std::lock_guard lock(m_mutex);
      m_events.emplace_back(std::string(event), payload);
    }
    // Notifying after the lock is released lets a waiter re-acquire the mutex without blocking on
    // the emitter.
    m_changed.notify_all();
  };
}

std::vector<std::pair<std::string, json>> EventRecorder::events() const {
  std::lock_guard lock(m_mutex);
  return m_events;
}

// Counts events since construction or the last clear. The predicate runs before sleeping, so
// enough events already recorded return true at once.
bool EventRecorder::wait_for_count(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] { return m_events.size() >= count; });
}

void EventRecorder::clear() {
  std::lock_guard lock(m_mutex);
  m_events.clear();
}

LogSink LineRecorder::sink() {
  return [this](std::string_view line) {
    {
      std::lock_guard lock(m_mutex);
      m_lines.emplace_back(line);
    }
    m_changed.notify_all();
  };
}

std::vector<std::string> LineRecorder::lines() const {
  std::lock_guard lock(m_mutex);
  return m_lines;
}

// `done` runs with the mutex held, so it must only inspect the vector it is given. Calling lines()
// or another locking member from it would deadlock.
bool LineRecorder::wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] { return done(m_lines); });
}

// The child's first stdout line must be "PORT <socket> <control>" within WAIT_LIMIT; e.g. "PORT
// 40001 40002" gives port() 40001 and a control connection to 40002 that stays open for the
// object's lifetime.
FakeSocketServer::FakeSocketServer(std::vector<std::string> args) {
  platform::Command command("python3");
  command.arg((fakes_dir() / "fake_socket_server.py").string())
      .args(args)
      .stdin_mode(platform::StdioMode::Pipe)
      .stdout_mode(platform::StdioMode::Pipe);
  auto child = platform::spawn(command);
  if (!child) {
    throw std::runtime_error("cannot start fake socket server: " + child.error());
  }
  m_child = std::move(*child);
  std::string pending;
  auto line = read_line(m_child.stdout_fd(), pending, WAIT_LIMIT);
  unsigned socket_port = 0;
  unsigned control_port = 0;
  // Both numbers must parse: a missing line, a timeout or a single port throws.
  if (!line || std::sscanf(line->c_str(), "PORT %u %u", &socket_port, &control_port) != 2) {
    throw std::runtime_error("fake socket server did not report its ports");
  }
  m_port = static_cast<uint16_t>(socket_port);
  m_control = connect_local(static_cast<uint16_t>(control_port));
  if (m_control < 0) {
    throw std::runtime_error("cannot reach the fake socket server's control port");
  }
}

FakeSocketServer::~FakeSocketServer() {
  if (m_control >= 0) {
    ::close(m_control);
  }
  if (m_child.valid()) {
    (void)m_child.kill();
    (void)m_child.wait();
  }
}

// Sends one JSON line and reads one JSON line back, with extra bytes kept in m_pending for the
// next reply, so calls must not overlap.
json FakeSocketServer::control(const json& command) {
  std::string line = command.dump() + "\n";
  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A short send counts as
  // failure and becomes an ok:false reply instead of an exception.
  if (::send(m_control, line.data(), line.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(line.size())) {
    return json{{"ok", false}, {"error", "control write failed"}};
  }
  // Exceeds WAIT_LIMIT by 10 s because commands such as received ask the server itself to wait up
  // to 20 s before it answers.
  auto reply = read_line(m_control, m_pending, WAIT_LIMIT + 10s);
  if (!reply) {
    return json{{"ok", false}, {"error", "no control reply"}};
  }
  return json::parse(*reply);
}

std::vector<std::string> FakeSocketServer::received(size_t count) {
  // A reply without "lines", including the ok:false replies built by control, yields an empty
  // vector.
  const json reply = control({{"cmd", "received"}, {"count", count}, {"timeout", 20}});
  return reply.value("lines", std::vector<std::string>{});
}

// Runs `python3 -m <module>` from fakes_dir()/mcp-server, passing the port, script and record
// paths through the environment.
FakeHttpService::FakeHttpService(const std::string& module, const std::string& port_var,
                                 uint16_t port, const std::filesystem::path& script,
                                 const std::filesystem::path& record) {
  platform::Command command("python3");
  command.arg("-m")
      .arg(module)
      .current_dir(fakes_dir() / "mcp-server")
      .env(port_var, std::to_string(port))
      .env("ZOVA_FAKE_SCRIPT", script.string())
      .env("ZOVA_FAKE_RECORD", record.string())
      .stdin_mode(platform::StdioMode::Null);
  auto child = platform::spawn(command);
  if (!child) {
    throw std::runtime_error("cannot start " + module + ": " + child.error());
  }
  m_child = std::move(*child);
  // Readiness means a TCP connection to `port` succeeds; the probe connection is closed at once.
  const bool listening = wait_until([&] {
    const int fd = connect_local(port);
    if (fd < 0) {
      return false;
    }
    ::close(fd);
    return true;
  });
  if (!listening) {
    // A throwing constructor skips the destructor, so the child is stopped here first.
    stop();
    throw std::runtime_error(module + " did not start listening");
  }
}

FakeHttpService::~FakeHttpService() {
  stop();
}

// Resetting m_child makes stop idempotent and makes running() report false afterwards.
void FakeHttpService::stop() {
  if (m_child.valid()) {
    (void)m_child.kill();
    (void)m_child.wait();
    m_child = platform::Child();
  }
}

// Reads the port actually in use from the first stdout line "PORT <n>", which is how port 0
// resolves to a concrete port.
FakeDaemon::FakeDaemon(uint16_t port) {
  platform::Command command("python3");
  command.arg((fakes_dir() / "fake_daemon.py").string())
      .arg("--port")
      .arg(std::to_string(port))
      .stdin_mode(platform::StdioMode::Null)
      .stdout_mode(platform::StdioMode::Pipe);
  auto child = platform::spawn(command);
  if (!child) {
    throw std::runtime_error("cannot start fake daemon: " + child.error());
  }
  m_child = std::move(*child);
  std::string pending;
  auto line = read_line(m_child.stdout_fd(), pending, WAIT_LIMIT);
  unsigned reported = 0;
  if (!line || std::sscanf(line->c_str(), "PORT %u", &reported) != 1) {
    throw std::runtime_error("fake daemon did not report its port");
  }
  m_port = static_cast<uint16_t>(reported);
}

FakeDaemon::~FakeDaemon() {
  if (m_child.valid()) {
    (void)m_child.kill();
    (void)m_child.wait();
  }
}

// Each control call opens a fresh loopback client; a transport failure or any status other than
// 200 throws.
void FakeDaemon::script(const json& routes) {
  httplib::Client client("127.0.0.1", m_port);
  auto response = client.Post("/__script", json{{"routes", routes}}.dump(), "application/json");
  if (!response || response->status != 200) {
    throw std::runtime_error("cannot script the fake daemon");
  }
}

void FakeDaemon::reset() {
  httplib::Client client("127.0.0.1", m_port);
  auto response = client.Post("/__reset", "{}", "application/json");
  if (!response || response->status != 200) {
    throw std::runtime_error("cannot reset the fake daemon");
  }
}

json FakeDaemon::requests() {
  httplib::Client client("127.0.0.1", m_port);
  auto response = client.Get("/__requests");
  if (!response || response->status != 200) {
    throw std::runtime_error("cannot read the fake daemon's requests");
  }
  return json::parse(response->body);
}

// Keeps only lines that parse and whose "event" is "request". The default empty prefix matches
// every path, and a missing file gives no requests.
std::vector<json> recorded_requests(const std::filesystem::path& record,
                                    const std::string& path_prefix) {
  std::vector<json> requests;
  std::istringstream lines(read_file(record));
  for (std::string line; std::getline(lines, line);) {
    auto entry = parse_json(line);
    if (!entry || json_text(*entry, "event") != "request") {
      continue;
    }
    if (json_text(*entry, "path").starts_with(path_prefix)) {
      requests.push_back(*entry);
    }
  }
  return requests;
}

}  // namespace ruzo::companion::testing
