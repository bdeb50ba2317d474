/*
 * Makes the helper programs under the MCP-server folder ready for child processes. Stored copies
 * such as bin/flac.bin are copied to their working names, bundled git is checked and, when
 * incomplete, repaired by a Python helper, and a platform::Command gets tool paths, PATH entries
 * and bridge ports. Every copy and repair holds one process-wide recursive mutex; the recursion
 * lets repair_resource_git call copy_if_size_differs while it holds the lock.
 * configure_service_env is the full path for service children: tool copies, ffmpeg, a git repair,
 * apply_git_env (which repairs again), then node, PATH and ports, checking the stop callback
 * between the repair steps.
 */
#include "services/resource_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "core/console.h"
#include "core/env.h"
#include "core/fs_util.h"
#include "core/text.h"

namespace ruzo::services {
namespace fs = std::filesystem;

namespace {

// Serialises every tool copy and git repair of this process.
std::recursive_mutex& resource_mutex() {
  // A function-local static is built on first call, and the language makes that first construction
  // thread-safe.
  static std::recursive_mutex mutex;
  return mutex;
}

// "{folder}/{relative}" as one piece of text, the way the tools' paths are
// handed to children.
std::string joined(const fs::path& dir, std::string_view relative) {
  // A slash is added only when the folder text lacks one: "/opt/m" and "/opt/m/" with "bin/git"
  // both give "/opt/m/bin/git". An empty folder gives the relative text alone.
  std::string text = dir.string();
  if (!text.empty() && text.back() != '/') text += '/';
  text += relative;
  return text;
}

// Writes to a sibling file named {target}.tmp-{pid}-{counter} and renames it over the target, so
// the target is either the old file or the whole new one. O_EXCL and O_NOFOLLOW mean an existing
// file or link at the temporary name is never written through. On any failure the temporary file
// is removed and the target is left as it was.
Result<void> copy_file_atomically(const fs::path& source, const fs::path& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(os_error_text(errno));
  struct stat info {};
  ::fstat(in, &info);
  // Shared by every call in the process, so each attempt gets a new temporary name.
  static std::atomic<unsigned> counter{0};
  fs::path temp;
  int out = -1;
  // A name left behind by an earlier run is skipped, never reused.
  for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
    temp = target;
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Any error other than a taken name ends the attempts. After 100 taken names, the last EEXIST
    // is returned.
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(os_error_text(err));
  }
  char buffer[1 << 16];
  int err = 0;
  // EINTR is retried, and short writes continue from the offset, so each chunk is written whole
  // before the next read.
  while (true) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(out, buffer + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      off += w;
    }
    if (err != 0) break;
  }
  ::close(in);
  // Tools must stay executable: keep the source's permission bits.
  if (err == 0 && ::fchmod(out, info.st_mode & 07777) != 0) err = errno;
  // A close error is recorded only when no earlier error was kept, so the first failure is the one
  // reported.
  if (::close(out) != 0 && err == 0) err = errno;
  // The rename comes last, only after data, mode and close all succeeded.
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  return {};
}

std::string exit_text(const platform::ExitStatus& status) {
  return status.describe();
}

}  // namespace

// Sizes alone decide; contents and times are not read. Because an unreadable source counts as 0
// bytes, an existing empty target counts as current.
bool copy_is_current(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  auto source_size = fs::file_size(source, ec);
  if (ec) source_size = 0;
  std::error_code tec;
  auto target_size = fs::file_size(target, tec);
  if (tec) return false;
  return target_size == source_size;
}

Result<void> copy_file_replacing(const fs::path& source, const fs::path& target) {
  std::lock_guard lock(resource_mutex());
  return copy_file_atomically(source, target);
}

// The check and the copy hold the same lock, so another thread cannot copy between them.
Result<bool> copy_if_size_differs(const fs::path& source, const fs::path& target) {
  std::lock_guard lock(resource_mutex());
  if (copy_is_current(source, target)) return false;
  auto copied = copy_file_atomically(source, target);
  if (!copied) return fail(copied.error());
  return true;
}

