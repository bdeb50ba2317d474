#pragma once

// A process's state as /proc shows it, for tests that stop and continue
// the programs they drive.

#include <sys/types.h>

#include <fstream>
#include <string>

namespace ruzo::testing {

// The state letter of a process in /proc (T stopped, Z ended but not yet
// waited for); 0 when there is none.
inline char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '\0';
}

}  // namespace ruzo::testing
