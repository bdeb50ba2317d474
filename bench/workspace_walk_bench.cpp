// The chat input's mention list (`list_workspace_mention_files` with a query
// that few files match, so the walk covers the whole tree) on a generated
// workspace of 50,000 files in 5,000 folders, against a plain recursive
// directory read of the same tree in the same run. Prints the median of each
// and their ratio.

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/workspace_files.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int TOP_FOLDERS = 50;
constexpr int SUBFOLDERS = 99;  // 50 + 50 * 99 = 5,000 folders
constexpr int FILES_PER_FOLDER = 10;
constexpr int ROUNDS = 9;
constexpr const char* EXTENSIONS[] = {".ts", ".md", ".json", ".py", ".bin"};

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

int generate(const fs::path& root) {
  int files = 0;
  const auto fill = [&files](const fs::path& folder, int seed) {
    fs::create_directories(folder);
    for (int i = 0; i < FILES_PER_FOLDER; ++i) {
      // Every two-thousandth file is a needle: fewer than the limit.
      const bool needle = (seed * FILES_PER_FOLDER + i) % 2000 == 7;
      touch(folder / ((needle ? "needle_" : "file_") + std::to_string(i) + EXTENSIONS[i % 5]));
      ++files;
    }
  };
  int seed = 0;
  for (int t = 0; t < TOP_FOLDERS; ++t) {
    const fs::path top = root / ("pkg" + std::to_string(t));
    fill(top, seed++);
    for (int s = 0; s < SUBFOLDERS; ++s) fill(top / ("mod" + std::to_string(s)), seed++);
  }
  return files;
}

// The baseline: every entry of every folder read once, nothing else.
size_t plain_read(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    ++count;
    if (entry->d_type == DT_DIR) count += plain_read(folder + "/" + std::string(name));
  }
  ::closedir(dir);
  return count;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class Fn>
double millis(Fn&& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "ruzo-walk-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  const fs::path workspace = root / "ws";
  const int files = generate(workspace);
  fs::create_directories(root / ".ruzo-vuzuz");
  std::ofstream(root / ".ruzo-vuzuz" / "config.json")
      << nlohmann::json{{"cursor", {{"workspace", workspace.string()}}}}.dump();
  ::setenv("HOME", root.c_str(), 1);

  std::vector<double> walk_ms;
  std::vector<double> plain_ms;
  size_t hits = 0;
  size_t entries = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    plain_ms.push_back(millis([&] { entries = plain_read(workspace.string()); }));
    walk_ms.push_back(millis([&] {
      auto found = ruzo::companion::list_workspace_mention_files("Needle_", 50);
      hits = found ? found->size() : 0;
    }));
  }
  const double walk = median(walk_ms);
  const double plain = median(plain_ms);
  std::printf("tree: %d files, %d folders; mention hits: %zu; plain entries: %zu\n", files,
              TOP_FOLDERS * (1 + SUBFOLDERS), hits, entries);
  std::printf("mention walk (median of %d): %.1f ms\n", ROUNDS, walk);
  std::printf("plain recursive read (median of %d): %.1f ms\n", ROUNDS, plain);
  std::printf("ratio walk/plain: %.2fx (goal: at most 1.5x)\n", walk / plain);

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
