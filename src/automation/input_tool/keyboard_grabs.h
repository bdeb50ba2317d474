#pragma once

// Keyboard grabs of other clients. A grab takes every key from the
// window that has the focus: for a hotkey (or a single key) that is a
// desktop shortcut working, and the key is delivered to it; for a text it
// is text typed into another program. So before each stretch of a text,
// under the same server grab as the stretch, the run asks whether another
// client holds the keyboard (a lock screen, an open menu, a screenshot
// tool): while one does, the run sends nothing, waits for its release
// outside the server grab (as for a held modifier) and refuses the text
// when it does not come. A grab that began and ended between two stretches
// took no key and is not counted.
//
// A keyboard frozen by another client's grab (a pointer grab in
// synchronous keyboard mode, say) delivers nothing: the keys sent are
// queued in the server until that client lets them go, and then go to
// wherever the focus is by then; a program answers a ping meanwhile. So a
// frozen keyboard stops every word, a hotkey's too: the run waits for it
// like for a grab and refuses when it stays frozen.
//
// How the run asks, without disturbing the receiver: a keyboard grab that
// succeeds tells the focus window it lost the focus and got it back
// (FocusOut/FocusIn of mode NotifyGrab/NotifyUngrab), even when the grab
// window is the focus window itself (measured: then it gets two such
// pairs), and GTK takes that for the window losing the focus: a page would
// see blur and focus every stretch. A grab the server refuses sends
// nothing. The server answers a grab, in this order: AlreadyGrabbed when
// another client holds the device, GrabNotViewable for a window that is
// not viewable, then GrabFrozen when another client's grab froze it, and
// grants it otherwise. So the run asks for the keyboard and the pointer on
// its own unmapped window: the keyboard's answer shows another client's
// keyboard grab; the pointer's shows whether another client holds the
// pointer, and only such a client (or one holding the keyboard) can have
// frozen the keyboard. Only then, which no typing meets in the common
// case, it asks for the keyboard on a mapped, override-redirect,
// input-only window off the screen (kept for the run): GrabFrozen shows the
// freeze, and a grant is given back at once in the same flush, at the cost
// of one such focus-out and focus-in for the receiver. One round trip
// either way.
//
// A passive grab (a key another client bound with XGrabKey) is only seen
// once a key of the run has set it off: the focus window is told the grab
// began, and the notice carries the number of the run's request whose key
// set it off, so the run knows which key of the stretch went to the grab.
// An asynchronous grab takes that key alone (it ends with the key's
// release, the next request): the rest of the stretch reached the
// receiver. A synchronous one freezes the keyboard with the rest of the
// stretch queued behind the key until its client lets them go; the run
// then waits for that and learns from the focus window's notices what
// became of them. Main thread only, like the whole tool.

#include <X11/Xlib.h>

#include <chrono>
#include <cstddef>
#include <set>
#include <vector>

#include "automation/input_tool/focus_catch_up.h"

namespace ruzo::input_tool {

// What other clients' grabs leave of the keyboard now.
enum class KeyboardHold {
  Free,
  // Another client holds the keyboard: keys go to it.
  Grabbed,
  // Another client's grab froze it: keys wait in the server.
  Frozen,
};

// What a stretch's keys set off, as the server had it at the end of the
// stretch.
struct StretchGrabs {
  // The places in the stretch of the keys whose press set off a grab.
  std::vector<size_t> keys;
  // Whether a grab the stretch's keys set off still holds the keyboard: a
  // synchronous one, with the rest of the stretch queued behind its key.
  bool holding = false;
};

// What became of the keys a synchronous grab held queued, once it let
// them go.
struct Replay {
  // Whether the grab let them go within the wait.
  bool released = false;
  // How many of them set off a grab again.
  size_t grabs = 0;
  // Whether the focus left the receiver while they were held.
  bool focus_left = false;
};

class KeyboardGrabs {
 public:
  explicit KeyboardGrabs(Display* display);
  ~KeyboardGrabs();
  KeyboardGrabs(const KeyboardGrabs&) = delete;
  KeyboardGrabs& operator=(const KeyboardGrabs&) = delete;

  // What other clients' grabs leave of the keyboard now. One round trip;
  // meant for a server grab.
  KeyboardHold hold();

  // Before a stretch, under its server grab: the focus window (the root
  // window while the focus follows the pointer) is watched for the grab
  // a key of the stretch sets off, and what it was told before is
  // forgotten.
  void begin_stretch(Window focus);

  // After each key of the stretch has gone out.
  void key_sent();

  // After the stretch's keys, under the same server grab: which keys set
  // off a grab, and whether one holds the keyboard now (`before`: what
  // the stretch began with). One round trip.
  StretchGrabs taken(KeyboardHold before);

  // After a stretch whose keys a synchronous grab holds queued, outside
  // the server grab: waits as long as for a held modifier until no grab
  // holds the keyboard, and says what became of them.
  Replay await_replay();

  // Returns once the keyboard is free for the stretch (a `text` needs it
  // ungrabbed, any key unfrozen), or fails with "the keyboard is grabbed
  // by another program; nothing was typed" or "the keyboard is frozen by
  // another program's grab; nothing was typed", or, once the run has sent
  // a key (`started`), "... after {n} of {m} characters; nothing more was
  // typed". Waits as long as for a held modifier.
  void await_release(const Progress& progress, bool started, bool text);

 private:
  Window mapped_probe();
  // Whether a notice came during a question of the run's own, which the
  // server granted.
  bool own_probe(unsigned long serial) const;
  void drop_focus_events();
  // When a wait for the keyboard ends: as for a held modifier.
  std::chrono::steady_clock::time_point wait_end() const;

  Display* m_display;
  Window m_root;
  Window m_hidden;
  Window m_mapped = 0;
  Window m_watched = 0;
  std::set<Window> m_selected;
  // The numbers of the requests around the stretch's keys: the last one
  // before the first key, then the last one of each key.
  std::vector<unsigned long> m_key_serials;
  // The numbers (low 32 bits) of the questions the server could grant.
  std::set<unsigned> m_own_serials;
};

}  // namespace ruzo::input_tool
