/*
 * Covers the desktop asset layer: embedded asset lookup by request path, MIME types by extension,
 * the error from decompress on corrupt data, single Range header parsing, path globs, local files
 * checked against a scope, and the per-run key that prefixes local-file addresses. LocalAssetTest
 * builds a real tree under /tmp, with a symlink and a FIFO, so resolve_local_asset is tested on
 * real files. Its scope binds $HOME to the tree's home folder.
 */
#include "desktop/assets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace ruzo::desktop {
namespace {

namespace fs = std::filesystem;

const unsigned char kBytes[] = {1, 2, 3};
const EmbeddedAsset kAssets[] = {
    {"/index.html", "text/html", kBytes, 3, 3},
    {"/assets/index-abc.js", "text/javascript", kBytes, 3, 3},
    {"/avatar/video/idle.webm", "video/webm", kBytes, 3, 3},
};

TEST(AssetTable, FindsByExactPathIgnoringQueryAndFragment) {
  AssetTable table(kAssets);
  struct Case {
    const char* request;
    const char* found;  // nullptr: 404
  };
  // The query and fragment are cut off, a missing leading slash is added, "/" maps to /index.html
  // and escapes are decoded; the rest must match exactly and with the same case, so "/assets/" and
  // a trailing slash miss.
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"/index.html?task_toast=eyJib2R5Ijoi", "/index.html"},
      {"/index.html#/capture-preview", "/index.html"},
      {"index.html", "/index.html"},
      {"/", "/index.html"},
      {"/assets/index-abc.js", "/assets/index-abc.js"},
      {"/avatar/video/idle%2Ewebm", "/avatar/video/idle.webm"},
      {"/Index.html", nullptr},
      {"/assets/", nullptr},
      {"/missing.png", nullptr},
      {"/index.html/", nullptr},
  };
  for (const auto& c : cases) {
    const EmbeddedAsset* a = table.find(c.request);
    if (c.found == nullptr) {
      EXPECT_EQ(a, nullptr) << c.request;
    } else {
      ASSERT_NE(a, nullptr) << c.request;
      EXPECT_EQ(a->path, c.found);
    }
  }
}

