#include "companion/events.h"

#include <unistd.h>

#include <string>

namespace ruzo::companion {

void log_to_stderr(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // One write per line keeps lines of different threads apart.
  size_t offset = 0;
  while (offset < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + offset, text.size() - offset);
    if (n <= 0) {
      return;
    }
    offset += static_cast<size_t>(n);
  }
}

void emit_safely(const EmitFn& emit, std::string_view event, const nlohmann::json& payload) {
  if (!emit) {
    return;
  }
  try {
    emit(event, payload);
  } catch (...) {
    // A window that cannot take the event loses only that event.
  }
}

}  // namespace ruzo::companion
