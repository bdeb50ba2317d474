/*
 * Checks the argument step between a command's payload and its body: how JSON or bytes payloads
 * are matched against each command's declared keys, and the exact text of each refusal. Real
 * commands run with an empty context, so accepted arguments show up as the body's own
 * not-available or home-based answer. A small echo table built here shows the typed value each
 * argument kind hands to its body. The last test pins how values are described inside refusal
 * texts.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/command_registry.h"

namespace ruzo::shell {
namespace {

using nlohmann::json;

// The table is built once, on first use, and reused by every test that calls this. The context is
// fresh and empty on each call, so no app or services are present.
CommandReply run_real(std::string_view name, const CommandPayload& payload) {
  static const auto table = build_command_table();
  EXPECT_TRUE(table.has_value());
  const Command* command = (*table)->find(name);
  EXPECT_NE(command, nullptr) << name;
  if (command == nullptr) return fail("no such command");
  CommandContext context;
  return command->entry(payload, context);
}

// Builds the shape every refusal shares. For example, key port, command p and reason r give
// "invalid args `port` for command `p`: r".
std::string frame(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

struct FailureCase {
  const char* command;
  CommandPayload payload;
  const char* key;
  std::string reason;
};

TEST(CommandArgs, RefusedArgumentsNameTheFirstFailingKeyAndTheReason) {
  const FailureCase cases[] = {
      // Missing required keys, in declared order; only the first reported.
      {"show_task_toast", json::object(), "title",
       "command show_task_toast missing required key title"},
      {"show_task_toast", json{{"body", "b"}, {"ok", "yes"}}, "title",
       "command show_task_toast missing required key title"},
      {"mkflow_collection_run", json{{"id", "c"}}, "text",
       "command mkflow_collection_run missing required key text"},
      {"save_dual_machine_config", json{{"actuator", json::object()}}, "capture",
       "command save_dual_machine_config missing required key capture"},
      {"open_external_url", json::array({"https://example.org"}), "url",
       "command open_external_url missing required key url"},
      {"tts_speak", json("text"), "text", "command tts_speak missing required key text"},
      // Wrong types.
      {"show_task_toast", json{{"title", "t"}, {"body", "b"}, {"ok", "yes"}}, "ok",
       "invalid type: string \"yes\", expected a boolean"},
      {"companion_voice_stt", json{{"partial", 1}, {"text", "x"}}, "partial",
       "invalid type: integer `1`, expected a boolean"},
      {"open_external_url", json{{"url", 5}}, "url",
       "invalid type: integer `5`, expected a string"},
      {"open_external_url", json{{"url", nullptr}}, "url", "invalid type: null, expected a string"},
      {"open_external_url", json{{"url", json::object()}}, "url",
       "invalid type: map, expected a string"},
      {"companion_stt_start", json{{"continuous", json::array()}}, "continuous",
       "invalid type: sequence, expected a boolean"},
      {"companion_stt_start", json{{"continuous", nullptr}}, "continuous",
       "invalid type: null, expected a boolean"},
      {"show_task_toast", json{{"title", "t"}, {"body", "b"}, {"ok", "a\"b\\c\n\t\x01"}}, "ok",
       "invalid type: string \"a\\\"b\\\\c\\n\\t\\u{1}\", expected a boolean"},
      // Ports.
      {"open_webui_plugin_window", json{{"name", "p"}, {"port", 70000}}, "port",
       "invalid value: integer `70000`, expected u16"},
      {"open_webui_plugin_window", json{{"name", "p"}, {"port", -1}}, "port",
       "invalid value: integer `-1`, expected u16"},
      {"open_webui_plugin_window", json{{"name", "p"}, {"port", 80.0}}, "port",
       "invalid type: floating point `80.0`, expected u16"},
      {"open_webui_plugin_window", json{{"name", "p"}, {"port", "80"}}, "port",
       "invalid type: string \"80\", expected u16"},
      {"open_webui_plugin_window", json{{"name", "p"}}, "port",
       "command open_webui_plugin_window missing required key port"},
      // Counts.
      {"read_runtime_log", json{{"path", "a.log"}, {"tailLines", -1}}, "tailLines",
       "invalid value: integer `-1`, expected usize"},
      {"get_agent_log_entries", json{{"limit", 2.5}}, "limit",
       "invalid type: floating point `2.5`, expected usize"},
      {"get_agent_log_entries", json{{"limit", true}}, "limit",
       "invalid type: boolean `true`, expected usize"},
      // Signed integers.
      {"test_actuator", json{{"hidPort", 8888.5}}, "hidPort",
       "invalid type: floating point `8888.5`, expected i64"},
      {"test_actuator", json{{"hidPort", 9223372036854775808ULL}}, "hidPort",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"test_capture_device", json{{"deviceIndex", "0"}}, "deviceIndex",
       "invalid type: string \"0\", expected i64"},
      // Optional texts and text lists.
      {"mkflow_execute", json{{"flow", "f"}, {"text", false}}, "text",
       "invalid type: boolean `false`, expected a string"},
      {"companion_send_message", json{{"text", "t"}, {"imagePaths", "a.png"}}, "imagePaths",
       "invalid type: string \"a.png\", expected a sequence"},
      {"companion_send_message", json{{"text", "t"}, {"imagePaths", json::array({"a", 1})}},
       "imagePaths", "invalid type: integer `1`, expected a string"},
      {"voice_process_utterance", json{{"text", "t"}, {"imagePaths", json::object()}}, "imagePaths",
       "invalid type: map, expected a sequence"},
      // Optional JSON values accept everything but are still refused for bytes.
      {"save_im_config", BytesPayload{"raw"}, "replyResult",
       "command save_im_config expected a value for key replyResult but the IPC call used a "
       "bytes payload"},
      // Bytes payloads, for required and optional kinds alike.
      {"open_external_url", BytesPayload{"https://example.org"}, "url",
       "command open_external_url expected a value for key url but the IPC call used a bytes "
       "payload"},
      {"get_agent_log_entries", BytesPayload{""}, "limit",
       "command get_agent_log_entries expected a value for key limit but the IPC call used a "
       "bytes payload"},
      // The setup record's own reasons.
      {"save_agent_setup_config", json{{"config", "x"}}, "config",
       "invalid type: string \"x\", expected struct AgentSetupConfig"},
      {"save_agent_setup_config", json::object(), "config",
       "command save_agent_setup_config missing required key config"},
  };
  // Each refusal must match the whole framed text, so both the key named and the reason are
  // pinned.
  for (const auto& c : cases) {
    const auto reply = run_real(c.command, c.payload);
    ASSERT_FALSE(reply.has_value()) << c.command << " " << c.reason;
    EXPECT_EQ(reply.error(), frame(c.key, c.command, c.reason)) << c.command;
  }
}

struct AcceptedCase {
  const char* command;
  CommandPayload payload;
};

// Accepted arguments reach the body, which for an unwired subsystem answers
// that it is not available: the argument step itself passed.
TEST(CommandArgs, AcceptedArgumentsReachTheBody) {
  // Cases cover a null optional text, defaults for every test_actuator key, a negative signed
  // port, null and empty image lists, the port bounds 0 and 65535, and a null collection. Commands
  // whose only arguments are injected accept bytes, an array or a bare string.
  const AcceptedCase cases[] = {
      {"finish_setup", json{{"agentMode", nullptr}}},
      {"test_actuator", json::object()},
      {"test_actuator", json{{"hidPort", -5}}},
      {"companion_send_message", json{{"text", "t"}, {"imagePaths", nullptr}}},
      {"companion_send_message", json{{"text", ""}, {"imagePaths", json::array()}}},
      {"open_webui_plugin_window", json{{"name", "p"}, {"port", 65535}}},
      {"open_webui_plugin_window", json{{"name", "p"}, {"port", 0}}},
      {"mkflow_collection_save", json{{"collection", nullptr}}},
      {"mkflow_collection_run", json{{"id", "c"}, {"text", "t"}}},
      // Only injected arguments: any payload, bytes included.
      {"app_exit", BytesPayload{"\x01\x02"}},
      {"restart_services", json::array({1, 2})},
      {"tts_stop", json("text")},
  };
  for (const auto& c : cases) {
    const auto reply = run_real(c.command, c.payload);
    ASSERT_FALSE(reply.has_value()) << c.command;
    // The error must be exactly this text; any argument refusal would begin with "invalid args"
    // instead.
    EXPECT_EQ(reply.error(), std::string(c.command) + " is not available yet");
  }
}

struct AnsweredCase {
  const char* command;
  CommandPayload payload;
  bool ok;
  const char* answer;  // the JSON value, or the error text
};

// Wired bodies answer from the (empty, isolated) home: no workspace and no
// runtime-log folder, so the answer shows the arguments were accepted.
TEST(CommandArgs, AcceptedArgumentsReachAWiredBody) {
  // The largest unsigned 64-bit tail count is accepted, and that call fails only on the missing
  // logs folder. An absent or null limit, and an array payload with no keys, all list an empty
  // workspace as [].
  const AnsweredCase cases[] = {
      {"list_workspace_files_for_log", json::object(), true, "[]"},
      {"list_workspace_files_for_log", json{{"limit", nullptr}}, true, "[]"},
      {"list_workspace_files_for_log", json::array(), true, "[]"},
      {"read_runtime_log", json{{"path", "a"}, {"tailLines", 18446744073709551615ULL}}, false,
       "logs dir: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto reply = run_real(c.command, c.payload);
    ASSERT_EQ(reply.has_value(), c.ok) << c.command;
    // Success replies are compared through dump(), so the answer must be the exact serialized
    // JSON.
    EXPECT_EQ(c.ok ? reply->dump() : reply.error(), c.answer) << c.command;
  }
}

// Across the whole table: a byte body fails at the first declared key (of any
// kind), and a command without payload arguments runs with any payload.
TEST(CommandArgs, BytePayloadSweep) {
  const auto table = build_command_table();
  ASSERT_TRUE(table.has_value());
  CommandContext context;
  for (const Command* command : (*table)->commands()) {
    // The bytes "{}" look like JSON text but are not parsed as a payload, so every command with
    // declared arguments must refuse them.
    const auto reply = command->entry(BytesPayload{"{}"}, context);
    // Commands without declared arguments may still fail in their bodies with an empty context,
    // but never with an argument error.
    if (command->args.empty()) {
      if (!reply) {
        EXPECT_EQ(reply.error().find("invalid args"), std::string::npos) << reply.error();
      }
      continue;
    }
    ASSERT_FALSE(reply.has_value()) << command->name;
    // The key reported is the first one declared, whatever its kind, and the reason comes from
    // arg_text::bytes_payload for that command and key.
    const std::string key(command->args.front().key);
    EXPECT_EQ(reply.error(),
              frame(key, command->name, arg_text::bytes_payload(command->name, key)));
  }
}

// A table whose bodies echo what they were handed, to see the typed values.
CommandReply run_echo(std::string_view name, const CommandPayload& payload) {
  // Built once. Each entry pairs one argument kind with a lambda whose parameter type is what that
  // kind hands over, and the lambda returns it as the reply. As the cases below show, the CountOr
  // numbers act as default 200 and bounds 1 and 500, while OptionalJson, OptionalTextList and
  // OptionalFlag replies say "absent" for an empty optional.
  static const auto table = [] {
    auto t = std::make_shared<CommandTable>();
    const auto SYNC = CommandKind::Synchronous;
    t->add("echo_count", SYNC, args(CountOr{"limit", 200, 1, 500}),
           [](CommandContext&, std::uint64_t limit) { return limit; });
    t->add("echo_text_or", SYNC, args(TextOr{"mode", "hid_net"}),
           [](CommandContext&, std::string mode) { return mode; });
    t->add("echo_optional_text", SYNC, args(OptionalText{"agentMode"}),
           [](CommandContext&, std::optional<std::string> mode) { return mode; });
    t->add("echo_signed", SYNC, args(SignedOr{"hidPort", 8888}),
           [](CommandContext&, std::int64_t port) { return port; });
    t->add("echo_any", SYNC, args(AnyJson{"capture"}), [](CommandContext&, json capture) {
      return json{{"got", capture}};
    });
    t->add("echo_optional_json", SYNC, args(OptionalJson{"telegram"}),
           [](CommandContext&, std::optional<json> value) {
             return value ? json{{"got", *value}} : json("absent");
           });
    t->add("echo_list", SYNC, args(OptionalTextList{"imagePaths"}),
           [](CommandContext&, std::optional<std::vector<std::string>> paths) {
             return paths ? json(*paths) : json("absent");
           });
    t->add("echo_flag", SYNC, args(OptionalFlag{"replyResult"}),
           [](CommandContext&, std::optional<bool> flag) {
             return flag ? json(*flag) : json("absent");
           });
    return t;
  }();
  CommandContext context;
  // find is not null-checked, so only names added above may be passed.
  return table->find(name)->entry(payload, context);
}

TEST(CommandArgs, OptionalKindsApplyDefaultsClampsAndNull) {
  struct Case {
    const char* command;
    json payload;
    nlohmann::ordered_json expected;
  };
  // For echo_count, a missing or null limit gives 200, 0 is raised to 1, 501 is lowered to 500,
  // and an array payload has no keys, so 200 applies. TextOr keeps an empty string over its
  // default, SignedOr accepts the minimum signed 64-bit value, and AnyJson passes null as a value.
  // OptionalJson, OptionalTextList and OptionalFlag treat null as absent, and OptionalText turns
  // null into an empty optional, which replies as null.
  const Case cases[] = {
      {"echo_count", json::object(), 200},
      {"echo_count", json{{"limit", nullptr}}, 200},
      {"echo_count", json{{"limit", 0}}, 1},
      {"echo_count", json{{"limit", 37}}, 37},
      {"echo_count", json{{"limit", 501}}, 500},
      {"echo_count", json::array({7}), 200},
      {"echo_text_or", json::object(), "hid_net"},
      {"echo_text_or", json{{"mode", ""}}, ""},
      {"echo_optional_text", json{{"agentMode", nullptr}}, nullptr},
      {"echo_optional_text", json{{"agentMode", "codex"}}, "codex"},
      {"echo_signed", json::object(), 8888},
      {"echo_signed", json{{"hidPort", -9223372036854775807LL - 1}}, -9223372036854775807LL - 1},
      {"echo_any", json{{"capture", nullptr}}, {{"got", nullptr}}},
      {"echo_any", json{{"capture", {{"fps", 30}}}}, {{"got", {{"fps", 30}}}}},
      {"echo_optional_json", json{{"telegram", nullptr}}, "absent"},
      {"echo_optional_json", json{{"telegram", false}}, {{"got", false}}},
      {"echo_list", json{{"imagePaths", nullptr}}, "absent"},
      {"echo_list", json{{"imagePaths", {"a", ""}}}, {"a", ""}},
      {"echo_flag", json{{"replyResult", nullptr}}, "absent"},
      {"echo_flag", json{{"replyResult", false}}, false},
  };
  for (const auto& c : cases) {
    const auto reply = run_echo(c.command, c.payload);
    // The payload is dumped in the message so a failing case can be told apart from others that
    // use the same command.
    ASSERT_TRUE(reply.has_value()) << c.command << " " << c.payload.dump() << ": " << reply.error();
    EXPECT_EQ(*reply, c.expected) << c.command << " " << c.payload.dump();
  }
}

TEST(CommandArgs, ValueDescriptions) {
  const std::pair<json, const char*> cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {-3, "integer `-3`"},
      {18446744073709551615ULL, "integer `18446744073709551615`"},
      {1e20, "floating point `1e+20`"},
      {"é\x7f", "string \"é\\u{7f}\""},
      {"\xc2\x85", "string \"\\u{85}\""},
      {json::array(), "sequence"},
      {json::object(), "map"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(arg_text::describe_value(value), expected) << value.dump();
  }
}

}  // namespace
}  // namespace ruzo::shell
