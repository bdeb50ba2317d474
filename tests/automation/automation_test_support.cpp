/*
 * Helpers for the bridge tests. FakeTool points the tool variable at a recording script, with its
 * log in a temporary directory, for its lifetime. recorded_runs splits that log into argument
 * lists. exchange sends a request in pieces over loopback and collects the answer until the bridge
 * closes the connection, and parse_answer splits that answer into status, head and body.
 */
#include "automation_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace ruzo::automation::testing {

namespace fs = std::filesystem;

// Members initialise in declaration order, so m_dir exists before m_log is built from its path,
// and both variables are set only after the paths are ready.
FakeTool::FakeTool()
    : m_script(fakes_dir() / "fake_cliclick.sh"),
      m_log(m_dir.path() / "runs.jsonl"),
      m_tool("ZOVA_AGENT_CLICLICK", m_script.string()),
      m_log_env("FAKE_CLICLICK_LOG", m_log.string()) {}

std::vector<std::vector<std::string>> recorded_runs(const fs::path& log) {
  std::vector<std::vector<std::string>> runs;
  std::ifstream in(log, std::ios::binary);
  // A missing log reads as empty and gives no runs. Bytes after the last RS are dropped, so a run
  // still being written is not returned.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> run;
  std::string argument;
  for (char c : text) {
    if (c == '\x1f') {
      run.push_back(std::move(argument));
      argument.clear();
    } else if (c == '\x1e') {
      runs.push_back(std::move(run));
      run.clear();
    } else {
      argument += c;
    }
  }
  return runs;
}

std::vector<std::vector<std::string>> FakeTool::runs() const {
  return recorded_runs(m_log);
}

void FakeTool::clear() {
  std::error_code ec;
  // A log that is already gone is not an error; the code is ignored.
  fs::remove(m_log, ec);
}

int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The bridge thread may still be binding: retry the connection briefly.
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Up to 200 attempts 20 ms apart, about 4 s in all, on the one socket.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::usleep(20000);
  }
  ::close(fd);
  return -1;
}

std::string exchange(uint16_t port, const std::vector<std::string>& pieces) {
  std::string answer;
  const int fd = connect_loopback(port);
  if (fd < 0) return answer;
  // A bridge that never closes ends the read after 30 s with an error; whatever has arrived by
  // then is returned.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (const std::string& piece : pieces) {
    for (size_t sent = 0; sent < piece.size();) {
      const ssize_t n = ::send(fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the bridge answered early and closed
      sent += static_cast<size_t>(n);
    }
  }
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // A signal (a child of this process ending, say) interrupts the wait;
    // the answer is still on its way.
    if (got < 0 && errno == EINTR) continue;
    // Zero means the bridge closed; an error, the receive timeout included, also ends the read.
    if (got <= 0) break;
    answer.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return answer;
}

HttpAnswer parse_answer(const std::string& raw) {
  HttpAnswer answer;
  const size_t end = raw.find("\r\n\r\n");
  // With fewer than 12 bytes or no blank line, status stays 0 and head and body stay empty. For
  // "HTTP/1.1 404 Not Found", bytes 9 to 11 give the status 404.
  if (end == std::string::npos || raw.size() < 12) return answer;
  answer.head = raw.substr(0, end);
  answer.body = raw.substr(end + 4);
  answer.status = std::atoi(raw.substr(9, 3).c_str());
  return answer;
}

}  // namespace ruzo::automation::testing
