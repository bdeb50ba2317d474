#pragma once

// Short texts that several error messages share. Header-only, since the
// input tool, a program of its own, links none of our libraries.

#include <signal.h>
#include <string.h>

#include <chrono>
#include <string>
#include <string_view>

namespace ruzo {

// "10 s", or "1500 ms" for a span that is not whole seconds.
inline std::string duration_text(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
  return std::to_string(span.count()) + " ms";
}

// "SIGKILL", or "signal 64" for a number without a name.
inline std::string signal_text(int number) {
  if (const char* name = ::sigabbrev_np(number)) return std::string("SIG") + name;
  return "signal " + std::to_string(number);
}

// Where to cut UTF-8 text to at most `limit` bytes without splitting a
// character: `limit` itself, or up to three bytes before it. A character of
// valid UTF-8 has at most three bytes after its first, so three steps back
// reach its start; a longer run of continuation bytes is no text, and
// walking it back would throw the text away.
inline std::size_t utf8_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t keep = limit;
  for (int step = 0;
       step < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++step) {
    --keep;
  }
  return keep;
}

}  // namespace ruzo
