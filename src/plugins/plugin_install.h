#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/json_util.h"
#include "core/result.h"
#include "desktop/app.h"
#include "platform/process.h"
#include "plugins/plugin_host.h"

namespace ruzo::plugins {

// Installation: a plug-in folder copied into the plug-ins root, from a folder
// the user chose, from the application's own copy or from a shallow clone of
// the plug-in repository, then recorded in plugins.json. Worker threads only.

// Copies the folder `source` to `destination`, which must not exist yet: the
// copy is made in a staging folder beside the destination and renamed into
// place, so a failed copy leaves nothing behind. Entries named ".git" are
// skipped at every depth; links are copied as links, never followed; other
// special files (pipes, sockets, devices) are skipped. A source that holds
// the destination's folder is refused. Fails with the system's error text.
Result<void> copy_plugin_folder(const std::filesystem::path& source,
                                const std::filesystem::path& destination);

// Copies one regular file's content into the new file `target` (created
// exclusively, the user's default mode plus the source's execute bits).
// Follows a link at neither end and never opens the source blocking; what
// it opened must be a regular file, else it fails with the system's text for
// EINVAL (EISDIR for a folder) and creates nothing.
Result<void> copy_regular_file(const std::filesystem::path& source,
                               const std::filesystem::path& target);

// Command `install_webui_plugin_from_directory`.
Result<json> install_webui_plugin_from_directory(const PluginHost& host, const std::string& path);

// Command `install_webui_plugin`: the application's copy when it carries
// one (`source` "bundled"), else the plug-in's folder of a fresh clone.
Result<json> install_webui_plugin(const PluginHost& host, const std::string& name);

// A shallow clone of the repository into a new private folder in the
// temporary folder; answers that folder. Failures: "git clone 失败: {}" (git
// could not run), "仓库拉取失败: {}" (git's own error output); the folder is
// removed on failure. git is ended after the host's clone limit.
Result<std::filesystem::path> clone_plugin_repo(const PluginHostOptions& host);

// Sets what keeps git from asking for credentials: no terminal prompt, no
// askpass program, no credential-manager window, ssh in batch mode (unless
// the environment names its own ssh command).
void prevent_credential_prompts(platform::Command& command);

// Command `pick_webui_plugin_directory`: the folder dialog titled
// "选择 UI 插件项目目录"; nothing when cancelled.
Result<std::optional<std::string>> pick_webui_plugin_directory(desktop::App& app);

}  // namespace ruzo::plugins
