#pragma once

// Typing: a character the keyboard map holds is typed with its key (Shift
// for the second level; a layout's own keysyms, Cyrillic or Greek, count
// as the characters they stand for). Any other character is lent a spare keycode, one
// the map leaves empty, with the character on both of its first two
// levels: Shift, whoever holds it, cannot turn it into another character.
// The text is typed in stretches that need no more characters than the
// spare keycodes hold; a keycode that already holds a character the next
// stretch needs keeps it. While another client holds Shift down when a
// text starts, the text is typed with lent keycodes alone, since Shift
// would turn the map's first-level keys into their second level. A text
// that needs a spare keycode where the map has none, or that holds a
// control character other than tab, newline and carriage return (a
// carriage return before a newline is typed as one Return with it), fails
// before anything is typed.
//
// The keyboard group: a character is typed with its key in the group the
// keyboard stays in (a second layout locked, or a Mode_switch or group key
// held by anyone), else with its key in another group of the map, that
// group latched for the one press (XKB's group latch, set under the
// stretch's server grab right before the key, so no other client's request
// comes between): Latin text while a Cyrillic group is locked goes on the
// Latin keys, with no remap and no wait. Only a character no group has is
// lent a keycode, which holds one group, which the server gives in every
// group. The server adds a latch to the one standing and clears every
// latch (of groups and modifiers alike) at the next key's press, not at
// its release, and a Shift pressed in between keeps it: so the key's press
// goes out in the latched group and its release in the group the keyboard
// stays in, as with a user's own latch key; the latch is worked out from
// the base, latched and locked group read under the grab, so the sum is
// the press's group. A latch the user left before the run is used up by
// the run's first key and latched again at the run's end, so the
// keyboard's state is as the run found it. GTK programs (WebKitGTK pages
// among them) and xterm read such a press in its latched group. The group
// the keyboard stays in is read again before every stretch, and checked
// under the grab before every key: a key that would go out in another
// group than its stretch was picked for is not sent, and the rest of the
// text is picked anew for the group the keyboard is in now. A shortcut's
// key (a hotkey's, typed with modifiers the run holds) is its letter's key
// in the first group that has it, the first group looked at first
// whatever group the keyboard is in, and goes out latched in that group
// like any other key: the latch is set after the run's modifiers went
// down and is used by the key's press all the same (measured on Xvfb), so
// the letter is the one named with its modifiers (Shift+y gives Y, Alt+x
// reaches a terminal as Alt with x, with a Cyrillic group locked), and
// toolkits, which match shortcuts by the first group, find Ctrl's there.
//
// The locks: a text arrives as written whatever locks the keyboard holds.
// Each of its keys is typed at the level that gives its character under
// the keyboard's locked modifiers (Caps Lock, Shift Lock, Num Lock, read
// under the stretch's grab) with the Shift the run sends, as the key's
// XKB type gives it: under Caps Lock a letter's key gives its capital
// without Shift and its small form with it, a digit's key its digit. A
// receiver makes a capital of a letter whose key leaves Lock unused (Xlib
// where the type has no Lock, GTK also where Lock's level holds the same
// keysym as the first), each by its own case tables (GTK by GLib's
// Unicode tables, which know capitals X's do not: ꭰ, ᏸ, ა, ᲀ): a key that
// Xlib and GTK would read apart gives no character. A lent key is of the
// alphabetic type (Shift and Lock) with its character on both levels;
// under Caps Lock a letter with a capital has its other keysym on the
// first level (its Unicode form for Latin-1, the layout's keysym for the
// Unicode form), so Lock's level differs from it and no receiver makes a
// capital of it. The locks are checked under
// the grab before every key like the group: one turned on or off since
// the stretch's keys were picked stops them, and the rest is picked anew.
// A character no key can give under the locks held (a small letter under
// Shift Lock with no spare keycode to lend, a small letter with a capital
// and no second keysym, or on a map whose alphabetic type leaves Lock
// out, under Caps Lock) is refused before the first key:
// "Shift Lock is on, which would turn "b" into "B", and there is no spare
// keycode to type it with: ...; nothing was typed". The user's latched
// modifiers (a sticky Shift) are let go before a text's first key and
// latched again at the run's end; the locks are left as found. A key by
// its character and a hotkey's letter are what a person pressing those
// keys gets: `key "a"` under Caps Lock gives A.
//
// Each key is also checked to still mean what it meant when the run read
// the map: a keyboard map another client changes under the run ends it
// ("the keyboard map was changed by another program after {n} of {m}
// characters; nothing more was typed"). A receiver reads a changed map
// when it handles the next key, which may be a key sent before the
// change: so a change by another client to a keycode the run has typed
// with (seen as the server's notice of it, which names the keycodes)
// ends the run's right to an ok unless the receiver had read every key
// before it, as its answers to pings say; the run then fails with what
// the receiver had read, saying the others may not have arrived as
// written. The run's own changes are to its
// lent keycodes, which are checked against what it wrote there. While
// SlowKeys or BounceKeys is on, which drop keys sent as taps or again soon
// after, no key is sent: "SlowKeys is on (keys count only when held for
// 300 ms); nothing was typed".
//
// Keys right after a click: a window manager that focuses on a click
// (openbox) holds the pointer frozen from the press until it has focused
// the window and passed the press on, and keys are not held meanwhile; a
// Ctrl+a sent then reached the entry before the click, which took its
// selection away, or the window the click was leaving. The click's run
// ends only once the server has taken its release (cliclick_x11.cpp), so
// a later run's keys come after it. Another program's grab may also hold
// the pointer frozen before the press: the server then queues the press
// and shows no button down, so the run waits for the press to show down
// before it sends the release, and then for the release. A press alone (dd:, rd:, md:) waits to show down, which a press that
// sets off a manager's grab does at once: keys sent while the manager
// holds it may still come first.
//
// Not vouched for: Shift pressed by another client in the middle of a text
// changes the map's keys typed after it (lent keys stay exact, but for a
// letter lent under Caps Lock, which Shift turns to its other keysym: the
// same character, which xterm types as one Latin-1 byte where that is its
// Unicode form). A receiver that makes capitals under Caps Lock by rules
// of its own, other than Xlib's and GTK's. A lock key pressed on a real
// keyboard between the check and the key. A real keyboard's
// group key pressed between the check and the key (both under one server
// grab, which holds other clients back but not the hardware). A client
// with XKB turned off reads a key from the core state and map, which know
// two groups (Mode_switch on or off), so it reads a press latched into
// the third or fourth group as one of the second group and gets what that
// key holds there (with two groups it reads a latched press right). A
// receiver stopped and continued between two looks at its process's state
// (RECEIVER_LOOK apart in the catch-up, longer on a loaded machine, when
// the tool runs late; STOPPED_POLL apart for a waiter's holds): its
// catch-up counts that stretch as time it ran. A receiver stopped between
// the last look, under the server grab, and the change of a keycode it has
// keys of (a few requests, microseconds). A receiver whose process the
// tool cannot tell (receiver_process.h) has its catch-up as a plain wait.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "automation/input_tool/focus_catch_up.h"
#include "automation/input_tool/keyboard_state.h"
#include "automation/input_tool/lent_keycodes.h"
#include "automation/input_tool/receiver_process.h"

