/*
 * The plug-in listing answers are assembled here. installed_plugins walks the root and calls
 * plugin_info for each folder. plugin_info combines the registry entry, the head of the folder's
 * name file, the running table's state and whether a server entry exists. plugin_status does the
 * same for one name, and the command functions turn the records into JSON through to_json. A
 * listing reads the registry once and shares it across every folder. The state is read before
 * shown_port, so the port shown follows that state.
 */
#include "plugins/plugin_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/daemon_client.h"
#include "core/fs_util.h"
#include "core/text.h"
#include "plugins/plugin_folders.h"

namespace ruzo::plugins {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t REPO_LIST_TIMEOUT_SECS = 120;

// The head of plugin-name.md, or nothing when it is missing or not a
// readable regular file. Opened non-blocking: a pipe in its place never
// holds up the listing.
std::optional<std::string> read_name_file_head(const fs::path& folder) {
  const fs::path path = folder / PLUGIN_NAME_FILE;
  // O_NONBLOCK keeps the open from waiting for a writer when a pipe sits at this path. fstat
  // checks the descriptor actually opened, so what is read is the same thing that passed the
  // check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // The buffer is sized to the bound and filled until it is full or the file ends. A file at least
  // NAME_FILE_HEAD_BYTES long therefore yields a full buffer, which plugin_display_text then cuts
  // back.
  std::string head(NAME_FILE_HEAD_BYTES, '\0');
  std::size_t filled = 0;
  while (filled < head.size()) {
    const ssize_t n = ::read(fd, head.data() + filled, head.size() - filled);
    // An interrupted read is retried. Any other read error discards the head entirely.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Shrinks the buffer to the bytes actually read, so a short file leaves no trailing zero bytes.
  head.resize(filled);
  return head;
}

// A head cut at the bound may end inside a character: that part goes.
std::string_view without_cut_character(std::string_view text) {
  // Steps back over at most three trailing continuation bytes (10xxxxxx) to reach the lead byte of
  // the last character.
  std::size_t lead = text.size();
  std::size_t continuations = 0;
  while (continuations < 3 && lead > 0 &&
         (static_cast<unsigned char>(text[lead - 1]) & 0xc0) == 0x80) {
    --lead;
    ++continuations;
  }
  // Empty text, or text made only of continuation bytes, is returned unchanged for the UTF-8 check
  // to reject.
  if (lead == 0) return text;
  const auto first = static_cast<unsigned char>(text[lead - 1]);
  // The character's length comes from its lead byte. For example, text ending in 0xe4 0xb8 gives
  // continuations 1 and length 3. Since 1 + 1 < 3, the lead byte and its continuation are dropped.
  const std::size_t length = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : first >= 0xc0 ? 2 : 1;
  if (length > 1 && continuations + 1 < length) return text.substr(0, lead - 1);
  return text;
}

// The port the page opens a plug-in's window at: a running plug-in's is the
// one its process was started with, since the registry's may have been
// changed by another process of the user since; otherwise the registry's.
std::uint16_t shown_port(RunningPlugins& running, const std::string& name, PluginState state,
                         const json& entry) {
  // Falls back to the registry's port when the table gives an error or no port for the name.
  if (state == PluginState::Running) {
    Result<std::optional<std::uint16_t>> port = running.running_port(name);
    if (port && *port) return **port;
  }
  return entry_port(entry).value_or(0);
}

InstalledPluginInfo plugin_info(RunningPlugins& running, const json& registry,
                                const std::string& name, const fs::path& folder,
                                Result<void>& failure) {
  // `failure` is set when the state cannot be read. The record is still built, as Stopped, and the
  // caller then decides whether to abort.
  const json entry = registry_entry(registry, name);
  const std::optional<std::string> head = read_name_file_head(folder);
  auto [display_name, description] =
      plugin_display_text(name, head ? std::optional<std::string_view>(*head) : std::nullopt);
  Result<PluginState> state = plugin_state(running, name, entry);
  if (!state) failure = fail(state.error());
  const PluginState now = state.value_or(PluginState::Stopped);
  return InstalledPluginInfo{
      .name = name,
      .display_name = std::move(display_name),
      .description = std::move(description),
      .state = now,
      .port = shown_port(running, name, now, entry),
      .has_server = find_plugin_entry(folder).has_value(),
      .installed_at = entry_installed_at(entry),
  };
}

}  // namespace

std::pair<std::string, std::string> plugin_display_text(std::string_view folder_name,
                                                        std::optional<std::string_view> head) {
  const std::pair<std::string, std::string> fallback{std::string(folder_name), ""};
  if (!head) return fallback;
  std::string_view text = *head;
  // A head shorter than the bound came whole from the file, so only a head at the bound can end
  // inside a character.
  if (text.size() >= NAME_FILE_HEAD_BYTES) {
    text = without_cut_character(text.substr(0, NAME_FILE_HEAD_BYTES));
  }
  // One invalid byte anywhere drops both texts to the fallback.
  if (text.empty() || !is_valid_utf8(text)) return fallback;
  std::vector<std::string_view> lines;
  // Takes at most two lines. For example, "Foo\r\nBar baz\n" gives "Foo" and "Bar baz".
  while (!text.empty() && lines.size() < 2) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    // A last line without "\n" takes the rest of the text and ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  // lines holds at least one element here, because text was non-empty when the loop began.
  return {trim_ws(lines[0]), lines.size() > 1 ? trim_ws(lines[1]) : std::string()};
}

Result<PluginState> plugin_state(RunningPlugins& running, const std::string& name,
                                 const json& registry_entry) {
  // A table entry is ignored while the registry does not record the start, so such a plug-in reads
  // Stopped.
  if (!entry_running(registry_entry)) return PluginState::Stopped;
  return running.state(name);
}

ordered_json to_json(const InstalledPluginInfo& info) {
  // ordered_json keeps insertion order, so the keys are written in byte order.
  ordered_json j = ordered_json::object();
  j["description"] = info.description;
  j["display_name"] = info.display_name;
  j["has_server"] = info.has_server;
  j["installed_at"] = info.installed_at;
  j["name"] = info.name;
  j["port"] = info.port;
  j["running"] = info.state == PluginState::Running;
  return j;
}

ordered_json to_json(const PluginStatus& status) {
  ordered_json j = ordered_json::object();
  j["has_server"] = status.has_server;
  j["installed"] = status.installed;
  j["installed_at"] = status.installed_at;
  j["name"] = status.name;
  j["port"] = status.port;
  j["running"] = status.state == PluginState::Running;
  return j;
}

Result<std::vector<InstalledPluginInfo>> installed_plugins(PluginHost& host) {
  const PluginHostOptions& options = host.options;
  std::vector<InstalledPluginInfo> plugins;
  // A root that does not exist yet gives an empty list rather than an error.
  if (!entry_exists(options.root)) return plugins;
  const json registry = read_plugins_registry(options);
  std::error_code ec;
  fs::directory_iterator it(options.root, ec);
  if (ec) return fail(os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while advancing ends the walk, and the folders gathered so far are returned.
    if (ec) break;
    std::error_code type_error;
    // symlink_status keeps a link to a folder from counting as a folder. An entry whose type
    // cannot be read is skipped.
    if (!fs::is_directory(it->symlink_status(type_error)) || type_error) continue;
    const std::string name = path_text(it->path().filename());
    if (name.starts_with('.') || name == "registry") continue;
    Result<void> failure;
    plugins.push_back(plugin_info(host.running, registry, name, it->path(), failure));
    // The first state read that fails aborts the whole listing.
    if (!failure) return fail(failure.error());
  }
  return plugins;
}

Result<PluginStatus> plugin_status(PluginHost& host, const std::string& name) {
  if (auto checked = check_plugin_name(name); !checked) return fail(checked.error());
  const fs::path folder = host.options.root / name;
  std::error_code ec;
  // An error from exists reads as not installed.
  const bool installed = fs::exists(folder, ec);
  const json entry = registry_entry(read_plugins_registry(host.options), name);
  Result<PluginState> state = plugin_state(host.running, name, entry);
  if (!state) return fail(state.error());
  return PluginStatus{
      .name = name,
      .installed = installed,
      .state = *state,
      .port = shown_port(host.running, name, *state, entry),
      .has_server = installed && find_plugin_entry(folder).has_value(),
      .installed_at = entry_installed_at(entry),
  };
}

Result<json> list_installed_webui_plugins(PluginHost& host) {
  Result<std::vector<InstalledPluginInfo>> plugins = installed_plugins(host);
  if (!plugins) return fail(plugins.error());
  json list = json::array();
  for (const InstalledPluginInfo& info : *plugins) list.push_back(json(to_json(info)));
  return json{{"plugins", std::move(list)}};
}

Result<json> get_webui_plugin_status(PluginHost& host, const std::string& name) {
  Result<PluginStatus> status = plugin_status(host, name);
  if (!status) return fail(status.error());
  return json(to_json(*status));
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
