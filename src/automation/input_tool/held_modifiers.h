#pragma once

// No key goes out as a shortcut by accident: while another client (or the
// user) holds down a modifier that changes what a key means, a key the run
// sends would reach the program as Ctrl+a, Alt+b and the like, so the run
// waits for its release and refuses when it does not come. Shift is not
// one of them (the keyboard's lent keys stand up to it), nor are the
// lock-type modifiers (Caps Lock, Num Lock). Modifiers the run presses
// itself (a hotkey's kd:) are meant for its keys and do not count. Each
// stretch of keys is checked under the same server grab as the focus
// (focus_guard.h) and sent under it, so a client that presses a modifier
// through XTest cannot slip it in before a key. Main thread only, like the whole tool.

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "automation/input_tool/focus_catch_up.h"

namespace ruzo::input_tool {

// How long a run without a time limit of its own waits for a held
// modifier's release; a run with one waits until a little before it
// (let_go_wait.h), so the program still catches up on the keys typed
// before the refusal.
constexpr std::chrono::milliseconds MODIFIER_RELEASE_WAIT{5000};

class HeldModifiers {
 public:
  explicit HeldModifiers(Display* display) : m_display(display) {}
  HeldModifiers(const HeldModifiers&) = delete;
  HeldModifiers& operator=(const HeldModifiers&) = delete;

  // Returns once no such modifier is held by anyone but this run (`own`:
  // the keycodes it holds down), or fails with "Ctrl is held down (by the
  // user or another program); nothing was typed", or, once the run has
  // sent a key (`started`), "... after {n} of {m} characters; nothing more
  // was typed".
  void await_release(const std::vector<KeyCode>& own, const Progress& progress, bool started);

  // The name of the first such modifier held by another now ("Ctrl",
  // "Alt", "Super", "AltGr", ...), or nothing.
  std::optional<std::string> held(const std::vector<KeyCode>& own);

 private:
  struct Modifier {
    unsigned mask = 0;
    std::string name;
    std::vector<KeyCode> codes;
  };

  void read_modifiers();

  Display* m_display;
  bool m_read = false;
  std::vector<Modifier> m_modifiers;
};

}  // namespace ruzo::input_tool
