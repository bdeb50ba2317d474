#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ruzo {

// Creates `dir` and every missing ancestor with mode 0700 (existing folders
// are left as they are). Fails with os_error_text. Any thread.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// Writes all of `data`, retrying short writes and EINTR. False on failure.
bool write_all(int fd, std::string_view data);

// Reads a whole file. nullopt when it does not exist; an error text
// (os_error_text) when it exists but cannot be read.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// Writes `data` to a new temporary file (0600, created exclusively) beside
// `target`, flushes it and renames it over `target`. Fails with os_error_text;
// the temporary file is removed on failure.
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view data);

// The two halves of replace_file_atomically, for callers that must do
// something between them: the flushed temporary file, then the rename (which
// removes the temporary file when it fails).
Result<std::filesystem::path> write_temp_beside(const std::filesystem::path& target,
                                                std::string_view data);
Result<void> rename_over(const std::filesystem::path& temp, const std::filesystem::path& target);

// Whether `path` is a regular file / a folder (links followed); any error
// reads as no. Any thread.
bool is_file(const std::filesystem::path& path);
bool is_dir(const std::filesystem::path& path);

// Milliseconds since the epoch, for file-name suffixes and log entries.
uint64_t epoch_millis();

}  // namespace ruzo
