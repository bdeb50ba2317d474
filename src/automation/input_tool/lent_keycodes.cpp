#include "automation/input_tool/lent_keycodes.h"

#include <X11/Xatom.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>

#include "automation/input_tool/failure.h"
#include "automation/input_tool/focus_catch_up.h"
#include "automation/input_tool/receiver_process.h"
#include "automation/input_tool/window_property.h"
#include "automation/input_tool/x_session.h"

namespace ruzo::input_tool {
namespace {

// The 32-bit items of one entry: owner, mark, keycode, keysym, reuse from,
// give back at, the receiver's process, kept while stopped until, the
// numbering of the receiver's process. The record is of its own type
// (ENTRY_TYPE). One of UNNUMBERED_TYPE is of a tool before entries named
// their numbering, whose entries have the first eight items; one of type
// CARDINAL of a tool before receivers were named, whose entries have the
// first six items and name no process. The record lives as long as the X
// server, so such entries meet the tool after an update.
constexpr size_t ITEMS = 9;
constexpr size_t UNNUMBERED_ITEMS = 8;
constexpr size_t UNNAMED_ITEMS = 6;
constexpr const char* ENTRY_TYPE = "_RUZO_INPUT_LENT_NUMBERED_ENTRY";
constexpr const char* UNNUMBERED_TYPE = "_RUZO_INPUT_LENT_ENTRY";
// The 32-bit items of the turn: owner, mark, the server time it was taken.
constexpr long TURN_ITEMS = 3;
// Entries read: this many times the keycodes there are.
constexpr long ENTRIES_PER_KEYCODE = 4;

constexpr unsigned long LOW_32 = 0xFFFFFFFFUL;

// How far `at` lies ahead of `now` on the server's 32-bit clock: nothing
// for 0 (no time), a time passed, or one further ahead than any hold.
std::optional<std::chrono::milliseconds> ahead_of(Time at, Time now) {
  if (at == 0) return std::nullopt;
  const unsigned long ahead = (at - now) & LOW_32;
  if (ahead == 0 ||
      ahead > static_cast<unsigned long>(std::chrono::milliseconds(LONGEST_HOLD).count())) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(ahead);
}

// `now` plus `wait` (LONGEST_HOLD at most) as a server time; never 0, which
// stands for none.
Time later(Time now, std::chrono::milliseconds wait) {
  const auto bounded = std::min(wait, std::chrono::milliseconds(LONGEST_HOLD));
  const Time at = (now + static_cast<Time>(bounded.count())) & LOW_32;
  return at == 0 ? 1 : at;
}

// A millisecond before `at`, never 0: a hold that would end exactly where
// one kept while stopped ends, moved so it is not taken for one.
Time earlier_by_one(Time at) {
  const Time before = (at - 1) & LOW_32;
  return before == 0 ? LOW_32 : before;
}

}  // namespace

LendRecord::LendRecord(Display* display)
    : m_display(display),
      m_root(DefaultRootWindow(display)),
      m_atom(intern(display, "_RUZO_INPUT_LENT_KEYCODES")),
      m_turn_atom(intern(display, "_RUZO_INPUT_TYPIST")),
      m_time_atom(intern(display, "_RUZO_INPUT_TIME")),
      m_entry_type(intern(display, ENTRY_TYPE)),
      m_unnumbered_type(intern(display, UNNUMBERED_TYPE)),
      m_owner(XCreateWindow(display, m_root, -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, 0, nullptr)),
      m_mark(random_mark()),
      m_numbering(own_numbering().value_or(0)) {
  XDisplayKeycodes(display, &m_min_code, &m_max_code);
  XChangeProperty(m_display, m_owner, m_atom, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&m_mark), 1);
  // The server's time comes with the notice of a change to a property of
  // this window.
  XSelectInput(m_display, m_owner, PropertyChangeMask);
}

LendRecord::Entries LendRecord::read() {
  const long most = ENTRIES_PER_KEYCODE * (m_max_code - m_min_code + 1);
  const std::optional<WindowProperty> record =
      read_property(m_display, m_root, m_atom, most * static_cast<long>(ITEMS));
  Entries entries;
  if (!record || record->format != 32) return entries;
  const size_t items = record->type == m_entry_type        ? ITEMS
                       : record->type == m_unnumbered_type ? UNNUMBERED_ITEMS
                       : record->type == XA_CARDINAL       ? UNNAMED_ITEMS
                                                           : 0;
  const std::vector<unsigned long>& list = record->values;
  // A record whose items are not whole entries is not one of ours.
  if (items == 0 || list.size() % items != 0) return entries;
  for (size_t i = 0; i + items <= list.size(); i += items) {
    const unsigned long code = list[i + 2];
    if (code < static_cast<unsigned long>(m_min_code) ||
        code > static_cast<unsigned long>(m_max_code)) {
      continue;
    }
    Entry entry{static_cast<Window>(list[i]),   list[i + 1],
                static_cast<KeyCode>(code),     static_cast<KeySym>(list[i + 3]),
                static_cast<Time>(list[i + 4]), static_cast<Time>(list[i + 5])};
    if (items >= UNNUMBERED_ITEMS) {
      entry.receiver = list[i + 6];
      entry.stopped_until = static_cast<Time>(list[i + 7]);
    }
    // An entry of a tool before entries named their numbering keeps 0: its
    // program is one no run can see.
    if (items == ITEMS) entry.numbering = list[i + 8];
    entries.push_back(entry);
  }
  return entries;
}

