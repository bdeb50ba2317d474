#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/json_util.h"
#include "core/result.h"
#include "plugins/plugin_host.h"

namespace ruzo::plugins {

// The read-only plug-in commands: what is installed, one plug-in's status
// and the repository's offer. They change no file and no table. Worker
// threads only.

// Display name and description from the text of plugin-name.md: its first
// and second lines, trimmed (a "\r" before "\n" ends the line too); the
// folder name and "" when the text has no line. The caller passes nothing
// for a file that is missing or not UTF-8.
std::pair<std::string, std::string> plugin_display_text(
    const std::string& folder_name, const std::optional<std::string>& name_file_text);

// Command `list_installed_webui_plugins`: {plugins: [...]} for the root's
// folders in listing order, leaving out links, files, dot folders and
// "registry". A root that exists but cannot be listed fails with the
// system's error text.
Result<json> list_installed_webui_plugins(const PluginHost& host);

// Command `get_webui_plugin_status`.
Result<json> get_webui_plugin_status(PluginHost& host, const std::string& name);

// The answer of `list_webui_plugins_from_repo` for a daemon reply: its
// `plugins` unchanged when it is an object that has one, else [].
json repo_list_answer(const json& reply);

// Command `list_webui_plugins_from_repo` (GET /webui-plugin/repo/list, 120 s).
Result<json> list_webui_plugins_from_repo();

}  // namespace ruzo::plugins
