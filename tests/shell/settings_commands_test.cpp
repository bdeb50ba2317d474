/*
 * Runs the settings commands from the real command table through a CommandDispatcher and checks
 * both the reply JSON and what lands in config.json under a temporary HOME. Each test calls
 * `call()`, which dispatches one command and blocks until its single reply arrives, then reads the
 * stored file back with `stored_config()` to confirm the write.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/env.h"
#include "core/json_util.h"
#include "reply_recorder.h"
#include "shell/command_dispatcher.h"
#include "shell/command_registry.h"

namespace ruzo::shell {
namespace {

using nlohmann::json;
using testing::ReplyRecorder;

// Runs the real table through the dispatcher with HOME pointing at a fresh
// temporary folder, so the user's own config.json is never touched.
class SettingsCommands : public ::testing::Test {
 protected:
  // `mkdtemp` fills in the XXXXXX of `pattern` in place, so `m_home` is only set after the folder
  // exists; HOME is then overridden before the table is built, so every config path resolves
  // inside it.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ruzo-shell-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_home = pattern;
    m_home_env.emplace("HOME", m_home.string());
    auto table = build_command_table();
    ASSERT_TRUE(table.has_value()) << table.error();
    m_dispatcher = std::make_unique<CommandDispatcher>(*table, std::make_shared<CommandContext>());
  }

  void TearDown() override {
    // The dispatcher goes first so no command still runs while HOME is restored and the folder is
    // removed; the error code keeps `remove_all` from throwing.
    m_dispatcher.reset();
    m_home_env.reset();
    std::error_code ignored;
    std::filesystem::remove_all(m_home, ignored);
  }

  CommandReply call(std::string_view name, json payload = json::object()) {
    ReplyRecorder recorder;
    // A fresh recorder per call means the first entry is this call's reply; the call waits up to
    // the recorder's default deadline.
    EXPECT_TRUE(m_dispatcher->invoke(name, std::move(payload), "settings", recorder.callback("")));
    EXPECT_TRUE(recorder.wait_for(1));
    return recorder.entries().front().reply;
  }

  json stored_config() const {
    // `json::parse` throws when the file is missing or empty, so this is only used after a save
    // that must have written it.
    std::ifstream file(m_home / ".ruzo-vuzuz" / "config.json");
    std::stringstream text;
    text << file.rdbuf();
    return json::parse(text.str());
  }

  std::filesystem::path m_home;
  std::optional<ScopedEnv> m_home_env;
  std::unique_ptr<CommandDispatcher> m_dispatcher;
};

TEST_F(SettingsCommands, WorkspaceRoundTripsThroughTheDispatcher) {
  // With no workspace stored, the reply carries an empty path and the label shown for an unset
  // workspace.
  auto before = call("get_cursor_workspace");
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_EQ(before->dump(), R"({"workspace":"","label":"选择工作区"})");

  // The surrounding spaces are trimmed but the trailing slash is kept, and the label is the last
  // folder name, "proj".
  auto set = call("set_cursor_workspace", json{{"workspace", "  /srv/work/proj/ "}});
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(set->dump(), R"({"workspace":"/srv/work/proj/","label":"proj"})");

  // An unrelated `services` field in the payload changes nothing about the reply.
  auto after = call("get_cursor_workspace", json{{"services", 1}});
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(*after, *set);
  EXPECT_EQ(stored_config()["cursor"]["workspace"], "/srv/work/proj/");
}

TEST_F(SettingsCommands, SettingsSectionsAreWired) {
  const auto setup = call("get_agent_setup_config");
  ASSERT_TRUE(setup.has_value()) << setup.error();
  // The reply keeps the field order, with `setup_completed` first.
  EXPECT_EQ(setup->begin().key(), "setup_completed");
  EXPECT_EQ((*setup)["agent_mode"], "dsh");

  // A null `capture` is stored as null, yet reading it back yields the default capture with 30
  // fps.
  const auto saved = call("save_dual_machine_config",
                          json{{"capture", nullptr}, {"actuator", {{"backend", "hid_net"}}}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_TRUE(saved->is_null());
  EXPECT_TRUE(stored_config()["capture"].is_null());
  const auto dual = call("get_dual_machine_config");
  ASSERT_TRUE(dual.has_value()) << dual.error();
  EXPECT_EQ((*dual)["actuator"]["backend"], "hid_net");
  EXPECT_EQ((*dual)["capture"]["fps"], 30);

  // The mode is trimmed and lowercased before the check, so " Video " is refused as "video" while
  // " Template " is stored as "template" under `record_mode`.
  const auto bad_mode = call("save_mkflow_config", json{{"recordMode", " Video "}});
  ASSERT_FALSE(bad_mode.has_value());
  EXPECT_EQ(bad_mode.error(), "invalid record_mode: video");
  const auto mode = call("save_mkflow_config", json{{"recordMode", " Template "}});
  ASSERT_TRUE(mode.has_value()) << mode.error();
  EXPECT_EQ(*call("get_mkflow_config"), (nlohmann::ordered_json{{"record_mode", "template"}}));

  // `replyResult` is stored as `reply_result`, and a null `telegram` leaves no key at all.
  const auto im = call("save_im_config", json{{"replyResult", false}, {"telegram", nullptr}});
  ASSERT_TRUE(im.has_value()) << im.error();
  EXPECT_EQ(stored_config()["im"]["reply_result"], false);
  EXPECT_FALSE(stored_config()["im"].contains("telegram"));
}

TEST_F(SettingsCommands, RefusedSetupRecordWritesNothing) {
  // An array of eight values is refused against a nine-element record, and the refusal happens
  // before anything is written.
  const auto reply = call("save_agent_setup_config",
                          json{{"config", json::array({true, "dsh", "", "", "", true, "", ""})}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().rfind("invalid args `config` for command `save_agent_setup_config`: ", 0),
            0u)
      << reply.error();
  EXPECT_NE(reply.error().find("struct AgentSetupConfig with 9 elements"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(m_home / ".ruzo-vuzuz" / "config.json"));
}

}  // namespace
}  // namespace ruzo::shell
