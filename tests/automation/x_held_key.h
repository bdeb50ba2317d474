#pragma once

// A modifier key held down by an X client of the test's own, through XTest
// as a finger on the key would, until the object goes. Not a run of the
// input tool: a run that presses a key takes the typing turn, and another
// program holding a modifier takes none.

#include <chrono>
#include <map>
#include <string>
#include <thread>

// Last: Xlib's macros (None, Bool, Status) would clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace ruzo::testing {

class HeldKey {
 public:
  // `name` is a modifier as the tool names it (shift, ctrl, alt, cmd);
  // `mask` its bit in the pointer's state, which tells when it is down.
  HeldKey(Display* control, const std::string& name, unsigned mask)
      : m_control(control), m_mask(mask), m_presser(XOpenDisplay(DisplayString(control))) {
    static const std::map<std::string, KeySym> KEYS = {
        {"shift", XK_Shift_L}, {"ctrl", XK_Control_L}, {"alt", XK_Alt_L}, {"cmd", XK_Super_L}};
    const auto found = KEYS.find(name);
    if (m_presser == nullptr || found == KEYS.end()) return;
    m_code = XKeysymToKeycode(m_presser, found->second);
    if (m_code == 0) return;
    XTestFakeKeyEvent(m_presser, m_code, True, 0);
    XSync(m_presser, False);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && !down()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~HeldKey() {
    if (m_presser == nullptr) return;
    if (m_code != 0) XTestFakeKeyEvent(m_presser, m_code, False, 0);
    XSync(m_presser, False);
    XCloseDisplay(m_presser);
  }
  HeldKey(const HeldKey&) = delete;
  HeldKey& operator=(const HeldKey&) = delete;

  // Whether the modifier is down now.
  bool down() const {
    Window root = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    unsigned state = 0;
    XQueryPointer(m_control, DefaultRootWindow(m_control), &root, &child, &x, &y, &x, &y, &state);
    return (state & m_mask) != 0;
  }

 private:
  Display* m_control;
  unsigned m_mask;
  Display* m_presser;
  KeyCode m_code = 0;
};

}  // namespace ruzo::testing
