#include "plugins/plugin_install.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/fs_util.h"
#include "core/text.h"
#include "plugins/plugin_folders.h"

namespace ruzo::plugins {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* SOURCE_HOLDS_ROOT_TEXT = "源目录包含插件目录，不能把目录复制到它自身之中";

Result<void> os_failure(const std::error_code& ec) {
  return fail(os_error_text(ec.value()));
}

// New folders and files get the user's default modes (the umask applies),
// whatever the source's are: a plug-in copied from a read-only folder must
// stay writable by its owner, or it could be neither filled nor removed. A
// file keeps its execute bits.
constexpr mode_t FOLDER_MODE = 0777;
constexpr mode_t FILE_MODE = 0666;
constexpr mode_t EXECUTE_BITS = 0111;

Result<void> errno_failure(int err) {
  return fail(os_error_text(err));
}

}  // namespace

Result<void> copy_regular_file(const fs::path& source, const fs::path& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return errno_failure(errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return errno_failure(err);
  }
  // The walk saw a regular file, but another one may have been put in its
  // place since: a device such as /dev/zero would be read until the disk is
  // full, so only what was really opened counts.
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return errno_failure(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         FILE_MODE | (st.st_mode & EXECUTE_BITS));
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return errno_failure(err);
  }
  char buffer[65536];
  int err = 0;
  while (true) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    if (!write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)))) {
      err = errno;
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && err == 0) err = errno;
  return err == 0 ? Result<void>{} : errno_failure(err);
}

namespace {

// Copies the entries of `source` into the existing folder `destination`.
Result<void> copy_entries(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return os_failure(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return os_failure(ec);
    const fs::path name = it->path().filename();
    if (name == ".git") continue;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return os_failure(ec);
    const fs::path target = destination / name;
    if (fs::is_symlink(status)) {
      fs::copy_symlink(it->path(), target, ec);
      if (ec) return os_failure(ec);
    } else if (fs::is_directory(status)) {
      if (::mkdir(target.c_str(), FOLDER_MODE) != 0) return errno_failure(errno);
      if (auto copied = copy_entries(it->path(), target); !copied) return copied;
    } else if (fs::is_regular_file(status)) {
      if (auto copied = copy_regular_file(it->path(), target); !copied) return copied;
    }
    // Pipes, sockets and devices are not part of a plug-in: reading a pipe
    // would hang the copy.
  }
  return {};
}

// Whether `inner` is `outer` or lies inside it, by canonical paths.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  const fs::path inner_real = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  const fs::path outer_real = fs::weakly_canonical(outer, ec);
  if (ec) return false;
  auto [outer_end, inner_at] =
      std::mismatch(outer_real.begin(), outer_real.end(), inner_real.begin(), inner_real.end());
  (void)inner_at;
  return outer_end == outer_real.end();
}

// A new, empty staging folder beside `destination`. Its name does not
// contain the plug-in's: any name that fits a folder fits here too.
Result<fs::path> make_staging_folder(const fs::path& destination) {
  static std::atomic<std::uint64_t> counter{0};
  while (true) {
    fs::path staging = destination.parent_path() / (".installing-" + std::to_string(::getpid()) +
                                                    "-" + std::to_string(counter.fetch_add(1)));
    if (::mkdir(staging.c_str(), FOLDER_MODE) == 0) return staging;
    if (errno != EEXIST) return fail(os_error_text(errno));
  }
}

// Creates the root (and the folders above it) when missing, then checks
// that it may be used: a root in the shared temporary folder that someone
// else made first is refused even when it appeared just before ours would.
Result<void> make_plugins_root(const PluginHostOptions& host) {
  if (auto made = create_private_dirs(host.root); !made) return made;
  return check_plugins_root(host);
}

json install_result(const std::string& name, const fs::path& destination) {
  return json{{"ok", true}, {"name", name}, {"path", path_text(destination)}};
}

