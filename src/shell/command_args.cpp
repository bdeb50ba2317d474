/*
 * Turns one command's payload into typed argument values, or into the text that refuses the call.
 * ArgSource looks a key up in the payload, and its require and find_optional variants add the
 * absent-or-null policy of required and optional kinds. The convert functions then check type and
 * range without coercion. Each descriptor's read chains a lookup and a conversion and passes the
 * first error through. The arg_text functions build every failure text and name the offending
 * value with control characters escaped.
 */
#include "shell/command_args.h"

#include <cstdio>
#include <limits>

#include "core/setup_record.h"

namespace ruzo::shell {

namespace arg_text {

// For command "c" and key "k" this gives "command c missing required key k".
std::string missing_key(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text.append(command).append(" missing required key ").append(key);
  return text;
}

// Any lookup in a byte payload yields this text, so even an optional argument fails on such a
// payload.
std::string bytes_payload(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text.append(command)
      .append(" expected a value for key ")
      .append(key)
      .append(" but the IPC call used a bytes payload");
  return text;
}

namespace {

void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"':
        out += "\\\"";
        // continue skips the hex escape below, while the switch's break only leaves the switch.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    unsigned code = 0;
    if (byte < 0x20 || byte == 0x7f) {
      code = byte;
    } else if (byte == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // The C1 control characters are as unreadable as the C0 ones.
      code = static_cast<unsigned char>(text[i + 1]);
      ++i;
    } else {
      out += static_cast<char>(byte);
      continue;
    }
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
    out += buffer;
  }
}

}  // namespace

// Floats are shown in their JSON dump form, e.g. "floating point `1.5`"; strings are quoted and
// escaped.
std::string describe_value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Type::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Type::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Type::number_float:
      return "floating point `" + value.dump() + "`";
    case Type::string: {
      std::string text = "string \"";
      append_escaped(text, value.get_ref<const std::string&>());
      text += '"';
      return text;
    }
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    case Type::binary:
      return "byte array";
    case Type::discarded:
      break;
  }
  // Reached for discarded values, which no case returns for.
  return "unit value";
}

// A value of the wrong JSON type, e.g. "invalid type: integer `5`, expected a string".
std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  std::string text = "invalid type: ";
  text.append(describe_value(found)).append(", expected ").append(expected);
  return text;
}

// The right type but out of range, e.g. 70000 read as a port gives "invalid value: integer
// `70000`, expected u16".
std::string invalid_value(const nlohmann::json& found, std::string_view expected) {
  std::string text = "invalid value: ";
  text.append(describe_value(found)).append(", expected ").append(expected);
  return text;
}

// For key "k", command "c" and reason "r" this gives "invalid args `k` for command `c`: r".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return text;
}

}  // namespace arg_text

// Only a view and a reference are kept, so the command text and payload must outlive the source.
ArgSource::ArgSource(std::string_view command, const CommandPayload& payload)
    : m_command(command), m_payload(payload) {}

// A non-object payload, an array included, reads as every key absent rather than as a type error;
// the returned pointer lives as long as the payload.
Result<const nlohmann::json*> ArgSource::find(std::string_view key) const {
  if (std::holds_alternative<BytesPayload>(m_payload)) {
    return fail(arg_text::bytes_payload(m_command, key));
  }
  const auto& object = std::get<nlohmann::json>(m_payload);
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  if (found == object.end()) return nullptr;
  return &*found;
}

Result<const nlohmann::json*> ArgSource::require(std::string_view key) const {
  auto found = find(key);
  // Lookup errors pass through unchanged; a present JSON null is still returned, so Text rejects
  // it as type "null" while AnyJson accepts it.
  if (found && *found == nullptr) return fail(arg_text::missing_key(m_command, key));
  return found;
}

Result<const nlohmann::json*> ArgSource::find_optional(std::string_view key) const {
  auto found = find(key);
  // Turning null into absence lets optional kinds apply their fallback to an explicit null.
  if (found && *found != nullptr && (*found)->is_null()) return nullptr;
  return found;
}

namespace convert {

namespace {

// Reads a JSON integer into T, refusing floats and other types by type and
// integers outside T by value.
template <class T>
Result<T> to_integer(const nlohmann::json& value, std::string_view expected) {
  // Non-negative integers are held as unsigned, so most positive values take this branch and are
  // checked only against T's maximum.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return fail(arg_text::invalid_value(value, expected));
    }
    return static_cast<T>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    // The signed bounds are compiled only for a signed T; an unsigned T takes the branch that
    // refuses negatives.
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (number < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          number > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return fail(arg_text::invalid_value(value, expected));
      }
    } else if (number < 0 || static_cast<std::uint64_t>(number) > std::numeric_limits<T>::max()) {
      return fail(arg_text::invalid_value(value, expected));
    }
    return static_cast<T>(number);
  }
  // Floats land here even when integral, so 5.0 for a port is refused by type.
  return fail(arg_text::invalid_type(value, expected));
}

}  // namespace

