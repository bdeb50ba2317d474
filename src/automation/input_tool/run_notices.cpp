#include "automation/input_tool/run_notices.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "automation/input_tool/failure.h"

namespace ruzo::input_tool {
namespace {

// A caller that never answers must not hold the keyboard turn for ever;
// the run's own time limit, when it has one, comes first.
constexpr std::chrono::seconds CALLER_ANSWER{10};

}  // namespace

void RunNotices::before_first_key(Display* display) {
  if (!m_enabled || m_began) return;
  m_began = true;
  say(NOTICE_TURN);
  await_caller();
  watch(display);
}

void RunNotices::after_last_key(Display* display) {
  if (!m_enabled || !m_watch || m_watch->get() == nullptr || m_watched == 0) return;
  // Every key of the run has reached the server, and so has whatever a grab
  // made of it; the events the server sent the watching connection before
  // its own round trip are then in its queue.
  XSync(display, False);
  Display* watching = m_watch->get();
  XSync(watching, False);
  bool grabbed = false;
  bool left = false;
  while (XPending(watching) > 0) {
    XEvent event{};
    XNextEvent(watching, &event);
    if (event.type != FocusOut || event.xfocus.window != m_watched) continue;
    if (event.xfocus.mode == NotifyGrab) {
      grabbed = true;
    } else if (event.xfocus.detail != NotifyInferior) {
      left = true;
    }
  }
  if (grabbed) say(NOTICE_GRABBED);
  if (left) say(NOTICE_FOCUS_LEFT);
}

void RunNotices::say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void RunNotices::await_caller() {
  const auto until = SteadyClock::now() + CALLER_ANSWER;
  std::string line;
  char byte = 0;
  while (wait_for(STDIN_FILENO, until)) {
    const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0 || byte == '\n') break;
    line += byte;
  }
  if (line == "stop") throw Failure{"the caller stopped the run before its first key"};
}

// The window the keys go to as the run begins: the focus window, or with
// the focus following the pointer the top-level under it. A grab's focus
// change reaches it and each of its ancestors.
void RunNotices::watch(Display* display) {
  m_watch.emplace();
  Display* watching = m_watch->get();
  if (watching == nullptr) return;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(watching, &focus, &revert);
  const Window root = DefaultRootWindow(watching);
  if (focus == PointerRoot || focus == root) {
    const std::optional<PointerAt> pointer = query_pointer(watching);
    focus = pointer ? pointer->child : 0;
  }
  if (focus == None || focus == root) return;
  // The tool's error handler collects the error of a window that went
  // meanwhile; there is then nothing to watch.
  XSync(display, False);
  clear_x_error();
  XSelectInput(watching, focus, FocusChangeMask);
  XSync(watching, False);
  if (take_x_error() != 0) return;
  m_watched = focus;
}

}  // namespace ruzo::input_tool
