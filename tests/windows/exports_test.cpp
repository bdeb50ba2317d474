/*
 * Pins the exact text of the two exported configuration snippets and the checks around opening an
 * external address. socket_info_text and cursor_config_text are tested as pure formatters.
 * export_socket_info and export_cursor_config are tested against a temporary home's settings and
 * the process environment. open_external_url is driven through RecordingOpener, a throwaway shell
 * script that records the arguments it gets, so a test can tell both what was passed and whether
 * the opener ran at all.
 */
#include "windows/exports.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/config_store.h"
#include "core/env.h"
#include "temp_home.h"

namespace ruzo::windows {
namespace {

namespace fs = std::filesystem;

// Keys come out in alphabetical order with a two-space indent, and the token's embedded quote is
// escaped; the token appears both at the top level and inside the auth message.
TEST(Exports, SocketInfoTextIsExact) {
  const std::string expected =
      "{\n"
      "  \"auth\": {\n"
      "    \"token\": \"t\\\"k\",\n"
      "    \"type\": \"auth\"\n"
      "  },\n"
      "  \"example_tool_invoke\": {\n"
      "    \"arguments\": {},\n"
      "    \"id\": \"1\",\n"
      "    \"name\": \"get_screen_info\",\n"
      "    \"type\": \"tool.invoke\"\n"
      "  },\n"
      "  \"host\": \"10.0.0.2\",\n"
      "  \"port\": 28765,\n"
      "  \"protocol\": \"ndjson\",\n"
      "  \"skill_doc\": \"ruzo-vuzuz/docs/solution/skills/ruzo-vuzuz-socket-bridge/SKILL.md\",\n"
      "  \"token\": \"t\\\"k\"\n"
      "}";
  EXPECT_EQ(socket_info_text(SocketSection{"10.0.0.2", 28765, "t\"k"}), expected);
}

TEST(Exports, SocketInfoReadsTheSettingsWithDefaults) {
  testing::TempHome home;
  auto empty = export_socket_info();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, socket_info_text(SocketSection{"127.0.0.1", 18765, ""}));
  EXPECT_NE(empty->find("\"token\": \"\",\n"), std::string::npos);

  // update_config writes into the temporary home, so the next export reads the new host, port and
  // token.
  ASSERT_TRUE(update_config([](json& doc) {
                doc["socket"] = {{"host", "0.0.0.0"}, {"port", 19000}, {"token", "abc"}};
              }).has_value());
  EXPECT_EQ(*export_socket_info(), socket_info_text(SocketSection{"0.0.0.0", 19000, "abc"}));
}

TEST(Exports, CursorConfigTextIsExact) {
  const std::string with_workspace =
      "{\n"
      "  \"mcpServers\": {\n"
      "    \"ruzo-vuzuz-desktop\": {\n"
      "      \"args\": [\n"
      "        \"-m\",\n"
      "        \"zova_mcp\"\n"
      "      ],\n"
      "      \"command\": \"C:\\\\Zavad\\\\python\\\\python.exe\",\n"
      "      \"env\": {\n"
      "        \"EDGE_TTS_VOICE\": \"zh-CN-XiaoxiaoNeural\",\n"
      "        \"TTS_PROXY_PORT\": \"9000\",\n"
      "        \"ZOVA_AGENT_WORKSPACE\": \" \"\n"
      "      }\n"
      "    }\n"
      "  }\n"
      "}";
  // A workspace of a single space is written as is, not trimmed away.
  EXPECT_EQ(cursor_config_text({.python_path = "C:\\Zavad\\python\\python.exe",
                                .tts_proxy_port = "9000",
                                .workspace = " "}),
            with_workspace);

  // Without a workspace, the ZOVA_AGENT_WORKSPACE key is dropped, but an empty port is kept as an
  // empty string; the port line has no trailing comma because it is the last key once the
  // workspace is gone.
  const std::string text = cursor_config_text(
      {.python_path = "/opt/py/bin/python3", .tts_proxy_port = "", .edge_tts_voice = "en-US-Aria"});
  EXPECT_NE(text.find("\"TTS_PROXY_PORT\": \"\"\n"), std::string::npos);
  // A voice given in the options replaces the default voice.
  EXPECT_NE(text.find("\"EDGE_TTS_VOICE\": \"en-US-Aria\",\n"), std::string::npos);
  EXPECT_EQ(text.find("ZOVA_AGENT_WORKSPACE"), std::string::npos);
}

TEST(Exports, CursorConfigReadsEnvironmentAndWorkspace) {
  testing::TempHome home;
  // Both variables are removed for the scope so the option defaults apply, and the default port
  // they produce is 8896.
  ScopedEnv port("TTS_PROXY_PORT", std::nullopt);
  ScopedEnv voice("EDGE_TTS_VOICE", std::nullopt);
  auto plain = export_cursor_config("/usr/bin/python3");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, cursor_config_text({.python_path = "/usr/bin/python3"}));
  EXPECT_NE(plain->find("\"TTS_PROXY_PORT\": \"8896\""), std::string::npos);