std::optional<fs::path> copy_resource_ffmpeg(const fs::path& mcp_dir) {
  fs::path stored = mcp_dir / "bin" / "ffmpeg.bin";
  fs::path working = mcp_dir / "bin" / "ffmpeg";
  if (!is_file(stored)) return std::nullopt;
  auto copied = copy_if_size_differs(stored, working);
  // A failed copy is only logged: a bin/ffmpeg already present from before is still returned.
  if (!copied) program_console_line("copy bundled ffmpeg failed: " + copied.error());
  if (is_file(working)) return working;
  return std::nullopt;
}

bool has_git_https_helper(const fs::path& mcp_dir, const fs::path& git_file) {
  if (!is_file(git_file)) return false;
  std::error_code ec;
  auto size = fs::file_size(git_file, ec);
  // An unreadable size counts as unusable. The HTTPS helper is looked up under mcp_dir's
  // libexec/git-core, not beside git_file.
  if (ec || size < 100001) return false;
  return is_file(joined(mcp_dir, "libexec/git-core") + "/git-remote-https");
}

namespace {

// How the wait for the repair helper ended.
enum class HelperEnd { Exited, TimedOut, Stopped, WaitFailed };

// Waits for the helper up to `limit`, looking at `stop` every
// STOP_CHECK_EVERY; a helper still running at the limit or when a stop is
// asked is killed and reaped.
HelperEnd await_helper(platform::Child& child, std::chrono::milliseconds limit,
                       const StopAsked& stop, std::optional<platform::ExitStatus>& status,
                       std::string& failure) {
  // A steady clock, so changes to the wall clock do not move the deadline.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const bool stopped = stop && stop();
    const auto now = std::chrono::steady_clock::now();
    if (stopped || now >= deadline) {
      (void)child.kill();
      (void)child.wait();
      // Kill and wait errors are ignored; the wait reaps the killed child.
      return stopped ? HelperEnd::Stopped : HelperEnd::TimedOut;
    }
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Slices are capped at STOP_CHECK_EVERY only when a stop callback exists; otherwise one wait
    // runs to the deadline.
    if (stop) slice = std::min(slice, STOP_CHECK_EVERY);
    auto waited = child.wait_for(slice);
    if (!waited) {
      failure = waited.error();
      return HelperEnd::WaitFailed;
    }
    // An empty inner value means the helper is still running after this slice, so the loop goes
    // round.
    if (*waited) {
      status = **waited;
      return HelperEnd::Exited;
    }
  }
}

}  // namespace

