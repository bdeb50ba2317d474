#include "automation/input_tool/receiver_process.h"

#include <X11/Xlib-xcb.h>
#include <X11/extensions/XRes.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <fstream>
#include <sstream>
#include <string>

#include "automation/input_tool/x_session.h"

namespace ruzo::input_tool {
namespace {

bool process_here(pid_t pid) {
  return pid > 0 && ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

// Whether the process /proc shows as `process` ("self" or a number) lives
// in the PID namespace this /proc counts in: its status lists one number
// for it (NSpid lists one for each namespace from /proc's down to its own).
bool numbered_as_proc(const std::string& process) {
  std::ifstream status("/proc/" + process + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("NSpid:")) continue;
    std::istringstream numbers(line.substr(6));
    size_t count = 0;
    for (std::string number; numbers >> number;) ++count;
    return count == 1;
  }
  return false;
}

// Whether the X server counts processes as this one does, in the kernel's
// word: its process, as the local socket's peer, is visible here and lives
// in this process's own PID namespace.
bool server_numbered_as_here(Display* display) {
  if (!own_numbering()) return false;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(ConnectionNumber(display), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      size != sizeof peer || peer.pid <= 0) {
    return false;
  }
  return numbered_as_proc(std::to_string(peer.pid));
}

// Whether `window` still exists, asked after what the server said of it.
bool window_exists(Display* display, Window window) {
  XSync(display, False);
  clear_x_error();
  XWindowAttributes attributes{};
  const Status got = XGetWindowAttributes(display, window, &attributes);
  return take_x_error() == 0 && got != 0;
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
  if (!server_numbered_as_here(display)) return std::nullopt;
  const XID own = xcb_get_setup(XGetXCBConnection(display))->resource_id_base;
  if (server_named(display, own) != ::getpid()) return std::nullopt;
  std::optional<pid_t> named = server_named(display, window);
  XSync(display, False);
  if (take_x_error() != 0) return std::nullopt;
  // The server names the client that holds the window id's slot, which a
  // new client may hold once the window's own has gone: only a window
  // still there after the answer is that client's.
  if (!window_exists(display, window)) return std::nullopt;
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

std::optional<unsigned long> own_numbering() {
  if (!numbered_as_proc("self")) return std::nullopt;
  struct stat own {};
  if (::stat("/proc/self/ns/pid", &own) != 0) return std::nullopt;
  // Namespace inodes are 32-bit numbers, as the record keeps them.
  return static_cast<unsigned long>(own.st_ino) & 0xFFFFFFFFUL;
}

}  // namespace ruzo::input_tool
