#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ruzo::platform {

// Process look-ups over /proc. They only ever report processes of our own
// user and never this process itself, so whatever the callers kill with the
// results cannot hit another user's process or the shell. Any thread.

// Socket inodes of LISTEN entries in one /proc/net/tcp or tcp6 text whose
// local port equals `port` exactly and, when `uid` is given, whose owner is
// that user.
std::set<unsigned long> parse_listen_inodes(std::string_view table_text, std::uint16_t port,
                                            std::optional<uid_t> uid);

// True when any process, of any user, listens on `port` (IPv4 or IPv6).
bool port_is_listening(std::uint16_t port);

// Processes that listen on `port` (IPv4 or IPv6), sorted, each once.
std::vector<pid_t> listening_pids(std::uint16_t port);

// The command line of a process: its arguments joined by blanks.
std::optional<std::string> process_command_line(pid_t pid);

// Processes whose command line contains any of the patterns, compared
// without regard to ASCII case. Empty patterns match nothing.
std::vector<pid_t> pids_matching_command_line(const std::vector<std::string>& patterns);

// True when the process exists and belongs to our own user.
bool owned_by_current_user(pid_t pid);

// SIGKILL for a process of our own user; refuses our own pid and pid <= 1.
Result<void> kill_process(pid_t pid);

}  // namespace ruzo::platform
