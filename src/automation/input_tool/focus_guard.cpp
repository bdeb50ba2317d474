#include "automation/input_tool/focus_guard.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <optional>
#include <string>

#include "automation/input_tool/failure.h"
#include "automation/input_tool/x_session.h"

// Last: the library's private view of a connection, for the one field the
// public headers do not show.
#include <X11/Xlibint.h>

namespace ruzo::input_tool {
namespace {

// The bits of a resource id that the server leaves to the client which
// created it; the bits above them name that client, the same way for every
// client of the server.
XID id_mask(Display* display) {
  return display->resource_mask;
}

// Latin-1, as WM_NAME of type STRING holds it, to UTF-8.
std::string from_latin1(const unsigned char* text, unsigned long length) {
  std::string out;
  for (unsigned long i = 0; i < length; ++i) {
    const unsigned char c = text[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::optional<std::string> utf8_property(Display* display, Window window, Atom property,
                                         Atom utf8) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType,
                                        &type, &format, &items, &after, &data);
  std::optional<std::string> text;
  if (status == Success && data != nullptr && format == 8 && items > 0) {
    if (type == utf8) {
      text = std::string(reinterpret_cast<const char*>(data), items);
    } else if (type == XA_STRING) {
      text = from_latin1(data, items);
    }
  }
  if (data != nullptr) XFree(data);
  return text;
}

}  // namespace

FocusGuard::FocusGuard(Display* display, CatchUp& catch_up, const Progress& progress)
    : m_display(display),
      m_catch_up(catch_up),
      m_progress(progress),
      m_root(DefaultRootWindow(display)),
      m_id_mask(id_mask(display)) {}

void FocusGuard::note() {
  if (m_noted) return;
  m_noted = true;
  m_raw = raw_focus();
  m_client = m_catch_up.focus_client();
  m_owner = owner(m_client);
}

void FocusGuard::check() {
  if (!m_noted) note();
  // The window the keys went to last time: one request tells it apart.
  const Window raw = raw_focus();
  if (raw != 0 && raw == m_raw) return;
  const Window client = m_catch_up.focus_client();
  if (client != 0 && owner(client) == m_owner) {
    m_raw = raw;
    return;
  }
  throw Failure{"the keyboard focus moved from " + name(m_client) + " to " +
                (client != 0 ? name(client) : std::string("no window")) + " after " +
                std::to_string(m_progress.typed) + " of " + std::to_string(m_progress.total) +
                " characters; nothing more was typed"};
}

Window FocusGuard::raw_focus() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(m_display, &focus, &revert);
  if (focus == PointerRoot || focus == m_root) {
    const std::optional<PointerAt> pointer = query_pointer(m_display);
    return pointer ? pointer->child : 0;
  }
  return focus == None ? 0 : focus;
}

XID FocusGuard::owner(Window window) const {
  return window & ~m_id_mask;
}

// The title the window manager shows: _NET_WM_NAME, else WM_NAME; the
// window's id when it has neither (or is gone).
std::string FocusGuard::name(Window client) {
  const Atom utf8 = intern(m_display, "UTF8_STRING");
  std::optional<std::string> title =
      utf8_property(m_display, client, intern(m_display, "_NET_WM_NAME"), utf8);
  if (!title || title->empty()) title = utf8_property(m_display, client, XA_WM_NAME, utf8);
  XSync(m_display, False);
  clear_x_error();
  if (title && !title->empty()) return *title;
  char id[32];
  std::snprintf(id, sizeof id, "window 0x%lx", client);
  return id;
}

}  // namespace ruzo::input_tool
