/*
 * Wraps the daemon's voice, speech-to-text and health endpoints as commands. Most calls post or
 * get JSON and then pass the answer on as text, drop it, or pick single fields from it.
 * voice_call_start makes sure the TTS proxy runs and, when the daemon cannot be reached, restarts
 * the services and posts once more. voice_process_utterance sends the text with speak on and emits
 * a voice-turn-done event from the parsed reply.
 */
#include "companion/voice.h"

#include "companion/inbound.h"
#include "core/daemon_client.h"
#include "core/json_util.h"

namespace ruzo::companion {

using nlohmann::json;

namespace {

constexpr uint64_t GET_TIMEOUT_SECS = 30;

// Looks for the two unreachable markers in an error text; any other failure is passed back without
// a restart.
bool daemon_unreachable(const std::string& error) {
  return error.find("Agent 服务不可用") != std::string::npos ||
         error.find("daemon unreachable") != std::string::npos;
}

Result<void> post_ignoring_answer(std::string_view path, const json& body) {
  auto answer = daemon_post_json(path, body);
  if (!answer) {
    return tl::unexpected(answer.error());
  }
  return {};
}

bool agent_flag(const json& agent, const char* key) {
  const json* value = json_member(agent, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace

Result<void> voice_call_start(ServiceJobs& services, const VoiceCallOptions& options) {
  if (auto ready = ensure_tts_running_job(services); !ready) {
    return ready;
  }
  const json body{{"background_listen", false}};
  auto first = post_ignoring_answer("/voice/start", body);
  // Success, or an error other than unreachable, ends here; only an unreachable daemon earns one
  // restart and a single retry.
  if (first || !daemon_unreachable(first.error())) {
    return first;
  }
  if (auto restarted = restart_services_job(services, options.restart_pause); !restarted) {
    return restarted;
  }
  return post_ignoring_answer("/voice/start", body);
}

Result<void> voice_call_stop() {
  return post_ignoring_answer("/voice/stop", json::object());
}

Result<AgentReply> voice_process_utterance(const EmitFn& emit, const std::string& text,
                                           const PathList& image_paths) {
  json body{{"text", text}, {"speak", true}};
  // The key is left out when cleaning leaves no paths.
  if (auto images = clean_path_list(image_paths); !images.empty()) {
    body["image_paths"] = std::move(images);
  }
  auto answer = daemon_post_json("/voice/utterance", body);
  if (!answer) {
    return tl::unexpected(answer.error());
  }
  AgentReply reply = parse_agent_reply(*answer);
  // Emitted for every parsed reply, ok or not, before the reply is returned.
  emit_voice_turn_done(emit, reply.task_id, reply.ok, reply.reply);
  return reply;
}

Result<JsonText> companion_stt_start(bool continuous) {
  return daemon_post_text("/voice/stt/start",
                          json{{"language", "zh-CN"}, {"continuous", continuous}});
}

Result<JsonText> companion_stt_stop() {
  return daemon_post_text("/voice/stt/stop", json::object());
}

Result<JsonText> companion_stt_poll() {
  return daemon_get_text("/voice/stt/poll", GET_TIMEOUT_SECS);
}

Result<bool> voice_tts_active() {
  auto answer = daemon_get_json("/voice/tts/status", GET_TIMEOUT_SECS);
  if (!answer) {
    return tl::unexpected(answer.error());
  }
  return json_flag(*answer, "active");
}

Result<void> tts_stop() {
  return post_ignoring_answer("/voice/tts/stop", json::object());
}

nlohmann::ordered_json relay_status_from_health(const json& health) {
  // ordered_json keeps these keys in this order, and each stays at its default unless health
  // supplies a value. For example {"ok":true,"agent":{"cursor_online":"yes"}} gives ok true and
  // cursor_online false, since only booleans count.
  nlohmann::ordered_json status{{"ok", false},
                                {"cursor_online", false},
                                {"companion_online", false},
                                {"cursor_waiting", false},
                                {"watch_remaining_sec", nullptr}};
  if (const json* ok = json_member(health, "ok"); ok != nullptr && ok->is_boolean()) {
    status["ok"] = ok->get<bool>();
  }
  const json* agent = json_member(health, "agent");
  if (agent != nullptr && agent->is_object()) {
    status["cursor_online"] = agent_flag(*agent, "cursor_online");
    status["companion_online"] = agent_flag(*agent, "companion_online");
    status["cursor_waiting"] = agent_flag(*agent, "cursor_waiting");
    // Copied as found, whatever its JSON type; when absent it stays null.
    if (const json* remaining = json_member(*agent, "watch_remaining_sec")) {
      status["watch_remaining_sec"] = *remaining;
    }
  }
  return status;
}

Result<nlohmann::ordered_json> companion_relay_status() {
  auto answer = daemon_get_json("/health", GET_TIMEOUT_SECS);
  if (!answer) {
    return tl::unexpected(answer.error());
  }
  return relay_status_from_health(*answer);
}

}  // namespace ruzo::companion
