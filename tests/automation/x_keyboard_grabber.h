#pragma once

// Another client's keyboard grab for the typing tests, as a desktop
// shortcut, an open menu or a screenshot tool takes the keyboard.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

// Last: Xlib's macros (None, Bool, Status) would clash with other headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace ruzo::testing {

// Another client's keyboard grab, from a connection of its own: held
// (actively) until the object goes, or taken and let go every 50 ms, or a
// passive grab on one key, which takes that key's presses; in synchronous
// keyboard mode (OnOneKeySync) each press freezes the keyboard until the
// grabber, on a thread of its own, has read it and lets the keyboard go
// on.
class KeyboardGrabber {
 public:
  enum class Kind { Held, Flapping, OnOneKey, OnOneKeySync };

  KeyboardGrabber(const std::string& display, Kind kind, KeySym key = NoSymbol)
      : m_display(XOpenDisplay(display.c_str())), m_kind(kind) {
    if (m_display == nullptr) return;
    const Window root = DefaultRootWindow(m_display);
    if (kind == Kind::OnOneKey || kind == Kind::OnOneKeySync) {
      m_code = XKeysymToKeycode(m_display, key);
      XGrabKey(m_display, m_code, AnyModifier, root, False, GrabModeAsync,
               kind == Kind::OnOneKeySync ? GrabModeSync : GrabModeAsync);
      XSync(m_display, False);
      m_ready = m_code != 0;
      if (kind == Kind::OnOneKeySync) {
        m_flapping = std::thread([this] {
          while (!m_stop) {
            while (XPending(m_display) > 0) {
              XEvent event{};
              XNextEvent(m_display, &event);
              if (event.type != KeyPress) continue;
              ++m_sync_presses;
              XAllowEvents(m_display, AsyncKeyboard, CurrentTime);
              XFlush(m_display);
            }
            pollfd fd{ConnectionNumber(m_display), POLLIN, 0};
            ::poll(&fd, 1, 10);
          }
        });
      }
    } else if (kind == Kind::Held) {
      m_ready = XGrabKeyboard(m_display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) ==
                GrabSuccess;
      XSync(m_display, False);
    } else {
      m_ready = true;
      m_flapping = std::thread([this, root] {
        while (!m_stop) {
          XGrabKeyboard(m_display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
          XSync(m_display, False);
          // The grab's rhythm is the scenario, not a wait for something.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          XUngrabKeyboard(m_display, CurrentTime);
          XSync(m_display, False);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
    }
  }
  ~KeyboardGrabber() {
    m_stop = true;
    if (m_flapping.joinable()) m_flapping.join();
    if (m_display != nullptr) XCloseDisplay(m_display);
  }
  KeyboardGrabber(const KeyboardGrabber&) = delete;
  KeyboardGrabber& operator=(const KeyboardGrabber&) = delete;

  bool ready() const { return m_ready; }

  // The key presses the grab has taken so far.
  size_t presses() {
    if (m_kind == Kind::Flapping) return 0;
    if (m_kind == Kind::OnOneKeySync) return m_sync_presses;
    XSync(m_display, False);
    while (XPending(m_display) > 0) {
      XEvent event{};
      XNextEvent(m_display, &event);
      if (event.type == KeyPress) ++m_presses;
    }
    return m_presses;
  }

 private:
  Display* m_display;
  Kind m_kind;
  KeyCode m_code = 0;
  bool m_ready = false;
  std::atomic<bool> m_stop{false};
  std::thread m_flapping;
  size_t m_presses = 0;
  std::atomic<size_t> m_sync_presses{0};
};

}  // namespace ruzo::testing
