// The input tool of the input bridge on X11: a small program that takes the
// command words the bridge sends and performs them through the XTest
// extension. One run performs its words in order and exits 0, or writes
// the reason to standard error and exits 1 at the first word it cannot do.
//
//   -w MS      wait MS milliseconds after every word
//   w:MS       wait MS milliseconds
//   m:X,Y      move the pointer
//   c:X,Y      move and click the left button
//   dd:X,Y     move and press the left button
//   rd:X,Y     move and press the right button
//   md:X,Y     move and press the middle button
//   du:X,Y     move and release the buttons this run pressed (left if none)
//   kd:A,B     press modifier keys (cmd, alt, ctrl, shift, fn)
//   ku:A,B     release modifier keys
//   kp:NAME    press and release a named key (return, esc, arrow-up, f5, ...)
//   t:TEXT     type TEXT; "\:" stands for a colon
//   p          print the pointer position as "X,Y"
//
// `cmd` is the Super key here; `fn` has no key of its own and is skipped.
// A button or modifier pressed in one run is released when that run ends,
// so a press and its release belong in one run.
//
// Typing: a character the keyboard map holds is typed with its key (Shift
// for the second level). Any other character is lent a spare keycode, one
// the map leaves empty. A client looks a keycode up when it handles the
// event, which may be well after the press, so a lent keycode keeps its
// character until the clients can have read it: the text is typed in
// stretches that need no more characters than there are spare keycodes,
// each distinct character of a stretch on a keycode of its own, and before
// a keycode is lent to another character (or given back when the run ends)
// the server is synced and the clients get time to handle what was typed
// (CATCH_UP, and more for every character typed since they last had it,
// up to the last one on a lent keycode).
// A text that needs a spare keycode where the map has none fails before
// anything is typed.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Failure {
  std::string text;
};

class DisplayConnection {
 public:
  DisplayConnection() : m_display(XOpenDisplay(nullptr)) {}
  ~DisplayConnection() {
    if (m_display != nullptr) XCloseDisplay(m_display);
  }
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;
  Display* get() const { return m_display; }

 private:
  Display* m_display;
};

void pause_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

long parse_long(std::string_view text, std::string_view word) {
  if (text.empty()) throw Failure{"bad number in " + std::string(word)};
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) throw Failure{"bad number in " + std::string(word)};
  long value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') throw Failure{"bad number in " + std::string(word)};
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
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// One character of a text: its code point and its bytes in the text.
struct Character {
  char32_t cp = 0;
  std::string_view bytes;
};

// UTF-8 to code points; a broken sequence becomes U+FFFD (of one byte).
std::vector<Character> code_points(std::string_view text) {
  std::vector<Character> out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    int length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + static_cast<size_t>(length) > text.size()) {
      out.push_back({0xFFFD, text.substr(i, 1)});
      ++i;
      continue;
    }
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
  return static_cast<KeySym>(0x01000000 | cp);
}

// How long the clients get to handle the keys typed so far before a keycode
// they may still have to look up is lent to another character or given
// back. A toolkit looks a key up only when its main loop reaches the event,
// one event per iteration, so the time grows with the keys queued before
// it. With the program's own window, a sanitizer build on a machine at load
// 25, 50 ms and half a millisecond per character typed were enough; the
// allowance per character here is four times that.
constexpr std::chrono::milliseconds CATCH_UP{50};
constexpr std::chrono::microseconds CATCH_UP_PER_CHARACTER{2000};

// One key press that produces a character: the keycode, with Shift or not.
struct Press {
  KeyCode code = 0;
  bool shifted = false;
};

