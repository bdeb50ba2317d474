#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "desktop/types.h"

namespace ruzo::desktop {

// Glob over a whole text: `*` is any run of characters, the empty run
// included; everything else matches itself, case-sensitively.
bool glob_match(std::string_view pattern, std::string_view text);

// One grant of a built-in operation: for which pages and which windows.
struct PermissionEntry {
  bool local_only = true;
  std::vector<std::string> windows;   // label globs
  std::vector<std::string> webviews;  // web-view label globs
};

// The resolved table: built-in operation name ("window:set_size") to the
// entries granting it. Read-only once built, so it is shared between
// threads without a lock.
class PermissionTable {
 public:
  PermissionTable() = default;
  explicit PermissionTable(std::map<std::string, std::vector<PermissionEntry>> entries);

  const std::map<std::string, std::vector<PermissionEntry>>& entries() const { return m_entries; }
  std::size_t command_count() const { return m_entries.size(); }
  std::size_t entry_count() const;

  // The decision on one call of a page. Built-in operations (names with a
  // ':') need an entry; program commands pass for local pages and are
  // looked up (and so refused) for remote ones. The refusal text is
  // "Command {name} not allowed by ACL".
  Result<void> check(std::string_view name, std::string_view window_label, PageKind page) const;

 private:
  std::map<std::string, std::vector<PermissionEntry>> m_entries;
};

bool is_builtin_command(std::string_view name);
std::string not_allowed_text(std::string_view name);

}  // namespace ruzo::desktop
