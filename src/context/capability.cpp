/*
 * Declares the permission manifests and the default capability, and resolves the capability into a
 * table that maps each granted operation to the windows allowed to call it. make_manifests gives
 * each module its default operations as "module:op", and "core" lists other modules' defaults
 * instead. expand turns "module:default" into those operations, following nested defaults, and
 * turns "module:allow-x-y" into "module:x_y". resolve_capability checks the window patterns and
 * gathers one entry per granting permission for each operation. The manifests, the capability and
 * check_permission's table are each built once on first use and then shared read-only.
 */
#include "context/capability.h"

#include <mutex>

namespace ruzo::context {
namespace {

std::vector<std::string> with_module(const std::string& module,
                                     std::initializer_list<const char*> ops) {
  std::vector<std::string> out;
  // For example, module "event" with op "emit" gives "event:emit".
  for (const char* op : ops) out.push_back(module + ":" + op);
  return out;
}

PermissionManifests make_manifests() {
  PermissionManifests m;
  m["app"] = with_module(
      "app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
              "supports_multiple_windows", "framework_version", "version"});
  m["event"] = with_module("event", {"emit", "emit_to", "listen", "unlisten"});
  m["image"] = with_module("image", {"from_bytes", "from_path", "new", "rgba", "size"});
  m["menu"] = with_module("menu", {"append",
                                   "create_default",
                                   "get",
                                   "insert",
                                   "is_checked",
                                   "is_enabled",
                                   "items",
                                   "new",
                                   "popup",
                                   "prepend",
                                   "remove",
                                   "remove_at",
                                   "set_accelerator",
                                   "set_as_app_menu",
                                   "set_as_help_menu_for_nsapp",
                                   "set_as_window_menu",
                                   "set_as_windows_menu_for_nsapp",
                                   "set_checked",
                                   "set_enabled",
                                   "set_icon",
                                   "set_text",
                                   "text"});
  m["path"] = with_module("path", {"basename", "dirname", "extname", "is_absolute", "join",
                                   "normalize", "resolve", "resolve_directory"});
  m["resources"] = with_module("resources", {"close"});
  m["tray"] =
      with_module("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                           "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                           "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
  m["webview"] = with_module("webview", {"get_all_webviews", "internal_toggle_devtools",
                                         "webview_position", "webview_size"});
  // The window module's default set reads state only (plus the internal
  // maximise toggle); moving, resizing and dragging are granted singly.
  m["window"] = with_module(
      "window",
      {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
       "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
       "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
       "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
       "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
       "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
       "scale_factor",       "scene_identifier",   "theme",           "title"});
  m["dialog"] = with_module("dialog", {"message", "open", "save"});
  // The shell module has an empty default set, so "shell:default" grants nothing.
  // "shell:allow-open" resolves without consulting this table.
  m["shell"] = {};
  // "core" groups the nine core modules' default sets.
  std::vector<std::string> core;
  for (const char* module :
       {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"}) {
    // Each of these ends in ":default", which expand follows one level deeper; "core:default"
    // yields the union of the nine sets, duplicates kept.
    core.push_back(std::string(module) + ":default");
  }
  m["core"] = core;
  return m;
}

Capability make_default_capability() {
  return Capability{
      .identifier = "default",
      .local_only = true,
      .windows = {"companion", "draw-overlay", "dsh-web", "entry", "zova-ui-plugin-*", "log-viewer",
                  "settings", "task-toast-*", "vivi-portal"},
      .permissions = {"core:default", "event:default", "tray:default", "window:default",
                      "window:allow-set-position", "window:allow-set-size",
                      "window:allow-start-dragging", "dialog:default", "shell:allow-open"},
  };
}

// Expands one permission into the operations it grants.
Result<std::vector<std::string>> expand(const std::string& permission,
                                        const PermissionManifests& manifests, int depth) {
  // Depth starts at 0 and rises by one per nested default, allowing five levels. Defaults that
  // refer to each other fail here instead of recursing forever.
  if (depth > 4) return fail("permission sets nest too deep: " + permission);
  auto colon = permission.find(':');
  if (colon == std::string::npos) return fail("invalid permission: " + permission);
  // The permission is split at the first colon, so only the module part is free of colons.
  std::string module = permission.substr(0, colon), rest = permission.substr(colon + 1);
  if (rest == "default") {
    auto it = manifests.find(module);
    if (it == manifests.end()) return fail("unknown permission: " + permission);
    std::vector<std::string> out;
    // Items that do not end in ":default" are copied as they are, without checking that they name
    // an existing operation.
    for (const auto& item : it->second) {
      if (item.ends_with(":default")) {
        auto nested = expand(item, manifests, depth + 1);
        if (!nested) return nested;
        out.insert(out.end(), nested->begin(), nested->end());
      } else {
        out.push_back(item);
      }
    }
    return out;
  }
  // For example, "window:allow-start-dragging" gives "window:start_dragging". The module is not
  // looked up in the manifests, and a bare "allow-" with nothing after it falls through to the
  // failure.
  if (rest.starts_with("allow-") && rest.size() > 6) {
    std::string op = rest.substr(6);
    for (char& c : op) {
      if (c == '-') c = '_';
    }
    return std::vector<std::string>{module + ":" + op};
  }
  return fail("unknown permission: " + permission);
}

bool pattern_parses(const std::string& pattern) {
  if (pattern.empty()) return false;
  for (char c : pattern) {
    // Letters, digits and "-_/:*" only, so "task-toast-*" passes, while a space or a "." fails the
    // whole capability.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '/' || c == ':' || c == '*';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

const Capability& default_capability() {
  // A function-local static is built once on first call, and C++ makes that first initialisation
  // thread-safe.
  static const Capability capability = make_default_capability();
  return capability;
}

const PermissionManifests& permission_manifests() {
  static const PermissionManifests manifests = make_manifests();
  return manifests;
}

Result<desktop::PermissionTable> resolve_capability(const Capability& capability,
                                                    const PermissionManifests& manifests) {
  for (const auto& pattern : capability.windows) {
    if (!pattern_parses(pattern)) return fail("invalid window pattern: " + pattern);
  }
  std::map<std::string, std::vector<desktop::PermissionEntry>> entries;
  for (const auto& permission : capability.permissions) {
    auto ops = expand(permission, manifests, 0);
    if (!ops) return fail(ops.error());
    for (const auto& op : *ops) {
      // Every entry carries the capability's local_only flag and its full window list; the third
      // field is left empty.
      entries[op].push_back(
          desktop::PermissionEntry{capability.local_only, capability.windows, {}});
    }
  }
  return desktop::PermissionTable(std::move(entries));
}

Result<void> check_permission(std::string_view name, std::string_view window_label,
                              desktop::PageKind page) {
  // The result is resolved once on first call and kept even when it is a failure, in which case
  // every later check returns the same error text.
  static const Result<desktop::PermissionTable> table =
      resolve_capability(default_capability(), permission_manifests());
  if (!table) return fail(table.error());
  return table->check(name, window_label, page);
}

}  // namespace ruzo::context
