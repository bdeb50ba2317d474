#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "companion/events.h"
#include "core/console.h"

namespace ruzo::companion {

// Turns one message pushed by the daemon into agent-log entries and
// `companion-` events to every window. Recognises fourteen types; anything
// else (not an object, no string `type`, an unknown type) is ignored. An
// "error" message only produces a diagnostic line. Log writes happen before
// the event so that a window reloading the log on the event finds them.
// Runs on the connection's reader thread; never fails.
void dispatch_inbound_message(const EmitFn& emit, const nlohmann::json& message,
                              const LogSink& log = console_line);

// Announces the end of a spoken turn: `companion-chat-done`, then
// `companion-voice-turn-done`, both carrying the trimmed id; nothing when the
// trimmed id is empty. Any thread.
void emit_voice_turn_done(const EmitFn& emit, std::string_view id, bool ok,
                          const std::string& reply);

// The reader's diagnostic line for "voice.utterance.accepted", "chat.done" and
// "voice.turn.done" messages; nothing for every other message.
std::optional<std::string> inbound_diagnostic_line(const nlohmann::json& message);

}  // namespace ruzo::companion
