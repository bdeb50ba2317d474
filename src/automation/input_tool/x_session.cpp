#include "automation/input_tool/x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "automation/input_tool/failure.h"
#include "automation/input_tool/focus_catch_up.h"
#include "core/short_texts.h"

namespace ruzo::input_tool {
namespace {

// The state a signal handler and the X error handler write, so it lives
// outside any object: the first signal that came (0 for none) and the
// pipe its handler wakes the waits with.
volatile sig_atomic_t g_signal = 0;
int g_wake_pipe[2] = {-1, -1};

// The server grabs the run holds now, and whether a stop by job control
// came meanwhile. Only the main path changes the count; the handler reads
// it.
volatile sig_atomic_t g_grabs = 0;
std::atomic<int> g_stop_put_off{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The run's time limit (-d), set once before the first word.
std::optional<SteadyClock::time_point> g_deadline;
long g_limit_ms = 0;

// The first X error since the last clear, 0 for none.
int g_x_error = 0;

// The counts the signal handler says how far the text got from, and
// whether the run's own last line has taken over from it.
std::atomic<const Progress*> g_progress{nullptr};
std::atomic<bool> g_last_line{false};
static_assert(std::atomic<const Progress*>::is_always_lock_free);

// A line built in place, with nothing a signal handler may not call.
class StopLine {
 public:
  void add(const char* text) {
    while (*text != '\0' && m_size < sizeof m_text) m_text[m_size++] = *text++;
  }
  void add(size_t number) {
    char digits[24];
    size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0);
    while (count > 0 && m_size < sizeof m_text) m_text[m_size++] = digits[--count];
  }
  const char* data() const { return m_text; }
  size_t size() const { return m_size; }

 private:
  char m_text[160];
  size_t m_size = 0;
};

// signal_stop_text, built in place from one reading of the counts.
void build_stop_line(StopLine& line, int signo, const Progress& progress) {
  const size_t total = progress.total.load();
  const size_t typed = progress.typed.load();
  const size_t confirmed = progress.confirmed.load();
  const bool unconfirmable = progress.unconfirmable.load();
  line.add("stopped: the tool got ");
  if (signo == SIGTERM) {
    line.add("SIGTERM");
  } else if (signo == SIGINT) {
    line.add("SIGINT");
  } else if (signo == SIGHUP) {
    line.add("SIGHUP");
  } else {
    line.add("signal ");
    line.add(static_cast<size_t>(signo));
  }
  if (typed < total) {
    line.add(" after ");
    line.add(typed);
    line.add(" of ");
    line.add(total);
    line.add(" characters");
    return;
  }
  line.add("; all ");
  line.add(total);
  line.add(" characters were typed");
  if (unconfirmable || confirmed < typed) line.add(", the program had not confirmed them");
}

// Writes the line of a stopping signal, unless the run has no text or its
// own last line has gone out (or is going).
void say_how_far(int signo) {
  const Progress* progress = g_progress.load();
  if (progress == nullptr || g_last_line.load() || progress->total.load() == 0) return;
  StopLine line;
  build_stop_line(line, signo, *progress);
  line.add("\n");
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
}

extern "C" void on_signal(int signo) {
  // The other stopping signals are held off while this runs (sa_mask), so
  // only the first one says how far the text got.
  const bool first = g_signal == 0;
  if (first) g_signal = signo;
  const int saved = errno;
  if (first) say_how_far(signo);
  if (g_wake_pipe[1] >= 0) {
    const char byte = 1;
    (void)!::write(g_wake_pipe[1], &byte, 1);
  }
  errno = saved;
}

// SIGTSTP, SIGTTIN and SIGTTOU: the stop they ask for, at once or, while
// the run holds the server, once it lets it go (grab_ended).
extern "C" void on_stop_signal(int) {
  const int saved = errno;
  if (g_grabs > 0) {
    g_stop_put_off = 1;
  } else {
    ::raise(SIGSTOP);
  }
  errno = saved;
}

extern "C" int on_x_error(Display*, XErrorEvent* error) {
  if (g_x_error == 0) g_x_error = error->error_code;
  return 0;
}

}  // namespace

void install_signal_handlers() {
  if (::pipe(g_wake_pipe) == 0) {
    for (int fd : g_wake_pipe) {
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&action.sa_mask, signo);
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaction(signo, &action, nullptr);
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART;
  for (int signo : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    struct sigaction before {};
    if (sigaction(signo, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(signo, &stop, nullptr);
  }
}

void say_progress_on_signal(const Progress& progress) {
  g_progress.store(&progress);
}

void last_line_follows() {
  g_last_line.store(true);
}

std::string signal_stop_text(int signo, const Progress& progress) {
  StopLine line;
  build_stop_line(line, signo, progress);
  return std::string(line.data(), line.size());
}

void grab_began() {
  g_grabs = g_grabs + 1;
}

void grab_ended() {
  if (g_grabs > 0) g_grabs = g_grabs - 1;
  // A stop that comes after the count fell to 0 happens in the handler; one
  // that came before is taken here, once.
  if (g_grabs == 0 && g_stop_put_off.exchange(0) != 0) ::raise(SIGSTOP);
}

int stop_signal() {
  return g_signal;
}

long time_limit_ms() {
  return g_deadline ? g_limit_ms : 0;
}

std::optional<SteadyClock::time_point> time_limit_end() {
  return g_deadline;
}

void set_time_limit(SteadyClock::time_point started, long limit_ms) {
  g_limit_ms = limit_ms;
  g_deadline = started + std::chrono::milliseconds(limit_ms);
}

void check_stop() {
  if (g_signal != 0) {
    throw Failure{std::string("stopped: the tool got ") + signal_text(g_signal),
                  FailureKind::Stopped};
  }
  if (g_deadline && SteadyClock::now() >= *g_deadline) {
    throw Failure{
        "the run reached its time limit of " + std::to_string(g_limit_ms) + " ms",
        FailureKind::Stopped};
  }
}

bool wait_for(int fd, SteadyClock::time_point until) {
  for (;;) {
    check_stop();
    auto end = until;
    if (g_deadline && *g_deadline < end) end = *g_deadline;
    const auto now = SteadyClock::now();
    if (now >= end) {
      check_stop();
      return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    pollfd fds[2] = {{g_wake_pipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
    const int ready = ::poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(std::min<long>(left, 1000000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      char drain[16];
      while (::read(g_wake_pipe[0], drain, sizeof drain) > 0) {
      }
    }
    if (ready > 0 && fd >= 0 && fds[1].revents != 0) return true;
  }
}

void pause_for(std::chrono::microseconds time) {
  if (time <= time.zero()) return;
  const auto until = SteadyClock::now() + time;
  while (SteadyClock::now() < until) wait_for(-1, until);
}

void pause_ms(long ms) {
  pause_for(std::chrono::milliseconds(ms));
}

void collect_x_errors() {
  XSetErrorHandler(on_x_error);
}

void clear_x_error() {
  g_x_error = 0;
}

int take_x_error() {
  const int error = g_x_error;
  g_x_error = 0;
  return error;
}

Atom intern(Display* display, const char* name) {
  return XInternAtom(display, name, False);
}

std::optional<PointerAt> query_pointer(Display* display) {
  Window root = 0;
  Window child = 0;
  int x = 0;
  int y = 0;
  int wx = 0;
  int wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask)) {
    return std::nullopt;
  }
  return PointerAt{x, y, child, mask};
}

}  // namespace ruzo::input_tool