void LendRecord::write(const Entries& entries) {
  if (entries.empty()) {
    XDeleteProperty(m_display, m_root, m_atom);
    return;
  }
  std::vector<unsigned long> values;
  for (const Entry& entry : entries) {
    values.push_back(entry.owner);
    values.push_back(entry.mark);
    values.push_back(entry.code);
    values.push_back(entry.sym);
    values.push_back(entry.reuse_from);
    values.push_back(entry.give_back_at);
    values.push_back(entry.receiver);
    values.push_back(entry.stopped_until);
    values.push_back(entry.numbering);
  }
  XChangeProperty(m_display, m_root, m_atom, m_entry_type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values.data()),
                  static_cast<int>(values.size()));
}

void LendRecord::write_mine(const Entries& mine) {
  Entries entries = read();
  std::erase_if(entries, [&](const Entry& entry) {
    return is_mine(entry) ||
           std::ranges::any_of(mine, [&](const Entry& own) { return own.code == entry.code; });
  });
  entries.insert(entries.end(), mine.begin(), mine.end());
  write(entries);
}

std::set<LendRecord::Owner> LendRecord::gone_owners(const Entries& entries) {
  std::set<Owner> owners;
  for (const Entry& entry : entries) {
    if (!is_mine(entry)) owners.emplace(entry.owner, entry.mark);
  }
  std::set<Owner> gone;
  if (owners.empty()) return gone;
  // The owners' windows are children of the root window: one request
  // tells which of them still exist.
  const std::set<Window> there = root_children();
  for (const Owner& owner : owners) {
    check_stop();
    if (!there.contains(owner.first) || !carries(owner.first, owner.second, false)) {
      gone.insert(owner);
    }
  }
  return gone;
}

Time LendRecord::server_time() {
  XChangeProperty(m_display, m_owner, m_time_atom, XA_CARDINAL, 32, PropModeAppend, nullptr, 0);
  // The notice is in the queue once the round trip is over.
  XSync(m_display, False);
  std::optional<Time> now;
  XEvent event{};
  while (XCheckTypedWindowEvent(m_display, m_owner, PropertyNotify, &event)) {
    if (event.xproperty.atom == m_time_atom) now = event.xproperty.time;
  }
  if (!now) throw Failure{"cannot read the X server's time"};
  return *now & LOW_32;
}

std::optional<std::chrono::milliseconds> LendRecord::reuse_left(const Entry& entry, Time now) {
  if (!held(entry)) return std::nullopt;
  return ahead_of(entry.reuse_from, now);
}

std::optional<std::chrono::milliseconds> LendRecord::give_back_left(const Entry& entry, Time now) {
  if (!held(entry)) return std::nullopt;
  return ahead_of(entry.give_back_at, now);
}

void LendRecord::hold(Entry& entry, Time now, std::chrono::milliseconds reuse,
                      std::chrono::milliseconds give_back) {
  entry.reuse_from = later(now, reuse);
  entry.give_back_at = later(now, std::max(reuse, give_back));
  entry.stopped_until = entry.receiver != 0 ? later(now, STOPPED_HOLD) : 0;
  if (kept_while_stopped(entry)) entry.give_back_at = earlier_by_one(entry.give_back_at);
}

namespace {

// The catch-up `entry` was left with: its reuse time less the start of its
// hold, which lies GIVE_BACK_WAIT before its give-back time (so in a hold
// kept while stopped as well).
std::chrono::milliseconds owed_of(const LendRecord::Entry& entry) {
  const long wait = static_cast<long>(std::chrono::milliseconds(GIVE_BACK_WAIT).count());
  const long owed =
      static_cast<long>((entry.reuse_from - entry.give_back_at + static_cast<Time>(wait)) & LOW_32);
  return std::chrono::milliseconds(
      std::clamp(owed, static_cast<long>(std::chrono::milliseconds(CATCH_UP).count()), wait));
}

}  // namespace

bool LendRecord::kept_while_stopped(const Entry& entry) {
  return held(entry) && entry.stopped_until != 0 &&
         entry.give_back_at == later(entry.stopped_until, GIVE_BACK_WAIT);
}

void LendRecord::renew_while_stopped(Entry& entry, Time now) {
  if (!held(entry) || !ahead_of(entry.stopped_until, now)) return;
  const std::chrono::milliseconds owed = owed_of(entry);
  entry.reuse_from = later(entry.stopped_until, owed);
  entry.give_back_at = later(entry.stopped_until, GIVE_BACK_WAIT);
}

