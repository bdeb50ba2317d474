/*
 * Turns setup settings into an AgentSetupConfig record in two ways. parse_agent_setup_config
 * checks a command's JSON argument strictly against the nine-entry FIELDS table, in which each
 * field's kind picks the check in take_field. Its failures come back as texts built by
 * invalid_type, describe and quoted. agent_setup_config_from instead reads a settings document
 * leniently, filling absent or mistyped entries from the DEFAULT_ constants.
 * get_agent_setup_config applies it to what read_config_value returns.
 */
#include "core/setup_record.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "core/config_store.h"
#include "core/text.h"

namespace ruzo {
namespace {

// The kind decides which JSON type take_field accepts: a string, a boolean, or an integer that is
// not negative.
enum class FieldKind { Text, Flag, Seconds };

struct FieldDef {
  std::string_view name;
  FieldKind kind;
};

// The order matters. It is the element order of the array form and the order in which missing
// fields are reported. The names are the object form's keys.
constexpr std::array<FieldDef, 9> FIELDS{{
    {"setup_completed", FieldKind::Flag},
    {"agent_mode", FieldKind::Text},
    {"llm_base_url", FieldKind::Text},
    {"llm_api_key", FieldKind::Text},
    {"llm_model", FieldKind::Text},
    {"llm_vision", FieldKind::Flag},
    {"codex_bin", FieldKind::Text},
    {"codex_model", FieldKind::Text},
    {"codex_timeout_sec", FieldKind::Seconds},
}};

// A text shown inside an error the way the page has always seen it: quoted,
// with quotes, backslashes and control characters escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}",
                        static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// How a JSON value is named in "invalid type" errors.
std::string describe(const json& v) {
  // For example, true gives "boolean `true`" and 5 gives "integer `5`". Arrays and objects are
  // named by kind only, without their content.
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_unsigned:
    case json::value_t::number_integer:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + quoted(v.get<std::string>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "unexpected value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  // For example, 5 given for a text field gives "invalid type: integer `5`, expected a string".
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// Checks one value against its field's type and stores it.
Result<void> take_field(const FieldDef& field, const json& v, AgentSetupConfig& out) {
  // Callers pass only FIELDS entries, so each name matches one branch. A text is stored as given,
  // without trimming.
  switch (field.kind) {
    case FieldKind::Text: {
      if (!v.is_string()) return fail(invalid_type(v, "a string"));
      std::string text = v.get<std::string>();
      if (field.name == "agent_mode")
        out.agent_mode = text;
      else if (field.name == "llm_base_url")
        out.llm_base_url = text;
      else if (field.name == "llm_api_key")
        out.llm_api_key = text;
      else if (field.name == "llm_model")
        out.llm_model = text;
      else if (field.name == "codex_bin")
        out.codex_bin = text;
      else if (field.name == "codex_model")
        out.codex_model = text;
      return {};
    }
    case FieldKind::Flag: {
      if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
      // Only two Flag fields exist in FIELDS, so any Flag name other than setup_completed is
      // llm_vision.
      if (field.name == "setup_completed")
        out.setup_completed = v.get<bool>();
      else
        out.llm_vision = v.get<bool>();
      return {};
    }
    case FieldKind::Seconds: {
      // A non-negative JSON integer is read as unsigned. A negative one reaches the signed branch
      // and is refused with "invalid value" rather than "invalid type". A float or any other type
      // gets invalid type, e.g. 1.5 gives "invalid type: floating point `1.5`, expected u64".
      if (v.is_number_unsigned()) {
        out.codex_timeout_sec = v.get<uint64_t>();
        return {};
      }
      if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        if (i < 0) return fail("invalid value: " + describe(v) + ", expected u64");
        out.codex_timeout_sec = static_cast<uint64_t>(i);
        return {};
      }
      return fail(invalid_type(v, "u64"));
    }
  }
  return {};
}

}  // namespace

Result<AgentSetupConfig> parse_agent_setup_config(const json& value) {
  AgentSetupConfig out;
  if (value.is_object()) {
    // Marks which fields appeared. Keys that are not in FIELDS match no entry and are ignored.
    std::array<bool, FIELDS.size()> seen{};
    // Members in key order, so that the first wrong one reported is the
    // first by name.
    for (const auto& [key, member] : value.items()) {
      for (size_t i = 0; i < FIELDS.size(); ++i) {
        if (FIELDS[i].name != key) continue;
        // The first mistyped field stops parsing. Missing fields are reported only after every
        // present one passed, the first in FIELDS order, e.g. an object lacking both llm_model and
        // codex_bin reports llm_model.
        if (auto taken = take_field(FIELDS[i], member, out); !taken) return fail(taken.error());
        seen[i] = true;
      }
    }
    for (size_t i = 0; i < FIELDS.size(); ++i) {
      if (!seen[i]) return fail("missing field `" + std::string(FIELDS[i].name) + "`");
    }
    return out;
  }
  if (value.is_array()) {
    for (size_t i = 0; i < FIELDS.size(); ++i) {
      // Elements are checked before the length, so a short array first fails on any wrong element.
      // Otherwise i equals the array's size here, e.g. five valid elements give "invalid length 5,
      // ...".
      if (i >= value.size()) {
        return fail("invalid length " + std::to_string(i) +
                    ", expected struct AgentSetupConfig with 9 elements");
      }
      if (auto taken = take_field(FIELDS[i], value[i], out); !taken) return fail(taken.error());
    }
    // An over-long array is refused only after all nine leading elements passed. The extra
    // elements are never read.
    if (value.size() > FIELDS.size()) {
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected fewer elements in array");
    }
    return out;
  }
  // Null, numbers, strings and booleans fit neither form.
  return fail(invalid_type(value, "struct AgentSetupConfig"));
}

AgentSetupConfig agent_setup_config_from(const json& doc) {
  AgentSetupConfig r;
  // text yields nothing for an absent entry or one that is not a string, so such entries take
  // their defaults. An empty string is kept as it is for every text field except the mode.
  auto text = [&doc](std::string_view section, std::string_view key) -> std::optional<std::string> {
    const json* v = config_lookup(doc, section, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  const json* completed = config_lookup(doc, "setup", "completed");
  // Anything but a boolean true, including the string "true", leaves setup_completed false.
  r.setup_completed = completed != nullptr && completed->is_boolean() && completed->get<bool>();
  std::string mode = trim_ws(text("agent", "mode").value_or(""));
  // The mode alone is trimmed. An empty or all-space mode falls back to DEFAULT_AGENT_MODE.
  r.agent_mode = mode.empty() ? DEFAULT_AGENT_MODE : mode;
  r.llm_base_url = text("llm", "base_url").value_or(DEFAULT_LLM_BASE_URL);
  r.llm_api_key = text("llm", "api_key").value_or("");
  r.llm_model = text("llm", "model").value_or(DEFAULT_LLM_MODEL);
  // llm_vision is not read from the document; here it is set to true.
  r.llm_vision = true;
  r.codex_bin = text("codex", "bin").value_or("");
  r.codex_model = text("codex", "model").value_or("");
  r.codex_timeout_sec = DEFAULT_CODEX_TIMEOUT_SEC;
  if (const json* codex = json_member(doc, "codex")) {
    // The timeout keeps DEFAULT_CODEX_TIMEOUT_SEC unless a codex member exists and json_u64 yields
    // a value for its timeout_sec.
    if (auto secs = json_u64(*codex, "timeout_sec")) r.codex_timeout_sec = *secs;
  }
  return r;
}

AgentSetupConfig get_agent_setup_config() {
  return agent_setup_config_from(read_config_value());
}

}  // namespace ruzo
