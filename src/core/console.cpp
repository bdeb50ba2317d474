#include "core/console.h"

#include <unistd.h>

#include <string>

#include "core/fs_util.h"

namespace ruzo {

void write_line(int fd, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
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
