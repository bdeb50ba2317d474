#pragma once

// The input tool's record of lent keycodes and its typist's turn, both on
// the root window, as the tests read and forge them, with the X server's
// own clock they count in.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace ruzo::testing {

// The items of one entry of the record: owner, mark, keycode, keysym, the
// server times from which another run may lend it anew and at which it
// goes back to its empty row (0 while it has no hold), the process of the
// program that got its keys (0 for none known), the server time up to
// which it stays while that program is stopped, and the numbering (PID
// namespace inode) that process's number is in; the record's type is
// LEND_ENTRY_TYPE.
inline constexpr size_t LEND_ENTRY_ITEMS = 9;
inline constexpr size_t LEND_REUSE_ITEM = 4;
inline constexpr size_t LEND_GIVE_BACK_ITEM = 5;
inline constexpr size_t LEND_RECEIVER_ITEM = 6;
inline constexpr size_t LEND_NUMBERING_ITEM = 8;
inline constexpr const char* LEND_ENTRY_TYPE = "_RUZO_INPUT_LENT_NUMBERED_ENTRY";
// The type of a record the tool wrote before entries named their
// numbering, whose entries have the first eight items.
inline constexpr const char* LEND_UNNUMBERED_ENTRY_TYPE = "_RUZO_INPUT_LENT_ENTRY";
// The items of an entry in a record of type CARDINAL, as the tool wrote it
// before entries named their receiver: the first six.
inline constexpr size_t LEND_UNNAMED_ENTRY_ITEMS = 6;

// This process's PID namespace as the record names a numbering: the
// inode of /proc/self/ns/pid (the tests and the tool they start share it).
inline unsigned long own_numbering() {
  struct stat own {};
  if (::stat("/proc/self/ns/pid", &own) != 0) return 0;
  return static_cast<unsigned long>(own.st_ino) & 0xFFFFFFFFUL;
}

// The root window's property a waiter of this process's numbering names
// itself in.
inline std::string waiter_name() {
  char name[64];
  std::snprintf(name, sizeof name, "_RUZO_INPUT_LENT_WAITER_%lx", own_numbering());
  return name;
}

// A 32-bit CARDINAL property of the root window, as its items; empty when
// there is none.
inline std::vector<unsigned long> root_items(Display* display, const char* name) {
  std::vector<unsigned long> items;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, name, False), 0,
                     1 << 20, False, AnyPropertyType, &type, &format, &count, &after, &data);
  if (data != nullptr && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < count; ++i) items.push_back(values[i] & 0xFFFFFFFFUL);
  }
  if (data != nullptr) XFree(data);
  return items;
}

inline void write_root_items(Display* display, const char* name,
                             const std::vector<unsigned long>& items) {
  XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, name, False),
                  XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(items.data()),
                  static_cast<int>(items.size()));
  XSync(display, False);
}

// The X server's time now: the time of the notice of a change to a
// property of a window of the caller's own.
inline Time x_server_time(Display* display) {
  const Window window = XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0,
                                      CopyFromParent, InputOnly, CopyFromParent, 0, nullptr);
  XSelectInput(display, window, PropertyChangeMask);
  XChangeProperty(display, window, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XSync(display, False);
  Time now = 0;
  XEvent event{};
  while (XCheckTypedWindowEvent(display, window, PropertyNotify, &event)) {
    now = event.xproperty.time;
  }
  XDestroyWindow(display, window);
  XSync(display, False);
  return now;
}

// Whether any keycode on the record is still held for the client of a run
// that left it lent (its give-back time, or with `item` another of its
// times, not yet passed by the server's clock).
inline bool lend_holds_left(Display* display, size_t item = LEND_GIVE_BACK_ITEM) {
  const std::vector<unsigned long> items = root_items(display, "_RUZO_INPUT_LENT_KEYCODES");
  const Time now = x_server_time(display);
  for (size_t i = 0; i + LEND_ENTRY_ITEMS <= items.size(); i += LEND_ENTRY_ITEMS) {
    const unsigned long until = items[i + item];
    const unsigned long ahead = (until - now) & 0xFFFFFFFFUL;
    if (until != 0 && ahead != 0 && ahead < 0x80000000UL) return true;
  }
  return false;
}

// Waits until no keycode is held any more (as lend_holds_left); false when
// `within` passes first.
inline bool lend_holds_pass(Display* display, std::chrono::seconds within,
                            size_t item = LEND_GIVE_BACK_ITEM) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (lend_holds_left(display, item)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace ruzo::testing
