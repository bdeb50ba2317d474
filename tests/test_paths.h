#pragma once

// Where a test finds the source tree (fixtures, the stand-in services) and
// the build tree: the folders CTest names in the environment, else the ones
// the binary was built for, so that a test binary also runs on its own.

#include <stdlib.h>

#include <cerrno>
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
