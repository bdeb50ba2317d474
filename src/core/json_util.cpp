#include "core/json_util.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace ruzo {
namespace {

// A place in the text as the errors of our own checks name it.
std::string at_position(size_t line, size_t column) {
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Finds the deepest nesting of arrays and objects without building anything,
// so a hostile document is refused before nlohmann builds (and later
// recursively destroys or dumps) it. Brackets inside strings do not count.
Result<void> check_depth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  size_t line = 1;
  size_t column = 0;
  for (char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > JSON_MAX_DEPTH) {
          return fail("recursion limit exceeded" + at_position(line, column));
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

// What parse_json refuses before the JSON library reads the text.
Result<void> check_before_parse(std::string_view text) {
  // nlohmann silently skips a UTF-8 byte-order mark; a settings file or an
  // answer that starts with one is not one JSON value for us.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return fail("expected value" + at_position(1, 1));
  }
  // The library's reader takes a NUL byte for the end of its input, so a
  // value followed by one and anything at all would pass, while the page's
  // JSON.parse refuses the same text. JSON has no place for a raw NUL.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, nul);
    const size_t line_start = before.rfind('\n');
    const size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    return fail("unexpected NUL byte" +
                at_position(1 + std::count(before.begin(), before.end(), '\n'), column));
  }
  return check_depth(text);
}

// The library's parser run without building anything: every value is
// accepted and dropped, and the first error keeps the text parse() would
// have thrown.
class CheckingSax {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) {
    m_error = error.what();
    return false;
  }

  const std::string& error() const { return m_error; }

 private:
  std::string m_error;
};

// Binary subtype of a verbatim reply value ("J").
constexpr std::uint64_t VERBATIM_SUBTYPE = 0x4A;

template <class J>
Result<J> parse_impl(std::string_view text) {
  if (auto checked = check_before_parse(text); !checked) return fail(checked.error());
  try {
    return J::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

template <class J>
std::string dump_impl(const J& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<json> parse_json(std::string_view text) {
  return parse_impl<json>(text);
}

Result<ordered_json> parse_ordered_json(std::string_view text) {
  return parse_impl<ordered_json>(text);
}

Result<SettingsJson> parse_settings_json(std::string_view text) {
  const size_t first_nul = text.find('\0');
  if (first_nul == std::string_view::npos) {
    auto parsed = parse_json(text);
    if (!parsed) return fail(parsed.error());
    return SettingsJson{std::move(*parsed), 0};
  }
  // Only the tail from the first NUL on may be padding; whether the text
  // before it is one whole value is the strict reader's question. When either
  // answer is no, the strict reader's error (the NUL's place) is the one given.
  const std::string_view tail = text.substr(first_nul);
  const bool only_padding =
      tail.find_first_not_of(std::string_view(" \t\r\n\0", 5)) == std::string_view::npos;
  if (only_padding) {
    if (auto parsed = parse_json(text.substr(0, first_nul))) {
      return SettingsJson{std::move(*parsed),
                          static_cast<size_t>(std::count(tail.begin(), tail.end(), '\0'))};
    }
  }
  auto refused = parse_json(text);
  return fail(refused ? std::string("unexpected NUL byte") : refused.error());
}

Result<JsonText> JsonText::check(std::string text) {
  if (auto checked = check_before_parse(text); !checked) return fail(checked.error());
  CheckingSax sax;
  try {
    if (!json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true, false)) {
      return fail(sax.error());
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  return JsonText(std::move(text));
}

ordered_json verbatim_json(JsonText text) {
  const std::string& bytes = text.text();
  return ordered_json::binary(ordered_json::binary_t::container_type(bytes.begin(), bytes.end()),
                              VERBATIM_SUBTYPE);
}

const ordered_json::binary_t* verbatim_text(const ordered_json& value) {
  if (!value.is_binary()) return nullptr;
  const ordered_json::binary_t& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != VERBATIM_SUBTYPE) return nullptr;
  return &bytes;
}

const json* json_member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}

std::string json_text(const json& obj, std::string_view key) {
  const json* v = json_member(obj, key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get<std::string>();
}

bool json_flag(const json& obj, std::string_view key) {
  const json* v = json_member(obj, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<int64_t> json_i64(const json& obj, std::string_view key) {
  const json* v = json_member(obj, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

std::optional<uint64_t> json_u64(const json& obj, std::string_view key) {
  const json* v = json_member(obj, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

std::string dump_compact(const json& value) {
  return dump_impl(value, -1);
}
std::string dump_compact(const ordered_json& value) {
  return dump_impl(value, -1);
}
std::string dump_pretty(const json& value) {
  return dump_impl(value, 2);
}
std::string dump_pretty(const ordered_json& value) {
  return dump_impl(value, 2);
}

std::string dump_reply(const ordered_json& value) {
  if (const ordered_json::binary_t* text = verbatim_text(value)) {
    return std::string(text->begin(), text->end());
  }
  return dump_compact(value);
}

std::string json_escape(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace ruzo
