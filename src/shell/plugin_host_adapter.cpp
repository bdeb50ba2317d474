/*
 * Builds the PluginHost the program hands to its plug-in commands. The host's options are the
 * plug-ins root, the resource folders from plugin_resource_dirs, the manager's interpreter, and
 * ffmpeg and git lookups that run only when the host calls them. Folder locations come from the
 * manager's options when there is a manager, otherwise from default locations.
 */
#include "shell/plugin_host_adapter.h"

#include "core/env.h"
#include "core/paths.h"
#include "plugins/plugin_folders.h"
#include "services/resource_tools.h"
#include "services/service_manager.h"

namespace ruzo::shell {

namespace fs = std::filesystem;

std::vector<fs::path> plugin_resource_dirs(const std::optional<fs::path>& exe_dir,
                                           const std::optional<fs::path>& resource_root) {
  std::vector<fs::path> dirs;
  // Without an executable folder only the resource root is listed, and with neither the list is
  // empty.
  if (exe_dir) {
    // For example, /usr/bin gives /usr/share/ruzo-vuzuz, while /opt/ruzo is used as it stands.
    if (exe_dir->filename() == "bin") {
      dirs.push_back(exe_dir->parent_path() / "share" / "ruzo-vuzuz");
    } else {
      dirs.push_back(*exe_dir);
    }
  }
  if (resource_root) dirs.push_back(*resource_root);
  return dirs;
}

std::shared_ptr<plugins::PluginHost> make_plugin_host(
    const std::shared_ptr<services::ServiceManager>& manager, bool test_run) {
  plugins::PluginHostOptions options;
  options.root = plugins::default_plugins_root();
  options.root_in_shared_temp = user_profile_is_shared_temp();
  // A test run keeps its plug-ins in its own folder: the profile's root
  // does not follow HOME, so an isolated HOME alone would not keep the
  // user's plug-ins out of reach.
  if (auto injected = env_text("RUZO_TEST_PLUGINS_ROOT"); test_run && injected) {
    options.root = *injected;
    options.root_in_shared_temp = false;
  }
  // Without a manager the locations are default-built and no interpreter is set.
  const services::ResourceLocations where =
      manager ? manager->options().locations : services::ResourceLocations{};
  options.resource_dirs =
      plugin_resource_dirs(where.exe_dir ? where.exe_dir : services::executable_dir(),
                           services::resource_root_dir(where));
  if (manager) options.python = manager->python_path();
  // Each call looks up the MCP-server folder again and copies the bundled ffmpeg from it. A
  // missing folder or a failed copy yields no path.
  options.ffmpeg_path = [where]() -> std::optional<std::string> {
    std::optional<fs::path> mcp_dir = services::find_mcp_server_dir(where);
    if (!mcp_dir) return std::nullopt;
    std::optional<fs::path> ffmpeg = services::copy_bundled_ffmpeg(*mcp_dir);
    if (!ffmpeg) return std::nullopt;
    return ffmpeg->string();
  };
  // When no MCP-server folder is found, the git command is built for the current directory.
  options.git_command = [where] {
    return services::git_command(services::find_mcp_server_dir(where).value_or(fs::path(".")));
  };
  return std::make_shared<plugins::PluginHost>(std::move(options));
}

}  // namespace ruzo::shell
