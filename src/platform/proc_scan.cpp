/*
 * Finds and kills processes through the /proc file system. The TCP tables are parsed for listening
 * sockets on a port, and their inode numbers are matched against the socket links in each
 * process's fd folder. Command lines are read from cmdline and searched without regard to case.
 * Every process list comes from own_user_pids, which drops pids up to 1, this process and other
 * users' processes, and kill_process checks ownership again right before it signals.
 */
#include "platform/proc_scan.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ruzo::platform {
namespace {

// An unreadable file gives an empty string, which the table parser treats as a table with no rows.
std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<pid_t> own_user_pids() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  const pid_t self = ::getpid();
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long value = std::strtol(entry->d_name, &end, 10);
    // Skips non-numeric entries such as "self" and "net", as well as pid 1.
    if (end == entry->d_name || *end != '\0' || value <= 1) continue;
    pid_t pid = static_cast<pid_t>(value);
    if (pid == self) continue;
    if (owned_by_current_user(pid)) pids.push_back(pid);
  }
  ::closedir(dir);
  // Sorting here keeps listening_pids sorted too, since it walks the list in this order.
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::set<unsigned long> parse_listen_inodes(std::string_view table_text, std::uint16_t port,
                                            std::optional<uid_t> uid) {
  std::set<unsigned long> inodes;
  std::istringstream lines{std::string(table_text)};
  std::string line;
  bool header = true;
  while (std::getline(lines, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::vector<std::string> parts;
    std::string field;
    while (fields >> field) parts.push_back(field);
    // A row needs ten fields: slot, local address, remote address, state, queues, timer,
    // retransmits, uid, timeout and inode, in that order.
    if (parts.size() < 10) continue;
    if (parts[3] != "0A") continue;  // TCP_LISTEN
    auto colon = parts[1].rfind(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    // The local address is hex address, colon, hex port; "0100007F:1F90" yields 0x1F90 = 8080.
    unsigned long local_port = std::strtoul(parts[1].c_str() + colon + 1, &end, 16);
    if (*end != '\0' || local_port != port) continue;
    unsigned long owner = std::strtoul(parts[7].c_str(), &end, 10);
    if (*end != '\0' || (uid && owner != static_cast<unsigned long>(*uid))) continue;
    unsigned long inode = std::strtoul(parts[9].c_str(), &end, 10);
    if (*end != '\0' || inode == 0) continue;
    inodes.insert(inode);
  }
  return inodes;
}

bool port_is_listening(std::uint16_t port) {
  if (port == 0) return false;
  // Either table is enough, so a listener on IPv4 or IPv6 alone counts; no uid filter is applied
  // here, unlike listening_pids.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (!parse_listen_inodes(read_small_file(table), port, std::nullopt).empty()) return true;
  }
  return false;
}

std::vector<pid_t> listening_pids(std::uint16_t port) {
  std::vector<pid_t> result;
  if (port == 0) return result;
  std::set<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto found = parse_listen_inodes(read_small_file(table), port, ::getuid());
    inodes.insert(found.begin(), found.end());
  }
  if (inodes.empty()) return result;
  for (pid_t pid : own_user_pids()) {
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (dir == nullptr) continue;
    bool match = false;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char target[128];
      std::string link = fd_dir + "/" + entry->d_name;
      // One byte is kept for the terminating NUL; a socket link such as "socket:[12345]" fits
      // easily.
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode) > 0) {
        match = true;
        break;
      }
    }
    ::closedir(dir);
    // A process holding any matching socket is listed once, in own_user_pids' sorted order.
    if (match) result.push_back(pid);
  }
  return result;
}

std::optional<std::string> process_command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  std::string raw = out.str();
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  std::replace(raw.begin(), raw.end(), '\0', ' ');
  return raw;
}

std::vector<pid_t> pids_matching_command_line(const std::vector<std::string>& patterns) {
  std::vector<std::string> lowered;
  for (const auto& pattern : patterns) {
    // Empty patterns are dropped, since find("") would match every command line.
    if (!pattern.empty()) lowered.push_back(ascii_lower(pattern));
  }
  std::vector<pid_t> result;
  if (lowered.empty()) return result;
  for (pid_t pid : own_user_pids()) {
    auto line = process_command_line(pid);
    if (!line || line->empty()) continue;
    std::string text = ascii_lower(*line);
    for (const auto& pattern : lowered) {
      if (text.find(pattern) != std::string::npos) {
        result.push_back(pid);
        break;
      }
    }
  }
  return result;
}

bool owned_by_current_user(pid_t pid) {
  if (pid <= 0) return false;
  struct stat info {};
  std::string path = "/proc/" + std::to_string(pid);
  // Compares the owner of the /proc entry with the real uid; a missing entry means the process is
  // gone.
  if (::stat(path.c_str(), &info) != 0) return false;
  return info.st_uid == ::getuid();
}

Result<void> kill_process(pid_t pid) {
  if (pid <= 1 || pid == ::getpid()) return fail("refusing to kill this process");
  if (!owned_by_current_user(pid)) return fail("process is not ours");
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  // Pin the process first so a recycled pid cannot redirect the signal.
  long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  // With the process pinned, ownership is checked once more, so a pid reused between the first
  // check and the open leaves the new process untouched.
  if (pidfd >= 0) {
    bool still_ours = owned_by_current_user(pid);
    long rc = still_ours
                  ? ::syscall(SYS_pidfd_send_signal, static_cast<int>(pidfd), SIGKILL, nullptr, 0)
                  : 0;
    // errno is saved before close, which may overwrite it.
    int err = errno;
    ::close(static_cast<int>(pidfd));
    if (!still_ours) return fail("process is not ours");
    if (rc != 0) return fail(std::strerror(err));
    return {};
  }
#endif
  // Reached when the pidfd calls are not compiled in or pidfd_open failed.
  if (::kill(pid, SIGKILL) != 0) return fail(std::strerror(errno));
  return {};
}

}  // namespace ruzo::platform
