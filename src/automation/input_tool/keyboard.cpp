#include "automation/input_tool/keyboard.h"

#include <X11/keysym.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "automation/input_tool/failure.h"
#include "automation/input_tool/x_session.h"

namespace ruzo::input_tool {
namespace {

// The keycodes of the record's entries.
std::set<KeyCode> codes_of(const LendRecord::Entries& entries) {
  std::set<KeyCode> codes;
  for (const auto& entry : entries) codes.insert(entry.code);
  return codes;
}

}  // namespace

Keyboard::Keyboard(Display* display, CatchUp& catch_up)
    : m_display(display), m_catch_up(catch_up), m_record(display) {
  XDisplayKeycodes(display, &m_min_code, &m_max_code);
  const ServerGrab grab(m_display);
  const std::set<KeyCode> claimed = codes_of(settle_record());
  int per_code = 0;
  KeySym* map = read_map(per_code);
  for (int level = 0; level < std::min(per_code, 2); ++level) {
    for (int code = m_min_code; code <= m_max_code; ++code) {
      if (claimed.contains(static_cast<KeyCode>(code))) continue;
      const KeySym sym = map[static_cast<ptrdiff_t>(code - m_min_code) * per_code + level];
      if (sym != NoSymbol) m_keys.emplace(sym, Press{static_cast<KeyCode>(code), level == 1});
    }
  }
  XFree(map);
  m_shift = key_for(XK_Shift_L);
  m_levels = m_shift ? 2 : 1;
}

void Keyboard::claim_for(size_t characters) {
  const size_t wanted = (characters + m_levels - 1) / m_levels;
  if (m_codes.size() >= wanted) return;
  const ServerGrab grab(m_display);
  LendRecord::Entries entries = settle_record();
  const std::set<KeyCode> claimed = codes_of(entries);
  int per_code = 0;
  KeySym* map = read_map(per_code);
  // Lent from the highest keycode down.
  for (int code = m_max_code; code >= m_min_code && m_codes.size() < wanted; --code) {
    const KeySym* row = map + static_cast<ptrdiff_t>(code - m_min_code) * per_code;
    if (claimed.contains(static_cast<KeyCode>(code)) ||
        !std::all_of(row, row + per_code, [](KeySym sym) { return sym == NoSymbol; })) {
      continue;
    }
    m_codes.push_back(static_cast<KeyCode>(code));
    m_rows.push_back({NoSymbol, NoSymbol});
    entries.push_back(m_record.mine(static_cast<KeyCode>(code)));
  }
  m_others_hold_codes = std::ranges::any_of(
      entries, [&](const LendRecord::Entry& entry) { return !m_record.is_mine(entry); });
  XFree(map);
  m_record.write(entries);
}

std::vector<Press> Keyboard::lend(const std::vector<KeySym>& wanted) {
  std::vector<Press> presses(wanted.size());
  std::vector<bool> placed(wanted.size(), false);
  std::vector<std::array<bool, 2>> kept(m_codes.size(), {false, false});
  for (size_t w = 0; w < wanted.size(); ++w) {
    for (size_t k = 0; k < m_codes.size() && !placed[w]; ++k) {
      for (size_t level = 0; level < m_levels; ++level) {
        if (m_rows[k][level] == wanted[w]) {
          presses[w] = Press{m_codes[k], level == 1};
          kept[k][level] = true;
          placed[w] = true;
          break;
        }
      }
    }
  }
  std::vector<std::pair<size_t, size_t>> free;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t k = 0; k < m_codes.size(); ++k) {
      for (size_t level = 0; level < m_levels; ++level) {
        if (!kept[k][level] && (m_rows[k][level] == NoSymbol) == (pass == 0)) {
          free.emplace_back(k, level);
        }
      }
    }
  }
  std::vector<std::array<KeySym, 2>> rows = m_rows;
  std::set<size_t> changed;
  bool reused = false;
  for (size_t w = 0, next = 0; w < wanted.size(); ++w) {
    if (placed[w]) continue;
    const auto [k, level] = free.at(next++);
    reused = reused || m_rows[k][level] != NoSymbol;
    rows[k][level] = wanted[w];
    changed.insert(k);
    presses[w] = Press{m_codes[k], level == 1};
  }
  if (changed.empty()) return presses;
  if (reused) m_catch_up.wait(true);
  for (size_t k : changed) remap(k, rows[k]);
  sync_checked();
  return presses;
}

bool Keyboard::any_lent() const {
  return std::ranges::any_of(m_rows, [](const std::array<KeySym, 2>& row) {
    return row[0] != NoSymbol || row[1] != NoSymbol;
  });
}

void Keyboard::give_back() {
  if (m_codes.empty()) return;
  const ServerGrab grab(m_display);
  for (size_t k = 0; k < m_codes.size(); ++k) {
    if (m_rows[k][0] != NoSymbol || m_rows[k][1] != NoSymbol) remap(k, {NoSymbol, NoSymbol});
  }
  LendRecord::Entries entries = m_record.read();
  std::erase_if(entries, [&](const auto& entry) { return m_record.is_mine(entry); });
  m_record.write(entries);
  m_codes.clear();
  m_rows.clear();
}

// With the server grabbed: empties the keycodes of runs that ended
// without giving them back and drops them from the record; answers the
// entries of runs still connected (this one's included).
LendRecord::Entries Keyboard::settle_record() {
  LendRecord::Entries entries = m_record.read();
  LendRecord::Entries live;
  bool dropped = false;
  for (const auto& entry : entries) {
    if (m_record.alive(entry)) {
      live.push_back(entry);
    } else {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(m_display, entry.code, 2, none, 1);
      dropped = true;
    }
  }
  if (dropped) m_record.write(live);
  return live;
}

KeySym* Keyboard::read_map(int& per_code) {
  KeySym* map = XGetKeyboardMapping(m_display, static_cast<KeyCode>(m_min_code),
                                    m_max_code - m_min_code + 1, &per_code);
  if (map == nullptr || per_code < 1) throw Failure{"cannot read the keyboard map"};
  return map;
}

void Keyboard::remap(size_t k, std::array<KeySym, 2> row) {
  // A lone character on the first level fills the second as well: a key
  // with one symbol gets a second level of the server's choosing.
  std::array<KeySym, 2> written = row;
  if (written[1] == NoSymbol) written[1] = written[0];
  XChangeKeyboardMapping(m_display, m_codes[k], 2, written.data(), 1);
  m_rows[k] = row;
}

void Keyboard::sync_checked() {
  XSync(m_display, False);
  if (const int code = take_x_error(); code != 0) {
    throw Failure{"the X server refused to change the keyboard map (error " + std::to_string(code) +
                  ")"};
  }
}

}  // namespace ruzo::input_tool
