#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json_util.h"
#include "core/records.h"
#include "core/result.h"

namespace ruzo {

// The user's settings file {home}/.ruzo-vuzuz/config.json (HOME, else
// USERPROFILE, else "~"; never ZOVA_AGENT_HOME). No state is kept: every call
// resolves the path and reads the file again. All functions: any thread, but
// not the GTK thread (they touch the disk and may wait for the file's lock).

inline constexpr const char* DEFAULT_SOCKET_HOST = "127.0.0.1";
inline constexpr uint16_t DEFAULT_SOCKET_PORT = 18765;

std::string config_path();

// The whole document, whatever JSON type it holds; {} when missing or broken.
json read_config_value();

// Fills the defaults (cursor {}, setup {completed:false}, llm {}, agent
// {mode:"dsh"} where absent; llm.vision = true always) and replaces the file
// with `doc`. Fails with an OS error text, or when the document (or llm) is
// neither an object nor null; the file is then unchanged.
Result<void> write_config_value(json doc);

// The locked read-modify-write every settings command uses: the edit sees the
// current document, defaults are filled after it, and the file is replaced
// atomically. Two threads saving different sections never lose either. A JSON
// type error thrown by the edit (a section that is not an object) fails the
// call and leaves the file unchanged.
Result<void> update_config(const std::function<Result<void>(json&)>& edit);
template <class Edit>
requires std::is_void_v<std::invoke_result_t<Edit&, json&>> Result<void> update_config(
    Edit&& edit) {
  return update_config(std::function<Result<void>(json&)>([&edit](json& doc) -> Result<void> {
    edit(doc);
    return {};
  }));
}

// The object member `key` of `doc`, created as {} when absent or null; fails
// with "config section `{key}` is not an object" otherwise (also when `doc`
// itself is not an object or null).
Result<json*> config_section(json& doc, std::string_view key);

// `key` of section `section`, or nullptr when the document or section is not
// an object or lacks it.
const json* config_lookup(const json& doc, std::string_view section, std::string_view key);

bool is_setup_completed();
SocketSection read_socket_section();
std::string cursor_workspace_from_config();

// Commands `set_cursor_workspace` / `get_cursor_workspace`.
Result<WorkspaceInfo> set_cursor_workspace(std::string_view workspace);
WorkspaceInfo get_cursor_workspace();

}  // namespace ruzo
