#pragma once

// Scratch files for the targets that read from disk: one folder per process,
// created on first use and removed at exit. Targets write each input into
// it afresh, so nothing of one input survives into the next.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace ruzo::fuzz {

inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    // Memory-backed when the system has it: the settings writes sync every
    // file, which on a disk would make each input slow.
    std::error_code error;
    const std::filesystem::path parent = std::filesystem::is_directory("/dev/shm", error) &&
                                                 ::access("/dev/shm", W_OK) == 0
                                             ? std::filesystem::path("/dev/shm")
                                             : std::filesystem::temp_directory_path();
    std::string pattern = (parent / "ruzo-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_dir(), ignored);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

// Splits the input at its first line feed: the head (a name, a path, a
// selector) and the rest (a file's contents, a body).
inline std::pair<std::string_view, std::string_view> split_first_line(std::string_view input) {
  const size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return {input, std::string_view()};
  return {input.substr(0, newline), input.substr(newline + 1)};
}

}  // namespace ruzo::fuzz
