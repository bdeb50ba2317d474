#pragma once

// The commands that only forward one request to the agent daemon and answer
// its JSON reply unchanged: the macro-flow family and the edge models. One
// declarative table (name, method, path, time limit, body members) over the
// daemon request helpers; the command table reads the arguments from the
// same members.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_util.h"
#include "core/result.h"

namespace ruzo::automation {

enum class HttpMethod { Get, Post };

// How a body member is taken from the page's call: a required string, an
// optional string (sent as "" when absent or null), any JSON value
// (required, sent unchanged, null included).
enum class MemberKind { Text, OptionalText, Json };

struct BodyMember {
  std::string_view key;
  MemberKind kind;
};

struct DaemonForward {
  std::string_view command;
  HttpMethod method;
  std::string_view path;
  // GET: the limit of daemon_get_json; POST always waits 600 s.
  uint64_t timeout_secs;
  std::vector<BodyMember> members;
};

// The 18 macro-flow and 4 edge-model commands, in the order of the table.
const std::vector<DaemonForward>& daemon_forwards();

// The member values as the command table read them, one per member, in
// order. An absent optional text is nullopt.
using MemberValue = std::optional<nlohmann::json>;

// The POST body: one member per declared member ({} for none); an absent
// optional text becomes "".
nlohmann::json forward_body(const DaemonForward& forward, const std::vector<MemberValue>& values);

// Sends the request and answers the daemon's reply unchanged (its own text),
// or the request helper's error text. Worker threads only.
Result<JsonText> run_forward(const DaemonForward& forward, const std::vector<MemberValue>& values);

}  // namespace ruzo::automation
