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
// The most bytes a tail reads from the end of a log.
inline constexpr uint64_t LOG_TAIL_MAX_BYTES = 4u * 1024u * 1024u;
// Put before an answered line whose beginning lay beyond LOG_TAIL_MAX_BYTES.
inline constexpr std::string_view LOG_CUT_MARKER = "…（内容已截断）\n\n";

// Command `list_runtime_logs`: the regular files ending in ".log" or ".txt"
// (exactly) with their sizes, by byte order of their names; an empty list
// when the folder is missing.
Result<std::vector<RuntimeLogFile>> list_runtime_logs();

// Command `read_runtime_log`: the last `tail_lines` lines (absent 400, within
// 50..2000) of a file inside the folder, CR LF read as a line end. Only the
// answered lines are read from the file and tested for UTF-8, from at most
// LOG_TAIL_MAX_BYTES of its end (see tail_of_file).
Result<RuntimeLogContent> read_runtime_log(std::string_view path,
                                           std::optional<uint64_t> tail_lines);

struct LogTail {
  std::string content;
  bool truncated = false;
};

// The last `lines` lines of the file behind `fd` (`size` bytes), joined with
// line feeds, and whether the file holds more. Reads backwards from the end,
// no further than the start of the first answered line and no more than
// `max_bytes`: when that bound comes first, the answer holds the whole lines
// after the first line feed read and is marked `truncated`; when one line
// fills the bound, its last part (from a character boundary) follows
// LOG_CUT_MARKER. Failures: the system's text, "stream did not contain valid
// UTF-8".
Result<LogTail> tail_of_file(int fd, uint64_t size, uint64_t lines,
                             uint64_t max_bytes = LOG_TAIL_MAX_BYTES);

}  // namespace ruzo::companion