// The keyboard map as it stood when the run first typed: the key of every
// character the map holds (first level before second, lowest keycode
// first) and the keycodes it leaves empty. It is read once, so a character
// this run has lent a keycode to never counts as one the map holds.
class KeyboardMap {
 public:
  explicit KeyboardMap(Display* display) {
    int min_code = 0;
    int max_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    int per_code = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code),
                                      max_code - min_code + 1, &per_code);
    if (map == nullptr) throw Failure{"cannot read the keyboard map"};
    const auto row = [&](int code) {
      return map + static_cast<ptrdiff_t>(code - min_code) * per_code;
    };
    for (int level = 0; level < std::min(per_code, 2); ++level) {
      for (int code = min_code; code <= max_code; ++code) {
        const KeySym sym = row(code)[level];
        if (sym != NoSymbol) m_keys.emplace(sym, Press{static_cast<KeyCode>(code), level == 1});
      }
    }
    // Lent from the highest keycode down.
    for (int code = max_code; code >= min_code; --code) {
      if (std::all_of(row(code), row(code) + per_code,
                      [](KeySym sym) { return sym == NoSymbol; })) {
        m_spare_codes.push_back(static_cast<KeyCode>(code));
      }
    }
    XFree(map);
  }

  std::optional<Press> key_for(KeySym sym) const {
    const auto found = m_keys.find(sym);
    if (found == m_keys.end()) return std::nullopt;
    return found->second;
  }

  const std::vector<KeyCode>& spare_codes() const { return m_spare_codes; }

 private:
  std::map<KeySym, Press> m_keys;
  std::vector<KeyCode> m_spare_codes;
};

// The spare keycodes and the character each one is lent to. A keycode is
// never lent anew, nor given back, before the clients have had time for the
// keys typed with it.
class SpareKeys {
 public:
  SpareKeys(Display* display, std::vector<KeyCode> codes)
      : m_display(display), m_codes(std::move(codes)), m_lent(m_codes.size(), NoSymbol) {}
  SpareKeys(const SpareKeys&) = delete;
  SpareKeys& operator=(const SpareKeys&) = delete;

  size_t size() const { return m_codes.size(); }

  // The keycode of each of `wanted` (distinct, at most size() of them), in
  // that order. A keycode already lent to a wanted character keeps it;
  // the others are lent, empty ones first.
  std::vector<KeyCode> lend(const std::vector<KeySym>& wanted) {
    std::vector<KeyCode> codes(wanted.size(), 0);
    std::vector<bool> kept(m_codes.size(), false);
    for (size_t w = 0; w < wanted.size(); ++w) {
      for (size_t k = 0; k < m_codes.size(); ++k) {
        if (m_lent[k] == wanted[w]) {
          codes[w] = m_codes[k];
          kept[k] = true;
        }
      }
    }
    std::vector<size_t> free;
    for (size_t k = 0; k < m_codes.size(); ++k) {
      if (!kept[k] && m_lent[k] == NoSymbol) free.push_back(k);
    }
    for (size_t k = 0; k < m_codes.size(); ++k) {
      if (!kept[k] && m_lent[k] != NoSymbol) free.push_back(k);
    }
    std::vector<std::pair<size_t, KeySym>> changes;
    bool reused = false;
    for (size_t w = 0, next = 0; w < wanted.size(); ++w) {
      if (codes[w] != 0) continue;
      const size_t k = free.at(next++);
      reused = reused || m_lent[k] != NoSymbol;
      changes.emplace_back(k, wanted[w]);
      codes[w] = m_codes[k];
    }
    if (reused) catch_up();
    for (const auto& [k, sym] : changes) remap(k, sym);
    XSync(m_display, False);
    return codes;
  }

  // Counts one more character typed since the clients last caught up;
  // `with_lent_key` when it was typed with a lent keycode. Keys typed after
  // the last lent one need no time before a lent keycode changes.
  void count_typed(bool with_lent_key) {
    ++m_typed;
    if (with_lent_key) m_typed_to_last_lent = m_typed;
  }

  // Empties every lent keycode again, as the map was before the run.
  void give_back() {
    if (std::ranges::all_of(m_lent, [](KeySym sym) { return sym == NoSymbol; })) return;
    catch_up();
    for (size_t k = 0; k < m_codes.size(); ++k) {
      if (m_lent[k] != NoSymbol) remap(k, NoSymbol);
    }
    XSync(m_display, False);
  }

 private:
  void catch_up() {
    XSync(m_display, False);
    std::this_thread::sleep_for(CATCH_UP +
                                CATCH_UP_PER_CHARACTER * static_cast<long>(m_typed_to_last_lent));
    m_typed = 0;
    m_typed_to_last_lent = 0;
  }

  void remap(size_t k, KeySym sym) {
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(m_display, m_codes[k], 2, syms, 1);
    m_lent[k] = sym;
  }

  Display* m_display;
  std::vector<KeyCode> m_codes;
  std::vector<KeySym> m_lent;
  size_t m_typed = 0;
  size_t m_typed_to_last_lent = 0;
};

