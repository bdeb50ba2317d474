#pragma once

// The record of lent keycodes and the typist's turn, both on the root
// window. Before a run changes a keycode it claims it in the record
// (_RUZO_INPUT_LENT_KEYCODES): its own window, a random 32-bit mark written
// on that window (a later client can be given the same window id), the
// keycode, the keysym it wrote there and, for a keycode left lent at the
// run's end, two X server times: the one from which another run may lend
// it anew (its client has had its catch-up), and the one at which it goes
// back to its empty row when no run has taken it. A run types only while
// it holds the turn (_RUZO_INPUT_TYPIST: its window, its mark and the
// server time it took it), and it claims a spare keycode as it takes it,
// so a typing run always has an entry. A run is live while its window is a
// child of the root window (never the root itself) that carries its mark.
//
// Vouched for:
// - Every keycode a run lends has a hold and a way back. A run that ends
//   in a way it can see leaves no entry of its own when its client
//   answered a ping after the keys; otherwise (a client that takes no
//   ping, one that stopped answering, a run stopped by a signal or by its
//   time limit) its lent keycodes stay on the record with a hold: another
//   run may lend them anew once the client has had the catch-up the run
//   would have given it (CATCH_UP plus CATCH_UP_PER_KEY a key, from the
//   run's last key), and they go back to their empty rows GIVE_BACK_WAIT
//   after the run's end (for a program that is stopped, later: below). A gone run's entry found
//   with no hold (a run killed outright) gets one from the first run or waiter that sees it gone:
//   CATCH_UP and GIVE_BACK_WAIT from then. The waiter (lent_waiter.h) gives them back when no run
//   does.
// - A later run claims empty spare keycodes first; it takes a gone run's
//   keycode (oldest catch-up first) only when it has too few, only once
//   that keycode's catch-up has passed, and waits for one (within its time
//   limit) only when it still has too few.
// - Each entry names the process of the program that got its keys, where
//   the tool can tell it (receiver_process.h). While that process is
//   stopped, its keycodes are neither lent anew nor given back, by any
//   run or waiter, up to STOPPED_HOLD from its run's end: a look that
//   finds it stopped keeps the hold to that bound (its catch-up and
//   give-back wait counted from there), and the first look (a run's or
//   the waiter's) that finds it running again starts the hold from then,
//   so the program has its catch-up and the give-back wait from when it
//   goes on. Once that process has gone, they go back at once. Entries of a record of type
//   CARDINAL, written by the tool before entries named their process,
//   name none.
// - A process's number means a process only in the PID namespace it was
//   written in: each entry names its writer's numbering as well (the
//   inode of its PID namespace, receiver_process.h), and only a run or a
//   waiter of that numbering looks its program up. To any other, and to
//   all for an entry of a tool from before entries named their numbering
//   (a record of type _RUZO_INPUT_LENT_ENTRY), that program is one it
//   cannot see: neither gone, nor running, nor stopped. Such an entry's
//   keycode is neither lent anew nor given back before the give-back time
//   the entry carries (which its own side renews while the program is
//   stopped, up to STOPPED_HOLD), whatever its catch-up says: the program
//   may be stopped with keys of it queued.
// - A keycode of a run that is gone is emptied or taken only while it
//   holds exactly what that run wrote there (the keysym on the first two
//   levels, nothing else on the others, in the Unicode form runs write, or
//   Latin-1 above ASCII); one that holds anything else is left as it is
//   and its entry dropped. Entries of live runs are left to them: two runs
//   never share a keycode.
// - One typist at a time: a run waits for the turn (TURN_WAIT at most,
//   within its time limit) and refuses the text whole when it does not
//   come. A turn is held while it is younger than LONGEST_TURN and names a
//   live run, or a child of the root that has lost its mark (whoever
//   deleted it, the run may still be typing); past that, it is taken over
//   only while no other run has a live entry in the record. A run stopped
//   with SIGSTOP keeps its turn and its claims until it is killed.
// - Which runs are gone is found without the server grabbed; a grab covers
//   only a few requests, and the time limit and signals are checked
//   between owners.
//
// Not vouched for:
// - A record or a mark written by another client to look like a live
//   run's is taken at its word, and so is a dead entry naming a layout key
//   that holds one Unicode keysym, or one Latin-1 keysym, on both levels
//   and nothing else.
// - A run killed between changing a keycode and writing the record (in one
//   short grab, so only by SIGKILL mid-request) leaves that keycode lent,
//   and so does a dead run's lent Return or Tab.
// - A client that takes no ping and runs but does not read its keys within
//   its catch-up can read a later run's character for a key, when that run
//   needed more keycodes than were empty, and one that reads them later
//   than GIVE_BACK_WAIT reads keys that have no character; so does a
//   client whose process the tool cannot tell, stopped or not, and one
//   stopped for longer than STOPPED_HOLD.
// - A tool from before entries named their process, or their numbering,
//   reads a record of the new type as none (and may write over it).
// - A PID namespace ended and its inode given to a new one: an entry of
//   the old one, for as long as its hold lasts, is taken for one of the
//   new one.
// - A run typing only keys the map holds where the map has no spare
//   keycode has no entry, so its turn past LONGEST_TURN can be taken over.
//
// Ignored (and dropped when the record is next written): an entry for a
// keycode outside the server's range, a second entry for a keycode, entries
// past the first few times as many as there are keycodes, and a record or
// turn of another type or format, or whose items are not whole entries. A
// time reaching further than LONGEST_HOLD ahead of the server's has passed.

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace ruzo::input_tool {

// How long a run waits for another run to finish typing.
constexpr std::chrono::seconds TURN_WAIT{8};

// The age past which a turn no longer stands on its own: far past the
// bridge's runs, which end within seconds. A longer run keeps the
// keyboard by its entries in the record.
constexpr std::chrono::seconds LONGEST_TURN{60};

// The longest a keycode left lent stays out of other runs' hands.
constexpr std::chrono::minutes LONGEST_HOLD{5};

// How long a keycode left lent stays lent after its run when no run takes
// it, for a client whose reading of the keys nothing showed: a terminal
// stopped or slow reads its queued keys with the map as it is then.
// Nothing is lost by a spare keycode lent for longer.
constexpr std::chrono::seconds GIVE_BACK_WAIT{60};
static_assert(GIVE_BACK_WAIT < LONGEST_HOLD);

// How long, from its run's end, a keycode left lent for a program that is
// stopped stays as it is while the program stays stopped: a terminal
// stopped by a user (^Z, a debugger at a breakpoint) is most often taken
// up again within minutes and then reads its queued keys with the map it
// finds; a program left stopped for longer is most likely left for good,
// and would otherwise keep spare keycodes from every later text.
constexpr std::chrono::minutes STOPPED_HOLD{4};
static_assert(STOPPED_HOLD < LONGEST_HOLD);

static_assert(STOPPED_HOLD + GIVE_BACK_WAIT <= LONGEST_HOLD);

// How often the process of a program keycodes are held for is looked at
// again (in /proc), by a run that waits while it is stopped and by the
// waiter, so its keycodes go back soon after it has gone or gone on.
constexpr std::chrono::milliseconds STOPPED_POLL{250};

// The keycodes runs have lent, recorded on the root window before they
// change: for each, the lending run's own window, its number, the keycode,
// the keysym the run wrote on it (NoSymbol while claimed but not yet lent),
// once its run has left it lent the server times from which another run
// may lend it anew and at which it goes back (both 0 for no hold), the
// process of the program that got its keys (0 for none known) and the
// server time up to which it stays while that program is stopped (0 for
// none), and the numbering that process's number is in (0 for none
// known). Main thread only.
class LendRecord {
 public:
  struct Entry {
    Window owner = 0;
    unsigned long mark = 0;
    KeyCode code = 0;
    KeySym sym = NoSymbol;
    Time reuse_from = 0;
    Time give_back_at = 0;
    unsigned long receiver = 0;
    Time stopped_until = 0;
    unsigned long numbering = 0;

    friend bool operator==(const Entry&, const Entry&) = default;
  };
  using Entries = std::vector<Entry>;
  using Owner = std::pair<Window, unsigned long>;

  explicit LendRecord(Display* display);

  Entry mine(KeyCode code, KeySym sym) const {
    return Entry{m_owner, m_mark, code, sym, 0, 0, m_receiver, 0, m_receiver != 0 ? m_numbering : 0};
  }
  // The process of the program this run's keys go to, for its entries.
  void set_receiver(unsigned long pid) { m_receiver = pid; }
  bool is_mine(const Entry& entry) const { return entry.owner == m_owner && entry.mark == m_mark; }
  // Whether `entry` names a process in this run's own numbering, which it
  // may look up in /proc; false for an entry that names none.
  bool sees_receiver(const Entry& entry) const {
    return entry.receiver != 0 && entry.numbering != 0 && m_numbering != 0 &&
           entry.numbering == m_numbering;
  }
  // This process's numbering as entries name it (0 for none known).
  unsigned long numbering() const { return m_numbering; }

  // The root window's property the record is kept in, for a client that
  // watches it change.
  Atom atom() const { return m_atom; }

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

  // The X server's time now (a round trip).
  Time server_time();
  // Whether `entry` has a hold (its run has left it lent with one).
  static bool held(const Entry& entry) { return entry.give_back_at != 0 && entry.sym != NoSymbol; }
  // How long after `now` another run must wait before it lends `entry`'s
  // keycode anew, and how long it stays lent when no run takes it: nothing
  // once that time has passed, or for an entry with no hold.
  static std::optional<std::chrono::milliseconds> reuse_left(const Entry& entry, Time now);
  static std::optional<std::chrono::milliseconds> give_back_left(const Entry& entry, Time now);
  // A hold from `now`: reuse after `reuse`, give back after `give_back`
  // (LONGEST_HOLD at most each), and while its program is stopped, kept
  // for STOPPED_HOLD.
  static void hold(Entry& entry, Time now, std::chrono::milliseconds reuse,
                   std::chrono::milliseconds give_back);
  // For a held entry whose program is seen stopped at `now`: while
  // STOPPED_HOLD has not passed, it is kept to that bound, its catch-up
  // and give-back wait counted from there (kept_while_stopped); once
  // STOPPED_HOLD has passed it is left as it is.
  static void renew_while_stopped(Entry& entry, Time now);
  // Whether `entry`'s hold is one kept while its program was stopped.
  static bool kept_while_stopped(const Entry& entry);
  // For an entry kept while stopped whose program is seen running again at
  // `now`: its hold starts from `now`, with the catch-up it was left with.
  static void renew_gone_on(Entry& entry, Time now);

  // Waits for the typing turn and takes it (throws when it does not come
  // within TURN_WAIT); gives it up again.
  void take_turn();
  void end_turn();

 private:
  static unsigned long random_mark();
  std::vector<unsigned long> read_list(Window window, Atom atom, long most);
  // The root window's children, with the root's own id never among them.
  std::set<Window> root_children();
  // Whether `owner` carries `mark`; with `unmarked_counts`, also when it
  // carries no mark at all. An owner that is gone carries none.
  bool carries(Window owner, unsigned long mark, bool unmarked_counts);
  bool try_turn();
  // Whether this run may take the turn: it is this run's, or it stands for
  // no other run and no other run has a live entry in the record.
  bool turn_free();

  Display* m_display;
  Window m_root;
  Atom m_atom;
  Atom m_turn_atom;
  Atom m_time_atom;
  Atom m_entry_type;
  Atom m_unnumbered_type;
  Window m_owner;
  unsigned long m_mark;
  unsigned long m_receiver = 0;
  unsigned long m_numbering = 0;
  int m_min_code = 0;
  int m_max_code = 0;
};

}  // namespace ruzo::input_tool
