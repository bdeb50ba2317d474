#pragma once

// The plug-in commands know the background services only through the
// PluginHost they are handed; this adapter fills one from the shared
// ServiceManager and the program's resource folders.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "plugins/plugin_host.h"

namespace ruzo::services {
class ServiceManager;
}

namespace ruzo::shell {

// The folders whose `webui` sub-folder may hold the plug-ins the program
// carries, in order: the program's own resource folder (the executable's
// folder, or share/ruzo-vuzuz for a program installed into a bin folder),
// then the services' resource root.
std::vector<std::filesystem::path> plugin_resource_dirs(
    const std::optional<std::filesystem::path>& exe_dir,
    const std::optional<std::filesystem::path>& resource_root);

// The program's host: the plug-ins root under the user's profile (in a test
// run, RUZO_TEST_PLUGINS_ROOT when set), the services' interpreter, ffmpeg
// and git of the MCP-server folder. Main thread, once, at start-up.
std::shared_ptr<plugins::PluginHost> make_plugin_host(
    const std::shared_ptr<services::ServiceManager>& manager, bool test_run);

}  // namespace ruzo::shell
