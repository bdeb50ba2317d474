#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ruzo {

// The variable's value when it is set and valid UTF-8 (an empty value counts
// as set); nullopt otherwise. Read afresh on every call. Any thread.
std::optional<std::string> env_text(const char* name);

// A port from the environment: only a plain decimal 1..65535 counts; anything
// else (unset, blank, out of range, trailing text) gives `fallback`.
uint16_t env_port(const char* name, uint16_t fallback);

// Parses a port text with the same rule as env_port.
std::optional<uint16_t> parse_port(std::string_view text);

// Sets (or unsets, with nullopt) a variable for the lifetime of the object and
// restores the previous state afterwards. For tests; not thread-safe against
// other threads reading the environment at the same moment.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_previous;
};

}  // namespace ruzo
