/*
 * Tests the plug-in folder layer: name checks, where the plug-in root lives, the plugins.json
 * registry, and how plug-in folders and their entry scripts are found. The registry is read with
 * read_plugins_registry and changed through update_plugins_registry. The update takes a callback
 * that edits the parsed JSON, then writes it back with sorted keys and indentation. Entries are
 * read through registry_entry and the entry_* accessors, which give defaults for the missing or
 * wrongly typed fields listed here. Plug-in folders are looked up under host.root, except the
 * built-in one, which comes only from host.resource_dirs.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/fs_util.h"
#include "core/paths.h"
#include "plugin_test_support.h"
#include "plugins/plugin_folders.h"

namespace ruzo::plugins {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::read_text;
const auto& write_file = testing::write_text;

TEST(PluginFolders, NameCheck) {
  // Names that are empty, start with a dot or are exactly "registry" get the first message; the
  // check is case-sensitive, since "Registry" passes. A ".." inside a name, either slash, a
  // control character (including the two-byte U+0085) or more than 255 bytes gets the second
  // message. Non-ASCII letters and spaces are allowed.
  const struct {
    std::string name;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"demo", nullptr},
      {"Registry", nullptr},
      {"插件 一", nullptr},
      {"a.b", nullptr},
      {std::string(255, 'x'), nullptr},
      {"", "无效的插件目录名"},
      {".x", "无效的插件目录名"},
      {"..", "无效的插件目录名"},
      {"registry", "无效的插件目录名"},
      {"../x", "无效的插件目录名"},
      {"a..b", "无效的插件名称"},
      {"a/b", "无效的插件名称"},
      {"a\\b", "无效的插件名称"},
      {"a\tb", "无效的插件名称"},
      {"a\nb", "无效的插件名称"},
      {"a\x7f", "无效的插件名称"},
      {"a\xc2\x85", "无效的插件名称"},
      {std::string(256, 'x'), "无效的插件名称"},
  };
  for (const auto& c : cases) {
    auto checked = check_plugin_name(c.name);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), c.error) << c.name;
    }
  }
}

// The root follows the passwd entry's home, never HOME; a user without an
// entry (as containers often run) keeps plug-ins under "/tmp", never under a
// path relative to wherever the program started. Only the "/tmp" root is
// said to lie in the shared temporary folder.
TEST(PluginFolders, RootFollowsThePasswdEntryElseTmp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to run as root to take another uid";
  // Counts up from 40000 to the first uid with no passwd entry.
  uid_t unlisted = 40000;
  while (::getpwuid(unlisted) != nullptr) ++unlisted;
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string nobody_home = nobody->pw_dir;
  const struct {
    const char* what;
    uid_t uid;
    std::string root;
  } cases[] = {
      {"no passwd entry", unlisted, "/tmp/.ruzo-vuzuz/webUiPlugins shared"},
      {"an entry", nobody->pw_uid, nobody_home + "/.ruzo-vuzuz/webUiPlugins own"},
  };
  for (const auto& c : cases) {
    // The lambda runs under the given uid and gid, and its exit code and written text come back as
    // code and root. HOME is pointed somewhere else there to show the root ignores it.
    auto [code, root] = testing::output_of_child_as(c.uid, c.uid, [](int fd) {
      ::setenv("HOME", "/home/elsewhere", 1);
      const std::string text =
          default_plugins_root().string() + (user_profile_is_shared_temp() ? " shared" : " own");
      return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << c.what;
    EXPECT_EQ(root, c.root) << c.what;
  }
}

TEST(PluginFolders, RegistryOnDiskIsSortedAndPretty) {
  TempDir temp;
  PluginHostOptions host;
  host.root = temp.path() / "profile" / ".ruzo-vuzuz" / "webUiPlugins";
  // Reading a registry that does not exist yields an empty object and creates no folder. The
  // update below writes the file under the still missing root, so the update creates what it
  // needs.
  EXPECT_EQ(read_plugins_registry(host), json::object());
  EXPECT_FALSE(fs::exists(host.root));

  ASSERT_TRUE(update_plugins_registry(host, [](json& registry) {
    registry["b"]["running"] = true;
    registry["b"]["port"] = 8091;
    registry["B"]["running"] = false;
    registry["a"]["installed_at"] = "2026-08-21 17:06:42";
  }));
  // Keys come out in byte order, so "B" sorts before "a" and "b". Indents are two spaces, and no
  // newline follows the last brace.
  EXPECT_EQ(read_text(host.root / "plugins.json"),
            "{\n"
            "  \"B\": {\n"
            "    \"running\": false\n"
            "  },\n"
            "  \"a\": {\n"
            "    \"installed_at\": \"2026-08-21 17:06:42\"\n"
            "  },\n"
            "  \"b\": {\n"
            "    \"port\": 8091,\n"
            "    \"running\": true\n"
            "  }\n"
            "}");
}

TEST(PluginFolders, RegistryReadsAnyValueAndMovesABrokenFileAside) {
  TempDir temp;
  PluginHostOptions host;
  host.root = temp.path();
  write_file(temp.path() / "plugins.json", "[]");
  // A registry that parses to something other than an object is returned as it is.
  EXPECT_EQ(read_plugins_registry(host), json::array());

  write_file(temp.path() / "plugins.json", R"({"a": {"running": tr)");
  // A file that does not parse reads as an empty object, and the update starts from that.
  // Afterwards the broken text sits in exactly one file whose name begins with
  // "plugins.json.broken-".
  EXPECT_EQ(read_plugins_registry(host), json::object());
  ASSERT_TRUE(
      update_plugins_registry(host, [](json& registry) { registry["c"] = json::object(); }));
  EXPECT_EQ(read_plugins_registry(host), (json{{"c", json::object()}}));
  int broken = 0;
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    if (entry.path().filename().string().starts_with("plugins.json.broken-")) {
      ++broken;
      EXPECT_EQ(read_text(entry.path()), R"({"a": {"running": tr)");
    }
  }
  EXPECT_EQ(broken, 1);
}

// A registry that a crash left with NUL bytes after its entries keeps every
// entry, and the next update writes it clean with nothing set aside.
TEST(PluginFolders, RegistryKeepsItsEntriesPastNulPadding) {
  TempDir temp;
  PluginHostOptions host;
  host.root = temp.path();
  const std::string entries =
      R"({"a": {"installed_at": "2026-08-21 17:06:42"}, "b": {"port": 8091, "running": true}})";
  write_file(temp.path() / "plugins.json", entries + std::string(300, '\0'));
  // The NUL tail does not stop the entries from parsing. The update writes no NUL and sets nothing
  // aside, so plugins.json is the only file left.
  EXPECT_EQ(read_plugins_registry(host), json::parse(entries));
  ASSERT_TRUE(
      update_plugins_registry(host, [](json& registry) { registry["c"] = json::object(); }));
  const std::string written = read_text(temp.path() / "plugins.json");
  EXPECT_EQ(written.find('\0'), std::string::npos);
  json expected = json::parse(entries);
  expected["c"] = json::object();
  EXPECT_EQ(json::parse(written), expected);
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    EXPECT_EQ(entry.path().filename(), "plugins.json");
  }
}

TEST(PluginFolders, TwoWritersLoseNeitherChange) {
  TempDir temp;
  PluginHostOptions host;
  host.root = temp.path();
  constexpr int ROUNDS = 40;
  // Each writer adds one to its own counter per round. If an update read the registry while the
  // other writer's change was still pending, one of the counts would end below ROUNDS. The test
  // therefore needs each read, edit and write to happen as one step across threads.
  auto writer = [&](const std::string& name) {
    for (int i = 0; i < ROUNDS; ++i) {
      ASSERT_TRUE(update_plugins_registry(host, [&](json& registry) {
        // In the first round there is no entry, so the count starts at 0, and registry[name]
        // creates the object before "count" is set.
        const int count = registry.contains(name) ? registry[name]["count"].get<int>() : 0;
        registry[name]["count"] = count + 1;
      }));
    }
  };
  std::thread first(writer, "first");
  std::thread second(writer, "second");
  first.join();
  second.join();
  EXPECT_EQ(read_plugins_registry(host),
            (json{{"first", {{"count", ROUNDS}}}, {"second", {{"count", ROUNDS}}}}));
}

TEST(PluginFolders, RegistryEntryFields) {
  // running is true only for a JSON true. port is set only for a whole number from 1 to 65535, and
  // 65537 gives none rather than wrapping. installed_at is empty when missing. When the registry
  // is not an object or has no such entry, all three read as their defaults.
  const struct {
    const char* what;
    json registry;
    bool running;
    std::optional<std::uint16_t> port;
    std::string installed_at;
  } cases[] = {
      {"full entry",
       json{{"p", {{"running", true}, {"port", 8095}, {"installed_at", "2026-01-02 03:04:05"}}}},
       true, 8095, "2026-01-02 03:04:05"},
      {"no entry", json::object(), false, std::nullopt, ""},
      {"not an object registry", json::array({1}), false, std::nullopt, ""},
      {"entry not an object", json{{"p", 5}}, false, std::nullopt, ""},
      {"null port, text running", json{{"p", {{"running", "true"}, {"port", nullptr}}}}, false,
       std::nullopt, ""},
      {"negative port", json{{"p", {{"port", -1}}}}, false, std::nullopt, ""},
      {"fractional port", json{{"p", {{"port", 8090.5}}}}, false, std::nullopt, ""},
      {"highest port", json{{"p", {{"port", 65535}}}}, false, 65535, ""},
      {"port 0 is none", json{{"p", {{"port", 0}}}}, false, std::nullopt, ""},
      {"port past 65535 is none, never wrapped", json{{"p", {{"port", 65537}}}}, false,
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const json entry = registry_entry(c.registry, "p");
    EXPECT_EQ(entry_running(entry), c.running) << c.what;
    EXPECT_EQ(entry_port(entry), c.port) << c.what;
    EXPECT_EQ(entry_installed_at(entry), c.installed_at) << c.what;
  }
}

TEST(PluginFolders, BuiltInPluginComesFromTheResourcesOnly) {
  TempDir temp;
  PluginHostOptions host;
  host.root = temp.path() / "root";
  host.resource_dirs = {temp.path() / "first", temp.path() / "second"};
  fs::create_directories(host.root / "rirur");

  // A folder with the built-in name under host.root is not used.
  auto missing = resolve_plugin_dir(host, "rirur");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "未找到应用内嵌的Rirur插件");

  // A copy without plugin-name.md does not count; an empty one does.
  fs::create_directories(temp.path() / "first" / "webui" / "rirur");
  write_file(temp.path() / "second" / "webui" / "rirur" / "plugin-name.md", "");
  // Each resource folder is tried in order at webui/<name>, and a copy counts only with a
  // plugin-name.md file. "first" has the folder but no file, so the copy in "second" is returned.
  auto found = resolve_plugin_dir(host, "rirur");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, temp.path() / "second" / "webui" / "rirur");

  write_file(temp.path() / "second" / "webui" / "x..y" / "plugin-name.md", "");
  // Names with a slash, a backslash or ".." are refused, even where a matching folder with its
  // marker file exists, as it does for "x..y".
  for (const char* name : {"a/b", "a\\b", "..", "x..y"}) {
    EXPECT_FALSE(resource_plugin_dir(host, name)) << name;
  }
}

TEST(PluginFolders, ResolveAndEntryFile) {
  TempDir temp;
  PluginHostOptions host;
  host.root = temp.path();
  // A plug-in missing from host.root gives the not-installed message, which quotes the name.
  auto missing = resolve_plugin_dir(host, "demo");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "插件「demo」未安装");

  write_file(temp.path() / "plain", "a file");
  // Anything present under the root resolves, even a plain file, but find_plugin_entry finds no
  // entry in it.
  auto plain = resolve_plugin_dir(host, "plain");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(find_plugin_entry(*plain));

  const fs::path folder = temp.path() / "demo";
  write_file(folder / "main.py", "");
  // The entry comes back as interpreter arguments: "-u" followed by the script's path. Each script
  // added takes over: server.py wins over main.py, and app/server.py over both.
  EXPECT_EQ(find_plugin_entry(folder),
            (std::vector<std::string>{"-u", (folder / "main.py").string()}));
  write_file(folder / "server.py", "");
  EXPECT_EQ(find_plugin_entry(folder),
            (std::vector<std::string>{"-u", (folder / "server.py").string()}));
  write_file(folder / "app" / "server.py", "");
  EXPECT_EQ(find_plugin_entry(folder),
            (std::vector<std::string>{"-u", (folder / "app/server.py").string()}));
}

TEST(PluginFolders, LocalTimestamp) {
  // TZ is set to UTC and tzset rereads it, so the expected text does not depend on the machine's
  // zone.
  ScopedEnv zone("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(local_timestamp_string(1787331602), "2026-08-21 17:00:02");
  EXPECT_EQ(local_timestamp_string(0), "1970-01-01 00:00:00");
}

}  // namespace
}  // namespace ruzo::plugins
