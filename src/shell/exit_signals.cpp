#include "shell/exit_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/exit_signal.h"

namespace ruzo::shell {

namespace {

int g_write_fd = -1;

// Only for a thread that does not block the signals (one a library started
// with a mask of its own): it marks the signal and wakes the watcher.
void on_exit_signal(int sig) {
  const int saved_errno = errno;
  platform::mark_exit_signal();
  const unsigned char byte = static_cast<unsigned char>(sig);
  // A full pipe means an exit is already pending: dropping the byte is fine.
  (void)!::write(g_write_fd, &byte, 1);
  errno = saved_errno;
}

void watch(int signal_fd, int read_fd, std::function<void()> request_exit) {
  // This thread keeps the signals blocked as every other one does, so a
  // signal sent to the program waits in the pending set, where every thread
  // sees it (platform::exit_signal_came), until it is marked here and read.
  pollfd fds[2] = {{signal_fd, POLLIN, 0}, {read_fd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n > 0 && ((fds[0].revents | fds[1].revents) & POLLIN) != 0) break;
    if (n < 0 && errno == EINTR) continue;
    return;  // a descriptor broke: nothing left to watch
  }
  platform::mark_exit_signal();
  signalfd_siginfo taken{};
  (void)!::read(signal_fd, &taken, sizeof taken);
  // From now on a further signal ends the process at once. This thread
  // takes it: it is the only one that lets it in.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  const sigset_t signals = platform::exit_signal_set();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  request_exit();
  for (;;) ::pause();
}

}  // namespace

void block_exit_signals() {
  const sigset_t signals = platform::exit_signal_set();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

bool install_exit_signals(std::function<void()> request_exit) {
  const sigset_t signals = platform::exit_signal_set();
  // The watcher's own mask is this thread's: the signals blocked, as
  // block_exit_signals left them. A thread that never blocked them (a test)
  // blocks them for the watcher's start only.
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &signals, &before);
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  int fds[2] = {-1, -1};
  if (signal_fd < 0 || ::pipe2(fds, O_CLOEXEC) != 0) {
    if (signal_fd >= 0) ::close(signal_fd);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return false;
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_write_fd = fds[1];
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  struct sigaction old_int {};
  struct sigaction old_term {};
  ::sigaction(SIGINT, &action, &old_int);
  ::sigaction(SIGTERM, &action, &old_term);
  bool started = true;
  try {
    std::thread(watch, signal_fd, fds[0], std::move(request_exit)).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (started) return true;
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  g_write_fd = -1;
  ::close(signal_fd);
  ::close(fds[0]);
  ::close(fds[1]);
  // No watcher: the signals end the process as they would by default.
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  return false;
}

}  // namespace ruzo::shell
