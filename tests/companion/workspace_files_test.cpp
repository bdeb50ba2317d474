/*
 * Checks the workspace file functions: listing one folder, searching files for a mention, walking
 * files for the log, and reading one file's text, all kept inside the configured workspace. Each
 * test builds a tree with FileFixture, with the workspace at fx.ws() and other folders beside it
 * under fx.root(), then compares returned entries or exact error texts. set_workspace changes the
 * configured text, and calls after it see the new value. names_of and rels_of flatten results to
 * strings, so a whole listing, including its order, is checked in one comparison.
 */
#include "companion/workspace_files.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "companion/confined_files.h"
#include "file_fixture.h"

namespace ruzo::companion {
namespace {

using namespace std::string_literals;

using testing::FileFixture;

// The OS text that follows the resolve-failure prefixes in the errors expected below.
const std::string NO_SUCH_FILE = "No such file or directory (os error 2)";

// A folder gets a trailing "/" so kind and name are checked together: the folder "src" reads
// "src/" and the file "top.md" stays "top.md".
std::vector<std::string> names_of(const std::vector<WorkspaceDirEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.rel + (e.is_dir ? "/" : ""));
  return names;
}

// Keeps the order of the hits, so comparing these strings also checks the walk's order.
std::vector<std::string> rels_of(const std::vector<WorkspaceFileHit>& hits) {
  std::vector<std::string> rels;
  for (const auto& h : hits) rels.push_back(h.rel);
  return rels;
}

// A workspace made only of whitespace (ideographic space included) counts as unset: the three
// listings succeed empty and only the read fails. A text naming nothing, or naming a plain file,
// makes all four calls fail. The folder listing and the read share one text, while the mention and
// log listings share "workspace not found".
TEST(WorkspaceFiles, BlankOrMissingWorkspace) {
  FileFixture fx;
  struct Case {
    std::string workspace;
    bool listings_empty;  // else the missing-folder texts
  };
  const Case cases[] = {
      {"", true},
      {" \t\u3000 ", true},
      {(fx.root() / "gone").string(), false},
      {(fx.root() / "plain-file").string(), false},
      // The text before the NUL names the workspace folder; the whole text
      // names no folder.
      {fx.ws().string() + "\0-gone"s, false},
  };
  // Created after the cases array only computed its path, and before the loop uses it.
  fx.file(fx.root() / "plain-file");
  for (const auto& c : cases) {
    fx.set_workspace(c.workspace);
    auto dir = list_workspace_dir_entries("");
    auto mention = list_workspace_mention_files("a", std::nullopt);
    auto log = list_workspace_files_for_log(std::nullopt);
    // The read fails in every case, so it is asserted before the branch.
    auto read = read_workspace_file_content("a.ts", std::nullopt);
    ASSERT_FALSE(read.has_value()) << c.workspace;
    if (c.listings_empty) {
      ASSERT_TRUE(dir && mention && log) << c.workspace;
      EXPECT_TRUE(dir->empty() && mention->empty() && log->empty());
      EXPECT_EQ(read.error(), "未设置工作区");
    } else {
      EXPECT_EQ(dir.error(), "工作区不存在");
      EXPECT_EQ(mention.error(), "workspace not found");
      EXPECT_EQ(log.error(), "workspace not found");
      EXPECT_EQ(read.error(), "工作区不存在");
    }
  }
}

// Where a relPath leads: the workspace itself, a folder in it, or refused.
TEST(WorkspaceFiles, FolderListingStaysInsideTheWorkspace) {
  FileFixture fx;
  fx.file(fx.ws() / "top.md");
  fx.file(fx.ws() / "src" / "main.ts");
  fx.file(fx.ws() / "sub" / "inner.txt");
  fx.file(fx.root() / "ws2" / "secret.md");
  fx.file(fx.root() / "outside" / "secret.md");
  // out-link shows up in the workspace listing but points outside, so listing through it is
  // refused.
  fx.link(fx.root() / "outside", fx.ws() / "out-link");
  // in-link resolves to src, which is inside, so it lists src's own entries.
  fx.link(fx.ws() / "src", fx.ws() / "sub" / "in-link");
  fx.file(fx.ws() / "etc" / "inside.md");

  // Folders come before files, and a link to a folder is shown as a folder.
  const std::vector<std::string> root = {"etc/", "out-link/", "src/", "sub/", "top.md"};
  struct Case {
    std::string rel;
    std::vector<std::string> listed;
    std::string error;
  };
  // Leading and repeated "/" are dropped, surrounding whitespace is trimmed, and ".." steps are
  // applied to the text. "/usr/../missing" therefore comes down to "missing" inside the workspace.
  // Climbing above the workspace, or reaching it through a link, is refused, while a name that
  // does not exist fails to resolve.
  const Case cases[] = {
      {"", root, ""},
      {"/", root, ""},
      {"sub/..", root, ""},
      {"./src/..", root, ""},
      {"src", {"src/main.ts"}, ""},
      {"/src", {"src/main.ts"}, ""},
      {"  src \n", {"src/main.ts"}, ""},
      {"//src/", {"src/main.ts"}, ""},
      // A link that stays inside lists its canonical folder.
      {"sub/in-link", {"src/main.ts"}, ""},
      // An absolute path is taken from the workspace, never from the root.
      {"/etc", {"etc/inside.md"}, ""},
      {"..", {}, "路径超出工作区"},
      {"../ws2", {}, "路径超出工作区"},
      {"sub/../../outside", {}, "路径超出工作区"},
      {"out-link", {}, "路径超出工作区"},
      {"missing", {}, "无法解析目录: " + NO_SUCH_FILE},
      {"/usr/../missing", {}, "无法解析目录: " + NO_SUCH_FILE},
      // A backslash is an ordinary byte of a name here.
      {"\\src", {}, "无法解析目录: " + NO_SUCH_FILE},
      {"top.md", {}, "不是目录"},
      {"src\0/.."s, {}, "无法解析目录: " + NO_SUCH_FILE},
  };
  // An empty expected error means the listing must succeed with exactly the given names.
  for (const auto& c : cases) {
    auto listed = list_workspace_dir_entries(c.rel);
    if (c.error.empty()) {
      ASSERT_TRUE(listed.has_value()) << c.rel << ": " << listed.error();
      EXPECT_EQ(names_of(*listed), c.listed) << c.rel;
    } else {
      ASSERT_FALSE(listed.has_value()) << c.rel;
      EXPECT_EQ(listed.error(), c.error) << c.rel;
    }
  }
}

// A link to a sibling whose name starts with the workspace's name is still outside, for both
// listing and reading.
TEST(WorkspaceFiles, SiblingFolderSharingThePrefixIsOutside) {
  FileFixture fx;
  fx.file(fx.root() / "ws2" / "a.md");
  fx.file(fx.root() / "ws" / "b.md");
  fx.link(fx.root() / "ws2", fx.ws() / "to-ws2");
  auto listed = list_workspace_dir_entries("to-ws2");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), "路径超出工作区");
  auto read = read_workspace_file_content("to-ws2/a.md", std::nullopt);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "路径超出工作区");

  // is_within compares whole path components, not string prefixes: "/ws2" starts with "/ws" but is
  // not inside it, while "/" contains every path.
  EXPECT_TRUE(is_within("/ws", "/ws"));
  EXPECT_TRUE(is_within("/ws", "/ws/a"));
  EXPECT_FALSE(is_within("/ws", "/ws2"));
  EXPECT_FALSE(is_within("/ws", "/"));
  EXPECT_TRUE(is_within("/", "/ws2"));
}

