#pragma once

// Nothing left lent: before a run changes a keycode it claims it in the
// root window's _RUZO_INPUT_LENT_KEYCODES property, with a window of its
// own that lives as long as its connection to the server (and a random
// number written on that window, since a later client can be given the
// same window id). A run that finds claimed keycodes whose window is gone
// (a run that was killed or crashed) empties them first, before it reads
// the map; keycodes of a run still connected are left to it, so two runs
// at once never share one. Claiming and taking back run under a short
// server grab (a run stopped inside one holds the server until it is
// killed; the grab lasts a few requests). A run that gives its keycodes
// back drops its claims; a run stopped with SIGSTOP keeps them until it is
// killed, since its connection lives on.

#include <X11/Xlib.h>

#include <vector>

namespace ruzo::input_tool {

// The keycodes runs have lent, recorded on the root window before they
// change: for each, the lending run's own window, a number the run drew at
// random and also wrote on that window, and the keycode. The window lives
// as long as the run's connection, so a record whose window is gone
// belongs to a run that ended without giving its keycodes back. The number
// tells a window that took the same id after the run ended (the server
// hands a new client the ids of a closed one) from the run's own. Main
// thread only.
class LendRecord {
 public:
  struct Entry {
    Window owner = 0;
    unsigned long mark = 0;
    KeyCode code = 0;
  };
  using Entries = std::vector<Entry>;

  explicit LendRecord(Display* display);

  Entry mine(KeyCode code) const { return Entry{m_owner, m_mark, code}; }
  bool is_mine(const Entry& entry) const { return entry.owner == m_owner && entry.mark == m_mark; }

  Entries read();
  void write(const Entries& entries);

  // Whether the run that wrote `entry` is still connected.
  bool alive(const Entry& entry);

 private:
  static unsigned long random_mark();
  std::vector<unsigned long> read_list(Window window);

  Display* m_display;
  Window m_root;
  Atom m_atom;
  Window m_owner;
  unsigned long m_mark;
};

}  // namespace ruzo::input_tool
