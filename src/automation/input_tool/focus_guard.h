#pragma once

// One receiver for a run's keys: the program that had the keyboard focus
// when the run began to type is the one every key goes to, or the run
// stops. A program is one X client: a focus that moves to another window
// of the same program (a dialog, a sub-window) is still the same receiver.
//
// Every key is sent with the server grabbed for the check of the focus and
// the key itself, so no other client can move the focus between the two:
// when the run stops, not one key went to the other program. The grab lasts
// one round trip and never covers a wait for a client. A focus that moves
// after the run's last key costs nothing, as nothing is checked then.
// Main thread only, like the whole tool.

#include <X11/Xlib.h>

#include <string>

#include "automation/input_tool/focus_catch_up.h"
#include "automation/input_tool/x_session.h"

namespace ruzo::input_tool {

class FocusGuard {
 public:
  FocusGuard(Display* display, CatchUp& catch_up, const Progress& progress);
  FocusGuard(const FocusGuard&) = delete;
  FocusGuard& operator=(const FocusGuard&) = delete;

  // Notes the program that holds the focus now as the run's receiver; only
  // the first call of a run counts.
  void note();

  // Fails with "the keyboard focus moved from {old} to {new} after {n} of
  // {m} characters; nothing more was typed" when another program has the
  // focus now. Meant for a Grab, with the key sent under the same one.
  void check();

  // The server held for one check and one key, so no other client can
  // move the focus (or press a modifier) between the two; unlike
  // ServerGrab it does not wait for the server at its end, which would
  // cost a second round trip per key.
  class Grab {
   public:
    explicit Grab(Display* display) : m_display(display) {
      grab_began();
      XGrabServer(m_display);
    }
    ~Grab() {
      XUngrabServer(m_display);
      XFlush(m_display);
      grab_ended();
    }
    Grab(const Grab&) = delete;
    Grab& operator=(const Grab&) = delete;

   private:
    Display* m_display;
  };

 private:
  // The window X sends the keys to: the focus window, or the top-level
  // under the pointer when the focus follows it; 0 for none.
  Window raw_focus();
  XID owner(Window window) const;
  std::string name(Window client);

  Display* m_display;
  CatchUp& m_catch_up;
  const Progress& m_progress;
  Window m_root;
  XID m_id_mask;
  bool m_noted = false;
  // What raw_focus() answered at the last check that passed.
  Window m_raw = 0;
  Window m_client = 0;
  XID m_owner = 0;
};

}  // namespace ruzo::input_tool
