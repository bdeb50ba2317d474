#include "automation/input_tool/keyboard_state.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <glib.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "automation/input_tool/failure.h"

namespace ruzo::input_tool {

KeySym x_capital(KeySym sym) {
  KeySym lower = NoSymbol;
  KeySym upper = NoSymbol;
  XConvertCase(sym, &lower, &upper);
  return upper;
}

KeySym toolkit_capital(KeySym sym) {
  // As GDK's case conversion: a Unicode keysym by GLib's tables, any
  // other by tables that match X's.
  if ((sym & 0xFF000000) != 0x01000000) return x_capital(sym);
  const auto cp = static_cast<gunichar>(sym & 0x00FFFFFF);
  const gunichar upper = g_unichar_toupper(cp);
  if (upper == cp) return sym;
  const auto named = static_cast<KeySym>(xkb_utf32_to_keysym(upper));
  return named != NoSymbol ? named : (0x01000000 | upper);
}

bool same_character(KeySym a, KeySym b) {
  if (a == b) return true;
  const uint32_t first = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(a));
  return first != 0 && first == xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(b));
}

KeyboardLatches keyboard_latches(Display* display) {
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) {
    throw Failure{"cannot read the keyboard's state"};
  }
  return KeyboardLatches{.base = static_cast<int16_t>(state.base_group),
                         .latched = static_cast<int16_t>(state.latched_group),
                         .locked = state.locked_group,
                         .effective = state.group,
                         .base_mods = state.base_mods,
                         .latched_mods = state.latched_mods,
                         .locked_mods = state.locked_mods};
}

std::string group_text(Display* display, int group) {
  std::string text = "group " + std::to_string(group + 1);
  XkbDescPtr desc = XkbAllocKeyboard();
  if (desc == nullptr) return text;
  if (XkbGetNames(display, XkbGroupNamesMask, desc) == Success && desc->names != nullptr &&
      group >= 0 && group < XkbNumKbdGroups && desc->names->groups[group] != None) {
    if (char* name = XGetAtomName(display, desc->names->groups[group])) {
      text += std::string(" (") + name + ")";
      XFree(name);
    }
  }
  XkbFreeKeyboard(desc, 0, True);
  return text;
}

std::string lock_text(Display* display, unsigned mods) {
  XModifierKeymap* modmap = XGetModifierMapping(display);
  std::vector<std::string> names;
  for (int index = ShiftMapIndex; index <= Mod5MapIndex; ++index) {
    if ((mods & (1U << index)) == 0) continue;
    // Named by the lock key that locks it: Shift Lock locks Shift or,
    // where the map says so, Lock.
    std::string name;
    for (int k = 0; modmap != nullptr && k < modmap->max_keypermod && name.empty(); ++k) {
      const KeyCode code = modmap->modifiermap[index * modmap->max_keypermod + k];
      if (code == 0) continue;
      for (int level = 0; level < 2 && name.empty(); ++level) {
        const KeySym sym = XkbKeycodeToKeysym(display, code, 0, level);
        if (sym == XK_Caps_Lock) name = "Caps Lock";
        if (sym == XK_Shift_Lock) name = "Shift Lock";
        if (sym == XK_Num_Lock) name = "Num Lock";
        if (sym == XK_Scroll_Lock) name = "Scroll Lock";
      }
    }
    if (name.empty() && index == ShiftMapIndex) name = "Shift Lock";
    if (name.empty() && index == LockMapIndex) name = "Caps Lock";
    if (name.empty()) name = "the locked Mod" + std::to_string(index - Mod1MapIndex + 1);
    if (std::ranges::find(names, name) == names.end()) names.push_back(name);
  }
  if (modmap != nullptr) XFreeModifiermap(modmap);
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

std::optional<std::string> dropping_control(Display* display) {
  XkbDescPtr desc = XkbAllocKeyboard();
  if (desc == nullptr) throw Failure{"cannot read the keyboard's controls"};
  const unsigned which = XkbControlsEnabledMask | XkbSlowKeysMask | XkbBounceKeysMask;
  if (XkbGetControls(display, which, desc) != Success || desc->ctrls == nullptr) {
    XkbFreeKeyboard(desc, 0, True);
    throw Failure{"cannot read the keyboard's controls"};
  }
  const XkbControlsRec controls = *desc->ctrls;
  XkbFreeKeyboard(desc, 0, True);
  if ((controls.enabled_ctrls & XkbSlowKeysMask) != 0) {
    return "SlowKeys is on (keys count only when held for " +
           std::to_string(controls.slow_keys_delay) + " ms)";
  }
  if ((controls.enabled_ctrls & XkbBounceKeysMask) != 0) {
    return "BounceKeys is on (a key pressed again within " +
           std::to_string(controls.debounce_delay) + " ms is dropped)";
  }
  return std::nullopt;
}

XkbMap::XkbMap(Display* display)
    : m_desc(XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)) {
  if (m_desc == nullptr || m_desc->map == nullptr) {
    if (m_desc != nullptr) XkbFreeKeyboard(m_desc, 0, True);
    throw Failure{"cannot read the keyboard map"};
  }
  if (XkbGetControls(display, XkbGroupsWrapMask, m_desc) != Success || m_desc->ctrls == nullptr) {
    XkbFreeKeyboard(m_desc, 0, True);
    throw Failure{"cannot read the keyboard's controls"};
  }
  m_groups = std::clamp<int>(m_desc->ctrls->num_groups, 1, XkbNumKbdGroups);
  m_groups_wrap = m_desc->ctrls->groups_wrap;
}

