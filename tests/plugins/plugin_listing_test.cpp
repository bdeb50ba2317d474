#include <gtest/gtest.h>

#include "desktop/fake_app.h"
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
  };
  for (const auto& c : cases) {
    const auto [display_name, description] = plugin_display_text("folder", c.text);
    EXPECT_EQ(display_name, c.display_name) << c.what;
    EXPECT_EQ(description, c.description) << c.what;
  }
}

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

  auto listed = list_installed_webui_plugins(host);
  ASSERT_TRUE(listed) << listed.error();
  std::map<std::string, json> by_name;
  for (const json& plugin : (*listed)["plugins"]) by_name[plugin["name"]] = plugin;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["crlf"], (json{{"name", "crlf"},
                                   {"display_name", "看板"},
                                   {"description", "任务管理"},
                                   {"running", true},
                                   {"port", 8091},
                                   {"has_server", true},
                                   {"installed_at", "2026-08-21 17:06:42"}}));
  EXPECT_EQ(by_name["latin1"]["display_name"], "latin1");
  EXPECT_EQ(by_name["latin1"]["description"], "");
  EXPECT_EQ(by_name["bom"]["display_name"], "\xef\xbb\xbf# 标题");
  EXPECT_EQ(by_name["bom"]["running"], false);
  EXPECT_EQ(by_name["bom"]["port"], 0);
  EXPECT_EQ(by_name["bom"]["has_server"], false);
  // Keys stand in byte order.
  EXPECT_EQ((*listed)["plugins"][0].dump().substr(0, 15), R"({"description":)");

  fs::remove_all(root);
  write_text(root, "a file where the root should be");
  auto unlistable = list_installed_webui_plugins(host);
  ASSERT_FALSE(unlistable);
  EXPECT_EQ(unlistable.error(), "Not a directory (os error 20)");
}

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
                           {"port", 70000 & 0xffff},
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

  ASSERT_TRUE(start_webui_plugin(host, nullptr, "sleepy"));
  auto running = get_webui_plugin_status(host, "sleepy");
  ASSERT_TRUE(running);
  EXPECT_EQ((*running)["running"], true);
  ASSERT_TRUE(stop_webui_plugin(host, "sleepy"));
}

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
  testing::install_fixture(temp.path(), "demo-plugin", "x");
  testing::install_fixture(temp.path(), "demo-plugin", "Registry-beside");
  fs::create_directories(root / "registry");
  fs::create_directories(root / ".x");
  desktop::FakeApp app;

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
