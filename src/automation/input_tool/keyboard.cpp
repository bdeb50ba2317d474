#include "automation/input_tool/keyboard.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "automation/input_tool/failure.h"
#include "automation/input_tool/receiver_process.h"
#include "automation/input_tool/typed_text.h"
#include "automation/input_tool/x_session.h"

namespace ruzo::input_tool {
namespace {

// The keycodes of the record's entries.
std::set<KeyCode> codes_of(const LendRecord::Entries& entries) {
  std::set<KeyCode> codes;
  for (const auto& entry : entries) codes.insert(entry.code);
  return codes;
}

// Unicode keysyms, the form lent keycodes carry (Return and Tab aside).
constexpr KeySym UNICODE_FIRST = 0x01000000;
constexpr KeySym UNICODE_LAST = 0x0110FFFF;

// What a run writes on a keycode it lends to `sym`: an ASCII character in
// its Unicode form, which a keyboard layout does not use for it, so a key
// of the layout never looks like a lent one. The rest of Latin-1 keeps its
// own keysyms: xterm types the Unicode form of those as one Latin-1 byte.
KeySym lent_form(KeySym sym) {
  if (sym >= 0x20 && sym <= 0x7E) return UNICODE_FIRST | sym;
  return sym;
}

// The other keysym of a lent character that has a capital: its Unicode
// form for a Latin-1 letter, the layout's keysym (or the plain ASCII one)
// for the Unicode form; NoSymbol for a character with no other keysym.
KeySym other_form(KeySym sym) {
  const uint32_t cp = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
  if (cp == 0) return NoSymbol;
  const auto named = static_cast<KeySym>(xkb_utf32_to_keysym(cp));
  if (named != NoSymbol && named != sym) return named;
  if (sym >= 0xA0 && sym <= 0xFF) return UNICODE_FIRST | cp;
  return NoSymbol;
}

// Whether a receiver's Caps Lock would make a capital of `sym`, by X's
// case tables or by the toolkit's.
bool has_capital(KeySym sym) {
  return !same_character(x_capital(sym), sym) || !same_character(toolkit_capital(sym), sym);
}

// The capital a receiver's Caps Lock makes of `sym`: X's, or the
// toolkit's where X's tables know none.
KeySym capital_of(KeySym sym) {
  const KeySym x = x_capital(sym);
  return same_character(x, sym) ? toolkit_capital(sym) : x;
}

// Whether a lent keycode's row, as the core protocol shows it, holds
// `sym` as a run writes it: on the second level, and on the first either
// `sym` or, under Caps Lock, its other keysym (which keeps the receiver
// from making a capital of it); the others hold one of the two (the
// server repeats them there) or nothing.
bool lent_row(const KeySym* row, int per_code, KeySym sym) {
  if (per_code < 2) return false;
  const KeySym other = other_form(sym);
  for (int level = 0; level < per_code; ++level) {
    const KeySym at = row[level];
    const bool fits = at == sym || (level != 1 && other != NoSymbol && at == other) ||
                      (level >= 2 && at == NoSymbol);
    if (!fits) return false;
  }
  return true;
}

// Whether a keycode's row holds exactly what a run writes when it lends a
// character: `sym` (a Unicode keysym, or Latin-1 above ASCII) on the first
// two levels (on the second alone under Caps Lock, with the character's
// other keysym on the first) and nothing of its own on the others (the
// server may repeat the two there). A layout pairs a Latin-1 letter with
// its capital or another symbol, so one on both levels alone is a lent
// key; a run into a terminal leaves such keys lent at its end, and they
// must come back. Return and Tab lent where the map has none stay lent.
bool holds_lent(const KeySym* row, int per_code, KeySym sym) {
  const bool latin1 = sym >= 0xA0 && sym <= 0xFF;
  if (!latin1 && (sym < UNICODE_FIRST || sym > UNICODE_LAST)) return false;
  return lent_row(row, per_code, sym);
}

// The keysym a text's character is looked up by (keysym_for) for one of
// the map's: a layout's own keysym for a character beyond Latin-1
// (Cyrillic, Greek, Hebrew, ...) in its Unicode form. Function and keypad
// keys stay as they are: a keypad key is no character a terminal types.
KeySym typed_form(KeySym sym) {
  if (sym < 0x100 || sym >= 0xFE00) return sym;
  const uint32_t cp = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
  return cp == 0 ? sym : keysym_for(static_cast<char32_t>(cp));
}

}  // namespace

Keyboard::Keyboard(Display* display, CatchUp& catch_up, const Progress& progress,
                   std::optional<pid_t> receiver)
    : m_display(display),
      m_catch_up(catch_up),
      m_progress(progress),
      m_record(display),
      m_receiver(receiver) {
  XDisplayKeycodes(display, &m_min_code, &m_max_code);
  // Heard of from before the map is read, so no change after it goes
  // unheard.
  int opcode = 0;
  int error = 0;
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  if (XkbQueryExtension(display, &opcode, &m_xkb_event, &error, &major, &minor)) {
    const unsigned long which = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
    XkbSelectEvents(display, XkbUseCoreKbd, which, which);
    m_catch_up.watch_other_events([this](const XEvent& event) { note_map_event(event); });
  } else {
    m_xkb_event = -1;
  }
  if (m_receiver) m_record.set_receiver(static_cast<unsigned long>(*m_receiver));
  m_record.take_turn();
  try {
    m_claimed = codes_of(settle_record());
    // A typing run always has an entry, which keeps its turn from being
    // taken over.
    claim(1);
    // The rows first: a change between the two readings then shows as a
    // change at the first key it touches.
    KeySym* map = read_map(m_per_code);
    m_rows.assign(map, map + static_cast<ptrdiff_t>(m_max_code - m_min_code + 1) * m_per_code);
    XFree(map);
    m_map.emplace(display);
  } catch (...) {
    m_record.end_turn();
    throw;
  }
  for (int group = 0; group < m_map->groups(); ++group) pick_keys(group);
}

Keyboard::~Keyboard() {
  m_catch_up.watch_other_events({});
}

bool Keyboard::own_change(unsigned long serial) const {
  return std::ranges::any_of(m_own_writes, [serial](const auto& span) {
    return serial >= span.first && serial <= span.second;
  });
}

void Keyboard::note_map_event(const XEvent& event) {
  if (m_xkb_event < 0 || event.type != m_xkb_event || m_sent.empty()) return;
  const auto& any = reinterpret_cast<const XkbAnyEvent&>(event);
  bool touches = false;
  if (any.xkb_type == XkbNewKeyboardNotify) {
    // The server tells of a new keyboard also when the keys come from
    // another device (the run's own, through XTEST, after the user's):
    // only a new range of keycodes is a new map.
    const auto& notice = reinterpret_cast<const XkbNewKeyboardNotifyEvent&>(event);
    touches = (notice.changed & XkbNKN_KeycodesMask) != 0 &&
              (notice.min_key_code != notice.old_min_key_code ||
               notice.max_key_code != notice.old_max_key_code);
  } else if (any.xkb_type == XkbMapNotify) {
    const auto& notice = reinterpret_cast<const XkbMapNotifyEvent&>(event);
    // Xlib extends the event's sequence number to the request it follows:
    // one of the run's own changes carries that change's number.
    if (own_change(notice.serial)) return;
    const auto sent_in = [&](int first, int count) {
      return std::ranges::any_of(m_sent, [&](KeyCode code) {
        return static_cast<int>(code) >= first && static_cast<int>(code) < first + count;
      });
    };
    touches = (notice.changed & XkbKeyTypesMask) != 0 ||
              ((notice.changed & XkbKeySymsMask) != 0 &&
               sent_in(notice.first_key_sym, notice.num_key_syms)) ||
              ((notice.changed & XkbModifierMapMask) != 0 &&
               sent_in(notice.first_modmap_key, notice.num_modmap_keys));
  }
  if (touches && !m_read_before_change) m_read_before_change = m_progress.confirmed.load();
}

void Keyboard::take_map_events() {
  if (m_xkb_event < 0) return;
  const auto is_xkb = [](Display*, XEvent* event, XPointer code) -> Bool {
    return event->type == *reinterpret_cast<int*>(code) ? True : False;
  };
  XEvent event{};
  while (XCheckIfEvent(m_display, &event, is_xkb, reinterpret_cast<XPointer>(&m_xkb_event))) {
    note_map_event(event);
  }
}

std::string Keyboard::changed_under_text() const {
  const size_t typed = m_progress.typed;
  const size_t total = m_progress.total;
  const size_t read = std::min(m_read_before_change.value_or(0), typed);
  return "the keyboard map was changed by another program after " + std::to_string(typed) + " of " +
         std::to_string(total) + " characters" + (typed < total ? "; nothing more was typed" : "") +
         "; the program had read " + std::to_string(read) +
         " of them before the change, and the other " + std::to_string(typed - read) +
         " may not have arrived as written: look before typing again";
}

std::optional<std::string> Keyboard::changed_under_keys() {
  if (m_change_reported) return std::nullopt;
  XSync(m_display, False);
  take_map_events();
  if (!m_read_before_change || *m_read_before_change >= m_progress.typed) return std::nullopt;
  m_change_reported = true;
  return changed_under_text();
}

void Keyboard::pick_keys(int group) {
  const auto at = static_cast<size_t>(group);
  std::map<KeySym, Press>& keys = m_keys[at];
  keys.clear();
  m_shift[at].reset();
  // A character on a first level is typed without Shift, wherever else
  // it is. Under the locks a text's keys are picked for, a key's level is
  // the one its type gives for them with or without Shift: Caps Lock
  // makes Shift give a letter's small form.
  for (const bool shifted : {false, true}) {
    for (int code = m_min_code; code <= m_max_code; ++code) {
      const auto key = static_cast<KeyCode>(code);
      if (m_claimed.contains(key) || std::ranges::find(m_codes, key) != m_codes.end()) continue;
      const KeySym sym = m_map->sym(key, group, shifted, m_locks);
      if (sym != NoSymbol) keys.emplace(typed_form(sym), Press{key, shifted, group});
    }
  }
  const auto shift = keys.find(XK_Shift_L);
  if (shift != keys.end()) m_shift[at] = shift->second;
}

bool Keyboard::follow_group() {
  const int was = m_group;
  // A shortcut's letter is looked for in the first group first, which
  // toolkits match shortcuts by, and goes out latched in the group it was
  // found in; a lent key would give them a character no shortcut names.
  // The group the keyboard stays in: a latch (the user's) lasts for one
  // key only, and the keys latch their own group anyway.
  if (m_shortcut) {
    m_group = 0;
  } else {
    const KeyboardLatches latches = keyboard_latches(m_display);
    m_group = m_map->group_in_range(latches.base + latches.locked);
    // A key a person would press gives what it gives under the locks; a
    // text's keys are picked for them.
    const unsigned locks = m_text ? latches.locked_mods : 0;
    if (locks != m_locks) {
      m_locks = locks;
      for (int group = 0; group < m_map->groups(); ++group) pick_keys(group);
      return true;
    }
  }
  return m_group != was;
}

std::optional<std::string> Keyboard::lock_effect(KeySym sym) const {
  if (m_locks == 0 || !m_map_usable || key_for(sym)) return std::nullopt;
  // The character's key as a person presses it, with no lock: what it
  // types under the locks the text's keys were picked for.
  for (const int group : {m_group, 0, 1, 2, 3}) {
    if (group >= m_map->groups()) continue;
    for (const bool shifted : {false, true}) {
      for (int code = m_min_code; code <= m_max_code; ++code) {
        const auto key = static_cast<KeyCode>(code);
        if (m_claimed.contains(key) || std::ranges::find(m_codes, key) != m_codes.end()) continue;
        if (typed_form(m_map->sym(key, group, shifted)) != sym) continue;
        const KeySym under = typed_form(m_map->sym(key, group, shifted, m_locks));
        const auto shown = [](KeySym of) {
          char utf8[8] = {};
          xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(of), utf8, sizeof utf8);
          return std::string(utf8);
        };
        return lock_text(m_display, m_locks) + " is on, which would turn \"" + shown(sym) +
               "\" into \"" + shown(under) + "\"";
      }
    }
  }
  return std::nullopt;
}

