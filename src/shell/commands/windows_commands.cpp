#include "shell/app_commands.h"
#include "shell/command_registry.h"

namespace ruzo::shell {

// Bodies wait for the desktop application handle (`app`) and the windows
// layer; until then every command reads its arguments and reports that it is
// not available.
void register_windows_commands(CommandTable& table) {
  constexpr auto SYNC = CommandKind::Synchronous;
  constexpr auto ASYNC = CommandKind::Asynchronous;

  table.add("app_exit", SYNC, args(), [](CommandContext& context) -> Result<void> {
    if (context.app == nullptr) return fail(not_available_text("app_exit"));
    return app_exit(*context.app);
  });
  table.add("is_companion_launched_cmd", SYNC, args(),
            [](CommandContext& context) { return is_companion_launched_cmd(context.session.get()); });
  for (const char* name : {
           "show_entry_window_cmd",
           "show_log_viewer_window_cmd",
           "companion_raise",
           "companion_hide",
           "companion_reset_position",
           "companion_draw_show",
           "companion_draw_hide",
           "companion_draw_clear",
       }) {
    table.add(name, SYNC, args(), not_available(name));
  }
  table.add("show_task_toast", SYNC, args(Text{"title"}, Text{"body"}, Flag{"ok"}),
            not_available("show_task_toast"));
  table.add("open_external_url", SYNC, args(Text{"url"}), not_available("open_external_url"));
  table.add("open_vivi_models_page", ASYNC, args(), not_available("open_vivi_models_page"));
  table.add("open_vivi_portal_config", ASYNC, args(), not_available("open_vivi_portal_config"));
}

}  // namespace ruzo::shell
