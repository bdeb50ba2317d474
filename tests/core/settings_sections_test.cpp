/*
 * Checks the settings sections read from and saved to the config file under a temporary home.
 * Getters fill defaults for any missing member or any member of the wrong JSON type, and pass
 * through members of the right type as they are. Save functions check their input, merge it into
 * the document on disk, and leave the file byte-for-byte untouched when they refuse.
 */
#include "core/settings_sections.h"

#include <fstream>
#include <string_view>

#include <gtest/gtest.h>

#include "core/config_store.h"
#include "temp_home.h"

namespace ruzo {
namespace {

class SettingsSectionsTest : public ::testing::Test {
 protected:
  // Writes text as given, malformed or not, creating the config folder first because TempHome may
  // not have it yet.
  void write_raw(const std::string& text) {
    std::filesystem::create_directories(m_home.config_file().parent_path());
    std::ofstream(m_home.config_file(), std::ios::binary) << text;
  }
  testing::TempHome m_home;
};

// With no config file, every section comes back fully filled with defaults.
TEST_F(SettingsSectionsTest, DefaultsWithoutAFile) {
  EXPECT_EQ(get_im_config(), json::parse(R"({
    "reply_result": true,
    "telegram": {"enabled": false, "token": "", "allowed_chat_ids": []},
    "lark": {"enabled": false, "app_id": "", "app_secret": "", "connection_mode": "websocket", "verify_token": ""},
    "dingtalk": {"enabled": false, "app_key": "", "app_secret": ""},
    "whatsapp": {"enabled": false, "verify_token": "", "graph_token": "", "phone_number_id": ""}})"));
  EXPECT_EQ(get_mkflow_config(), json::parse(R"({"record_mode":"trace"})"));
  EXPECT_EQ(get_dual_machine_config(), json::parse(R"({
    "capture": {"backend": "screen", "device_index": 0, "width": 1920, "height": 1080, "fps": 30, "roi": []},
    "actuator": {"backend": "software", "hid_host": "192.168.1.50", "hid_port": 8888,
                 "hid_serial_port": "/dev/tty.usbmodem12345", "screen_width": 1920, "screen_height": 1080}})"));
}

// Type, not value, decides what is taken. The string "false" and the number 1 fall back to their
// boolean defaults, and "42" as a string gives an empty id list. An empty connection_mode, height
// -5 and an upper-case record_mode are kept. Width 1280.0 is a float, so 1920 is used. Unknown
// keys are dropped, and a section of the wrong type (whatsapp, actuator) comes back as its
// defaults.
TEST_F(SettingsSectionsTest, GettersTakeOnlyTheRightTypes) {
  write_raw(R"({
    "im": {"reply_result": "false", "telegram": {"enabled": 1, "allowed_chat_ids": "42", "extra": 1},
           "lark": {"connection_mode": "", "enabled": true}, "whatsapp": [1]},
    "mkflow": {"record_mode": "TEMPLATE"},
    "capture": {"width": 1280.0, "height": -5, "device_index": "1", "roi": [1, "a", null]},
    "actuator": 7})");
  json im = get_im_config();
  EXPECT_EQ(im["reply_result"], true);
  EXPECT_EQ(im["telegram"]["enabled"], false);
  EXPECT_EQ(im["telegram"]["allowed_chat_ids"], json::array());
  EXPECT_FALSE(im["telegram"].contains("extra"));
  EXPECT_EQ(im["lark"]["connection_mode"], "");
  EXPECT_EQ(im["lark"]["enabled"], true);
  EXPECT_EQ(im["whatsapp"]["enabled"], false);
  EXPECT_EQ(get_mkflow_config()["record_mode"], "TEMPLATE");
  json dual = get_dual_machine_config();
  EXPECT_EQ(dual["capture"]["width"], 1920);
  EXPECT_EQ(dual["capture"]["height"], -5);
  EXPECT_EQ(dual["capture"]["device_index"], 0);
  EXPECT_EQ(dual["capture"]["roi"], json::parse(R"([1,"a",null])"));
  EXPECT_EQ(dual["actuator"]["hid_port"], 8888);
}

TEST_F(SettingsSectionsTest, SaveImReplacesOnlyGivenChannels) {
  write_raw(
      R"({"im": {"reply_result": false, "telegram": {"token": "old", "enabled": true}, "lark": {"app_id": "L"}}})");
  ImConfigUpdate update;
  update.telegram = json{{"enabled", false}};
  ASSERT_TRUE(save_im_config(update));
  json doc = read_config_value();
  EXPECT_EQ(doc["im"]["telegram"], json::parse(R"({"enabled":false})"));
  EXPECT_EQ(doc["im"]["reply_result"], false);
  EXPECT_EQ(doc["im"]["lark"]["app_id"], "L");

  // An update with no channels leaves the im section as it was.
  ASSERT_TRUE(save_im_config(ImConfigUpdate{}));
  EXPECT_EQ(read_config_value()["im"], doc["im"]);
  EXPECT_EQ(read_config_value()["agent"]["mode"], "dsh");

  // A stored im that is not an object makes the save fail instead of overwriting it.
  write_raw(R"({"im": "text"})");
  EXPECT_FALSE(save_im_config(update));
}

// Chat ids are whole numbers the page can hold exactly: what another caller
// of the save sends is held to the same rule before the file is touched.
TEST_F(SettingsSectionsTest, SaveImRefusesChatIdsThatAreNoWholeNumber) {
  // Expected refusal text is each bad entry wrapped in 「」, in order, followed by this rule text.
  const std::string id_rule = "不是有效的会话 ID（整数，可带负号）";
  struct Case {
    const char* ids;    // the JSON text of `allowed_chat_ids`
    const char* error;  // empty: saved as given
  };
  // Ids must be whole numbers within ±(2^53 − 1), as numbers or as digit strings with an optional
  // minus sign; leading zeros such as "007" pass, and null stands for no list. The number 1e3
  // parses as a float and is shown as "1000.0"; 2.0 is refused for the same reason. Only bad
  // entries are named: [42, "x", 7, 2.0] gives 「x」「2.0」. A list that is not an array gets its own
  // message.
  const Case cases[] = {
      {R"([0, -12, 9007199254740991, -9007199254740991])", ""},
      {R"(["0", "-12", "9007199254740991", "-9007199254740991", "007"])", ""},
      {R"([])", ""},
      {R"(null)", ""},
      {R"([1.5])", "「1.5」"},
      {R"(["1.5"])", "「1.5」"},
      {R"([9007199254740992])", "「9007199254740992」"},
      {R"([-9007199254740992])", "「-9007199254740992」"},
      {R"(["9007199254740992"])", "「9007199254740992」"},
      {R"(["-9007199254740992"])", "「-9007199254740992」"},
      {R"([18446744073709551615])", "「18446744073709551615」"},
      {R"(["99999999999999999999999"])", "「99999999999999999999999」"},
      {R"([1e3])", "「1000.0」"},
      {R"(["1e3"])", "「1e3」"},
      {R"([""])", "「」"},
      {R"(["abc"])", "「abc」"},
      {R"(["+"])", "「+」"},
      {R"(["-"])", "「-」"},
      {R"(["+5"])", "「+5」"},
      {R"([" 5"])", "「 5」"},
      {R"(["0x1A"])", "「0x1A」"},
      {R"([null, true, [1], {}])", "「null」「true」「[1]」「{}」"},
      {R"([42, "x", 7, 2.0])", "「x」「2.0」"},
      {R"("42")", "allowed_chat_ids"},
      {R"(42)", "allowed_chat_ids"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids);
    // The file is rewritten on each turn, so a refused case is compared against a known state.
    write_raw(R"({"im": {"telegram": {"token": "keep-me", "allowed_chat_ids": [1]}}})");
    const std::string before = read_config_value().dump();
    ImConfigUpdate update;
    update.telegram = json{{"enabled", true}, {"allowed_chat_ids", json::parse(c.ids)}};
    const Result<void> saved = save_im_config(update);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(read_config_value()["im"]["telegram"], *update.telegram);
      continue;
    }
    ASSERT_FALSE(saved);
    if (std::string_view(c.error) == "allowed_chat_ids") {
      EXPECT_EQ(saved.error(), "allowed_chat_ids 应为会话 ID 的列表（整数，可带负号）");
    } else {
      EXPECT_EQ(saved.error(), c.error + id_rule);
    }
    EXPECT_EQ(read_config_value().dump(), before) << "a refused save wrote the file";
  }
}

