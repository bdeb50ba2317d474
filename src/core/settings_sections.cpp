#include "core/settings_sections.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "core/config_store.h"
#include "core/text.h"

namespace ruzo {
namespace {

const json EMPTY_OBJECT = json::object();

const json& object_or_empty(const json* v) {
  return (v != nullptr && v->is_object()) ? *v : EMPTY_OBJECT;
}

bool flag_or(const json& obj, std::string_view key, bool fallback) {
  const json* v = json_member(obj, key);
  return (v != nullptr && v->is_boolean()) ? v->get<bool>() : fallback;
}

std::string text_or(const json& obj, std::string_view key, std::string_view fallback) {
  const json* v = json_member(obj, key);
  return (v != nullptr && v->is_string()) ? v->get<std::string>() : std::string(fallback);
}

int64_t int_or(const json& obj, std::string_view key, int64_t fallback) {
  return json_i64(obj, key).value_or(fallback);
}

json array_or_empty(const json& obj, std::string_view key) {
  const json* v = json_member(obj, key);
  return (v != nullptr && v->is_array()) ? *v : json::array();
}

// The page reads chat ids as JavaScript numbers: past this, a double no
// longer holds every integer and the digits kept would not be those typed.
constexpr std::uint64_t MAX_CHAT_ID = 9007199254740991;

constexpr const char* CHAT_ID_RULE = "不是有效的会话 ID（整数，可带负号）";

// An optional minus sign and decimal digits, of a value within the range.
bool is_chat_id_text(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value <= MAX_CHAT_ID;
}

// A JSON integer within the range, or a text that writes one (a list kept
// from an older file may hold ids as texts). A fraction or an exponent is
// refused even where its value is whole: it is not what a chat id looks
// like, and the page refuses the same spelling.
bool is_chat_id(const json& piece) {
  if (piece.is_number_unsigned()) return piece.get<std::uint64_t>() <= MAX_CHAT_ID;
  if (piece.is_number_integer()) {
    const std::int64_t value = piece.get<std::int64_t>();
    return value >= -static_cast<std::int64_t>(MAX_CHAT_ID) &&
           value <= static_cast<std::int64_t>(MAX_CHAT_ID);
  }
  return piece.is_string() && is_chat_id_text(piece.get_ref<const std::string&>());
}

// The save takes the channel objects whole, but the chat ids of the page's
// own rule hold for every caller: a list holding "1.5" would be stored and
// then read by the daemon as something the user never allowed.
Result<void> check_chat_ids(const json& telegram) {
  const json* ids = json_member(telegram, "allowed_chat_ids");
  if (ids == nullptr || ids->is_null()) return {};
  if (!ids->is_array()) {
    return fail(std::string("allowed_chat_ids 应为会话 ID 的列表（整数，可带负号）"));
  }
  std::string named;
  for (const json& piece : *ids) {
    if (is_chat_id(piece)) continue;
    named += "「" + (piece.is_string() ? piece.get<std::string>() : dump_compact(piece)) + "」";
  }
  if (named.empty()) return {};
  return fail(named + CHAT_ID_RULE);
}

}  // namespace

json get_im_config() {
  json doc = read_config_value();
  const json& im = object_or_empty(json_member(doc, "im"));
  const json& telegram = object_or_empty(json_member(im, "telegram"));
  const json& lark = object_or_empty(json_member(im, "lark"));
  const json& dingtalk = object_or_empty(json_member(im, "dingtalk"));
  const json& whatsapp = object_or_empty(json_member(im, "whatsapp"));
  return json{
      {"reply_result", flag_or(im, "reply_result", true)},
      {"telegram",
       {{"enabled", flag_or(telegram, "enabled", false)},
        {"token", text_or(telegram, "token", "")},
        {"allowed_chat_ids", array_or_empty(telegram, "allowed_chat_ids")}}},
      {"lark",
       {{"enabled", flag_or(lark, "enabled", false)},
        {"app_id", text_or(lark, "app_id", "")},
        {"app_secret", text_or(lark, "app_secret", "")},
        {"connection_mode", text_or(lark, "connection_mode", "websocket")},
        {"verify_token", text_or(lark, "verify_token", "")}}},
      {"dingtalk",
       {{"enabled", flag_or(dingtalk, "enabled", false)},
        {"app_key", text_or(dingtalk, "app_key", "")},
        {"app_secret", text_or(dingtalk, "app_secret", "")}}},
      {"whatsapp",
       {{"enabled", flag_or(whatsapp, "enabled", false)},
        {"verify_token", text_or(whatsapp, "verify_token", "")},
        {"graph_token", text_or(whatsapp, "graph_token", "")},
        {"phone_number_id", text_or(whatsapp, "phone_number_id", "")}}},
  };
}

Result<void> save_im_config(const ImConfigUpdate& update) {
  if (update.telegram) {
    if (auto checked = check_chat_ids(*update.telegram); !checked) return checked;
  }
  return update_config([&update](json& doc) -> Result<void> {
    auto im = config_section(doc, "im");
    if (!im) return fail(im.error());
    json& section = **im;
    if (update.reply_result) section["reply_result"] = *update.reply_result;
    if (update.telegram) section["telegram"] = *update.telegram;
    if (update.lark) section["lark"] = *update.lark;
    if (update.dingtalk) section["dingtalk"] = *update.dingtalk;
    if (update.whatsapp) section["whatsapp"] = *update.whatsapp;
    return {};
  });
}

json get_mkflow_config() {
  json doc = read_config_value();
  const json& mkflow = object_or_empty(json_member(doc, "mkflow"));
  return json{{"record_mode", text_or(mkflow, "record_mode", "trace")}};
}

Result<void> save_mkflow_config(std::string_view record_mode) {
  std::string mode = to_lower_unicode(trim_ws(record_mode));
  if (mode != "trace" && mode != "template") return fail("invalid record_mode: " + mode);
  return update_config([&mode](json& doc) -> Result<void> {
    auto mkflow = config_section(doc, "mkflow");
    if (!mkflow) return fail(mkflow.error());
    (**mkflow)["record_mode"] = mode;
    return {};
  });
}

json get_dual_machine_config() {
  json doc = read_config_value();
  const json& capture = object_or_empty(json_member(doc, "capture"));
  const json& actuator = object_or_empty(json_member(doc, "actuator"));
  return json{
      {"capture",
       {{"backend", text_or(capture, "backend", "screen")},
        {"device_index", int_or(capture, "device_index", 0)},
        {"width", int_or(capture, "width", 1920)},
        {"height", int_or(capture, "height", 1080)},
        {"fps", int_or(capture, "fps", 30)},
        {"roi", array_or_empty(capture, "roi")}}},
      {"actuator",
       {{"backend", text_or(actuator, "backend", "software")},
        {"hid_host", text_or(actuator, "hid_host", "192.168.1.50")},
        {"hid_port", int_or(actuator, "hid_port", 8888)},
        {"hid_serial_port", text_or(actuator, "hid_serial_port", "/dev/tty.usbmodem12345")},
        {"screen_width", int_or(actuator, "screen_width", 1920)},
        {"screen_height", int_or(actuator, "screen_height", 1080)}}},
  };
}

Result<void> save_dual_machine_config(json capture, json actuator) {
  return update_config([&capture, &actuator](json& doc) -> Result<void> {
    if (doc.is_null()) doc = json::object();
    if (!doc.is_object()) return fail("config.json does not hold a JSON object");
    doc["capture"] = std::move(capture);
    doc["actuator"] = std::move(actuator);
    return {};
  });
}

}  // namespace ruzo
