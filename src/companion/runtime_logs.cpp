/*
 * Lists and tails the text logs in the logs folder under HOME. list_runtime_logs reads the folder
 * on each call and keeps the regular files whose names end in .log or .txt, sorted by the raw
 * bytes of the names. read_runtime_log resolves both the folder and the requested path and rejects
 * a target outside the folder. It opens the file through open_confined, clamps the line count and
 * hands the descriptor to tail_of_file. tail_of_file reads backwards in chunks of at most 64 KiB,
 * up to a byte budget.
 */
#include "companion/runtime_logs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "companion/confined_files.h"
#include "core/env.h"
#include "core/text.h"

namespace ruzo::companion {

namespace {

constexpr std::string_view OUTSIDE_LOGS = "只能读取 ~/.ruzo-vuzuz/logs 下的日志";
constexpr uint64_t TAIL_CHUNK = 64 * 1024;

// Only HOME is read here; there is no fallback variable.
Result<std::string> logs_folder_text() {
  std::optional<std::string> home = env_text("HOME");
  if (!home) return fail("HOME not set");
  return *home + "/.ruzo-vuzuz/logs";
}

// The match is case-sensitive, so "app.LOG" is not listed.
bool is_log_name(std::string_view name) {
  return name.ends_with(".log") || name.ends_with(".txt");
}

// CR LF line ends become LF; a CR anywhere else stays.
std::string without_carriage_returns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // For example, "a\r\nb\rc" becomes "a\nb\rc".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

Result<std::vector<RuntimeLogFile>> list_runtime_logs() {
  auto folder = logs_folder_text();
  if (!folder) return fail(folder.error());
  struct stat info {};
  // A missing folder, or a path that is not a folder, gives an empty list rather than an error.
  if (::stat(folder->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::vector<RuntimeLogFile>{};
  }
  auto names = list_folder(*folder);
  if (!names) return fail(names.error());

  // Sorting uses the raw name, because the name shown to the user has gone through utf8_lossy and
  // may differ from it.
  std::vector<std::pair<std::string, RuntimeLogFile>> found;
  for (const ListedName& listed : *names) {
    if (!is_log_name(listed.name)) continue;
    const std::string path = *folder + "/" + listed.name;
    // stat follows symbolic links, so a link to a regular file is listed with the size of its
    // target. An entry that cannot be stat'ed is skipped.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    found.emplace_back(listed.name, RuntimeLogFile{utf8_lossy(listed.name), utf8_lossy(path),
                                                   static_cast<uint64_t>(info.st_size)});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RuntimeLogFile> files;
  files.reserve(found.size());
  for (auto& item : found) files.push_back(std::move(item.second));
  return files;
}

Result<LogTail> tail_of_file(int fd, uint64_t size, uint64_t lines, uint64_t max_bytes) {
  LogTail tail;
  // An empty file gives empty content that is not truncated. lines == 0 on a non-empty file gives
  // empty content marked truncated.
  if (size == 0 || lines == 0) {
    tail.truncated = size > 0;
    return tail;
  }
  // A line feed at the very end closes the last line without opening another.
  auto last = read_at(fd, size - 1, 1);
  if (!last) return fail(last.error());
  const bool closed = *last == "\n";
  // For example, "a\nb\n" has size 4 and end 3, so the final line feed does not count as the start
  // of a new line.
  const uint64_t end = closed ? size - 1 : size;

  // Backwards from the end, chunk by chunk, until the line feed before the
  // first answered line (the file then holds more lines), the start, or
  // `max_bytes` read: a file without line feeds must not be loaded whole.
  std::vector<std::string> chunks;
  uint64_t position = end;
  uint64_t line_feeds = 0;
  size_t first_chunk_start = 0;
  bool bounded = false;
  while (position > 0) {
    // end - position is the number of bytes read so far. With a 4 MiB max_bytes and 4 MiB already
    // read, the budget is 0 and the loop stops as bounded.
    const uint64_t budget = max_bytes - std::min(max_bytes, end - position);
    if (budget == 0) {
      bounded = true;
      break;
    }
    const uint64_t step = std::min(TAIL_CHUNK, budget);
    const uint64_t chunk_start = position > step ? position - step : 0;
    auto chunk = read_at(fd, chunk_start, position - chunk_start);
    if (!chunk) return fail(chunk.error());
    // A short read would leave a gap in the text, so it fails as an I/O error.
    if (chunk->size() != position - chunk_start) return fail(os_error_text(EIO));
    position = chunk_start;
    size_t index = chunk->size();
    bool found = false;
    while (index > 0) {
      --index;
      if ((*chunk)[index] == '\n' && ++line_feeds == lines) {
        found = true;
        break;
      }
    }
    chunks.push_back(std::move(*chunk));
    if (found) {
      first_chunk_start = index + 1;
      tail.truncated = true;
      break;
    }
  }

  std::string text;
  // Chunks were pushed newest first. Walking them in reverse gives file order, and only the
  // earliest chunk is cut at first_chunk_start.
  for (auto chunk = chunks.rbegin(); chunk != chunks.rend(); ++chunk) {
    text.append(chunk == chunks.rbegin() ? std::string_view(*chunk).substr(first_chunk_start)
                                         : std::string_view(*chunk));
  }
  bool cut_inside_line = false;
  if (bounded) {
    // The bytes read begin inside a line: answer the whole lines after it,
    // or, when one line fills them all, its end from a character boundary,
    // marked as cut.
    tail.truncated = true;
    const size_t line_feed = text.find('\n');
    size_t start = line_feed != std::string::npos ? line_feed + 1 : 0;
    if (line_feed == std::string::npos) {
      cut_inside_line = true;
      // At most three continuation bytes (10xxxxxx) are skipped. No UTF-8 character has more, so
      // the text then starts on a character boundary.
      while (start < text.size() && start < 3 &&
             (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        ++start;
      }
    }
    text.erase(0, start);
  }
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  // For a file ending in "x\r\n", the text is "x\r". The lone CR has no LF after it, so
  // without_carriage_returns would keep it; this line drops it.
  if (closed && text.ends_with('\r')) text.pop_back();
  tail.content = without_carriage_returns(text);
  if (cut_inside_line) tail.content.insert(0, LOG_CUT_MARKER);
  return tail;
}

Result<RuntimeLogContent> read_runtime_log(std::string_view path,
                                           std::optional<uint64_t> tail_lines) {
  auto folder_text = logs_folder_text();
  if (!folder_text) return fail(folder_text.error());
  // Both paths are resolved before is_within compares them, so the check works on resolved paths,
  // not on the text the caller passed.
  auto folder = canonical_path(*folder_text);
  if (!folder) return fail("logs dir: " + folder.error());
  auto target = canonical_path(trim_ws(path));
  if (!target) return fail("log path: " + target.error());
  if (!is_within(*folder, *target)) return fail(std::string(OUTSIDE_LOGS));

  auto file = open_confined(*target, *folder, OUTSIDE_LOGS);
  if (!file) return fail(file.error());
  // A directory fails with the EISDIR text. Any other non-regular file, such as a FIFO or a
  // device, fails with the EINVAL text.
  if (S_ISDIR(file->info.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(file->info.st_mode)) return fail(os_error_text(EINVAL));

  // A missing count gives 400, 10 becomes 50 and 5000 becomes 2000.
  const uint64_t lines = std::clamp(tail_lines.value_or(LOG_TAIL_DEFAULT_LINES), LOG_TAIL_MIN_LINES,
                                    LOG_TAIL_MAX_LINES);
  auto tail = tail_of_file(file->handle.get(), static_cast<uint64_t>(file->info.st_size), lines);
  if (!tail) return fail(tail.error());

  // A path whose last component is empty is named "log".
  const std::string_view name = final_component(*target);
  return RuntimeLogContent{name.empty() ? std::string("log") : utf8_lossy(name),
                           std::move(tail->content), tail->truncated};
}

}  // namespace ruzo::companion