Result<void> record_installation(const PluginHostOptions& host, const std::string& name,
                                 const json& source_fields) {
  json entry{{"installed_at", local_timestamp_string(std::time(nullptr))},
             {"running", false},
             {"port", nullptr},
             {"auto_start", false}};
  entry.update(source_fields);
  return update_plugins_registry(host, [&](json& registry) { registry[name] = entry; });
}

// The last component of a folder path: trailing separators and "."
// components do not count; the root and ".." have none.
std::optional<std::string> last_component(const std::string& text) {
  fs::path path(text);
  while (!path.empty() && (path.filename().empty() || path.filename() == ".")) {
    const fs::path parent = path.parent_path();
    if (parent == path) break;
    path = parent;
  }
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name.string();
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::string clone_folder_name() {
  static std::atomic<std::uint64_t> counter{1};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos =
      since_epoch.count() < 0
          ? 0
          : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return "zova-webui-repo-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) + "-" +
         std::to_string(counter.fetch_add(1));
}

struct GitOutcome {
  std::optional<platform::ExitStatus> status;  // nothing: the limit passed
  std::string error_output;
};

// Runs git to its end, keeping its standard error; past `limit` the whole
// process group is killed.
Result<GitOutcome> run_git(const platform::Command& command, std::chrono::milliseconds limit) {
  Result<platform::Child> child = platform::spawn(command);
  if (!child) return fail(child.error());
  const Clock::time_point deadline = Clock::now() + limit;
  const int fd = child->stderr_fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  GitOutcome outcome;
  bool open = true;
  while (open && Clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    ::poll(&pfd, 1, 100);
    char buffer[8192];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        outcome.error_output.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) open = false;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  Result<std::optional<platform::ExitStatus>> status =
      child->wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!status) return fail(status.error());
  if (!*status) {
    (void)platform::kill_process_group(*child);
    (void)child->kill();
    (void)child->wait();
    return outcome;
  }
  outcome.status = **status;
  return outcome;
}

}  // namespace

void prevent_credential_prompts(platform::Command& command) {
  // Nobody watches a clone: a repository that asks for credentials (a
  // private or missing one) must fail at once with git's own text instead
  // of waiting the whole clone limit for an answer, on a terminal or in an
  // askpass window. An empty askpass counts as none, the setting included.
  command.env("GIT_TERMINAL_PROMPT", "0")
      .env("GIT_ASKPASS", "")
      .env("SSH_ASKPASS", "")
      .env("SSH_ASKPASS_REQUIRE", "never")
      .env("GCM_INTERACTIVE", "never");
  if (!command.effective_env("GIT_SSH_COMMAND") && !command.effective_env("GIT_SSH")) {
    command.env("GIT_SSH_COMMAND", "ssh -o BatchMode=yes");
  }
}

Result<void> copy_plugin_folder(const fs::path& source, const fs::path& destination) {
  if (lies_within(destination.parent_path(), source)) return fail(SOURCE_HOLDS_ROOT_TEXT);
  Result<fs::path> made = make_staging_folder(destination);
  if (!made) return fail(made.error());
  const fs::path& staging = *made;
  if (auto copied = copy_entries(source, staging); !copied) {
    remove_tree(staging);
    return copied;
  }
  // The finished copy appears at once, and never over a folder that another
  // installation put there meanwhile.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) !=
      0) {
    const int err = errno;
    remove_tree(staging);
    return fail(os_error_text(err));
  }
  return {};
}

Result<json> install_webui_plugin_from_directory(const PluginHost& host, const std::string& path) {
  const std::string source = trim_ws(path);
  // A NUL would end the path the system reads before the name we check.
  if (holds_nul(source) || !is_dir(source)) return fail("目录不存在：" + source);
  std::optional<std::string> component = last_component(source);
  if (!component || !is_valid_utf8(*component)) return fail(INVALID_FOLDER_NAME_TEXT);
  const std::string name = trim_ws(*component);
  if (auto checked = check_plugin_name(name); !checked) return fail(checked.error());
  const fs::path destination = host.options.root / name;
  if (entry_exists(destination)) return fail("插件「" + name + "」已安装");
  if (auto made = make_plugins_root(host.options); !made) return fail(made.error());
  if (auto copied = copy_plugin_folder(source, destination); !copied) {
    return fail("复制插件失败: " + copied.error());
  }
  if (auto recorded = record_installation(host.options, name, json{{"source_path", source}});
      !recorded) {
    return fail(recorded.error());
  }
  return install_result(name, destination);
}