std::string Keyboard::group_text() const {
  return input_tool::group_text(m_display, m_group);
}

bool Keyboard::holds(std::span<const KeyCode> codes, bool started) {
  if (const std::optional<std::string> control = dropping_control(m_display)) {
    fail(*control, started);
  }
  const bool noted = m_user_latches.has_value();
  if (!noted || !codes.empty()) m_latches = keyboard_latches(m_display);
  if (!noted) m_user_latches = m_latches;
  if (codes.empty()) return true;
  if (!m_shortcut && m_map->group_in_range(m_latches.base + m_latches.locked) != m_group) {
    return false;
  }
  // A lock turned on or off since the text's keys were picked: they are
  // picked anew, as for another group.
  if (m_text && m_latches.locked_mods != m_locks) return false;
  const auto [low, high] = std::ranges::minmax(codes);
  int per_code = 0;
  KeySym* rows = XGetKeyboardMapping(m_display, low, high - low + 1, &per_code);
  if (rows == nullptr) fail("the keyboard map cannot be read", started);
  bool same = true;
  for (const KeyCode code : codes) {
    const KeySym* row = rows + static_cast<ptrdiff_t>(code - low) * per_code;
    const auto lent = std::ranges::find(m_codes, code);
    if (lent != m_codes.end()) {
      // What the run wrote: its character on the first two levels, the
      // server's repeats of them or nothing on the others.
      const KeySym sym = lent_form(m_lent[static_cast<size_t>(lent - m_codes.begin())]);
      same = same && lent_row(row, per_code, sym);
    } else {
      const auto at = static_cast<ptrdiff_t>(code - m_min_code) * m_per_code;
      same = same && per_code == m_per_code && std::equal(row, row + per_code, m_rows.begin() + at);
    }
  }
  XFree(rows);
  // Every notice of a change before this round trip has come: one to a
  // keycode already typed with may have reached the receiver before it
  // read those keys, whichever keys the change leaves as they were.
  take_map_events();
  if (m_read_before_change && *m_read_before_change < m_progress.typed) {
    m_change_reported = true;
    throw Failure{changed_under_text()};
  }
  if (!same) fail("the keyboard map was changed by another program", started);
  m_sent.insert(codes.begin(), codes.end());
  return true;
}