class Tool {
 public:
  explicit Tool(Display* display) : m_display(display) {}

  ~Tool() {
    // Nothing stays held when a run fails half-way.
    for (unsigned button : m_pressed_buttons) XTestFakeButtonEvent(m_display, button, False, 0);
    for (KeyCode code : m_held_keys) XTestFakeKeyEvent(m_display, code, False, 0);
    if (m_spare) m_spare->give_back();
    XSync(m_display, False);
  }
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  void run(std::string_view word) {
    const size_t colon = word.find(':');
    const std::string_view verb = word.substr(0, colon);
    const std::string_view rest =
        colon == std::string_view::npos ? std::string_view() : word.substr(colon + 1);
    if (word == "p") {
      print_position();
    } else if (colon == std::string_view::npos) {
      throw Failure{"unknown command: " + std::string(word)};
    } else if (verb == "w") {
      pause_ms(parse_long(rest, word));
    } else if (verb == "m") {
      move(parse_point(rest, word));
    } else if (verb == "c") {
      move(parse_point(rest, word));
      XTestFakeButtonEvent(m_display, 1, True, 0);
      XTestFakeButtonEvent(m_display, 1, False, 0);
    } else if (verb == "dd" || verb == "rd" || verb == "md") {
      move(parse_point(rest, word));
      const unsigned button = verb == "dd" ? 1 : verb == "rd" ? 3 : 2;
      XTestFakeButtonEvent(m_display, button, True, 0);
      m_pressed_buttons.push_back(button);
    } else if (verb == "du") {
      move(parse_point(rest, word));
      if (m_pressed_buttons.empty()) m_pressed_buttons.push_back(1);
      for (unsigned button : m_pressed_buttons) XTestFakeButtonEvent(m_display, button, False, 0);
      m_pressed_buttons.clear();
    } else if (verb == "kd" || verb == "ku") {
      for (const std::string& name : split_list(rest)) modifier(name, verb == "kd");
    } else if (verb == "kp") {
      tap(keycode_for_name(rest));
    } else if (verb == "t") {
      type(rest);
    } else {
      throw Failure{"unknown command: " + std::string(word)};
    }
    XSync(m_display, False);
  }

 private:
  void move(std::pair<int, int> at) {
    XTestFakeMotionEvent(m_display, -1, at.first, at.second, 0);
  }

