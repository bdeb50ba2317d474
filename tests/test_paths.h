#pragma once

// Where a test finds the source tree (fixtures, the stand-in services) and
// the build tree: the folders CTest names in the environment, else the ones
// the binary was built for, so that a test binary also runs on its own.

#include <cstdlib>
#include <filesystem>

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

}  // namespace ruzo::testing
