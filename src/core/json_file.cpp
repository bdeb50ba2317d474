#include "core/json_file.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "core/fs_util.h"
#include "core/text.h"

namespace ruzo {
namespace {

namespace fs = std::filesystem;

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

Result<void> write_locked(const fs::path& target, const std::string& text,
                          bool existing_is_broken) {
  if (auto made = create_private_dirs(target.parent_path()); !made) return made;
  // The new content is complete on disk before anything is moved, so a
  // failure leaves the folder as it was.
  auto temp = write_temp_beside(target, text);
  if (!temp) return fail(temp.error());
  if (existing_is_broken) {
    // Keep what the user had: an unparsable settings file may still hold
    // values worth recovering by hand.
    fs::path aside = target;
    aside += ".broken-" + std::to_string(epoch_millis());
    if (std::rename(target.c_str(), aside.c_str()) != 0) {
      int err = errno;
      std::remove(temp->c_str());
      return fail(os_error_text(err));
    }
    std::string line = "[ruzo-vuzuz] " + target.filename().string() +
                       " could not be parsed; moved aside to " + aside.string() + "\n";
    write_all(2, line);
  }
  return rename_over(*temp, target);
}

struct LoadedDocument {
  json doc = json::object();
  bool broken = false;
};

Result<LoadedDocument> load_locked(const fs::path& target) {
  auto content = read_file_if_exists(target);
  if (!content) return fail(content.error());
  LoadedDocument loaded;
  if (!*content) return loaded;
  auto parsed = parse_json(**content);
  if (parsed) {
    loaded.doc = std::move(*parsed);
  } else {
    loaded.broken = true;
  }
  return loaded;
}

}  // namespace

json read_json_file(const fs::path& path) {
  fs::path target = resolved_path(path);
  std::lock_guard lock(file_mutex(target));
  auto loaded = load_locked(target);
  if (!loaded || loaded->broken) return json::object();
  return std::move(loaded->doc);
}

Result<void> update_json_file(const fs::path& path,
                              const std::function<Result<void>(json&)>& edit) {
  fs::path target = resolved_path(path);
  std::lock_guard lock(file_mutex(target));
  // A file that exists but cannot be read is not replaced: its content is
  // unknown and would be lost.
  auto loaded = load_locked(target);
  if (!loaded) return fail(loaded.error());
  json doc = std::move(loaded->doc);
  try {
    if (auto edited = edit(doc); !edited) return edited;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return write_locked(target, dump_pretty(doc), loaded->broken);
}

Result<void> write_json_file(const fs::path& path, const json& doc) {
  fs::path target = resolved_path(path);
  std::string text = dump_pretty(doc);
  std::lock_guard lock(file_mutex(target));
  auto loaded = load_locked(target);
  // An unreadable file is replaced as the caller asked; only a broken one is
  // saved aside first.
  bool broken = loaded && loaded->broken;
  return write_locked(target, text, broken);
}

}  // namespace ruzo
