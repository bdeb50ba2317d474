#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "core/json_util.h"
#include "core/result.h"

namespace ruzo {

// Reads a JSON settings file whole. A missing, unreadable or unparsable file
// (BOM, trailing text, invalid UTF-8, too deep, a NUL byte that is not
// padding after the value) reads as an empty object.
// Updates replace the file in one rename, so a read never sees a
// half-finished one. A version of the file read before (same file, size and
// times, and not changed within the last seconds) is answered from memory.
// Any thread.
json read_json_file(const std::filesystem::path& path);

// The document of a settings file whose whole text is `text`, read with
// parse_settings_json: NUL bytes after the value are padding a crash left,
// and one console line per version of the file says so ("[config] {path}: N
// NUL bytes after the settings were padding; they go at the next save").
// Every reader of a settings file parses through here. Any thread.
Result<json> parse_settings_file(const std::filesystem::path& path, std::string_view text);

// The one safe read-modify-write of a JSON settings file (config.json in
// either home, plugins.json). Under a process-wide mutex per canonical path:
// reads the document (missing → {}), calls `edit`, writes the result to a
// temporary file in the same folder (0600, exclusive) and renames it over the
// file. The folder is created 0700 when missing. A file that exists but does
// not parse is moved aside to "<name>.broken-<epoch ms>" (one line on
// standard error) and the edit starts from {}; it is never overwritten. When
// `edit` fails (or throws a JSON type error) the file is left unchanged and
// the error is returned. A document deeper than the reader's nesting limit is
// refused ("设置的嵌套层级超过 128 层，无法保存") and
// nothing is written. OS failures come back as os_error_text. Any thread;
// never call it from the GTK thread (it does disk work and may wait).
Result<void> update_json_file(const std::filesystem::path& path,
                              const std::function<Result<void>(json&)>& edit);

// The step of an update that failed, for callers that report each step in
// its own words.
enum class JsonFileStep {
  Read,       // the existing file could not be read
  Edit,       // the edit refused
  CreateDir,  // the folder could not be created
  Serialize,  // the document could not be written as text the reader accepts
  Write,      // the temporary file, moving a broken file aside, or the rename
};
struct JsonFileFailure {
  JsonFileStep step;
  std::string text;
};

// update_json_file, telling which step failed.
tl::expected<void, JsonFileFailure> update_json_file_by_step(
    const std::filesystem::path& path, const std::function<Result<void>(json&)>& edit);

// The start-up repairs' report of a failed config.json update: "create config
// dir failed: {}", "serialize config.json failed: {}" or "write config.json
// failed: {}" (an unreadable file counts as a failed write); nothing for a
// refused edit.
std::optional<std::string> config_write_failure_line(const JsonFileFailure& failure);

// The deepest nesting of arrays and objects in `value` (a scalar is 0, `[]`
// is 1). A document deeper than JSON_MAX_DEPTH cannot be read back, so no
// writer here produces one. Any thread.
int json_depth(const json& value);

// Same, for edits that cannot fail on their own (a callable returning void).
template <class Edit>
requires std::is_void_v<std::invoke_result_t<Edit&, json&>> Result<void> update_json_file(
    const std::filesystem::path& path, Edit&& edit) {
  return update_json_file(path,
                          std::function<Result<void>(json&)>([&edit](json& doc) -> Result<void> {
                            edit(doc);
                            return {};
                          }));
}

// Writes `doc` whole (pretty) through the same lock, temp file and rename;
// an unparsable existing file is moved aside first. The same nesting limit
// holds.
Result<void> write_json_file(const std::filesystem::path& path, const json& doc);

}  // namespace ruzo
