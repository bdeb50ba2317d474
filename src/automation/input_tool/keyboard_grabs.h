#pragma once

// Keyboard grabs of other clients. A grab takes every key from the
// window that has the focus: for a hotkey (or a single key) that is a
// desktop shortcut working, and the key is delivered to it; for a text it
// is text typed into another program. So before each stretch of a text,
// under the same server grab as the stretch, the run asks whether another
// client holds the keyboard (a lock screen, an open menu, a screenshot
// tool): while one does, the run sends nothing, waits for its release
// outside the server grab (as for a held modifier) and refuses the text
// when it does not come. A passive grab (a key another client bound with
// XGrabKey) is only seen once a key of the run has set it off: the focus
// window is told the grab began, and the text stops at the end of that
// stretch. A grab that began and ended between two stretches took no key
// and is not counted. Main thread only, like the whole tool.

#include <X11/Xlib.h>

#include <cstddef>
#include <set>

#include "automation/input_tool/focus_catch_up.h"

namespace ruzo::input_tool {

class KeyboardGrabs {
 public:
  explicit KeyboardGrabs(Display* display);
  ~KeyboardGrabs();
  KeyboardGrabs(const KeyboardGrabs&) = delete;
  KeyboardGrabs& operator=(const KeyboardGrabs&) = delete;

  // Whether another client holds the keyboard now: a grab of the tool's
  // own unmapped window is refused as AlreadyGrabbed then, and as not
  // viewable otherwise, so the question itself grabs nothing and moves no
  // focus. One round trip; meant for a server grab.
  bool standing();

  // Before a stretch, under its server grab: the focus window (the root
  // window while the focus follows the pointer) is watched for the grab
  // a key of the stretch sets off, and what it was told before is
  // forgotten.
  void begin_stretch(Window focus);

  // After the stretch's keys, under the same server grab: how many grabs
  // they set off (one round trip).
  size_t taken();

  // Returns once no other client holds the keyboard, or fails with "the
  // keyboard is grabbed by another program; nothing was typed", or, once
  // the run has sent a key (`started`), "... after {n} of {m} characters;
  // nothing more was typed". Waits as long as for a held modifier.
  void await_release(const Progress& progress, bool started);

 private:
  void drop_focus_events();

  Display* m_display;
  Window m_root;
  Window m_probe;
  Window m_watched = 0;
  std::set<Window> m_selected;
};

}  // namespace ruzo::input_tool