XkbMap::~XkbMap() {
  XkbFreeKeyboard(m_desc, 0, True);
}

int XkbMap::group_in_range(int group) const {
  if (group >= 0 && group < m_groups) return group;
  switch (XkbOutOfRangeGroupAction(m_groups_wrap)) {
    case XkbRedirectIntoRange: {
      const int target = XkbOutOfRangeGroupNumber(m_groups_wrap);
      return target < m_groups ? target : 0;
    }
    case XkbClampIntoRange:
      return group < 0 ? 0 : m_groups - 1;
    default:
      return ((group % m_groups) + m_groups) % m_groups;
  }
}

KeySym XkbMap::sym(KeyCode code, int group, bool shifted, unsigned locks) const {
  // The group travels in bits 13 and 14 of a state, as in a key event.
  const unsigned mods = (locks | (shifted ? ShiftMask : 0U)) & 0xFFU;
  const unsigned state = (static_cast<unsigned>(group) << 13) | mods;
  unsigned consumed = 0;
  KeySym sym = NoSymbol;
  if (!XkbTranslateKeyCode(m_desc, code, state, &consumed, &sym)) return NoSymbol;
  if ((mods & LockMask) == 0) return sym;
  // Lock the key's type did not use makes the receiver's lookup give the
  // capital (digits and symbols have none, and stay). Xlib counts every
  // modifier of the type as used; GTK only those of levels that hold
  // another keysym than the first, so a key with one keysym on both
  // levels gives a capital there and not in a terminal: such a key gives
  // no character a text can count on.
  const KeySym xlib = (mods & ~consumed & LockMask) != 0 ? x_capital(sym) : sym;
  unsigned toolkit_used = 0;
  const int groups = XkbKeyNumGroups(m_desc, code);
  if (groups > 0) {
    int in = group;
    if (in >= groups) {
      const unsigned info = XkbKeyGroupInfo(m_desc, code);
      switch (XkbOutOfRangeGroupAction(info)) {
        case XkbClampIntoRange:
          in = groups - 1;
          break;
        case XkbRedirectIntoRange:
          in = static_cast<int>(XkbOutOfRangeGroupNumber(info));
          if (in >= groups) in = 0;
          break;
        default:
          in %= groups;
      }
    }
    const XkbKeyTypePtr type = XkbKeyKeyType(m_desc, code, in);
    const KeySym* syms = XkbKeySymsPtr(m_desc, code) + in * XkbKeyGroupsWidth(m_desc, code);
    for (int i = 0; i < type->map_count; ++i) {
      const XkbKTMapEntryRec& entry = type->map[i];
      if (!entry.active || syms[entry.level] == syms[0]) continue;
      const bool one_modifier = (entry.mods.mask & (entry.mods.mask - 1)) == 0;
      if (one_modifier || (mods & type->mods.mask) == entry.mods.mask) {
        toolkit_used |= entry.mods.mask & ~(type->preserve ? type->preserve[i].mask : 0U);
      }
    }
  }
  // Each by its own case tables: where GLib knows a capital X does not,
  // the two read the key apart.
  const KeySym toolkit = (toolkit_used & LockMask) == 0 ? toolkit_capital(sym) : sym;
  return same_character(xlib, toolkit) ? xlib : NoSymbol;
}

