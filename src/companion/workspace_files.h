#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/result.h"

namespace ruzo::companion {

// Read-only access to the workspace folder (`workspace` of the settings'
// `cursor` section, read anew on every call) for the log viewer's tree and
// content pane and the chat input's mention list. Nothing is cached and
// nothing is written. Every function: any thread except the GTK thread (they
// touch the disk).

inline constexpr uint64_t MENTION_DEFAULT_LIMIT = 20;
inline constexpr uint64_t MENTION_MAX_LIMIT = 50;
inline constexpr uint64_t LOG_FILES_DEFAULT_LIMIT = 150;
inline constexpr uint64_t LOG_FILES_MAX_LIMIT = 300;
inline constexpr uint64_t READ_DEFAULT_BYTES = 200000;
inline constexpr uint64_t READ_MIN_BYTES = 1000;
inline constexpr uint64_t READ_MAX_BYTES = 500000;
// The walk lists the workspace folder (depth 0) down to this depth.
inline constexpr int WALK_MAX_DEPTH = 8;

// Appended to a cut text: two line feeds and the marker, 26 bytes.
inline constexpr std::string_view TRUNCATION_MARKER = "\n\n…（内容已截断）";

// Command `list_workspace_dir_entries`: the entries of one workspace folder,
// folders first, each group by the Unicode lower-case form of the name.
Result<std::vector<WorkspaceDirEntry>> list_workspace_dir_entries(std::string_view rel_path);

// Command `list_workspace_mention_files`: files with a listed extension whose
// relative path contains `query` (ASCII letters without regard to case);
// limit absent 20, 0 counts as 1, at most 50.
Result<std::vector<WorkspaceFileHit>> list_workspace_mention_files(std::string_view query,
                                                                   std::optional<uint64_t> limit);

// Command `list_workspace_files_for_log`: the same walk without a query;
// limit absent 150, 0 counts as 1, at most 300.
Result<std::vector<WorkspaceFileHit>> list_workspace_files_for_log(std::optional<uint64_t> limit);

// Command `read_workspace_file_content`: the text of one file (invalid UTF-8
// shown as U+FFFD) cut at `max_chars` bytes (absent 200000, within
// 1000..500000) on a character boundary.
Result<WorkspaceFileContent> read_workspace_file_content(std::string_view rel_path,
                                                         std::optional<uint64_t> max_chars);

// The walk itself, for the benchmark and tests: files under `workspace` (a
// folder path, used as given) with a listed extension and `query` in their
// relative path, depth first, each folder's entries by byte order of their
// names, at most `limit` files. Never fails.
std::vector<WorkspaceFileHit> walk_workspace(const std::string& workspace, std::string_view query,
                                             uint64_t limit);

// Whether a folder of this name is never shown or walked (".git",
// "node_modules", ...; ASCII letters without regard to case).
bool is_ignored_dir(std::string_view name);

// Whether a file with this name is one the walk lists (its extension, ASCII
// letters without regard to case, in the table of source and image types).
bool has_workspace_file_extension(std::string_view name);

struct CutText {
  std::string text;
  bool truncated = false;
};

// The text of `bytes` (invalid sequences as U+FFFD) cut to at most `limit`
// bytes on a character boundary, with the marker appended when cut. `bytes`
// may be a prefix of a longer file: it must then hold at least limit + 4
// bytes so that every character starting within the limit is complete.
CutText cut_text(std::string_view bytes, uint64_t limit);

}  // namespace ruzo::companion
