#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "platform/process.h"
#include "services/service_manager.h"

namespace ruzo::services {

// The tools that the MCP-server folder carries (flac, cliclick, ffmpeg, git)
// and the node runtime beside it, made ready for the service children and
// the plug-ins. Copies follow the copy-by-size rule and are written to a
// temporary file renamed into place; all copies and the git repair run one
// at a time across the process (service starts and plug-in actions may
// overlap). Any thread but the GTK thread; failures are logged to standard
// error and never reported.

inline constexpr std::chrono::milliseconds DEFAULT_GIT_REPAIR_LIMIT{120000};

// Asked before each step that would start a helper, and over and over while
// the git repair waits for its helper: true once the program is ending.
// The work then starts nothing more, and a repair under way ends its helper
// at once (within STOP_CHECK_EVERY) instead of waiting out its limit. None:
// the work is never stopped (the plug-in actions, which end with the
// program anyway).
using StopAsked = std::function<bool()>;
inline constexpr std::chrono::milliseconds STOP_CHECK_EVERY{50};

// Copy-by-size: copies `source` over `target` when the target is missing or
// its size differs. Answers whether a copy was made.
Result<bool> copy_if_size_differs(const std::filesystem::path& source,
                                  const std::filesystem::path& target);
// Copies `source` over `target` through a temporary file and a rename,
// keeping the source's permission bits. Serialised like every tool copy.
Result<void> copy_file_replacing(const std::filesystem::path& source,
                                 const std::filesystem::path& target);
// True when `target` exists with the size of `source` (an unreadable source counts 0 bytes).
bool copy_is_current(const std::filesystem::path& source, const std::filesystem::path& target);

// bin/ffmpeg from bin/ffmpeg.bin; the path of bin/ffmpeg, or nothing when
// the stored form is missing.
std::optional<std::filesystem::path> copy_resource_ffmpeg(const std::filesystem::path& mcp_dir);
inline std::optional<std::filesystem::path> copy_bundled_ffmpeg(
    const std::filesystem::path& mcp_dir) {
  return copy_resource_ffmpeg(mcp_dir);
}

// The git program file exists, is over 100000 bytes and the folder has
// libexec/git-core/git-remote-https.
bool has_git_https_helper(const std::filesystem::path& mcp_dir,
                          const std::filesystem::path& git_file);

// Runs the package's repair when bin/git.bin is not usable (bounded by
// `limit`, then killed; ended at once when `stop` is asked), then refreshes
// bin/git from bin/git.bin. Nothing is started once `stop` is asked.
void repair_resource_git(const std::filesystem::path& mcp_dir,
                         std::chrono::milliseconds limit = DEFAULT_GIT_REPAIR_LIMIT,
                         const StopAsked& stop = {});

// Sets or removes ZOVA_AGENT_GIT, GIT_EXEC_PATH, GIT_TEMPLATE_DIR (and lib
// on PATH) on `command` after a repair check.
void apply_git_env(platform::Command& command, const std::filesystem::path& mcp_dir,
                   std::chrono::milliseconds limit = DEFAULT_GIT_REPAIR_LIMIT,
                   const StopAsked& stop = {});

// A git command (bin/git when usable, else "git" from PATH) with its
// environment; the caller adds arguments, folder and streams.
platform::Command git_command(const std::filesystem::path& mcp_dir,
                              std::chrono::milliseconds limit = DEFAULT_GIT_REPAIR_LIMIT);

// Prepares the environment of a service child (tools, git, node, PATH,
// bridge ports and URLs). Once `stop` is asked it starts no repair and
// returns at once, the command only partly prepared: the caller, which asks
// the same, then starts nothing.
void configure_service_env(platform::Command& command, const std::filesystem::path& mcp_dir,
                           std::chrono::milliseconds git_repair_limit = DEFAULT_GIT_REPAIR_LIMIT,
                           const StopAsked& stop = {});

// The MCP-server folder for callers without a manager: ZOVA_AGENT_MCP_DIR,
// the resource root's mcp-server, then the working folder and five parents.
std::optional<std::filesystem::path> find_mcp_server_dir(const ResourceLocations& where = {});

}  // namespace ruzo::services
