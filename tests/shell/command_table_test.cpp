/*
 * Tests the CommandTable lookup and the real table from build_command_table. They check the exact
 * set of command names with their kinds and argument keys, exact-match lookup that refuses near
 * misses, the limit on name length, duplicate and over-long names that make finish() fail, and
 * agreement with the pages' TypeScript command list. They also check that each command's
 * check_args gives the same error as its entry, without running the body. A table is filled with
 * add() and checked by finish(), which can be called more than once.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "automation/daemon_forwards.h"
#include "shell/command_context.h"
#include "shell/command_registry.h"
#include "test_paths.h"

namespace ruzo::shell {
namespace {

// Short aliases so each row of EXPECTED fits on one line.
constexpr auto S = CommandKind::Synchronous;
constexpr auto A = CommandKind::Asynchronous;

// One row of the contract the table must match exactly.
struct Expected {
  const char* name;
  CommandKind kind;
  const char* keys;  // payload keys in reading order, comma-separated
};

// The contract with the pages: every name, its kind and its argument keys.
const Expected EXPECTED[] = {
    {"app_exit", S, ""},
    {"is_companion_launched_cmd", S, ""},
    {"show_entry_window_cmd", S, ""},
    {"show_log_viewer_window_cmd", S, ""},
    {"companion_raise", S, ""},
    {"companion_hide", S, ""},
    {"companion_reset_position", S, ""},
    {"companion_draw_show", S, ""},
    {"companion_draw_hide", S, ""},
    {"companion_draw_clear", S, ""},
    {"show_task_toast", S, "title,body,ok"},
    {"get_cursor_workspace", S, ""},
    {"set_cursor_workspace", S, "workspace"},
    {"get_agent_setup_config", S, ""},
    {"get_im_config", S, ""},
    {"save_im_config", S, "replyResult,telegram,lark,dingtalk,whatsapp"},
    {"get_mkflow_config", S, ""},
    {"save_mkflow_config", S, "recordMode"},
    {"get_dual_machine_config", S, ""},
    {"save_dual_machine_config", S, "capture,actuator"},
    {"export_socket_info", S, ""},
    {"export_cursor_config", S, ""},
    {"open_external_url", S, "url"},
    {"open_vivi_models_page", A, ""},
    {"open_vivi_portal_config", A, ""},
    {"restart_services", S, ""},
    {"get_service_status", S, ""},
    {"finish_setup", A, "agentMode"},
    {"save_agent_setup_config", A, "config"},
    {"show_deepseek_harness_window", A, ""},
    {"companion_voice_stt", S, "partial,text"},
    {"companion_voice_speak_done", S, "speakId"},
    {"companion_socket_status", S, ""},
    {"companion_automation_consent_response", S, "requestId,granted"},
    {"get_agent_log_entries", S, "limit"},
    {"clear_agent_log_entries", S, ""},
    {"read_runtime_log", S, "path,tailLines"},
    {"list_runtime_logs", S, ""},
    {"list_workspace_dir_entries", S, "relPath"},
    {"list_workspace_mention_files", S, "query,limit"},
    {"list_workspace_files_for_log", S, "limit"},
    {"read_workspace_file_content", S, "relPath,maxChars"},
    {"import_companion_image", S, "sourcePath"},
    {"import_companion_image_data", S, "name,data"},
    {"companion_send_message", A, "text,imagePaths,filePaths"},
    {"companion_relay_status", A, ""},
    {"companion_stt_start", A, "continuous"},
    {"companion_stt_stop", A, ""},
    {"companion_stt_poll", A, ""},
    {"voice_call_start", A, ""},
    {"voice_call_stop", A, ""},
    {"voice_process_utterance", A, "text,imagePaths"},
    {"voice_tts_active", A, ""},
    {"tts_speak", A, "text"},
    {"tts_stop", A, ""},
    {"mkflow_list", A, ""},
    {"mkflow_cancel", A, ""},
    {"mkflow_delete", A, "flow"},
    {"mkflow_execute", A, "flow,text"},
    {"mkflow_execute_status", A, ""},
    {"mkflow_import_zip", A, "path"},
    {"mkflow_record_start", A, "name,mode"},
    {"mkflow_record_stop", A, ""},
    {"mkflow_record_status", A, ""},
    {"mkflow_window_status", A, ""},
    {"mkflow_window_pick", A, ""},
    {"mkflow_window_clear", A, ""},
    {"mkflow_collection_list", A, ""},
    {"mkflow_collection_save", A, "collection"},
    {"mkflow_collection_run", A, "id,text,mode"},
    {"mkflow_collection_delete", A, "id"},
    {"mkflow_collection_export", A, "id,dest"},
    {"mkflow_collection_import", A, "path"},
    {"test_actuator", A, "backend,hidHost,hidPort,hidSerialPort"},
    {"test_capture_device", A, "deviceIndex"},
    {"get_capture_status", A, ""},
    {"list_capture_devices", A, ""},
    {"start_controlled_machine", A, "capture,actuator"},
    {"stop_controlled_machine", A, ""},
    {"open_capture_preview", A, ""},
    {"edge_models_status", A, ""},
    {"edge_models_enable", A, ""},
    {"edge_models_download", A, ""},
    {"edge_models_download_status", A, ""},
    {"open_webui_plugin_window", S, "name,port"},
    {"start_webui_plugin", A, "name"},
    {"stop_webui_plugin", A, "name"},
    {"uninstall_webui_plugin", A, "name"},
    {"install_webui_plugin", A, "name"},
    {"install_webui_plugin_from_directory", A, "path"},
    {"pick_webui_plugin_directory", A, ""},
    {"list_installed_webui_plugins", A, ""},
    {"list_webui_plugins_from_repo", A, ""},
    {"get_webui_plugin_status", A, "name"},
};

// Uses EXPECT rather than ASSERT because gtest's fatal assertions work only in functions that
// return void; the error text is streamed into the failure message.
std::shared_ptr<const CommandTable> real_table() {
  auto table = build_command_table();
  EXPECT_TRUE(table.has_value()) << table.error();
  return *table;
}

// Joins argument keys in their declared order with commas, matching Expected::keys; args
// Text{"text"} and a second key imagePaths give "text,imagePaths", and no arguments give "".
std::string joined_keys(const Command& command) {
  std::string keys;
  for (const auto& arg : command.args) {
    if (!keys.empty()) keys += ',';
    keys += arg.key;
  }
  return keys;
}

// The table must hold the same names as EXPECTED, each with the listed kind and keys in the listed
// order.
TEST(CommandTable, HoldsEveryCommandWithItsKindAndKeys) {
  const auto table = real_table();
  // The array's own size is asserted too, so a row cannot be dropped from EXPECTED without this
  // test failing.
  ASSERT_EQ(std::size(EXPECTED), 94u);
  EXPECT_EQ(table->size(), 94u);
  std::size_t synchronous = 0;
  for (const auto& expected : EXPECTED) {
    const Command* command = table->find(expected.name);
    ASSERT_NE(command, nullptr) << expected.name;
    EXPECT_EQ(command->kind, expected.kind) << expected.name;
    EXPECT_EQ(joined_keys(*command), expected.keys) << expected.name;
    if (expected.kind == S) ++synchronous;
  }
  // The contract fixes how many of the 94 commands run synchronously.
  EXPECT_EQ(synchronous, 40u);
}

// For every real name, lookup must return that same Command, and six near misses of it must return
// null.
TEST(CommandTable, EveryNameIsFoundAndItsNearMissesAreNot) {
  const auto table = real_table();
  std::set<std::string> names;
  for (const Command* command : table->commands()) names.insert(command->name);
  for (const Command* command : table->commands()) {
    const std::string& name = command->name;
    EXPECT_EQ(table->find(name), command) << name;
    std::string changed_last = name;
    // The last character becomes 'x', or 'y' if it already was 'x', so the result always differs;
    // "app_exit" becomes "app_exix".
    changed_last.back() = changed_last.back() == 'x' ? 'y' : 'x';
    std::string upper_first = name;
    // Subtracting 'a' and adding 'A' uppercases a lowercase first letter, so "tts_stop" becomes
    // "Tts_stop".
    upper_first.front() = static_cast<char>(upper_first.front() - 'a' + 'A');
    const std::string near_misses[] = {name.substr(0, name.size() - 1),
                                       name + "s",
                                       name + "_",
                                       "_" + name,
                                       changed_last,
                                       upper_first};
    for (const std::string& miss : near_misses) {
      if (names.contains(miss)) continue;  // itself a command (`x` and `x_cmd` may both exist)
      EXPECT_EQ(table->find(miss), nullptr) << miss;
    }
  }
}

// For each length from 1 to the limit, adds a run of 'a' and the same run ending in 'b'; at length
// 3 these are "aaa" and "aab", and at length 1 they are "a" and "b", so many names share long
// prefixes.
TEST(CommandTable, NamesOfEveryLengthUpToTheLimitAreFound) {
  CommandTable table;
  for (std::size_t length = 1; length <= CommandTable::MAX_NAME_LENGTH; ++length) {
    table.add(std::string(length, 'a'), S, args(), [](CommandContext&) {});
    table.add(std::string(length - 1, 'a') + "b", S, args(), [](CommandContext&) {});
  }
  ASSERT_TRUE(table.finish().has_value());
  for (std::size_t length = 1; length <= CommandTable::MAX_NAME_LENGTH; ++length) {
    for (const std::string& name : {std::string(length, 'a'), std::string(length - 1, 'a') + "b"}) {
      const Command* command = table.find(name);
      ASSERT_NE(command, nullptr) << name;
      EXPECT_EQ(command->name, name);
    }
    // "aac" and its kind must miss even though names that differ only in the last character exist.
    EXPECT_EQ(table.find(std::string(length - 1, 'a') + "c"), nullptr) << length;
  }
  // A name one character over the limit is not found.
  EXPECT_EQ(table.find(std::string(CommandTable::MAX_NAME_LENGTH + 1, 'a')), nullptr);

  // A name one character over the limit makes finish() fail.
  CommandTable too_long;
  too_long.add(std::string(CommandTable::MAX_NAME_LENGTH + 1, 'a'), S, args(),
               [](CommandContext&) {});
  EXPECT_FALSE(too_long.finish().has_value());
}

// The pages send only the names of their own list: each one is a command
// of the shell, and the shell has none the pages cannot name.
TEST(CommandTable, MatchesThePagesCommandList) {
  // Reads the pages' list from the source tree, so the test fails when the TypeScript file moves
  // or cannot be opened.
  std::ifstream in(ruzo::testing::test_source_dir() / "ui/src/shared/bridge/commands.ts");
  ASSERT_TRUE(in) << "cannot read the pages' command list";
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  // Only the text between the COMMAND_NAMES opening and "] as const" is searched, so quoted words
  // elsewhere in the file are ignored.
  const std::size_t start = source.find("export const COMMAND_NAMES = [");
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = source.find("] as const", start);
  ASSERT_NE(end, std::string::npos);
  const std::string list = source.substr(start, end - start);
  // Captures single-quoted names made of lowercase letters and underscores; a name written in
  // another form would not be collected.
  const std::regex quoted("'([a-z_]+)'");
  std::set<std::string> page_names;
  for (auto it = std::sregex_iterator(list.begin(), list.end(), quoted);
       it != std::sregex_iterator(); ++it) {
    page_names.insert((*it)[1].str());
  }
  const auto table = real_table();
  std::set<std::string> shell_names;
  for (const Command* command : table->commands()) shell_names.insert(command->name);
  // A check per name gives a failure message that names the missing command.
  for (const std::string& name : page_names) EXPECT_NE(table->find(name), nullptr) << name;
  // Set equality also catches commands the shell has that the pages never name.
  EXPECT_EQ(page_names, shell_names);
}

// The inputs include case changes, surrounding whitespace, a trailing newline, extra suffixes,
// dropped characters and the empty string.
TEST(CommandTable, UnknownNamesAreNotMatched) {
  const auto table = real_table();
  const char* unknown[] = {
      "Get_cursor_workspace",
      "GET_IM_CONFIG",
      " app_exit",
      "app_exit ",
      "tts_stop\n",
      "app_exits",
      "app_exi",
      "tts_sto",
      "tts_speak2",
      "list_workspace_files_for_logs",
      "get_dual_machine_config_value",
      "companion_voice_speak_done_cmd",
      "get_webui_plugin_status_by_name",
      "show_deepseek_harness_window_cmd",
      "companion_send_message_with_files",
      "list_webui_plugins_from_repository",
      "install_webui_plugin_from_directory_",
      "companion_automation_consent_responses",
      "",
  };
  for (const char* name : unknown) EXPECT_EQ(table->find(name), nullptr) << name;
  // The string_view keeps a zero byte after "tts_stop", so lookup must compare the full length,
  // not stop at the zero.
  EXPECT_EQ(table->find(std::string_view("tts_stop\0", 9)), nullptr);
  // A very long name must simply miss.
  EXPECT_EQ(table->find(std::string(200, 'a')), nullptr);
}

// The settings commands alone finish cleanly; registering get_im_config a second time makes the
// next finish() fail and name the duplicate.
TEST(CommandTable, DuplicateRegistrationStopsStartUp) {
  CommandTable table;
  register_settings_commands(table);
  ASSERT_TRUE(table.finish().has_value());
  table.add("get_im_config", S, args(), not_available("get_im_config"));
  const auto finished = table.finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), "duplicate command registration: get_im_config");
}

// The payloads pass "yes" where a flag is needed, leave out name, send an array instead of an
// object, or send raw bytes.
TEST(CommandTable, ArgumentCheckReadsAsTheEntryWithoutRunningTheBody) {
  CommandTable table;
  // Shared so the copy captured by the lambda and the test see one counter.
  auto runs = std::make_shared<int>(0);
  table.add("toggle", S, args(Text{"name"}, Flag{"on"}),
            [runs](CommandContext&, const std::string&, bool) { ++*runs; });
  const Command* command = table.find("toggle");
  ASSERT_NE(command, nullptr);
  ASSERT_TRUE(command->check_args);
  CommandContext context;
  const CommandPayload cases[] = {
      nlohmann::json{{"name", "a"}, {"on", "yes"}},
      nlohmann::json{{"on", true}},
      nlohmann::json::array({1, 2}),
      BytesPayload{"raw"},
  };
  for (const CommandPayload& payload : cases) {
    const auto checked = command->check_args(payload);
    ASSERT_FALSE(checked.has_value());
    const auto replied = command->entry(payload, context);
    ASSERT_FALSE(replied.has_value());
    // check_args and entry must fail with identical text for each bad payload.
    EXPECT_EQ(checked.error(), replied.error());
  }
  // No bad payload reached the body.
  EXPECT_EQ(*runs, 0);
  // A valid payload passes check_args, and the counter shows that checking alone never runs the
  // body.
  EXPECT_TRUE(command->check_args(nlohmann::json{{"name", "a"}, {"on", true}}).has_value());
  EXPECT_EQ(*runs, 0);
}

// The daemon forwards are registered from their own table: they check their
// arguments like every other command.
TEST(CommandTable, EveryCommandChecksItsArguments) {
  // Every command in the real table must have an argument check.
  const auto table = real_table();
  for (const Command* command : table->commands()) {
    EXPECT_TRUE(command->check_args) << command->name;
  }
  // A default context; with it, each forward's entry is expected to fail for a bytes payload.
  CommandContext without_services;
  for (const automation::DaemonForward& forward : automation::daemon_forwards()) {
    const Command* command = table->find(forward.command);
    ASSERT_NE(command, nullptr) << forward.command;
    ASSERT_TRUE(command->check_args) << forward.command;
    const CommandPayload bytes = BytesPayload{"raw"};
    const auto checked = command->check_args(bytes);
    const auto replied = command->entry(bytes, without_services);
    ASSERT_FALSE(replied.has_value()) << forward.command;
    // A forward with no members accepts the bytes payload at check_args even though its entry
    // still fails; a forward with members must fail the check with the same error as its entry.
    if (forward.members.empty()) {
      EXPECT_TRUE(checked.has_value()) << forward.command;
    } else {
      ASSERT_FALSE(checked.has_value()) << forward.command;
      EXPECT_EQ(checked.error(), replied.error()) << forward.command;
    }
  }
}

}  // namespace
}  // namespace ruzo::shell
