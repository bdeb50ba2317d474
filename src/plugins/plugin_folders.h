#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.h"
#include "core/result.h"
#include "plugins/plugin_host.h"

namespace ruzo::plugins {

// Where installed plug-ins live and what the commands know about them: the
// plug-ins root, the registry `plugins.json`, the plug-ins the application
// carries, the entry file and the installation time stamp. Any thread but
// the GTK thread (all of it touches the disk).

inline constexpr const char* REGISTRY_FILE = "plugins.json";
inline constexpr const char* PLUGIN_NAME_FILE = "plugin-name.md";
inline constexpr const char* BUILT_IN_PLUGIN = "rirur";
inline constexpr const char* BUILT_IN_MISSING_TEXT = "未找到应用内嵌的Rirur插件";
inline constexpr const char* INVALID_FOLDER_NAME_TEXT = "无效的插件目录名";
inline constexpr const char* INVALID_NAME_TEXT = "无效的插件名称";

// "{profile}/.ruzo-vuzuz/webUiPlugins" with the passwd entry's home as the
// profile ("/tmp" when there is none). Follows neither HOME nor
// ZOVA_AGENT_HOME. Creates nothing.
std::filesystem::path default_plugins_root();

// With `root_in_shared_temp`, the root and the `.ruzo-vuzuz` folder holding
// it must each be absent or a folder (not a link) of ours that no one else
// may write to: another user who made them first could put a server there
// that we would run. Nothing is checked otherwise. Fails with this text,
// {} being the first folder that is not:
// "插件目录不安全：{} 不属于当前用户或可被其他用户写入"
Result<void> check_plugins_root(const PluginHostOptions& host);

// The one name check of every command that reaches the plug-ins root: a
// plug-in name is one path component that cannot leave the root. Refuses
// with "无效的插件目录名" the empty name, a name beginning with "." and
// "registry" (case-sensitive), and with "无效的插件名称" a name holding "/",
// "\", "..", a control character, or more than 255 bytes.
Result<void> check_plugin_name(std::string_view name);

// "%Y-%m-%d %H:%M:%S" in the local time zone.
std::string local_timestamp_string(std::time_t when);

// plugins.json in the root: the parsed document, or {} when missing, not
// readable or not JSON.
json read_plugins_registry(const PluginHostOptions& host);

// Changes the registry under its file lock (temporary file and rename; a
// broken file is moved aside). The document handed to `edit` is always an
// object. Fails with the system's error text.
Result<void> update_plugins_registry(const PluginHostOptions& host,
                                     const std::function<void(json& registry)>& edit);

// The registry entry of `name` as an object (a missing or malformed one reads
// as {}), and its fields read leniently.
json registry_entry(const json& registry, const std::string& name);
bool entry_running(const json& entry);
// A port number in 1..65535; nothing otherwise (never a low-16-bit wrap).
std::optional<std::uint16_t> entry_port(const json& entry);
std::optional<std::uint16_t> port_number(std::optional<std::uint64_t> value);
std::string entry_installed_at(const json& entry);

// The folder of a plug-in the application carries: "{dir}/webui/{name}" of
// the first resource folder where it holds plugin-name.md. A name with "/",
// "\" or ".." never matches (and touches no file).
std::optional<std::filesystem::path> resource_plugin_dir(const PluginHostOptions& host,
                                                         std::string_view name);

// The folder a plug-in is started from: the application's copy for
// "rirur" (else "未找到应用内嵌的Rirur插件"), else the root's folder of that
// name when anything exists there (else "插件「{}」未安装").
Result<std::filesystem::path> resolve_plugin_dir(const PluginHostOptions& host,
                                                 const std::string& name);

// The launch arguments "-u" and the first of app/server.py, server.py,
// main.py that exists in `folder`; nothing when none does.
std::optional<std::vector<std::string>> find_plugin_entry(const std::filesystem::path& folder);

// Whether anything (a dangling link included) exists at `path`.
bool entry_exists(const std::filesystem::path& path);

// The names of the root's folders in listing order: links are no folders,
// unreadable entries are skipped; a missing or unlistable root lists nothing.
std::vector<std::string> root_folder_names(const std::filesystem::path& root);

// A file-system path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace ruzo::plugins
