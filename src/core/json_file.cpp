#include "core/json_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/console.h"
#include "core/fs_util.h"
#include "core/text.h"

namespace ruzo {
namespace {

namespace fs = std::filesystem;

constexpr const char* NESTING_LIMIT_TEXT = "设置的嵌套层级超过 128 层，无法保存";

// The path a write really lands on: links resolved, so that the lock and the
// temporary file belong to the file itself (a linked config.json stays linked).
fs::path resolved_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec || resolved.empty()) {
    resolved = fs::absolute(path, ec);
    if (ec) resolved = path;
  }
  return resolved;
}

// One mutex per file for the life of the process; the registry only grows by
// the handful of settings files the program knows.
std::mutex& file_mutex(const fs::path& resolved) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[resolved.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

using StepResult = tl::expected<void, JsonFileFailure>;

StepResult step_failure(JsonFileStep step, std::string text) {
  return tl::unexpected(JsonFileFailure{step, std::move(text)});
}

// The text of a document, or why it cannot be written: one the reader would
// refuse as too deep must not replace a file it can read today.
tl::expected<std::string, JsonFileFailure> serialize(const json& doc) {
  if (json_depth(doc) > JSON_MAX_DEPTH) {
    return tl::unexpected(JsonFileFailure{JsonFileStep::Serialize, NESTING_LIMIT_TEXT});
  }
  return dump_pretty(doc);
}

StepResult write_locked(const fs::path& target, const std::string& text, bool existing_is_broken) {
  if (auto made = create_private_dirs(target.parent_path()); !made)
    return step_failure(JsonFileStep::CreateDir, made.error());
  // The new content is complete on disk before anything is moved, so a
  // failure leaves the folder as it was.
  auto temp = write_temp_beside(target, text);
  if (!temp) return step_failure(JsonFileStep::Write, temp.error());
  if (existing_is_broken) {
    // Keep what the user had: an unparsable settings file may still hold
    // values worth recovering by hand.
    fs::path aside = target;
    aside += ".broken-" + std::to_string(epoch_millis());
    if (std::rename(target.c_str(), aside.c_str()) != 0) {
      int err = errno;
      std::remove(temp->c_str());
      return step_failure(JsonFileStep::Write, os_error_text(err));
    }
    program_console_line(target.filename().string() + " could not be parsed; moved aside to " +
                         aside.string());
  }
  if (auto renamed = rename_over(*temp, target); !renamed)
    return step_failure(JsonFileStep::Write, renamed.error());
  return {};
}

// The version of each settings file whose NUL padding was last reported, so
// that reading the same file again says nothing new.
struct ReportedPadding {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
};

void report_padding(const fs::path& path, size_t nuls) {
  static std::mutex reported_mutex;
  static std::map<std::string, ReportedPadding> reported;
  struct stat st {};
  ReportedPadding version;
  if (::stat(path.c_str(), &st) == 0) {
    version = ReportedPadding{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  }
  {
    std::lock_guard lock(reported_mutex);
    auto [it, inserted] = reported.try_emplace(path.string(), version);
    const ReportedPadding& last = it->second;
    if (!inserted && last.dev == version.dev && last.ino == version.ino &&
        last.size == version.size && last.mtime.tv_sec == version.mtime.tv_sec &&
        last.mtime.tv_nsec == version.mtime.tv_nsec) {
      return;
    }
    it->second = version;
  }
  console_line("[config] " + path.string() + ": " + std::to_string(nuls) +
               " NUL bytes after the settings were padding; they go at the next save");
}

struct LoadedDocument {
  json doc = json::object();
  bool broken = false;
};

Result<LoadedDocument> load_document(const fs::path& target) {
  auto content = read_file_if_exists(target);
  if (!content) return fail(content.error());
  LoadedDocument loaded;
  if (!*content) return loaded;
  auto parsed = parse_settings_file(target, **content);
  if (parsed) {
    loaded.doc = std::move(*parsed);
  } else {
    loaded.broken = true;
  }
  return loaded;
}

// The last document read from each settings file, with what tells that
// version of the file from any later one: a read of an unchanged file is
// answered from memory. The map only grows by the handful of files the
// program knows.
struct CachedDocument {
  struct stat version {};
  json doc;
};

std::mutex g_cache_mutex;
std::map<std::string, CachedDocument> g_cache;

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         same_time(a.st_mtim, b.st_mtim) && same_time(a.st_ctim, b.st_ctim);
}

// A file changed within the last moments could change again without its
// times moving (they are only as fine as the file system keeps them): such
// a version is always read from the disk.
bool settled(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  constexpr time_t kSettledSeconds = 2;
  return now.tv_sec - st.st_mtim.tv_sec > kSettledSeconds &&
         now.tv_sec - st.st_ctim.tv_sec > kSettledSeconds;
}

}  // namespace

