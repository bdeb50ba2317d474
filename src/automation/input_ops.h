#pragma once

// The keyboard and pointer operations behind the input bridge's `/input`
// path. A request names one operation in `op`; it is carried out by runs of
// the input tool (input_tool.h) and answered with a JSON text, or fails
// with an error text that the bridge sends as a 503 answer. Input-bridge
// thread only (one request at a time).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace ruzo::automation {

// Keeps one request from making the tool click without end.
inline constexpr uint64_t MAX_CLICKS = 100;
inline constexpr size_t MAX_TYPED_CHARACTERS = 500;

// One request body; the reply JSON text or the error text.
Result<std::string> handle_input_request(std::string_view body);

// Lower-cases ASCII and maps the aliases (command->cmd, option->alt,
// control->ctrl, enter->return, escape->esc, backspace->delete).
std::string normalize_key_name(std::string_view name);

bool is_named_key(std::string_view normalized);

Result<void> press_key(const std::string& key);
Result<void> press_hotkey(const std::vector<std::string>& keys);

// The words of one hotkey run, or its error; nothing is run.
Result<std::vector<std::string>> hotkey_words(const std::vector<std::string>& keys);

// A signed 64-bit integer member (not a fraction, not an exponent form);
// "missing {field}" otherwise.
Result<int64_t> require_int_field(const nlohmann::json& request, std::string_view field);

// `text` as a JSON string literal, quotes included; the JSON library writes
// it, so every control character comes out escaped.
std::string json_escape(std::string_view text);

}  // namespace ruzo::automation