// The mode is trimmed and lowercased before the check, and only "template" and "trace" are stored.
// The error echoes the trimmed, lowercased text, so " Ünknown " is reported as "ünknown", a
// non-ASCII letter lowered too.
TEST_F(SettingsSectionsTest, SaveMkflowNormalisesOrRefuses) {
  struct Case {
    std::string given;
    std::optional<std::string> stored;
    std::string error;
  };
  const Case cases[] = {
      {"  Template ", "template", ""},
      {"TRACE", "trace", ""},
      {"record", std::nullopt, "invalid record_mode: record"},
      {"", std::nullopt, "invalid record_mode: "},
      {" Ünknown ", std::nullopt, "invalid record_mode: ünknown"},
  };
  for (const auto& c : cases) {
    auto saved = save_mkflow_config(c.given);
    if (c.stored) {
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(get_mkflow_config()["record_mode"], *c.stored);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), c.error);
    }
  }
}

// Both sections are replaced whole. Passing null stores capture as null, dropping "custom", and
// the getter then fills every default, such as fps 30.
TEST_F(SettingsSectionsTest, SaveDualMachineReplacesBothSectionsWhole) {
  write_raw(R"({"capture": {"backend": "card", "fps": 60, "custom": 1}})");
  ASSERT_TRUE(save_dual_machine_config(nullptr, json{{"backend", "hid"}}));
  json doc = read_config_value();
  EXPECT_TRUE(doc["capture"].is_null());
  EXPECT_EQ(doc["actuator"], json::parse(R"({"backend":"hid"})"));
  EXPECT_EQ(get_dual_machine_config()["capture"]["fps"], 30);
}

