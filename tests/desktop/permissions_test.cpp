/*
 * Checks the glob matcher and the permission table that decide which commands a page may call. The
 * glob cases show that a pattern must cover the whole label, that matching is case-sensitive, and
 * that "*" may match nothing. The table cases show that commands are allowed or refused by the
 * page's kind and label.
 */
#include "desktop/permissions.h"

#include <gtest/gtest.h>

namespace ruzo::desktop {
namespace {

TEST(GlobMatch, MatchesWholeLabel) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"task-toast-*", "task-toast-1", true},
      {"task-toast-*", "task-toast-", true},
      {"task-toast-*", "task-toast", false},
      {"task-toast-*", "xtask-toast-1", false},
      {"companion", "companion", true},
      {"companion", "Companion", false},
      {"companion", "companion2", false},
      {"zova-ui-plugin-*", "zova-ui-plugin-3fa9", true},
      {"*", "", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(PermissionTable, ProgramCommandsOpenToLocalPagesOnly) {
  PermissionTable table({{"window:set_size", {PermissionEntry{true, {"companion"}, {}}}}});
  // get_service_status is allowed for any label on a local page and refused on a remote one. It
  // gets the same ACL message as a command the table does not allow.
  EXPECT_TRUE(table.check("get_service_status", "anything", PageKind::Local));
  EXPECT_EQ(table.check("get_service_status", "zova-ui-plugin-1", PageKind::Remote).error(),
            "Command get_service_status not allowed by ACL");
  EXPECT_TRUE(table.check("window:set_size", "companion", PageKind::Local));
  EXPECT_FALSE(table.check("window:set_size", "companion", PageKind::Remote));
  // window:close has no entry in the table, so it is refused even for a local page whose label the
  // table names.
  EXPECT_EQ(table.check("window:close", "companion", PageKind::Local).error(),
            "Command window:close not allowed by ACL");
}

}  // namespace
}  // namespace ruzo::desktop
