/*
 * Tests listing and reading the runtime logs under ~/.ruzo-vuzuz/logs: which files
 * list_runtime_logs shows and in what order, how read_runtime_log confines paths to that folder,
 * and how tails are cut. tail_of_file is also called directly on an open descriptor with a line
 * count and an optional byte bound. This shows lines joined across read chunks, and a cut marker
 * when one line overruns the bound. Every test uses a FileFixture, whose HOME is where the logs
 * folder is looked for.
 */
#include "companion/runtime_logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion/confined_files.h"
#include "file_fixture.h"

namespace ruzo::companion {
namespace {

using namespace std::string_literals;

using testing::FileFixture;

// Builds the lines "line i" for i from `from` to `to`, each followed by end; when from exceeds to,
// the result is empty.
std::string numbered_lines(int from, int to, const std::string& end = "\n") {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + end;
  return text;
}

// Drops the final line feed, matching how reads return their content.
std::string joined_lines(int from, int to) {
  std::string text = numbered_lines(from, to);
  if (!text.empty()) text.pop_back();
  return text;
}

TEST(RuntimeLogs, HomeMissing) {
  FileFixture fx;
  ScopedEnv home("HOME", std::nullopt);
  // USERPROFILE is set but does not stand in for HOME here, unlike with the uploads folder.
  ScopedEnv profile("USERPROFILE", fx.home().string());
  auto list = list_runtime_logs();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), "HOME not set");
  auto read = read_runtime_log("x.log", std::nullopt);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "HOME not set");
}

TEST(RuntimeLogs, MissingFolder) {
  FileFixture fx;
  auto list = list_runtime_logs();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  auto read = read_runtime_log((fx.logs() / "service.log").string(), std::nullopt);
  ASSERT_FALSE(read.has_value());
  // Listing a missing folder is an empty success, while reading reports the failure with the
  // prefix "logs dir: ".
  EXPECT_EQ(read.error(), "logs dir: No such file or directory (os error 2)");
}

TEST(RuntimeLogs, ListingFilterAndOrder) {
  FileFixture fx;
  for (const char* name :
       {"service.log", "a.txt", "Z.log", "notes.md", "old.log.1", "service.LOG"}) {
    fx.file(fx.logs() / name, std::string(name) + "!");
  }
  fx.folder(fx.logs() / "x.log");
  fx.fifo(fx.logs() / "pipe.log");
  fx.link(fx.logs() / "a.txt", fx.logs() / "linked.log");
  fx.link(fx.logs() / "gone", fx.logs() / "broken.log");

  auto list = list_runtime_logs();
  ASSERT_TRUE(list.has_value()) << list.error();
  struct Expected {
    std::string name;
    uint64_t size;
  };
  // Only names ending in lower-case .log or .txt are listed, sorted bytewise so "Z" comes before
  // "a". A folder, a FIFO and a dangling link are left out. A link to a regular file is listed
  // under its own name with its target's size. Each file holds its name plus "!", so service.log
  // is 12 bytes.
  const std::vector<Expected> expected = {
      {"Z.log", 6}, {"a.txt", 6}, {"linked.log", 6}, {"service.log", 12}};
  ASSERT_EQ(list->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*list)[i].name, expected[i].name);
    EXPECT_EQ((*list)[i].size, expected[i].size) << expected[i].name;
    EXPECT_EQ((*list)[i].path, fx.home().string() + "/.ruzo-vuzuz/logs/" + expected[i].name);
  }
}

