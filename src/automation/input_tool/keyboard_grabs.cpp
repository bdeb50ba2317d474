#include "automation/input_tool/keyboard_grabs.h"

#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "automation/input_tool/failure.h"
#include "automation/input_tool/held_modifiers.h"
#include "automation/input_tool/let_go_wait.h"
#include "automation/input_tool/x_session.h"

namespace ruzo::input_tool {
namespace {

constexpr auto RELEASE_POLL = std::chrono::milliseconds(10);

Bool is_focus_event(Display*, XEvent* event, XPointer) {
  return event->type == FocusIn || event->type == FocusOut;
}

// The focus window's own notice, not one passed on to the windows around
// it.
bool own_notice(const XFocusChangeEvent& focus) {
  return focus.detail == NotifyAncestor || focus.detail == NotifyNonlinear ||
         focus.detail == NotifyPointerRoot || focus.detail == NotifyDetailNone;
}

// The status of a grab's answer; an error (the window gone) counts as a
// refusal that says nothing.
template <typename Reply>
uint8_t status_of(Reply* reply) {
  if (reply == nullptr) return XCB_GRAB_STATUS_NOT_VIEWABLE;
  const uint8_t status = reply->status;
  std::free(reply);
  return status;
}

}  // namespace

KeyboardGrabs::KeyboardGrabs(Display* display)
    : m_display(display),
      m_root(DefaultRootWindow(display)),
      // Never mapped: a grab of it can only be refused.
      m_hidden(XCreateWindow(display, m_root, -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                             CopyFromParent, 0, nullptr)) {}

KeyboardGrabs::~KeyboardGrabs() {
  XDestroyWindow(m_display, m_hidden);
  if (m_mapped != 0) XDestroyWindow(m_display, m_mapped);
}

Window KeyboardGrabs::mapped_probe() {
  if (m_mapped == 0) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    m_mapped = XCreateWindow(m_display, m_root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                             CopyFromParent, CWOverrideRedirect, &attributes);
    XMapWindow(m_display, m_mapped);
    XFlush(m_display);
  }
  return m_mapped;
}

