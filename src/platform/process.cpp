/*
 * Builds and starts child processes with posix_spawn and tracks them until they end. A Command
 * collects the program, arguments, working folder, environment changes and stream wiring. spawn
 * checks it, resolves the program on PATH and returns a Child that owns the pid, a pidfd where
 * available, and the parent's pipe ends. run_capture drives a Child to collect its standard output
 * under an optional time limit.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "core/text.h"

extern char** environ;

namespace ruzo::platform {
namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

// A pidfd refers to this exact process, so signals and polls through it cannot reach a later
// process with the same pid; close-on-exec keeps it out of later children, and -1 makes callers
// fall back to the plain pid.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// Resetting to -1 makes a second call, as from release after close_stdin, do nothing.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus status;
  // Any other si_code, such as killed or dumped, counts as Signaled, with si_status holding the
  // signal number.
  if (info.si_code == CLD_EXITED) {
    status.kind = ExitStatus::Kind::Exited;
    status.code = info.si_status;
  } else {
    status.kind = ExitStatus::Kind::Signaled;
    status.signal = info.si_status;
  }
  return status;
}

// Owns a pair of pipe descriptors until the spawn has decided their fate.
struct PipePair {
  int read_end = -1;
  int write_end = -1;
  ~PipePair() {
    close_fd(read_end);
    close_fd(write_end);
  }
};

// The system takes every argument, the program path, each environment entry
// and the working folder as C strings, so a NUL inside one would end it
// early: the child would run with a shorter text than the caller gave. Such
// a command is refused whole.
std::optional<std::string> nul_refusal(const Command& command) {
  if (holds_nul(command.program())) return "program path holds a NUL byte";
  const auto& arguments = command.arguments();
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (holds_nul(arguments[i])) return "argument " + std::to_string(i + 1) + " holds a NUL byte";
  }
  if (command.working_dir() && holds_nul(command.working_dir()->native())) {
    return "working folder holds a NUL byte";
  }
  for (const auto& entry : command.environment_block()) {
    if (holds_nul(entry)) return "environment entry holds a NUL byte";
  }
  return std::nullopt;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (kind == Kind::Exited) return "exit code: " + std::to_string(code);
  return "signal: " + std::to_string(signal);
}

Command::Command(std::string program) : m_program(std::move(program)) {}

Command& Command::arg(std::string value) {
  m_args.push_back(std::move(value));
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  m_args.insert(m_args.end(), values.begin(), values.end());
  return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
  m_cwd = std::move(dir);
  return *this;
}

Command& Command::env(const std::string& key, std::string value) {
  m_env_changes[key] = std::move(value);
  return *this;
}

Command& Command::env_remove(const std::string& key) {
  // nullopt records a removal, which effective_env reports as unset and environment_block leaves
  // out.
  m_env_changes[key] = std::nullopt;
  return *this;
}

Command& Command::stdin_mode(StdioMode mode) {
  m_stdin = mode;
  return *this;
}

Command& Command::stdout_mode(StdioMode mode) {
  m_stdout = mode;
  return *this;
}

Command& Command::stderr_mode(StdioMode mode) {
  m_stderr = mode;
  return *this;
}

Command& Command::new_process_group(bool on) {
  m_new_group = on;
  return *this;
}

Command& Command::set_program(std::string program) {
  m_program = std::move(program);
  return *this;
}

std::optional<std::string> Command::effective_env(const std::string& key) const {
  auto it = m_env_changes.find(key);
  // A removed key gives nullopt here without consulting this process's environment.
  if (it != m_env_changes.end()) return it->second;
  const char* value = ::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool Command::env_changed(const std::string& key) const {
  return m_env_changes.count(key) > 0;
}

// Inherited entries whose key was set or removed are dropped, then the set values are appended; an
// inherited "PATH=/bin" with env("PATH", "/x") yields "PATH=/x" once.
std::vector<std::string> Command::environment_block() const {
  std::vector<std::string> block;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto eq = text.find('=');
    std::string key = eq == std::string::npos ? text : text.substr(0, eq);
    if (m_env_changes.count(key) > 0) continue;
    block.push_back(std::move(text));
  }
  for (const auto& [key, value] : m_env_changes) {
    if (value) block.push_back(key + "=" + *value);
  }
  return block;
}

std::optional<std::filesystem::path> find_in_path(const std::string& program,
                                                  const std::string& path_value) {
  // Splits on ':' and lets start reach size(), so a trailing empty element is still tried;
  // "/usr/bin::" tries "/usr/bin", "." and ".".
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    std::string dir = path_value.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = std::filesystem::path(dir) / program;
    // Execute permission also passes directories, so those are skipped.
    if (::access(candidate.c_str(), X_OK) == 0) {
      std::error_code ec;
      if (!std::filesystem::is_directory(candidate, ec)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

Child::Child(Child&& other) noexcept {
  *this = std::move(other);
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Whatever this Child owned is released first, so its own process still gets reaped by a
    // background waiter.
    release();
    m_pid = std::exchange(other.m_pid, -1);
    m_pidfd = std::exchange(other.m_pidfd, -1);
    m_stdin_fd = std::exchange(other.m_stdin_fd, -1);
    m_stdout_fd = std::exchange(other.m_stdout_fd, -1);
    m_stderr_fd = std::exchange(other.m_stderr_fd, -1);
    m_status = std::exchange(other.m_status, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  release();
}

void Child::release() {
  close_fd(m_stdin_fd);
  close_fd(m_stdout_fd);
  close_fd(m_stderr_fd);
  close_fd(m_pidfd);
  if (m_pid > 0 && !m_status) {
    // The process keeps running; somebody still has to collect its exit
    // status once it ends, and only its own pid may be waited for.
    pid_t pid = m_pid;
    try {
      std::thread([pid] {
        siginfo_t info{};
        // Only EINTR retries; the status is discarded, since the wait only reaps.
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (...) {
      // Without a thread the child becomes a zombie when it ends: harmless.
    }
  }
  m_pid = -1;
  m_status.reset();
}

void Child::close_stdin() {
  close_fd(m_stdin_fd);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  // Once reaped, the stored status is returned again, because the pid may by then belong to
  // another process.
  if (m_status) return m_status;
  if (m_pid <= 0) return fail("no child process");
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG) < 0) {
    return fail(errno_text(errno));
  }
  // With WNOHANG and a zeroed info, si_pid stays 0 while the child still runs.
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  m_status = status_from(info);
  close_fd(m_pidfd);
  return m_status;
}

Result<ExitStatus> Child::wait() {
  if (m_status) return *m_status;
  if (m_pid <= 0) return fail("no child process");
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED) < 0) {
    if (errno != EINTR) return fail(errno_text(errno));
  }
  m_status = status_from(info);
  close_fd(m_pidfd);
  return *m_status;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto done = try_wait();
    if (!done || *done) return done;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitStatus>{};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // A pidfd turns readable when the process ends, so poll wakes at once. The extra millisecond
    // avoids waking just before the deadline, and the 60 s cap keeps the int cast in range; 250 ms
    // left polls for 251 ms.
    if (m_pidfd >= 0) {
      pollfd pfd{m_pidfd, POLLIN, 0};
      int ms = static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
      ::poll(&pfd, 1, ms);
    } else {
      // Without a pidfd, try_wait is polled every 10 ms, or less near the deadline.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

Result<void> Child::kill() { return send_signal(SIGKILL); }

Result<void> Child::terminate() { return send_signal(SIGTERM); }

Result<void> Child::send_signal(int signal_number) {
  // After a stored status the pid may be reused, so no signal is sent.
  if (m_status || m_pid <= 0) return fail("process already exited");
#ifdef SYS_pidfd_send_signal
  if (m_pidfd >= 0) {
    if (::syscall(SYS_pidfd_send_signal, m_pidfd, signal_number, nullptr, 0) == 0) return {};
    // ENOSYS means the kernel lacks the call, so the plain kill below is tried; any other error is
    // final.
    if (errno != ENOSYS) return fail(errno_text(errno));
  }
#endif
  if (::kill(m_pid, signal_number) != 0) return fail(errno_text(errno));
  return {};
}

// Blocks until every holder of the write end has closed it, then closes the read end, so a later
// call returns "". Read errors other than EINTR end the loop like end of file.
std::string Child::read_stdout_to_end() {
  std::string out;
  if (m_stdout_fd < 0) return out;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(m_stdout_fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close_fd(m_stdout_fd);
  return out;
}

Result<Child> spawn(const Command& command) {
  if (auto refused = nul_refusal(command)) return fail(*refused);
  std::string program = command.program();
  if (program.empty()) return fail(errno_text(ENOENT));
  // A name with a slash is used as given. Otherwise it is looked up on the PATH the child would
  // get, or on "/usr/bin:/bin" when that is removed or unset.
  if (program.find('/') == std::string::npos) {
    auto path_value = command.effective_env("PATH");
    auto found = find_in_path(program, path_value ? *path_value : std::string("/usr/bin:/bin"));
    if (!found) return fail(errno_text(ENOENT));
    program = found->string();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* actions;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(actions);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&actions, &attr};

  // Declared after cleanup, so pipe ends still held are closed before the spawn objects are
  // destroyed; on success the parent's ends are moved out before that.
  PipePair pipes[3];
  const StdioMode modes[3] = {command.stdin_mode(), command.stdout_mode(), command.stderr_mode()};
  for (int fd = 0; fd < 3; ++fd) {
    // Other modes add no action, so the child keeps this process's descriptor.
    if (modes[fd] == StdioMode::Null) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[fd] == StdioMode::Pipe) {
      int ends[2];
      // O_CLOEXEC plus closefrom below keeps every end out of the child except the one dup2'd onto
      // 0, 1 or 2. The child reads stdin from the read end and writes stdout and stderr to the
      // write end.
      if (::pipe2(ends, O_CLOEXEC) != 0) return fail(errno_text(errno));
      pipes[fd].read_end = ends[0];
      pipes[fd].write_end = ends[1];
      int child_end = fd == 0 ? ends[0] : ends[1];
      posix_spawn_file_actions_adddup2(&actions, child_end, fd);
    }
  }
  if (command.working_dir()) {
    posix_spawn_file_actions_addchdir_np(&actions, command.working_dir()->c_str());
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  // Every signal returns to its default action and nothing is blocked in the child, undoing the
  // exit signals this program's threads keep blocked.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (command.new_process_group()) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group id 0 makes the child lead a new group numbered by its own pid, which
    // kill_process_group targets.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv_text;
  argv_text.push_back(command.program());
  argv_text.insert(argv_text.end(), command.arguments().begin(), command.arguments().end());
  std::vector<char*> argv;
  // These pointers point into argv_text and env_text, which must stay alive until posix_spawn
  // returns.
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = command.environment_block();
  std::vector<char*> envp;
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return fail(errno_text(rc));

  Child child;
  child.m_pid = pid;
  child.m_pidfd = open_pidfd(pid);
  // The parent keeps stdin's write end and the read ends of stdout and stderr; exchange leaves -1
  // so PipePair does not close them.
  if (modes[0] == StdioMode::Pipe) child.m_stdin_fd = std::exchange(pipes[0].write_end, -1);
  if (modes[1] == StdioMode::Pipe) child.m_stdout_fd = std::exchange(pipes[1].read_end, -1);
  if (modes[2] == StdioMode::Pipe) child.m_stderr_fd = std::exchange(pipes[2].read_end, -1);
  return child;
}

Result<void> kill_process_group(const Child& child) {
  if (!child.running_or_unwaited()) return fail("the process was already waited for");
  // A negative pid signals the whole group, which only covers children spawned with
  // new_process_group; while the leader is unreaped, its pid, and so the group id, cannot be
  // reused.
  if (::kill(-child.id(), SIGKILL) != 0) return fail(errno_text(errno));
  return {};
}

Result<CapturedOutput> run_capture(Command command,
                                   std::optional<std::chrono::milliseconds> timeout) {
  command.stdout_mode(StdioMode::Pipe);
  auto child = spawn(command);
  if (!child) return fail(child.error());
  int fd = child->stdout_fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string text;
  bool eof = false;
  auto drain = [&] {
    char buffer[8192];
    while (true) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        eof = true;
        return;
      } else if (errno != EINTR) {
        return;
      }
    }
  };
  auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                          : std::chrono::steady_clock::time_point::max();
  while (true) {
    if (!eof) {
      pollfd pfd{fd, POLLIN, 0};
      ::poll(&pfd, 1, 20);
      drain();
    } else {
      (void)child->wait_for(std::chrono::milliseconds(20));
    }
    auto status = child->try_wait();
    if (!status) return fail(status.error());
    if (*status) {
      // A grandchild may keep the pipe open: take what is there and go.
      if (!eof) drain();
      return CapturedOutput{**status, std::move(text)};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child->kill();
      (void)child->wait();
      return fail("timed out after " + std::to_string(timeout->count()) + " ms");
    }
  }
}

}  // namespace ruzo::platform
