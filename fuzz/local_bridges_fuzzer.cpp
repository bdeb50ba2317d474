// The two loopback bridges as any local process (or a web page through the
// browser) reaches them: the bytes are sent on a real connection to the
// bridge's own serving loop, which judges the head (request line, Origin,
// Host, declared body length) as soon as its blank line is in, answering a
// refused one while the rest is still being sent, then reads the body up to
// its declared length and checks the body's JSON operation. The input tool
// is replaced by a path that cannot start, so a well-formed operation stops
// where the tool would run: nothing ever reaches the display.
//
// Input: line 1 names the bridge ("capture", else the input bridge), the
// rest is sent as the request. "$PORT" in it stands for the bridge's port
// (the Host check compares it), which is chosen afresh in each process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>

#include "automation/bridges.h"
#include "automation/input_tool.h"
#include "fuzz_support.h"

namespace {

using namespace std::chrono_literals;

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    std::abort();
  }
  ::close(fd);
  return ntohs(local.sin_port);
}

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) return fd;
  // libFuzzer's timer may interrupt the connect; it then completes on its own.
  if (errno == EINTR) {
    for (;;) {
      pollfd watch{fd, POLLOUT, 0};
      const int ready = ::poll(&watch, 1, 20000);
      if (ready < 0 && errno == EINTR) continue;
      int error = 0;
      socklen_t length = sizeof error;
      if (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
        return fd;
      }
      break;
    }
  }
  ::close(fd);
  return -1;
}

// Starts a bridge's serving loop on a port of its own (the loop serves for
// the rest of the process, one thread reading every connection and keeping
// nothing between them) and waits until it accepts.
uint16_t started_bridge(void (*serve)(uint16_t)) {
  const uint16_t port = free_port();
  std::thread(serve, port).detach();
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int fd = connect_to(port);
    if (fd >= 0) {
      ::shutdown(fd, SHUT_WR);
      char sink[256];
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      ::close(fd);
      return port;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::abort();
}

uint16_t input_port() {
  static const uint16_t port = [] {
    ruzo::automation::set_cached_cliclick_path(ruzo::fuzz::scratch_dir() / "no-such-tool");
    return started_bridge(ruzo::automation::input_bridge_serve);
  }();
  return port;
}

uint16_t capture_port() {
  static const uint16_t port = started_bridge(ruzo::automation::capture_bridge_serve);
  return port;
}

// Sends the request whole and reads the answer to its end. The sending side
// is ended first, so an unfinished request is judged at once, unless the
// request is a whole call: the bridge does not run a call whose caller has
// ended its side, and the call's own checks are to be reached.
void send_request(uint16_t port, const std::string& request, bool whole_call) {
  const int fd = connect_to(port);
  if (fd < 0) {
    std::perror("connect to the bridge");
    std::abort();
  }
  size_t sent = 0;
  // libFuzzer's timer interrupts system calls now and then: EINTR retries.
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the bridge answered early and closed
    sent += static_cast<size_t>(n);
  }
  if (!whole_call) ::shutdown(fd, SHUT_WR);
  std::string answer;
  bool reset = false;
  char chunk[4096];
  for (;;) {
    pollfd watch{fd, POLLIN, 0};
    const int ready = ::poll(&watch, 1, 20000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) reset = true;  // request bytes left unread when the bridge closed
    if (n <= 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  // Every connection is answered before the bridge closes it.
  if (!reset && !answer.starts_with("HTTP/1.1 ")) {
    std::fprintf(stderr, "bridge on port %u answered %zu bytes: %.200s\n", port, answer.size(),
                 answer.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [which, request_text] = ruzo::fuzz::split_first_line(ruzo::fuzz::as_text(data, size));
  const bool capture = which == "capture";
  const uint16_t port = capture ? capture_port() : input_port();
  std::string request(request_text);
  const std::string port_text = std::to_string(port);
  for (size_t at = request.find("$PORT"); at != std::string::npos;
       at = request.find("$PORT", at + port_text.size())) {
    request.replace(at, 5, port_text);
  }
  const bool whole_call = !capture && request.find("\r\n\r\n") != std::string::npos &&
                          std::holds_alternative<ruzo::automation::InputCall>(
                              ruzo::automation::parse_input_request(request, port));
  send_request(port, request, whole_call);
  return 0;
}
