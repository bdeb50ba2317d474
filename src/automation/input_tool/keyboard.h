#pragma once

// Typing: a character the keyboard map holds is typed with its key (Shift
// for the second level). Any other character is lent a spare keycode, one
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
// Not vouched for: Shift pressed by another client in the middle of a text
// changes the map's keys typed after it (lent keys stay exact); Caps Lock
// turns lower-case letters, lent or not, into capitals.

#include <X11/Xlib.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "automation/input_tool/focus_catch_up.h"
#include "automation/input_tool/lent_keycodes.h"

namespace ruzo::input_tool {

// The record once the keycodes of gone runs are taken back: the entries of
// runs still connected and of keycodes still held for a gone run's client,
// and when the first of those holds ends (nothing while none is held).
struct SettledRecord {
  LendRecord::Entries live;
  std::optional<std::chrono::steady_clock::time_point> held_until;
};

// Takes back the keycodes of runs that ended without giving them back,
// where they still hold what those runs wrote and their client has had its
// catch-up, and drops their entries. Every run does it before it claims
// keycodes, and so does the waiter a run leaves behind (lent_waiter.h).
SettledRecord settle_lent_keycodes(Display* display, LendRecord& record);

// One key press that produces a character: the keycode, with Shift or not.
struct Press {
  KeyCode code = 0;
  bool shifted = false;
};

// The keyboard map as it stood when the run first typed, and the spare
// keycodes this run has claimed and lent. The map is read once, so a
// character this run has lent a keycode to never counts as one the map
// holds; keycodes another live run has claimed count neither as keys nor
// as spare. Constructing one waits for the typing turn. Main thread only.
class Keyboard {
 public:
  Keyboard(Display* display, CatchUp& catch_up);
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  std::optional<Press> key_for(KeySym sym) const {
    if (!m_map_usable) return std::nullopt;
    const auto found = m_keys.find(sym);
    if (found == m_keys.end()) return std::nullopt;
    return found->second;
  }

  const std::optional<Press>& shift() const { return m_shift; }

  // Before a text: whether its characters may use the map's keys, which
  // they may not while another client holds Shift (`run_holds_modifiers`:
  // this run pressed modifiers of its own, which the text is meant to get).
  void check_modifiers(bool run_holds_modifiers);

  // Characters the claimed keycodes can hold at once.
  size_t capacity() const { return m_codes.size(); }

  // Claims more spare keycodes until the run holds enough for `characters`
  // at once, as far as the map has empty keycodes no other run holds; when
  // it has too few and keycodes a gone run left lent come free before the
  // run's time limit, it waits for them.
  void claim_for(size_t characters);

  // Whether another run still holds spare keycodes (as of the last claim).
  bool others_hold_codes() const { return m_others_hold_codes; }

  // The key of each of `wanted` (distinct, at most capacity() of them), in
  // that order. A keycode already lent to a wanted character keeps it; the
  // others are lent, empty keycodes first. Before a keycode that held a
  // character changes, the clients catch up on the keys typed with it.
  std::vector<Press> lend(const std::vector<KeySym>& wanted);

  bool any_lent() const;

  // Empties every lent keycode again, as the map was before the run, takes
  // the run's keycodes off the record and gives up the typing turn.
  void give_back();

  // Leaves the lent keycodes as they are, on the record for another `owed`
  // (the catch-up their client is still owed; LONGEST_HOLD at most), and
  // gives up the typing turn.
  void leave_lent(std::chrono::microseconds owed);

 private:
  LendRecord::Entries settle_record();
  void claim(size_t characters);
  LendRecord::Entries my_entries() const;
  KeySym* read_map(int& per_code);
  void remap(size_t k, KeySym sym);
  void sync_checked();

  Display* m_display;
  CatchUp& m_catch_up;
  LendRecord m_record;
  int m_min_code = 0;
  int m_max_code = 0;
  std::map<KeySym, Press> m_keys;
  std::optional<Press> m_shift;
  bool m_map_usable = true;
  std::vector<KeyCode> m_codes;
  std::vector<KeySym> m_lent;
  bool m_others_hold_codes = false;
  // When the first keycode a gone run left lent comes free, as of the last
  // settling of the record; nothing while none is held.
  std::optional<std::chrono::steady_clock::time_point> m_held_until;
};

}  // namespace ruzo::input_tool
