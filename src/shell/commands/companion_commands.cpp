#include "shell/command_registry.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/agent_log.h"
#include "companion/chat.h"
#include "companion/events.h"
#include "companion/image_uploads.h"
#include "companion/runtime_logs.h"
#include "companion/service_jobs.h"
#include "companion/socket_commands.h"
#include "companion/socket_state.h"
#include "companion/tts.h"
#include "companion/voice.h"
#include "companion/workspace_files.h"
#include "core/records.h"
#include "desktop/app.h"
#include "shell/service_jobs_adapter.h"

namespace ruzo::shell {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using PathList = std::optional<std::vector<std::string>>;

// Events of a command go to every window of the application while it lives.
// The handle is weak: a chat may still be polling when the program ends, and
// its last events must then be dropped rather than keep the application (or
// touch it) past its end. emit_all never waits, so any thread may call this.
companion::EmitFn emitter(const CommandContext& context) {
  return [weak_app = context.app_handle](std::string_view event, const json& payload) {
    if (std::shared_ptr<desktop::App> app = weak_app.lock()) {
      (void)app->emit_all(std::string(event), payload);
    }
  };
}

// The companion socket's shared state: absent in a table used outside the
// program.
bool has_state(const CommandContext& context) {
  return context.state != nullptr;
}

// The daemon is one of the background services: a context without them (a
// table used outside the program) must not reach out to a daemon port.
bool has_services(const CommandContext& context) {
  return context.services != nullptr || context.service_jobs != nullptr;
}

// The blocking jobs of the voice commands; each call holds its own
// reference for as long as it runs.
std::shared_ptr<companion::ServiceJobs> service_jobs(const CommandContext& context) {
  if (context.service_jobs) return context.service_jobs;
  if (context.services) return std::make_shared<ServiceManagerJobs>(context.services);
  return nullptr;
}

}  // namespace

