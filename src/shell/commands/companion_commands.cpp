#include "shell/command_registry.h"

namespace ruzo::shell {

// Bodies wait for src/companion (the SocketState as `state`, the agent log,
// the workspace, upload and runtime-log readers).
void register_companion_commands(CommandTable& table) {
  constexpr auto SYNC = CommandKind::Synchronous;
  constexpr auto ASYNC = CommandKind::Asynchronous;

  table.add("companion_voice_stt", SYNC, args(Flag{"partial"}, Text{"text"}),
            not_available("companion_voice_stt"));
  table.add("companion_voice_speak_done", SYNC, args(Text{"speakId"}),
            not_available("companion_voice_speak_done"));
  table.add("companion_socket_status", SYNC, args(), not_available("companion_socket_status"));
  table.add("companion_automation_consent_response", SYNC, args(Text{"requestId"}, Flag{"granted"}),
            not_available("companion_automation_consent_response"));
  table.add("get_agent_log_entries", SYNC, args(CountOr{"limit", 200, 1, 500}),
            not_available("get_agent_log_entries"));
  table.add("clear_agent_log_entries", SYNC, args(), not_available("clear_agent_log_entries"));
  table.add("read_runtime_log", SYNC, args(Text{"path"}, CountOr{"tailLines", 400, 50, 2000}),
            not_available("read_runtime_log"));
  table.add("list_runtime_logs", SYNC, args(), not_available("list_runtime_logs"));
  table.add("list_workspace_dir_entries", SYNC, args(TextOr{"relPath", ""}),
            not_available("list_workspace_dir_entries"));
  table.add("list_workspace_mention_files", SYNC, args(Text{"query"}, CountOr{"limit", 20, 1, 50}),
            not_available("list_workspace_mention_files"));
  // The entry's own bounds (150, 1..300); the mention listing with an empty
  // query then bounds the limit to 50 itself.
  table.add("list_workspace_files_for_log", SYNC, args(CountOr{"limit", 150, 1, 300}),
            not_available("list_workspace_files_for_log"));
  table.add("read_workspace_file_content", SYNC,
            args(Text{"relPath"}, CountOr{"maxChars", 200000, 1000, 500000}),
            not_available("read_workspace_file_content"));
  table.add("import_companion_image", SYNC, args(Text{"sourcePath"}),
            not_available("import_companion_image"));
  table.add("import_companion_image_data", SYNC, args(Text{"name"}, Text{"data"}),
            not_available("import_companion_image_data"));

  table.add("companion_send_message", ASYNC,
            args(Text{"text"}, OptionalTextList{"imagePaths"}, OptionalTextList{"filePaths"}),
            not_available("companion_send_message"));
  table.add("companion_relay_status", ASYNC, args(), not_available("companion_relay_status"));
  table.add("companion_stt_start", ASYNC, args(Flag{"continuous"}),
            not_available("companion_stt_start"));
  table.add("companion_stt_stop", ASYNC, args(), not_available("companion_stt_stop"));
  table.add("companion_stt_poll", ASYNC, args(), not_available("companion_stt_poll"));
  table.add("voice_call_start", ASYNC, args(), not_available("voice_call_start"));
  table.add("voice_call_stop", ASYNC, args(), not_available("voice_call_stop"));
  table.add("voice_process_utterance", ASYNC, args(Text{"text"}, OptionalTextList{"imagePaths"}),
            not_available("voice_process_utterance"));
  table.add("voice_tts_active", ASYNC, args(), not_available("voice_tts_active"));
  table.add("tts_speak", ASYNC, args(Text{"text"}), not_available("tts_speak"));
  table.add("tts_stop", ASYNC, args(), not_available("tts_stop"));
}

}  // namespace ruzo::shell
