#include "automation/input_tool/held_modifiers.h"

#include <X11/keysym.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <set>
#include <string>

#include "automation/input_tool/failure.h"
#include "automation/input_tool/let_go_wait.h"
#include "automation/input_tool/x_session.h"

namespace ruzo::input_tool {
namespace {

// How often a held modifier is looked at again while the run waits for
// its release.
constexpr auto RELEASE_POLL = std::chrono::milliseconds(10);

bool is_lock(KeySym sym) {
  return sym == XK_Caps_Lock || sym == XK_Shift_Lock || sym == XK_Num_Lock ||
         sym == XK_Scroll_Lock || sym == XK_Kana_Lock || sym == XK_ISO_Lock;
}

// The name a user knows the modifier by, from the keys that press it.
std::string modifier_name(int index, const std::set<KeySym>& syms) {
  if (index == ControlMapIndex) return "Ctrl";
  const auto has = [&](std::initializer_list<KeySym> wanted) {
    return std::ranges::any_of(wanted, [&](KeySym sym) { return syms.contains(sym); });
  };
  if (has({XK_Alt_L, XK_Alt_R})) return "Alt";
  if (has({XK_Super_L, XK_Super_R})) return "Super";
  if (has({XK_Meta_L, XK_Meta_R})) return "Meta";
  if (has({XK_Hyper_L, XK_Hyper_R})) return "Hyper";
  if (has({XK_ISO_Level3_Shift, XK_Mode_switch})) return "AltGr";
  return "Mod" + std::to_string(index - Mod1MapIndex + 1);
}

}  // namespace

void HeldModifiers::read_modifiers() {
  m_read = true;
  int min_code = 0;
  int max_code = 0;
  XDisplayKeycodes(m_display, &min_code, &max_code);
  int per_code = 0;
  KeySym* map = XGetKeyboardMapping(m_display, static_cast<KeyCode>(min_code),
                                    max_code - min_code + 1, &per_code);
  XModifierKeymap* modmap = XGetModifierMapping(m_display);
  if (map == nullptr || modmap == nullptr) {
    if (map != nullptr) XFree(map);
    if (modmap != nullptr) XFreeModifiermap(modmap);
    throw Failure{"cannot read the keyboard map"};
  }
  // Shift and Lock are left out: Shift is the keyboard's own matter, and
  // Lock is Caps Lock.
  for (int index = ControlMapIndex; index <= Mod5MapIndex; ++index) {
    Modifier modifier;
    modifier.mask = 1U << index;
    std::set<KeySym> syms;
    bool only_locks = true;
    for (int k = 0; k < modmap->max_keypermod; ++k) {
      const KeyCode code = modmap->modifiermap[index * modmap->max_keypermod + k];
      if (code == 0 || code < min_code || code > max_code) continue;
      modifier.codes.push_back(code);
      const KeySym* row = map + static_cast<ptrdiff_t>(code - min_code) * per_code;
      for (int level = 0; level < std::min(per_code, 2); ++level) {
        if (row[level] != NoSymbol) syms.insert(row[level]);
      }
      only_locks = only_locks && row[0] != NoSymbol && is_lock(row[0]);
    }
    if (!modifier.codes.empty() && only_locks) continue;
    modifier.name = modifier_name(index, syms);
    m_modifiers.push_back(std::move(modifier));
  }
  XFree(map);
  XFreeModifiermap(modmap);
}

std::optional<std::string> HeldModifiers::held(const std::vector<KeyCode>& own) {
  if (!m_read) read_modifiers();
  // The state comes with the pointer, wherever it is; a pointer on another
  // screen only leaves the child and position out.
  Window root = 0;
  Window child = 0;
  int x = 0;
  int y = 0;
  unsigned mask = 0;
  XQueryPointer(m_display, DefaultRootWindow(m_display), &root, &child, &x, &y, &x, &y, &mask);
  char keys[32] = {};
  bool keys_read = false;
  for (const Modifier& modifier : m_modifiers) {
    if ((mask & modifier.mask) == 0) continue;
    const bool ours = std::ranges::any_of(
        modifier.codes, [&](KeyCode code) { return std::ranges::find(own, code) != own.end(); });
    if (!ours) return modifier.name;
    // The run holds this modifier itself: another holds it only with a
    // key of its own down.
    if (!keys_read) {
      XQueryKeymap(m_display, keys);
      keys_read = true;
    }
    for (KeyCode code : modifier.codes) {
      const bool down = (keys[code / 8] & (1 << (code % 8))) != 0;
      if (down && std::ranges::find(own, code) == own.end()) return modifier.name;
    }
  }
  return std::nullopt;
}

void HeldModifiers::await_release(const std::vector<KeyCode>& own, const Progress& progress,
                                  bool started) {
  std::optional<std::string> name = held(own);
  if (!name) return;
  const auto until = let_go_wait_end(MODIFIER_RELEASE_WAIT);
  while (name && SteadyClock::now() < until) {
    wait_for(-1, std::min(until, SteadyClock::now() + RELEASE_POLL));
    name = held(own);
  }
  if (!name) return;
  const std::string held_down = *name + " is held down (by the user or another program)";
  if (!started) throw Failure{held_down + "; nothing was typed"};
  throw Failure{held_down + " after " + std::to_string(progress.typed) + " of " +
                std::to_string(progress.total) + " characters; nothing more was typed"};
}

}  // namespace ruzo::input_tool