TEST(RuntimeLogs, TailLines) {
  FileFixture fx;
  const auto log = fx.logs() / "service.log";
  struct Case {
    std::string content;
    std::optional<uint64_t> tail;
    std::string expected;
    bool truncated;
  };
  const Case cases[] = {
      {numbered_lines(1, 400), std::nullopt, joined_lines(1, 400), false},
      {numbered_lines(1, 401), std::nullopt, joined_lines(2, 401), true},
      {numbered_lines(1, 400) + "last", std::nullopt, joined_lines(2, 400) + "\nlast", true},
      {numbered_lines(1, 60), 10, joined_lines(11, 60), true},
      {numbered_lines(1, 60), 0, joined_lines(11, 60), true},
      {numbered_lines(1, 2500), 5000, joined_lines(501, 2500), true},
      {numbered_lines(1, 3, "\r\n"), std::nullopt, joined_lines(1, 3), false},
      {"a\rb\nc\r", std::nullopt, "a\rb\nc\r", false},
      {"a\n\n\nb\n\n", std::nullopt, "a\n\n\nb\n", false},
      {"", std::nullopt, "", false},
      {"\n", std::nullopt, "", false},
      {"no end", std::nullopt, "no end", false},
      {"日志\r\n中文", std::nullopt, "日志\n中文", false},
  };
  for (const auto& c : cases) {
    fx.file(log, c.content);
    auto read = read_runtime_log(log.string(), c.tail);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->content, c.expected) << c.content.substr(0, 40);
    EXPECT_EQ(read->truncated, c.truncated) << c.content.substr(0, 40);
    EXPECT_EQ(read->name, "service.log");
  }
}

// The tail is read backwards in chunks: lines across chunk borders, and a
// file far longer than the tail.
TEST(RuntimeLogs, TailAcrossChunks) {
  FileFixture fx;
  const auto log = fx.logs() / "big.log";
  struct Case {
    std::string content;
    uint64_t lines;
    std::string expected;
    bool truncated;
  };
  const std::string long_line(200000, 'x');
  // The 100000-line case spans many chunks. In the 200000-character cases the line ends fall far
  // apart, and asking for 2 of 3 lines keeps the second long line and "end", with the CR removed.
  const Case cases[] = {
      {numbered_lines(1, 100000), 2000, joined_lines(98001, 100000), true},
      {long_line + "\n" + long_line + "\r\nend\r\n", 2, long_line + "\nend", true},
      {long_line + "\n" + long_line, 50, long_line + "\n" + long_line, false},
  };
  for (const auto& c : cases) {
    fx.file(log, c.content);
    FileHandle fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    auto tail = tail_of_file(fd.get(), c.content.size(), c.lines);
    ASSERT_TRUE(tail.has_value()) << tail.error();
    // Comparing with == means a failure prints only the size, not megabytes of text.
    EXPECT_TRUE(tail->content == c.expected) << c.content.size();
    EXPECT_EQ(tail->truncated, c.truncated) << c.content.size();
  }
}

// A tail never reads more than its byte bound from the end: whole lines
// after the first line feed it read, or the end of one long line from a
// character boundary, marked as cut.
TEST(RuntimeLogs, TailReadsNoMoreThanItsBound) {
  FileFixture fx;
  const auto log = fx.logs() / "big.log";
  std::string chinese;
  for (int i = 0; i < 1000; ++i) chinese += "日";
  std::string last_333;
  for (int i = 0; i < 333; ++i) last_333 += "日";
  const std::string marker(LOG_CUT_MARKER);
  struct Case {
    std::string content;
    uint64_t lines;
    uint64_t max_bytes;
    std::string expected;
    bool truncated;
  };
  // Worked case three: the last 11 bytes are "yyy\nab\r\ncd\n". The first line feed read drops the
  // partial yyy, which leaves "ab\ncd" with no marker. When no line feed falls inside the bound,
  // the last bytes are kept behind LOG_CUT_MARKER, and a final line feed does not use up the
  // bound. Each 日 is three UTF-8 bytes, so a 1000-byte bound keeps 333 of them (999 bytes),
  // starting on a character boundary.
  const Case cases[] = {
      {std::string(10000, 'x'), 50, 1000, marker + std::string(1000, 'x'), true},
      {std::string(10000, 'x') + "\n", 50, 1000, marker + std::string(1000, 'x'), true},
      {std::string(5000, 'y') + "\nab\r\ncd\n", 50, 11, "ab\ncd", true},
      {chinese, 50, 1000, marker + last_333, true},
      // Within the bound nothing changes.
      {std::string(999, 'z'), 50, 1000, std::string(999, 'z'), false},
      {"a\nb\nc", 50, 5, "a\nb\nc", false},
      {"a\nb\nc", 2, 1000, "b\nc", true},
  };
  for (const auto& c : cases) {
    fx.file(log, c.content);
    FileHandle fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    auto tail = tail_of_file(fd.get(), c.content.size(), c.lines, c.max_bytes);
    ASSERT_TRUE(tail.has_value()) << tail.error();
    EXPECT_TRUE(tail->content == c.expected)
        << c.content.substr(0, 20) << " -> " << tail->content.substr(0, 40);
    EXPECT_EQ(tail->truncated, c.truncated) << c.content.substr(0, 20);
  }

  // The command itself: a log of 5 MiB without a line feed.
  fx.file(log, std::string(5 * 1024 * 1024, 'q'));
  auto read = read_runtime_log(log.string(), std::nullopt);
  ASSERT_TRUE(read.has_value()) << read.error();
  // With no tail given, the command bounds the read at LOG_TAIL_MAX_BYTES.
  EXPECT_TRUE(read->content == marker + std::string(LOG_TAIL_MAX_BYTES, 'q'))
      << read->content.size();
  EXPECT_TRUE(read->truncated);
}

