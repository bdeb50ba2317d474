#include "shell/plugin_host_adapter.h"

#include <gtest/gtest.h>

#include "core/env.h"
#include "core/paths.h"
#include "plugins/plugin_folders.h"

namespace ruzo::shell {
namespace {

namespace fs = std::filesystem;

TEST(PluginHostAdapter, ResourceFoldersOfTheProgram) {
  const struct {
    const char* what;
    std::optional<fs::path> exe_dir;
    std::optional<fs::path> resource_root;
    std::vector<fs::path> dirs;
  } cases[] = {
      {"beside the executable",
       fs::path("/opt/ruzo"),
       fs::path("/opt/ruzo/resources"),
       {"/opt/ruzo", "/opt/ruzo/resources"}},
      {"installed into a bin folder",
       fs::path("/usr/bin"),
       std::nullopt,
       {"/usr/share/ruzo-vuzuz"}},
      {"no executable folder", std::nullopt, fs::path("/r"), {"/r"}},
      {"nothing known", std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plugin_resource_dirs(c.exe_dir, c.resource_root), c.dirs) << c.what;
  }
}

// The injected root is for test runs only: anywhere else the plug-ins stay
// under the user's profile, whatever the environment says.
TEST(PluginHostAdapter, TheTestRootNeedsATestRun) {
  ScopedEnv injected("RUZO_TEST_PLUGINS_ROOT", "/tmp/injected-plugins");
  EXPECT_EQ(make_plugin_host(nullptr, true)->options.root, fs::path("/tmp/injected-plugins"));
  EXPECT_EQ(make_plugin_host(nullptr, false)->options.root, plugins::default_plugins_root());
  EXPECT_EQ(plugins::default_plugins_root().filename(), "webUiPlugins");
  // Only the profile's root can lie in the shared temporary folder.
  EXPECT_FALSE(make_plugin_host(nullptr, true)->options.root_in_shared_temp);
  EXPECT_EQ(make_plugin_host(nullptr, false)->options.root_in_shared_temp,
            user_profile_is_shared_temp());
}

}  // namespace
}  // namespace ruzo::shell