namespace ruzo::input_tool {

// How long a run with no time limit of its own waits for keycodes to come
// free while its receiver is stopped; one with a limit waits until
// STOPPED_RECEIVER_MARGIN before it.
constexpr std::chrono::seconds STOPPED_RECEIVER_WAIT{8};
constexpr std::chrono::milliseconds STOPPED_RECEIVER_MARGIN{500};

// The record once it is settled: the entries of runs still connected and
// of keycodes still held for a gone run's client; among the latter, those
// whose catch-up has passed and whose program is not stopped, which a run
// short of empty keycodes may take (oldest catch-up first); when the next
// catch-up passes, and when the first hold's give-back time comes (nothing
// while there is none). The programs found stopped that keycodes are held
// for, and when the last of their keycodes may be lent anew at the latest
// (once the stopped hold has passed); the programs keycodes are held for
// whose numbers are of another numbering (lent_keycodes.h), as the record
// numbers them, and when the last of their keycodes goes back at the
// latest; the state found of each program a held keycode's keys went to,
// which the waiter watches.
struct SettledRecord {
  LendRecord::Entries live;
  LendRecord::Entries reusable;
  std::optional<std::chrono::steady_clock::time_point> reusable_from;
  std::optional<std::chrono::steady_clock::time_point> held_until;
  std::vector<pid_t> stopped_holders;
  std::optional<std::chrono::steady_clock::time_point> stopped_free_by;
  std::vector<pid_t> unseen_holders;
  std::optional<std::chrono::steady_clock::time_point> unseen_free_by;
  std::map<pid_t, ProcessState> receivers;
  // The programs (0: one the record names none for) whose keycodes a gone
  // run left held are still owed their catch-up, running: they may not
  // have read the keys typed with them yet.
  std::vector<pid_t> catching_up_holders;
};

// Settles the entries of runs that are gone: one with no hold (its run was
// killed) gets one from now (CATCH_UP, GIVE_BACK_WAIT); a keycode whose
// give-back time has passed is emptied where it still holds what its run
// wrote, and so is one whose program has gone, at once; one whose program
// is stopped is kept to STOPPED_HOLD from its run's end, and one kept so
// whose program runs again gets its hold from now; one whose program is of
// another numbering is kept as its own times say, and never taken; an
// entry whose
// keycode holds anything else, or that was never lent, is dropped. Every
// run does it before it claims keycodes, and so does the waiter a run
// leaves behind (lent_waiter.h).
SettledRecord settle_lent_keycodes(Display* display, LendRecord& record);

// One key press that produces a character: the keycode, with Shift or
// not, in the group it must go out in (a lent keycode gives its character
// in every group).
struct Press {
  KeyCode code = 0;
  bool shifted = false;
  int group = 0;
};

// The keyboard map as it stood when the run first typed, and the spare
// keycodes this run has claimed and lent. The map is read once, so a
// character this run has lent a keycode to never counts as one the map
// holds; keycodes another live run has claimed count neither as keys nor
// as spare. Constructing one waits for the typing turn. Main thread only.
class Keyboard {
 public:
  // `receiver`: the process of the program that gets the run's keys,
  // when it is known (receiver_process.h).
  Keyboard(Display* display, CatchUp& catch_up, const Progress& progress,
           std::optional<pid_t> receiver);
  ~Keyboard();
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  // The map's key for `sym`: in the group of the last follow_group() where
  // that group has one, else in the first other group of the map that has
  // one (for a shortcut's key the first group is looked at first).
  std::optional<Press> key_for(KeySym sym) const {
    if (!m_map_usable) return std::nullopt;
    const auto in = [&](int group) -> std::optional<Press> {
      const std::map<KeySym, Press>& keys = m_keys[static_cast<size_t>(group)];
      const auto found = keys.find(sym);
      if (found == keys.end()) return std::nullopt;
      return found->second;
    };
    if (std::optional<Press> press = in(m_group)) return press;
    for (int group = 0; group < m_map->groups(); ++group) {
      if (group == m_group) continue;
      if (std::optional<Press> press = in(group)) return press;
    }
    return std::nullopt;
  }