  // The saved workspace and the port from the environment both flow into the export.
  ASSERT_TRUE(set_cursor_workspace("/work/proj").has_value());
  ScopedEnv port9000("TTS_PROXY_PORT", "9000");
  EXPECT_EQ(*export_cursor_config("/usr/bin/python3"),
            cursor_config_text({.python_path = "/usr/bin/python3",
                                .tts_proxy_port = "9000",
                                .workspace = "/work/proj"}));
}

// An opener that writes each argument on a line of its own to a file and
// ends with the given status.
class RecordingOpener {
 public:
  // Creates a unique directory and writes a shell script that prints each argument on its own line
  // into an args file there, then exits with the given status.
  explicit RecordingOpener(int status) {
    char pattern[] = "/tmp/ruzo-opener-XXXXXX";
    m_dir = ::mkdtemp(pattern);
    m_script = m_dir / "opener.sh";
    std::ofstream(m_script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                            << (m_dir / "args").string() << "'\nexit " << status << "\n";
    // owner_all makes the script executable so it can be run as the opener program.
    fs::permissions(m_script, fs::perms::owner_all);
  }
  // Removes the directory together with the script and any recorded arguments.
  ~RecordingOpener() { fs::remove_all(m_dir); }
  UrlOpener opener() const { return UrlOpener{.program = m_script.string()}; }
  // Returns nullopt when the args file was never written, which means the script never ran.
  std::optional<std::string> args() const {
    std::ifstream in(m_dir / "args");
    if (!in) return std::nullopt;
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  fs::path m_dir;
  fs::path m_script;
};

// Each expected value is a single line, so the address arrived as exactly one argument; leading
// and trailing whitespace, including tab and the ideographic space U+3000, is trimmed, while the
// scheme's letter case is kept.
TEST(Exports, OpenExternalUrlHandsTheTrimmedAddressOverAsOneArgument) {
  const char* cases[][2] = {
      {"  https://example.com/a?b=1&c=2 \t", "https://example.com/a?b=1&c=2\n"},
      {"\u3000http://127.0.0.1:3080/x", "http://127.0.0.1:3080/x\n"},
      {"mailto:zavad@example.com", "mailto:zavad@example.com\n"},
      {"HTTPS://Example.com", "HTTPS://Example.com\n"},
  };
  for (const auto& c : cases) {
    RecordingOpener opener(0);
    ASSERT_TRUE(open_external_url(c[0], opener.opener()).has_value()) << c[0];
    EXPECT_EQ(opener.args(), std::optional<std::string>(c[1]));
  }
}

// Every refusal comes before the opener runs: blank input, schemes such as file and javascript,
// text that does not parse as an absolute address, and an address with a space; the dash-led text
// is refused as relative, so it never reaches the opener.
TEST(Exports, OpenExternalUrlRefusals) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"", "url required"},
      {" \t\u3000", "url required"},
      {"file:///etc/passwd", "unsupported URL scheme: file:///etc/passwd"},
      {"-–help", "relative URL without a base"},
      {"javascript:alert(1)", "unsupported URL scheme: javascript:alert(1)"},
      {"http://a b", "invalid URL character"},
  };
  for (const auto& c : cases) {
    RecordingOpener opener(0);
    auto result = open_external_url(c.url, opener.opener());
    ASSERT_FALSE(result.has_value()) << c.url;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(opener.args()) << "the opener ran for " << c.url;
  }
}

// A nonzero exit status comes back as an error quoting the code; a program that cannot be started
// yields some non-empty error whose exact text is not pinned.
TEST(Exports, OpenExternalUrlReportsTheOpenersFailure) {
  {
    RecordingOpener opener(1);
    auto result = open_external_url("https://example.com", opener.opener());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "start 失败: exit code: 1");
  }
  {
    auto result =
        open_external_url("https://example.com", UrlOpener{.program = "/nonexistent/ruzo-opener"});
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().empty());
  }
}

}  // namespace
}  // namespace ruzo::windows