// Only ASCII letters differ by case here, so each group sorts case-insensitively: "A" before "b"
// and "a.txt" before "B.md". Names starting with non-ASCII bytes ("ÉCOLE", "é.md") come last in
// their group.
TEST(WorkspaceFiles, FolderListingOrderAndWhatItLeavesOut) {
  FileFixture fx;
  for (const char* dir :
       {"b", "A", "node_modules2", "Node_Modules", "node_modules", ".github", "Build", "ÉCOLE"}) {
    fx.folder(fx.ws() / "lib" / dir);
  }
  for (const char* file : {"B.md", "a.txt", ".env", "é.md", "f.md", "e.md", "Makefile"}) {
    fx.file(fx.ws() / "lib" / file);
  }
  fx.link(fx.ws() / "lib" / "nowhere", fx.ws() / "lib" / "broken");
  fx.link(fx.ws() / "lib" / "a.txt", fx.ws() / "lib" / "c-link.md");
  fx.fifo(fx.ws() / "lib" / "pipe.md");

  // Left out: dot-names, "node_modules" in either case, "Build", the broken link and the FIFO.
  // "node_modules2" stays, and the link to a file is listed as a file.
  auto listed = list_workspace_dir_entries("lib");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  const std::vector<std::string> expected = {
      "lib/A/",        "lib/b/",   "lib/node_modules2/", "lib/ÉCOLE/",   "lib/a.txt", "lib/B.md",
      "lib/c-link.md", "lib/e.md", "lib/f.md",           "lib/Makefile", "lib/é.md"};
  EXPECT_EQ(names_of(*listed), expected);
  // name is the bare entry name, while rel carries the folder prefix.
  EXPECT_EQ((*listed)[0].name, "A");
}

