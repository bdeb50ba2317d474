#include "windows/exports.h"

#include <cinttypes>
#include <cstdio>

#include "core/config_store.h"
#include "core/env.h"
#include "core/json_util.h"
#include "core/text.h"
#include "platform/process.h"
#include "windows/web_address.h"

namespace ruzo::windows {

std::string socket_info_text(const SocketSection& socket) {
  // Free objects: nlohmann writes their keys in byte order, which is the
  // documented order of both documents.
  const json document = {
      {"auth", {{"token", socket.token}, {"type", "auth"}}},
      {"example_tool_invoke",
       {{"arguments", json::object()},
        {"id", "1"},
        {"name", "get_screen_info"},
        {"type", "tool.invoke"}}},
      {"host", socket.host},
      {"port", socket.port},
      {"protocol", "ndjson"},
      {"skill_doc", SOCKET_SKILL_DOC},
      {"token", socket.token},
  };
  return dump_pretty(document);
}

Result<std::string> export_socket_info() {
  return socket_info_text(read_socket_section());
}

std::string cursor_config_text(const CursorConfigInputs& inputs) {
  json env = json::object();
  env["EDGE_TTS_VOICE"] = inputs.edge_tts_voice.value_or(DEFAULT_EXPORT_VOICE);
  env["TTS_PROXY_PORT"] = inputs.tts_proxy_port.value_or(DEFAULT_EXPORT_TTS_PORT);
  if (!inputs.workspace.empty()) env["ZOVA_AGENT_WORKSPACE"] = inputs.workspace;
  const json entry = {
      {"args", json::array({"-m", "zova_mcp"})},
      {"command", utf8_lossy(inputs.python_path)},
      {"env", env},
  };
  return dump_pretty(json{{"mcpServers", {{"ruzo-vuzuz-desktop", entry}}}});
}

Result<std::string> export_cursor_config(const std::filesystem::path& python_path) {
  return cursor_config_text(CursorConfigInputs{
      .python_path = python_path.string(),
      .tts_proxy_port = env_text("TTS_PROXY_PORT"),
      .edge_tts_voice = env_text("EDGE_TTS_VOICE"),
      .workspace = cursor_workspace_from_config(),
  });
}

namespace {

std::string exit_text(const platform::ExitStatus& status) {
  if (status.kind == platform::ExitStatus::Kind::Signaled) return status.describe();
  const auto code = static_cast<std::uint32_t>(status.code);
  if ((code & 0x80000000u) == 0) return "exit code: " + std::to_string(code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%" PRIx32, code);
  return std::string("exit code: ") + hex;
}

}  // namespace

Result<void> open_external_url(std::string_view url, const UrlOpener& opener) {
  const std::string trimmed = trim_ws(url);
  if (trimmed.empty()) return fail("url required");
  auto address = parse_web_address(trimmed);
  // Only what a browser or mail program should get: never a local file, a
  // custom handler or an argument that the opener could read as an option.
  if (!address) return fail(address.error());
  if (address->scheme != "http" && address->scheme != "https" && address->scheme != "mailto") {
    return fail("unsupported URL scheme: " + trimmed);
  }
  platform::Command command(opener.program);
  command.arg(trimmed).stdin_mode(platform::StdioMode::Null);
  auto child = platform::spawn(command);
  if (!child) return fail(child.error());
  auto status = child->wait_for(opener.wait);
  if (!status) return fail(status.error());
  // Still running: it has the address; the child's handle finishes the wait
  // in the background.
  if (!*status) return {};
  if ((*status)->success()) return {};
  return fail("start 失败: " + exit_text(**status));
}

}  // namespace ruzo::windows