bool XkbMap::lendable_type(XkbDescPtr desc) {
  XkbClientMapPtr map = desc->map;
  if (map == nullptr || map->types == nullptr || map->num_types <= XkbAlphabeticIndex) {
    return false;
  }
  // The type must take Shift and Lock and give no level a third one, and
  // keep neither for the receiver's lookup.
  const XkbKeyTypeRec& type = map->types[XkbAlphabeticIndex];
  if (type.num_levels != 2 || (type.mods.mask & (ShiftMask | LockMask)) != (ShiftMask | LockMask)) {
    return false;
  }
  for (int entry = 0; type.preserve != nullptr && entry < type.map_count; ++entry) {
    if ((type.preserve[entry].mask & (ShiftMask | LockMask)) != 0) return false;
  }
  return true;
}

namespace {

// The map as the server holds it now, with what a key's change of type
// touches: its symbols and its actions (a key whose width changes has its
// actions resized with it, which Xlib does through the server part of the
// map whether it was read or not).
XkbDescPtr read_whole_keys(Display* display) {
  XkbDescPtr desc =
      XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask, XkbUseCoreKbd);
  // A map whose keys have no actions at all may come without that part.
  if (desc != nullptr && desc->map != nullptr &&
      (desc->server == nullptr || desc->server->key_acts == nullptr)) {
    XkbAllocServerMap(desc, XkbKeyActionsMask, 0);
  }
  if (desc == nullptr || desc->map == nullptr || desc->map->key_sym_map == nullptr ||
      desc->server == nullptr || desc->server->key_acts == nullptr) {
    if (desc != nullptr) XkbFreeKeyboard(desc, 0, True);
    throw Failure{"cannot read the keyboard map"};
  }
  return desc;
}

}  // namespace

void XkbMap::take(XkbDescPtr now) {
  now->ctrls = std::exchange(m_desc->ctrls, nullptr);
  XkbFreeKeyboard(m_desc, 0, True);
  m_desc = now;
}

void XkbMap::write_keys(Display* display, const std::vector<KeyWrite>& writes) {
  if (writes.empty()) return;
  // Read under the caller's grab and written from what was read: another
  // client's change since the run's own reading (a key given a keysym, a
  // key's type or width changed) is what is written back around the
  // run's keys, never a stale copy of it.
  XkbDescPtr now = read_whole_keys(display);
  for (const KeyWrite& write : writes) {
    if (write.code < now->min_key_code || write.code > now->max_key_code) {
      XkbFreeKeyboard(now, 0, True);
      throw Failure{"the keyboard map has no keycode " + std::to_string(write.code)};
    }
  }
  if (!lendable_type(now)) {
    // No type takes Shift and Lock as a lent key wants it: each key is
    // written through the core protocol, its character on both levels,
    // and the server gives it the type it makes of that. What it made is
    // read back, so the lookups after see the keys as the receivers do.
    XkbFreeKeyboard(now, 0, True);
    for (const KeyWrite& write : writes) {
      KeySym row[2] = {write.second, write.second};
      XChangeKeyboardMapping(display, write.code, 2, row, 1);
    }
    take(read_whole_keys(display));
    return;
  }
  KeyCode low = writes.front().code;
  KeyCode high = low;
  XkbMapChangesRec changes{};
  for (const KeyWrite& write : writes) {
    low = std::min(low, write.code);
    high = std::max(high, write.code);
    const bool empty = write.first == NoSymbol && write.second == NoSymbol;
    int types[XkbNumKbdGroups] = {XkbAlphabeticIndex};
    if (XkbChangeTypesOfKey(now, write.code, empty ? 0 : 1, XkbGroup1Mask, types, &changes) !=
        Success) {
      XkbFreeKeyboard(now, 0, True);
      throw Failure{"cannot change the keyboard map"};
    }
    if (empty) continue;
    KeySym* syms = XkbKeySymsPtr(now, write.code);
    syms[0] = write.first;
    syms[1] = write.second;
  }
  changes.changed |= XkbKeySymsMask;
  changes.first_key_sym = low;
  changes.num_key_syms = static_cast<unsigned char>(high - low + 1);
  if (XkbChangeMap(display, now, &changes) != True) {
    XkbFreeKeyboard(now, 0, True);
    throw Failure{"cannot change the keyboard map"};
  }
  // What the server now holds, for the lookups after.
  take(now);
}

}  // namespace ruzo::input_tool
