/*
 * Registers the settings commands, each of which reads or saves one configuration section through
 * functions in the ruzo namespace or exports a configuration for outside tools. All of them are
 * synchronous, so they run one at a time, in the order they were posted, on the serial executor.
 * Only export_cursor_config takes anything from the context.
 */
#include "core/config_store.h"
#include "core/settings_sections.h"
#include "core/setup_record.h"
#include "services/service_manager.h"
#include "shell/command_registry.h"
#include "windows/exports.h"

namespace ruzo::shell {

void register_settings_commands(CommandTable& table) {
  constexpr auto SYNC = CommandKind::Synchronous;

  // The workspace is read and written as plain text, with no check on it made here.
  table.add("get_cursor_workspace", SYNC, args(),
            [](CommandContext&) { return ruzo::get_cursor_workspace(); });
  table.add(
      "set_cursor_workspace", SYNC, args(Text{"workspace"}),
      [](CommandContext&, std::string workspace) { return ruzo::set_cursor_workspace(workspace); });
  table.add("get_agent_setup_config", SYNC, args(),
            [](CommandContext&) { return ruzo::get_agent_setup_config(); });

  table.add("get_im_config", SYNC, args(), [](CommandContext&) { return ruzo::get_im_config(); });
  // Every part of the update is optional, so a save carries only the sections the caller sent.
  table.add(
      "save_im_config", SYNC,
      args(OptionalFlag{"replyResult"}, OptionalJson{"telegram"}, OptionalJson{"lark"},
           OptionalJson{"dingtalk"}, OptionalJson{"whatsapp"}),
      [](CommandContext&, std::optional<bool> reply_result, std::optional<json> telegram,
         std::optional<json> lark, std::optional<json> dingtalk, std::optional<json> whatsapp) {
        // Absent fields stay empty optionals in ImConfigUpdate, which lets save_im_config tell an
        // unsent section apart from a sent one.
        return ruzo::save_im_config(ImConfigUpdate{
            .reply_result = reply_result,
            .telegram = std::move(telegram),
            .lark = std::move(lark),
            .dingtalk = std::move(dingtalk),
            .whatsapp = std::move(whatsapp),
        });
      });

  table.add("get_mkflow_config", SYNC, args(),
            [](CommandContext&) { return ruzo::get_mkflow_config(); });
  // recordMode is required text and is passed on unchanged.
  table.add("save_mkflow_config", SYNC, args(Text{"recordMode"}),
            [](CommandContext&, std::string record_mode) {
              return ruzo::save_mkflow_config(record_mode);
            });

  table.add("get_dual_machine_config", SYNC, args(),
            [](CommandContext&) { return ruzo::get_dual_machine_config(); });
  // Both arguments are required but may be any JSON value; they are moved into the save with no
  // shape check here.
  table.add("save_dual_machine_config", SYNC, args(AnyJson{"capture"}, AnyJson{"actuator"}),
            [](CommandContext&, json capture, json actuator) {
              return ruzo::save_dual_machine_config(std::move(capture), std::move(actuator));
            });

  // The service manager is handed in to both exports; only the MCP export
  // reads it (the services' interpreter).
  table.add("export_socket_info", SYNC, args(),
            [](CommandContext&) { return windows::export_socket_info(); });
  // Needs the service manager, so the body is wrapped in holding, which takes the manager from the
  // context; the body then dereferences it without a check.
  table.add("export_cursor_config", SYNC, args(),
            holding([](CommandContext& context) { return context.services; },
                    [](CommandContext&, std::shared_ptr<services::ServiceManager> services)
                        -> Result<std::string> {
                      // The exported configuration is built from the interpreter path that the
                      // service manager reports.
                      return windows::export_cursor_config(services->python_path());
                    }));
}

}  // namespace ruzo::shell