// Names equal under lower-casing keep the order the system listed them in.
TEST(WorkspaceFiles, FolderListingIsStableForEqualKeys) {
  FileFixture fx;
  const std::vector<std::string> names = {"X.txt", "x.txt", "X.TXT", "x.TXT", "Ä.md", "ä.md"};
  for (const auto& name : names) fx.file(fx.ws() / name);
  // list_folder supplies the system's own order, which the expected lists copy.
  auto system = list_folder(fx.ws().string());
  ASSERT_TRUE(system.has_value());
  std::vector<std::string> expected_x;
  std::vector<std::string> expected_dz;
  // The X names go to one group and the two A-umlaut names to the other, each in system order.
  for (const auto& listed : *system) {
    (listed.name.front() == 'X' || listed.name.front() == 'x' ? expected_x : expected_dz)
        .push_back(listed.name);
  }
  auto listed = list_workspace_dir_entries("");
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> got;
  for (const auto& e : *listed) got.push_back(e.name);
  // The ASCII group comes first and the non-ASCII group after it; inside each group the listing
  // must keep the system order.
  std::vector<std::string> expected = expected_x;
  expected.insert(expected.end(), expected_dz.begin(), expected_dz.end());
  EXPECT_EQ(got, expected);
}

// The walk lists files only, sorted by raw bytes, so ".github/ci.yml", "LOGO.PNG" and "Z.ts" come
// before "a.ts". Unlike the folder listing, it does enter ".github". It leaves out Makefile, .env,
// photo.bmp, the FIFO, and everything under node_modules and Target. A backslash stays part of a
// file name.
TEST(WorkspaceFiles, WalkOrderAndWhatItLists) {
  FileFixture fx;
  fx.file(fx.ws() / "lib" / "x.ts");
  fx.file(fx.ws() / "Z.ts");
  fx.file(fx.ws() / "a.ts");
  fx.file(fx.ws() / "Makefile");
  fx.file(fx.ws() / ".env");
  fx.file(fx.ws() / "photo.bmp");
  fx.file(fx.ws() / "types.d.ts");
  fx.file(fx.ws() / "LOGO.PNG");
  fx.file(fx.ws() / "index.D.TS");
  fx.file(fx.ws() / ".github" / "ci.yml");
  fx.file(fx.ws() / "node_modules" / "dep.js");
  fx.file(fx.ws() / "Target" / "out.rs");
  fx.file(fx.ws() / "back\\slash.md");
  fx.fifo(fx.ws() / "pipe.ts");

  auto files = list_workspace_files_for_log(std::nullopt);
  ASSERT_TRUE(files.has_value()) << files.error();
  const std::vector<std::string> expected = {".github/ci.yml", "LOGO.PNG",       "Z.ts",
                                             "a.ts",           "back\\slash.md", "index.D.TS",
                                             "lib/x.ts",       "types.d.ts"};
  EXPECT_EQ(rels_of(*files), expected);
  ASSERT_FALSE(files->empty());
  // path is the workspace text, then "/", then rel.
  EXPECT_EQ(files->front().path, fx.ws().string() + "/.github/ci.yml");

  // The configured text is kept as it is; a trailing "/" is not doubled.
  fx.set_workspace("  " + fx.ws().string() + "/ ");
  // "x.ts" matches only lib/x.ts; the path still has a single "/" before lib.
  auto again = list_workspace_mention_files("x.ts", std::nullopt);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].path, fx.ws().string() + "/lib/x.ts");
}