KeyboardHold KeyboardGrabs::hold() {
  xcb_connection_t* connection = XGetXCBConnection(m_display);
  // Both questions go out before either answer is awaited.
  const auto keyboard =
      xcb_grab_keyboard(connection, 0, static_cast<xcb_window_t>(m_hidden), XCB_CURRENT_TIME,
                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  const auto pointer =
      xcb_grab_pointer(connection, 0, static_cast<xcb_window_t>(m_hidden), 0, XCB_GRAB_MODE_ASYNC,
                       XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME);
  const uint8_t keyboard_status = status_of(xcb_grab_keyboard_reply(connection, keyboard, nullptr));
  const uint8_t pointer_status = status_of(xcb_grab_pointer_reply(connection, pointer, nullptr));
  if (keyboard_status == XCB_GRAB_STATUS_SUCCESS || pointer_status == XCB_GRAB_STATUS_SUCCESS) {
    // Not to be had for an unmapped window; given back at once should a
    // server ever grant it.
    xcb_ungrab_keyboard(connection, XCB_CURRENT_TIME);
    xcb_ungrab_pointer(connection, XCB_CURRENT_TIME);
    xcb_flush(connection);
  }
  if (keyboard_status == XCB_GRAB_STATUS_ALREADY_GRABBED) return KeyboardHold::Grabbed;
  if (pointer_status != XCB_GRAB_STATUS_ALREADY_GRABBED) return KeyboardHold::Free;
  // Another client holds the pointer, perhaps with the keyboard frozen:
  // only a grab the server could grant tells. A grant is given back by the
  // next request, sent in the same flush, so no key can come between.
  const auto frozen = xcb_grab_keyboard(connection, 0, static_cast<xcb_window_t>(mapped_probe()),
                                        XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  const auto given_back = xcb_ungrab_keyboard(connection, XCB_CURRENT_TIME);
  m_own_serials.insert(frozen.sequence);
  m_own_serials.insert(given_back.sequence);
  const uint8_t status = status_of(xcb_grab_keyboard_reply(connection, frozen, nullptr));
  if (status == XCB_GRAB_STATUS_ALREADY_GRABBED) return KeyboardHold::Grabbed;
  if (status == XCB_GRAB_STATUS_FROZEN) return KeyboardHold::Frozen;
  return KeyboardHold::Free;
}

void KeyboardGrabs::begin_stretch(Window focus) {
  m_watched = focus;
  if (focus != 0 && !m_selected.contains(focus)) {
    // The root window also carries the catch-up's selection.
    const long mask = FocusChangeMask | (focus == m_root ? SubstructureNotifyMask : NoEventMask);
    XSelectInput(m_display, focus, mask);
    m_selected.insert(focus);
  }
  drop_focus_events();
  // An Xlib request of its own: the number of the last request is Xlib's
  // to know again after the questions sent past it.
  XNoOp(m_display);
  m_key_serials.assign(1, NextRequest(m_display) - 1);
}

void KeyboardGrabs::key_sent() {
  m_key_serials.push_back(NextRequest(m_display) - 1);
}

bool KeyboardGrabs::own_probe(unsigned long serial) const {
  return m_own_serials.contains(static_cast<unsigned>(serial & 0xFFFFFFFFUL));
}

StretchGrabs KeyboardGrabs::taken(KeyboardHold before) {
  // The question's answer comes after every notice the stretch's keys
  // caused.
  const KeyboardHold after = hold();
  StretchGrabs grabs;
  grabs.holding = before == KeyboardHold::Free && after != KeyboardHold::Free;
  XEvent event{};
  while (XCheckIfEvent(m_display, &event, is_focus_event, nullptr)) {
    const XFocusChangeEvent& focus = event.xfocus;
    if (focus.type != FocusOut || focus.window != m_watched || focus.mode != NotifyGrab ||
        !own_notice(focus)) {
      continue;
    }
    // The key whose requests include the one the notice came during.
    const unsigned long serial = focus.serial;
    for (size_t k = 1; k < m_key_serials.size(); ++k) {
      if (serial > m_key_serials[k - 1] && serial <= m_key_serials[k]) {
        grabs.keys.push_back(k - 1);
        break;
      }
    }
  }
  return grabs;
}

Replay KeyboardGrabs::await_replay() {
  const auto until = wait_end();
  KeyboardHold now = hold();
  while (now != KeyboardHold::Free && SteadyClock::now() < until) {
    wait_for(-1, std::min(until, SteadyClock::now() + RELEASE_POLL));
    now = hold();
  }
  Replay replay;
  replay.released = now == KeyboardHold::Free;
  // The last question's answer came after every notice of the replay.
  XEvent event{};
  while (XCheckIfEvent(m_display, &event, is_focus_event, nullptr)) {
    const XFocusChangeEvent& focus = event.xfocus;
    if (focus.type != FocusOut || focus.window != m_watched || !own_notice(focus) ||
        own_probe(focus.serial)) {
      continue;
    }
    if (focus.mode == NotifyGrab) {
      ++replay.grabs;
    } else if (focus.mode != NotifyUngrab) {
      // The grab's client (or another) moved the focus while the keys
      // were held: they went to where it went.
      replay.focus_left = true;
    }
  }
  return replay;
}

void KeyboardGrabs::drop_focus_events() {
  XEvent event{};
  while (XCheckIfEvent(m_display, &event, is_focus_event, nullptr)) {
  }
}

SteadyClock::time_point KeyboardGrabs::wait_end() const {
  return let_go_wait_end(MODIFIER_RELEASE_WAIT);
}

void KeyboardGrabs::await_release(const Progress& progress, bool started, bool text) {
  const auto until = wait_end();
  const auto blocks = [text](KeyboardHold hold) {
    return hold == KeyboardHold::Frozen || (text && hold == KeyboardHold::Grabbed);
  };
  KeyboardHold now = hold();
  while (blocks(now) && SteadyClock::now() < until) {
    wait_for(-1, std::min(until, SteadyClock::now() + RELEASE_POLL));
    now = hold();
  }
  if (!blocks(now)) return;
  const std::string held = now == KeyboardHold::Frozen
                               ? "the keyboard is frozen by another program's grab"
                               : "the keyboard is grabbed by another program";
  if (!started) throw Failure{held + "; nothing was typed"};
  throw Failure{held + " after " + std::to_string(progress.typed) + " of " +
                std::to_string(progress.total) + " characters; nothing more was typed"};
}

}  // namespace ruzo::input_tool
