/*
 * Stores chat images as new files in an uploads folder. uploads_dir picks the folder under the
 * configured workspace, or under the home folder when none is set. For a workspace it checks for
 * links leading out both before and after creating the folder. import_companion_image copies an
 * existing regular file once its extension is accepted; import_companion_image_data first decodes
 * strict base64 text. Both name the new file after the current epoch milliseconds through
 * write_exclusive_file and answer its path with a display name. The base64 lookup table is built
 * at compile time.
 */
#include "companion/image_uploads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "companion/confined_files.h"
#include "companion/tts.h"
#include "core/config_store.h"
#include "core/env.h"
#include "core/fs_util.h"
#include "core/text.h"

namespace ruzo::companion {

namespace {

constexpr std::array<std::string_view, 8> IMAGE_EXTENSIONS = {"png", "jpg",  "jpeg", "gif",
                                                              "bmp", "webp", "heic", "heif"};
constexpr std::string_view UPLOADS_SUBPATH = ".ruzo-vuzuz/uploads";
constexpr std::string_view OUTSIDE_WORKSPACE = "路径超出工作区";

constexpr uint8_t NOT_BASE64 = 0xFF;

// Every byte maps to NOT_BASE64 except the 64 alphabet characters, which map to their 6-bit
// values, 'A' to 0 through '/' to 63.
constexpr std::array<uint8_t, 256> base64_table() {
  std::array<uint8_t, 256> table{};
  table.fill(NOT_BASE64);
  constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < ALPHABET.size(); ++i) {
    table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<uint8_t>(i);
  }
  return table;
}

constexpr std::array<uint8_t, 256> BASE64_VALUES = base64_table();

// Adds a separator only when needed: "a" and "b" give "a/b", "a/" and "b" give "a/b", "" and "b"
// give "b".
std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

bool is_link(const std::string& path) {
  struct stat info {};
  // lstat examines the link itself; a path that does not exist counts as no link.
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A linked ".ruzo-vuzuz" or "uploads" may point anywhere; uploads from the
// workspace must stay in it. Checked before anything is created (so nothing
// appears outside) and again once the folder exists.
Result<void> check_stays_in_workspace(const std::string& workspace, const std::string& uploads) {
  auto root = canonical_path(workspace);
  if (!root) return {};  // not there yet: nothing in it can be a link
  const std::string holder = join(workspace, ".ruzo-vuzuz");
  for (const std::string& path : {holder, uploads}) {
    // Entries that are not links are skipped: they lie where the workspace path puts them, or do
    // not exist yet and are created later.
    if (!is_link(path)) continue;
    auto resolved = canonical_path(path);
    // A link that cannot be resolved is refused the same way as one that leads outside.
    if (!resolved || !is_within(*root, *resolved)) return fail(std::string(OUTSIDE_WORKSPACE));
  }
  return {};
}

std::string stored_stem() {
  return std::to_string(epoch_millis());
}

// Copies the open source into the newly created, empty `target`.
Result<void> copy_into(int source_fd, const std::filesystem::path& target) {
  // Opened for writing without creating, so the target must already exist; O_NOFOLLOW refuses a
  // link put in its place.
  FileHandle out(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (out.get() < 0) return fail(os_error_text(errno));
  std::string buffer(256 * 1024, '\0');
  while (true) {
    const ssize_t got = ::read(source_fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (got == 0) break;
    if (!write_all(out.get(), std::string_view(buffer.data(), static_cast<size_t>(got)))) {
      return fail(os_error_text(errno));
    }
  }
  // The explicit close lets a failed close fail the copy; release stops the handle from closing
  // the descriptor a second time.
  if (::close(out.release()) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace

bool is_image_extension(std::string_view extension) {
  if (extension.empty()) return false;
  // Lower-cased first, so "PNG" and "Jpg" both match.
  const std::string lower = to_lower_ascii(extension);
  return std::find(IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end(), lower) !=
         IMAGE_EXTENSIONS.end();
}

std::optional<std::string_view> file_extension(std::string_view path) {
  const std::string_view name = final_component(path);
  const size_t dot = name.rfind('.');
  // A dot at position 0 means a name like ".png", which has no extension. "a." gives an empty
  // extension, which is_image_extension then rejects.
  if (name.empty() || dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return std::nullopt;
  return extension;
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
  // Unpadded or cut-off text is refused: "QQ" fails, while "QQ==" decodes.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // At most two trailing '=' count as padding; any other '=' stays among the data characters and
  // fails the table lookup.
  if (!text.empty() && text.back() == '=')
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const size_t data_chars = text.size() - padding;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  for (size_t i = 0; i < data_chars; ++i) {
    const uint8_t value = BASE64_VALUES[static_cast<unsigned char>(text[i])];
    if (value == NOT_BASE64) return std::nullopt;
    // Each character shifts in six bits; after four characters the 24 bits leave as three bytes,
    // highest first.
    group = (group << 6) | value;
    if (i % 4 == 3) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>((group >> 8) & 0xFF));
      out.push_back(static_cast<char>(group & 0xFF));
      group = 0;
    }
  }
  // The last group: two characters carry one byte (4 bits left over), three
  // carry two bytes (2 bits left over); the leftover bits must be zero.
  if (padding == 2) {
    // Example: "QQ==" gives group 16<<6|16 = 1040 = 0x410. Its low four bits are zero, so one byte
    // 0x41 is output; "QR==" leaves a nonzero remainder and fails.
    if ((group & 0x0F) != 0) return std::nullopt;
    out.push_back(static_cast<char>(group >> 4));
  } else if (padding == 1) {
    if ((group & 0x03) != 0) return std::nullopt;
    // Three characters hold 18 bits: the top 16 are two bytes, and the lowest 2 must be zero.
    out.push_back(static_cast<char>(group >> 10));
    out.push_back(static_cast<char>((group >> 2) & 0xFF));
  }
  return out;
}

Result<std::string> uploads_dir() {
  // A blank configured workspace counts as none, so the home folder is used.
  const std::string workspace = trim_ws(cursor_workspace_from_config());
  std::string base = workspace;
  if (base.empty()) {
    std::optional<std::string> home = env_text("HOME");
    // USERPROFILE is tried only when HOME is unset.
    if (!home) home = env_text("USERPROFILE");
    if (!home) return fail("HOME not set");
    base = std::move(*home);
  }
  const std::string folder = join(base, UPLOADS_SUBPATH);
  // No folder has a NUL in its name; the system would see a shorter path.
  if (holds_nul(folder)) return fail(os_error_text(ENOENT));
  // The link checks apply only under a workspace; the home fallback is not confined.
  if (!workspace.empty()) {
    // This check runs before create_private_dirs, so a link leading out stops the import before
    // any folder appears outside.
    if (auto checked = check_stays_in_workspace(workspace, folder); !checked) {
      return fail(checked.error());
    }
  }
  if (auto made = create_private_dirs(folder); !made) return fail(made.error());
  // The created folder is checked again on its canonical path, which also catches a link put in
  // place between the first check and creation.
  if (!workspace.empty()) {
    auto root = canonical_path(workspace);
    auto resolved = canonical_path(folder);
    if (!root || !resolved || !is_within(*root, *resolved)) {
      return fail(std::string(OUTSIDE_WORKSPACE));
    }
  }
  return folder;
}

Result<ImportedImage> import_companion_image(std::string_view source_path) {
  const std::string source = trim_ws(source_path);
  struct stat info {};
  // A NUL would let the extension test see "x.txt\0.png" while the system
  // opens x.txt: such a path names no file.
  if (source.empty() || holds_nul(source) || ::stat(source.c_str(), &info) != 0 ||
      !S_ISREG(info.st_mode)) {
    // A missing, unreadable or non-regular source, such as a folder, gets the same text.
    return fail("file not found");
  }
  const std::optional<std::string_view> extension = file_extension(source);
  // Example: "photo.JPG" passes, while "notes.txt" and "Makefile" fail.
  if (!extension || !is_image_extension(*extension)) return fail("unsupported image type");

  auto folder = uploads_dir();
  if (!folder) return fail(folder.error());

  // Opened without blocking: a source swapped for a FIFO since the test above
  // must not hang the command.
  FileHandle input(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (input.get() < 0) return fail(os_error_text(errno));
  if (::fstat(input.get(), &info) != 0) return fail(os_error_text(errno));
  // Checked again on the descriptor, because the path may name a different object than the one
  // stat saw.
  if (!S_ISREG(info.st_mode)) return fail("file not found");
  const int flags = ::fcntl(input.get(), F_GETFL);
  // Blocking is turned back on so the copy's reads wait as ordinary file reads.
  if (flags >= 0) (void)::fcntl(input.get(), F_SETFL, flags & ~O_NONBLOCK);

  // The file is created empty with the extension spelled as in the source; the content is copied
  // in afterwards in 256 KiB pieces.
  auto stored = write_exclusive_file(*folder, stored_stem(), "." + std::string(*extension), "");
  if (!stored) return fail(stored.error());
  // A failed copy removes the partly written file so no truncated image stays behind.
  if (auto copied = copy_into(input.get(), *stored); !copied) {
    ::unlink(stored->c_str());
    return fail(copied.error());
  }

  const std::string_view source_name = final_component(source);
  ImportedImage image;
  image.path = utf8_lossy(stored->string());
  // When the source's final name is not valid UTF-8, the stored file's name is shown instead.
  image.name = !source_name.empty() && is_valid_utf8(source_name)
                   ? std::string(source_name)
                   : utf8_lossy(stored->filename().string());
  return image;
}

Result<ImportedImage> import_companion_image_data(std::string_view name, std::string_view data) {
  const std::string text = trim_ws(data);
  // Size is checked on the base64 text before decoding; 15,000,000 characters decode to at most
  // 11,250,000 bytes.
  if (text.empty() || text.size() > MAX_IMAGE_DATA_CHARS) return fail("image data too large");
  std::optional<std::string> bytes = decode_base64_strict(text);
  if (!bytes) return fail("invalid base64 image data");
  if (bytes->empty()) return fail("empty image data");

  const std::string trimmed_name = trim_ws(name);
  const std::optional<std::string_view> given = file_extension(trimmed_name);
  // Example: a name of "shot.JPEG" stores ".jpeg"; "clip.txt" or an empty name stores ".png".
  const std::string extension =
      given && is_image_extension(*given) ? to_lower_ascii(*given) : std::string("png");
  const std::string_view final_name = final_component(trimmed_name);
  // Without a usable name the display becomes "pasted." plus the chosen extension, such as
  // "pasted.png".
  const std::string display = !final_name.empty() && is_valid_utf8(final_name)
                                  ? std::string(final_name)
                                  : "pasted." + extension;

  auto folder = uploads_dir();
  if (!folder) return fail(folder.error());
  // Unlike the file import, the decoded bytes are handed to write_exclusive_file in one call.
  auto stored = write_exclusive_file(*folder, stored_stem(), "." + extension, *bytes);
  if (!stored) return fail(stored.error());
  return ImportedImage{utf8_lossy(stored->string()), display};
}

}  // namespace ruzo::companion
