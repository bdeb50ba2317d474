#pragma once

// Nothing left lent, and nothing else touched: before a run changes a
// keycode it claims it in the root window's _RUZO_INPUT_LENT_KEYCODES property,
// with a window of its own that lives as long as its connection to the
// server (and a random 32-bit number written on that window, since a later
// client can be given the same window id), and with the keysym it wrote on
// the keycode. A run that finds an entry whose window is gone (a run that
// was killed or crashed) empties that keycode only while it still holds
// exactly what the dead run wrote there (the keysym on the first two
// levels, nothing else on the others, and a keysym in the Unicode form
// runs write, which a layout does not use for ASCII, nor for keys like
// BackSpace whose rows look alike, or a Latin-1 keysym above ASCII, which a
// layout pairs with another on its second level); a keycode that holds anything else
// (a layout change, another program's keys) is left as it is and the entry
// is dropped. Entries of a run still connected are left to it, so two runs
// never share a keycode.
//
// What is vouched for: a run that ends in a way it can see (it finished,
// failed, reached its time limit, got SIGTERM, SIGINT or SIGHUP) leaves no
// entry of its own, but for one case on purpose: a run into a client that
// takes no ping leaves its last stretch lent with its entries (no evidence
// says the client has read those keys), and the next run takes them back
// once this one's window is gone; marks are compared as the 32-bit values they are
// (Xlib hands 32-bit items over sign-extended in a long); an entry for a
// keycode outside the server's range, a second entry for a keycode, an
// entry past the first few times as many as there are keycodes and a
// record of another type or format are ignored, and dropped when the
// record is next written. Which runs are gone is found without the server
// grabbed; the grab covers only a few requests at a time, and the run's
// time limit and signals are checked between owners. What is not: a record
// written by another client to look like a live run's is taken at its
// word, and so is a dead entry naming a layout's key that holds one
// Unicode keysym on both levels and nothing else; a run killed between
// changing a keycode and writing the record (in one short grab, so only by
// SIGKILL mid-request) leaves that keycode lent, and so does a dead run's
// lent Return or Tab; a layout key holding one Latin-1 keysym on both
// levels and nothing else would be taken for a lent one.
//
// One typist at a time: a typing run takes its turn in the root window's
// _RUZO_INPUT_TYPIST property (its window and number) and keeps it until it
// gives its keycodes back; another run waits for the turn (TURN_WAIT at
// most, within its own time limit) and refuses the text whole when it does
// not come, so two runs' texts never interleave. A turn whose window is
// gone is taken over. A run stopped with SIGSTOP keeps its turn and its
// claims until it is killed, since its connection lives on.

#include <X11/Xlib.h>

#include <chrono>
#include <set>
#include <utility>
#include <vector>

namespace ruzo::input_tool {

// How long a run waits for another run to finish typing.
constexpr std::chrono::seconds TURN_WAIT{8};

// The keycodes runs have lent, recorded on the root window before they
// change: for each, the lending run's own window, its number, the keycode
// and the keysym the run wrote on it (NoSymbol while claimed but not yet
// lent). Main thread only.
class LendRecord {
 public:
  struct Entry {
    Window owner = 0;
    unsigned long mark = 0;
    KeyCode code = 0;
    KeySym sym = NoSymbol;
  };
  using Entries = std::vector<Entry>;
  using Owner = std::pair<Window, unsigned long>;

  explicit LendRecord(Display* display);

  Entry mine(KeyCode code, KeySym sym) const { return Entry{m_owner, m_mark, code, sym}; }
  bool is_mine(const Entry& entry) const { return entry.owner == m_owner && entry.mark == m_mark; }

  // The well-formed entries among the first few times as many as there
  // are keycodes.
  Entries read();
  void write(const Entries& entries);
  // Replaces this run's entries with `mine`.
  void write_mine(const Entries& mine);

  // The owners of `entries` whose run is gone, found without the server
  // grabbed: one request for the windows there are, one more for each
  // owner whose window is among them.
  std::set<Owner> gone_owners(const Entries& entries);

  // Waits for the typing turn and takes it (throws when it does not come
  // within TURN_WAIT); gives it up again.
  void take_turn();
  void end_turn();

 private:
  static unsigned long random_mark();
  std::vector<unsigned long> read_list(Window window, Atom atom, long most);
  bool alive(Window owner, unsigned long mark);
  bool try_turn();
  // Whether the turn is free, this run's or held by a run that is gone.
  bool turn_free();

  Display* m_display;
  Window m_root;
  Atom m_atom;
  Atom m_turn_atom;
  Window m_owner;
  unsigned long m_mark;
  int m_min_code = 0;
  int m_max_code = 0;
};

}  // namespace ruzo::input_tool
