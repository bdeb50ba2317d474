#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/result.h"

namespace ruzo::companion {

// The text logs of the program and its services in "{HOME}/.ruzo-vuzuz/logs"
// (HOME only), for the log viewer. Read anew on every call, never written.
// Every function: any thread except the GTK thread.

inline constexpr uint64_t LOG_TAIL_DEFAULT_LINES = 400;
inline constexpr uint64_t LOG_TAIL_MIN_LINES = 50;
inline constexpr uint64_t LOG_TAIL_MAX_LINES = 2000;

// Command `list_runtime_logs`: the regular files ending in ".log" or ".txt"
// (exactly) with their sizes, by byte order of their names; an empty list
// when the folder is missing.
Result<std::vector<RuntimeLogFile>> list_runtime_logs();

// Command `read_runtime_log`: the last `tail_lines` lines (absent 400, within
// 50..2000) of a file inside the folder, CR LF read as a line end. Only the
// answered lines are read from the file and tested for UTF-8.
Result<RuntimeLogContent> read_runtime_log(std::string_view path,
                                           std::optional<uint64_t> tail_lines);

struct LogTail {
  std::string content;
  bool truncated = false;
};

// The last `lines` lines of the file behind `fd` (`size` bytes), joined with
// line feeds, and whether the file holds more. Reads backwards from the end,
// no further than the start of the first answered line. Failures: the
// system's text, "stream did not contain valid UTF-8".
Result<LogTail> tail_of_file(int fd, uint64_t size, uint64_t lines);

}  // namespace ruzo::companion
