/*
 * Validates plug-in names, checks that the plug-ins root is safe, and reads and edits the
 * plugins.json registry and the folders the commands start plug-ins from. The registry is read
 * through read_json_file and changed through update_json_file, and the update turns anything but
 * an object into one before the caller's edit runs. Entry fields are read leniently, so a
 * malformed registry yields defaults. Folder lookup takes the application's carried copy for the
 * built-in name and the root's folder for any other; find_plugin_entry then picks the script to
 * run.
 */
#include "plugins/plugin_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "core/fs_util.h"
#include "core/json_file.h"
#include "core/paths.h"
#include "core/text.h"

namespace ruzo::plugins {
namespace {

namespace fs = std::filesystem;

// The limit counts bytes, not characters: a name of 86 three-byte characters (258 bytes) is
// refused.
constexpr std::size_t MAX_NAME_BYTES = 255;

bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    // Bytes of a UTF-8 multibyte sequence are all 0x80 or above, so this byte-wise test never
    // mistakes them for C0 controls or DEL.
    if (byte < 0x20 || byte == 0x7f) return true;
    // U+0080..U+009F, the C1 controls, in UTF-8.
    if (byte == 0xc2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool names_a_path(std::string_view name) {
  // Any ".." substring is refused, so "a..b" fails too, not only a parent component.
  return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
         name.find("..") != std::string_view::npos;
}

fs::path registry_path(const PluginHostOptions& host) {
  return host.root / REGISTRY_FILE;
}

}  // namespace

fs::path default_plugins_root() {
  return user_profile_dir() / ".ruzo-vuzuz" / "webUiPlugins";
}

Result<void> check_plugins_root(const PluginHostOptions& host) {
  if (!host.root_in_shared_temp) return {};
  // The parent is checked before the root, so when both fail the error names the outer folder.
  for (const fs::path& folder : {host.root.parent_path(), host.root}) {
    if (!is_private_folder_or_absent(folder, ::geteuid())) {
      return fail("插件目录不安全：" + path_text(folder) + " 不属于当前用户或可被其他用户写入");
    }
  }
  return {};
}

Result<void> check_plugin_name(std::string_view name) {
  // These tests run first, so "." and ".." get the folder-name text rather than the invalid-name
  // text.
  if (name.empty() || name.front() == '.' || name == "registry") {
    return fail(INVALID_FOLDER_NAME_TEXT);
  }
  if (names_a_path(name) || has_control_character(name) || name.size() > MAX_NAME_BYTES) {
    return fail(INVALID_NAME_TEXT);
  }
  return {};
}

std::string local_timestamp_string(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char text[32];
  // The format yields at least 19 characters; a result that did not fit the buffer would make
  // strftime return 0 and the text empty.
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, length);
}

json read_plugins_registry(const PluginHostOptions& host) {
  return read_json_file(registry_path(host));
}

Result<void> update_plugins_registry(const PluginHostOptions& host,
                                     const std::function<void(json& registry)>& edit) {
  return update_json_file(registry_path(host), [&](json& registry) {
    // Only an object can hold entries; anything else was never written by us.
    if (!registry.is_object()) registry = json::object();
    edit(registry);
  });
}

json registry_entry(const json& registry, const std::string& name) {
  const json* entry = json_member(registry, name);
  // A string, number or other non-object entry reads as an empty object, so the field readers see
  // their defaults.
  if (entry == nullptr || !entry->is_object()) return json::object();
  return *entry;
}

bool entry_running(const json& entry) {
  return json_flag(entry, "running");
}

std::optional<std::uint16_t> entry_port(const json& entry) {
  return port_number(json_u64(entry, "port"));
}

std::optional<std::uint16_t> port_number(std::optional<std::uint64_t> value) {
  // Zero and anything above 65535 give nothing: 65536 would otherwise wrap to 0, and 70000 to
  // 4464.
  if (!value || *value == 0 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::string entry_installed_at(const json& entry) {
  return json_text(entry, "installed_at");
}

bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<fs::path> resource_plugin_dir(const PluginHostOptions& host, std::string_view name) {
  if (names_a_path(name)) return std::nullopt;
  for (const fs::path& dir : host.resource_dirs) {
    fs::path candidate = dir / "webui" / std::string(name);
    // Only a folder holding plugin-name.md counts, so a same-named folder without it in an earlier
    // resource folder is passed over.
    if (entry_exists(candidate / PLUGIN_NAME_FILE)) return candidate;
  }
  return std::nullopt;
}

Result<fs::path> resolve_plugin_dir(const PluginHostOptions& host, const std::string& name) {
  if (name == BUILT_IN_PLUGIN) {
    // The built-in name is looked up only among the carried copies, never in the root, even when
    // the root has a folder of that name.
    if (auto dir = resource_plugin_dir(host, name)) return *dir;
    return fail(BUILT_IN_MISSING_TEXT);
  }
  fs::path dir = host.root / name;
  // Any entry counts here, a plain file or a dangling link included.
  if (!entry_exists(dir)) return fail("插件「" + name + "」未安装");
  return dir;
}

std::optional<std::vector<std::string>> find_plugin_entry(const fs::path& folder) {
  for (const char* candidate : {"app/server.py", "server.py", "main.py"}) {
    fs::path entry = folder / candidate;
    // "-u" is Python's unbuffered-output option and comes before the script path.
    if (entry_exists(entry)) return std::vector<std::string>{"-u", path_text(entry)};
  }
  return std::nullopt;
}

std::vector<std::string> root_folder_names(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error-code overloads keep a missing or unreadable root from throwing; an error in the
  // middle of the listing returns the names gathered so far.
  fs::directory_iterator it(root, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_error;
    const fs::file_status status = it->symlink_status(type_error);
    // symlink_status does not follow links, so a link to a folder is skipped.
    if (type_error || !fs::is_directory(status)) continue;
    names.push_back(path_text(it->path().filename()));
  }
  return names;
}

std::string path_text(const fs::path& path) {
  // native() holds the raw bytes of the name, which need not be valid UTF-8.
  return utf8_lossy(path.native());
}

}  // namespace ruzo::plugins
