/*
 * Pins the exact compact JSON text of each record type, so key order, optional keys and escaping
 * are all checked at once. Each case pairs a to_json result with the text dump_compact must give.
 */
#include "core/records.h"

#include <gtest/gtest.h>

namespace ruzo {
namespace {

TEST(Records, KeysInDeclaredOrder) {
  // The timestamp 9007199254740993 is 2^53 + 1, which a double cannot hold, so it must pass
  // through as an integer to match. The message checks escaping of quote, backslash and newline,
  // while the non-ASCII character is written raw.
  AgentLogEntry bare{"e1",         9007199254740993ull, "t1", "tool_call", "say \"hi\"\\\n中",
                     std::nullopt, std::nullopt};
  AgentLogEntry with_detail = bare;
  // An optional set to an empty string is still written, as "detail":""; only nullopt leaves the
  // key out.
  with_detail.detail = "";
  AgentLogEntry with_both = bare;
  with_both.tool = "shell";
  with_both.detail = "d";
  ServicesStatus status;
  status.socket_port = 65535;
  // Built as running then ok, this plain json comes out as ok then running, because its keys are
  // sorted.
  status.searxng = json{{"running", false}, {"ok", false}};

  struct Case {
    ordered_json value;
    std::string text;
  };
  // Most records keep their declared field order. TaskToastPayload{"abc","",false} fills title,
  // body and ok, yet its text is sorted by key (body, ok, title), as is AgentReply's.
  const Case cases[] = {
      {to_json(bare),
       R"({"id":"e1","ts":9007199254740993,"task_id":"t1","step":"tool_call","message":"say \"hi\"\\\n中"})"},
      {to_json(with_detail),
       R"({"id":"e1","ts":9007199254740993,"task_id":"t1","step":"tool_call","message":"say \"hi\"\\\n中","detail":""})"},
      {to_json(with_both),
       R"({"id":"e1","ts":9007199254740993,"task_id":"t1","step":"tool_call","message":"say \"hi\"\\\n中","tool":"shell","detail":"d"})"},
      {to_json(AgentReply{}), R"({"ok":false,"reply":"","steps":[],"task_id":""})"},
      {to_json(AgentReply{true, "r", {{"plan", "m"}}, "t"}),
       R"({"ok":true,"reply":"r","steps":[{"step":"plan","message":"m"}],"task_id":"t"})"},
      {to_json(AgentSetupConfig{}),
       R"({"setup_completed":false,"agent_mode":"dsh","llm_base_url":"","llm_api_key":"","llm_model":"","llm_vision":true,"codex_bin":"","codex_model":"","codex_timeout_sec":1800})"},
      {to_json(status),
       R"({"tts_running":false,"tts_healthy":false,"daemon_running":false,"daemon_healthy":false,"cursor_relay_running":false,"cursor_online":false,"socket_running":false,"socket_host":"","socket_port":65535,"socket_token":"","mcp_python":"","config_path":"","searxng":{"ok":false,"running":false}})"},
      {to_json(TaskToastPayload{"abc", "", false}), R"({"body":"","ok":false,"title":"abc"})"},
      {to_json(WorkspaceInfo{"/w", "w"}), R"({"workspace":"/w","label":"w"})"},
      {to_json(WorkspaceDirEntry{"a", "x/a", true}), R"({"name":"a","rel":"x/a","is_dir":true})"},
      {to_json(WorkspaceFileHit{"/w/a", "a"}), R"({"path":"/w/a","rel":"a"})"},
      {to_json(WorkspaceFileContent{"/w/a", "a", "c", true}),
       R"({"path":"/w/a","rel":"a","content":"c","truncated":true})"},
      {to_json(ImportedImage{"/u/i.png", "i.png"}), R"({"path":"/u/i.png","name":"i.png"})"},
      {to_json(RuntimeLogFile{"l", "/l", 0}), R"({"name":"l","path":"/l","size":0})"},
      {to_json(RuntimeLogContent{"l", "x", false}),
       R"({"name":"l","content":"x","truncated":false})"},
      {to_json(TtsRequest{"t", "v", "+10%", "+2Hz"}),
       R"({"text":"t","voice":"v","rate":"+10%","pitch":"+2Hz"})"},
      {to_json_array(std::vector<RuntimeLogFile>{}), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_compact(c.value), c.text);
}

// A default ServicesStatus still writes the searxng key, with the value null.
TEST(Records, SearxngNullStaysNull) {
  ServicesStatus status;
  EXPECT_NE(dump_compact(to_json(status)).find(R"("searxng":null)"), std::string::npos);
}

}  // namespace
}  // namespace ruzo
