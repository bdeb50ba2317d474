#include "core/console.h"

#include <limits.h>
#include <unistd.h>

#include <string>

#include "core/fs_util.h"
#include "core/short_texts.h"

namespace ruzo {

namespace {

// The most one line's write may hold, its line feed included: below the size
// a pipe keeps whole.
constexpr size_t MAX_WRITE = PIPE_BUF - 1;

std::string cut_marker(size_t left_out) {
  return "\u2026 [cut " + std::to_string(left_out) + " bytes]";
}

}  // namespace

void write_line(int fd, std::string_view line) {
  std::string whole;
  if (line.size() + 1 <= MAX_WRITE) {
    whole.reserve(line.size() + 1);
    whole.append(line);
  } else {
    // The marker is sized for the most that could be left out, so the kept
    // part plus the real marker always fits.
    const size_t keep = utf8_cut(line, MAX_WRITE - 1 - cut_marker(line.size()).size());
    whole.reserve(MAX_WRITE);
    whole.append(line.substr(0, keep));
    whole += cut_marker(line.size() - keep);
  }
  whole += '\n';
  // Only a short write makes a second write, and only of the rest.
  (void)write_all(fd, whole);
}

void console_line(std::string_view line) {
  write_line(STDERR_FILENO, line);
}

void program_console_line(std::string_view text) {
  std::string line = "[ruzo-vuzuz] ";
  line.append(text);
  console_line(line);
}

}  // namespace ruzo
