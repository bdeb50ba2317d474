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

// A name another program chose (a window's title), fit to stand in an
// error message: valid UTF-8 only (undecodable bytes dropped), without
// control characters (C0, DEL, C1, line and paragraph separators, bidi
// controls), at most `characters` characters, cut between two of them
// with an ellipsis, in double quotes; a double quote inside becomes a
// single one, so the quotes still show where the name ends.
inline std::string quoted_name(std::string_view text, std::size_t characters = 40) {
  std::string out = "\"";
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
      length = 1;
      cp = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07;
    }
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no text.
    valid = valid && !(length == 3 && cp < 0x800) && !(length == 4 && cp < 0x10000) &&
            !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
    if (!valid) {
      ++i;
      continue;
    }
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
                         (cp >= 0x200E && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
                         (cp >= 0x2066 && cp <= 0x2069);
    if (!control) {
      if (kept == characters) {
        out += "\u2026";
        break;
      }
      if (cp == '"') {
        out += '\'';
      } else {
        out.append(text.substr(i, length));
      }
      ++kept;
    }
    i += length;
  }
  return out + "\"";
}

}  // namespace ruzo
