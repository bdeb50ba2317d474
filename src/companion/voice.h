#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "companion/chat.h"
#include "companion/events.h"
#include "companion/service_jobs.h"
#include "core/json_util.h"
#include "core/records.h"
#include "core/result.h"

namespace ruzo::companion {

// The voice-call, utterance, speech-recognition and relay commands. All are
// asynchronous: they block their worker thread on the daemon (and on the
// services for voice_call_start). Failures are the daemon helpers' texts
// unless stated.

struct VoiceCallOptions {
  // Pause after a successful restart before the second attempt.
  std::chrono::milliseconds restart_pause{800};
};

// Makes sure the TTS proxy runs, then POSTs /voice/start; when the daemon is
// unreachable restarts the services once, pauses and tries once more.
Result<void> voice_call_start(ServiceJobs& services, const VoiceCallOptions& options = {});

Result<void> voice_call_stop();

// POSTs /voice/utterance and ends the spoken turn with emit_voice_turn_done.
Result<AgentReply> voice_process_utterance(const EmitFn& emit, const std::string& text,
                                           const PathList& image_paths);

Result<JsonText> companion_stt_start(bool continuous);
Result<JsonText> companion_stt_stop();
Result<JsonText> companion_stt_poll();

// True only when /voice/tts/status answers an object whose `active` is true.
Result<bool> voice_tts_active();

Result<void> tts_stop();

// {ok, cursor_online, companion_online, cursor_waiting, watch_remaining_sec}
// from the daemon's /health answer.
Result<nlohmann::ordered_json> companion_relay_status();

// The shaping of companion_relay_status, for tests.
nlohmann::ordered_json relay_status_from_health(const nlohmann::json& health);

}  // namespace ruzo::companion
