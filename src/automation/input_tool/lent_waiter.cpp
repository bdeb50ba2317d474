#include "automation/input_tool/lent_waiter.h"

#include <X11/Xatom.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include "automation/input_tool/failure.h"
#include "automation/input_tool/keyboard.h"
#include "automation/input_tool/lent_keycodes.h"
#include "automation/input_tool/receiver_process.h"
#include "automation/input_tool/window_property.h"
#include "automation/input_tool/x_session.h"

namespace ruzo::input_tool {
namespace {

constexpr const char* WAITER_NAME = "_RUZO_INPUT_LENT_WAITER";

// How often a waiter looks again at a hold whose run is still connected
// (it has left its keycodes lent and is about to exit).
constexpr std::chrono::milliseconds RUN_ENDING_POLL{200};

bool is_hold(const LendRecord::Entry& entry) {
  return LendRecord::held(entry);
}

// The tool once more, as the waiter: in a session of its own, by way of a
// child that exits at once, so the waiter is never this run's child and
// nothing of the run's (its pipes, its X connection) stays open in it.
void start_waiter() {
  const pid_t first = ::fork();
  if (first < 0) return;
  if (first == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::close_range(3, ~0U, 0);
    char* const argv[] = {const_cast<char*>("cliclick"), const_cast<char*>(WAITER_WORD), nullptr};
    ::execv("/proc/self/exe", argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
}

// Whether a notice of a change to the waiter's name is among the events
// read so far (reading what has come).
bool name_changed(Display* display, Atom name) {
  bool changed = false;
  while (XPending(display) > 0) {
    XEvent event{};
    XNextEvent(display, &event);
    if (event.type == PropertyNotify && event.xproperty.atom == name) changed = true;
  }
  return changed;
}

// The waiter's name for this process's numbering: each numbering has a
// waiter of its own, which alone can look its programs up.
Atom waiter_name(Display* display) {
  char name[64];
  if (const std::optional<unsigned long> numbering = own_numbering()) {
    std::snprintf(name, sizeof name, "%s_%lx", WAITER_NAME, *numbering);
  } else {
    std::snprintf(name, sizeof name, "%s", WAITER_NAME);
  }
  return intern(display, name);
}

enum class Waited { Replaced, Due };

// Waits until the record needs settling again: `until` comes (a hold's
// time), the record is no longer `settled.live` (another client wrote it;
// the waiter's own writing leaves it as settled), or the state of a
// program held keycodes' keys went to is no longer the one found, looked
// at in /proc every STOPPED_POLL without a word to the X server. Answers
// Replaced as soon as another client changes the waiter's name.
Waited await_change(Display* display, Atom name, LendRecord& record, const SettledRecord& settled,
                    SteadyClock::time_point until) {
  const Atom record_atom = record.atom();
  for (;;) {
    bool record_changed = false;
    while (XPending(display) > 0) {
      XEvent event{};
      XNextEvent(display, &event);
      if (event.type != PropertyNotify) continue;
      if (event.xproperty.atom == name) return Waited::Replaced;
      if (event.xproperty.atom == record_atom) record_changed = true;
    }
    if (record_changed && record.read() != settled.live) return Waited::Due;
    for (const auto& [pid, state] : settled.receivers) {
      if (process_state(pid) != state) return Waited::Due;
    }
    const auto now = SteadyClock::now();
    if (now >= until) return Waited::Due;
    const auto look = settled.receivers.empty() ? until : std::min(until, now + STOPPED_POLL);
    wait_for(ConnectionNumber(display), look);
  }
}

// Whether the root window names this process as the waiter.
bool named(Display* display, Atom name, unsigned long pid) {
  const std::optional<WindowProperty> named =
      read_property(display, DefaultRootWindow(display), name, 1, XA_CARDINAL);
  return named && named->type == XA_CARDINAL && named->format == 32 && named->values.size() == 1 &&
         named->values[0] == (pid & 0xFFFFFFFFUL);
}

}  // namespace

void hand_on_holds(Display* display) {
  LendRecord record(display);
  bool held = false;
  {
    // Read and deleted in one grab: a hold written after it has a waiter
    // of its own, started after this deletion.
    const ServerGrab grab(display);
    held = std::ranges::any_of(record.read(), is_hold);
    if (!held) XDeleteProperty(display, DefaultRootWindow(display), waiter_name(display));
  }
  if (held) start_waiter();
}

int run_hand_on() {
  const DisplayConnection connection;
  Display* display = connection.get();
  if (display == nullptr) return 1;
  collect_x_errors();
  try {
    LendRecord record(display);
    settle_lent_keycodes(display, record);
    hand_on_holds(display);
  } catch (const Failure&) {
    // A signal, or a map that cannot be read: the holds go to the next run.
    return 1;
  }
  return 0;
}

int run_waiter() {
  const DisplayConnection connection;
  Display* display = connection.get();
  if (display == nullptr) return 1;
  collect_x_errors();
  const Window root = DefaultRootWindow(display);
  const Atom name = waiter_name(display);
  const auto pid = static_cast<unsigned long>(::getpid());
  try {
    LendRecord record(display);
    XSelectInput(display, root, PropertyChangeMask);
    XChangeProperty(display, root, name, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XSync(display, False);
    // The notices so far are of this waiter's own name, or of a waiter's
    // that came before it; from here on, any is of another's.
    name_changed(display, name);
    if (!named(display, name, pid)) return 0;
    // A hold for a stopped program is renewed for up to STOPPED_HOLD, and
    // then runs for its give-back wait.
    const auto give_up = SteadyClock::now() +
                         std::chrono::duration_cast<SteadyClock::duration>(LONGEST_HOLD) +
                         GIVE_BACK_WAIT + std::chrono::seconds(10);
    for (;;) {
      const SettledRecord settled = settle_lent_keycodes(display, record);
      if (std::ranges::none_of(settled.live, is_hold)) break;
      const auto now = SteadyClock::now();
      if (now >= give_up) break;
      // A little past the hold's end, so it has passed by the server's
      // clock as well.
      auto next = settled.held_until ? *settled.held_until + std::chrono::milliseconds(5)
                                     : now + RUN_ENDING_POLL;
      next = std::min(next, give_up);
      if (await_change(display, name, record, settled, next) == Waited::Replaced) return 0;
    }
    const ServerGrab grab(display);
    XSync(display, False);
    if (!name_changed(display, name)) XDeleteProperty(display, root, name);
  } catch (const Failure&) {
    // A signal: the holds left go to the next run.
  }
  return 0;
}

}  // namespace ruzo::input_tool
