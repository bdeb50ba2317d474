#pragma once

// Where a test finds the source tree (fixtures, the stand-in services) and
// the build tree: the folders CTest names in the environment, else the ones
// the binary was built for, so that a test binary also runs on its own.

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace ruzo::testing {

inline std::filesystem::path test_source_dir() {
  const char* dir = std::getenv("RUZO_SOURCE_DIR");
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir)
                                        : std::filesystem::path(RUZO_TEST_SOURCE_DIR);
}

inline std::filesystem::path test_binary_dir() {
  const char* dir = std::getenv("RUZO_BINARY_DIR");
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir)
                                        : std::filesystem::path(RUZO_TEST_BINARY_DIR);
}

// How long a wait inside the test may last at most: the test's own limit
// as CTest enforces it (RUZO_TEST_TIMEOUT, in seconds), else, for a binary
// started on its own, an hour. A wait for another program's sign (its
// start, its answer) ends on that sign; this bounds it only so that a sign
// that never comes fails the test with its own message rather than CTest's
// kill, so it is measured from the binary's start.
inline const std::chrono::steady_clock::time_point TEST_BINARY_START =
    std::chrono::steady_clock::now();

inline std::chrono::steady_clock::time_point test_limit_end() {
  const char* text = std::getenv("RUZO_TEST_TIMEOUT");
  long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  if (seconds <= 0) seconds = 3600;
  // A little before CTest's kill, so the test's own failure is reported.
  const long reported = seconds > 20 ? seconds - 10 : seconds;
  return TEST_BINARY_START + std::chrono::seconds(reported);
}

// The time from now to test_limit_end(), at least a millisecond.
inline std::chrono::milliseconds test_time_left() {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      test_limit_end() - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

// A new folder of the test's own under the temporary folder, named
// `{prefix}-XXXXXX`: test programs run side by side, each in a process-id
// namespace of its own, so a name made of the process id is not unique.
inline std::filesystem::path fresh_temp_folder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::filesystem::filesystem_error("cannot make a temporary folder", pattern,
                                            std::error_code(errno, std::generic_category()));
  }
  return pattern;
}

}  // namespace ruzo::testing
