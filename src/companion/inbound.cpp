/*
 * Turns JSON messages from the companion socket into window events. dispatch_inbound_message reads
 * the string "type" and walks a fixed table of fourteen routes. The matching route builds a
 * payload from the fields it knows, logs agent starts, steps and tool progress where relevant, and
 * emits through emit_safely. Messages without a string type, or with an unknown one, are ignored.
 * emit_voice_turn_done sends both completion events for a finished voice turn, and
 * inbound_diagnostic_line builds a log line for three completion types.
 */
#include "companion/inbound.h"

#include <array>
#include <functional>

#include "companion/agent_log.h"
#include "core/console.h"
#include "core/json_util.h"
#include "core/text.h"

namespace ruzo::companion {
namespace {

using nlohmann::json;

std::string text_field(const json& message, const char* key) {
  return json_text(message, key);
}

bool flag_field(const json& message, const char* key) {
  return json_flag(message, key);
}

// A missing or non-array steps member becomes an empty array, so the steps event always carries an
// array.
json steps_field(const json& message) {
  auto it = message.find("steps");
  if (it != message.end() && it->is_array()) {
    return *it;
  }
  return json::array();
}

// Builds a payload of text fields copied under their own names.
json text_payload(const json& message, std::initializer_list<const char*> keys) {
  // Every listed key is written whether or not the message has it, so the pages get a fixed shape.
  json payload = json::object();
  for (const char* key : keys) {
    payload[key] = text_field(message, key);
  }
  return payload;
}

using Handler = void (*)(const EmitFn&, const json&, const LogSink&);

struct Route {
  std::string_view type;
  Handler handle;
};

// The handlers are captureless lambdas that convert to plain function pointers, which lets the
// table be constexpr.
constexpr std::array<Route, 14> ROUTES{{
    {"error",
     [](const EmitFn&, const json& m, const LogSink& log) {
       // The only route that writes to the log sink instead of emitting an event.
       log("[companion-socket] error " + text_field(m, "code") + ": " + text_field(m, "message"));
     }},
    {"chat.done",
     [](const EmitFn& emit, const json& m, const LogSink&) {
       json payload = text_payload(m, {"message_id", "utterance_id"});
       payload["ok"] = flag_field(m, "ok");
       emit_safely(emit, "companion-chat-done", payload);
     }},
    {"chat.steps",
     [](const EmitFn& emit, const json& m, const LogSink&) {
       // The task id is taken from message_id.
       const std::string task_id = text_field(m, "message_id");
       json steps = steps_field(m);
       log_agent_steps(task_id, steps);
       emit_safely(emit, "companion-chat-steps",
                   json{{"task_id", task_id}, {"steps", std::move(steps)}});
     }},
    {"voice.speak",
     [](const EmitFn& emit, const json& m, const LogSink&) {
       json payload = text_payload(m, {"text", "utterance_id", "speak_id"});
       payload["final"] = flag_field(m, "final");
       payload["interrupt"] = flag_field(m, "interrupt");
       emit_safely(emit, "companion-voice-speak", payload);
     }},
    {"mkflow.done",
     [](const EmitFn& emit, const json& m, const LogSink&) {
       json payload = text_payload(m, {"flow", "message"});
       payload["ok"] = flag_field(m, "ok");
       emit_safely(emit, "companion-mkflow-done", payload);
     }},
    {"voice.tts.end",
     [](const EmitFn& emit, const json&, const LogSink&) {
       // This event carries no fields, whatever the message holds.
       emit_safely(emit, "companion-voice-tts-end", json::object());
     }},
    {"task.progress",
     [](const EmitFn& emit, const json& m, const LogSink&) {
       const json payload = text_payload(m, {"task_id", "step", "message"});
       // The three members are strings written by text_payload, so get<std::string> finds the type
       // it asks for.
       log_agent_tool(payload["task_id"].get<std::string>(), payload["step"].get<std::string>(),
                      payload["message"].get<std::string>());
       emit_safely(emit, "companion-task-progress", payload);
       // The same payload goes out under two event names.
       emit_safely(emit, "companion-agent-log", payload);
     }},
    {"voice.tts.start",
     [](const EmitFn& emit, const json& m, const LogSink&) {
       emit_safely(emit, "companion-voice-tts-start", text_payload(m, {"text"}));
     }},
    {"voice.turn.done",
     [](const EmitFn& emit, const json& m, const LogSink&) {
       json payload = text_payload(m, {"utterance_id", "reply"});
       payload["ok"] = flag_field(m, "ok");
       emit_safely(emit, "companion-voice-turn-done", payload);
     }},
    {"mkflow.recording",
     [](const EmitFn& emit, const json& m, const LogSink&) {
       json payload = text_payload(m, {"name", "mode"});
       payload["active"] = flag_field(m, "active");
       payload["already_stopped"] = flag_field(m, "already_stopped");
       emit_safely(emit, "companion-mkflow-recording", payload);
     }},
    {"agent.wait.state",
     [](const EmitFn& emit, const json& m, const LogSink&) {
       // remaining_sec is passed through as it stands, of any JSON type, and becomes null when
       // absent.
       auto it = m.find("remaining_sec");
       emit_safely(emit, "companion-agent-wait",
                   json{{"waiting", flag_field(m, "waiting")},
                        {"remaining_sec", it != m.end() ? *it : json(nullptr)}});
     }},
    {"agent.task.started",
     [](const EmitFn& emit, const json& m, const LogSink&) {
       json payload = text_payload(m, {"task_id", "text"});
       auto channel = m.find("channel");
       // The channel is "text" when it is missing or not a string.
       payload["channel"] =
           channel != m.end() && channel->is_string() ? channel->get<std::string>() : "text";
       log_agent_start(payload["task_id"].get<std::string>(), payload["text"].get<std::string>(),
                       payload["channel"].get<std::string>());
       emit_safely(emit, "companion-agent-started", payload);
     }},
    {"voice.utterance.accepted",
     [](const EmitFn& emit, const json& m, const LogSink&) {
       json payload = text_payload(m, {"utterance_id", "error"});
       payload["ok"] = flag_field(m, "ok");
       emit_safely(emit, "companion-voice-utterance-accepted", payload);
     }},
    {"automation.consent.request",
     [](const EmitFn& emit, const json& m, const LogSink&) {
       emit_safely(emit, "companion-automation-consent",
                   text_payload(m, {"request_id", "scope", "tool", "message"}));
     }},
}};

// The pointer points into message and is valid only while message lives unchanged.
const std::string* message_type(const json& message) {
  if (!message.is_object()) {
    return nullptr;
  }
  auto it = message.find("type");
  if (it == message.end() || !it->is_string()) {
    return nullptr;
  }
  return it->get_ptr<const std::string*>();
}

}  // namespace

void dispatch_inbound_message(const EmitFn& emit, const json& message, const LogSink& log) {
  const std::string* type = message_type(message);
  if (type == nullptr) {
    return;
  }
  for (const Route& route : ROUTES) {
    // Types are compared byte for byte, and the first match handles the message; later routes are
    // not tried.
    if (route.type == *type) {
      // Without a sink, console_line is wrapped, so every handler gets a callable log.
      if (log) {
        route.handle(emit, message, log);
      } else {
        route.handle(emit, message, LogSink(console_line));
      }
      return;
    }
  }
}

void emit_voice_turn_done(const EmitFn& emit, std::string_view id, bool ok,
                          const std::string& reply) {
  // One trimmed id serves as both message_id and utterance_id; a blank id sends neither event.
  const std::string trimmed = trim_ws(id);
  if (trimmed.empty()) {
    return;
  }
  emit_safely(emit, "companion-chat-done",
              json{{"message_id", trimmed}, {"utterance_id", trimmed}, {"ok", ok}});
  emit_safely(emit, "companion-voice-turn-done",
              json{{"utterance_id", trimmed}, {"ok", ok}, {"reply", reply}});
}

std::optional<std::string> inbound_diagnostic_line(const json& message) {
  const std::string* type = message_type(message);
  if (type == nullptr ||
      (*type != "voice.utterance.accepted" && *type != "chat.done" && *type != "voice.turn.done")) {
    return std::nullopt;
  }
  std::string id;
  // The presence of utterance_id decides, whatever its value; only without it is message_id used.
  if (message.contains("utterance_id")) {
    id = text_field(message, "utterance_id");
  } else {
    id = text_field(message, "message_id");
  }
  // Example: "[companion-socket] inbound chat.done utterance=abc".
  return "[companion-socket] inbound " + *type + " utterance=" + id;
}

}  // namespace ruzo::companion
