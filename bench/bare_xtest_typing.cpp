// The bare baseline of the typing row of bench/run.py: types an ASCII text
// with XTest on the keys of the keyboard map, Shift where the map wants it,
// one server round trip a key, and nothing else: no lent keycodes, no
// evidence that the client handled the keys, no clean-up. What the input
// tool costs above it is the price of its promises.
//
//   bare_xtest_typing TEXT

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_xtest_typing TEXT\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  // The key and level of every ASCII character, read once.
  int min_code = 0;
  int max_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  int per_code = 0;
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code),
                                    max_code - min_code + 1, &per_code);
  KeyCode codes[128] = {};
  bool shifted[128] = {};
  for (int level = std::min(per_code, 2) - 1; level >= 0; --level) {
    for (int code = max_code; code >= min_code; --code) {
      const KeySym sym = map[(code - min_code) * per_code + level];
      if (sym < 128) {
        codes[sym] = static_cast<KeyCode>(code);
        shifted[sym] = level == 1;
      }
    }
  }
  XFree(map);
  for (const char c : std::string_view(argv[1])) {
    const auto index = static_cast<unsigned char>(c);
    if (index >= 128 || codes[index] == 0) {
      std::fprintf(stderr, "no key for %c\n", c);
      return 1;
    }
    if (shifted[index]) XTestFakeKeyEvent(display, shift, True, 0);
    XTestFakeKeyEvent(display, codes[index], True, 0);
    XTestFakeKeyEvent(display, codes[index], False, 0);
    if (shifted[index]) XTestFakeKeyEvent(display, shift, False, 0);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return 0;
}
