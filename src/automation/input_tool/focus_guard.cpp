#include "automation/input_tool/focus_guard.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <optional>
#include <string>

#include "automation/input_tool/failure.h"
#include "automation/input_tool/window_property.h"
#include "automation/input_tool/x_session.h"
#include "core/short_texts.h"

namespace ruzo::input_tool {
namespace {

// How deep the window under the pointer is looked for, and how far a
// chain of dialogs is followed to its first window.
constexpr int MOST_DEPTH = 32;
constexpr int MOST_DIALOGS = 8;
// A title this long is already past what an error shows of it.
constexpr long TITLE_UNITS = 64;

// The bits of a resource id that the server leaves to the client which
// created it; the bits above them name that client, the same way for every
// client of the server.
XID id_mask(Display* display) {
  return xcb_get_setup(XGetXCBConnection(display))->resource_id_mask;
}

// Latin-1, as WM_NAME of type STRING holds it, to UTF-8.
std::string from_latin1(const std::string& text) {
  std::string out;
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string hex_id(Window window) {
  char id[32];
  std::snprintf(id, sizeof id, "window 0x%lx", window);
  return id;
}

}  // namespace

FocusGuard::FocusGuard(Display* display, const Progress& progress)
    : m_display(display),
      m_progress(progress),
      m_root(DefaultRootWindow(display)),
      m_id_mask(id_mask(display)) {}

void FocusGuard::note() {
  if (m_noted) return;
  m_noted = true;
  m_receiver = destination();
  m_owner = owner(m_receiver);
  m_top = m_receiver != 0 ? top_of(m_receiver) : 0;
  m_passed = m_receiver;
  XSync(m_display, False);
  clear_x_error();
}

void FocusGuard::check() {
  if (!m_noted) note();
  const Window now = destination();
  // The window the keys went to last time: the common case costs no more
  // than finding it.
  if (now != 0 && now == m_passed) return;
  const bool passes = is_receiver(now);
  XSync(m_display, False);
  clear_x_error();
  if (passes) {
    m_passed = now;
    return;
  }
  throw Failure{"the keyboard focus moved from " + describe(m_receiver) + " to " +
                (now != 0 ? describe(now) : std::string("no window")) + " after " +
                std::to_string(m_progress.typed) + " of " + std::to_string(m_progress.total) +
                " characters; nothing more was typed"};
}

bool FocusGuard::elsewhere() {
  if (!m_noted) return false;
  const Window now = destination();
  const bool passes = now != 0 && (now == m_passed || is_receiver(now));
  XSync(m_display, False);
  clear_x_error();
  return !passes;
}

Window FocusGuard::destination() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(m_display, &focus, &revert);
  if (focus == None) {
    m_focus = 0;
    return 0;
  }
  m_focus = focus == PointerRoot ? m_root : focus;
  // X sends a key to the deepest window under the pointer when that lies
  // inside the focus window, else to the focus window itself.
  Window deepest = m_focus;
  for (int depth = 0; depth < MOST_DEPTH; ++depth) {
    Window root = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(m_display, deepest, &root, &child, &x, &y, &x, &y, &mask) || child == None) {
      break;
    }
    deepest = child;
  }
  return deepest == m_root ? 0 : deepest;
}

bool FocusGuard::is_receiver(Window window) {
  if (window == 0 || m_receiver == 0) return false;
  if (window == m_receiver) return true;
  if (owner(window) != m_owner) return false;
  const Window top = top_of(window);
  if (top == 0) return false;
  if (top == m_top) return true;
  // A popup of the receiver's client: a menu, a completion list.
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(m_display, top, &attributes) && attributes.override_redirect) {
    return true;
  }
  // A dialog of the receiver, or a dialog of one of its dialogs.
  Window dialog = top;
  for (int step = 0; step < MOST_DIALOGS; ++step) {
    Window parent = 0;
    if (!XGetTransientForHint(m_display, dialog, &parent) || parent == 0 || parent == m_root) {
      return false;
    }
    if (parent == m_top || parent == m_receiver) return true;
    if (owner(parent) != m_owner) return false;
    dialog = top_of(parent);
    if (dialog == m_top) return true;
  }
  return false;
}

Window FocusGuard::top_of(Window window) {
  const XID client = owner(window);
  for (int depth = 0; depth < MOST_DEPTH; ++depth) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(m_display, window, &root, &parent, &children, &count)) return 0;
    if (children != nullptr) XFree(children);
    if (parent == 0 || parent == root || owner(parent) != client) return window;
    window = parent;
  }
  return window;
}

// The quoted title and the id: the title of the window itself, else of its
// top-level, which is the one the window manager shows.
std::string FocusGuard::describe(Window window) {
  std::string name = title(window);
  if (name.empty()) {
    if (const Window top = top_of(window); top != 0 && top != window) name = title(top);
  }
  XSync(m_display, False);
  clear_x_error();
  if (name.empty()) return hex_id(window);
  return quoted_name(name) + " (" + hex_id(window) + ")";
}

// _NET_WM_NAME, else WM_NAME; empty for neither (or a window that is gone).
std::string FocusGuard::title(Window window) {
  const Atom utf8 = intern(m_display, "UTF8_STRING");
  if (const auto read =
          read_property(m_display, window, intern(m_display, "_NET_WM_NAME"), TITLE_UNITS);
      read && read->type == utf8 && !read->bytes.empty()) {
    return read->bytes;
  }
  const auto read = read_property(m_display, window, XA_WM_NAME, TITLE_UNITS);
  if (!read || read->bytes.empty()) return {};
  if (read->type == utf8) return read->bytes;
  if (read->type == XA_STRING) return from_latin1(read->bytes);
  return {};
}

}  // namespace ruzo::input_tool