// One file at each depth from zero to nine levels below the workspace. Only d0 to d8 are found,
// and d8 sorts last because "n/..." comes after "d..." in byte order.
TEST(WorkspaceFiles, WalkGoesNineLevelsDeep) {
  FileFixture fx;
  std::filesystem::path folder = fx.ws();
  for (int depth = 0; depth <= 9; ++depth) {
    fx.file(folder / ("d" + std::to_string(depth) + ".ts"));
    folder /= "n";
  }
  auto files = list_workspace_files_for_log(std::nullopt);
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 9u);
  EXPECT_EQ(files->back().rel, "n/n/n/n/n/n/n/n/d8.ts");
}

// 400 files under "many" make the count caps visible.
TEST(WorkspaceFiles, WalkQueryAndLimits) {
  FileFixture fx;
  fx.file(fx.ws() / "src" / "main.ts");
  fx.file(fx.ws() / "src" / "Main.test.ts");
  fx.file(fx.ws() / "docs" / "中文说明.md");
  fx.file(fx.ws() / "docs" / "ÄRGER.md");
  for (int i = 0; i < 400; ++i)
    fx.file(fx.ws() / "many" / ("f" + std::to_string(1000 + i) + ".ts"));

  struct QueryCase {
    std::string query;
    std::vector<std::string> found;
  };
  // A query is trimmed and matched against the whole rel, folders included, with ASCII letters
  // folded, so "SRC/Main" matches both src files. Results come in byte order, with "Main" before
  // "main". A backslash is not treated as "/".
  const QueryCase queries[] = {
      {"SRC/Main", {"src/Main.test.ts", "src/main.ts"}},
      {"  main.TS ", {"src/main.ts"}},
      {"说明", {"docs/中文说明.md"}},
      {"ärger", {}},  // only ASCII letters match without regard to case
      {"ÄRGER", {"docs/ÄRGER.md"}},
      {"src\\main", {}},
  };
  for (const auto& q : queries) {
    auto found = list_workspace_mention_files(q.query, std::nullopt);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(rels_of(*found), q.found) << q.query;
  }

  struct LimitCase {
    std::optional<uint64_t> limit;
    size_t mention;
    size_t log;
  };
  // With no limit, 20 mention hits and 150 log files come back. Zero is raised to one, and
  // requests above the caps are cut to 50 and 300.
  const LimitCase limits[] = {
      {std::nullopt, 20, 150}, {0, 1, 1}, {1, 1, 1}, {49, 49, 49}, {1000, 50, 300}};
  for (const auto& l : limits) {
    auto mention = list_workspace_mention_files("", l.limit);
    auto log = list_workspace_files_for_log(l.limit);
    ASSERT_TRUE(mention && log);
    EXPECT_EQ(mention->size(), l.mention);
    EXPECT_EQ(log->size(), l.log);
  }
}

// Each real folder is walked once, so the "back" loop and the second way into "a" add no
// duplicates. The link to an outside folder is not followed.
TEST(WorkspaceFiles, LinksNeitherLeadOutNorLoop) {
  FileFixture fx;
  fx.file(fx.ws() / "a" / "one.ts");
  fx.file(fx.ws() / "b" / "two.ts");
  fx.link(fx.ws(), fx.ws() / "a" / "back");         // a loop to the top
  fx.link(fx.ws() / "a", fx.ws() / "b" / "again");  // a second way into a
  fx.file(fx.root() / "outside" / "secret.ts");
  fx.link(fx.root() / "outside", fx.ws() / "out");
  fx.link(fx.root() / "outside" / "secret.ts", fx.ws() / "b" / "secret-link.ts");

  // 300 is the log cap, so no expected file is cut off by the count.
  auto files = list_workspace_files_for_log(300);
  ASSERT_TRUE(files.has_value());
  std::multiset<std::string> names;
  for (const auto& hit : *files) names.insert(std::filesystem::path(hit.rel).filename().string());
  EXPECT_EQ(names.count("one.ts"), 1u);
  EXPECT_EQ(names.count("two.ts"), 1u);
  EXPECT_EQ(names.count("secret.ts"), 0u);
  // A linked file is the workspace's own entry and its text is refused.
  EXPECT_EQ(names.count("secret-link.ts"), 1u);
  auto read = read_workspace_file_content("b/secret-link.ts", std::nullopt);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "路径超出工作区");
}

