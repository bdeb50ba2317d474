#pragma once

// Scratch files for the targets that read from disk: one folder per process,
// removed when the process ends. Targets write each input into it afresh, so
// nothing of one input survives into the next.
//
// A replay (replay_main.cpp) makes the folder before it forks the process
// that feeds the inputs and removes it once that process has ended, however
// it ended; RUZO_FUZZ_SCRATCH names it to the target. A process that makes
// its own (under libFuzzer) removes it at exit. Either way the folder's name
// carries the pid of the process that removes it, so a folder whose process
// was killed outright is removed by the next one made.

#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace ruzo::fuzz {

inline constexpr std::string_view SCRATCH_PREFIX = "ruzo-fuzz-";
inline constexpr const char* SCRATCH_VARIABLE = "RUZO_FUZZ_SCRATCH";

// Removes this user's scratch folders whose process no longer runs.
inline void remove_stale_scratch(const std::filesystem::path& parent) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(SCRATCH_PREFIX)) continue;
    const std::string_view rest = std::string_view(name).substr(SCRATCH_PREFIX.size());
    pid_t pid = 0;
    const auto [end, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (parsed != std::errc() || end == rest.data() || *end != '-' || pid <= 0) continue;
    std::error_code ignored;
    if (std::filesystem::exists("/proc/" + std::to_string(pid), ignored)) continue;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

// A fresh folder named after the pid of the process that is to remove it.
inline std::filesystem::path make_scratch(pid_t remover) {
  // Memory-backed when the system has it: the settings writes sync every
  // file, which on a disk would make each input slow.
  std::error_code error;
  const std::filesystem::path parent =
      std::filesystem::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0
          ? std::filesystem::path("/dev/shm")
          : std::filesystem::temp_directory_path();
  remove_stale_scratch(parent);
  std::string pattern =
      (parent / (std::string(SCRATCH_PREFIX) + std::to_string(remover) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

inline const std::filesystem::path& scratch_dir() {
  // Never destroyed: the exit handler below runs after the destructors of
  // statics made before it was registered, this one among them.
  static const std::filesystem::path* const dir = [] {
    const char* given = std::getenv(SCRATCH_VARIABLE);
    std::error_code error;
    if (given != nullptr && std::filesystem::is_directory(given, error)) {
      return new std::filesystem::path(given);
    }
    auto* made = new std::filesystem::path(make_scratch(::getpid()));
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_dir(), ignored);
    });
    return made;
  }();
  return *dir;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return size == 0 ? std::string_view()
                   : std::string_view(reinterpret_cast<const char*>(data), size);
}

// Splits the input at its first line feed: the head (a name, a path, a
// selector) and the rest (a file's contents, a body).
inline std::pair<std::string_view, std::string_view> split_first_line(std::string_view input) {
  const size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return {input, std::string_view()};
  return {input.substr(0, newline), input.substr(newline + 1)};
}

}  // namespace ruzo::fuzz
