#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace ruzo::companion {

inline constexpr uint16_t DEFAULT_SOCKET_PORT = 18765;

// Where the companion socket connects and the token it proves itself with;
// read anew before every connection attempt.
struct SocketConfig {
  std::string host = "127.0.0.1";
  uint16_t port = DEFAULT_SOCKET_PORT;
  std::string token;
};

// Any thread. Applies the field rules to the `socket` section (any JSON value;
// absent or not an object means all defaults). Fails with
// "missing socket.token in config" when the token is missing or empty.
Result<SocketConfig> socket_config_from_section(const nlohmann::json& section);

// Any thread. Reads "{home}/.ruzo-vuzuz/config.json" directly (not through the
// configuration store). Failures: "read config: {}", "parse config: {}" and
// those of socket_config_from_section.
Result<SocketConfig> load_socket_config_from(const std::string& home);

// Any thread. The home folder from HOME, else USERPROFILE ("HOME not set"
// when neither is usable), then load_socket_config_from.
Result<SocketConfig> load_socket_config();

}  // namespace ruzo::companion