void Keyboard::latch_for(const Press& press) {
  // A lent keycode goes out in whatever group the keyboard is in.
  const bool lent = std::ranges::find(m_codes, press.code) != m_codes.end();
  if (!lent &&
      m_map->group_in_range(m_latches.base + m_latches.latched + m_latches.locked) != press.group) {
    // The server adds a latch to the one standing: the sum of base,
    // latched and locked group becomes the press's group exactly.
    const int latched = press.group - m_latches.base - m_latches.locked;
    XkbLatchGroup(m_display, XkbUseCoreKbd,
                  static_cast<unsigned>(latched - m_latches.latched) & 0xFFFFU);
  }
  // A text must not get the user's latched modifiers (a sticky Shift) on
  // its first key: they are let go and latched again at the run's end.
  if (m_text && m_latches.latched_mods != 0) {
    XkbLatchModifiers(m_display, XkbUseCoreKbd, m_latches.latched_mods, 0);
  }
  // The key's press clears every latch, its own and the user's alike.
  m_latches.latched = 0;
  m_latches.latched_mods = 0;
}

void Keyboard::restore_latches() {
  if (!m_user_latches || (m_user_latches->latched == 0 && m_user_latches->latched_mods == 0)) {
    return;
  }
  // Only what the run's keys used up: a latch made since by someone else
  // stays as it is.
  const KeyboardLatches now = keyboard_latches(m_display);
  if (now.latched == 0 && m_user_latches->latched != 0) {
    XkbLatchGroup(m_display, XkbUseCoreKbd,
                  static_cast<unsigned>(m_user_latches->latched) & 0xFFFFU);
  }
  if (now.latched_mods == 0 && m_user_latches->latched_mods != 0) {
    XkbLatchModifiers(m_display, XkbUseCoreKbd, m_user_latches->latched_mods,
                      m_user_latches->latched_mods);
  }
  XSync(m_display, False);
  m_user_latches.reset();
}