TEST(MimeType, ByExtension) {
  struct Case {
    const char* path;
    const char* mime;
  };
  // Extensions match in any case (.MJS, .JPG); a dot in a directory name does not count, and a
  // missing or unknown extension falls back to application/octet-stream.
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-BBlU1HPR.js", "text/javascript"},
      {"/x.MJS", "text/javascript"},
      {"/assets/index-CGikHuoQ.css", "text/css"},
      {"/app-icon.png", "image/png"},
      {"/radovo.jpeg", "image/jpeg"},
      {"/a.JPG", "image/jpeg"},
      {"/avatar/video/idle.webm", "video/webm"},
      {"/avatar/video/idle.mov", "video/quicktime"},
      {"/clip.mp4", "video/mp4"},
      {"/icon.svg", "image/svg+xml"},
      {"/noext", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
      {"/x.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.mime) << c.path;
}

TEST(Decompress, CorruptDataIsAnError) {
  EmbeddedAsset bad{"/x", "text/plain", kBytes, 3, 10};
  auto r = decompress(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "corrupt embedded asset /x");
}

TEST(ParseRange, SingleByteRanges) {
  struct Case {
    const char* header;
    std::size_t total;
    std::optional<ByteRange> expected;
  };
  // An open end is clipped to total-1; "-30" of 100 bytes gives 70..99, and a suffix longer than
  // the file covers all of it. A start at or past the end, a zero suffix or an empty file parse
  // but are unsatisfiable. Reversed, multiple, non-byte, non-numeric, empty or overflowing ranges
  // give nullopt.
  const Case cases[] = {
      {"bytes=0-", 100, ByteRange{0, 99, true}},
      {"bytes=10-19", 100, ByteRange{10, 19, true}},
      {"bytes=90-500", 100, ByteRange{90, 99, true}},
      {"bytes=-30", 100, ByteRange{70, 99, true}},
      {"bytes=-300", 100, ByteRange{0, 99, true}},
      {" bytes=5-5 ", 100, ByteRange{5, 5, true}},
      {"bytes=100-", 100, ByteRange{100, 0, false}},
      {"bytes=-0", 100, ByteRange{0, 0, false}},
      {"bytes=0-", 0, ByteRange{0, 0, false}},
      {"bytes=20-10", 100, std::nullopt},
      {"bytes=0-1,5-6", 100, std::nullopt},
      {"items=0-1", 100, std::nullopt},
      {"bytes=a-b", 100, std::nullopt},
      {"bytes=-", 100, std::nullopt},
      {"bytes=99999999999999999999-", 100, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_range(c.header, c.total);
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.header;
    if (!r) continue;
    EXPECT_EQ(r->satisfiable, c.expected->satisfiable) << c.header;
    // Bounds are compared only for satisfiable ranges; the bounds written in unsatisfiable rows
    // are not checked.
    if (r->satisfiable) {
      EXPECT_EQ(r->start, c.expected->start) << c.header;
      EXPECT_EQ(r->end, c.expected->end) << c.header;
    }
  }
}

TEST(PathGlob, StarsAndComponents) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  // "**" spans any number of whole components and "*" exactly one, so ".ruzo-vuzuzX" and
  // "x.ruzo-vuzuz" do not match.
  const Case cases[] = {
      {"/home/u/.ruzo-vuzuz/**", "/home/u/.ruzo-vuzuz/uploads/1.png", true},
      {"/home/u/.ruzo-vuzuz/**", "/home/u/.ruzo-vuzuzX/1.png", false},
      {"/home/u/.ruzo-vuzuz/**", "/home/u/other/1.png", false},
      {"**/.ruzo-vuzuz/**", "/work/ws/.ruzo-vuzuz/uploads/1.png", true},
      {"**/.ruzo-vuzuz/**", "/work/ws/x.ruzo-vuzuz/1.png", false},
      {"**/.ruzo-vuzuz/**", "/work/ws/img.png", false},
      {"/a/*/c", "/a/b/c", true},
      {"/a/*/c", "/a/b/x/c", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_glob_match(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

class LocalAssetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rv-asset-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // canonical resolves any symlink in the temp path, so the paths built here match the canonical
    // ones resolve_local_asset checks.
    root = fs::canonical(tmpl);
    home = root / "home";
    fs::create_directories(home / ".ruzo-vuzuz/uploads");
    fs::create_directories(root / "ws/.ruzo-vuzuz/uploads");
    fs::create_directories(root / "agent-home");
    write(home / ".ruzo-vuzuz/uploads/1.png");
    write(root / "ws/.ruzo-vuzuz/uploads/2.png");
    write(root / "ws/img.png");
    write(root / "agent-home/3.png");
    // link.png sits inside the scope but points outside it, so only a check of the resolved target
    // can refuse it.
    fs::create_symlink(root / "ws/img.png", root / "ws/.ruzo-vuzuz/uploads/link.png");
    // $HOME expands to the tree's home folder, and the second pattern admits any .ruzo-vuzuz
    // directory, such as root/ws/.ruzo-vuzuz.
    scope = AssetScope({"$HOME/.ruzo-vuzuz/**", "**/.ruzo-vuzuz/**"}, home);
  }
  void TearDown() override { fs::remove_all(root); }
  static void write(const fs::path& p) { std::ofstream(p) << "png"; }
  // Every byte, slashes included, is escaped behind a single leading slash, so "/a" becomes
  // "/%2F%61".
  std::string url(const fs::path& p) { return "/" + percent_encode_all(p.string()); }
  static std::string percent_encode_all(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      char buf[4];
      // Four bytes hold "%XX" and the terminating NUL.
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
    return out;
  }
  fs::path root, home;
  AssetScope scope;
};

TEST_F(LocalAssetTest, ServesOnlyCanonicalPathsInsideTheScope) {
  struct Case {
    fs::path path;
    const char* error;  // nullptr: served
  };
  // A missing file or a directory inside the scope gives not-found, while paths that resolve
  // outside, through "..", the symlink or an unlisted folder, are forbidden.
  const Case cases[] = {
      {home / ".ruzo-vuzuz/uploads/1.png", nullptr},
      {root / "ws/.ruzo-vuzuz/uploads/2.png", nullptr},
      {root / "ws/img.png", kAssetForbidden},
      {root / "agent-home/3.png", kAssetForbidden},
      {root / "ws/.ruzo-vuzuz/uploads/link.png", kAssetForbidden},
      {root / "ws/.ruzo-vuzuz/uploads/../../img.png", kAssetForbidden},
      {root / "ws/.ruzo-vuzuz/uploads/missing.png", kAssetNotFound},
      {root / "ws/.ruzo-vuzuz/uploads", kAssetNotFound},
  };
  for (const auto& c : cases) {
    auto r = resolve_local_asset(url(c.path), scope);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(r->mime, "image/png");
      EXPECT_EQ(read_local_file(r->path, 1024).value(), "png");
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path;
    }
  }
}

TEST_F(LocalAssetTest, WithoutHomeTheHomePatternMatchesNothing) {
  // An empty home does not turn $HOME into an empty prefix, so even "/.ruzo-vuzuz/x" is refused.
  AssetScope no_home({"$HOME/.ruzo-vuzuz/**"}, "");
  EXPECT_FALSE(no_home.allows(home / ".ruzo-vuzuz/uploads/1.png"));
  EXPECT_FALSE(no_home.allows("/.ruzo-vuzuz/x"));
}

TEST_F(LocalAssetTest, ReadRefusesOversizedFilesAndFifos) {
  // The file holds three bytes, so a limit of 2 is refused.
  EXPECT_EQ(read_local_file(home / ".ruzo-vuzuz/uploads/1.png", 2).error(), "asset too large");
  fs::path fifo = home / ".ruzo-vuzuz/uploads/pipe";
  // A named pipe inside the scope; a plain read would wait for a writer, so both the reader and
  // the resolver must refuse it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(read_local_file(fifo, 1024));
  EXPECT_FALSE(resolve_local_asset(url(fifo), scope));
}

}  // namespace
}  // namespace ruzo::desktop

namespace ruzo::desktop {
namespace {

TEST(LocalFileKey, OnlyAddressesCarryingThisRunsKeyAreServed) {
  // The key is a 32-character lower-case hex string, and each call returns the same object.
  const std::string& key = local_file_key();
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(&local_file_key(), &key);  // one key for the whole run

  struct Case {
    std::string path;
    std::optional<std::string> rest;
  };
  // The rest keeps its leading slash. Refused: no key, a key not followed by "/", a same-length
  // key shifted by one character, the key alone, no leading slash, and an empty path.
  const Case cases[] = {
      {"/" + key + "/%2Fhome%2Fu%2Fa.png", std::string("/%2Fhome%2Fu%2Fa.png")},
      {"/" + key + "/", std::string("/")},
      {"/%2Fhome%2Fu%2Fa.png", std::nullopt},
      {"/" + key + "%2Fhome", std::nullopt},
      {"/" + key.substr(1) + "0/%2Fx", std::nullopt},
      {"/" + key, std::nullopt},
      {key + "/%2Fx", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto rest = strip_local_file_key(c.path, key);
    EXPECT_EQ(rest ? std::optional<std::string>(std::string(*rest)) : std::nullopt, c.rest)
        << c.path;
  }
  // An empty key refuses "//x" even though the address has the "/" + key + "/" shape.
  EXPECT_EQ(strip_local_file_key("//x", ""), std::nullopt);
}

}  // namespace
}  // namespace ruzo::desktop