Result<json> parse_settings_file(const fs::path& path, std::string_view text) {
  auto parsed = parse_settings_json(text);
  if (!parsed) return fail(parsed.error());
  if (parsed->padding_nuls > 0) report_padding(path, parsed->padding_nuls);
  return std::move(parsed->value);
}

json read_json_file(const fs::path& path) {
  // Writers replace the file in one rename, so a read sees the old text or
  // the new one whole and needs neither the file's lock nor its resolved
  // path (resolving walks and reads every link of the path: most of a read's
  // time for a settings file).
  struct stat version {};
  const bool cacheable =
      ::stat(path.c_str(), &version) == 0 && S_ISREG(version.st_mode) && settled(version);
  if (cacheable) {
    std::lock_guard lock(g_cache_mutex);
    auto it = g_cache.find(path.string());
    if (it != g_cache.end() && same_version(it->second.version, version)) return it->second.doc;
  }
  auto loaded = load_document(path);
  if (!loaded || loaded->broken) return json::object();
  if (cacheable) {
    std::lock_guard lock(g_cache_mutex);
    g_cache[path.string()] = CachedDocument{version, loaded->doc};
  }
  return std::move(loaded->doc);
}

int json_depth(const json& value) {
  // Iterative: a value built in memory has no parser's limit on its depth.
  int deepest = 0;
  std::vector<std::pair<const json*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const json& child : *node) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return deepest;
}

tl::expected<void, JsonFileFailure> update_json_file_by_step(
    const fs::path& path, const std::function<Result<void>(json&)>& edit) {
  fs::path target = resolved_path(path);
  std::lock_guard lock(file_mutex(target));
  // A file that exists but cannot be read is not replaced: its content is
  // unknown and would be lost.
  auto loaded = load_document(target);
  if (!loaded) return step_failure(JsonFileStep::Read, loaded.error());
  json doc = std::move(loaded->doc);
  try {
    if (auto edited = edit(doc); !edited) return step_failure(JsonFileStep::Edit, edited.error());
  } catch (const std::exception& e) {
    return step_failure(JsonFileStep::Edit, e.what());
  }
  auto text = serialize(doc);
  if (!text) return tl::unexpected(text.error());
  return write_locked(target, *text, loaded->broken);
}

std::optional<std::string> config_write_failure_line(const JsonFileFailure& failure) {
  switch (failure.step) {
    case JsonFileStep::Edit:
      return std::nullopt;
    case JsonFileStep::CreateDir:
      return "create config dir failed: " + failure.text;
    case JsonFileStep::Serialize:
      return "serialize config.json failed: " + failure.text;
    case JsonFileStep::Read:
    case JsonFileStep::Write:
      break;
  }
  return "write config.json failed: " + failure.text;
}

Result<void> update_json_file(const fs::path& path,
                              const std::function<Result<void>(json&)>& edit) {
  auto updated = update_json_file_by_step(path, edit);
  if (!updated) return fail(std::move(updated.error().text));
  return {};
}

Result<void> write_json_file(const fs::path& path, const json& doc) {
  fs::path target = resolved_path(path);
  auto text = serialize(doc);
  if (!text) return fail(std::move(text.error().text));
  std::lock_guard lock(file_mutex(target));
  auto loaded = load_document(target);
  // An unreadable file is replaced as the caller asked; only a broken one is
  // saved aside first.
  bool broken = loaded && loaded->broken;
  auto written = write_locked(target, *text, broken);
  if (!written) return fail(std::move(written.error().text));
  return {};
}

}  // namespace ruzo