void Keyboard::fail(const std::string& what, bool started) const {
  if (!started) throw Failure{what + "; nothing was typed"};
  throw Failure{what + " after " + std::to_string(m_progress.typed) + " of " +
                std::to_string(m_progress.total) + " characters; nothing more was typed"};
}

void Keyboard::check_modifiers(bool run_holds_modifiers, bool text) {
  m_text = text && !run_holds_modifiers;
  if (m_text) {
    // A text's keys are picked for the locked Shift (Shift Lock); only a
    // Shift someone holds down is another client's.
    const KeyboardLatches latches = keyboard_latches(m_display);
    m_map_usable = (latches.base_mods & ShiftMask) == 0;
    m_shortcut = false;
    return;
  }
  // A pointer on another screen tells no modifiers: take Shift as held,
  // which only costs lent keycodes.
  const std::optional<PointerAt> pointer = query_pointer(m_display);
  m_map_usable = run_holds_modifiers || (pointer && (pointer->mask & ShiftMask) == 0);
  m_shortcut = run_holds_modifiers;
}

void Keyboard::claim_for(size_t characters) {
  // The end of the wait for keycodes held for a stopped program, or one
  // this run cannot see, once it has begun.
  std::optional<SteadyClock::time_point> held_wait_until;
  for (;;) {
    claim(characters);
    if (m_codes.size() >= characters) return;
    const std::optional<SteadyClock::time_point> limit = time_limit_end();
    if (m_reusable_from && (!limit || *m_reusable_from <= *limit)) {
      // The record counts in the server's milliseconds: a little past the
      // catch-up, so it has passed by the server's clock as well.
      pause_for(std::chrono::duration_cast<std::chrono::microseconds>(
          *m_reusable_from - SteadyClock::now() + std::chrono::milliseconds(5)));
      continue;
    }
    // A run with some keycodes types in stretches on them; one with none
    // waits while programs that may go on any moment hold them.
    if (!m_codes.empty() || (m_stopped_holders.empty() && m_unseen_holders.empty())) return;
    const auto now = SteadyClock::now();
    if (!held_wait_until) {
      // As await_room: a little before the time limit, so the run can
      // still say why it could not type before a caller's limit ends it.
      held_wait_until = limit ? *limit - STOPPED_RECEIVER_MARGIN : now + STOPPED_RECEIVER_WAIT;
    }
    if (now >= *held_wait_until) return;
    // Time the run was held, should its time limit end it here: before
    // its first key, the holders are all that kept it from typing.
    const CatchUp::Holding holding(m_catch_up, CatchUp::Held::SpareKeysHeld, 0, holders_text());
    pause_for(std::chrono::duration_cast<std::chrono::microseconds>(
        std::min<SteadyClock::duration>(STOPPED_POLL, *held_wait_until - now)));
  }
}

void Keyboard::claim(size_t characters) {
  if (m_codes.size() >= characters) return;
  settle_record();
  const ServerGrab grab(m_display);
  LendRecord::Entries entries = m_record.read();
  const std::set<KeyCode> claimed = codes_of(entries);
  int per_code = 0;
  KeySym* map = read_map(per_code);
  // Lent from the highest keycode down.
  for (int code = m_max_code; code >= m_min_code && m_codes.size() < characters; --code) {
    const KeySym* row = map + static_cast<ptrdiff_t>(code - m_min_code) * per_code;
    if (claimed.contains(static_cast<KeyCode>(code)) ||
        !std::all_of(row, row + per_code, [](KeySym sym) { return sym == NoSymbol; })) {
      continue;
    }
    m_codes.push_back(static_cast<KeyCode>(code));
    m_lent.push_back(NoSymbol);
    entries.push_back(m_record.mine(static_cast<KeyCode>(code), NoSymbol));
  }
  take_reusable(entries, map, per_code, characters);
  m_others_hold_codes = std::ranges::any_of(
      entries, [&](const LendRecord::Entry& entry) { return !m_record.is_mine(entry); });
  // A run's claims have no hold; the keycodes of runs that have ended do.
  m_live_runs_hold_codes = std::ranges::any_of(entries, [&](const LendRecord::Entry& entry) {
    return !m_record.is_mine(entry) && !LendRecord::held(entry);
  });
  XFree(map);
  m_record.write(entries);
}

