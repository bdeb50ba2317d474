#include "services/stderr_log.h"

#include <unistd.h>

#include <string>

namespace ruzo::services {

void stderr_line(std::string_view message) {
  std::string line = "[ruzo-vuzuz] ";
  line += message;
  line += '\n';
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n <= 0) break;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace ruzo::services
