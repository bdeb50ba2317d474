/*
 * Decides from the label and the session's launched state whether a close request closes the
 * window. A prevented close still takes the window off screen by hiding it.
 */
#include "shell/window_close.h"

namespace ruzo::shell {

desktop::CloseAction close_policy(std::string_view label, bool launched) {
  if (label == "companion") return desktop::CloseAction::Prevent;
  // For example, `entry` is hidden before launch and closes after launch.
  if (label == "entry" && !launched) return desktop::CloseAction::Prevent;
  return desktop::CloseAction::Close;
}

desktop::CloseAction handle_window_close(desktop::App& app,
                                         const windows::CompanionSession* session,
                                         const std::string& label) {
  const desktop::CloseAction action = close_policy(label, windows::is_companion_launched(session));
  if (action == desktop::CloseAction::Prevent) (void)app.hide(label);
  return action;
}

}  // namespace ruzo::shell
