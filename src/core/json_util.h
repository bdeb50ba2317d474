#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace ruzo {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted from outside the process.
// Copies and dumps of nlohmann values recurse, so a deeper document would be
// able to overflow the stack; refusing it up front keeps it an ordinary error.
inline constexpr int JSON_MAX_DEPTH = 128;

// Parses exactly one JSON value (white space around it allowed). Refuses a
// byte-order mark, a NUL byte anywhere, trailing text, invalid UTF-8 and
// nesting deeper than JSON_MAX_DEPTH, all with the parser's description.
// Any thread.
Result<json> parse_json(std::string_view text);
Result<ordered_json> parse_ordered_json(std::string_view text);

// A settings file's value and the NUL bytes that stood after it.
struct SettingsJson {
  json value;
  size_t padding_nuls = 0;  // 0 for a text without NUL bytes
};

// The one reader that lets a NUL byte pass, for settings files only: a crash
// or a power loss often leaves a file's valid text followed by NUL bytes. A
// text whose NUL bytes all stand after one complete value, with nothing but
// NUL bytes and white space after that value, reads as the value, and the
// NUL bytes are counted. Anything else, a NUL before or inside the value or
// text after the NUL bytes included, is refused exactly as parse_json
// refuses it. Page bodies, socket lines and daemon answers never come here.
// Any thread.
Result<SettingsJson> parse_settings_json(std::string_view text);

// One JSON value kept as the text it arrived in: a peer's answer that is
// handed on unchanged (member order, number spelling and white space as the
// peer wrote them). `check` accepts exactly what parse_json accepts, with the
// same error texts, in one pass that builds nothing, so its time and memory
// stay linear in the text's size. Any thread.
class JsonText {
 public:
  static Result<JsonText> check(std::string text);

  const std::string& text() const { return m_text; }

 private:
  explicit JsonText(std::string text) : m_text(std::move(text)) {}
  std::string m_text;
};

// A checked text carried as a whole reply value, so that a command can answer
// it through the same reply path as any other value: held as a binary value
// of its own subtype, which parsing JSON text never produces. Only the whole
// reply may be one; dump_reply writes it back as its own text.
ordered_json verbatim_json(JsonText text);
// The text of a verbatim value, or nullptr for any other value.
const ordered_json::binary_t* verbatim_text(const ordered_json& value);

// Lenient readers of daemon answers and settings: a member that is absent,
// of another JSON type, or an `obj` that is not an object gives the default.
std::string json_text(const json& obj, std::string_view key);  // only a JSON string, else ""
bool json_flag(const json& obj, std::string_view key);         // only JSON true
std::optional<int64_t> json_i64(const json& obj, std::string_view key);   // integer in i64 range
std::optional<uint64_t> json_u64(const json& obj, std::string_view key);  // non-negative integer
// The member itself, or nullptr when `obj` is not an object or lacks it.
const json* json_member(const json& obj, std::string_view key);

// Compact (wire lines, bodies) and pretty (files: two spaces, no newline after
// the last brace). Invalid UTF-8 inside strings is replaced, never thrown.
std::string dump_compact(const json& value);
std::string dump_compact(const ordered_json& value);
std::string dump_pretty(const json& value);
std::string dump_pretty(const ordered_json& value);
// A whole reply as it goes to a page: a verbatim value's own text, any other
// value written compact.
std::string dump_reply(const ordered_json& value);

// `text` as a JSON string literal, quotes included: every control character
// comes out escaped, and invalid UTF-8 is replaced. Any thread.
std::string json_escape(std::string_view text);

}  // namespace ruzo
