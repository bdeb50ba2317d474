/*
 * Turns each companion command into one outbound JSON line on the shared SocketState. Each command
 * trims and checks its argument first, so blank input queues nothing. A failed enqueue passes its
 * error back unchanged. The messages use json, whose object keys serialise in sorted order. The
 * replies use ordered_json, which keeps the order the keys were written in.
 */
#include "companion/socket_commands.h"

#include "core/text.h"

namespace ruzo::companion {

using nlohmann::json;
using nlohmann::ordered_json;

bool companion_socket_status(const SocketState& state) {
  return state.is_up();
}

Result<ordered_json> companion_voice_stt(SocketState& state, bool partial, std::string_view text) {
  // Trimming comes first, so a text of only spaces fails as "empty text". The trimmed form is what
  // gets sent.
  const std::string trimmed = trim_ws(text);
  if (trimmed.empty()) {
    return fail("empty text");
  }
  // The confidence is always 0.9, whatever the text.
  const json message{{"type", partial ? "voice.stt.partial" : "voice.stt.final"},
                     {"text", trimmed},
                     {"confidence", 0.9}};
  if (auto queued = enqueue_outbound(state, message); !queued) {
    return tl::unexpected(queued.error());
  }
  return ordered_json{{"ok", true}, {"partial", partial}};
}

Result<ordered_json> companion_voice_speak_done(SocketState& state, std::string_view speak_id) {
  const std::string trimmed = trim_ws(speak_id);
  if (trimmed.empty()) {
    return fail("speak_id required");
  }
  // The reply echoes the trimmed id, so the caller sees exactly what was queued.
  if (auto queued =
          enqueue_outbound(state, json{{"type", "voice.speak.done"}, {"speak_id", trimmed}});
      !queued) {
    return tl::unexpected(queued.error());
  }
  return ordered_json{{"ok", true}, {"speak_id", trimmed}};
}

Result<ordered_json> companion_automation_consent_response(SocketState& state,
                                                           std::string_view request_id,
                                                           bool granted) {
  const std::string trimmed = trim_ws(request_id);
  if (trimmed.empty()) {
    return fail("request_id required");
  }
  const json message{
      {"type", "automation.consent.response"}, {"request_id", trimmed}, {"granted", granted}};
  if (auto queued = enqueue_outbound(state, message); !queued) {
    return tl::unexpected(queued.error());
  }
  // Success here only means the line was queued. Whether consent was granted is sent as given.
  return ordered_json{{"ok", true}, {"request_id", trimmed}, {"granted", granted}};
}

}  // namespace ruzo::companion
