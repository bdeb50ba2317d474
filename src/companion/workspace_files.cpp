/*
 * Gives read-only access to the workspace folder named in the settings: it lists one folder, walks
 * the tree for matching files, and reads a file as text. Every command reads the workspace text
 * anew and checks that it is an existing folder. The listing and reading commands resolve the
 * requested path with canonical_path and refuse results that is_within rejects. The two file-list
 * commands clamp their limit and hand off to WorkspaceWalk. The walk visits folders depth first,
 * sorted by name, and stops once it has collected the limit. Reading takes a bounded prefix of the
 * file and passes it through file_text and cut_text, which turn invalid bytes into U+FFFD and cut
 * on a character boundary.
 */
#include "companion/workspace_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <set>
#include <utility>

#include "companion/confined_files.h"
#include "core/config_store.h"
#include "core/text.h"

namespace ruzo::companion {

namespace {

// The walk commands report a missing workspace only with WALK_WORKSPACE_MISSING; listing and
// reading use WORKSPACE_MISSING instead.
constexpr std::string_view NO_WORKSPACE = "未设置工作区";
constexpr std::string_view WORKSPACE_MISSING = "工作区不存在";
constexpr std::string_view WALK_WORKSPACE_MISSING = "workspace not found";
constexpr std::string_view OUTSIDE_WORKSPACE = "路径超出工作区";

// is_ignored_dir matches these against whole folder names with ASCII case ignored, so
// "Node_Modules" is skipped but "node_modules2" is not.
constexpr std::array<std::string_view, 10> IGNORED_DIRS = {
    ".git",   "dist",    "venv",        ".venv",       "build",
    "target", ".cursor", ".ruzo-vuzuz", "__pycache__", "node_modules"};

// Matched against the text after the last dot of a file name. Image types sit beside the source
// and text types, so a mention or a log listing can also name a picture.
constexpr std::array<std::string_view, 34> WORKSPACE_FILE_EXTENSIONS = {
    "ts",  "tsx", "js",  "jsx", "mjs",    "cjs",  "py",   "rs",  "go",   "java", "kt",  "swift",
    "c",   "cpp", "h",   "hpp", "css",    "scss", "html", "md",  "json", "yaml", "yml", "toml",
    "sql", "sh",  "txt", "vue", "svelte", "webp", "png",  "jpg", "jpeg", "gif"};

// Only A-Z are folded, and every other byte must match exactly, so non-ASCII letters of different
// case never compare equal.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The trimmed workspace text of the settings, empty when none is set.
std::string workspace_text() {
  return trim_ws(cursor_workspace_from_config());
}

bool is_existing_dir(const std::string& path) {
  struct stat info {};
  // A path holding a NUL byte would be cut short by c_str(), so it is refused before stat. stat
  // follows links, so a link to a folder counts as a folder.
  return !holds_nul(path) && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// relPath as the pages send it: trimmed, leading "/" removed (so an absolute
// path is taken from the workspace folder, never from the file system root).
std::string_view clean_rel_path(const std::string& trimmed) {
  std::string_view rel = trimmed;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return rel;
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  // A separator is added only when the folder lacks one, so "/ws" and "/ws/" both give "/ws/a.ts".
  // An empty folder gives "/a.ts".
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

// Depth-first walk of the workspace. Each folder is entered at most once per
// walk (by device and inode), and a linked folder only when its canonical path
// stays inside the workspace, so links can neither lead the walk outside nor
// make it go round a loop.
class WorkspaceWalk {
 public:
  // m_workspace is only a reference, so the workspace string must outlive the walk; walk_workspace
  // builds and runs it in one expression. When the workspace has no canonical path,
  // m_canonical_workspace stays empty and link_stays_inside then refuses every linked folder.
  WorkspaceWalk(const std::string& workspace, std::string_view query, uint64_t limit)
      : m_workspace(workspace), m_query(to_lower_ascii(query)), m_limit(limit) {
    if (auto canonical = canonical_path(workspace)) m_canonical_workspace = std::move(*canonical);
  }

  std::vector<WorkspaceFileHit> run() {
    walk(m_workspace, "", 0);
    // Moves the hits out, so run is meant for one call per walk object.
    return std::move(m_hits);
  }

 private:
  bool full() const { return m_hits.size() >= m_limit; }

  void walk(const std::string& folder, const std::string& rel_prefix, int depth) {
    // Depth is 0 at the workspace itself, so folders down to WALK_MAX_DEPTH are listed. A full hit
    // list also stops descent before the folder is even opened.
    if (depth > WALK_MAX_DEPTH || full()) return;
    DirHandle dir(::opendir(folder.c_str()));
    if (!dir) return;
    struct stat folder_info {};
    if (::fstat(::dirfd(dir.get()), &folder_info) != 0) return;
    // The folder is marked by the device and inode of the opened handle, not by its path. A second
    // path to the same folder, such as a link, therefore returns here without listing it again.
    if (!m_entered.emplace(folder_info.st_dev, folder_info.st_ino).second) return;

    // All names are read before any child is entered, so they can be sorted first and recursion
    // never interleaves with this open readdir stream.
    std::vector<ListedName> entries;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      entries.push_back(ListedName{std::string(name), entry->d_type});
    }
    const int folder_fd = ::dirfd(dir.get());
    // Byte order makes the result independent of readdir order; uppercase sorts first, so "B.ts"
    // comes before "a.ts".
    std::sort(entries.begin(), entries.end(),
              [](const ListedName& a, const ListedName& b) { return a.name < b.name; });

    for (const ListedName& entry : entries) {
      if (full()) return;
      unsigned char type = entry.type;
      bool linked = false;
      // d_type can be DT_LNK, or DT_UNKNOWN on some file systems. fstatat with flags 0 follows
      // links and gives the real kind. An entry that cannot be stat'ed, such as a dangling link,
      // is skipped. Sockets, devices and other kinds become DT_UNKNOWN and match neither branch.
      if (type == DT_LNK || type == DT_UNKNOWN) {
        linked = type == DT_LNK;
        struct stat info {};
        if (::fstatat(folder_fd, entry.name.c_str(), &info, 0) != 0) continue;
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        if (is_ignored_dir(entry.name)) continue;
        const std::string child = join(folder, entry.name);
        // Only entries that readdir reported as links pay for canonical path resolution.
        if (linked && !link_stays_inside(child)) continue;
        // The prefix gains a trailing "/" per level, so a hit three levels down reads like
        // "src/app/main.ts".
        walk(child, rel_prefix + entry.name + "/", depth + 1);
      } else if (type == DT_REG) {
        if (!has_workspace_file_extension(entry.name)) continue;
        consider_file(rel_prefix + entry.name);
      }
    }
  }

  bool link_stays_inside(const std::string& path) const {
    if (m_canonical_workspace.empty()) return false;
    auto canonical = canonical_path(path);
    return canonical && is_within(m_canonical_workspace, *canonical);
  }

  void consider_file(const std::string& raw_rel) {
    // The query was lower-cased in ASCII only, so the query "readme" matches "README.md", but
    // non-ASCII letters must match in case. An empty query accepts every listed file.
    std::string rel = utf8_lossy(raw_rel);
    if (!m_query.empty() && to_lower_ascii(rel).find(m_query) == std::string::npos) return;
    m_hits.push_back(WorkspaceFileHit{utf8_lossy(join(m_workspace, raw_rel)), std::move(rel)});
  }

  const std::string& m_workspace;
  std::string m_canonical_workspace;
  std::string m_query;
  uint64_t m_limit;
  std::set<std::pair<dev_t, ino_t>> m_entered;
  std::vector<WorkspaceFileHit> m_hits;
};

Result<std::vector<WorkspaceFileHit>> walk_command(std::string_view query, uint64_t limit) {
  const std::string workspace = workspace_text();
  // An unset workspace gives an empty list rather than an error, unlike reading, which fails with
  // NO_WORKSPACE.
  if (workspace.empty()) return std::vector<WorkspaceFileHit>{};
  if (!is_existing_dir(workspace)) return fail(std::string(WALK_WORKSPACE_MISSING));
  return walk_workspace(workspace, query, limit);
}

// The length of the well-formed UTF-8 character at `pos`, or 0 with
// `invalid` set to the length of the maximal invalid subpart there (1 to 3
// bytes), following the well-formed byte sequences of the Unicode standard.
size_t utf8_char_at(std::string_view bytes, size_t pos, size_t& invalid) {
  // Offsets are relative to pos; the loop below checks pos + i against the size before each read
  // past the lead byte.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[pos + i]); };
  const unsigned char lead = byte(0);
  invalid = 1;
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0, C1 and F5-FF never start a character, so they fall through to return 0 with invalid 1.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The narrowed ranges of the second byte shut out overlong forms, surrogates (ED A0..BF) and
    // code points above U+10FFFF (F4 90 and up).
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if (pos + i >= bytes.size()) return 0;
    const unsigned char next = byte(i);
    if (next < low || next > high) return 0;
    low = 0x80;
    high = 0xBF;
    // invalid grows with each accepted continuation byte. For example, E2 82 followed by 'A'
    // returns 0 with invalid 2, so one U+FFFD replaces both bytes and 'A' is kept.
    invalid = i + 1;
  }
  return length;
}

// The text of file bytes, each maximal invalid subpart replaced by one U+FFFD.
// A replacement (3 bytes) stands for at most 3 bytes, so the text is never
// shorter than the bytes: a prefix of the file decides a cut within it.
std::string file_text(std::string_view bytes) {
  // Valid input is copied unchanged and skips the byte-by-byte loop.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // This is only a first capacity; append grows the string further when replacements push it past
  // this size.
  out.reserve(bytes.size() + bytes.size() / 2);
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t invalid = 1;
    const size_t length = utf8_char_at(bytes, pos, invalid);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      pos += invalid;
    } else {
      out.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

// Absent becomes the default, then the value is clamped. With low 1 and high 50: absent gives the
// default, 0 gives 1, and 900 gives 50.
uint64_t bounded(std::optional<uint64_t> value, uint64_t absent, uint64_t low, uint64_t high) {
  return std::clamp(value.value_or(absent), low, high);
}

}  // namespace

bool is_ignored_dir(std::string_view name) {
  return std::any_of(IGNORED_DIRS.begin(), IGNORED_DIRS.end(), [name](std::string_view ignored) {
    return equals_ascii_nocase(name, ignored);
  });
}

bool has_workspace_file_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A leading dot alone is no extension, so ".json" is refused and "Makefile" has none. "a.tar.gz"
  // is judged by "gz".
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  return std::any_of(
      WORKSPACE_FILE_EXTENSIONS.begin(), WORKSPACE_FILE_EXTENSIONS.end(),
      [extension](std::string_view listed) { return equals_ascii_nocase(extension, listed); });
}

std::vector<WorkspaceFileHit> walk_workspace(const std::string& workspace, std::string_view query,
                                             uint64_t limit) {
  return WorkspaceWalk(workspace, query, limit).run();
}

Result<std::vector<WorkspaceDirEntry>> list_workspace_dir_entries(std::string_view rel_path) {
  const std::string workspace = workspace_text();
  // An unset workspace lists nothing instead of failing.
  if (workspace.empty()) return std::vector<WorkspaceDirEntry>{};
  if (!is_existing_dir(workspace)) return fail(std::string(WORKSPACE_MISSING));
  auto root = canonical_path(workspace);
  if (!root) return fail("工作区无效: " + root.error());

  const std::string trimmed = trim_ws(rel_path);
  const std::string_view rel = clean_rel_path(trimmed);
  // An empty relative path lists the workspace root itself.
  std::string target = *root;
  if (!rel.empty()) {
    auto resolved = canonical_path(join(*root, rel));
    if (!resolved) return fail("无法解析目录: " + resolved.error());
    target = std::move(*resolved);
  }
  // Both paths are canonical, with links and ".." resolved, so "../x", or a link leading out of
  // the workspace, is refused here.
  if (!is_within(*root, target)) return fail(std::string(OUTSIDE_WORKSPACE));
  if (!is_existing_dir(target)) return fail("不是目录");

  auto names = list_folder(target);
  if (!names) return fail(names.error());
  // This is empty for the root, so the entries there get their bare names as rel.
  const std::string target_rel = relative_to(*root, target);

  struct Keyed {
    std::string key;
    WorkspaceDirEntry entry;
  };
  std::vector<Keyed> keyed;
  for (const ListedName& listed : *names) {
    // Hidden names are skipped, and with them dot folders such as ".git" before the ignore table
    // is consulted.
    if (listed.name.starts_with('.')) continue;
    struct stat info {};
    // stat follows links. Entries whose target cannot be stat'ed, and anything that is neither a
    // folder nor a regular file, are left out.
    if (::stat(join(target, listed.name).c_str(), &info) != 0) continue;
    WorkspaceDirEntry entry;
    if (S_ISDIR(info.st_mode)) {
      if (is_ignored_dir(listed.name)) continue;
      entry.is_dir = true;
    } else if (!S_ISREG(info.st_mode)) {
      continue;
    }
    entry.name = utf8_lossy(listed.name);
    entry.rel = utf8_lossy(target_rel.empty() ? listed.name : target_rel + "/" + listed.name);
    // The key is the Unicode lower-case form of the raw name, compared bytewise during the sort.
    keyed.push_back(Keyed{to_lower_unicode(listed.name), std::move(entry)});
  }
  // Folders come before files, then entries follow key order. Stability keeps equal keys, such as
  // "A" and "a", in the order list_folder gave them.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return a.key < b.key;
  });

  std::vector<WorkspaceDirEntry> entries;
  entries.reserve(keyed.size());
  for (Keyed& item : keyed) entries.push_back(std::move(item.entry));
  return entries;
}

