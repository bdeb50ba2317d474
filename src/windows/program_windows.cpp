/*
 * Defines the settings each program window is built with, and the commands that show, build, raise
 * or hide those windows. Every command runs its window steps through App::call, most of them via
 * show_or_create, which builds a missing window and otherwise shows and then focuses it. The
 * companion commands share raise_companion_here, which makes no App::call of its own and so runs
 * inside its caller's. show_entry_window_cmd also clears the session flag and refreshes the tray
 * item outside any call.
 */
#include "windows/program_windows.h"

#include <utility>

#include "windows/web_address.h"

namespace ruzo::windows {
namespace {

using desktop::App;
using desktop::LogicalSize;
using desktop::WindowOptions;

// Stops at the first failing step; a just-built window is not shown or focused by these calls,
// since its options decide that.
Result<void> show_or_create(App& app, const std::string& label, const WindowOptions& options) {
  return app.call([&]() -> Result<void> {
    if (!app.exists(label)) return app.create_window(label, options);
    if (auto shown = app.show(label); !shown) return shown;
    return app.set_focus(label);
  });
}

// Only checks that the window exists and never builds it; callers must already be inside
// App::call.
Result<void> raise_companion_here(App& app) {
  if (!app.exists(COMPANION_LABEL)) return fail(COMPANION_MISSING);
  if (auto on_top = app.set_always_on_top(COMPANION_LABEL, true); !on_top) return on_top;
  return app.show(COMPANION_LABEL);
}

}  // namespace

WindowOptions entry_window_options() {
  return WindowOptions{
      .url = "index.html",
      .title = "Zavad",
      .inner_size = {520, 880},
      .min_inner_size = LogicalSize{520, 600},
      .max_inner_size = LogicalSize{520, 1200},
      .resizable = true,
      .centered = true,
  };
}

WindowOptions settings_window_options() {
  return WindowOptions{.url = "index.html", .title = "Zavad 设置", .inner_size = {760, 640}};
}

// No position is set here; the window starts visible, on top and off the taskbar.
WindowOptions companion_window_options() {
  return WindowOptions{
      .url = "index.html",
      .title = "Zavad",
      .inner_size = {252, 308},
      .resizable = false,
      .decorations = false,
      .transparent = true,
      .always_on_top = true,
      .skip_taskbar = true,
      .shadow = false,
      .visible = true,
      .accept_first_mouse = true,
  };
}

WindowOptions log_viewer_window_options() {
  return WindowOptions{
      .url = "index.html",
      .title = "Zavad 日志",
      .inner_size = {1120, 720},
      .resizable = true,
      .centered = true,
  };
}

WindowOptions dsh_web_window_options(std::string url) {
  return WindowOptions{
      .url = std::move(url),
      .title = "DeepSeek Harness",
      .inner_size = {1280, 860},
      .resizable = true,
      .centered = true,
  };
}

Result<void> open_entry_window(App& app) {
  return show_or_create(app, ENTRY_LABEL, entry_window_options());
}

Result<void> open_settings_window(App& app) {
  return show_or_create(app, SETTINGS_LABEL, settings_window_options());
}

Result<void> show_log_viewer_window_cmd(App& app) {
  return show_or_create(app, LOG_VIEWER_LABEL, log_viewer_window_options());
}

// switch_to_companion calls this from inside its own App::call, so this call is nested in that
// one.
Result<void> open_companion_window(App& app) {
  return app.call([&]() -> Result<void> {
    if (app.exists(COMPANION_LABEL)) return {};
    return app.create_window(COMPANION_LABEL, companion_window_options());
  });
}

Result<void> companion_raise(App& app) {
  return app.call([&]() -> Result<void> { return raise_companion_here(app); });
}

Result<void> switch_to_companion(App& app) {
  return app.call([&]() -> Result<void> {
    // Hiding `entry` and `settings` is best effort: their failures are dropped and never end the
    // switch.
    if (app.exists(ENTRY_LABEL)) (void)app.hide(ENTRY_LABEL);
    if (app.exists(SETTINGS_LABEL)) (void)app.hide(SETTINGS_LABEL);
    if (auto built = open_companion_window(app); !built) return built;
    if (auto on_top = app.set_always_on_top(COMPANION_LABEL, true); !on_top) return on_top;
    if (auto shown = app.show(COMPANION_LABEL); !shown) return shown;
    (void)app.set_focus(COMPANION_LABEL);
    return raise_companion_here(app);
  });
}

Result<void> show_entry_window_cmd(App& app, CompanionSession* session) {
  // The flag is cleared before the windows change, and update_tray_items reads it later to disable
  // the tray item.
  set_companion_launched(session, false);
  (void)app.call([&] {
    // Without a companion there is nothing to hide and the call does nothing.
    if (!app.exists(COMPANION_LABEL)) return;
    (void)app.hide(COMPANION_LABEL);
    (void)app.set_always_on_top(COMPANION_LABEL, false);
  });
  // Outside the call above: the tray request marshals itself.
  update_tray_items(session);
  // The command's result comes only from opening `entry`; the earlier steps never make it fail.
  return open_entry_window(app);
}

Result<void> show_dsh_web_window(App& app, std::string_view url) {
  // The address is checked before any event-loop call; `target` is a local copy that the lambda
  // captures.
  auto address = parse_http_address(url);
  if (!address) return fail(address.error());
  const std::string target = address->text;
  return app.call([&]() -> Result<void> {
    if (!app.exists(DSH_WEB_LABEL))
      return app.create_window(DSH_WEB_LABEL, dsh_web_window_options(target));
    (void)app.navigate(DSH_WEB_LABEL, target);
    if (auto shown = app.show(DSH_WEB_LABEL); !shown) return shown;
    return app.set_focus(DSH_WEB_LABEL);
  });
}

}  // namespace ruzo::windows
