#include "shell/exit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace ruzo::shell {

namespace {

int g_write_fd = -1;

void on_exit_signal(int sig) {
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  // A full pipe means an exit is already pending: dropping the byte is fine.
  (void)!::write(g_write_fd, &byte, 1);
  errno = saved_errno;
}

void watch(int read_fd, std::function<void()> request_exit) {
  unsigned char byte = 0;
  for (;;) {
    ssize_t n = ::read(read_fd, &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;  // the pipe broke: nothing left to watch
  }
  // From now on a further signal ends the process at once.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  request_exit();
}

}  // namespace

bool install_exit_signals(std::function<void()> request_exit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  try {
    std::thread(watch, fds[0], std::move(request_exit)).detach();
  } catch (const std::system_error&) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  g_write_fd = fds[1];
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return true;
}

}  // namespace ruzo::shell