void LendRecord::renew_gone_on(Entry& entry, Time now) {
  const std::chrono::milliseconds owed = owed_of(entry);
  entry.reuse_from = later(now, owed);
  entry.give_back_at = later(now, GIVE_BACK_WAIT);
  // A hold from now that happens to end where a kept one would is moved
  // by a millisecond, so it is not taken for one.
  if (kept_while_stopped(entry)) entry.give_back_at = earlier_by_one(entry.give_back_at);
}

void LendRecord::take_turn() {
  const auto until = SteadyClock::now() + TURN_WAIT;
  while (!try_turn()) {
    if (SteadyClock::now() >= until) {
      throw Failure{"another typing run kept the keyboard for " +
                    std::to_string(TURN_WAIT.count()) + " s; nothing was typed"};
    }
    pause_ms(20);
  }
}

void LendRecord::end_turn() {
  const ServerGrab grab(m_display);
  const std::vector<unsigned long> turn = read_list(m_root, m_turn_atom, TURN_ITEMS);
  if (turn.size() == TURN_ITEMS && turn[0] == m_owner && turn[1] == m_mark) {
    XDeleteProperty(m_display, m_root, m_turn_atom);
  }
}

bool LendRecord::try_turn() {
  // Looked at first without the grab, so a run that waits grabs the
  // server only when the turn looks free.
  if (!turn_free()) return false;
  const ServerGrab grab(m_display);
  if (!turn_free()) return false;
  const unsigned long mine[TURN_ITEMS] = {m_owner, m_mark, server_time()};
  XChangeProperty(m_display, m_root, m_turn_atom, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(mine), TURN_ITEMS);
  return true;
}

bool LendRecord::turn_free() {
  const std::vector<unsigned long> turn = read_list(m_root, m_turn_atom, TURN_ITEMS);
  if (turn.size() == TURN_ITEMS && turn[0] == m_owner && turn[1] == m_mark) return true;
  const std::set<Window> there = root_children();
  if (turn.size() == TURN_ITEMS) {
    const auto owner = static_cast<Window>(turn[0]);
    // A turn taken later than now, or longer ago than any run keeps it,
    // stands for nobody. A window that has lost its mark may still be its
    // run's: anyone can delete a property.
    const unsigned long age = (server_time() - turn[2]) & LOW_32;
    const bool current =
        age <= static_cast<unsigned long>(std::chrono::milliseconds(LONGEST_TURN).count());
    if (current && owner != m_owner && there.contains(owner) && carries(owner, turn[1], true)) {
      return false;
    }
  }
  // Whoever the turn names, a run that still has a live entry is typing.
  std::set<Owner> others;
  for (const Entry& entry : read()) {
    if (entry.owner != m_owner && there.contains(entry.owner)) {
      others.emplace(entry.owner, entry.mark);
    }
  }
  return std::ranges::none_of(others, [&](const Owner& owner) {
    check_stop();
    return carries(owner.first, owner.second, false);
  });
}

std::set<Window> LendRecord::root_children() {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::set<Window> there;
  if (XQueryTree(m_display, m_root, &root, &parent, &children, &count) != 0) {
    there.insert(children, children + count);
  }
  if (children != nullptr) XFree(children);
  there.erase(m_root);
  return there;
}

bool LendRecord::carries(Window owner, unsigned long mark, bool unmarked_counts) {
  if (owner == m_owner && mark == m_mark) return true;
  XSync(m_display, False);
  clear_x_error();
  const std::optional<WindowProperty> read = read_property(m_display, owner, m_atom, 1);
  XSync(m_display, False);
  if (take_x_error() != 0 || !read) return false;
  std::optional<unsigned long> found;
  if (read->type == XA_CARDINAL && read->format == 32 && read->values.size() == 1) {
    found = read->values.front();
  }
  return found ? *found == mark : unmarked_counts && read->type == None;
}

unsigned long LendRecord::random_mark() {
  unsigned long mark = 0;
  if (FILE* source = std::fopen("/dev/urandom", "rb")) {
    if (std::fread(&mark, sizeof mark, 1, source) != 1) mark = 0;
    std::fclose(source);
  }
  mark ^= static_cast<unsigned long>(::getpid()) ^
          static_cast<unsigned long>(SteadyClock::now().time_since_epoch().count());
  return mark & LOW_32;
}

// At most `most` 32-bit items of a CARDINAL property, each as the 32-bit
// value it is; nothing for a property of another type or format.
std::vector<unsigned long> LendRecord::read_list(Window window, Atom atom, long most) {
  const std::optional<WindowProperty> read =
      read_property(m_display, window, atom, most, XA_CARDINAL);
  if (!read || read->type != XA_CARDINAL || read->format != 32) return {};
  return read->values;
}

}  // namespace ruzo::input_tool
