#include "automation/input_tool/focus_catch_up.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "automation/input_tool/failure.h"
#include "automation/input_tool/x_session.h"

namespace ruzo::input_tool {

CatchUp::CatchUp(Display* display)
    : m_display(display),
      m_root(DefaultRootWindow(display)),
      m_wm_protocols(intern(display, "WM_PROTOCOLS")),
      m_wm_state(intern(display, "WM_STATE")),
      m_ping(intern(display, "_NET_WM_PING")),
      m_next_stamp(static_cast<unsigned long>(::getpid()) << 12) {
  // The answer to a ping goes to the root window with the substructure
  // masks; SubstructureNotify receives it without taking the redirect a
  // window manager holds.
  XSelectInput(m_display, m_root, SubstructureNotifyMask);
}

void CatchUp::note_recipient() {
  const Window client = focus_client();
  if (std::ranges::find(m_recipients, client) == m_recipients.end()) {
    m_recipients.push_back(client);
  }
}

void CatchUp::wait(bool lent_keys_change) {
  XSync(m_display, False);
  // The client holding the focus now has had every key since it took it.
  note_recipient();
  bool timed = false;
  for (Window client : m_recipients) {
    if (client != 0 && takes_ping(client)) {
      ping(client);
    } else {
      timed = true;
    }
  }
  if (timed && lent_keys_change) {
    pause_for(CATCH_UP + CATCH_UP_PER_KEY * static_cast<long>(m_keys_to_last_lent));
  }
  m_recipients.clear();
  m_keys = 0;
  m_keys_to_last_lent = 0;
  m_typed = false;
}

// The client window that holds the keyboard focus, or 0 when none does.
// A window that goes away while it is looked at answers with an X error,
// which means no more than that.
Window CatchUp::focus_client() {
  const Window client = find_focus_client();
  XSync(m_display, False);
  clear_x_error();
  return client;
}

Window CatchUp::find_focus_client() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(m_display, &focus, &revert);
  if (focus == PointerRoot) {
    const std::optional<PointerAt> pointer = query_pointer(m_display);
    if (!pointer) return 0;
    focus = pointer->child;
  }
  if (focus == None || focus == m_root) return 0;
  const Window top = top_level(focus);
  if (top == 0) return 0;
  if (has_wm_state(top)) return top;
  // A window manager's frame: the client is the window inside it that
  // carries WM_STATE. Without a window manager nobody sets it and the
  // top-level is the client.
  const Window inside = client_below(top, 4);
  return inside != 0 ? inside : top;
}

std::optional<CatchUp::TreeLinks> CatchUp::tree_links(Window window) {
  TreeLinks links;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(m_display, window, &links.root, &links.parent, &children, &count)) {
    return std::nullopt;
  }
  links.children.assign(children, children + count);
  if (children != nullptr) XFree(children);
  return links;
}

Window CatchUp::top_level(Window window) {
  for (int depth = 0; depth < 64; ++depth) {
    const std::optional<TreeLinks> links = tree_links(window);
    if (!links) return 0;
    if (links->parent == links->root || links->parent == 0) return window;
    window = links->parent;
  }
  return 0;
}

bool CatchUp::has_wm_state(Window window) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(m_display, window, m_wm_state, 0, 0, False, AnyPropertyType,
                                        &type, &format, &items, &after, &data);
  if (data != nullptr) XFree(data);
  return status == Success && type != None;
}

Window CatchUp::client_below(Window window, int depth) {
  if (depth == 0) return 0;
  const std::optional<TreeLinks> links = tree_links(window);
  if (!links) return 0;
  for (Window child : links->children) {
    if (has_wm_state(child)) return child;
  }
  for (Window child : links->children) {
    if (const Window found = client_below(child, depth - 1)) return found;
  }
  return 0;
}

bool CatchUp::takes_ping(Window client) {
  Atom* protocols = nullptr;
  int count = 0;
  const Status found = XGetWMProtocols(m_display, client, &protocols, &count);
  clear_x_error();
  if (!found) return false;
  const bool listed = std::find(protocols, protocols + count, m_ping) != protocols + count;
  XFree(protocols);
  return listed;
}

// Pings `client` and waits for its answer (PING_LIMIT at most).
void CatchUp::ping(Window client) {
  const unsigned long stamp = (m_next_stamp++) & 0xFFFFFFFFUL;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = client;
  event.xclient.message_type = m_wm_protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(m_ping);
  event.xclient.data.l[1] = static_cast<long>(stamp);
  event.xclient.data.l[2] = static_cast<long>(client);
  XSendEvent(m_display, client, False, NoEventMask, &event);
  XSync(m_display, False);
  if (take_x_error() != 0) {
    // The client went away: there is nobody left to read a key wrong.
    return;
  }
  const auto until = SteadyClock::now() + PING_LIMIT;
  for (;;) {
    while (XPending(m_display) > 0) {
      XNextEvent(m_display, &event);
      if (event.type == ClientMessage && event.xclient.message_type == m_wm_protocols &&
          static_cast<Atom>(event.xclient.data.l[0]) == m_ping &&
          (static_cast<unsigned long>(event.xclient.data.l[1]) & 0xFFFFFFFFUL) == stamp &&
          static_cast<Window>(event.xclient.data.l[2]) == client) {
        return;
      }
    }
    if (!wait_for(ConnectionNumber(m_display), until) && SteadyClock::now() >= until) {
      char window[32];
      std::snprintf(window, sizeof window, "0x%lx", client);
      throw Failure{std::string("the program holding the keyboard focus (window ") + window +
                        ") did not answer within " +
                        std::to_string(std::chrono::seconds(PING_LIMIT).count()) +
                        " s; typing stopped, and its lent keys stay until the next run",
                    FailureKind::Unanswered};
    }
  }
}

}  // namespace ruzo::input_tool
