#pragma once

// What the X server's keyboard extension (XKB) does to a key beyond the
// keyboard map's first group: which group the keyboard is in (locked,
// latched, or set by a held Mode_switch or group key) and its latches, the controls that
// drop or delay keys a run sends (SlowKeys, BounceKeys), and what each key
// gives in each group. Main thread only, like the whole tool.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

namespace ruzo::input_tool {

// The keyboard's XKB state as far as a key's group, its level and a latch
// go: the base group (set by a held Mode_switch or group key), the latched
// and the locked group, the group they make together (`effective`), and
// the modifiers held down, latched and locked (Caps Lock, Shift Lock, Num
// Lock).
// The base and latched groups are the server's 16-bit counts taken as
// signed, so a latch below zero reads as one.
struct KeyboardLatches {
  int base = 0;
  int latched = 0;
  int locked = 0;
  int effective = 0;
  unsigned base_mods = 0;
  unsigned latched_mods = 0;
  unsigned locked_mods = 0;
};
KeyboardLatches keyboard_latches(Display* display);

// "group 2 (Russian)": the group as a user counts it, with the name the
// keymap gives it when it has one.
std::string group_text(Display* display, int group);

// The locks among `mods` as a user knows them by their keys: "Caps Lock",
// "Shift Lock", "Num Lock", "Caps Lock and Num Lock"; a modifier locked by
// no key of those is "the locked Mod5".
std::string lock_text(Display* display, unsigned mods);

// What makes the server drop or hold back a key a run sends as a tap, or
// nothing: "SlowKeys is on (keys count only when held for 300 ms)",
// "BounceKeys is on (a key pressed again within 300 ms is dropped)".
std::optional<std::string> dropping_control(Display* display);

// The capital a receiver makes of `sym` under Caps Lock where the key
// leaves Lock unused, `sym` itself where it has none: by X's case tables
// (Xlib's lookup, so xterm), and by the toolkit's (GTK turns a Unicode
// keysym into its capital by GLib's Unicode tables, which know letters
// X's do not: Cherokee small letters, Georgian, the Cyrillic forms of old
// writing; a keysym of its own it turns by tables like X's).
KeySym x_capital(KeySym sym);
KeySym toolkit_capital(KeySym sym);
// Whether two keysyms give the same character (a layout's own keysym and
// the Unicode keysym of its character do), or are the same keysym.
bool same_character(KeySym a, KeySym b);

// The keyboard map's keys with their symbols in every group and their key
// types, as the server holds them.
class XkbMap {
 public:
  explicit XkbMap(Display* display);
  ~XkbMap();
  XkbMap(const XkbMap&) = delete;
  XkbMap& operator=(const XkbMap&) = delete;

  // The keysym `code` gives in `group` with or without Shift, as the
  // server's lookup gives it (NoSymbol for none): a key with fewer groups
  // is wrapped, clamped or redirected into its own as its map says. With
  // `locks` (locked modifiers) the level is the one the key's type gives
  // for them and Shift together, and where Lock is among them and the
  // key leaves it unused, the keysym is its capital, as Xlib's and GTK's
  // lookups make it (x_capital, toolkit_capital); NoSymbol where the two
  // would read the key apart.
  KeySym sym(KeyCode code, int group, bool shifted, unsigned locks = 0) const;

  // One key of a write: `first` and `second` on the two levels of a key
  // of the alphabetic type, which takes Shift and Lock, or, both
  // NoSymbol, the key emptied (no group, no symbol).
  struct KeyWrite {
    KeyCode code = 0;
    KeySym first = NoSymbol;
    KeySym second = NoSymbol;
  };
  // Writes every key of `writes` in one request, so every client hears of
  // one map change, not one per key: each change of the map makes a
  // window manager, a terminal, a toolkit read the keyboard anew (openbox
  // reads its whole compose table each time, tens of milliseconds), and a
  // text that lends ten keycodes would have them do it twenty times and
  // more. The map is read from the server first, and the keys between the
  // first and the last are written back as read: call it with the server
  // grabbed. A map with no alphabetic type a lent key can take (lendable)
  // has each key written on its own through the core protocol, `second`
  // on both levels. Afterwards the lookups here answer from the map as
  // the server then holds it. Fails, having written nothing, where the
  // server would not say what the keys hold.
  void write_keys(Display* display, const std::vector<KeyWrite>& writes);

  // Whether the map as last read has an alphabetic type a lent key can
  // take: one that takes Shift and Lock, with nothing else on its levels.
  // Without one, a lent letter cannot keep Caps Lock from making a
  // capital of it.
  bool lendable() const { return lendable_type(m_desc); }

  // The groups of the keyboard (1 to 4), as the server counts them when it
  // brings a group sum into range.
  int groups() const { return m_groups; }

  // A sum of base, latched and locked groups brought into range as the
  // server does it for the keyboard's group: wrapped, clamped or
  // redirected, as the keyboard's controls say.
  int group_in_range(int group) const;

 private:
  static bool lendable_type(XkbDescPtr desc);
  // Makes `now`, a map just read, the one the lookups answer from.
  void take(XkbDescPtr now);

  XkbDescPtr m_desc;
  int m_groups = 1;
  unsigned m_groups_wrap = 0;
};

}  // namespace ruzo::input_tool
