#include "automation/input_tool/keyboard_grabs.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "automation/input_tool/failure.h"
#include "automation/input_tool/held_modifiers.h"
#include "automation/input_tool/x_session.h"

namespace ruzo::input_tool {
namespace {

constexpr auto RELEASE_POLL = std::chrono::milliseconds(10);

Bool is_focus_event(Display*, XEvent* event, XPointer) {
  return event->type == FocusIn || event->type == FocusOut;
}

}  // namespace

KeyboardGrabs::KeyboardGrabs(Display* display)
    : m_display(display),
      m_root(DefaultRootWindow(display)),
      // Never mapped: a grab of it can only be refused.
      m_probe(XCreateWindow(display, m_root, -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, 0, nullptr)) {}

KeyboardGrabs::~KeyboardGrabs() {
  XDestroyWindow(m_display, m_probe);
}

bool KeyboardGrabs::standing() {
  const int status =
      XGrabKeyboard(m_display, m_probe, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (status == GrabSuccess) {
    // Not to be had for an unmapped window; given back at once should a
    // server ever grant it.
    XUngrabKeyboard(m_display, CurrentTime);
  }
  return status == AlreadyGrabbed;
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
}

size_t KeyboardGrabs::taken() {
  XSync(m_display, False);
  size_t grabs = 0;
  XEvent event{};
  while (XCheckIfEvent(m_display, &event, is_focus_event, nullptr)) {
    const XFocusChangeEvent& focus = event.xfocus;
    if (focus.type != FocusOut || focus.window != m_watched || focus.mode != NotifyGrab) continue;
    // The focus window's own out-notice, not one passed on to the windows
    // around it.
    if (focus.detail == NotifyAncestor || focus.detail == NotifyNonlinear ||
        focus.detail == NotifyPointerRoot || focus.detail == NotifyDetailNone) {
      ++grabs;
    }
  }
  return grabs;
}

void KeyboardGrabs::drop_focus_events() {
  XEvent event{};
  while (XCheckIfEvent(m_display, &event, is_focus_event, nullptr)) {
  }
}

void KeyboardGrabs::await_release(const Progress& progress, bool started) {
  auto until = SteadyClock::now() + MODIFIER_RELEASE_WAIT;
  if (const auto limit = time_limit_end()) {
    const auto reserve = std::min<std::chrono::milliseconds>(
        MODIFIER_WAIT_RESERVE, std::chrono::milliseconds(time_limit_ms() / 4));
    until = *limit - reserve;
  }
  bool grabbed = standing();
  while (grabbed && SteadyClock::now() < until) {
    wait_for(-1, std::min(until, SteadyClock::now() + RELEASE_POLL));
    grabbed = standing();
  }
  if (!grabbed) return;
  const std::string held = "the keyboard is grabbed by another program";
  if (!started) throw Failure{held + "; nothing was typed"};
  throw Failure{held + " after " + std::to_string(progress.typed) + " of " +
                std::to_string(progress.total) + " characters; nothing more was typed"};
}

}  // namespace ruzo::input_tool