// Bodies of the conversation, voice, speech and agent-log commands, and of
// the workspace, upload and runtime-log commands.
void register_companion_commands(CommandTable& table) {
  constexpr auto SYNC = CommandKind::Synchronous;
  constexpr auto ASYNC = CommandKind::Asynchronous;

  // ---- The companion socket: queue a line, never wait for the daemon ----
  table.add("companion_voice_stt", SYNC, args(Flag{"partial"}, Text{"text"}),
            when_available(has_state, [](CommandContext& context, bool partial,
                                         std::string text) -> Result<ordered_json> {
              return companion::companion_voice_stt(*context.state, partial, text);
            }));
  table.add("companion_voice_speak_done", SYNC, args(Text{"speakId"}),
            when_available(has_state,
                           [](CommandContext& context, std::string speak_id) -> Result<ordered_json> {
                             return companion::companion_voice_speak_done(*context.state, speak_id);
                           }));
  table.add(
      "companion_socket_status", SYNC, args(),
      when_available(has_state,
                     [](CommandContext& context) -> Result<bool> {
                       return companion::companion_socket_status(*context.state);
                     }),
      CommandPlacement::AtOnce);
  table.add(
      "companion_automation_consent_response", SYNC, args(Text{"requestId"}, Flag{"granted"}),
      when_available(has_state, [](CommandContext& context, std::string request_id,
                                   bool granted) -> Result<ordered_json> {
        return companion::companion_automation_consent_response(*context.state, request_id,
                                                                granted);
      }));

  // ---- The in-memory agent log ----
  table.add(
      "get_agent_log_entries", SYNC, args(CountOr{"limit", 200, 1, 500}),
      [](CommandContext&, std::uint64_t limit) { return companion::get_agent_log_entries(limit); });
  table.add("clear_agent_log_entries", SYNC, args(),
            [](CommandContext&) { companion::clear_agent_log_entries(); });

  // ---- Workspace files, image uploads and runtime logs ----
  table.add("read_runtime_log", SYNC, args(Text{"path"}, CountOr{"tailLines", 400, 50, 2000}),
            [](CommandContext&, std::string path, std::uint64_t tail_lines) {
              return companion::read_runtime_log(path, tail_lines);
            });
  table.add("list_runtime_logs", SYNC, args(),
            [](CommandContext&) { return companion::list_runtime_logs(); });
  table.add("list_workspace_dir_entries", SYNC, args(TextOr{"relPath", ""}),
            [](CommandContext&, std::string rel_path) {
              return companion::list_workspace_dir_entries(rel_path);
            });
  table.add("list_workspace_mention_files", SYNC, args(Text{"query"}, CountOr{"limit", 20, 1, 50}),
            [](CommandContext&, std::string query, std::uint64_t limit) {
              return companion::list_workspace_mention_files(query, limit);
            });
  // The log list walks with its own bounds (150, 1..300), not the mention
  // list's 20 and 1..50.
  table.add("list_workspace_files_for_log", SYNC, args(CountOr{"limit", 150, 1, 300}),
            [](CommandContext&, std::uint64_t limit) {
              return companion::list_workspace_files_for_log(limit);
            });
  table.add("read_workspace_file_content", SYNC,
            args(Text{"relPath"}, CountOr{"maxChars", 200000, 1000, 500000}),
            [](CommandContext&, std::string rel_path, std::uint64_t max_chars) {
              return companion::read_workspace_file_content(rel_path, max_chars);
            });
  table.add("import_companion_image", SYNC, args(Text{"sourcePath"}),
            [](CommandContext&, std::string source_path) {
              return companion::import_companion_image(source_path);
            });
  table.add("import_companion_image_data", SYNC, args(Text{"name"}, Text{"data"}),
            [](CommandContext&, std::string name, std::string data) {
              return companion::import_companion_image_data(name, data);
            });

  // ---- The daemon: each call a worker task that may block for long. A
  // body takes nothing from the context but its emitter or service jobs;
  // the others only need the services to be there at all. ----
  table.add("companion_send_message", ASYNC,
            args(Text{"text"}, OptionalTextList{"imagePaths"}, OptionalTextList{"filePaths"}),
            when_available(has_services, [](CommandContext& context, std::string text,
                                            PathList image_paths,
                                            PathList file_paths) -> Result<AgentReply> {
              return companion::companion_send_message(emitter(context), text, image_paths,
                                                       file_paths);
            }));
  table.add("companion_relay_status", ASYNC, args(),
            when_available(has_services, [](CommandContext&) -> Result<ordered_json> {
              return companion::companion_relay_status();
            }));
  table.add("companion_stt_start", ASYNC, args(Flag{"continuous"}),
            when_available(has_services, [](CommandContext&, bool continuous) -> Result<JsonText> {
              return companion::companion_stt_start(continuous);
            }));
  table.add("companion_stt_stop", ASYNC, args(),
            when_available(has_services, [](CommandContext&) -> Result<JsonText> {
              return companion::companion_stt_stop();
            }));
  table.add("companion_stt_poll", ASYNC, args(),
            when_available(has_services, [](CommandContext&) -> Result<JsonText> {
              return companion::companion_stt_poll();
            }));
  table.add("voice_call_start", ASYNC, args(),
            holding(service_jobs, [](CommandContext&, std::shared_ptr<companion::ServiceJobs> jobs)
                                      -> Result<void> { return companion::voice_call_start(*jobs); }));
  table.add("voice_call_stop", ASYNC, args(),
            when_available(has_services, [](CommandContext&) -> Result<void> {
              return companion::voice_call_stop();
            }));
  table.add(
      "voice_process_utterance", ASYNC, args(Text{"text"}, OptionalTextList{"imagePaths"}),
      when_available(has_services, [](CommandContext& context, std::string text,
                                      PathList image_paths) -> Result<AgentReply> {
        return companion::voice_process_utterance(emitter(context), text, image_paths);
      }));
  table.add("voice_tts_active", ASYNC, args(),
            when_available(has_services, [](CommandContext&) -> Result<bool> {
              return companion::voice_tts_active();
            }));
  table.add("tts_speak", ASYNC, args(Text{"text"}),
            holding(service_jobs, [](CommandContext&, std::shared_ptr<companion::ServiceJobs> jobs,
                                     std::string text) -> Result<std::string> {
              return companion::tts_speak(*jobs, text);
            }));
  table.add("tts_stop", ASYNC, args(),
            when_available(has_services, [](CommandContext&) -> Result<void> {
              return companion::tts_stop();
            }));
}

}  // namespace ruzo::shell
