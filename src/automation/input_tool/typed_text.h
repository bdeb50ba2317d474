#pragma once

// The words of a run as text: numbers, points and lists in a word, and the
// text of a t: word decoded to the characters it types. Pure functions;
// what cannot be read throws a Failure naming the word.

#include <X11/X.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ruzo::input_tool {

long parse_long(std::string_view text, std::string_view word);
std::pair<int, int> parse_point(std::string_view text, std::string_view word);
std::vector<std::string> split_list(std::string_view text);

// One character of a text: its code point and its bytes in the text.
struct Character {
  char32_t cp = 0;
  std::string_view bytes;
};

// UTF-8 to code points; a broken sequence becomes U+FFFD (of one byte).
std::vector<Character> code_points(std::string_view text);

// The key symbol that types `cp`: Return for a newline or CR, Tab for a tab.
KeySym keysym_for(char32_t cp);

// "\:" in a t: word stands for a colon.
std::string unescape_text(std::string_view escaped);

// A control character (C0, DEL, C1) has no key that types it as meant
// (and a terminal would act on it), so a text holding one is refused
// whole. Tab, newline and CR keep
// their keys. Answers the reason, or nothing for a text that can be typed.
std::optional<std::string> refusal(const std::vector<Character>& characters);

}  // namespace ruzo::input_tool
