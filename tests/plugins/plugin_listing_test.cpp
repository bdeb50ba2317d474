/*
 * Checks how installed plug-ins are read back. This covers the display text taken from
 * plugin-name.md, the listing of the plug-in root, the status of a single plug-in, and the state
 * that joins a registry entry with the RunningPlugins table. It also covers the JSON shapes of
 * these records, the answer built from the repository list, and the name check every command
 * shares. Some tests run beside a RecordingDaemon and a FakeApp so they can assert that a refused
 * command sent no daemon request and added no label.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "desktop/fake_app.h"
#include "platform/process.h"
#include "plugin_test_support.h"
#include "plugins/plugin_folders.h"
#include "plugins/plugin_install.h"
#include "plugins/plugin_listing.h"
#include "plugins/plugin_processes.h"

namespace ruzo::plugins {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

TEST(PluginListing, DisplayTextFromPluginNameFile) {
  // The first line, trimmed of ASCII and full-width blanks and CR, is the display name, and the
  // second line is the description. A missing file, an empty file or a head that is not UTF-8
  // falls back to the folder name. A blank first line or a lone newline gives an empty display
  // name instead.
  const struct {
    const char* what;
    std::optional<std::string> text;
    std::string display_name;
    std::string description;
  } cases[] = {
      {"missing or not UTF-8", std::nullopt, "folder", ""},
      {"empty", std::string(""), "folder", ""},
      {"CRLF lines trimmed", std::string("  标题 \r\n\t一句说明  \r\n更多\r\n"), "标题",
       "一句说明"},
      {"one line", std::string("# 只有标题"), "# 只有标题", ""},
      {"blank first line", std::string("   \n说明\n"), "", "说明"},
      {"a lone line ending", std::string("\n"), "", ""},
      {"byte-order mark kept", std::string("\xef\xbb\xbfTitle\n"), "\xef\xbb\xbfTitle", ""},
      {"full-width blanks trimmed", std::string("\xe3\x80\x80名\xe3\x80\x80\n"), "名", ""},
      {"one line past the head: only the head counts", std::string(16 * 1024 * 1024, 'x'),
       std::string(NAME_FILE_HEAD_BYTES, 'x'), ""},
      {"a character cut at the head's end is dropped",
       std::string(NAME_FILE_HEAD_BYTES - 1, 'x') + "标题",
       std::string(NAME_FILE_HEAD_BYTES - 1, 'x'), ""},
      {"bytes that are not UTF-8 in the head", std::string("ok\n\xff\n"), "folder", ""},
  };
  // The folder name passed here is the fallback that the cases expect.
  for (const auto& c : cases) {
    const auto [display_name, description] = plugin_display_text("folder", c.text);
    EXPECT_EQ(display_name, c.display_name) << c.what;
    EXPECT_EQ(description, c.description) << c.what;
  }
}

// A root that does not exist yet lists as an empty array and is not an error.
TEST(PluginListing, InstalledListLeavesOutWhatIsNoPlugin) {
  TempDir temp;
  PluginHost host(testing::test_host_options(temp.path() / "root", temp.path()));
  auto empty = list_installed_webui_plugins(host);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (json{{"plugins", json::array()}}));

  const fs::path root = host.options.root;
  write_text(root / "crlf" / "plugin-name.md", "  看板 \r\n 任务管理 \r\n第三行\r\n");
  write_text(root / "crlf" / "main.py", "");
  write_text(root / "latin1" / "plugin-name.md", "caf\xe9\n");
  write_text(root / "bom" / "plugin-name.md", "\xef\xbb\xbf# 标题\n");
  fs::create_directories(root / ".hidden");
  fs::create_directories(root / "registry");
  write_text(root / "plain-file", "");
  fs::create_directory_symlink(root / "crlf", root / "linked");
  write_text(root / "plugins.json",
             R"({"crlf": {"running": true, "port": 8091, "installed_at": "2026-08-21 17:06:42"},
                 "bom": {"running": "yes", "port": null}})");

  // Only real folders count. The hidden folder, the reserved registry folder, a plain file and a
  // link to a plug-in folder are all left out, which leaves crlf, latin1 and bom.
  auto listed = list_installed_webui_plugins(host);
  ASSERT_TRUE(listed) << listed.error();
  std::map<std::string, json> by_name;
  // Results are keyed by name, so the checks do not depend on listing order.
  for (const json& plugin : (*listed)["plugins"]) by_name[plugin["name"]] = plugin;
  ASSERT_EQ(by_name.size(), 3u);
  // The registry's `running` alone is not a running plug-in: no process of
  // this run stands behind it (the status reads it the same way).
  EXPECT_EQ(by_name["crlf"], (json{{"name", "crlf"},
                                   {"display_name", "看板"},
                                   {"description", "任务管理"},
                                   {"running", false},
                                   {"port", 8091},
                                   {"has_server", true},
                                   {"installed_at", "2026-08-21 17:06:42"}}));
  // A Latin-1 byte is not valid UTF-8, so the folder name is used and the description stays empty.
  EXPECT_EQ(by_name["latin1"]["display_name"], "latin1");
  EXPECT_EQ(by_name["latin1"]["description"], "");
  // A running value that is not a boolean and a null port read as false and 0. bom holds only its
  // name file, so has_server is false, while crlf's main.py makes it true.
  EXPECT_EQ(by_name["bom"]["display_name"], "\xef\xbb\xbf# 标题");
  EXPECT_EQ(by_name["bom"]["running"], false);
  EXPECT_EQ(by_name["bom"]["port"], 0);
  EXPECT_EQ(by_name["bom"]["has_server"], false);
  // Keys stand in byte order.
  EXPECT_EQ((*listed)["plugins"][0].dump().substr(0, 15), R"({"description":)");

  // With a plain file where the root should be, the listing fails with ENOTDIR's text, number 20,
  // and does not return an empty list.
  fs::remove_all(root);
  write_text(root, "a file where the root should be");
  auto unlistable = list_installed_webui_plugins(host);
  ASSERT_FALSE(unlistable);
  EXPECT_EQ(unlistable.error(), "Not a directory (os error 20)");
}

// Only the first NAME_FILE_HEAD_BYTES of the 16 MiB first line are read. The second line lies past
// that head, so the description is empty.
TEST(PluginListing, AHugeNameFileGivesItsHeadOnly) {
  TempDir temp;
  PluginHost host(testing::test_host_options(temp.path() / "root", temp.path()));
  write_text(host.options.root / "huge" / "plugin-name.md",
             std::string(16 * 1024 * 1024, 'h') + "\nnever read\n");
  auto listed = list_installed_webui_plugins(host);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ((*listed)["plugins"].size(), 1u);
  EXPECT_EQ((*listed)["plugins"][0]["display_name"], std::string(NAME_FILE_HEAD_BYTES, 'h'));
  EXPECT_EQ((*listed)["plugins"][0]["description"], "");
}

// Installed and has_server come from the folder, and the port comes from the registry. sleepy's
// 70000 lies outside the 0-65535 range of a TCP port and reads 0, while gone, which has no folder,
// keeps its 9000.
TEST(PluginListing, StatusNeedsTheRegistryAndTheTable) {
  TempDir temp;
  testing::RecordingDaemon daemon;
  ScopedEnv home("HOME", temp.path().string());
  PluginHost host(testing::test_host_options(temp.path() / "root", temp.path()));
  const fs::path root = host.options.root;
  testing::install_fixture(root, "silent-plugin", "sleepy");
  write_text(root / "plugins.json",
             R"({"sleepy": {"running": true, "port": 70000, "installed_at": "2026-01-01 00:00:00"},
                 "gone": {"port": 9000}})");

  // As after a restart of the shell: the registry says running, the table
  // does not.
  auto status = get_webui_plugin_status(host, "sleepy");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (json{{"name", "sleepy"},
                           {"installed", true},
                           {"running", false},
                           {"port", 0},
                           {"has_server", true},
                           {"installed_at", "2026-01-01 00:00:00"}}));

  auto gone = get_webui_plugin_status(host, "gone");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, (json{{"name", "gone"},
                         {"installed", false},
                         {"running", false},
                         {"port", 9000},
                         {"has_server", false},
                         {"installed_at", ""}}));

  // Starting with no app makes the table hold a live process, so running turns true. The stop then
  // ends that process before the test returns.
  ASSERT_TRUE(start_webui_plugin(host, nullptr, "sleepy"));
  auto running = get_webui_plugin_status(host, "sleepy");
  ASSERT_TRUE(running);
  EXPECT_EQ((*running)["running"], true);
  ASSERT_TRUE(stop_webui_plugin(host, "sleepy"));
}

// The listing and the status read a plug-in's state through the same
// function: the table's state, counted while the registry records the start.
TEST(PluginListing, OneReadingOfThePluginState) {
  // The plug-in named up has its reservation committed with a live process and a port. busy stays
  // reserved and never committed.
  RunningPlugins table;
  auto child = platform::spawn(platform::Command("sleep").arg("600"));
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->id();
  auto reserved = table.reserve_start("up");
  ASSERT_TRUE(reserved && *reserved);
  ASSERT_TRUE((*reserved)->commit(std::move(*child), 8090));
  // The committed start's handle is dropped, while busy's handle is kept until the test ends so
  // that its start stays pending.
  reserved->reset();
  auto starting = table.reserve_start("busy");
  ASSERT_TRUE(starting && *starting);

  const json recorded{{"running", true}, {"port", 8090}};
  const json not_recorded{{"running", false}};
  // Running needs both a live process in the table and a registry entry with running true. An
  // entry without running true reads Stopped even with a live process. A pending start reads
  // Starting, and a name the table lacks reads Stopped.
  const struct {
    const char* name;
    json entry;
    PluginState state;
  } cases[] = {
      {"up", recorded, PluginState::Running},       {"up", not_recorded, PluginState::Stopped},
      {"up", json::object(), PluginState::Stopped}, {"busy", recorded, PluginState::Starting},
      {"absent", recorded, PluginState::Stopped},
  };
  for (const auto& c : cases) {
    auto state = plugin_state(table, c.name, c.entry);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(*state, c.state) << c.name << " " << c.entry.dump();
  }
  // Once its process is gone, the running plug-in reads stopped.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  auto state = plugin_state(table, "up", recorded);
  // Polls up to 3000 times at 10 ms, about 30 seconds, because the child's death is noticed only
  // after the signal lands.
  for (int i = 0; i < 3000 && state && *state == PluginState::Running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = plugin_state(table, "up", recorded);
  }
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, PluginState::Stopped);
}

TEST(PluginListing, RecordsAnswerThePagesJson) {
  const InstalledPluginInfo info{.name = "demo",
                                 .display_name = "演示",
                                 .description = "说明",
                                 .state = PluginState::Running,
                                 .port = 8091,
                                 .has_server = true,
                                 .installed_at = "2026-01-01 00:00:00"};
  // Keys come out in byte order, and the state becomes a plain running boolean.
  EXPECT_EQ(to_json(info).dump(),
            R"({"description":"说明","display_name":"演示","has_server":true,)"
            R"("installed_at":"2026-01-01 00:00:00","name":"demo","port":8091,"running":true})");
  // Only Running maps to true. Starting and Stopping both read as not running.
  const struct {
    PluginState state;
    bool running;
  } states[] = {{PluginState::Stopped, false},
                {PluginState::Starting, false},
                {PluginState::Running, true},
                {PluginState::Stopping, false}};
  for (const auto& c : states) {
    const PluginStatus status{.name = "demo",
                              .installed = true,
                              .state = c.state,
                              .port = 0,
                              .has_server = false,
                              .installed_at = ""};
    EXPECT_EQ(
        to_json(status).dump(),
        std::string(R"({"has_server":false,"installed":true,"installed_at":"","name":"demo",)") +
            R"("port":0,"running":)" + (c.running ? "true" : "false") + "}")
        << plugin_state_name(c.state);
  }
}

// Only the plugins key is kept, and even a null value is passed through. A reply without that key,
// or one that is not an object, gives an empty array.
TEST(PluginListing, RepositoryListAnswers) {
  const struct {
    const char* what;
    json reply;
    json answer;
  } cases[] = {
      {"plugins kept, other keys dropped",
       json{{"plugins", json::array({json{{"name", "a"}, {"x", 1}}})}, {"repo", "r"}},
       json{{"plugins", json::array({json{{"name", "a"}, {"x", 1}}})}}},
      {"null plugins", json{{"plugins", nullptr}}, json{{"plugins", nullptr}}},
      {"no plugins", json{{"ok", true}}, json{{"plugins", json::array()}}},
      {"not an object", json::array({"a"}), json{{"plugins", json::array()}}},
  };
  for (const auto& c : cases) EXPECT_EQ(repo_list_answer(c.reply), c.answer) << c.what;

  // A 503 from the daemon becomes an error naming the method, the path and the full status line.
  testing::RecordingDaemon daemon;
  daemon.set_repo_list(503, "{}");
  auto failed = list_webui_plugins_from_repo();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Daemon HTTP GET /webui-plugin/repo/list 503 Service Unavailable");
}

// Every command refuses the same names before it touches a file: the root
// and a folder beside it stay exactly as they were.
TEST(PluginListing, EveryCommandRefusesTheNameTable) {
  TempDir temp;
  testing::RecordingDaemon daemon;
  PluginHost host(testing::test_host_options(temp.path() / "root", temp.path()));
  const fs::path root = host.options.root;
  testing::install_fixture(root, "demo-plugin", "demo");
  // The folder x sits beside the root, where the name ../x would lead.
  testing::install_fixture(temp.path(), "demo-plugin", "x");
  testing::install_fixture(temp.path(), "demo-plugin", "Registry-beside");
  fs::create_directories(root / "registry");
  fs::create_directories(root / ".x");
  desktop::FakeApp app;

  // Sorted full paths of every entry under the temporary folder, so any file a command creates,
  // moves or removes changes the result.
  auto snapshot = [&] {
    std::vector<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(temp.path());
         it != fs::recursive_directory_iterator(); ++it) {
      paths.push_back(it->path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const auto before = snapshot();
  const struct {
    std::string name;
    const char* error;
  } names[] = {
      {"../x", "无效的插件目录名"},     {"a..b", "无效的插件名称"}, {".x", "无效的插件目录名"},
      {"registry", "无效的插件目录名"}, {"", "无效的插件目录名"},   {"de\x01mo", "无效的插件名称"},
  };
  for (const auto& n : names) {
    // All five commands, install included, must give the same error for each name.
    const Result<json> answers[] = {
        start_webui_plugin(host, &app, n.name), stop_webui_plugin(host, n.name),
        uninstall_webui_plugin(host, n.name),   install_webui_plugin(host, n.name),
        get_webui_plugin_status(host, n.name),
    };
    for (const auto& answer : answers) {
      ASSERT_FALSE(answer) << n.name;
      EXPECT_EQ(answer.error(), n.error) << n.name;
    }
  }
  // Nothing on disk changed, no label was added and no daemon request was sent, so the check comes
  // before any side effect.
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(app.labels().empty());
  EXPECT_TRUE(daemon.requests().empty());

  // "Registry" is not "registry".
  auto status = get_webui_plugin_status(host, "Registry");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["installed"], false);
}

}  // namespace
}  // namespace ruzo::plugins
