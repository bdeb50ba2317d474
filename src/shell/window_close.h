#pragma once

#include <string>
#include <string_view>

#include "desktop/app.h"
#include "windows/companion_session.h"

namespace ruzo::shell {

// What a close request does to the window of `label` (compared exactly):
// the companion is only hidden; `entry` is only hidden until the companion
// session is launched; every other window closes.
desktop::CloseAction close_policy(std::string_view label, bool launched);

// The close handler: applies the policy and hides a window whose close was
// prevented (a failure to hide is ignored). Event-loop thread.
desktop::CloseAction handle_window_close(desktop::App& app,
                                         const windows::CompanionSession* session,
                                         const std::string& label);

}  // namespace ruzo::shell
