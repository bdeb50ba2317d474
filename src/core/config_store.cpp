/*
 * Reads and writes the settings document at config_path(), and every write path fills the same
 * default members: write_config_value fills them before replacing the file, and update_config
 * fills them after the caller's edit inside update_json_file's read-modify-write. config_section
 * opens a section for editing and creates it when needed, while config_lookup only reads and never
 * changes the document. The setup, socket and cursor readers each read the file again and fall
 * back to defaults when a member is missing or has the wrong type.
 */
#include "core/config_store.h"

#include <sys/stat.h>

#include "core/json_file.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/workspace_label.h"

namespace ruzo {
namespace {

// A null document becomes an empty object in place, so an edit can start from a default json; any
// other non-object type fails, and nothing is written.
Result<void> require_object_document(json& doc) {
  if (doc.is_null()) doc = json::object();
  if (!doc.is_object()) return fail("config.json does not hold a JSON object");
  return {};
}

// The members every written document carries; `vision` is always on because
// the daemon's model settings rely on it.
Result<void> fill_defaults(json& doc) {
  // contains() checks only that a member is present, so a present member of another type is kept
  // as it is, except llm, which config_section rejects unless it is an object or null.
  if (auto root = require_object_document(doc); !root) return root;
  if (!doc.contains("cursor")) doc["cursor"] = json::object();
  if (!doc.contains("setup")) doc["setup"] = json{{"completed", false}};
  if (!doc.contains("llm")) doc["llm"] = json::object();
  auto llm = config_section(doc, "llm");
  if (!llm) return fail(llm.error());
  (**llm)["vision"] = true;
  if (!doc.contains("agent")) doc["agent"] = json{{"mode", "dsh"}};
  return {};
}

}  // namespace

std::string config_path() {
  return home_base_text() + "/.ruzo-vuzuz/config.json";
}

json read_config_value() {
  return read_json_file(config_path());
}

Result<void> write_config_value(json doc) {
  if (auto filled = fill_defaults(doc); !filled) return filled;
  return write_json_file(config_path(), doc);
}

Result<void> update_config(const std::function<Result<void>(json&)>& edit) {
  return update_json_file(config_path(), [&edit](json& doc) -> Result<void> {
    if (auto edited = edit(doc); !edited) return edited;
    return fill_defaults(doc);
  });
}

Result<json*> config_section(json& doc, std::string_view key) {
  // doc[key] inserts the member when it is absent, so a successful call always leaves the section
  // in the document.
  if (auto root = require_object_document(doc); !root) return fail(root.error());
  json& section = doc[std::string(key)];
  if (section.is_null()) section = json::object();
  if (!section.is_object())
    return fail("config section `" + std::string(key) + "` is not an object");
  return &section;
}

const json* config_lookup(const json& doc, std::string_view section, std::string_view key) {
  const json* s = json_member(doc, section);
  if (s == nullptr) return nullptr;
  return json_member(*s, key);
}

bool is_setup_completed() {
  struct stat st {};
  // A file that cannot be stat'ed counts as not set up, and it is not read at all.
  if (::stat(config_path().c_str(), &st) != 0) return false;
  const json doc = read_config_value();
  const json* completed = config_lookup(doc, "setup", "completed");
  // Only a JSON true counts; a string "true" or the number 1 gives false.
  return completed != nullptr && completed->is_boolean() && completed->get<bool>();
}

SocketSection read_socket_section() {
  json doc = read_config_value();
  SocketSection socket;
  socket.host = DEFAULT_SOCKET_HOST;
  socket.port = DEFAULT_SOCKET_PORT;
  if (const json* host = config_lookup(doc, "socket", "host"); host && host->is_string()) {
    socket.host = host->get<std::string>();
  }
  // Only a real port counts; 70000 must not wrap around to some other port.
  if (const json* section = json_member(doc, "socket")) {
    if (auto port = json_u64(*section, "port"); port && *port >= 1 && *port <= 65535) {
      socket.port = static_cast<uint16_t>(*port);
    }
  }
  if (const json* token = config_lookup(doc, "socket", "token"); token && token->is_string()) {
    socket.token = token->get<std::string>();
  }
  return socket;
}

std::string cursor_workspace_from_config() {
  const json doc = read_config_value();
  const json* workspace = config_lookup(doc, "cursor", "workspace");
  if (workspace == nullptr || !workspace->is_string()) return {};
  return workspace->get<std::string>();
}

Result<WorkspaceInfo> set_cursor_workspace(std::string_view workspace) {
  // The trimmed text is both what gets stored and what the label is built from.
  std::string trimmed = trim_ws(workspace);
  auto saved = update_config([&trimmed](json& doc) -> Result<void> {
    auto cursor = config_section(doc, "cursor");
    if (!cursor) return fail(cursor.error());
    (**cursor)["workspace"] = trimmed;
    return {};
  });
  if (!saved) return fail(saved.error());
  // The info is returned only after the save has succeeded; a failed save returns its error and no
  // label.
  return WorkspaceInfo{trimmed, workspace_label(trimmed)};
}

WorkspaceInfo get_cursor_workspace() {
  // A missing or non-string workspace gives "", and the label is then built from the empty text.
  std::string workspace = cursor_workspace_from_config();
  std::string label = workspace_label(workspace);
  return WorkspaceInfo{std::move(workspace), std::move(label)};
}

}  // namespace ruzo
