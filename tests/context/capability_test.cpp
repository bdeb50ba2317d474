/*
 * Checks the default capability resolved against the permission manifests into a table of commands
 * and entries, then check_permission's verdict for a command, a window label and a page kind. It
 * also checks that a capability with an unknown permission, a bad window pattern or an unprefixed
 * permission fails to resolve.
 */
#include "context/capability.h"

#include <gtest/gtest.h>

namespace ruzo::context {
namespace {

using desktop::PageKind;

TEST(DefaultCapability, ResolvesTo99CommandsAnd143Entries) {
  auto table = resolve_capability(default_capability(), permission_manifests());
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(table->command_count(), 99u);
  EXPECT_EQ(table->entry_count(), 143u);
  // Adds up the window patterns of every entry; each entry must also be local-only.
  std::size_t patterns = 0;
  for (const auto& [name, entries] : table->entries()) {
    for (const auto& e : entries) {
      EXPECT_TRUE(e.local_only) << name;
      patterns += e.windows.size();
    }
  }
  EXPECT_EQ(patterns, 1287u);
  // Some commands have more than one entry, which is why the 143 entries exceed the 99 commands.
  EXPECT_EQ(table->entries().at("event:listen").size(), 2u);
  EXPECT_EQ(table->entries().at("window:set_size").size(), 1u);
}

TEST(CheckPermission, DecisionTable) {
  struct Case {
    const char* name;
    const char* label;
    PageKind page;
    bool allowed;
  };
  // Labels match exactly and by case ("Companion" is refused). The "task-toast-" pattern also
  // accepts the bare prefix. A remote page is refused every command, whatever its label.
  const Case cases[] = {
      // Program commands: every local page, no remote page.
      {"get_dual_machine_config", "capture-preview", PageKind::Local, true},
      {"get_service_status", "entry", PageKind::Local, true},
      {"get_service_status", "zova-ui-plugin-1a2b", PageKind::Remote, false},
      {"get_service_status", "dsh-web", PageKind::Remote, false},
      {"open_external_url", "vivi-portal", PageKind::Remote, false},
      // Built-ins by label.
      {"window:set_size", "companion", PageKind::Local, true},
      {"window:set_position", "companion", PageKind::Local, true},
      {"window:start_dragging", "companion", PageKind::Local, true},
      {"window:outer_position", "companion", PageKind::Local, true},
      {"window:available_monitors", "companion", PageKind::Local, true},
      {"event:listen", "log-viewer", PageKind::Local, true},
      {"event:unlisten", "draw-overlay", PageKind::Local, true},
      {"dialog:open", "settings", PageKind::Local, true},
      {"shell:open", "entry", PageKind::Local, true},
      {"event:listen", "task-toast-", PageKind::Local, true},
      {"event:listen", "task-toast-12", PageKind::Local, true},
      {"event:listen", "Companion", PageKind::Local, false},
      {"event:listen", "capture-preview", PageKind::Local, false},
      {"window:scale_factor", "capture-preview", PageKind::Local, false},
      {"event:listen", "dsh-web", PageKind::Remote, false},
      {"window:set_size", "zova-ui-plugin-1", PageKind::Remote, false},
      // Refused for every window.
      {"window:close", "task-toast-1", PageKind::Local, false},
      {"window:close", "entry", PageKind::Local, false},
      {"window:set_ignore_cursor_events", "task-toast-1", PageKind::Local, false},
      {"window:set_ignore_cursor_events", "draw-overlay", PageKind::Local, false},
      {"window:set_always_on_top", "companion", PageKind::Local, false},
      {"window:show", "companion", PageKind::Local, false},
      {"window:hide", "settings", PageKind::Local, false},
      {"window:set_focus", "entry", PageKind::Local, false},
      {"window:create", "settings", PageKind::Local, false},
      {"webview:create_webview", "settings", PageKind::Local, false},
  };
  for (const auto& c : cases) {
    auto r = check_permission(c.name, c.label, c.page);
    EXPECT_EQ(static_cast<bool>(r), c.allowed) << c.name << " in " << c.label;
    // The error text is checked only when the refusal was expected and happened; a wrong verdict
    // is already reported by the previous check.
    if (!c.allowed && !r) {
      EXPECT_EQ(r.error(), std::string("Command ") + c.name + " not allowed by ACL");
    }
  }
}

TEST(ResolveCapability, RefusesUnknownPermissionsAndBadPatterns) {
  const Capability bad_permission{"x", true, {"entry"}, {"window:default", "nonsense:default"}};
  const Capability bad_pattern{"x", true, {"entry", "bad label"}, {"window:default"}};
  const Capability no_module{"x", true, {"entry"}, {"default"}};
  for (const auto& c : {bad_permission, bad_pattern, no_module}) {
    EXPECT_FALSE(resolve_capability(c, permission_manifests()));
  }
}

}  // namespace
}  // namespace ruzo::context
