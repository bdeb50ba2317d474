#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ruzo::plugins {

// SipHash with `compression_rounds` SipRounds per 8-byte block and
// `finalization_rounds` at the end (2-4 is the published reference, 1-3 the
// variant plug-in window labels use). The key is two little-endian words.
// Pure; any thread.
std::uint64_t siphash(std::string_view message, std::uint64_t key0, std::uint64_t key1,
                      int compression_rounds, int finalization_rounds);

inline std::uint64_t siphash_2_4(std::string_view message, std::uint64_t key0, std::uint64_t key1) {
  return siphash(message, key0, key1, 2, 4);
}
inline std::uint64_t siphash_1_3(std::string_view message, std::uint64_t key0, std::uint64_t key1) {
  return siphash(message, key0, key1, 1, 3);
}

}  // namespace ruzo::plugins