// Under the grab of a claim, when the empty keycodes were too few: a gone
// run's held keycode whose catch-up has passed, as the record still names
// it and while its row holds what that run wrote, is emptied and becomes
// this run's claim, oldest catch-up first.
void Keyboard::take_reusable(LendRecord::Entries& entries, const KeySym* map, int per_code,
                             size_t characters) {
  for (const LendRecord::Entry& old : m_reusable) {
    if (m_codes.size() >= characters) return;
    // Only as the settling left it: an entry written anew since is judged
    // anew by the next settling.
    const auto at = std::ranges::find(entries, old);
    if (at == entries.end()) continue;
    const KeySym* row = map + static_cast<ptrdiff_t>(old.code - m_min_code) * per_code;
    if (!holds_lent(row, per_code, old.sym)) continue;
    // The last look at its program, with the server held, right before
    // the keycode changes: one stopped since the record was settled reads
    // its keys later.
    if (m_record.sees_receiver(old)) {
      const auto pid = static_cast<pid_t>(old.receiver);
      const auto seen = m_settled_states.find(pid);
      const bool seen_stopped =
          seen != m_settled_states.end() && seen->second == ProcessState::Stopped;
      // One left stopped past its bound was reusable as it was.
      if (!seen_stopped && process_state(pid) == ProcessState::Stopped) continue;
    }
    KeySym none[2] = {NoSymbol, NoSymbol};
    const unsigned long request = NextRequest(m_display);
    XChangeKeyboardMapping(m_display, old.code, 2, none, 1);
    m_own_writes.emplace_back(request, request);
    *at = m_record.mine(old.code, NoSymbol);
    m_codes.push_back(old.code);
    m_lent.push_back(NoSymbol);
  }
}

std::vector<Press> Keyboard::lend(const std::vector<KeySym>& wanted) {
  // How long the run waits for keycodes while its receiver is stopped, in
  // all, however often it stops.
  std::optional<SteadyClock::time_point> stopped_wait_until;
  for (;;) {
    await_room(wanted, stopped_wait_until);
    if (std::optional<std::vector<Press>> presses = lend_now(wanted)) return *presses;
  }
}

std::optional<std::vector<Press>> Keyboard::lend_now(const std::vector<KeySym>& wanted) {
  std::vector<Press> presses(wanted.size());
  std::vector<bool> placed(wanted.size(), false);
  std::vector<bool> kept(m_codes.size(), false);
  for (size_t w = 0; w < wanted.size(); ++w) {
    for (size_t k = 0; k < m_codes.size(); ++k) {
      // Kept while it gives its character under the locks the keys are
      // picked for (a Caps Lock turned on or off since it was lent may
      // want the other of its forms).
      if (m_lent[k] == wanted[w] && gives_lent(k)) {
        presses[w] = Press{m_codes[k], false};
        kept[k] = true;
        placed[w] = true;
        break;
      }
    }
  }
  std::vector<size_t> free;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t k = 0; k < m_codes.size(); ++k) {
      if (!kept[k] && (m_lent[k] == NoSymbol) == (pass == 0)) free.push_back(k);
    }
  }
  std::vector<KeySym> lent = m_lent;
  std::set<size_t> changed;
  bool reused = false;
  for (size_t w = 0, next = 0; w < wanted.size(); ++w) {
    if (placed[w]) continue;
    const size_t k = free.at(next++);
    reused = reused || m_lent[k] != NoSymbol;
    lent[k] = wanted[w];
    changed.insert(k);
    presses[w] = Press{m_codes[k], false};
  }
  if (changed.empty()) return presses;
  // A receiver seen stopped in the catch-up is waited for as one seen
  // stopped before it.
  if (reused && !m_catch_up.wait_while_running(m_receiver)) return std::nullopt;
  bool receiver_stopped = false;
  {
    // The record says what each keycode holds as it changes, so a run
    // that finds this one gone takes back exactly that.
    const ServerGrab grab(m_display);
    if (reused && m_receiver) {
      // The last look, with the server held (the round trip makes sure),
      // right before the keycodes change: a receiver stopped since the
      // catch-up reads its keys later, with the map as it is then.
      XSync(m_display, False);
      receiver_stopped = process_state(*m_receiver) == ProcessState::Stopped;
    }
    if (!receiver_stopped) {
      std::vector<std::pair<size_t, KeySym>> keys;
      for (size_t k : changed) keys.emplace_back(k, lent[k]);
      remap_all(keys);
      m_record.write_mine(my_entries());
    }
  }
  if (receiver_stopped) {
    m_catch_up.owe_again();
    return std::nullopt;
  }
  sync_checked();
  return presses;
}

size_t Keyboard::short_of_empty(const std::vector<KeySym>& wanted) const {
  size_t unplaced = 0;
  for (const KeySym sym : wanted) {
    if (std::ranges::find(m_lent, sym) == m_lent.end()) ++unplaced;
  }
  const auto empty = static_cast<size_t>(std::ranges::count(m_lent, NoSymbol));
  return unplaced > empty ? unplaced - empty : 0;
}

