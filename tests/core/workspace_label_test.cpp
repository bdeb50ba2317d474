/*
 * Checks workspace_label: it trims the path and returns its last component for either slash kind,
 * skipping a trailing separator or a trailing "."; a blank path gets a fixed placeholder text.
 * Roots, drive letters, UNC shares, paths ending in "..", and bytes that are not UTF-8 come back
 * whole.
 */
#include "core/workspace_label.h"

#include <gtest/gtest.h>

namespace ruzo {
namespace {

TEST(WorkspaceLabel, LastComponentOfTheTrimmedPath) {
  struct Case {
    const char* path;
    const char* label;
  };
  const Case cases[] = {
      {"", "选择工作区"},
      {"   \t ", "选择工作区"},
      {"D:\\proj\\demo", "demo"},
      {"  D:\\proj\\demo\\  ", "demo"},
      {"D:\\", "D:\\"},
      {"D:", "D:"},
      {"/home/ann/work/proj", "proj"},
      {"/home/ann/work/proj/", "proj"},
      {"/", "/"},
      {"proj", "proj"},
      {"a/b/..", "a/b/.."},
      {"..", ".."},
      {".", "."},
      {"a/b/.", "b"},
      {"C:\\mixed/style\\name", "name"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\server\\share\\team", "team"},
      {"/home/ann/工作区", "工作区"},
      {"/tmp/\xFF", "/tmp/\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(workspace_label(c.path), c.label) << c.path;
}

}  // namespace
}  // namespace ruzo
