/*
 * Reads environment variables as UTF-8 text or as ports, and ScopedEnv sets or unsets one for an
 * object's lifetime, saving the previous value first so it can be restored.
 */
#include "core/env.h"

#include <cstdlib>

#include "core/text.h"

namespace ruzo {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<uint16_t> parse_port(std::string_view text) {
  // At most five digits keeps the uint32 sum below 100000, so it never overflows; "080" is read as
  // 80, and "65536" passes the loop but fails the range check.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

uint16_t env_port(const char* name, uint16_t fallback) {
  auto text = env_text(name);
  if (!text) return fallback;
  return parse_port(*text).value_or(fallback);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
  // The previous value is copied before the change, because later setenv or unsetenv calls may
  // invalidate getenv's pointer.
  if (const char* previous = std::getenv(name)) m_previous = previous;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (m_previous) {
    ::setenv(m_name.c_str(), m_previous->c_str(), 1);
  } else {
    ::unsetenv(m_name.c_str());
  }
}

}  // namespace ruzo
