/*
 * Checks how companion images reach the workspace uploads folder: strict base64 decoding and
 * extension rules first, then how uploads_dir picks its folder, then the two imports,
 * import_companion_image_data for base64 text and import_companion_image for a file on disk. Each
 * import test builds a FileFixture whose settings point the workspace at its ws folder. Stored
 * files are therefore expected under ws/.ruzo-vuzuz/uploads, named by the millisecond clock, with
 * a numeric suffix on a clash and an image extension. The tests also hold that links leading out
 * of the workspace, NUL bytes and sources that are not regular files are refused before anything
 * is written.
 */
#include "companion/image_uploads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "core/fs_util.h"
#include "file_fixture.h"

namespace ruzo::companion {
namespace {

using namespace std::string_literals;

using testing::FileFixture;
using testing::read_file;

TEST(ImageUploads, StrictBase64) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // Only the standard alphabet is accepted, with '=' padding up to a multiple of four characters.
  // Worked case: in "aGk=" the letters a, G, k map to 26, 6, 36, giving the bits 011010 000110
  // 100100, which are bytes 0x68 0x69 ("hi") plus two leftover zero bits. "aGl=" uses l (37,
  // 100101) instead, whose leftover bits 01 are not zero, so it is refused. "+/+/" is 62, 63, 62,
  // 63, which packs into 0xFB 0xFF 0xBF.
  const Case cases[] = {
      {"aGk=", "hi"},
      {"aQ==", "i"},
      {"aGV5", "hey"},
      {"AAAA", std::string(3, '\0')},
      {"+/+/", "\xFB\xFF\xBF"},
      {"aGk", std::nullopt},  // padding missing
      {"aQ", std::nullopt},
      {"aQ=", std::nullopt},
      {"aG-=", std::nullopt},  // URL-safe alphabet
      {"a_k=", std::nullopt},
      {"data:image/png;base64,aGk=", std::nullopt},  // a data-URL head
      {"aG\nk=", std::nullopt},                      // a line break inside
      {"aG k", std::nullopt},
      {"aGl=", std::nullopt},  // trailing bits not zero
      {"aR==", std::nullopt},
      {"====", std::nullopt},
      {"a===", std::nullopt},
      {"aG=k", std::nullopt},
      {"aGk=aGk=", std::nullopt},  // padding only at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_base64_strict(c.text), c.bytes) << c.text;
  }
}

TEST(ImageUploads, Extensions) {
  struct Case {
    std::string path;
    std::optional<std::string> extension;
    bool image;
  };
  // The extension keeps its case and comes only from the last path component, while the image test
  // ignores case (HeIc and JPEG pass); tiff and svg are not images. A name that is only a dot plus
  // a word (".png") has no extension, and a trailing dot gives an empty one. "..", "a.b/c" and a
  // name holding an invalid UTF-8 byte give none.
  const Case cases[] = {
      {"photo.JPEG", "JPEG", true},
      {"a.HeIc", "HeIc", true},
      {"b.webp", "webp", true},
      {"x/y/z.heif", "heif", true},
      {"c.tiff", "tiff", false},
      {"d.svg", "svg", false},
      {".png", std::nullopt, false},
      {"e", std::nullopt, false},
      {"f.", "", false},
      {"dir.png/..", std::nullopt, false},
      {"g.p\xFFg", std::nullopt, false},
      {"a.b/c", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto extension = file_extension(c.path);
    EXPECT_EQ(extension ? std::optional<std::string>(*extension) : std::nullopt, c.extension)
        << c.path;
    // A name with no extension must also count as not an image.
    EXPECT_EQ(extension && is_image_extension(*extension), c.image) << c.path;
  }
}

TEST(ImageUploads, UploadsFolderFollowsWorkspaceThenHome) {
  FileFixture fx;
  const auto not_yet = fx.root() / "not-yet" / "proj";
  const std::string h = (fx.root() / "h").string();
  const std::string p = (fx.root() / "p").string();
  // With the fixture's HOME, its settings name the workspace; a HOME or
  // USERPROFILE of its own holds no settings, hence no workspace.
  struct Case {
    std::string workspace;
    bool own_home;
    std::optional<std::string> home;
    std::optional<std::string> profile;
    std::string expected;  // a folder, or the error text
    bool ok;
  };
  // The cases share one fixture, and each case rewrites its settings. The workspace text is
  // trimmed and its trailing slash dropped, and a workspace that does not exist yet (not-yet/proj)
  // is created. Blank text falls back to HOME, then to USERPROFILE, and with neither set the error
  // is "HOME not set". The last three cases set their own HOME, so the settings written under the
  // fixture's home are not read.
  const Case cases[] = {
      {not_yet.string(), false, {}, {}, not_yet.string() + "/.ruzo-vuzuz/uploads", true},
      {"  " + fx.ws().string() + "/ ",
       false,
       {},
       {},
       fx.ws().string() + "/.ruzo-vuzuz/uploads",
       true},
      {" ", false, {}, {}, fx.home().string() + "/.ruzo-vuzuz/uploads", true},
      {"", true, h, p, h + "/.ruzo-vuzuz/uploads", true},
      {"", true, std::nullopt, p, p + "/.ruzo-vuzuz/uploads", true},
      {"", true, std::nullopt, std::nullopt, "HOME not set", false},
  };
  for (const auto& c : cases) {
    fx.set_workspace(c.workspace);
    // These are held in optionals so each variable is restored at the end of the iteration, which
    // gives the next case the fixture's HOME again; a nullopt value unsets the variable.
    std::optional<ScopedEnv> home;
    std::optional<ScopedEnv> profile;
    if (c.own_home) {
      home.emplace("HOME", c.home);
      profile.emplace("USERPROFILE", c.profile);
    }
    auto dir = uploads_dir();
    ASSERT_EQ(dir.has_value(), c.ok) << c.workspace;
    if (c.ok) {
      EXPECT_EQ(*dir, c.expected);
      // Success also means the folder now exists, including the newly created not-yet workspace
      // and the h and p homes.
      EXPECT_TRUE(is_dir(*dir)) << *dir;
    } else {
      EXPECT_EQ(dir.error(), c.expected);
    }
  }
}

TEST(ImageUploads, UploadsFolderLinkedOutOfTheWorkspaceIsRefused) {
  struct Case {
    const char* linked;  // which folder is a link
    bool points_outside;
  };
  const Case cases[] = {
      {".ruzo-vuzuz", true},
      {".ruzo-vuzuz/uploads", true},
      {".ruzo-vuzuz", false},
      {".ruzo-vuzuz/uploads", false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh fixture because the link made below would otherwise already exist in
    // the next case.
    FileFixture fx;
    const auto target = c.points_outside ? fx.root() / "elsewhere" : fx.ws() / "kept";
    fx.folder(target);
    // Linking the uploads folder needs a real .ruzo-vuzuz above it to hold the link.
    if (std::string(c.linked) == ".ruzo-vuzuz/uploads") fx.folder(fx.ws() / ".ruzo-vuzuz");
    fx.link(target, fx.ws() / c.linked);

    auto image = import_companion_image_data("a.png", "aGk=");
    if (c.points_outside) {
      ASSERT_FALSE(image.has_value()) << c.linked;
      EXPECT_EQ(image.error(), "路径超出工作区");
      // The refusal comes before any write, so the folder outside the workspace stays empty.
      EXPECT_TRUE(std::filesystem::is_empty(target)) << c.linked;
    } else {
      // A link that resolves inside the workspace (ws/kept) is followed, and the decoded bytes
      // land there.
      ASSERT_TRUE(image.has_value()) << c.linked << ": " << image.error();
      EXPECT_EQ(read_file(image->path), "hi");
    }
  }
}

TEST(ImageUploads, ImportData) {
  FileFixture fx;
  // This matches <ws>/.ruzo-vuzuz/uploads/<millis>, an optional -<n> suffix and a dot; each case
  // appends its extension.
  const std::string stored = fx.ws().string() + R"(/\.ruzo-vuzuz/uploads/\d+(-\d+)?\.)";
  struct Case {
    std::string name;
    std::string data;
    std::string error;  // empty: stored with `extension` and shown as `display`
    std::string extension;
    std::string display;
  };
  // The stored extension is lower-cased. It is taken from the name when that is an image type, and
  // is png otherwise. The shown name is the last component of the trimmed name; when the name is
  // empty, "..", or not valid UTF-8, it is "pasted." plus the extension. The data is trimmed at
  // both ends, but inner whitespace, a data-URL head or the URL-safe alphabet is refused. Empty or
  // all-blank data reports the size error, not a base64 error.
  const Case cases[] = {
      {"photo.JPG", "aGk=", "", "jpg", "photo.JPG"},
      {"notes.txt", "aGk=", "", "png", "notes.txt"},
      {"", "aGk=", "", "png", "pasted.png"},
      {"  a/b/c.gif ", " aGk=\n", "", "gif", "c.gif"},
      {"x.WEBP/", "aGk=", "", "webp", "x.WEBP"},
      {"..", "aGk=", "", "png", "pasted.png"},
      {"bad\xFF.gif", "aGk=", "", "gif", "pasted.gif"},
      {"a.png", "", "image data too large", "", ""},
      {"a.png", " \n\t", "image data too large", "", ""},
      {"a.png", "aGk", "invalid base64 image data", "", ""},
      {"a.png", "aG-=", "invalid base64 image data", "", ""},
      {"a.png", "data:image/png;base64,aGk=", "invalid base64 image data", "", ""},
      {"a.png", "aG\nk=", "invalid base64 image data", "", ""},
      {"a.png", "aGl=", "invalid base64 image data", "", ""},
  };
  for (const auto& c : cases) {
    auto image = import_companion_image_data(c.name, c.data);
    if (!c.error.empty()) {
      ASSERT_FALSE(image.has_value()) << c.name << " " << c.data;
      EXPECT_EQ(image.error(), c.error);
      continue;
    }
    ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error();
    EXPECT_TRUE(std::regex_match(image->path, std::regex(stored + c.extension))) << image->path;
    EXPECT_EQ(image->name, c.display);
    EXPECT_EQ(read_file(image->path), "hi");
  }
}

TEST(ImageUploads, DataSizeLimit) {
  FileFixture fx;
  // Accepting this string of 'A's implies that MAX_IMAGE_DATA_CHARS is a multiple of four; every
  // four characters decode to three zero bytes, hence the expected file size.
  const std::string largest(MAX_IMAGE_DATA_CHARS, 'A');
  auto accepted = import_companion_image_data("big.png", largest);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(std::filesystem::file_size(accepted->path), MAX_IMAGE_DATA_CHARS / 4 * 3);

  // One character over the limit gets the size error rather than a base64 error, so the length is
  // checked before decoding.
  auto refused = import_companion_image_data("big.png", largest + "A");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "image data too large");
}

// The clock's name is taken by an earlier upload (or one in the same
// millisecond): the new one gets a suffix and the earlier file is untouched.
TEST(ImageUploads, AnImportNeverReplacesAnEarlierOne) {
  FileFixture fx;
  const auto folder = fx.ws() / ".ruzo-vuzuz" / "uploads";
  fx.folder(folder);
  // Files are written for each of the next 3000 milliseconds from now, so an import made within
  // that span finds its clock name taken.
  const uint64_t now = epoch_millis();
  const uint64_t taken_until = now + 3000;
  for (uint64_t ms = now; ms < taken_until; ++ms) {
    testing::write_file(folder / (std::to_string(ms) + ".png"), "earlier");
  }
  // On a loaded machine the writes can outlast the names they took; the
  // suffix is asserted only when the import surely fell among them.
  const uint64_t import_started = epoch_millis();
  auto image = import_companion_image_data("new.png", "aGk=");
  const uint64_t import_ended = epoch_millis();
  ASSERT_TRUE(image.has_value()) << image.error();
  const std::string stored = std::filesystem::path(image->path).filename().string();
  // If the import ended before taken_until, every millisecond it could have read was taken, so the
  // first suffix, -1, is expected. If it started after taken_until, there is no clash. An import
  // that straddles the end is not checked.
  if (import_ended < taken_until) {
    EXPECT_TRUE(std::regex_match(stored, std::regex(R"(\d+-1\.png)"))) << image->path;
  } else if (import_started >= taken_until) {
    EXPECT_TRUE(std::regex_match(stored, std::regex(R"(\d+\.png)"))) << image->path;
  }
  EXPECT_EQ(read_file(image->path), "hi");
  // Every earlier file must still hold its original content.
  for (uint64_t ms = now; ms < now + 3000; ++ms) {
    ASSERT_EQ(read_file(folder / (std::to_string(ms) + ".png")), "earlier");
  }

  // Back to back, as fast as the clock allows: every import is kept.
  std::set<std::string> paths;
  for (int i = 0; i < 20; ++i) {
    // The source is the stored upload itself, padded with blanks that must be trimmed. The shown
    // name is the source's file name, and each of the 20 copies must get a path of its own.
    auto next = import_companion_image("  " + image->path + " ");
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(next->name, std::filesystem::path(image->path).filename().string());
    EXPECT_TRUE(paths.insert(next->path).second) << next->path;
    EXPECT_EQ(read_file(next->path), "hi");
  }
}

TEST(ImageUploads, ImportFile) {
  FileFixture fx;
  const auto src = fx.root() / "src";
  for (const char* name :
       {"photo.JPEG", "a.HeIc", "b.webp", "Shot.PNG", "c.tiff", "d.svg", ".png", "e"}) {
    fx.file(src / name, std::string("image ") + name);
  }
  fx.folder(src / "folder.png");
  fx.link(src / "gone.png", src / "broken.png");
  fx.fifo(src / "pipe.png");
  struct Case {
    std::string source;
    std::string error;
    std::string extension;
  };
  // Unlike the data import, the stored extension keeps the source's case (JPEG, HeIc, PNG).
  // Existing files with a non-image extension or none are "unsupported image type". A folder, a
  // missing file, a dangling link and a FIFO all read as "file not found".
  const Case cases[] = {
      {"photo.JPEG", "", "JPEG"},
      {"a.HeIc", "", "HeIc"},
      {"b.webp", "", "webp"},
      {"Shot.PNG", "", "PNG"},
      {"c.tiff", "unsupported image type", ""},
      {"d.svg", "unsupported image type", ""},
      {".png", "unsupported image type", ""},
      {"e", "unsupported image type", ""},
      {"folder.png", "file not found", ""},
      {"missing.png", "file not found", ""},
      {"broken.png", "file not found", ""},
      {"pipe.png", "file not found", ""},
  };
  for (const auto& c : cases) {
    // The leading blank and the trailing tab are trimmed from the source path.
    auto image = import_companion_image(" " + (src / c.source).string() + "\t");
    if (!c.error.empty()) {
      ASSERT_FALSE(image.has_value()) << c.source;
      EXPECT_EQ(image.error(), c.error) << c.source;
      continue;
    }
    ASSERT_TRUE(image.has_value()) << c.source << ": " << image.error();
    EXPECT_EQ(image->name, c.source);
    EXPECT_TRUE(std::regex_match(
        image->path,
        std::regex(fx.ws().string() + R"(/\.ruzo-vuzuz/uploads/\d+(-\d+)?\.)" + c.extension)))
        << image->path;
    EXPECT_EQ(read_file(image->path), "image " + c.source);
  }
  // A path that is blank after trimming is reported as not found.
  auto empty = import_companion_image("   ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "file not found");
}

// A NUL would let the extension test see an image name while the system
// opens the text before it: refused before any check, nothing copied.
TEST(ImageUploads, SourceHoldingANulIsNotFound) {
  FileFixture fx;
  const auto src = fx.root() / "src";
  fx.file(src / "secret.txt", "secret");
  fx.file(src / "photo.png", "image");
  // The NUL sits in three places: before a .png ending, at the end of an existing image path, and
  // at the very start.
  const std::string cases[] = {
      (src / "secret.txt").string() + "\0.png"s,
      (src / "photo.png").string() + "\0"s,
      "\0"s + (src / "photo.png").string(),
  };
  for (const auto& source : cases) {
    auto image = import_companion_image(source);
    ASSERT_FALSE(image.has_value()) << image->path;
    EXPECT_EQ(image.error(), "file not found");
  }
  // No uploads folder was created either.
  EXPECT_FALSE(std::filesystem::exists(fx.ws() / ".ruzo-vuzuz" / "uploads"));
}

// A workspace text holding a NUL names no folder: nothing is created at the
// shorter path the system would see.
TEST(ImageUploads, WorkspaceHoldingANulCreatesNothing) {
  FileFixture fx;
  fx.set_workspace(fx.ws().string() + "\0/elsewhere"s);
  auto dir = uploads_dir();
  ASSERT_FALSE(dir.has_value()) << *dir;
  // The error is the system's not-found text with its errno, and no .ruzo-vuzuz appears under the
  // ws prefix that comes before the NUL.
  EXPECT_EQ(dir.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(fx.ws() / ".ruzo-vuzuz"));
}

}  // namespace
}  // namespace ruzo::companion
