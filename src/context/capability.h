#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "desktop/permissions.h"

namespace ruzo::context {

// A capability as declared: which windows, which permissions (module
// default sets "<module>:default" or single operations "<module>:allow-<op>"),
// local pages only.
struct Capability {
  std::string identifier;
  bool local_only = true;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};

// The framework's permission manifests: each module's default set.
using PermissionManifests = std::map<std::string, std::vector<std::string>>;

const Capability& default_capability();
const PermissionManifests& permission_manifests();

// Resolves a capability against the manifests into the permission table;
// fails on an unknown permission or a pattern that does not parse.
Result<desktop::PermissionTable> resolve_capability(const Capability& capability,
                                                    const PermissionManifests& manifests);

// The decision for one call with the program's resolved table: nothing, or
// "Command {} not allowed by ACL". Any thread.
Result<void> check_permission(std::string_view name, std::string_view window_label,
                              desktop::PageKind page);

}  // namespace ruzo::context