// max_chars counts bytes of the UTF-8 text, and values below 1000 are raised to 1000. A cut never
// splits a character: 999 "a" plus a three-byte character is 1002 bytes, so the text is cut at
// 999. 997 plus three is exactly 1000, so that text is kept whole. 400 invalid bytes become 1200
// bytes of U+FFFD, so 333 of them (999 bytes) fit. The default limit is 200000 and the largest is
// 500000. The marker is added after the cut and is not counted.
TEST(WorkspaceFiles, ReadBoundsAndCuts) {
  FileFixture fx;
  const std::string chinese = "中";  // three bytes
  struct Case {
    std::string content;
    std::optional<uint64_t> max_chars;
    std::string expected;
    bool truncated;
  };
  const std::string marker(TRUNCATION_MARKER);
  const Case cases[] = {
      {std::string(1000, 'a'), 10, std::string(1000, 'a'), false},
      {std::string(1001, 'a'), 10, std::string(1000, 'a') + marker, true},
      {std::string(999, 'a') + chinese, 1000, std::string(999, 'a') + marker, true},
      {std::string(997, 'a') + chinese, 1000, std::string(997, 'a') + chinese, false},
      {std::string(1000, 'a') + chinese, 1000, std::string(1000, 'a') + marker, true},
      // Invalid bytes show as U+FFFD and count three bytes each.
      {"ok\xFFz", std::nullopt, "ok\xEF\xBF\xBDz", false},
      {std::string(400, '\x80'), 1000,
       [] {
         std::string text;
         for (int i = 0; i < 333; ++i) text += "\xEF\xBF\xBD";
         return text;
       }() +
           marker,
       true},
      {std::string(200000, 'b'), std::nullopt, std::string(200000, 'b'), false},
      {std::string(200001, 'b'), std::nullopt, std::string(200000, 'b') + marker, true},
      {std::string(600000, 'c'), 900000, std::string(500000, 'c') + marker, true},
  };
  for (const auto& c : cases) {
    // The same file is rewritten with each case's content.
    fx.file(fx.ws() / "f.txt", c.content);
    auto read = read_workspace_file_content("/f.txt", c.max_chars);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->content, c.expected) << c.content.size();
    EXPECT_EQ(read->truncated, c.truncated) << c.content.size();
    EXPECT_EQ(read->rel, "f.txt");
    EXPECT_EQ(read->path, fx.ws().string() + "/f.txt");
  }
  // The marker's length is fixed, which pins its cost in the budgets above.
  EXPECT_EQ(marker.size(), 26u);
}

// An empty rel names the workspace itself, a folder, so it is "not a file", and so is the FIFO. An
// absolute path is read from inside the workspace, so "/etc/passwd" fails to resolve.
TEST(WorkspaceFiles, ReadRefusals) {
  FileFixture fx;
  fx.file(fx.ws() / "src" / "main.ts");
  fx.file(fx.root() / "ws2" / "x.md");
  fx.file(fx.root() / "outside.md");
  fx.link(fx.root() / "outside.md", fx.ws() / "out.md");
  fx.fifo(fx.ws() / "pipe.md");
  struct Case {
    std::string rel;
    std::string error;
  };
  const Case cases[] = {
      {"", "不是文件"},
      {"src", "不是文件"},
      {"pipe.md", "不是文件"},
      {"..", "路径超出工作区"},
      {"../outside.md", "路径超出工作区"},
      {"../ws2/x.md", "路径超出工作区"},
      {"out.md", "路径超出工作区"},
      {"nope.md", "无法解析路径: " + NO_SUCH_FILE},
      {"/etc/passwd", "无法解析路径: " + NO_SUCH_FILE},
      // A NUL would end the path the system sees: no file has such a name.
      {"src/main.ts\0.md"s, "无法解析路径: " + NO_SUCH_FILE},
  };
  for (const auto& c : cases) {
    auto read = read_workspace_file_content(c.rel, std::nullopt);
    ASSERT_FALSE(read.has_value()) << c.rel;
    EXPECT_EQ(read.error(), c.error) << c.rel;
  }
  // The rel that comes back is trimmed and has its ".." resolved.
  auto sub = read_workspace_file_content(" src/../src/main.ts ", std::nullopt);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->rel, "src/main.ts");
}

}  // namespace
}  // namespace ruzo::companion
