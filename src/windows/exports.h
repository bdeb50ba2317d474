#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"
#include "core/result.h"

namespace ruzo::windows {

// Connection details and server entries handed to outside tools, and the
// opening of web addresses in the user's browser. The exports read the
// settings file and the environment afresh on every call and change
// nothing. Any thread but the GTK thread (they read the disk).

inline constexpr const char* DEFAULT_EXPORT_TTS_PORT = "8896";
inline constexpr const char* DEFAULT_EXPORT_VOICE = "zh-CN-XiaoxiaoNeural";
inline constexpr const char* SOCKET_SKILL_DOC =
    "ruzo-vuzuz/docs/solution/skills/ruzo-vuzuz-socket-bridge/SKILL.md";

// The socket document as pretty JSON (two spaces, keys in byte order, no
// line feed after the last brace).
std::string socket_info_text(const SocketSection& socket);
// Command `export_socket_info`: socket_info_text of the settings' `socket`
// section (defaults when missing).
Result<std::string> export_socket_info();

// What the MCP server entry is made of.
struct CursorConfigInputs {
  std::string python_path{};                    // shown as text
  std::optional<std::string> tts_proxy_port{};  // environment, when set
  std::optional<std::string> edge_tts_voice{};  // environment, when set
  std::string workspace{};                      // left out when empty
};
std::string cursor_config_text(const CursorConfigInputs& inputs);
// Command `export_cursor_config` with the services' interpreter.
Result<std::string> export_cursor_config(const std::filesystem::path& python_path);

// How long open_external_url waits for the opener before it leaves it
// running and answers success: an opener that hands the address to a
// browser it then waits for must not hold the commands queued behind it.
inline constexpr std::chrono::milliseconds URL_OPENER_WAIT{10000};

struct UrlOpener {
  std::string program = "xdg-open";
  std::chrono::milliseconds wait = URL_OPENER_WAIT;
};

// Command `open_external_url`: the trimmed address, when it is an http,
// https or mailto address, goes to the opener as its one argument (no
// shell). Fails with "url required" for a blank address, the parser's text
// for one that is not absolute, "unsupported URL scheme: {}" for any other
// scheme, the system's text when the opener cannot
// be started, and "start 失败: exit code: {}" when it ends with a non-zero
// status. Not on the GTK thread: it waits for the opener.
Result<void> open_external_url(std::string_view url, const UrlOpener& opener = {});

}  // namespace ruzo::windows