  const std::optional<Press>& shift() const { return m_shift[static_cast<size_t>(m_group)]; }

  // Reads the group the keyboard is in and, for a text, the locks it
  // holds, for the keys picked from now on. Answers whether either changed
  // since the keys were last picked.
  bool follow_group();

  // Where `sym` is outside the map only because of the keyboard's locks
  // (a text's keys are picked for them): "Caps Lock is on, which would
  // turn \"a\" into \"A\"", naming the locks and what the character's key
  // would type under them. Nothing otherwise.
  std::optional<std::string> lock_effect(KeySym sym) const;

  // The group of the last follow_group(), as an error names it.
  std::string group_text() const;
  int group() const { return m_group; }
  bool in_first_group() const { return m_group == 0; }

  // Under the grab keys go out in, just before them: fails when a control
  // drops keys, or when one of `codes` (the keys of a text about to go
  // out, Shift included; none for other keys) no longer means what it
  // meant when the run read the map, saying how far the text got
  // (`started`: a key of the run has gone out). Answers false when the
  // keyboard is in another group than the keys were picked for: they must
  // not go out, and the text's keys are picked anew. Three round trips
  // however many keys it checks. The first call of a run, before its first
  // key, notes the latches the user left, for restore_latches().
  bool holds(std::span<const KeyCode> codes, bool started);

  // Once the run's keys are all out and the clients have caught up: where
  // another program changed a keycode the run had typed with before the
  // program that gets the keys had read them all, what the run must say
  // instead of an ok ("the keyboard map was changed by another program
  // after 30 of 30 characters; the program had read 12 of them before the
  // change, and the other 18 may not have arrived as written: look before
  // typing again"). Said once; nothing otherwise.
  std::optional<std::string> changed_under_keys();

  // Under the same grab as holds() answered true, right before each key of
  // a text goes out (after its Shift): latches the press's group where the
  // keyboard would give the key in another one, and counts every latch as
  // used by that key, since the server clears them all at its press.
  void latch_for(const Press& press);

  // At the end of a run: a latch of a group or of modifiers the user had
  // left before the run's first key, which the run's keys used up, is
  // latched again.
  void restore_latches();

