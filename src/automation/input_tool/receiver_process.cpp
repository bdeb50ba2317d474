#include "automation/input_tool/receiver_process.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <climits>
#include <fstream>
#include <string>

#include "automation/input_tool/window_property.h"
#include "automation/input_tool/x_session.h"

namespace ruzo::input_tool {
namespace {

// How far up the tree _NET_WM_PID is looked for: the receiver may be a
// window deep inside its client's top-level.
constexpr int MOST_DEPTH = 32;

bool process_here(pid_t pid) {
  return pid > 0 && ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

// The process the X server names for the client that owns `window`.
std::optional<pid_t> server_named(Display* display, Window window) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // Client ids came with version 1.2 of the extension.
  if (!XResQueryExtension(display, &event_base, &error_base) ||
      !XResQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 2)) {
    return std::nullopt;
  }
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  std::optional<pid_t> named;
  if (XResQueryClientIds(display, 1, &spec, &count, &ids) == Success) {
    for (long i = 0; i < count; ++i) {
      const pid_t pid = XResGetClientPid(&ids[i]);
      if (pid > 0) named = pid;
    }
  }
  if (ids != nullptr) XResClientIdsDestroy(count, ids);
  return named;
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// _NET_WM_PID on `window` or the first window above it of the same client
// that has one, where WM_CLIENT_MACHINE there names this host.
std::optional<pid_t> window_named(Display* display, Window window) {
  const XID client_mask =
      ~static_cast<XID>(xcb_get_setup(XGetXCBConnection(display))->resource_id_mask);
  const XID client = window & client_mask;
  const Atom pid_atom = intern(display, "_NET_WM_PID");
  for (int depth = 0; depth < MOST_DEPTH && window != 0; ++depth) {
    const std::optional<WindowProperty> pid =
        read_property(display, window, pid_atom, 1, XA_CARDINAL);
    if (pid && pid->type == XA_CARDINAL && pid->format == 32 && pid->values.size() == 1) {
      const std::optional<WindowProperty> machine =
          read_property(display, window, XA_WM_CLIENT_MACHINE, 64);
      if (!machine || machine->bytes.empty() || machine->bytes != host_name()) return std::nullopt;
      return static_cast<pid_t>(pid->values.front());
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return std::nullopt;
    if (children != nullptr) XFree(children);
    if (parent == root || (parent & client_mask) != client) return std::nullopt;
    window = parent;
  }
  return std::nullopt;
}

}  // namespace

std::optional<pid_t> receiver_process(Display* display, Window window) {
  if (window == 0) return std::nullopt;
  XSync(display, False);
  clear_x_error();
  std::optional<pid_t> server = server_named(display, window);
  std::optional<pid_t> own = window_named(display, window);
  XSync(display, False);
  // A window gone meanwhile answers with an error: nothing it said counts.
  if (take_x_error() != 0) return std::nullopt;
  if (server && !process_here(*server)) server.reset();
  if (own && !process_here(*own)) own.reset();
  if (server && own && *server != *own) return std::nullopt;
  return server ? server : own;
}

ProcessState process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return ProcessState::Gone;
  // The name in parentheses may hold anything, a parenthesis too.
  const size_t paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return ProcessState::Gone;
  const char state = line[paren + 2];
  // Ended, not yet waited for: it reads no key again.
  if (state == 'Z' || state == 'X' || state == 'x') return ProcessState::Gone;
  return state == 'T' || state == 't' ? ProcessState::Stopped : ProcessState::Running;
}

}  // namespace ruzo::input_tool
