#include "automation/input_tool/keyboard_state.h"

#include <X11/keysym.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "automation/input_tool/failure.h"

namespace ruzo::input_tool {

KeyboardLatches keyboard_latches(Display* display) {
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) {
    throw Failure{"cannot read the keyboard's state"};
  }
  return KeyboardLatches{.base = static_cast<int16_t>(state.base_group),
                         .latched = static_cast<int16_t>(state.latched_group),
                         .locked = state.locked_group,
                         .effective = state.group,
                         .latched_mods = state.latched_mods};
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

KeySym XkbMap::sym(KeyCode code, int group, bool shifted) const {
  // The group travels in bits 13 and 14 of a state, as in a key event.
  const unsigned state = (static_cast<unsigned>(group) << 13) | (shifted ? ShiftMask : 0U);
  unsigned consumed = 0;
  KeySym sym = NoSymbol;
  if (!XkbTranslateKeyCode(m_desc, code, state, &consumed, &sym)) return NoSymbol;
  return sym;
}

}  // namespace ruzo::input_tool