  // Before a text: whether its characters may use the map's keys, which
  // they may not while another client holds Shift (`run_holds_modifiers`:
  // this run pressed modifiers of its own, which the text is meant to get),
  // and whether they are a text that must arrive as written (`text`),
  // whose keys are picked for the locks the keyboard holds, or keys a
  // person would press (a key by its character, a hotkey's letter), which
  // give what those keys give under the locks.
  void check_modifiers(bool run_holds_modifiers, bool text);

  // Characters the claimed keycodes can hold at once.
  size_t capacity() const { return m_codes.size(); }

  // Claims more spare keycodes until the run holds enough for `characters`
  // at once: empty keycodes no other run holds first, then keycodes a gone
  // run left held whose catch-up has passed and whose program is not
  // stopped (lent_keycodes.h); when it still has too few and another such
  // catch-up passes before the run's time limit, it waits for it. A run
  // that has none at all while keycodes are held for a stopped program, or
  // for one it cannot see, waits within its time limit as a run does for
  // its stopped receiver mid-text (lend), looking again every
  // STOPPED_POLL: the program may go on, and once it has had its catch-up
  // its keycodes are taken. That wait is time the run was held by those
  // programs (CatchUp::held_text), which the error of a run its time limit
  // ends there names.
  void claim_for(size_t characters);

  // Who holds the spare keycodes a run that has none found held (as of the
  // last claim), as the error of a text that needs one says it: "another
  // typing run holds every empty key" while another run types; "the
  // program that got the keys typed with every empty key (pid {p}) may not
  // have read them yet; they come free in 3 s" while a run that has ended
  // left them lent and its program is owed its catch-up (one that went on
  // after a stop has it from then); "the stopped program with pid {p} holds every empty
  // key; they come free when it goes on or ends, at the latest in 3 min
  // 40 s" while they are held for stopped programs; "a program this run
  // cannot see (pid {p} of another PID namespace) holds every empty key;
  // they come free at the latest in 4 min 50 s" while they are held for
  // programs of another numbering; "the keyboard map has no empty key"
  // when nobody holds any.
  std::string spare_keycodes_text() const;

  // The key of each of `wanted` (distinct, at most capacity() of them), in
  // that order. A keycode already lent to a wanted character keeps it; the
  // others are lent, empty keycodes first. Before a keycode that held a
  // character changes, the clients catch up on the keys typed with it;
  // while the receiver's process is stopped, no such keycode changes: the
  // run claims keycodes as they come free, within its time limit (with
  // none, STOPPED_RECEIVER_WAIT), and then fails with "typing stopped
  // after {n} of {m} characters: the program that gets the keys (pid {p})
  // is stopped; it reads the {n} typed when it goes on", its keycodes left
  // held as for a client that did not answer. The receiver's state is
  // looked at through the catch-up (which counts only time it was seen
  // running) and last under the server grab the change takes; found
  // stopped at either, it is waited for as above, and once it goes on it
  // has the whole catch-up again before the change.
  std::vector<Press> lend(const std::vector<KeySym>& wanted);

  bool any_lent() const;

  // Where the locks keep `sym` from every key the text could lend it (a
  // letter with a capital and no second keysym, under Caps Lock): "Caps
  // Lock is on, which would turn \"ա\" into \"Ա\" on any key the text could
  // lend it". Nothing otherwise.
  std::optional<std::string> unlendable(KeySym sym) const;

  // Empties every lent keycode again, as the map was before the run, takes
  // the run's keycodes off the record and gives up the typing turn.
  void give_back();

  // Leaves the lent keycodes as they are, on the record with a hold: no
  // other run lends them anew for another `owed` (the catch-up their
  // client is still owed), and they go back after GIVE_BACK_WAIT unless a
  // run takes them; gives up the typing turn.
  void leave_lent(std::chrono::microseconds owed);

