/*
 * Exercises the scans that link listening ports and command lines to processes, and the guard that
 * keeps kill_process off the test process and init. parse_listen_inodes is given a fixed socket
 * table. It must return the inodes of listening rows on exactly the given port, and only for one
 * owner when a uid is given. The live tests start children through spawn. They check that
 * listening_pids and pids_matching_command_line find those children but never report the test's
 * own pid.
 */
#include "platform/proc_scan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace ruzo::platform {
namespace {

using namespace std::chrono_literals;

bool contains(const std::vector<pid_t>& pids, pid_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// Reads one line from a child's piped standard output, waiting at most 10 s.
std::string read_line(int fd) {
  // Polls in 100 ms slices so the 10 s deadline is checked even while the child writes nothing. On
  // end of file, a read error or timeout it returns what it has so far, so an empty line means
  // nothing arrived.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

TEST(ProcScan, ListenTableMatchesThePortExactly) {
  // Ports are hex: 0C08 is 3080 and 7850 is 30800. State 0A is a listening socket and 01 a
  // connected one. Row 4 has an IPv6 address, and row 5 cannot be parsed and has to be skipped
  // without failing the rest.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:0C08 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "111 1\n"
      "   1: 0100007F:7850 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "222 1\n"
      "   2: 0100007F:0C08 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "333 1\n"
      "   3: 00000000:0C08 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "444 1\n"
      "   4: 00000000000000000000000001000000:0C08 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000        0 555 1\n"
      "   5: garbage\n";
  struct Case {
    std::uint16_t port;
    std::optional<uid_t> uid;
    std::set<unsigned long> inodes;
  };
  // With uid 1000, port 3080 takes rows 0 and 4. Row 2 shares the port but is a connection, and
  // row 3 belongs to uid 0. Ports 308 and 0 find nothing, and no uid takes the rows of every
  // owner.
  const Case cases[] = {
      {3080, 1000, {111, 555}},  // not 30800 (0x7850), not the connected socket
      {30800, 1000, {222}},
      {3080, 0, {444}},
      {308, 1000, {}},
      {0, 1000, {}},
      {3080, std::nullopt, {111, 444, 555}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_listen_inodes(table, c.port, c.uid), c.inodes) << c.port;
  }
}

TEST(ProcScan, FindsTheChildThatListensButNeverOurselves) {
  // Our own listener first: it must never be reported.
  int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(own, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(own, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(own, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(own, reinterpret_cast<sockaddr*>(&addr), &len);
  // port_is_listening sees the test's own listener, but listening_pids leaves the test's own
  // process out.
  EXPECT_TRUE(listening_pids(ntohs(addr.sin_port)).empty());
  EXPECT_TRUE(port_is_listening(ntohs(addr.sin_port)));
  ::close(own);
  // Once the socket is closed the port reads as free at once.
  EXPECT_FALSE(port_is_listening(ntohs(addr.sin_port)));

  // The child binds port 0 and prints the port the kernel gave it, so no fixed port number can
  // clash with another listener.
  auto child = spawn(Command("python3")
                         .args({"-c",
                                "import socket,time\n"
                                "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen()\n"
                                "print(s.getsockname()[1], flush=True); time.sleep(60)"})
                         .stdout_mode(StdioMode::Pipe));
  ASSERT_TRUE(child) << child.error();
  std::string port_text = read_line(child->stdout_fd());
  ASSERT_FALSE(port_text.empty());
  auto port = static_cast<std::uint16_t>(std::stoi(port_text));
  // The child prints only after listen, so once its line has been read its socket is already in
  // the table.
  EXPECT_EQ(listening_pids(port), std::vector<pid_t>{child->id()});
  ASSERT_TRUE(kill_process(child->id()));
  ASSERT_TRUE(child->wait());
}

TEST(ProcScan, CommandLineScanIsCaseInsensitiveAndSkipsOurselves) {
  auto child = spawn(Command("sleep").arg("31.41592"));
  ASSERT_TRUE(child);
  // The child may not have exec'd yet: wait for its command line.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls every 5 ms for up to 10 s, since until exec the child still shows the command line of
  // the test process.
  while (process_command_line(child->id()) != "sleep 31.41592" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(process_command_line(child->id()), "sleep 31.41592");
  // One pattern matching is enough, and case is ignored. A line one digit off is no match, and an
  // empty list or an empty pattern matches no process.
  EXPECT_TRUE(
      contains(pids_matching_command_line({"no-such-thing-ruzo", "SLEEP 31.41592"}), child->id()));
  EXPECT_FALSE(contains(pids_matching_command_line({"sleep 31.41593"}), child->id()));
  EXPECT_TRUE(pids_matching_command_line({}).empty());
  EXPECT_TRUE(pids_matching_command_line({""}).empty());

  auto self_line = process_command_line(::getpid());
  ASSERT_TRUE(self_line);
  // Even a pattern equal to the test's own command line never returns the test's pid.
  EXPECT_FALSE(contains(pids_matching_command_line({*self_line}), ::getpid()));

  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait());
}

TEST(ProcScan, KillRefusesOurselvesAndInit) {
  // 0 and -1 are refused as well, since kill(2) would take them as the process group or every
  // process.
  const pid_t refused[] = {::getpid(), 1, 0, -1};
  for (pid_t pid : refused) {
    EXPECT_FALSE(kill_process(pid)) << pid;
  }
  EXPECT_TRUE(owned_by_current_user(::getpid()));
}

}  // namespace
}  // namespace ruzo::platform
