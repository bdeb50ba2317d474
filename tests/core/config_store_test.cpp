/*
 * Checks the settings file store under a temporary home: which broken or NUL-padded files still
 * read, reads answered from memory yet never missing a change, defaults and key order on save,
 * llm.vision forced true, unparsable files moved aside, concurrent updates, and the typed readers
 * for socket, setup and workspace. write_raw and read_raw reach the file directly, so each test
 * controls and inspects the exact bytes around the store's calls.
 */
#include "core/config_store.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json_file.h"
#include "core/settings_sections.h"
#include "temp_home.h"

namespace ruzo {
namespace {

namespace fs = std::filesystem;

class ConfigStoreTest : public ::testing::Test {
 protected:
  // Creates the settings folder first, since a test may start with none.
  void write_raw(const std::string& text) {
    fs::create_directories(m_home.config_file().parent_path());
    std::ofstream(m_home.config_file(), std::ios::binary) << text;
  }
  std::string read_raw() {
    std::ifstream in(m_home.config_file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  testing::TempHome m_home;
};

// A BOM, text after the value, an unfinished object and invalid UTF-8 each read as an empty
// object, so setup reads as not completed.
TEST_F(ConfigStoreTest, BrokenFilesReadAsEmptyObject) {
  const std::string cases[] = {"\xEF\xBB\xBF{\"setup\":{\"completed\":true}}",
                               "{\"setup\":{\"completed\":true}} trailing", "{",
                               "{\"a\":\"\xFF\"}"};
  for (const auto& text : cases) {
    write_raw(text);
    EXPECT_EQ(read_config_value(), json::object()) << text;
    EXPECT_FALSE(is_setup_completed());
  }
}

// Reads of an unchanged file may be answered from memory; no change to the
// file, however small or quick, may be missed.
TEST_F(ConfigStoreTest, ReadsSeeEveryChangeOfTheFile) {
  write_raw(R"({"im":{"reply_result":true}})");
  EXPECT_EQ(read_config_value(), json::parse(R"({"im":{"reply_result":true}})"));
  // Changed in place at once, to the same size.
  write_raw(R"({"im":{"reply_result":1234}})");
  EXPECT_EQ(read_config_value(), json::parse(R"({"im":{"reply_result":1234}})"));
  // Once the file is old enough for its version to be kept: read twice, then
  // changed in place to the same size, then replaced by an update.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  EXPECT_EQ(read_config_value(), json::parse(R"({"im":{"reply_result":1234}})"));
  EXPECT_EQ(read_config_value(), json::parse(R"({"im":{"reply_result":1234}})"));
  write_raw(R"({"im":{"reply_result":5678}})");
  EXPECT_EQ(read_config_value(), json::parse(R"({"im":{"reply_result":5678}})"));
  ASSERT_TRUE(update_config([](json& doc) -> Result<void> {
    doc["im"]["reply_result"] = false;
    return {};
  }));
  EXPECT_EQ(read_config_value()["im"]["reply_result"], false);
}

// A non-object document is returned as it is, while section readers fall back to their defaults.
TEST_F(ConfigStoreTest, NonObjectDocumentsReadUnchangedAndReadersDefault) {
  write_raw("[1,2]");
  EXPECT_EQ(read_config_value(), json::array({1, 2}));
  EXPECT_EQ(cursor_workspace_from_config(), "");
  EXPECT_EQ(read_socket_section().port, DEFAULT_SOCKET_PORT);
  // A write refuses rather than guess, and leaves the file alone.
  EXPECT_FALSE(set_cursor_workspace("/w").has_value());
  EXPECT_EQ(read_raw(), "[1,2]");
}

TEST_F(ConfigStoreTest, FirstWriteCreatesPrivateFileWithDefaults) {
  // The first save fills in defaults for agent.mode, cursor, llm.vision and setup.completed beside
  // the given section, with keys in sorted order and two-space indent. The file is made 0600 and
  // its folder 0700.
  ASSERT_TRUE(write_config_value(json{{"mkflow", {{"record_mode", "trace"}}}}));
  EXPECT_EQ(read_raw(),
            "{\n  \"agent\": {\n    \"mode\": \"dsh\"\n  },\n  \"cursor\": {},\n  \"llm\": {\n    "
            "\"vision\": true\n"
            "  },\n  \"mkflow\": {\n    \"record_mode\": \"trace\"\n  },\n  \"setup\": {\n    "
            "\"completed\": false\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(m_home.config_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(m_home.config_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Unknown keys and nested values survive, and object keys at every depth are sorted by byte, so
// "Upper" comes before "agent". Array order is kept. llm.model stays while vision turns true, and
// a null setup stays null.
TEST_F(ConfigStoreTest, UnknownKeysSurviveAndComeOutInByteOrder) {
  write_raw(
      R"({"zeta":{"y":1,"b":[3,{"q":1,"a":2}]},"Upper":"中文","llm":{"vision":false,"model":"m"},"setup":null})");
  ASSERT_TRUE(update_config([](json& doc) { doc["mkflow"] = {{"record_mode", "template"}}; }));
  EXPECT_EQ(
      read_raw(),
      dump_pretty(json::parse(
          R"({"Upper":"中文","agent":{"mode":"dsh"},"cursor":{},"llm":{"model":"m","vision":true},
                                "mkflow":{"record_mode":"template"},"setup":null,"zeta":{"b":[3,{"a":2,"q":1}],"y":1}})")));
  EXPECT_LT(read_raw().find("\"Upper\""), read_raw().find("\"agent\""));
}

// An llm that is null or missing is rebuilt with vision true, and a null document saves too.
TEST_F(ConfigStoreTest, VisionIsForcedTrueOnEveryWrite) {
  const json documents[] = {json::object(), json{{"llm", {{"vision", false}}}},
                            json{{"llm", nullptr}},
                            json{{"llm", {{"vision", "no"}, {"model", "x"}}}}, json()};
  for (const auto& doc : documents) {
    ASSERT_TRUE(write_config_value(doc)) << doc;
    EXPECT_EQ(read_config_value()["llm"]["vision"], true) << doc;
  }
  // The last save was the null document, so no model is left.
  EXPECT_EQ(read_config_value()["llm"]["model"], nullptr);
  // A non-object llm makes the save fail.
  EXPECT_FALSE(write_config_value(json{{"llm", "text"}}));
}

// The unparsable text is copied unchanged to exactly one config.json.broken-* file, a note goes to
// stderr, and the new setting is then saved.
TEST_F(ConfigStoreTest, UnparsableFileIsMovedAsideNotLost) {
  const std::string broken = "{\"im\": {\"telegram\": {\"token\": \"keep-me\"}},";
  write_raw(broken);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(set_cursor_workspace("/work/p"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("moved aside"), std::string::npos);
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(m_home.config_file().parent_path())) {
    std::string name = entry.path().filename().string();
    if (name.rfind("config.json.broken-", 0) == 0) {
      ++aside;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      EXPECT_EQ(ss.str(), broken);
    }
  }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(cursor_workspace_from_config(), "/work/p");
}

// What a crash or a power loss often leaves: the settings, then NUL bytes up
// to the file's old size. Every setting is kept and the next save writes the
// file clean, with nothing set aside.
TEST_F(ConfigStoreTest, NulPaddingAfterTheSettingsIsDroppedNotTheSettings) {
  const std::string settings = R"({
  "cursor": {"workspace": "/work/project"},
  "im": {"reply_result": false, "telegram": {"enabled": true, "token": "tg-secret", "allowed_chat_ids": ["42"]}},
  "socket": {"host": "127.0.0.1", "port": 4100, "token": "sock-token"}
})";
  write_raw(settings + "\n" + std::string(700, '\0'));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(read_socket_section().token, "sock-token");
  EXPECT_EQ(read_socket_section().port, 4100);
  EXPECT_EQ(cursor_workspace_from_config(), "/work/project");
  const json im = get_im_config();
  EXPECT_EQ(im["reply_result"], false);
  EXPECT_EQ(im["telegram"]["token"], "tg-secret");
  EXPECT_EQ(im["telegram"]["allowed_chat_ids"], json::array({"42"}));
  const std::string said = ::testing::internal::GetCapturedStderr();
  // One line for this version of the file, however often it was read.
  EXPECT_EQ(said,
            "[config] " + m_home.config_file().string() +
                ": 700 NUL bytes after the settings were padding; they go at the next save\n");

  // The save writes no NUL bytes and sets nothing aside, so config.json is the only file left.
  ASSERT_TRUE(save_mkflow_config("template"));
  const std::string written = read_raw();
  EXPECT_EQ(written.find('\0'), std::string::npos);
  json doc = json::parse(written);  // not const: a lost member reads as null
  EXPECT_EQ(doc["socket"]["token"], "sock-token");
  EXPECT_EQ(doc["cursor"]["workspace"], "/work/project");
  EXPECT_EQ(doc["im"], json::parse(settings)["im"]);
  EXPECT_EQ(doc["mkflow"]["record_mode"], "template");
  for (const auto& entry : fs::directory_iterator(m_home.config_file().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "config.json");
  }
}

// A NUL before or inside the value, or text after the NUL bytes, leaves no
// value to trust: the file reads as empty and the next save sets it aside.
TEST_F(ConfigStoreTest, ANulThatIsNotPaddingStillSetsTheFileAside) {
  using namespace std::string_literals;
  // A NUL inside a string, a NUL before the value, a NUL where the closing brace should be, and
  // text after the NULs.
  const std::string cases[] = {
      "{\"socket\": {\"token\": \"so\0ck\"}}"s,
      "\0{\"socket\": {\"token\": \"sock\"}}"s,
      "{\"socket\": {\"token\": \"sock\"}\0\0\0"s,
      "{\"socket\": {\"token\": \"sock\"}}\0\0{\"cursor\": {}}"s,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // The folder is removed each round so exactly one aside file is found.
    fs::remove_all(m_home.config_file().parent_path());
    write_raw(text);
    EXPECT_EQ(read_config_value(), json::object());
    EXPECT_EQ(read_socket_section().token, "");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(set_cursor_workspace("/w"));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("moved aside"), std::string::npos);
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(m_home.config_file().parent_path())) {
      if (entry.path().filename().string().starts_with("config.json.broken-")) {
        ++aside;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream kept;
        kept << in.rdbuf();
        EXPECT_EQ(kept.str(), text);
      }
    }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(read_raw().find('\0'), std::string::npos);
  }
}

// Three threads, one on the main thread, each update a different section 60 times. All counts end
// at 60 only if no update loses another's change.
TEST_F(ConfigStoreTest, ConcurrentSavesOfDifferentSectionsLoseNeither) {
  constexpr int ROUNDS = 60;
  auto bump = [](const char* section) {
    for (int i = 0; i < ROUNDS; ++i) {
      auto saved = update_config([section](json& doc) {
        json& s = doc[section];
        int n = s.is_object() ? s.value("n", 0) : 0;
        s["n"] = n + 1;
      });
      ASSERT_TRUE(saved) << saved.error();
    }
  };
  std::thread a(bump, "im");
  std::thread b(bump, "mkflow");
  bump("capture");
  a.join();
  b.join();
  json doc = read_config_value();
  EXPECT_EQ(doc["im"]["n"], ROUNDS);
  EXPECT_EQ(doc["mkflow"]["n"], ROUNDS);
  EXPECT_EQ(doc["capture"]["n"], ROUNDS);
}

TEST_F(ConfigStoreTest, SocketSectionReadsOnlyValidValues) {
  struct Case {
    std::string socket;
    std::string host;
    uint16_t port;
    std::string token;
  };
  // The port must be an integer from 1 to 65535, otherwise the default is used. Host and token
  // must be strings, otherwise defaults apply, and an empty host is kept.
  const Case cases[] = {
      {R"({"host":"10.0.0.2","port":19000,"token":"t"})", "10.0.0.2", 19000, "t"},
      {R"({"host":"","port":65535})", "", 65535, ""},
      {R"({"port":70000})", "127.0.0.1", 18765, ""},
      {R"({"port":65536})", "127.0.0.1", 18765, ""},
      {R"({"port":0})", "127.0.0.1", 18765, ""},
      {R"({"port":-1})", "127.0.0.1", 18765, ""},
      {R"({"port":18766.5})", "127.0.0.1", 18765, ""},
      {R"({"port":"18766","host":5,"token":true})", "127.0.0.1", 18765, ""},
      {R"("not an object")", "127.0.0.1", 18765, ""},
  };
  for (const auto& c : cases) {
    write_raw("{\"socket\":" + c.socket + "}");
    SocketSection s = read_socket_section();
    EXPECT_EQ(s.host, c.host) << c.socket;
    EXPECT_EQ(s.port, c.port) << c.socket;
    EXPECT_EQ(s.token, c.token) << c.socket;
  }
}

// Only JSON true counts; a string, a number or a non-object section does not.
TEST_F(ConfigStoreTest, SetupCompletedOnlyForJsonTrue) {
  EXPECT_FALSE(is_setup_completed());
  const std::pair<std::string, bool> cases[] = {
      {R"({"setup":{"completed":true}})", true},
      {R"({"setup":{"completed":"true"}})", false},
      {R"({"setup":{"completed":1}})", false},
      {R"({"setup":true})", false},
  };
  for (const auto& [text, expected] : cases) {
    write_raw(text);
    EXPECT_EQ(is_setup_completed(), expected) << text;
  }
}

TEST_F(ConfigStoreTest, WorkspaceIsTrimmedOnSetAndReturnedAsStored) {
  // Trimming includes the ideographic space, and the label is the last part of the path even with
  // backslash separators.
  auto set = set_cursor_workspace("  D:\\work\\proj \u3000");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->workspace, "D:\\work\\proj");
  EXPECT_EQ(set->label, "proj");
  // An empty workspace is saved as "" with the placeholder label.
  auto empty = set_cursor_workspace("   ");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->workspace, "");
  EXPECT_EQ(empty->label, "选择工作区");
  EXPECT_EQ(read_config_value()["cursor"]["workspace"], "");

  // get returns the stored text untrimmed, while its label still comes out as "demo".
  write_raw(R"({"cursor":{"workspace":"  /srv/demo  "}})");
  WorkspaceInfo got = get_cursor_workspace();
  EXPECT_EQ(got.workspace, "  /srv/demo  ");
  EXPECT_EQ(got.label, "demo");
  // A cursor that is not an object makes the set fail.
  write_raw(R"({"cursor":"x"})");
  EXPECT_FALSE(set_cursor_workspace("/a").has_value());
}

TEST_F(ConfigStoreTest, UnreadableFolderFailsWithOsText) {
  // The settings folder's place is taken by a file: nothing can be created.
  std::ofstream(m_home.dir() / ".ruzo-vuzuz") << "x";
  // The failure carries the OS error text in the form "(os error N)".
  auto saved = write_config_value(json::object());
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("(os error "), std::string::npos) << saved.error();
}

}  // namespace
}  // namespace ruzo