TEST(RuntimeLogs, ReadRefusals) {
  FileFixture fx;
  fx.file(fx.logs() / "service.log", "ok\n");
  fx.file(fx.logs() / "sub" / "deep.log", "deep\n");
  fx.file(fx.logs() / "bad.log", "ok\n\xC3(\n");
  fx.file(fx.home() / ".ruzo-vuzuz" / "outside.log", "secret\n");
  fx.link(fx.home() / ".ruzo-vuzuz" / "outside.log", fx.logs() / "link-out.log");
  fx.fifo(fx.logs() / "pipe.log");
  const std::string logs = fx.logs().string();
  const std::string outside = "只能读取 ~/.ruzo-vuzuz/logs 下的日志";
  struct Case {
    std::string path;
    bool ok;
    std::string answer;  // the content, or the error text
  };
  // Paths are trimmed, "//./" and ".." are resolved, and subfolders are allowed; names are
  // case-sensitive. A file outside the logs folder, the .ruzo-vuzuz folder above it, and a link
  // leading out all get the confinement text. The logs folder itself, a FIFO and bad.log's invalid
  // UTF-8 pass that check and fail on reading.
  const Case cases[] = {
      {"  " + logs + "/service.log \n", true, "ok"},
      {logs + "//./service.log", true, "ok"},
      {fx.home().string() + "/.ruzo-vuzuz/../.ruzo-vuzuz/logs/service.log", true, "ok"},
      {logs + "/sub/deep.log", true, "deep"},
      {logs + "/Service.log", false, "log path: No such file or directory (os error 2)"},
      {"", false, "log path: No such file or directory (os error 2)"},
      {fx.home().string() + "/.ruzo-vuzuz/outside.log", false, outside},
      {fx.home().string() + "/.ruzo-vuzuz", false, outside},
      {logs + "/link-out.log", false, outside},
      {logs, false, "Is a directory (os error 21)"},
      {logs + "/pipe.log", false, "Invalid argument (os error 22)"},
      {logs + "/bad.log", false, "stream did not contain valid UTF-8"},
      // A NUL would end the path the system sees: no file has such a name.
      {logs + "/service.log\0.txt"s, false, "log path: No such file or directory (os error 2)"},
      {logs + "/service.log\0/../../outside.log"s, false,
       "log path: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto read = read_runtime_log(c.path, std::nullopt);
    ASSERT_EQ(read.has_value(), c.ok) << c.path << ": " << (read ? "" : read.error());
    // On failure, the error text is compared instead of the content.
    EXPECT_EQ(c.ok ? read->content : read.error(), c.answer) << c.path;
  }
}

}  // namespace
}  // namespace ruzo::companion
