/*
 * Registers the window commands: exiting, showing the entry and log windows, raising, hiding,
 * moving and drawing on the companion, task toasts, and opening outside pages. Most bodies go
 * through with_app, which supplies the application and takes no arguments. Bodies that have
 * arguments, or that need the session or a shared handle, use holding directly or read the context
 * themselves. All are synchronous except the two vivi pages.
 */
#include "shell/app_commands.h"
#include "shell/command_registry.h"

#include <memory>
#include <string>
#include <utility>

#include "core/records.h"
#include "windows/companion_placement.h"
#include "windows/exports.h"
#include "windows/portal.h"
#include "windows/program_windows.h"
#include "windows/task_toast.h"

namespace ruzo::shell {

namespace {

// A body that needs the application handle; without one (a table used before
// the application exists) the command answers that it is not available.
template <class Body>
auto with_app(Body body) {
  // This with_app fixes the result to Result<void> and passes no argument values, so it fits only
  // bodies that take no arguments.
  return holding([](CommandContext& context) { return context.app; },
                 [body](CommandContext&, desktop::App* app) -> Result<void> { return body(*app); });
}

}  // namespace

void register_windows_commands(CommandTable& table) {
  constexpr auto SYNC = CommandKind::Synchronous;
  constexpr auto ASYNC = CommandKind::Asynchronous;

  table.add("app_exit", SYNC, args(), with_app([](desktop::App& app) { return app_exit(app); }));
  // The only command given the AtOnce placement, and it needs no application: it reads only the
  // session from the context.
  table.add(
      "is_companion_launched_cmd", SYNC, args(),
      [](CommandContext& context) { return is_companion_launched_cmd(context.session.get()); },
      CommandPlacement::AtOnce);
  // Needs both the application and the session, so it uses holding directly, because with_app
  // drops the context.
  table.add("show_entry_window_cmd", SYNC, args(),
            holding([](CommandContext& context) { return context.app; },
                    [](CommandContext& context, desktop::App* app) -> Result<void> {
                      return windows::show_entry_window_cmd(*app, context.session.get());
                    }));
  table.add("show_log_viewer_window_cmd", SYNC, args(), with_app([](desktop::App& app) {
    return windows::show_log_viewer_window_cmd(app);
  }));
  table.add("companion_raise", SYNC, args(),
            with_app([](desktop::App& app) { return windows::companion_raise(app); }));
  table.add("companion_hide", SYNC, args(),
            with_app([](desktop::App& app) { return windows::companion_hide(app); }));
  table.add("companion_reset_position", SYNC, args(), with_app([](desktop::App& app) {
    return windows::companion_reset_position(app);
  }));
  table.add("companion_draw_show", SYNC, args(), with_app([](desktop::App& app) {
    return windows::companion_draw_show(app);
  }));
  table.add("companion_draw_hide", SYNC, args(), with_app([](desktop::App& app) {
    return windows::companion_draw_hide(app);
  }));
  // Never fails, not even before the application exists.
  table.add("companion_draw_clear", SYNC, args(), [](CommandContext& context) {
    // A plain null check stands in for holding here; the body returns nothing, so the result is
    // void in both cases.
    if (context.app != nullptr) windows::companion_draw_clear(*context.app);
  });
  table.add("show_task_toast", SYNC, args(Text{"title"}, Text{"body"}, Flag{"ok"}),
            // Held strongly for the command only; the closing timer keeps a
            // weak handle of its own.
            holding([](CommandContext& context) { return context.app_handle.lock(); },
                    [](CommandContext&, std::shared_ptr<desktop::App> app, std::string title,
                       std::string body, bool ok) -> Result<void> {
                      // The locked shared handle is handed on, and the three arguments are moved
                      // into the payload.
                      return windows::show_task_toast(
                          app, TaskToastPayload{
                                   .title = std::move(title), .body = std::move(body), .ok = ok});
                    }));
  // Needs neither the application nor the context: the URL goes straight through.
  table.add("open_external_url", SYNC, args(Text{"url"}), [](CommandContext&, std::string url) {
    return windows::open_external_url(url);
  });
  // Asynchronous, unlike open_external_url.
  table.add("open_vivi_models_page", ASYNC, args(), with_app([](desktop::App& app) {
    return windows::open_vivi_models_page(app);
  }));
  table.add("open_vivi_portal_config", ASYNC, args(), with_app([](desktop::App& app) {
    return windows::open_vivi_portal_config(app);
  }));
}

}  // namespace ruzo::shell