// A keycode that holds a character changes only under a receiver that can
// read the keys typed with it before: a stopped one reads them later,
// with the map as it is then. While it is stopped, the run claims more
// keycodes as they come free (empty ones, or a gone run's whose catch-up
// has passed), and stops within its time limit when none come.
void Keyboard::await_room(const std::vector<KeySym>& wanted,
                          std::optional<SteadyClock::time_point>& until) {
  if (!m_receiver) return;
  for (;;) {
    const size_t short_by = short_of_empty(wanted);
    if (short_by == 0 || process_state(*m_receiver) != ProcessState::Stopped) return;
    claim(m_codes.size() + short_by);
    if (short_of_empty(wanted) == 0) return;
    const auto now = SteadyClock::now();
    if (!until) {
      const std::optional<SteadyClock::time_point> limit = time_limit_end();
      // Stopped a little before the time limit, so the run can still leave
      // its keycodes held and say why it stopped before a caller's limit
      // right after its own ends it.
      until = limit ? *limit - STOPPED_RECEIVER_MARGIN : now + STOPPED_RECEIVER_WAIT;
    }
    if (now >= *until) {
      const std::string typed = std::to_string(m_progress.typed);
      throw Failure{"typing stopped after " + typed + " of " + std::to_string(m_progress.total) +
                        " characters: the program that gets the keys (pid " +
                        std::to_string(*m_receiver) + ") is stopped; it reads the " + typed +
                        " typed when it goes on",
                    FailureKind::Unanswered};
    }
    const CatchUp::Holding holding(m_catch_up, CatchUp::Held::StoppedReceiver, *m_receiver);
    pause_for(std::chrono::duration_cast<std::chrono::microseconds>(
        std::min<SteadyClock::duration>(STOPPED_POLL, *until - now)));
  }
}

namespace {

// Process numbers as a list a sentence can hold: "1, 2 and 3".
std::string listed_pids(const std::vector<pid_t>& pids) {
  std::string text;
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) text += i + 1 == pids.size() ? " and " : ", ";
    text += std::to_string(pids[i]);
  }
  return text;
}

}  // namespace

std::string Keyboard::holders_text() const {
  std::string holders;
  if (!m_stopped_holders.empty()) {
    holders = m_stopped_holders.size() == 1
                  ? "the stopped program with pid " + listed_pids(m_stopped_holders)
                  : "the stopped programs with pids " + listed_pids(m_stopped_holders);
  }
  if (!m_unseen_holders.empty()) {
    // Their numbers mean other processes here, if any: said as numbers
    // of their own numbering.
    if (!holders.empty()) holders += " and ";
    holders += m_unseen_holders.size() == 1
                   ? "a program this run cannot see (pid " + listed_pids(m_unseen_holders) +
                         " of another PID namespace)"
                   : "programs this run cannot see (pids " + listed_pids(m_unseen_holders) +
                         " of other PID namespaces)";
  }
  return holders;
}

std::string Keyboard::spare_keycodes_text() const {
  const bool stopped = !m_stopped_holders.empty();
  const bool unseen = !m_unseen_holders.empty();
  if (m_live_runs_hold_codes) return "another typing run holds every empty key";
  if (m_others_hold_codes && !stopped && !unseen && !m_catching_up_holders.empty()) {
    // Held past a run that has ended, for the program its keys went to:
    // a run is not what holds them.
    std::vector<pid_t> known;
    for (const pid_t pid : m_catching_up_holders) {
      if (pid > 0) known.push_back(pid);
    }
    std::string text = "the program that got the keys typed with every empty key";
    if (known.size() == 1) text += " (pid " + listed_pids(known) + ")";
    if (known.size() > 1) {
      text = "the programs that got the keys typed with every empty key (pids " +
             listed_pids(known) + ")";
    }
    text += " may not have read them yet";
    if (m_reusable_from) {
      const auto left = std::max<long>(
          1,
          std::chrono::ceil<std::chrono::seconds>(*m_reusable_from - SteadyClock::now()).count());
      text += "; they come free in " + std::to_string(left) + " s";
    }
    return text;
  }
  if (m_others_hold_codes && !stopped && !unseen) return "another typing run holds every empty key";
  if (!m_others_hold_codes) return "the keyboard map has no empty key";
  const std::string holders = holders_text();
  const bool one = m_stopped_holders.size() + m_unseen_holders.size() == 1;
  std::string text = holders + (one ? " holds" : " hold") + " every empty key; they come free";
  if (stopped) {
    const bool one_stopped = m_stopped_holders.size() == 1;
    text += unseen ? (one_stopped ? " when the stopped one goes on or ends"
                                  : " when the stopped ones go on or end")
                   : (one_stopped ? " when it goes on or ends" : " when they go on or end");
  }
  std::optional<SteadyClock::time_point> free_by = m_stopped_free_by;
  if (m_unseen_free_by && (!free_by || *m_unseen_free_by > *free_by)) free_by = m_unseen_free_by;
  if (free_by) {
    const auto left = std::max<long>(
        1, std::chrono::ceil<std::chrono::seconds>(*free_by - SteadyClock::now()).count());
    std::string in = left % 60 != 0 || left < 60 ? std::to_string(left % 60) + " s" : "";
    if (left >= 60) in = std::to_string(left / 60) + " min" + (in.empty() ? "" : " " + in);
    text += std::string(stopped ? "," : "") + " at the latest in " + in;
  }
  return text;
}

