#include "plugins/plugin_listing.h"

#include "core/daemon_client.h"
#include "core/fs_util.h"
#include "core/text.h"
#include "plugins/plugin_folders.h"

namespace ruzo::plugins {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t REPO_LIST_TIMEOUT_SECS = 120;

// plugin-name.md's text, or nothing when it is missing, not a readable
// regular file, or not UTF-8.
std::optional<std::string> read_name_file(const fs::path& folder) {
  Result<std::optional<std::string>> content = read_file_if_exists(folder / PLUGIN_NAME_FILE);
  if (!content || !*content || !is_valid_utf8(**content)) return std::nullopt;
  return std::move(**content);
}

json plugin_info(const json& registry, const std::string& name, const fs::path& folder) {
  const json entry = registry_entry(registry, name);
  auto [display_name, description] = plugin_display_text(name, read_name_file(folder));
  return json{{"name", name},
              {"display_name", std::move(display_name)},
              {"description", std::move(description)},
              {"running", entry_running(entry)},
              {"port", entry_port(entry).value_or(0)},
              {"has_server", find_plugin_entry(folder).has_value()},
              {"installed_at", entry_installed_at(entry)}};
}

}  // namespace

std::pair<std::string, std::string> plugin_display_text(
    const std::string& folder_name, const std::optional<std::string>& name_file_text) {
  if (!name_file_text || name_file_text->empty()) return {folder_name, ""};
  std::string_view text = *name_file_text;
  std::vector<std::string_view> lines;
  while (!text.empty() && lines.size() < 2) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return {trim_ws(lines[0]), lines.size() > 1 ? trim_ws(lines[1]) : std::string()};
}

Result<json> list_installed_webui_plugins(const PluginHost& host) {
  const PluginHostOptions& options = host.options;
  json plugins = json::array();
  if (!entry_exists(options.root)) return json{{"plugins", plugins}};
  const json registry = read_plugins_registry(options);
  std::error_code ec;
  fs::directory_iterator it(options.root, ec);
  if (ec) return fail(os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_error;
    if (!fs::is_directory(it->symlink_status(type_error)) || type_error) continue;
    const std::string name = path_text(it->path().filename());
    if (name.starts_with('.') || name == "registry") continue;
    plugins.push_back(plugin_info(registry, name, it->path()));
  }
  return json{{"plugins", std::move(plugins)}};
}

Result<json> get_webui_plugin_status(PluginHost& host, const std::string& name) {
  if (auto checked = check_plugin_name(name); !checked) return fail(checked.error());
  const fs::path folder = host.options.root / name;
  std::error_code ec;
  const bool installed = fs::exists(folder, ec);
  const json entry = registry_entry(read_plugins_registry(host.options), name);
  const bool has_server = installed && find_plugin_entry(folder).has_value();
  bool running = false;
  if (entry_running(entry)) {
    Result<bool> held = host.running.contains(name);
    if (!held) return fail(held.error());
    running = *held;
  }
  return json{{"name", name},
              {"installed", installed},
              {"running", running},
              {"port", entry_port(entry).value_or(0)},
              {"has_server", has_server},
              {"installed_at", entry_installed_at(entry)}};
}

json repo_list_answer(const json& reply) {
  if (const json* plugins = json_member(reply, "plugins")) return json{{"plugins", *plugins}};
  return json{{"plugins", json::array()}};
}

Result<json> list_webui_plugins_from_repo() {
  Result<json> reply = daemon_get_json("/webui-plugin/repo/list", REPO_LIST_TIMEOUT_SECS);
  if (!reply) return fail(reply.error());
  return repo_list_answer(*reply);
}

}  // namespace ruzo::plugins
