/*
 * Computes SipHash with caller-chosen numbers of compression and finalization rounds. The two key
 * words are mixed into the four state words of `State`, the message is absorbed as little-endian
 * 8-byte words, one round batch per word, and a final block carries the leftover bytes and the
 * length. Finalization rounds follow and the XOR of the four words is the 64-bit result.
 */
#include "plugins/siphash.h"

#include <bit>

namespace ruzo::plugins {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void rounds(int count) {
    for (int i = 0; i < count; ++i) round();
  }

  // The word enters `v3` before the rounds and `v0` after them.
  void absorb(std::uint64_t word, int compression_rounds) {
    v3 ^= word;
    rounds(compression_rounds);
    v0 ^= word;
  }
};

std::uint64_t load_le(const unsigned char* bytes, std::size_t count) {
  std::uint64_t word = 0;
  // Built byte by byte, so the result does not depend on the host's byte order; `count` is at most
  // 8, so the largest shift is 56.
  for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
  return word;
}

}  // namespace

std::uint64_t siphash(std::string_view message, std::uint64_t key0, std::uint64_t key1,
                      int compression_rounds, int finalization_rounds) {
  State state{key0 ^ 0x736f6d6570736575ULL, key1 ^ 0x646f72616e646f6dULL,
              key0 ^ 0x6c7967656e657261ULL, key1 ^ 0x7465646279746573ULL};
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  const std::size_t length = message.size();
  // For an 11-byte message `whole` is 8: one full block, then 3 leftover bytes.
  const std::size_t whole = length - length % 8;
  for (std::size_t offset = 0; offset < whole; offset += 8) {
    state.absorb(load_le(bytes + offset, 8), compression_rounds);
  }
  // The last block carries the remaining bytes and the length's low byte.
  const std::uint64_t last =
      load_le(bytes + whole, length - whole) | (std::uint64_t{length & 0xff} << 56);
  state.absorb(last, compression_rounds);
  state.v2 ^= 0xff;
  state.rounds(finalization_rounds);
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace ruzo::plugins