bool Keyboard::gives_lent(size_t k) const {
  return m_map->sym(m_codes[k], 0, false, m_locks) == lent_form(m_lent[k]);
}

std::optional<std::string> Keyboard::unlendable(KeySym sym) const {
  const KeySym written = lent_form(sym);
  // A map whose alphabetic type does not take Lock gets its lent keys
  // through the core protocol, the character on both levels, which a
  // receiver under Caps Lock makes a capital of.
  if ((m_locks & LockMask) == 0 || !has_capital(written) ||
      (other_form(written) != NoSymbol && m_map->lendable())) {
    return std::nullopt;
  }
  char utf8[8] = {};
  xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(written), utf8, sizeof utf8);
  char upper_utf8[8] = {};
  xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(capital_of(written)), upper_utf8, sizeof upper_utf8);
  return lock_text(m_display, m_locks & LockMask) + " is on, which would turn \"" + utf8 +
         "\" into \"" + upper_utf8 + "\" on any key the text could lend it";
}

bool Keyboard::any_lent() const {
  return std::ranges::any_of(m_lent, [](KeySym sym) { return sym != NoSymbol; });
}

void Keyboard::give_back() {
  if (!m_codes.empty()) {
    const ServerGrab grab(m_display);
    std::vector<std::pair<size_t, KeySym>> keys;
    for (size_t k = 0; k < m_codes.size(); ++k) {
      if (m_lent[k] != NoSymbol) keys.emplace_back(k, NoSymbol);
    }
    remap_all(keys);
    m_record.write_mine({});
  }
  m_codes.clear();
  m_lent.clear();
  m_record.end_turn();
}

void Keyboard::leave_lent(std::chrono::microseconds owed) {
  {
    const ServerGrab grab(m_display);
    const Time now = m_record.server_time();
    LendRecord::Entries lent;
    for (LendRecord::Entry entry : my_entries()) {
      if (entry.sym == NoSymbol) continue;
      LendRecord::hold(entry, now, std::chrono::ceil<std::chrono::milliseconds>(owed),
                       GIVE_BACK_WAIT);
      lent.push_back(entry);
    }
    m_record.write_mine(lent);
  }
  m_codes.clear();
  m_lent.clear();
  m_record.end_turn();
}

LendRecord::Entries Keyboard::settle_record() {
  SettledRecord settled = settle_lent_keycodes(m_display, m_record);
  m_reusable = std::move(settled.reusable);
  m_reusable_from = settled.reusable_from;
  m_stopped_holders = std::move(settled.stopped_holders);
  m_stopped_free_by = settled.stopped_free_by;
  m_unseen_holders = std::move(settled.unseen_holders);
  m_unseen_free_by = settled.unseen_free_by;
  m_settled_states = std::move(settled.receivers);
  m_catching_up_holders = std::move(settled.catching_up_holders);
  return std::move(settled.live);
}

