#pragma once

// The run's session with the X server and with its own process: the
// connection, the collected X errors, the short server grab, the signals
// that stop a run and the run's time limit. Signals and the time limit end
// a run; both are noticed between keys and inside every wait (the signal
// handler writes to a pipe the waits poll, so the clean-up runs on the main
// path). The one thing the handler does itself is to say how far the run's
// text got (say_progress_on_signal), since the clean-up after it can be slow
// or cut short by SIGKILL. Main thread only, like the whole tool.

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>

namespace ruzo::input_tool {

using SteadyClock = std::chrono::steady_clock;

struct Progress;  // focus_catch_up.h

// Routes SIGTERM, SIGINT and SIGHUP to the stop check and the waits, and
// puts off a stop by job control (SIGTSTP, SIGTTIN, SIGTTOU) that comes
// while the run holds the server until it has let the server go, so no
// other client waits on a stopped run. A job-control signal the run was
// started with ignored stays ignored.
void install_signal_handlers();

// From here on, the first SIGTERM, SIGINT or SIGHUP writes one line to
// standard error at once, in the handler, saying how far the text of the
// run got by `progress` as it stands then: signal_stop_text. It is written
// also when every character had been sent and the run was only waiting or
// cleaning up, or had ended well and is exiting; a run without text says
// nothing there. A character counts once its key has gone out to the
// server, so a run killed right after the line has sent at least that many
// (one more when its key was on its way as the signal came, which the
// run's own last line then counts). `progress` must live as long as the
// process: a signal may come while it exits, after main has returned.
void say_progress_on_signal(const Progress& progress);

// The run's own last line goes out next: no signal writes one after it, so
// that line stays the last.
void last_line_follows();

// What a run stopped by `signo` says of its text: "stopped: the tool got
// SIGTERM after 212 of 300 characters", or "stopped: the tool got SIGTERM;
// all 311 characters were typed", followed by ", the program had not
// confirmed them" when a client that takes no ping got keys or a ping sent
// after the last key is unanswered. The signal handler's line and the
// run's own last line on a signal are this text.
std::string signal_stop_text(int signo, const Progress& progress);

// Every server grab of the run says when it begins and when its release
// has gone out to the server; a stop put off meanwhile happens at the
// release, and the run goes on from there when it is continued.
void grab_began();
void grab_ended();

// Sets the run's own time limit, `limit_ms` milliseconds from `started`.
void set_time_limit(SteadyClock::time_point started, long limit_ms);

// Throws the stop when a signal came or the time limit passed.
void check_stop();

// The signal that stopped the run (0 for none).
int stop_signal();

// The run's time limit in milliseconds, 0 for none.
long time_limit_ms();
// When the run's time limit passes, nothing for none.
std::optional<SteadyClock::time_point> time_limit_end();

// Waits until `fd` (when not negative) is readable, `until` passes, a
// signal comes or the time limit passes (the last two throw). Answers
// whether `fd` is readable.
bool wait_for(int fd, SteadyClock::time_point until);

void pause_for(std::chrono::microseconds time);
void pause_ms(long ms);

// X errors are collected instead of ending the program: probing whether a
// window still exists is answered with one.
void collect_x_errors();
// Forgets the error collected so far.
void clear_x_error();
// The first error collected since the last clear (0 for none), cleared.
int take_x_error();

class DisplayConnection {
 public:
  DisplayConnection() : m_display(XOpenDisplay(nullptr)) {}
  ~DisplayConnection() {
    if (m_display != nullptr) XCloseDisplay(m_display);
  }
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;
  Display* get() const { return m_display; }

 private:
  Display* m_display;
};

// Holds the server grabbed for a few requests that must not interleave
// with another run's (never across a wait for a client).
class ServerGrab {
 public:
  explicit ServerGrab(Display* display) : m_display(display) {
    grab_began();
    XGrabServer(m_display);
  }
  ~ServerGrab() {
    XUngrabServer(m_display);
    XSync(m_display, False);
    grab_ended();
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  Display* m_display;
};

Atom intern(Display* display, const char* name);

// Where the pointer is on the default screen: its position on the root
// window and the top-level window under it (0 for none).
struct PointerAt {
  int x = 0;
  int y = 0;
  Window child = 0;
  unsigned mask = 0;  // the buttons and modifier keys held
};

// The pointer, or nothing when it is on another screen.
std::optional<PointerAt> query_pointer(Display* display);

}  // namespace ruzo::input_tool