Result<fs::path> clone_plugin_repo(const PluginHostOptions& host) {
  std::error_code ec;
  const fs::path temp = host.temp_dir.empty() ? fs::temp_directory_path(ec) : host.temp_dir;
  if (ec) return fail(os_error_text(ec.value()));
  const fs::path folder = temp / clone_folder_name();
  // Private and new: nobody else can have prepared its content.
  if (::mkdir(folder.c_str(), 0700) != 0) return fail(os_error_text(errno));

  platform::Command command = host.git_command ? host.git_command() : platform::Command("git");
  command
      .args({"-c", "core.symlinks=false", "clone", "--depth", "1", "--single-branch",
             "--no-recurse-submodules", "--", host.repository_url, path_text(folder)})
      .stdin_mode(platform::StdioMode::Null)
      .stdout_mode(platform::StdioMode::Null)
      .stderr_mode(platform::StdioMode::Pipe)
      .new_process_group(true);
  prevent_credential_prompts(command);
  Result<GitOutcome> outcome = run_git(command, host.clone_limit);
  if (!outcome) {
    remove_tree(folder);
    return fail("git clone 失败: " + outcome.error());
  }
  if (!outcome->status) {
    remove_tree(folder);
    return fail(
        "仓库拉取失败: git clone 超过 " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(host.clone_limit).count()) +
        " 秒未完成，已终止");
  }
  if (!outcome->status->success()) {
    remove_tree(folder);
    return fail("仓库拉取失败: " + utf8_lossy(outcome->error_output));
  }
  return folder;
}

Result<json> install_webui_plugin(const PluginHost& host, const std::string& name) {
  if (auto checked = check_plugin_name(name); !checked) return fail(checked.error());
  const PluginHostOptions& options = host.options;
  const fs::path destination = options.root / name;
  if (entry_exists(destination)) return fail("插件「" + name + "」已安装");

  if (std::optional<fs::path> carried = resource_plugin_dir(options, name)) {
    if (auto made = make_plugins_root(options); !made) return fail(made.error());
    if (auto copied = copy_plugin_folder(*carried, destination); !copied) {
      return fail("复制内置插件失败: " + copied.error());
    }
    if (auto recorded = record_installation(options, name, json{{"source", "bundled"}});
        !recorded) {
      return fail(recorded.error());
    }
    return install_result(name, destination);
  }

  Result<fs::path> clone = fail("");
  try {
    clone = clone_plugin_repo(options);
  } catch (const std::exception& e) {
    return fail(std::string("internal task error: ") + e.what());
  }
  if (!clone) return fail(clone.error());
  const fs::path folder = *clone / name;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) {
    remove_tree(*clone);
    return fail("仓库中未找到插件「" + name + "」");
  }
  if (auto made = make_plugins_root(options); !made) {
    remove_tree(*clone);
    return fail(made.error());
  }
  Result<void> copied = copy_plugin_folder(folder, destination);
  remove_tree(*clone);
  if (!copied) return fail("复制插件失败: " + copied.error());
  if (auto recorded = record_installation(options, name, json::object()); !recorded) {
    return fail(recorded.error());
  }
  return install_result(name, destination);
}

Result<std::optional<std::string>> pick_webui_plugin_directory(desktop::App& app) {
  try {
    Result<desktop::DialogAnswer> answer = app.open_dialog(desktop::OpenDialogOptions{
        .title = "选择 UI 插件项目目录",
        .multiple = false,
        .directory = true,
    });
    if (!answer) return fail("internal task error: " + answer.error());
    if (!*answer || (*answer)->empty()) return std::optional<std::string>{};
    return std::optional<std::string>((*answer)->front());
  } catch (const std::exception& e) {
    return fail(std::string("internal task error: ") + e.what());
  }
}

}  // namespace ruzo::plugins
