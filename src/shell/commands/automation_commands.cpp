/*
 * Registers the automation commands, all asynchronous. Each entry of daemon_forwards() is built
 * into a command by hand: its members become its declared arguments, and its entry reads them,
 * checks that services exist, runs the forward and turns the outcome into a reply. The
 * dual-machine commands go through add(), guarded by when_available on the services or by holding
 * the application pointer, so a context lacking them answers with not_available_text.
 */
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/daemon_forwards.h"
#include "automation/dual_machine.h"
#include "desktop/app.h"
#include "shell/command_registry.h"

namespace ruzo::shell {

namespace {

using nlohmann::json;

// The daemon is one of the background services: a context without them (a
// table used outside the program) must not reach out to a daemon port.
bool has_services(const CommandContext& context) {
  // Either the service manager or the job runner counts as the services being there.
  return context.services != nullptr || context.service_jobs != nullptr;
}

// Maps a member kind to the argument kind listed for it; Json, and any value outside the listed
// enumerators, ends as ArgKind::Json after the switch.
ArgKind arg_kind(automation::MemberKind kind) {
  switch (kind) {
    case automation::MemberKind::Text:
      return ArgKind::Text;
    case automation::MemberKind::OptionalText:
      return ArgKind::OptionalText;
    case automation::MemberKind::Json:
      break;
  }
  return ArgKind::Json;
}

// One member of a forward's call, read by the same kinds as every other
// command's arguments; an absent optional text stays absent.
Result<automation::MemberValue> read_member(const ArgSource& source,
                                            const automation::BodyMember& member) {
  // Reads one member by its key; Text and a present OptionalText become JSON strings, and Json
  // members pass through as read.
  switch (member.kind) {
    case automation::MemberKind::Text: {
      auto text = Text{member.key}.read(source);
      if (!text) return fail(text.error());
      return automation::MemberValue(json(std::move(*text)));
    }
    case automation::MemberKind::OptionalText: {
      auto text = OptionalText{member.key}.read(source);
      if (!text) return fail(text.error());
      // An absent optional text yields a default-constructed MemberValue, not a JSON string.
      if (!*text) return automation::MemberValue();
      return automation::MemberValue(json(std::move(**text)));
    }
    case automation::MemberKind::Json:
      break;
  }
  auto value = AnyJson{member.key}.read(source);
  if (!value) return fail(value.error());
  return automation::MemberValue(std::move(*value));
}

// Members are read in declared order, and the first failure stops the loop, reported through
// arg_text::invalid_args with that member's key and the command name.
Result<std::vector<automation::MemberValue>> read_forward_values(
    const automation::DaemonForward& forward, const CommandPayload& payload) {
  const ArgSource source(forward.command, payload);
  std::vector<automation::MemberValue> values;
  for (const automation::BodyMember& member : forward.members) {
    auto value = read_member(source, member);
    if (!value) return fail(arg_text::invalid_args(member.key, forward.command, value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

CommandReply run_forward_entry(const automation::DaemonForward& forward,
                               const CommandPayload& payload, CommandContext& context) {
  auto values = read_forward_values(forward, payload);
  if (!values) return fail(std::move(values.error()));
  // Arguments are checked before the services, so a malformed call reports its argument error even
  // when no services exist, as add()-built entries do.
  if (!has_services(context)) return fail(not_available_text(forward.command));
  return reply_detail::to_reply(automation::run_forward(forward, *values));
}

// A forward of the table as a command: its members are its arguments.
void add_forward(CommandTable& table, const automation::DaemonForward& forward) {
  std::vector<ArgInfo> infos;
  for (const automation::BodyMember& member : forward.members) {
    infos.push_back(ArgInfo{member.key, arg_kind(member.kind)});
  }
  // Both lambdas capture forward by reference, so each DaemonForward must outlive the table
  // holding these commands.
  CommandEntry entry = [&forward](const CommandPayload& payload,
                                  CommandContext& context) -> CommandReply {
    return catching([&]() -> CommandReply { return run_forward_entry(forward, payload, context); });
  };
  CommandArgsCheck check = [&forward](const CommandPayload& payload) -> Result<void> {
    return catching([&]() -> Result<void> {
      auto values = read_forward_values(forward, payload);
      if (!values) return fail(std::move(values.error()));
      return {};
    });
  };
  // The check reads the arguments exactly as the entry does but never runs the forward.
  table.insert(Command{std::string(forward.command), CommandKind::Asynchronous, std::move(infos),
                       std::move(entry), CommandPlacement::InOrder, std::move(check)});
}

}  // namespace

// Every automation command runs as a task: each waits for the daemon, the
// disk or the event loop.
void register_automation_commands(CommandTable& table) {
  constexpr auto ASYNC = CommandKind::Asynchronous;

  // Macro flows and edge models: one request each, the reply unchanged.
  for (const automation::DaemonForward& forward : automation::daemon_forwards()) {
    // A forward whose name repeats one already registered is recorded by insert as the table's
    // error.
    add_forward(table, forward);
  }

  // The dual-machine mode.
  table.add("get_capture_status", ASYNC, args(),
            when_available(has_services, [](CommandContext&) -> Result<JsonText> {
              return automation::get_capture_status();
            }));
  table.add("list_capture_devices", ASYNC, args(),
            when_available(has_services, [](CommandContext&) -> Result<JsonText> {
              return automation::list_capture_devices();
            }));
  table.add("stop_controlled_machine", ASYNC, args(),
            when_available(has_services, [](CommandContext&) -> Result<JsonText> {
              return automation::stop_controlled_machine();
            }));
  table.add("start_controlled_machine", ASYNC, args(AnyJson{"capture"}, AnyJson{"actuator"}),
            when_available(has_services,
                           [](CommandContext&, json capture, json actuator) -> Result<JsonText> {
                             return automation::start_controlled_machine(capture, actuator);
                           }));
  // The four values reach ActuatorTest in declared order: backend, host, port, serial port.
  table.add(
      "test_actuator", ASYNC,
      args(TextOr{"backend", "hid_net"}, TextOr{"hidHost", "192.168.1.50"},
           SignedOr{"hidPort", 8888}, TextOr{"hidSerialPort", "/dev/tty.usbmodem12345"}),
      when_available(has_services,
                     [](CommandContext&, std::string backend, std::string hid_host,
                        std::int64_t hid_port, std::string hid_serial_port) -> Result<JsonText> {
                       return automation::test_actuator(
                           automation::ActuatorTest{std::move(backend), std::move(hid_host),
                                                    hid_port, std::move(hid_serial_port)});
                     }));
  table.add("test_capture_device", ASYNC, args(SignedOr{"deviceIndex", 0}),
            when_available(has_services,
                           [](CommandContext&, std::int64_t device_index) -> Result<std::string> {
                             return automation::test_capture_device(device_index);
                           }));
  table.add("open_capture_preview", ASYNC, args(),
            holding([](CommandContext& context) { return context.app; },
                    [](CommandContext&, desktop::App* app) -> Result<void> {
                      // A successful Result<void> becomes a null reply.
                      return automation::open_capture_preview(*app);
                    }));
}

}  // namespace ruzo::shell
