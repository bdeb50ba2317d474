/*
 * Builds the tray from a fixed item list and routes its menu and icon events to the plugged-in
 * actions. Both event handlers share the session and one shared copy of the actions, so every
 * later event uses the same action set. The companion action picks the entry window or the
 * companion window by the session's launched state at the moment of the event.
 */
#include "shell/tray_menu.h"

#include <utility>

namespace ruzo::shell {

namespace {

// The action's result is discarded, so a failed window open stays silent.
void ignore(const std::function<Result<void>()>& action) {
  if (action) (void)action();
}

}  // namespace

// The companion item's enabled state reflects `launched` only as it was at this call.
std::vector<desktop::TrayItem> tray_menu_items(bool launched) {
  return {
      {.id = "show_entry", .text = "进入界面"},
      {.id = "show_settings", .text = "打开设置"},
      {.id = windows::SHOW_COMPANION_ITEM, .text = "显示助手", .enabled = launched},
      {.separator = true},
      {.id = "restart_services", .text = "重启服务"},
      {.separator = true},
      {.id = "quit", .text = "退出"},
  };
}

Result<void> build_tray(const std::shared_ptr<desktop::App>& app,
                        std::shared_ptr<windows::CompanionSession> session, TrayActions actions) {
  desktop::TrayOptions options;
  options.tooltip = TRAY_TOOLTIP;
  options.items = tray_menu_items(windows::is_companion_launched(session.get()));

  // The handle is stored before the icon check, so the session holds it even when the tray then
  // fails to build.
  if (session) session->set_menu_item({app, windows::SHOW_COMPANION_ITEM});
  if (!app->has_default_icon()) return fail(MISSING_ICON_TEXT);

  // The handlers outlive this call; they share the actions and the session.
  auto shared_actions = std::make_shared<const TrayActions>(std::move(actions));
  return app->set_tray(
      options,
      [session, shared_actions](const std::string& id) {
        handle_tray_menu_event(session.get(), *shared_actions, id);
      },
      [session, shared_actions] { handle_tray_icon_event(session.get(), *shared_actions); });
}

void run_companion_action(const windows::CompanionSession* session, const TrayActions& actions) {
  // For example: not launched opens the entry window. Launched with a working open action opens
  // and then raises the companion. Launched with a failing or missing open action falls back to
  // the entry window without raising.
  if (!windows::is_companion_launched(session)) {
    ignore(actions.open_entry_window);
    return;
  }
  Result<void> opened = actions.open_companion_window ? actions.open_companion_window()
                                                      : fail("companion unavailable");
  if (opened) {
    ignore(actions.companion_raise);
  } else {
    ignore(actions.open_entry_window);
  }
}

void handle_tray_menu_event(const windows::CompanionSession* session, const TrayActions& actions,
                            const std::string& id) {
  // Quit and restart return nothing, so there is no result to ignore.
  if (id == "quit") {
    if (actions.quit) actions.quit();
  } else if (id == "show_entry") {
    ignore(actions.open_entry_window);
  } else if (id == "show_settings") {
    ignore(actions.open_settings_window);
  } else if (id == windows::SHOW_COMPANION_ITEM) {
    run_companion_action(session, actions);
  } else if (id == "restart_services") {
    if (actions.restart_services) actions.restart_services();
  }
}

void handle_tray_icon_event(const windows::CompanionSession* session, const TrayActions& actions) {
  run_companion_action(session, actions);
}

}  // namespace ruzo::shell
