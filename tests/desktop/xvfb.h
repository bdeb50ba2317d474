#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace ruzo::desktop {

// Whether the server takes clients over TCP as well as on its local
// socket: a client over TCP is one the server knows no process of. Tests
// run in a network of their own (tests/e2e/isolated.py), where only they
// reach the port.
enum class XvfbTcp { Off, On };

// A private X server for one GUI test, on a display number it picks
// itself (-displayfd), stopped when the object goes.
class Xvfb {
 public:
  explicit Xvfb(XvfbTcp tcp = XvfbTcp::Off) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(),
               tcp == XvfbTcp::On ? "-listen" : "-nolisten", "tcp", "-screen", "0", "1280x1024x24",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb writes the number and then a newline; the pipe stays open until
    // it is stopped, or its second write would kill it.
    m_fd = fds[0];
    std::string number;
    char c = 0;
    while (::read(m_fd, &c, 1) == 1 && c != '\n') number.push_back(c);
    if (!number.empty()) m_display = ":" + number;
  }
  ~Xvfb() {
    if (m_fd >= 0) ::close(m_fd);
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  const std::string& display() const { return m_display; }

 private:
  pid_t m_pid = -1;
  int m_fd = -1;
  std::string m_display;
};

}  // namespace ruzo::desktop
