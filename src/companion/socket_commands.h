#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "companion/socket_state.h"
#include "core/result.h"

namespace ruzo::companion {

// The four commands of the companion socket. Synchronous (command thread):
// each holds the SocketState lock only for a moment and never waits for the
// daemon; success means the line was queued, not delivered.

// True while a connection is registered. Never fails.
bool companion_socket_status(const SocketState& state);

// Queues "voice.stt.partial" or "voice.stt.final" with the trimmed text and
// confidence 0.9; answers {ok: true, partial}. "empty text" for a blank text.
Result<nlohmann::ordered_json> companion_voice_stt(SocketState& state, bool partial,
                                                   std::string_view text);

// Queues "voice.speak.done"; answers {ok: true, speak_id}. "speak_id required".
Result<nlohmann::ordered_json> companion_voice_speak_done(SocketState& state,
                                                          std::string_view speak_id);

// Queues "automation.consent.response"; answers {ok: true, request_id,
// granted}. "request_id required".
Result<nlohmann::ordered_json> companion_automation_consent_response(SocketState& state,
                                                                     std::string_view request_id,
                                                                     bool granted);

}  // namespace ruzo::companion