// A value `levels` arrays deep around a small object: [[...{"v":1}...]].
json nested(int levels) {
  json value = json{{"v", 1}};
  for (int i = 1; i < levels; ++i) value = json::array({std::move(value)});
  return value;
}

std::string read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SettingsSectionsTest, NoSaveWritesADocumentTooDeepToReadBack) {
  struct Case {
    const char* section;
    int levels;    // depth of the saved value itself
    bool written;  // the whole document stays within 128 levels
  };
  // im.telegram sits two levels down, capture one level.
  const Case cases[] = {
      {"im", 126, true},      {"im", 127, false},     {"im", 128, false},
      {"capture", 126, true}, {"capture", 127, true}, {"capture", 128, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + " " + std::to_string(c.levels));
    // The token and key stand for data that must survive a refused save untouched.
    write_raw(R"({"socket": {"token": "keep-me"}, "llm": {"api_key": "sk-keep"}})");
    const std::string before = read_file_text(m_home.config_file());
    ImConfigUpdate im_update;
    im_update.telegram = nested(c.levels);
    Result<void> saved = std::string(c.section) == "im"
                             ? save_im_config(im_update)
                             : save_dual_machine_config(nested(c.levels), json::object());
    EXPECT_EQ(saved.has_value(), c.written);
    if (!c.written) {
      EXPECT_EQ(saved.error(), "设置的嵌套层级超过 128 层，无法保存");
      EXPECT_EQ(read_file_text(m_home.config_file()), before);
    }
    // Whatever happened, the file reads back whole: the token and key stay.
    json doc = read_config_value();
    EXPECT_EQ(doc["socket"]["token"], "keep-me");
    EXPECT_EQ(doc["llm"]["api_key"], "sk-keep");
    // A second save does not move the file aside either.
    ASSERT_TRUE(save_mkflow_config("template"));
    EXPECT_EQ(read_config_value()["socket"]["token"], "keep-me");
    for (const auto& entry :
         std::filesystem::directory_iterator(m_home.config_file().parent_path())) {
      // A file named config.json.broken-* would mean the config had been unreadable and set aside;
      // none may appear.
      EXPECT_EQ(entry.path().filename().string().find("config.json.broken-"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace ruzo