Result<std::vector<WorkspaceFileHit>> list_workspace_mention_files(std::string_view query,
                                                                   std::optional<uint64_t> limit) {
  // The query is trimmed, so a query of only spaces matches every listed file.
  return walk_command(trim_ws(query), bounded(limit, MENTION_DEFAULT_LIMIT, 1, MENTION_MAX_LIMIT));
}

Result<std::vector<WorkspaceFileHit>> list_workspace_files_for_log(std::optional<uint64_t> limit) {
  return walk_command("", bounded(limit, LOG_FILES_DEFAULT_LIMIT, 1, LOG_FILES_MAX_LIMIT));
}

CutText cut_text(std::string_view bytes, uint64_t limit) {
  CutText out{file_text(bytes), false};
  // The limit is compared with the text after replacement, so invalid bytes can push an otherwise
  // short file over it.
  if (out.text.size() <= limit) return out;
  size_t cut = static_cast<size_t>(limit);
  while (cut > 0 && (static_cast<unsigned char>(out.text[cut]) & 0xC0) == 0x80) --cut;
  out.text.resize(cut);
  out.text += TRUNCATION_MARKER;
  out.truncated = true;
  return out;
}

Result<WorkspaceFileContent> read_workspace_file_content(std::string_view rel_path,
                                                         std::optional<uint64_t> max_chars) {
  const std::string workspace = workspace_text();
  // Unlike listing, reading needs a workspace to be set.
  if (workspace.empty()) return fail(std::string(NO_WORKSPACE));
  if (!is_existing_dir(workspace)) return fail(std::string(WORKSPACE_MISSING));

  const std::string trimmed = trim_ws(rel_path);
  const std::string_view rel = clean_rel_path(trimmed);
  // An empty relative path names the workspace folder itself, which the regular-file check below
  // then refuses.
  auto target = canonical_path(rel.empty() ? workspace : join(workspace, rel));
  if (!target) return fail("无法解析路径: " + target.error());
  auto root = canonical_path(workspace);
  if (!root) return fail("工作区无效: " + root.error());
  if (!is_within(*root, *target)) return fail(std::string(OUTSIDE_WORKSPACE));

  struct stat info {};
  // The path is checked first so that a folder or special file is refused before open_confined is
  // tried.
  if (::stat(target->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return fail("不是文件");
  auto file = open_confined(*target, *root, OUTSIDE_WORKSPACE);
  if (!file) return fail(file.error());
  // The opened handle's own kind is checked again, because the path may name something else by the
  // time it is opened.
  if (!S_ISREG(file->info.st_mode)) return fail("不是文件");

  // Replacement characters never make the text shorter than its bytes, and a
  // character starting within the limit ends at most 3 bytes after it: limit
  // + 4 bytes decide both the cut and whether there is one.
  const uint64_t limit = bounded(max_chars, READ_DEFAULT_BYTES, READ_MIN_BYTES, READ_MAX_BYTES);
  auto bytes = read_up_to(file->handle.get(), limit + 4);
  if (!bytes) return fail(bytes.error());
  CutText cut = cut_text(*bytes, limit);

  WorkspaceFileContent content;
  // path is the canonical absolute path; rel is that path relative to the canonical workspace.
  content.path = utf8_lossy(*target);
  content.rel = utf8_lossy(relative_to(*root, *target));
  content.content = std::move(cut.text);
  content.truncated = cut.truncated;
  return content;
}

}  // namespace ruzo::companion