// Which runs are gone is asked without the server grabbed; the grab covers
// one reading of the record and the map and the writes that follow.
SettledRecord settle_lent_keycodes(Display* display, LendRecord& record) {
  SettledRecord settled;
  const LendRecord::Entries seen = record.read();
  const std::set<LendRecord::Owner> gone = record.gone_owners(seen);
  if (gone.empty()) {
    settled.live = seen;
    return settled;
  }
  const ServerGrab grab(display);
  const LendRecord::Entries entries = record.read();
  const Time now = record.server_time();
  const auto steady_now = SteadyClock::now();
  const auto earliest = [&](std::optional<SteadyClock::time_point>& first,
                            std::chrono::milliseconds left) {
    const auto at = steady_now + left;
    if (!first || at < *first) first = at;
  };
  int min_code = 0;
  int max_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  int per_code = 0;
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code),
                                    max_code - min_code + 1, &per_code);
  if (map == nullptr || per_code < 1) throw Failure{"cannot read the keyboard map"};
  LendRecord::Entries& live = settled.live;
  std::set<KeyCode> live_codes;
  // One entry per keycode, a live run's first: a later one for the same
  // keycode is not one a run wrote.
  for (const auto& entry : entries) {
    if (!gone.contains({entry.owner, entry.mark}) && live_codes.insert(entry.code).second) {
      live.push_back(entry);
    }
  }
  // The state of each program a held keycode's keys went to, read once.
  std::map<pid_t, ProcessState> states;
  // The held keycodes whose catch-up has passed, with how long ago it did.
  std::vector<std::pair<unsigned long, LendRecord::Entry>> reusable;
  for (LendRecord::Entry entry : entries) {
    if (!gone.contains({entry.owner, entry.mark}) || entry.sym == NoSymbol ||
        live_codes.contains(entry.code)) {
      continue;
    }
    const KeySym* row = map + static_cast<ptrdiff_t>(entry.code - min_code) * per_code;
    // Another program's key now: left as it is.
    if (!holds_lent(row, per_code, entry.sym)) continue;
    live_codes.insert(entry.code);
    if (!LendRecord::held(entry)) {
      // A run that could not leave a hold (killed outright): its client
      // gets the catch-up and the give-back wait from now.
      LendRecord::hold(entry, now, std::chrono::duration_cast<std::chrono::milliseconds>(CATCH_UP),
                       GIVE_BACK_WAIT);
    }
    bool stopped = false;
    // A program of another numbering: its number may be another process
    // here, or none, so this side neither looks it up nor acts on it.
    const bool unseen = entry.receiver != 0 && !record.sees_receiver(entry);
    if (entry.receiver != 0 && !unseen) {
      const auto pid = static_cast<pid_t>(entry.receiver);
      auto state = states.find(pid);
      if (state == states.end()) state = states.emplace(pid, process_state(pid)).first;
      // Its program has gone: no key typed with it is read any more.
      if (state->second == ProcessState::Gone) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(display, entry.code, 2, none, 1);
        continue;
      }
      stopped = state->second == ProcessState::Stopped;
      // Its program is stopped: neither lent anew nor given back, up to
      // the bound; and once it runs again, it has its catch-up from now.
      if (stopped) {
        LendRecord::renew_while_stopped(entry, now);
      } else if (LendRecord::kept_while_stopped(entry)) {
        LendRecord::renew_gone_on(entry, now);
      }
    }
    const std::optional<std::chrono::milliseconds> give_back =
        LendRecord::give_back_left(entry, now);
    if (!give_back) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(display, entry.code, 2, none, 1);
      continue;
    }
    live.push_back(entry);
    earliest(settled.held_until, *give_back);
    if (unseen) {
      // Kept as its own times say, never taken while it holds its
      // character: whether its program is stopped is not known here.
      const auto pid = static_cast<pid_t>(entry.receiver);
      if (std::ranges::find(settled.unseen_holders, pid) == settled.unseen_holders.end()) {
        settled.unseen_holders.push_back(pid);
      }
      if (!settled.unseen_free_by || steady_now + *give_back > *settled.unseen_free_by) {
        settled.unseen_free_by = steady_now + *give_back;
      }
      continue;
    }
    if (stopped && std::ranges::find(settled.stopped_holders, static_cast<pid_t>(entry.receiver)) ==
                       settled.stopped_holders.end()) {
      settled.stopped_holders.push_back(static_cast<pid_t>(entry.receiver));
    }
    if (const std::optional<std::chrono::milliseconds> reuse = LendRecord::reuse_left(entry, now)) {
      earliest(settled.reusable_from, *reuse);
      const auto pid = static_cast<pid_t>(entry.receiver);
      if (!stopped && std::ranges::find(settled.catching_up_holders, pid) ==
                          settled.catching_up_holders.end()) {
        settled.catching_up_holders.push_back(pid);
      }
      if (stopped && (!settled.stopped_free_by || steady_now + *reuse > *settled.stopped_free_by)) {
        settled.stopped_free_by = steady_now + *reuse;
      }
    } else {
      reusable.emplace_back((now - entry.reuse_from) & 0xFFFFFFFFUL, entry);
    }
  }
  XFree(map);
  settled.receivers = std::move(states);
  std::ranges::stable_sort(reusable,
                           [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [age, entry] : reusable) settled.reusable.push_back(entry);
  record.write(live);
  return settled;
}

LendRecord::Entries Keyboard::my_entries() const {
  LendRecord::Entries mine;
  for (size_t k = 0; k < m_codes.size(); ++k) {
    mine.push_back(m_record.mine(m_codes[k], lent_form(m_lent[k])));
  }
  return mine;
}

KeySym* Keyboard::read_map(int& per_code) {
  KeySym* map = XGetKeyboardMapping(m_display, static_cast<KeyCode>(m_min_code),
                                    m_max_code - m_min_code + 1, &per_code);
  if (map == nullptr || per_code < 1) throw Failure{"cannot read the keyboard map"};
  return map;
}

XkbMap::KeyWrite Keyboard::lent_write(size_t k, KeySym sym) const {
  // The character on both levels of a key whose type takes Shift and
  // Lock: Shift, whoever holds it, must not change it, nor Caps Lock. A
  // receiver's lookup makes a capital of a letter whose levels hold the
  // same keysym under Caps Lock all the same (GTK counts Lock as used only
  // by a level that holds another keysym), so under Caps Lock the first
  // level holds the letter's other keysym, and Lock's level, the second,
  // the one a run writes: both are the same character.
  const KeySym written_sym = lent_form(sym);
  KeySym first = written_sym;
  if (sym != NoSymbol && (m_locks & LockMask) != 0 && has_capital(written_sym) &&
      other_form(written_sym) != NoSymbol) {
    first = other_form(written_sym);
  }
  return {m_codes[k], first, written_sym};
}

void Keyboard::remap_all(const std::vector<std::pair<size_t, KeySym>>& keys) {
  std::vector<XkbMap::KeyWrite> writes;
  for (const auto& [k, sym] : keys) writes.push_back(lent_write(k, sym));
  const unsigned long first = NextRequest(m_display);
  m_map->write_keys(m_display, writes);
  m_own_writes.emplace_back(first, NextRequest(m_display) - 1);
  for (const auto& [k, sym] : keys) m_lent[k] = sym;
}

void Keyboard::sync_checked() {
  XSync(m_display, False);
  if (const int code = take_x_error(); code != 0) {
    throw Failure{"the X server refused to change the keyboard map (error " + std::to_string(code) +
                  ")"};
  }
}

}  // namespace ruzo::input_tool
