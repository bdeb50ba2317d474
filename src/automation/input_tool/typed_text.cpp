/*
 * Parses numbers, points and comma lists from command words, and decodes UTF-8 text into Character
 * entries that keep each code point's source bytes. keysym_for maps one point to a keysym, and
 * refusal checks the decoded points before anything is typed. Bad input throws Failure naming the
 * word.
 */
#include "automation/input_tool/typed_text.h"

#include <X11/keysym.h>

#include <cstddef>
#include <cstdio>

#include "automation/input_tool/failure.h"

namespace ruzo::input_tool {

long parse_long(std::string_view text, std::string_view word) {
  if (text.empty()) throw Failure{"bad number in " + std::string(word)};
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  // A lone "-" or "+" is no number.
  if (i == text.size()) throw Failure{"bad number in " + std::string(word)};
  long value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') throw Failure{"bad number in " + std::string(word)};
    // This is checked before each digit is added, so the result stays at most 1000000009:
    // "1000000009" parses, while "1000000010" throws, since 100000001 stands before its last
    // digit.
    if (value > 100000000) throw Failure{"number out of range in " + std::string(word)};
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::pair<int, int> parse_point(std::string_view text, std::string_view word) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) throw Failure{"expected X,Y in " + std::string(word)};
  return {static_cast<int>(parse_long(text.substr(0, comma), word)),
          static_cast<int>(parse_long(text.substr(comma + 1), word))};
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    // Empty items are dropped: "a,,b," gives a and b, and an empty text gives no parts.
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::vector<Character> code_points(std::string_view text) {
  std::vector<Character> out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
    // 11110xxx gives 4. A stray continuation byte, any other byte or a sequence cut off by the
    // text's end becomes U+FFFD for that one byte, and decoding resumes at the next.
    int length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + static_cast<size_t>(length) > text.size()) {
      out.push_back({0xFFFD, text.substr(i, 1)});
      ++i;
      continue;
    }
    // 0x7F >> length keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3 and 0x07 for
    // 4.
    char32_t cp = length == 1 ? b : b & (0x7F >> length);
    bool valid = true;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((next & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (!valid) {
      out.push_back({0xFFFD, text.substr(i, 1)});
      ++i;
      continue;
    }
    out.push_back({cp, text.substr(i, static_cast<size_t>(length))});
    i += static_cast<size_t>(length);
  }
  return out;
}

KeySym keysym_for(char32_t cp) {
  if (cp == '\n' || cp == '\r') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<KeySym>(cp);
  // Latin-1 printables are their own keysyms; anything else goes to the Unicode keysym range, so
  // U+20AC becomes 0x10020AC.
  return static_cast<KeySym>(0x01000000 | cp);
}

std::string unescape_text(std::string_view escaped) {
  std::string text;
  for (size_t i = 0; i < escaped.size(); ++i) {
    // Only a backslash before a colon escapes: "a\:b" gives a:b, and any other backslash stays as
    // it is.
    if (escaped[i] == '\\' && i + 1 < escaped.size() && escaped[i + 1] == ':') {
      text += ':';
      ++i;
    } else {
      text += escaped[i];
    }
  }
  return text;
}

std::optional<std::string> refusal(const std::vector<Character>& characters) {
  for (const Character& character : characters) {
    const char32_t cp = character.cp;
    // C1 as C0: a terminal acts on U+0085 (a new line) or U+009B (a
    // control sequence) where it takes them as characters.
    if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || (cp >= 0x7F && cp <= 0x9F)) {
      char name[16];
      // The first control character found is the one named, as U+001B or U+0085.
      std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(cp));
      return std::string("the text holds the control character ") + name +
             ", which cannot be typed";
    }
  }
  return std::nullopt;
}

}  // namespace ruzo::input_tool
