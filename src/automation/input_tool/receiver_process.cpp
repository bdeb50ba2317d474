#include "automation/input_tool/receiver_process.h"

#include <X11/Xlib-xcb.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <fstream>
#include <string>

#include "automation/input_tool/x_session.h"

namespace ruzo::input_tool {
namespace {

bool process_here(pid_t pid) {
  return pid > 0 && ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

// The process the X server names for the client that owns the resource
// `id`, in the server's numbering; nothing for a client it knows no
// process of (one connected over the network).
std::optional<pid_t> server_named(Display* display, XID id) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // Client ids came with version 1.2 of the extension.
  if (!XResQueryExtension(display, &event_base, &error_base) ||
      !XResQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 2)) {
    return std::nullopt;
  }
  XResClientIdSpec spec{id, XRES_CLIENT_ID_PID_MASK};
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

}  // namespace

std::optional<pid_t> receiver_process(Display* display, Window window) {
  if (window == 0) return std::nullopt;
  XSync(display, False);
  clear_x_error();
  // Any id of the connection's own range names its client: the base the
  // server gave it at the connection names this process, if the server
  // counts as this process does.
  const XID own = xcb_get_setup(XGetXCBConnection(display))->resource_id_base;
  const bool numbered_as_here = server_named(display, own) == ::getpid();
  std::optional<pid_t> named =
      numbered_as_here ? server_named(display, window) : std::optional<pid_t>();
  XSync(display, False);
  // A window gone meanwhile answers with an error: nothing it said counts.
  if (take_x_error() != 0) return std::nullopt;
  if (named && !process_here(*named)) return std::nullopt;
  return named;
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
