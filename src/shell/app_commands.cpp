/*
 * Thin command bodies that end the event loop with status zero and report the companion launch
 * state.
 */
#include "shell/app_commands.h"

namespace ruzo::shell {

Result<void> app_exit(desktop::App& app) {
  app.exit(0);
  return {};
}

bool is_companion_launched_cmd(const windows::CompanionSession* session) {
  return windows::is_companion_launched(session);
}

}  // namespace ruzo::shell
