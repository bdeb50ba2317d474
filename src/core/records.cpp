/*
 * Turns each record the commands hand to the web UI into an ordered_json object. Each to_json
 * inserts members one at a time, and ordered_json keeps insertion order, so the order of the
 * assignments is the key order the page receives. List members go through to_json_array, which
 * calls back into these overloads once per element.
 */
#include "core/records.h"

namespace ruzo {

ordered_json to_json(const AgentSetupConfig& r) {
  ordered_json j = ordered_json::object();
  j["setup_completed"] = r.setup_completed;
  j["agent_mode"] = r.agent_mode;
  j["llm_base_url"] = r.llm_base_url;
  j["llm_api_key"] = r.llm_api_key;
  j["llm_model"] = r.llm_model;
  j["llm_vision"] = r.llm_vision;
  j["codex_bin"] = r.codex_bin;
  j["codex_model"] = r.codex_model;
  j["codex_timeout_sec"] = r.codex_timeout_sec;
  return j;
}

ordered_json to_json(const AgentStep& r) {
  ordered_json j = ordered_json::object();
  j["step"] = r.step;
  j["message"] = r.message;
  return j;
}

ordered_json to_json(const AgentReply& r) {
  ordered_json j = ordered_json::object();
  j["ok"] = r.ok;
  j["reply"] = r.reply;
  // Steps become an array in list order, [] when there are none, never null.
  j["steps"] = to_json_array(r.steps);
  j["task_id"] = r.task_id;
  return j;
}

ordered_json to_json(const AgentLogEntry& r) {
  ordered_json j = ordered_json::object();
  j["id"] = r.id;
  j["ts"] = r.ts;
  j["task_id"] = r.task_id;
  j["step"] = r.step;
  j["message"] = r.message;
  // An absent tool or detail leaves its key out entirely instead of writing null, so a reader must
  // test whether the key exists.
  if (r.tool) j["tool"] = *r.tool;
  if (r.detail) j["detail"] = *r.detail;
  return j;
}

ordered_json to_json(const WorkspaceInfo& r) {
  ordered_json j = ordered_json::object();
  j["workspace"] = r.workspace;
  j["label"] = r.label;
  return j;
}

// searxng is the one member held as a plain json, whose objects keep their keys sorted, so its
// compact dump lists them in byte order and parsing that text into ordered_json keeps it.
// error_handler_t::replace swaps invalid UTF-8 inside strings for a replacement character, so the
// dump does not throw on it.
ordered_json to_json(const ServicesStatus& r) {
  ordered_json j = ordered_json::object();
  j["tts_running"] = r.tts_running;
  j["tts_healthy"] = r.tts_healthy;
  j["daemon_running"] = r.daemon_running;
  j["daemon_healthy"] = r.daemon_healthy;
  j["cursor_relay_running"] = r.cursor_relay_running;
  j["cursor_online"] = r.cursor_online;
  j["socket_running"] = r.socket_running;
  j["socket_host"] = r.socket_host;
  // socket_port is a uint16_t, so it is written as a number from 0 to 65535, never as a text.
  j["socket_port"] = r.socket_port;
  j["socket_token"] = r.socket_token;
  j["mcp_python"] = r.mcp_python;
  j["config_path"] = r.config_path;
  // Parsing the compact text keeps the free value's keys in byte order.
  j["searxng"] =
      ordered_json::parse(r.searxng.dump(-1, ' ', false, json::error_handler_t::replace));
  return j;
}

ordered_json to_json(const TtsRequest& r) {
  ordered_json j = ordered_json::object();
  j["text"] = r.text;
  j["voice"] = r.voice;
  j["rate"] = r.rate;
  j["pitch"] = r.pitch;
  return j;
}

ordered_json to_json(const TaskToastPayload& r) {
  ordered_json j = ordered_json::object();
  // Assigned as body, ok, title (byte order), not in the struct's declared order title, body, ok.
  // Moving a line changes the text whose base64url the page decodes.
  j["body"] = r.body;
  j["ok"] = r.ok;
  j["title"] = r.title;
  return j;
}

ordered_json to_json(const SocketSection& r) {
  ordered_json j = ordered_json::object();
  j["host"] = r.host;
  j["port"] = r.port;
  j["token"] = r.token;
  return j;
}

ordered_json to_json(const WorkspaceDirEntry& r) {
  ordered_json j = ordered_json::object();
  j["name"] = r.name;
  j["rel"] = r.rel;
  j["is_dir"] = r.is_dir;
  return j;
}

ordered_json to_json(const WorkspaceFileHit& r) {
  ordered_json j = ordered_json::object();
  j["path"] = r.path;
  j["rel"] = r.rel;
  return j;
}

ordered_json to_json(const WorkspaceFileContent& r) {
  ordered_json j = ordered_json::object();
  j["path"] = r.path;
  j["rel"] = r.rel;
  j["content"] = r.content;
  j["truncated"] = r.truncated;
  return j;
}

ordered_json to_json(const ImportedImage& r) {
  ordered_json j = ordered_json::object();
  j["path"] = r.path;
  j["name"] = r.name;
  return j;
}

ordered_json to_json(const RuntimeLogFile& r) {
  ordered_json j = ordered_json::object();
  j["name"] = r.name;
  j["path"] = r.path;
  j["size"] = r.size;
  return j;
}

ordered_json to_json(const RuntimeLogContent& r) {
  ordered_json j = ordered_json::object();
  j["name"] = r.name;
  j["content"] = r.content;
  j["truncated"] = r.truncated;
  return j;
}

}  // namespace ruzo
