#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_util.h"

namespace ruzo {

// The records the commands hand to the web UI. Each to_json writes exactly
// the record's keys in their declared order (ordered_json); dump them with
// dump_compact.

struct AgentSetupConfig {
  bool setup_completed = false;
  std::string agent_mode = "dsh";
  std::string llm_base_url;
  std::string llm_api_key;
  std::string llm_model;
  bool llm_vision = true;
  std::string codex_bin;
  std::string codex_model;
  uint64_t codex_timeout_sec = 1800;
};

struct AgentStep {
  std::string step;
  std::string message;
};

struct AgentReply {
  bool ok = false;
  std::string reply;
  std::vector<AgentStep> steps;
  std::string task_id;
};

struct AgentLogEntry {
  std::string id;
  uint64_t ts = 0;  // milliseconds since the epoch
  std::string task_id;
  std::string step;
  std::string message;
  std::optional<std::string> tool;    // key written only when present
  std::optional<std::string> detail;  // key written only when present
};

struct WorkspaceInfo {
  std::string workspace;
  std::string label;
};

struct ServicesStatus {
  bool tts_running = false;
  bool tts_healthy = false;
  bool daemon_running = false;
  bool daemon_healthy = false;
  bool cursor_relay_running = false;
  bool cursor_online = false;
  bool socket_running = false;
  std::string socket_host;
  uint16_t socket_port = 0;
  std::string socket_token;
  std::string mcp_python;
  std::string config_path;
  json searxng;  // a free value, written as it is (null included)
};

struct TtsRequest {
  std::string text;
  std::string voice;
  std::string rate;
  std::string pitch;
};

// Written with its keys in byte order (body, ok, title): the page decodes the
// base64url of exactly this text.
struct TaskToastPayload {
  std::string title;
  std::string body;
  bool ok = true;
};

struct SocketSection {
  std::string host = "127.0.0.1";
  uint16_t port = 18765;
  std::string token;
};

struct WorkspaceDirEntry {
  std::string name;
  std::string rel;
  bool is_dir = false;
};

struct WorkspaceFileHit {
  std::string path;
  std::string rel;
};

struct WorkspaceFileContent {
  std::string path;
  std::string rel;
  std::string content;
  bool truncated = false;
};

struct ImportedImage {
  std::string path;
  std::string name;
};

struct RuntimeLogFile {
  std::string name;
  std::string path;
  uint64_t size = 0;
};

struct RuntimeLogContent {
  std::string name;
  std::string content;
  bool truncated = false;
};

ordered_json to_json(const AgentSetupConfig& r);
ordered_json to_json(const AgentStep& r);
ordered_json to_json(const AgentReply& r);
ordered_json to_json(const AgentLogEntry& r);
ordered_json to_json(const WorkspaceInfo& r);
ordered_json to_json(const ServicesStatus& r);
ordered_json to_json(const TtsRequest& r);
ordered_json to_json(const TaskToastPayload& r);
ordered_json to_json(const SocketSection& r);
ordered_json to_json(const WorkspaceDirEntry& r);
ordered_json to_json(const WorkspaceFileHit& r);
ordered_json to_json(const WorkspaceFileContent& r);
ordered_json to_json(const ImportedImage& r);
ordered_json to_json(const RuntimeLogFile& r);
ordered_json to_json(const RuntimeLogContent& r);

// A list answer: a JSON array of the records in list order ([] when empty).
template <class T>
ordered_json to_json_array(const std::vector<T>& records) {
  ordered_json out = ordered_json::array();
  for (const auto& r : records) out.push_back(to_json(r));
  return out;
}

}  // namespace ruzo
