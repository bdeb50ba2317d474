#pragma once

// The whole keyboard map of an X display as the core protocol reports it,
// for tests that check a run of the input tool leaves it as it found it.

#include <X11/Xlib.h>

#include <cstddef>
#include <vector>

namespace ruzo::testing {

struct XKeyboardMap {
  int min_code = 0;
  int per_code = 0;
  std::vector<KeySym> syms;

  static XKeyboardMap read(Display* display) {
    XKeyboardMap map;
    int max_code = 0;
    XDisplayKeycodes(display, &map.min_code, &max_code);
    KeySym* raw = XGetKeyboardMapping(display, static_cast<KeyCode>(map.min_code),
                                      max_code - map.min_code + 1, &map.per_code);
    map.syms.assign(raw, raw + static_cast<ptrdiff_t>(max_code - map.min_code + 1) * map.per_code);
    XFree(raw);
    return map;
  }

  KeySym at(unsigned code, int level) const {
    const auto index = static_cast<size_t>((static_cast<int>(code) - min_code) * per_code + level);
    return index < syms.size() ? syms[index] : NoSymbol;
  }

  // Keycodes that carry no symbol at all.
  std::vector<KeyCode> empty_codes() const {
    std::vector<KeyCode> codes;
    for (size_t row = 0; row * static_cast<size_t>(per_code) < syms.size(); ++row) {
      bool empty = true;
      for (int level = 0; level < per_code; ++level) {
        if (syms[row * static_cast<size_t>(per_code) + static_cast<size_t>(level)] != NoSymbol) {
          empty = false;
        }
      }
      if (empty) codes.push_back(static_cast<KeyCode>(min_code + static_cast<int>(row)));
    }
    return codes;
  }

  bool operator==(const XKeyboardMap&) const = default;
};

}  // namespace ruzo::testing
