#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_status.h"
#include "core/json_util.h"
#include "core/result.h"

namespace ruzo {

// Blocking HTTP helpers for the agent daemon on 127.0.0.1. Each call builds
// its own client and connection (nothing shared, no proxy, no redirect
// followed) and enforces its limit as a deadline over the whole exchange.
// Any thread except the GTK thread: asynchronous commands call them from
// their worker threads.

inline constexpr uint64_t DAEMON_POST_TIMEOUT_SECS = 600;
inline constexpr const char* DEFAULT_DAEMON_PORT = "18766";
inline constexpr size_t DAEMON_MAX_BODY_BYTES = 64u * 1024u * 1024u;

// The prefix callers test for to recognise an unreachable daemon.
inline constexpr const char* DAEMON_UNAVAILABLE_PREFIX =
    "Agent 服务不可用，请确认后台 Daemon 已启动：";

// ZOVA_AGENT_DAEMON_PORT exactly as set (read on every call), else "18766".
std::string daemon_port();

// POST `body` (compact JSON) to path; 600 s. Errors:
//  "Agent 服务不可用，请确认后台 Daemon 已启动：{}" (no answer),
//  "Daemon HTTP {path} {code} {reason}" (status outside 2xx),
//  the decoding description alone (2xx body that is not one JSON value).
Result<json> daemon_post_json(std::string_view path, const json& body);

// GET path (query passed unchanged) with the caller's limit; a status outside
// 2xx fails with "Daemon HTTP GET {path} {code} {reason}".
Result<json> daemon_get_json(std::string_view path, uint64_t timeout_secs);

// For tests and callers that need a finer limit or another port.
struct DaemonRequestOptions {
  std::optional<std::string> port;  // default: daemon_port()
  std::chrono::milliseconds timeout{std::chrono::seconds(DAEMON_POST_TIMEOUT_SECS)};
  size_t max_body_bytes = DAEMON_MAX_BODY_BYTES;
};
Result<json> daemon_post_json(std::string_view path, const json& body,
                              const DaemonRequestOptions& options);
Result<json> daemon_get_json(std::string_view path, const DaemonRequestOptions& options);

// The same requests for commands that pass the daemon's reply on unchanged:
// the reply is checked as parse_json would read it and kept as the daemon's
// own text (member order and number spelling kept), in time and memory
// linear in its size. Same failure texts.
Result<JsonText> daemon_post_text(std::string_view path, const json& body,
                                  const DaemonRequestOptions& options = {});
Result<JsonText> daemon_get_text(std::string_view path, uint64_t timeout_secs);
Result<JsonText> daemon_get_text(std::string_view path, const DaemonRequestOptions& options);

// "404 Not Found"; "599 <unknown status code>" when there is no standard phrase.
std::string http_status_text(int status);

}  // namespace ruzo