void repair_resource_git(const fs::path& mcp_dir, std::chrono::milliseconds limit,
                         const StopAsked& stop) {
  // Checked before taking the lock, so an exiting caller does not queue behind another repair that
  // may run up to its limit.
  if (stop && stop()) return;
  std::lock_guard lock(resource_mutex());
  // Another repair may have held the lock while the exit began.
  if (stop && stop()) return;
  fs::path stored = joined(mcp_dir, "bin/git.bin");
  // The repair runs only when git.bin is missing, too small or lacks the HTTPS helper; otherwise
  // only the refresh of bin/git below runs.
  if (!has_git_https_helper(mcp_dir, stored)) {
    std::string python = "python3";
    // Interpreter order: the python folder beside mcp_dir, then ZOVA_AGENT_PYTHON when it names a
    // file, else python3 looked up on PATH.
    fs::path bundled = mcp_dir.has_parent_path()
                           ? fs::path(joined(mcp_dir.parent_path(), "python/bin/python3"))
                           : fs::path();
    if (!bundled.empty() && is_file(bundled)) {
      python = bundled.string();
    } else if (auto configured = env_text("ZOVA_AGENT_PYTHON");
               configured && is_file(*configured)) {
      python = *configured;
    }
    platform::Command repair(python);
    // The repair runs in the program's own working folder; the package is
    // found through the import path, the MCP-server folder first.
    std::string import_path = mcp_dir.string();
    // Example: mcp_dir /r/mcp-server and PYTHONPATH /x give /r/mcp-server:/x. An unset or empty
    // value adds no colon.
    if (auto inherited = env_text("PYTHONPATH"); inherited && !inherited->empty()) {
      import_path += ":" + *inherited;
    }
    repair
        .args({"-c",
               "from zova_mcp.git_util import repair_bundled_git_if_needed; "
               "repair_bundled_git_if_needed(force=True)"})
        .env("ZOVA_AGENT_MCP_DIR", mcp_dir.string())
        .env("PYTHONPATH", import_path);
    // Asked again right before the start: the checks above read the disk.
    if (stop && stop()) return;
    auto child = platform::spawn(repair);
    if (!child) {
      program_console_line("bundled git repair spawn failed: " + child.error());
    } else {
      std::optional<platform::ExitStatus> status;
      std::string failure;
      switch (await_helper(*child, limit, stop, status, failure)) {
        case HelperEnd::Stopped:
          // The program is ending: the copy below would only serve a
          // service that is not going to start.
          program_console_line("bundled git repair ended: the program is exiting");
          return;
        case HelperEnd::TimedOut:
          // Whole seconds, truncated: a limit of 120000 ms prints 120 and 1500 ms prints 1.
          program_console_line("bundled git repair timed out after " +
                               std::to_string(limit.count() / 1000) + " s; UI git clone may fail");
          break;
        case HelperEnd::WaitFailed:
          program_console_line("bundled git repair failed with status " + failure +
                               "; UI git clone may fail");
          break;
        case HelperEnd::Exited:
          if (!status->success()) {
            program_console_line("bundled git repair failed with status " + exit_text(*status) +
                                 "; UI git clone may fail");
          } else {
            program_console_line("repaired bundled git under " + mcp_dir.string());
          }
          break;
      }
    }
  }
  // Runs whether or not a repair ran or succeeded. A complete git.bin is copied to bin/git by
  // size; an incomplete one is only logged, and bin/git is left as it is.
  if (is_file(stored)) {
    if (has_git_https_helper(mcp_dir, stored)) {
      auto copied = copy_if_size_differs(stored, joined(mcp_dir, "bin/git"));
      if (!copied) program_console_line("copy bundled git failed: " + copied.error());
    } else {
      program_console_line("bundled git.bin or HTTPS helper is still incomplete after repair: " +
                           stored.string());
    }
  }
}

// Calls repair_resource_git itself, then judges usability on bin/git, the copy, not on git.bin.
// When bin/git fails the check, the three variables are removed so that inherited values do not
// reach the child.
void apply_git_env(platform::Command& command, const fs::path& mcp_dir,
                   std::chrono::milliseconds limit, const StopAsked& stop) {
  repair_resource_git(mcp_dir, limit, stop);
  std::string git = joined(mcp_dir, "bin/git");
  if (!has_git_https_helper(mcp_dir, git)) {
    command.env_remove("ZOVA_AGENT_GIT").env_remove("GIT_EXEC_PATH").env_remove("GIT_TEMPLATE_DIR");
    return;
  }
  command.env("ZOVA_AGENT_GIT", git);
  std::string exec_path = joined(mcp_dir, "libexec/git-core");
  if (is_dir(exec_path)) command.env("GIT_EXEC_PATH", exec_path);
  std::string templates = joined(mcp_dir, "share/git-core/templates");
  if (is_dir(templates)) command.env("GIT_TEMPLATE_DIR", templates);
  fs::path lib = mcp_dir / "lib";
  // The value is built from this process's PATH, not from whatever the command already holds.
  if (is_dir(lib)) command.env("PATH", lib.string() + ":" + env_text("PATH").value_or(""));
}

// The repair check runs here and again inside apply_git_env.
platform::Command git_command(const fs::path& mcp_dir, std::chrono::milliseconds limit) {
  repair_resource_git(mcp_dir, limit);
  std::string git = joined(mcp_dir, "bin/git");
  // Falls back to a git looked up on the child's PATH.
  platform::Command command(has_git_https_helper(mcp_dir, git) ? git : std::string("git"));
  apply_git_env(command, mcp_dir, limit);
  return command;
}

