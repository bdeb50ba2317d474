#pragma once

// Argument kinds of the command table. Each kind is a small declarative
// descriptor (its camelCase key plus defaults and clamps) that turns one
// member of the call's payload into a typed value, or into the reason the
// call is refused. Bodies receive the typed values only; the raw payload
// never reaches them except through the two "any JSON value" kinds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records.h"
#include "core/result.h"

namespace ruzo::shell {

// A payload that arrived as raw bytes instead of JSON.
struct BytesPayload {
  std::string bytes;
};

// What the page sent as the command's arguments: normally a JSON object
// (an empty one for a call without arguments), sometimes a raw byte body.
using CommandPayload = std::variant<nlohmann::json, BytesPayload>;

// Texts of argument failures, shared by every kind.
namespace arg_text {
std::string missing_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);
std::string invalid_type(const nlohmann::json& found, std::string_view expected);
std::string invalid_value(const nlohmann::json& found, std::string_view expected);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// "integer `5`", "string \"a\"", "map", ...: how a failure names the value found.
std::string describe_value(const nlohmann::json& value);
}  // namespace arg_text

// The names of the integer kinds in the wrong-type and wrong-value texts.
inline constexpr std::string_view EXPECT_STRING = "a string";
inline constexpr std::string_view EXPECT_BOOLEAN = "a boolean";
inline constexpr std::string_view EXPECT_SEQUENCE = "a sequence";
inline constexpr std::string_view EXPECT_U16 = "u16";
inline constexpr std::string_view EXPECT_COUNT = "usize";
inline constexpr std::string_view EXPECT_I64 = "i64";

// One call's payload as the argument kinds read it.
class ArgSource {
 public:
  ArgSource(std::string_view command, const CommandPayload& payload);

  std::string_view command() const { return m_command; }

  // The member named `key`, nullptr when the payload is not an object or has
  // no such member; fails only for a byte payload.
  Result<const nlohmann::json*> find(std::string_view key) const;

  // find() for a required kind: absence is a failure too.
  Result<const nlohmann::json*> require(std::string_view key) const;

  // find() for an optional kind: JSON null counts as absent.
  Result<const nlohmann::json*> find_optional(std::string_view key) const;

 private:
  std::string_view m_command;
  const CommandPayload& m_payload;
};

// Conversions of one JSON value; the error is the reason text (not yet
// framed with the key and command).
namespace convert {
Result<std::string> to_text(const nlohmann::json& value);
Result<bool> to_flag(const nlohmann::json& value);
Result<std::uint16_t> to_port(const nlohmann::json& value);
Result<std::uint64_t> to_count(const nlohmann::json& value);
Result<std::int64_t> to_signed(const nlohmann::json& value);
Result<std::vector<std::string>> to_text_list(const nlohmann::json& value);
}  // namespace convert

// Describes an argument for listings and tests.
enum class ArgKind {
  Text,
  OptionalText,
  Flag,
  OptionalFlag,
  Port,
  OptionalCount,
  OptionalSigned,
  Json,
  OptionalJson,
  OptionalTextList,
  SetupRecord,
};

struct ArgInfo {
  std::string_view key;
  ArgKind kind;
};

// ---- The kinds -----------------------------------------------------------

// `text`: a required string.
struct Text {
  std::string_view key;
  using value_type = std::string;
  static constexpr ArgKind KIND = ArgKind::Text;
  Result<value_type> read(const ArgSource& source) const;
};

// `optional text` without a fixed default: the body decides.
struct OptionalText {
  std::string_view key;
  using value_type = std::optional<std::string>;
  static constexpr ArgKind KIND = ArgKind::OptionalText;
  Result<value_type> read(const ArgSource& source) const;
};

// `optional text` with a fixed default.
struct TextOr {
  std::string_view key;
  std::string_view fallback;
  using value_type = std::string;
  static constexpr ArgKind KIND = ArgKind::OptionalText;
  Result<value_type> read(const ArgSource& source) const;
};

// `flag`: a required JSON boolean.
struct Flag {
  std::string_view key;
  using value_type = bool;
  static constexpr ArgKind KIND = ArgKind::Flag;
  Result<value_type> read(const ArgSource& source) const;
};

// `optional flag`.
struct OptionalFlag {
  std::string_view key;
  using value_type = std::optional<bool>;
  static constexpr ArgKind KIND = ArgKind::OptionalFlag;
  Result<value_type> read(const ArgSource& source) const;
};

// `port`: a required integer 0..65535.
struct Port {
  std::string_view key;
  using value_type = std::uint16_t;
  static constexpr ArgKind KIND = ArgKind::Port;
  Result<value_type> read(const ArgSource& source) const;
};

// `optional count` with its default and bounds: absent gives `fallback`,
// values below `min` count as `min`, values above `max` as `max`.
struct CountOr {
  std::string_view key;
  std::uint64_t fallback;
  std::uint64_t min;
  std::uint64_t max;
  using value_type = std::uint64_t;
  static constexpr ArgKind KIND = ArgKind::OptionalCount;
  Result<value_type> read(const ArgSource& source) const;
};

// `optional signed integer` with its default.
struct SignedOr {
  std::string_view key;
  std::int64_t fallback;
  using value_type = std::int64_t;
  static constexpr ArgKind KIND = ArgKind::OptionalSigned;
  Result<value_type> read(const ArgSource& source) const;
};

// `JSON value`: required, every value accepted, null included.
struct AnyJson {
  std::string_view key;
  using value_type = nlohmann::json;
  static constexpr ArgKind KIND = ArgKind::Json;
  Result<value_type> read(const ArgSource& source) const;
};

// `optional JSON value`: null counts as absent.
struct OptionalJson {
  std::string_view key;
  using value_type = std::optional<nlohmann::json>;
  static constexpr ArgKind KIND = ArgKind::OptionalJson;
  Result<value_type> read(const ArgSource& source) const;
};

// `optional text list`: an array of strings.
struct OptionalTextList {
  std::string_view key;
  using value_type = std::optional<std::vector<std::string>>;
  static constexpr ArgKind KIND = ArgKind::OptionalTextList;
  Result<value_type> read(const ArgSource& source) const;
};

// `setup record`: an AgentSetupConfig given as an object or as an array of
// its nine fields; the reasons are those of parse_agent_setup_config.
struct SetupRecord {
  std::string_view key;
  using value_type = AgentSetupConfig;
  static constexpr ArgKind KIND = ArgKind::SetupRecord;
  Result<value_type> read(const ArgSource& source) const;
};

}  // namespace ruzo::shell