 private:
  LendRecord::Entries settle_record();
  // How many of `wanted` would need a keycode that holds another
  // character, and the wait for more keycodes while the receiver is
  // stopped.
  size_t short_of_empty(const std::vector<KeySym>& wanted) const;
  // `until`: the end of the wait while the receiver is stopped, set by the
  // first wait and kept through the stretch's later ones.
  void await_room(const std::vector<KeySym>& wanted,
                  std::optional<std::chrono::steady_clock::time_point>& until);
  // One try at lending: nothing when the receiver was seen stopped before
  // a keycode changed.
  std::optional<std::vector<Press>> lend_now(const std::vector<KeySym>& wanted);
  void take_reusable(LendRecord::Entries& entries, const KeySym* map, int per_code,
                     size_t characters);
  void claim(size_t characters);
  LendRecord::Entries my_entries() const;
  KeySym* read_map(int& per_code);
  // Writes the `m_codes[k]` of every pair to hold its keysym (NoSymbol:
  // given back) in one change of the map (XkbMap::write_keys). With the
  // server grabbed.
  void remap_all(const std::vector<std::pair<size_t, KeySym>>& keys);
  // What remap_all writes on `m_codes[k]`'s two levels for `sym`.
  XkbMap::KeyWrite lent_write(size_t k, KeySym sym) const;
  // Whether the k-th claimed keycode gives its lent character under the
  // locks the keys are picked for.
  bool gives_lent(size_t k) const;
  void sync_checked();
  // The programs the last claim found holding keycodes it could not take
  // ("the stopped program with pid 412", "a program this run cannot see
  // (pid 7 of another PID namespace)", several joined with "and").
  std::string holders_text() const;

  // The watch on changes of the map: a change the run did not make to a
  // keycode it has typed with (or of key types, or a new keyboard) notes
  // how many characters the program had read by then, as far as the
  // events before the change say.
  void note_map_event(const XEvent& event);
  void take_map_events();
  bool own_change(unsigned long serial) const;
  std::string changed_under_text() const;

  void pick_keys(int group);
  [[noreturn]] void fail(const std::string& what, bool started) const;

  Display* m_display;
  CatchUp& m_catch_up;
  const Progress& m_progress;
  LendRecord m_record;
  std::optional<pid_t> m_receiver;
  int m_min_code = 0;
  int m_max_code = 0;
  // The map as the run read it: its keys in every group, and the rows the
  // core protocol shows of it, which a key is checked against.
  std::optional<XkbMap> m_map;
  std::vector<KeySym> m_rows;
  int m_per_code = 0;
  // Keycodes other runs held when the map was read: neither keys nor spare.
  std::set<KeyCode> m_claimed;
  // The map's keys and Shift in each group.
  std::array<std::map<KeySym, Press>, XkbNumKbdGroups> m_keys;
  std::array<std::optional<Press>, XkbNumKbdGroups> m_shift;
  int m_group = 0;
  // The groups and latches as the last holds() read them, the latch used
  // up by the keys since; and the user's latches before the run's first
  // key, once noted.
  KeyboardLatches m_latches;
  std::optional<KeyboardLatches> m_user_latches;
  // The text is a shortcut's key, typed with modifiers the run holds.
  bool m_shortcut = false;
  // The text must arrive as written: its keys are picked for the locked
  // modifiers (m_locks) as the last follow_group() read them, checked
  // before every key like the group; the user's latched modifiers wait
  // out the text (restore_latches()).
  bool m_text = false;
  unsigned m_locks = 0;
  bool m_map_usable = true;
  // The XKB event code; the requests (first and last serial) by which the
  // run changed the map itself, under a server grab, so no other
  // client's change falls between; the keycodes whose keys the run has
  // sent; the characters the program had read when another program first
  // changed one of them (the pings it had answered before that change);
  // whether the run has said so.
  int m_xkb_event = -1;
  std::vector<std::pair<unsigned long, unsigned long>> m_own_writes;
  std::set<KeyCode> m_sent;
  std::optional<size_t> m_read_before_change;
  bool m_change_reported = false;
  std::vector<KeyCode> m_codes;
  std::vector<KeySym> m_lent;
  bool m_others_hold_codes = false;
  bool m_live_runs_hold_codes = false;
  // The stopped programs the last settling found keycodes held for, when
  // the last of them come free at the latest, and the state found of each
  // program held keycodes' keys went to.
  std::vector<pid_t> m_stopped_holders;
  std::optional<std::chrono::steady_clock::time_point> m_stopped_free_by;
  // The programs of another numbering the last settling found keycodes
  // held for, and when the last of them goes back at the latest.
  std::vector<pid_t> m_unseen_holders;
  std::optional<std::chrono::steady_clock::time_point> m_unseen_free_by;
  std::map<pid_t, ProcessState> m_settled_states;
  std::vector<pid_t> m_catching_up_holders;
  // The keycodes gone runs left held whose catch-up has passed, and when
  // the next one's passes, as of the last settling of the record.
  LendRecord::Entries m_reusable;
  std::optional<std::chrono::steady_clock::time_point> m_reusable_from;
};

}  // namespace ruzo::input_tool
