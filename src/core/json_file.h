#pragma once

#include <filesystem>
#include <functional>
#include <type_traits>

#include "core/json_util.h"
#include "core/result.h"

namespace ruzo {

// Reads a JSON settings file whole. A missing, unreadable or unparsable file
// (BOM, trailing text, invalid UTF-8, too deep) reads as an empty object.
// Takes the file's mutex, so it never sees a half-finished update. Any thread.
json read_json_file(const std::filesystem::path& path);

// The one safe read-modify-write of a JSON settings file (config.json in
// either home, plugins.json). Under a process-wide mutex per canonical path:
// reads the document (missing → {}), calls `edit`, writes the result to a
// temporary file in the same folder (0600, exclusive) and renames it over the
// file. The folder is created 0700 when missing. A file that exists but does
// not parse is moved aside to "<name>.broken-<epoch ms>" (one line on
// standard error) and the edit starts from {}; it is never overwritten. When
// `edit` fails (or throws a JSON type error) the file is left unchanged and
// the error is returned. OS failures come back as os_error_text. Any thread;
// never call it from the GTK thread (it does disk work and may wait).
Result<void> update_json_file(const std::filesystem::path& path,
                              const std::function<Result<void>(json&)>& edit);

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
// an unparsable existing file is moved aside first.
Result<void> write_json_file(const std::filesystem::path& path, const json& doc);

}  // namespace ruzo
