#include "shell/exit_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace ruzo::shell {

namespace {

int g_write_fd = -1;

sigset_t exit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void on_exit_signal(int sig) {
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  // A full pipe means an exit is already pending: dropping the byte is fine.
  (void)!::write(g_write_fd, &byte, 1);
  errno = saved_errno;
}

void watch(int read_fd, std::function<void()> request_exit) {
  // The one thread that takes the signals: every other one keeps them
  // blocked (block_exit_signals), and so does every process they start.
  const sigset_t signals = exit_signal_set();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  unsigned char byte = 0;
  for (;;) {
    ssize_t n = ::read(read_fd, &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;  // the pipe broke: nothing left to watch
  }
  // From now on a further signal ends the process at once. This thread
  // stays to take it: it is the only one that does not block it.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  request_exit();
  for (;;) ::pause();
}

}  // namespace

void block_exit_signals() {
  const sigset_t signals = exit_signal_set();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

bool install_exit_signals(std::function<void()> request_exit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  // The handler is in place before the watcher unblocks the signals, so a
  // signal that came earlier and waits blocked is handled as it is let in.
  g_write_fd = fds[1];
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  struct sigaction old_int {};
  struct sigaction old_term {};
  ::sigaction(SIGINT, &action, &old_int);
  ::sigaction(SIGTERM, &action, &old_term);
  try {
    std::thread(watch, fds[0], std::move(request_exit)).detach();
  } catch (const std::system_error&) {
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    g_write_fd = -1;
    ::close(fds[0]);
    ::close(fds[1]);
    // No watcher: the signals end the process as they would by default.
    const sigset_t signals = exit_signal_set();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    return false;
  }
  return true;
}

}  // namespace ruzo::shell