Result<std::string> to_text(const nlohmann::json& value) {
  // No coercion: the number 5 is not accepted as the text "5".
  if (!value.is_string()) return fail(arg_text::invalid_type(value, EXPECT_STRING));
  return value.get<std::string>();
}

Result<bool> to_flag(const nlohmann::json& value) {
  // The string "true" is refused, only a JSON boolean passes.
  if (!value.is_boolean()) return fail(arg_text::invalid_type(value, EXPECT_BOOLEAN));
  return value.get<bool>();
}

Result<std::uint16_t> to_port(const nlohmann::json& value) {
  return to_integer<std::uint16_t>(value, EXPECT_U16);
}

Result<std::uint64_t> to_count(const nlohmann::json& value) {
  return to_integer<std::uint64_t>(value, EXPECT_COUNT);
}

Result<std::int64_t> to_signed(const nlohmann::json& value) {
  return to_integer<std::int64_t>(value, EXPECT_I64);
}

// An empty array gives an empty list; the first non-string element fails the whole list and the
// reason names that element.
Result<std::vector<std::string>> to_text_list(const nlohmann::json& value) {
  if (!value.is_array()) return fail(arg_text::invalid_type(value, EXPECT_SEQUENCE));
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return fail(arg_text::invalid_type(element, EXPECT_STRING));
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

}  // namespace convert

Result<Text::value_type> Text::read(const ArgSource& source) const {
  auto found = source.require(key);
  // The error is moved into a fresh failure because the lookup's Result type differs from the
  // kind's.
  if (!found) return fail(std::move(found.error()));
  return convert::to_text(**found);
}

Result<OptionalText::value_type> OptionalText::read(const ArgSource& source) const {
  auto found = source.find_optional(key);
  if (!found) return fail(std::move(found.error()));
  // Absent or null gives an empty optional, while a present value of the wrong type still fails.
  if (*found == nullptr) return value_type{};
  auto text = convert::to_text(**found);
  if (!text) return fail(std::move(text.error()));
  return value_type{std::move(*text)};
}

Result<TextOr::value_type> TextOr::read(const ArgSource& source) const {
  auto found = source.find_optional(key);
  if (!found) return fail(std::move(found.error()));
  // The fallback view is copied into an owned string.
  if (*found == nullptr) return std::string(fallback);
  return convert::to_text(**found);
}

Result<Flag::value_type> Flag::read(const ArgSource& source) const {
  auto found = source.require(key);
  if (!found) return fail(std::move(found.error()));
  return convert::to_flag(**found);
}

Result<OptionalFlag::value_type> OptionalFlag::read(const ArgSource& source) const {
  auto found = source.find_optional(key);
  if (!found) return fail(std::move(found.error()));
  if (*found == nullptr) return value_type{};
  auto flag = convert::to_flag(**found);
  if (!flag) return fail(std::move(flag.error()));
  return value_type{*flag};
}

Result<Port::value_type> Port::read(const ArgSource& source) const {
  auto found = source.require(key);
  if (!found) return fail(std::move(found.error()));
  return convert::to_port(**found);
}

// Clamps instead of refusing: with min 1 and max 100, 0 reads as 1 and 500 as 100; an absent key
// gives the fallback without clamping.
Result<CountOr::value_type> CountOr::read(const ArgSource& source) const {
  auto found = source.find_optional(key);
  if (!found) return fail(std::move(found.error()));
  if (*found == nullptr) return fallback;
  auto count = convert::to_count(**found);
  // A negative or non-integer value still fails here, before the clamping.
  if (!count) return count;
  if (*count < min) return min;
  if (*count > max) return max;
  return count;
}

Result<SignedOr::value_type> SignedOr::read(const ArgSource& source) const {
  auto found = source.find_optional(key);
  if (!found) return fail(std::move(found.error()));
  if (*found == nullptr) return fallback;
  // Unlike CountOr, no bounds apply beyond the int64 range.
  return convert::to_signed(**found);
}

Result<AnyJson::value_type> AnyJson::read(const ArgSource& source) const {
  auto found = source.require(key);
  if (!found) return fail(std::move(found.error()));
  // A copy of the member; a present null is accepted as a value.
  return **found;
}

Result<OptionalJson::value_type> OptionalJson::read(const ArgSource& source) const {
  auto found = source.find_optional(key);
  if (!found) return fail(std::move(found.error()));
  if (*found == nullptr) return value_type{};
  // A present non-null value is copied whatever its type.
  return value_type{**found};
}

Result<OptionalTextList::value_type> OptionalTextList::read(const ArgSource& source) const {
  auto found = source.find_optional(key);
  if (!found) return fail(std::move(found.error()));
  if (*found == nullptr) return value_type{};
  auto list = convert::to_text_list(**found);
  // The element's reason is passed on unchanged.
  if (!list) return fail(std::move(list.error()));
  return value_type{std::move(*list)};
}

Result<SetupRecord::value_type> SetupRecord::read(const ArgSource& source) const {
  auto found = source.require(key);
  if (!found) return fail(std::move(found.error()));
  // The parser's result, value or error, is returned as it stands.
  return parse_agent_setup_config(**found);
}

}  // namespace ruzo::shell
