#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace ruzo::platform {

// What a child's standard stream is connected to.
enum class StdioMode { Null, Inherit, Pipe };

// How a child ended: a normal exit with its code, or a signal.
struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int code = 0;    // exit code when kind == Exited
  int signal = 0;  // signal number when kind == Signaled

  bool success() const { return kind == Kind::Exited && code == 0; }
  // "exit code: 3" or "signal: 9".
  std::string describe() const;
};

// A child-process description that is not started yet: program, argument
// vector, working folder, environment changes on top of the inherited one and
// the three standard streams. No shell is involved anywhere.
// Not thread-safe; build it on one thread.
class Command {
 public:
  explicit Command(std::string program);

  Command& arg(std::string value);
  Command& args(const std::vector<std::string>& values);
  Command& current_dir(std::filesystem::path dir);
  // A later setting of a variable replaces an earlier one.
  Command& env(const std::string& key, std::string value);
  Command& env_remove(const std::string& key);
  Command& stdin_mode(StdioMode mode);
  Command& stdout_mode(StdioMode mode);
  Command& stderr_mode(StdioMode mode);
  Command& set_program(std::string program);
  // The child leads a process group of its own, so that it and everything
  // it starts can be ended together (kill_process_group).
  Command& new_process_group(bool on);

  const std::string& program() const { return m_program; }
  const std::vector<std::string>& arguments() const { return m_args; }
  const std::optional<std::filesystem::path>& working_dir() const { return m_cwd; }
  StdioMode stdin_mode() const { return m_stdin; }
  StdioMode stdout_mode() const { return m_stdout; }
  StdioMode stderr_mode() const { return m_stderr; }
  bool new_process_group() const { return m_new_group; }

  // The value the child will see for `key`: the explicit setting, nothing
  // when removed, else the inherited value of this process.
  std::optional<std::string> effective_env(const std::string& key) const;
  // True when the command sets or removes `key` itself.
  bool env_changed(const std::string& key) const;
  // The whole child environment as "KEY=VALUE" entries.
  std::vector<std::string> environment_block() const;

 private:
  std::string m_program;
  std::vector<std::string> m_args;
  std::optional<std::filesystem::path> m_cwd;
  std::map<std::string, std::optional<std::string>> m_env_changes;
  StdioMode m_stdin = StdioMode::Inherit;
  StdioMode m_stdout = StdioMode::Inherit;
  StdioMode m_stderr = StdioMode::Inherit;
  bool m_new_group = false;
};

// A started child process. It owns the child's pid handle (a pidfd where the
// kernel offers one) and the parent ends of piped streams. Dropping a child
// that was not waited for leaves the process running and hands the final
// wait to a small detached thread, so no zombie stays behind and no
// process-wide reaper is needed. Not thread-safe: callers serialise access
// (the service slots hold a mutex around every use).
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t id() const { return m_pid; }
  // Not yet waited for: the id still names this child (or its zombie).
  bool running_or_unwaited() const { return m_pid > 0 && !m_status; }
  bool valid() const { return m_pid > 0; }
  int stdin_fd() const { return m_stdin_fd; }
  int stdout_fd() const { return m_stdout_fd; }
  int stderr_fd() const { return m_stderr_fd; }
  void close_stdin();

  // Has it ended? Never blocks; nothing when it still runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits without a time limit.
  Result<ExitStatus> wait();
  // Waits at most `timeout`; nothing when it still runs afterwards.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // SIGKILL. Fails when the child was already waited for.
  Result<void> kill();
  // SIGTERM: asks the child to end, leaving it room to clean up first. Fails
  // when the child was already waited for.
  Result<void> terminate();
  // Reads the piped standard output to its end.
  std::string read_stdout_to_end();

 private:
  friend Result<Child> spawn(const Command& command);
  void release();
  Result<void> send_signal(int signal_number);

  pid_t m_pid = -1;
  int m_pidfd = -1;
  int m_stdin_fd = -1;
  int m_stdout_fd = -1;
  int m_stderr_fd = -1;
  std::optional<ExitStatus> m_status;
};

// Starts the command. A program name without a slash is looked up in the
// PATH the child will see. Every other descriptor of this process stays
// closed in the child; signal dispositions and mask are reset to defaults.
// A program path, argument, environment entry or working folder holding a
// NUL byte is refused ("argument 2 holds a NUL byte"); nothing starts.
Result<Child> spawn(const Command& command);

struct CapturedOutput {
  ExitStatus status;
  std::string stdout_text;
};

// Runs the command with standard output piped and waits for its end. With a
// timeout the child is killed once it has passed and the error says so.
Result<CapturedOutput> run_capture(Command command,
                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// SIGKILL to every process of the group led by `child` (started with
// new_process_group). The leader is not waited for here. Fails when the
// child was already waited for, as its id may have been reused.
Result<void> kill_process_group(const Child& child);

// Resolves a bare program name against a PATH value (":"-separated).
std::optional<std::filesystem::path> find_in_path(const std::string& program,
                                                  const std::string& path_value);

}  // namespace ruzo::platform