void configure_service_env(platform::Command& command, const fs::path& mcp_dir,
                           std::chrono::milliseconds git_repair_limit, const StopAsked& stop) {
  const fs::path bin = mcp_dir / "bin";
  struct Tool {
    const char* stored;
    const char* working;
    const char* name;
  };
  // Each entry pairs a stored name with its working copy in bin; a missing stored file is skipped.
  // These copies run even when a stop was asked.
  const Tool tools[] = {{"flac.bin", "flac", "flac"}, {"cliclick.bin", "cliclick", "cliclick"}};
  for (const auto& tool : tools) {
    fs::path stored = bin / tool.stored;
    if (!is_file(stored)) continue;
    auto copied = copy_if_size_differs(stored, bin / tool.working);
    if (!copied)
      program_console_line(std::string("copy bundled ") + tool.name + " failed: " + copied.error());
  }
  if (auto ffmpeg = copy_resource_ffmpeg(mcp_dir))
    command.env("ZOVA_AGENT_FFMPEG", ffmpeg->string());
  // Each repair may wait up to its limit: the exit is looked at before
  // each, and inside each while it waits.
  if (stop && stop()) return;
  repair_resource_git(mcp_dir, git_repair_limit, stop);
  if (stop && stop()) return;
  apply_git_env(command, mcp_dir, git_repair_limit, stop);
  if (stop && stop()) return;
  command.env("ZOVA_AGENT_MCP_DIR", mcp_dir.string());

  // Order is bin first, then the node folder, then the inherited PATH. Example: /r/mcp-server/bin
  // and /r/node/bin/node give /r/mcp-server/bin:/r/node/bin:{PATH}.
  std::vector<std::string> path_list;
  if (is_dir(bin)) path_list.push_back(bin.string());
  if (mcp_dir.has_parent_path() && mcp_dir.parent_path() != mcp_dir) {
    // The first node candidate that is a file wins; its folder goes on PATH.
    for (const char* candidate : {"node/node", "node/bin/node"}) {
      fs::path node = joined(mcp_dir.parent_path(), candidate);
      if (is_file(node)) {
        command.env("ZOVA_AGENT_NODE", node.string());
        path_list.push_back(node.parent_path().string());
        break;
      }
    }
  }
  if (!path_list.empty()) {
    std::string value;
    for (const auto& entry : path_list) value += entry + ":";
    command.env("PATH", value + env_text("PATH").value_or(""));
  }

  // The environment value is passed on as given, neither parsed nor trimmed, and both the port and
  // its loopback URL come from it.
  std::string capture_port = env_text("ZOVA_AGENT_CAPTURE_PORT").value_or("18767");
  command.env("ZOVA_AGENT_CAPTURE_PORT", capture_port);
  command.env("ZOVA_AGENT_CAPTURE_URL", "http://127.0.0.1:" + capture_port);
  std::string input_port = env_text("ZOVA_AGENT_INPUT_PORT").value_or("18768");
  command.env("ZOVA_AGENT_INPUT_PORT", input_port);
  command.env("ZOVA_AGENT_INPUT_URL", "http://127.0.0.1:" + input_port);
  fs::path cliclick = bin / "cliclick";
  // Set only when the working copy exists, even when cliclick.bin was missing.
  if (is_file(cliclick)) command.env("ZOVA_AGENT_CLICLICK", cliclick.string());
}

// Any entry named zova_mcp counts, whatever its type. The search goes ZOVA_AGENT_MCP_DIR, then the
// resource root's mcp-server, then up to six folders from the start folder upward, stopping at the
// filesystem root.
std::optional<fs::path> find_mcp_server_dir(const ResourceLocations& where) {
  auto holds_package = [](const fs::path& dir) {
    std::error_code ec;
    return fs::exists(dir / "zova_mcp", ec);
  };
  if (auto configured = env_text("ZOVA_AGENT_MCP_DIR"); configured && holds_package(*configured)) {
    return fs::path(*configured);
  }
  if (auto root = resource_root_dir(where); root && holds_package(*root / "mcp-server")) {
    return *root / "mcp-server";
  }
  std::error_code ec;
  // A given working_dir wins over the process's current folder; failing to read the current folder
  // gives nothing.
  fs::path dir = where.working_dir ? *where.working_dir : fs::current_path(ec);
  if (ec) return std::nullopt;
  for (int level = 0; level < 6; ++level) {
    if (holds_package(dir / "mcp-server")) return dir / "mcp-server";
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

}  // namespace ruzo::services
