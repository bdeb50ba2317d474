#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_util.h"
#include "core/result.h"
#include "plugins/plugin_host.h"

namespace ruzo::plugins {

// The read-only plug-in commands: what is installed, one plug-in's status
// and the repository's offer. They change no file; looking at the table
// only forgets processes that have ended by themselves. Worker threads only.

// How much of plugin-name.md is read: its two lines are a name and a
// sentence, and a listing must not carry a file of any size into the page.
inline constexpr std::size_t NAME_FILE_HEAD_BYTES = 64 * 1024;

// Display name and description from the head of plugin-name.md: its first
// and second lines, trimmed (a "\r" before "\n" ends the line too); the
// folder name and "" when the head has no line, when it is missing
// (nothing), or when its bytes are not UTF-8. Only the first
// NAME_FILE_HEAD_BYTES bytes count, and a character cut at that bound is
// dropped. Pure: no file is touched.
std::pair<std::string, std::string> plugin_display_text(std::string_view folder_name,
                                                        std::optional<std::string_view> head);

// The one reading of a plug-in's state for every answer to the page: the
// table's state, counted only while the registry entry records the start
// (the table is not consulted otherwise). Fails with POISONED_LOCK_TEXT.
Result<PluginState> plugin_state(RunningPlugins& running, const std::string& name,
                                 const json& registry_entry);

// One element of the installed list. `running` on the page is
// `state == Running`.
struct InstalledPluginInfo {
  std::string name;
  std::string display_name;
  std::string description;
  PluginState state = PluginState::Stopped;
  std::uint16_t port = 0;  // the running process's, else the registry's; 0: none
  bool has_server = false;
  std::string installed_at;
};

// The answer of `get_webui_plugin_status`.
struct PluginStatus {
  std::string name;
  bool installed = false;
  PluginState state = PluginState::Stopped;
  std::uint16_t port = 0;  // the running process's, else the registry's; 0: none
  bool has_server = false;
  std::string installed_at;
};

// The page's JSON of the records, keys in byte order.
ordered_json to_json(const InstalledPluginInfo& info);
ordered_json to_json(const PluginStatus& status);

// The root's plug-in folders in listing order, leaving out links, files,
// dot folders and "registry". A root that exists but cannot be listed fails
// with the system's error text.
Result<std::vector<InstalledPluginInfo>> installed_plugins(PluginHost& host);

// One plug-in's status; the name must pass the name check.
Result<PluginStatus> plugin_status(PluginHost& host, const std::string& name);

// Command `list_installed_webui_plugins`: {plugins: [...]}.
Result<json> list_installed_webui_plugins(PluginHost& host);

// Command `get_webui_plugin_status`.
Result<json> get_webui_plugin_status(PluginHost& host, const std::string& name);

// The answer of `list_webui_plugins_from_repo` for a daemon reply: its
// `plugins` unchanged when it is an object that has one, else [].
json repo_list_answer(const json& reply);

// Command `list_webui_plugins_from_repo` (GET /webui-plugin/repo/list, 120 s).
Result<json> list_webui_plugins_from_repo();

}  // namespace ruzo::plugins
