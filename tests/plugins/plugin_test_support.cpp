#include "plugin_test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include "test_paths.h"

namespace ruzo::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "ruzo-plugins-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, so the writable buffer of `pattern` is passed.
  // If it fails, m_path is left empty.
  char* made = ::mkdtemp(pattern.data());
  m_path = made != nullptr ? fs::path(made) : fs::path();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(m_path, ec);
}

fs::path fixture_plugins_dir() {
  return test_source_dir() / "tests" / "fakes" / "webui-plugins";
}

fs::path fixture_plugin(const std::string& name) {
  return fixture_plugins_dir() / name;
}

void install_fixture(const fs::path& root, const std::string& fixture, const std::string& name) {
  fs::create_directories(root);
  // The root is created first so the destination's parent exists, and recursive is needed to copy
  // the fixture folder's contents rather than just the folder.
  fs::copy(fixture_plugin(fixture), root / name, fs::copy_options::recursive);
}

RecordingDaemon::RecordingDaemon() {
  // Runs on a server thread. A body that is not JSON is recorded as null. Every arrival notifies,
  // so wait_for_request re-checks. A request to the held path then blocks its thread until
  // released, and the wait gives up the mutex so other handlers and the test keep running.
  auto record = [this](const httplib::Request& request, httplib::Response& response) {
    json body = nullptr;
    if (auto parsed = parse_json(request.body); parsed) body = *parsed;
    std::unique_lock lock(m_mutex);
    m_requests.push_back(json{{"method", request.method}, {"path", request.path}, {"body", body}});
    m_changed.notify_all();
    if (request.path == m_held_path) m_changed.wait(lock, [&] { return m_released; });
    response.set_content(R"({"ok":true})", "application/json");
  };
  m_server.Post("/webui-plugin/register", record);
  m_server.Post("/webui-plugin/unregister", record);
  m_server.Get("/webui-plugin/repo/list",
               [this](const httplib::Request&, httplib::Response& response) {
                 std::lock_guard lock(m_mutex);
                 response.status = m_repo_status;
                 response.set_content(m_repo_body, "application/json");
               });
  // Binding before the thread starts means the port is known and accepting connections before the
  // environment variable advertises it.
  const int port = m_server.bind_to_any_port("127.0.0.1");
  m_thread = std::thread([this] { m_server.listen_after_bind(); });
  // A stop before the loop runs would be lost and the join would hang.
  while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The variable stays set as long as this ScopedEnv object, which lives and dies with the daemon.
  m_port_env = std::make_unique<ScopedEnv>("ZOVA_AGENT_DAEMON_PORT", std::to_string(port));
}

RecordingDaemon::~RecordingDaemon() {
  // Releasing first lets a handler still blocked on a held path send its answer before the server
  // stops and its thread is joined.
  release_held();
  m_server.stop();
  if (m_thread.joinable()) m_thread.join();
}

json RecordingDaemon::requests() {
  std::lock_guard lock(m_mutex);
  // Returns a copy, so the caller can inspect it without holding the lock.
  return m_requests;
}

void RecordingDaemon::set_repo_list(int status, std::string body) {
  std::lock_guard lock(m_mutex);
  m_repo_status = status;
  m_repo_body = std::move(body);
}

void RecordingDaemon::hold(const std::string& path) {
  std::lock_guard lock(m_mutex);
  m_held_path = path;
  // Clears m_released so an earlier release does not let the newly held request straight through.
  m_released = false;
}

void RecordingDaemon::release_held() {
  {
    std::lock_guard lock(m_mutex);
    m_released = true;
  }
  m_changed.notify_all();
}

bool RecordingDaemon::wait_for_request(const std::string& path) {
  std::unique_lock lock(m_mutex);
  // The predicate re-scans every recorded request, so a request that arrived before this call also
  // counts. The result is false only when the 30 s run out.
  return m_changed.wait_for(lock, std::chrono::seconds(30), [&] {
    for (const json& request : m_requests) {
      if (request["path"] == path) return true;
    }
    return false;
  });
}

plugins::PluginHostOptions test_host_options(const fs::path& root, const fs::path& temp_dir) {
  plugins::PluginHostOptions options;
  options.root = root;
  // The system's interpreter starts fastest; a version-manager shim adds a
  // shell script in front of every plug-in start.
  options.python =
      fs::exists("/usr/bin/python3") ? fs::path("/usr/bin/python3") : fs::path("python3");
  options.temp_dir = temp_dir;
  // These values are passed through to the host unchanged.
  options.readiness_attempts = 20;
  options.readiness_timeout = std::chrono::milliseconds(500);
  options.readiness_pause = std::chrono::milliseconds(50);
  // Tests that hold a daemon notice decide themselves when it is answered;
  // the notices' own limit is tested where a test sets it.
  options.daemon_notice_timeout = std::chrono::seconds(60);
  return options;
}

std::vector<json> read_record(const fs::path& file) {
  std::vector<json> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // Lines that do not parse, such as a last line still being written, are skipped rather than
    // failing the read.
    if (auto parsed = parse_json(line); parsed) lines.push_back(*parsed);
  }
  return lines;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  // The temporary stream is flushed and closed at the end of this statement.
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<json> wait_for_lines(const fs::path& file, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<json> lines = read_record(file);
  // The whole file is reread every 20 ms. After 30 s the short list is returned as it is, so
  // callers must check its size.
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = read_record(file);
  }
  return lines;
}

bool process_alive(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The rfind at position 0 is a prefix test. Any 'Z' on the State line marks a zombie, and an
    // unreadable status file falls through to false.
    if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
  }
  return false;
}

namespace {

// In the child only: the other user, then `body`; never returns.
[[noreturn]] void become_and_run(uid_t uid, gid_t gid, const std::function<int()>& body) {
  if (::geteuid() == 0) {
    // setgroups and setgid must come before setuid, because after setuid the process can no longer
    // change its groups. Without root, no change is attempted.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(125);
  }
  // 124 remains the exit code if `body` throws. _exit skips atexit handlers and static destructors
  // inherited from the parent.
  int code = 124;
  try {
    code = body();
  } catch (...) {
  }
  ::_exit(code);
}

int wait_for_child(pid_t pid) {
  int status = 0;
  // Retries a wait interrupted by a signal. A child killed by a signal also yields -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run_in_child_as(uid_t uid, gid_t gid, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) become_and_run(uid, gid, body);
  return wait_for_child(pid);
}

std::pair<int, std::string> output_of_child_as(uid_t uid, gid_t gid,
                                               const std::function<int(int fd)>& body) {
  int fds[2];
  // O_CLOEXEC keeps both ends from leaking into programs started with exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, ""};
  const pid_t pid = ::fork();
  if (pid < 0) return {-1, ""};
  if (pid == 0) {
    ::close(fds[0]);
    become_and_run(uid, gid, [&] { return body(fds[1]); });
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  while (true) {
    // Reading to end-of-file before waiting keeps a child that writes more than the pipe holds
    // from blocking forever.
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  return {wait_for_child(pid), text};
}

}  // namespace ruzo::testing