  void print_position() {
    Window root = DefaultRootWindow(m_display);
    Window root_return = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(m_display, root, &root_return, &child, &x, &y, &wx, &wy, &mask)) {
      throw Failure{"pointer is on another screen"};
    }
    std::printf("%d,%d\n", x, y);
    std::fflush(stdout);
  }

  KeyCode code_of(KeySym sym, std::string_view name) {
    const KeyCode code = XKeysymToKeycode(m_display, sym);
    if (code == 0) throw Failure{"no key for " + std::string(name)};
    return code;
  }

  void modifier(const std::string& name, bool down) {
    static const std::map<std::string, KeySym, std::less<>> MODIFIER_KEYS = {
        {"cmd", XK_Super_L}, {"alt", XK_Alt_L}, {"ctrl", XK_Control_L}, {"shift", XK_Shift_L}};
    if (name == "fn") return;
    const auto found = MODIFIER_KEYS.find(name);
    if (found == MODIFIER_KEYS.end()) throw Failure{"unknown modifier: " + name};
    const KeyCode code = code_of(found->second, name);
    XTestFakeKeyEvent(m_display, code, down ? True : False, 0);
    if (down) {
      m_held_keys.push_back(code);
    } else {
      std::erase(m_held_keys, code);
    }
  }

  KeyCode keycode_for_name(std::string_view name) {
    static const std::map<std::string, KeySym, std::less<>> NAMED = {
        {"arrow-down", XK_Down}, {"arrow-left", XK_Left},   {"arrow-right", XK_Right},
        {"arrow-up", XK_Up},     {"delete", XK_BackSpace},  {"end", XK_End},
        {"enter", XK_Return},    {"return", XK_Return},     {"esc", XK_Escape},
        {"escape", XK_Escape},   {"fwd-delete", XK_Delete}, {"home", XK_Home},
        {"page-down", XK_Next},  {"page-up", XK_Prior},     {"space", XK_space},
        {"tab", XK_Tab},         {"f1", XK_F1},             {"f2", XK_F2},
        {"f3", XK_F3},           {"f4", XK_F4},             {"f5", XK_F5},
        {"f6", XK_F6},           {"f7", XK_F7},             {"f8", XK_F8},
        {"f9", XK_F9},           {"f10", XK_F10},           {"f11", XK_F11},
        {"f12", XK_F12},
    };
    const auto found = NAMED.find(name);
    if (found == NAMED.end()) throw Failure{"unknown key: " + std::string(name)};
    return code_of(found->second, name);
  }

  void tap(KeyCode code) {
    XTestFakeKeyEvent(m_display, code, True, 0);
    XTestFakeKeyEvent(m_display, code, False, 0);
  }

  void type(std::string_view escaped) {
    std::string text;
    for (size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == '\\' && i + 1 < escaped.size() && escaped[i + 1] == ':') {
        text += ':';
        ++i;
      } else {
        text += escaped[i];
      }
    }
    const std::vector<Character> characters = code_points(text);
    std::vector<KeySym> syms;
    syms.reserve(characters.size());
    for (const Character& character : characters) syms.push_back(keysym_for(character.cp));

    if (!m_map) {
      m_map.emplace(m_display);
      m_spare.emplace(m_display, m_map->spare_codes());
    }
    if (m_spare->size() == 0) {
      for (size_t i = 0; i < syms.size(); ++i) {
        if (!m_map->key_for(syms[i])) {
          throw Failure{"no spare keycode to type \"" + std::string(characters[i].bytes) +
                        "\" with: the keyboard map has no empty key"};
        }
      }
    }
    const std::optional<Press> shift = m_map->key_for(XK_Shift_L);

    size_t start = 0;
    while (start < syms.size()) {
      // The longest stretch whose characters outside the map fit on the
      // spare keycodes at once.
      std::vector<KeySym> wanted;
      size_t end = start;
      for (; end < syms.size(); ++end) {
        if (m_map->key_for(syms[end]) || std::ranges::find(wanted, syms[end]) != wanted.end()) {
          continue;
        }
        if (wanted.size() == m_spare->size()) break;
        wanted.push_back(syms[end]);
      }
      const std::vector<KeyCode> lent = m_spare->lend(wanted);
      for (size_t i = start; i < end; ++i) {
        const std::optional<Press> held = m_map->key_for(syms[i]);
        Press press;
        if (held) {
          press = *held;
        } else {
          press.code =
              lent[static_cast<size_t>(std::ranges::find(wanted, syms[i]) - wanted.begin())];
        }
        const bool shifted = press.shifted && shift;
        if (shifted) XTestFakeKeyEvent(m_display, shift->code, True, 0);
        tap(press.code);
        if (shifted) XTestFakeKeyEvent(m_display, shift->code, False, 0);
        XSync(m_display, False);
        m_spare->count_typed(!held);
      }
      start = end;
    }
  }

  Display* m_display;
  std::vector<unsigned> m_pressed_buttons;
  std::vector<KeyCode> m_held_keys;
  std::optional<KeyboardMap> m_map;
  std::optional<SpareKeys> m_spare;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> words;
  long wait_ms = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-w" && i + 1 < argc) {
      try {
        wait_ms = parse_long(argv[++i], "-w");
      } catch (const Failure& failure) {
        std::fprintf(stderr, "%s\n", failure.text.c_str());
        return 1;
      }
      continue;
    }
    if (arg == "-d" && i + 1 < argc) {
      ++i;  // the run's deadline from the bridge; this tool keeps none of its own yet
      continue;
    }
    words.push_back(arg);
  }
  DisplayConnection display;
  if (display.get() == nullptr) {
    std::fprintf(stderr, "cannot open display %s\n", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(unset)");
    return 1;
  }
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) {
    std::fprintf(stderr, "the X server has no XTEST extension\n");
    return 1;
  }
  try {
    Tool tool(display.get());
    for (std::string_view word : words) {
      tool.run(word);
      pause_ms(wait_ms);
    }
  } catch (const Failure& failure) {
    std::fprintf(stderr, "%s\n", failure.text.c_str());
    return 1;
  }
  return 0;
}
