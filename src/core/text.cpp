/*
 * Text helpers for UTF-8, Base64, percent encoding and OS error messages. decode_at is the shared
 * UTF-8 decoder. trim_ws, to_lower_unicode, is_valid_utf8 and utf8_lossy walk text one sequence at
 * a time with it, and encode writes the lower-cased code points back. base64_with serves both
 * encoders with different alphabets and padding, while base64_decode reads only the standard
 * alphabet through base64_value. The only shared state is the C.UTF-8 locale that utf8_locale
 * creates on first use.
 */
#include "core/text.h"

#include <locale.h>
#include <clocale>
#include <cstring>
#include <cwctype>

namespace ruzo {
namespace {

// Decodes one UTF-8 sequence at `pos`. Returns its length and code point, or
// length 0 when the bytes there are not a valid (shortest-form) sequence.
struct Decoded {
  size_t length = 0;
  char32_t cp = 0;
};

// Precondition: pos < s.size(). A continuation byte or a byte of 0xF8 and above as the lead gives
// length 0. So does an overlong form caught by min, e.g. C0 80 decodes to 0, which is below 0x80.
Decoded decode_at(std::string_view s, size_t pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {1, b0};
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return {};
  }
  // A sequence cut off by the end of the text is invalid.
  if (pos + len > s.size()) return {};
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  // This rejects surrogates and values past U+10FFFF, e.g. F4 90 80 80 decodes to 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {len, cp};
}

// Expects cp <= 0x10FFFF. For example, U+00E9 gives 0xC0|3 = C3, then 0x80|0x29 = A9.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr char BASE64_STD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char BASE64_URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The reserve is the padded length, which bounds the unpadded one as well. For a two-byte tail,
// "Ma" (0x4D 0x61) gives n = 0x4D6100. Its six-bit groups 19, 22 and 4 give "TWE", plus "=" when
// padding is on.
std::string base64_with(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = at(i) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Knows only the standard alphabet, so base64_decode refuses "-" and "_". "=" also gives -1, so
// padding must be stripped before decoding.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Created once, on the first call, and never freed. It stays null if newlocale fails, and then
// to_lower_unicode lower-cases ASCII only.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

}  // namespace

bool is_unicode_ws(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The front loop stops at the first invalid byte or non-space character, so invalid bytes are
// never trimmed.
std::string trim_ws(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    Decoded d = decode_at(text, begin);
    if (d.length == 0 || !is_unicode_ws(d.cp)) break;
    begin += d.length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last sequence.
    size_t start = end - 1;
    // Walks back over at most three continuation bytes. If the sequence found does not end exactly
    // at end, trimming stops. For example, in "a" followed by E3 80 80 (U+3000), start steps from
    // 3 to 1, decodes a three-byte space there and end becomes 1.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    Decoded d = decode_at(text, start);
    if (d.length != end - start || !is_unicode_ws(d.cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Bytes of 0x80 and above are left alone. UTF-8 multi-byte sequences never contain A-Z bytes, so
// they pass intact.
std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The output's byte length can differ from the input's, since a lower-case code point may encode
// in a different number of bytes.
std::string to_lower_unicode(std::string_view text) {
  locale_t loc = utf8_locale();
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    Decoded d = decode_at(text, pos);
    if (d.length == 0) {
      out += text[pos++];
      continue;
    }
    char32_t cp = d.cp;
    // ASCII is mapped without the locale, so it is lower-cased even when the locale could not be
    // made.
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (loc != static_cast<locale_t>(nullptr)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    encode(cp, out);
    pos += d.length;
  }
  return out;
}

// Empty text counts as valid.
bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    Decoded d = decode_at(text, pos);
    if (d.length == 0) return false;
    pos += d.length;
  }
  return true;
}

// Each invalid spot yields one U+FFFD. For example, 61 E3 80 62 fails at E3 because 62 is no
// continuation byte, and 80 is then skipped, giving "a", U+FFFD, "b".
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    Decoded d = decode_at(bytes, pos);
    if (d.length == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
      // A broken sequence counts once: skip its continuation bytes.
      while (pos < bytes.size() && (static_cast<unsigned char>(bytes[pos]) & 0xC0) == 0x80) ++pos;
      continue;
    }
    out.append(bytes.substr(pos, d.length));
    pos += d.length;
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_with(bytes, BASE64_STD, true);
}

std::string base64url_encode(std::string_view bytes) {
  return base64_with(bytes, BASE64_URL, false);
}

// Strips at most two "="; a third is left in place and refused by base64_value. A remainder of 1
// is refused because six bits cannot make a byte.
std::optional<std::string> base64_decode(std::string_view text) {
  size_t len = text.size();
  size_t padding = 0;
  while (len > 0 && text[len - 1] == '=' && padding < 2) {
    --len;
    ++padding;
  }
  // With padding, the whole text must be a multiple of four, so "==" alone is refused. Without
  // padding, remainders of 0, 2 and 3 are accepted.
  if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
  if (len % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    int v = base64_value(text[i]);
    if (v < 0) return std::nullopt;
    // acc is unsigned, so bits shifted out are ones already emitted, and an overflow loses
    // nothing.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero in canonical input.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Works on bytes: every other byte becomes %XX in upper-case hex, e.g. a space gives %20 and the
// UTF-8 bytes C3 A9 give %C3%A9.
std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 0x0F];
    }
  }
  return out;
}

std::string os_error_text(int err) {
  char buffer[256];
  // GNU strerror_r: returns the message, possibly a static string.
  const char* message = strerror_r(err, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(err) + ")";
}

}  // namespace ruzo
