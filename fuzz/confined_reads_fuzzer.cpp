// Paths a page asks the workspace and log readers for, over files whose
// contents anyone may have written. A fixed tree is made once per process:
// a workspace (configured in the settings) with a text file, a folder, a
// FIFO, a link to a file inside, a link to a folder outside and a dangling
// link, and the log folder with a log file and the same kinds of entries.
// Line 1 of the input is the path asked for (workspace paths are relative;
// the log viewer sends the absolute paths the listing gave it: "$LOGS" and
// "$WS" stand for the two folders, whose names change with every process),
// line 2 the limit (a decimal; anything else leaves it absent), the rest is
// written as the contents of the workspace's and the log folder's files.

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "companion/runtime_logs.h"
#include "companion/workspace_files.h"
#include "core/json_util.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using namespace ruzo;

struct Tree {
  fs::path workspace;
  fs::path logs;
};

void make_entries(const fs::path& folder, const fs::path& outside) {
  fs::create_directories(folder / "sub" / "deeper");
  fuzz::write_file(folder / "sub" / "deeper" / "note.md", "# note\n");
  ::mkfifo((folder / "pipe.log").c_str(), 0600);
  ::mkfifo((folder / "sub" / "pipe.txt").c_str(), 0600);
  fs::create_symlink("app.log", folder / "inner-link.log");
  fs::create_directory_symlink(outside, folder / "out-link");
  fs::create_symlink(outside / "secret.txt", folder / "secret-link.txt");
  fs::create_symlink("missing.txt", folder / "dangling.txt");
}

const Tree& tree() {
  static const Tree made = [] {
    Tree t;
    const fs::path home = fuzz::scratch_dir() / "home";
    const fs::path outside = fuzz::scratch_dir() / "outside";
    t.workspace = fuzz::scratch_dir() / "workspace";
    t.logs = home / ".ruzo-vuzuz" / "logs";
    fs::create_directories(outside);
    fuzz::write_file(outside / "secret.txt", "outside the folder");
    fs::create_directories(t.workspace);
    fs::create_directories(t.logs);
    make_entries(t.workspace, outside);
    make_entries(t.logs, outside);
    const json settings{{"cursor", {{"workspace", t.workspace.string()}}}};
    fuzz::write_file(home / ".ruzo-vuzuz" / "config.json", dump_pretty(settings));
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::unsetenv("ZOVA_AGENT_HOME");
    return t;
  }();
  return made;
}

std::optional<uint64_t> limit_from(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Tree& t = tree();
  auto [path_text, after_path] = fuzz::split_first_line(fuzz::as_text(data, size));
  std::string path(path_text);
  for (const auto& [name, folder] : {std::pair{std::string("$LOGS"), t.logs.string()},
                                     std::pair{std::string("$WS"), t.workspace.string()}}) {
    for (size_t at = path.find(name); at != std::string::npos;
         at = path.find(name, at + folder.size())) {
      path.replace(at, name.size(), folder);
    }
  }
  auto [limit_text, contents] = fuzz::split_first_line(after_path);
  const std::optional<uint64_t> limit = limit_from(limit_text);
  fuzz::write_file(t.workspace / "app.log", contents);
  fuzz::write_file(t.logs / "app.log", contents);

  (void)companion::read_workspace_file_content(path, limit);
  (void)companion::list_workspace_dir_entries(path);
  (void)companion::list_workspace_mention_files(path, limit);
  (void)companion::cut_text(contents, limit.value_or(companion::READ_DEFAULT_BYTES));

  (void)companion::read_runtime_log(path, limit);
  (void)companion::list_runtime_logs();
  return 0;
}
