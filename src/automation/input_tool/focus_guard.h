#pragma once

// One receiver for a run's keys. The window the keys go to when the run
// begins to type (the focus window, or the deepest window under the
// pointer inside it, where X sends them then) is the receiver, together
// with its client's other windows inside the same top-level and that
// client's dialogs (WM_TRANSIENT_FOR its top-level) and popups
// (override-redirect). Any other window is another receiver: a top-level
// of another client or of the same one, and another client's window inside
// the receiver's top-level (an embedded program), judged by the client of
// the window the keys go to, not of its top-level. Keys bound for another
// receiver stop the run.
//
// The check covers a whole stretch of keys sent without a wait: it and the
// stretch are sent under one server grab (Grab), so no other client can
// move the focus between the check and the last key of the stretch; when
// the run stops, not one key went to the other receiver. The grab never
// covers a wait for a client. A focus that moves after the run's last key
// costs nothing, as nothing is checked then. Main thread only, like the
// whole tool.

#include <X11/Xlib.h>

#include <string>

#include "automation/input_tool/focus_catch_up.h"
#include "automation/input_tool/x_session.h"

namespace ruzo::input_tool {

class FocusGuard {
 public:
  FocusGuard(Display* display, const Progress& progress);
  FocusGuard(const FocusGuard&) = delete;
  FocusGuard& operator=(const FocusGuard&) = delete;

  // Notes the window the keys go to now as the run's receiver; only the
  // first call of a run counts.
  void note();

  // Fails with "the keyboard focus moved from {old} to {new} after {n} of
  // {m} characters; nothing more was typed" when the keys would go to
  // another receiver now; each window named by its quoted title and id.
  // Meant for a Grab, with the stretch of keys sent under the same one.
  void check();

  // After the run's last key: whether keys would now go to another
  // receiver (a hotkey that switched windows, say).
  bool elsewhere();

  // The focus window at the last check: the root window while the focus
  // follows the pointer, 0 for none.
  Window focus_window() const { return m_focus; }

  // The receiver as noted: the window the run's keys go to, 0 before
  // note() or when none takes them.
  Window receiver() const { return m_receiver; }

  // The server held for one check and one stretch of keys, so no other
  // client can move the focus (or press a modifier, or grab the keyboard)
  // between the two; unlike ServerGrab it does not wait for the server at
  // its end.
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
  // The window X sends the keys to now, 0 for none; notes the focus
  // window on the way.
  Window destination();
  bool is_receiver(Window window);
  // The highest window above `window` (itself included) of the same
  // client below the root window or another client's window: its
  // top-level, inside a window manager's frame when there is one.
  Window top_of(Window window);
  XID owner(Window window) const { return window & ~m_id_mask; }
  std::string describe(Window window);
  std::string title(Window window);

  Display* m_display;
  const Progress& m_progress;
  Window m_root;
  XID m_id_mask;
  bool m_noted = false;
  Window m_focus = 0;
  // The receiver as noted: the window, its client and its top-level.
  Window m_receiver = 0;
  XID m_owner = 0;
  Window m_top = 0;
  // The window the keys went to at the last check that passed.
  Window m_passed = 0;
};

}  // namespace ruzo::input_tool
