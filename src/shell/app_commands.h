#pragma once

#include "core/result.h"
#include "desktop/app.h"
#include "windows/companion_session.h"

namespace ruzo::shell {

// `app_exit`: asks the event loop to end with status 0; the services are
// stopped on the way out. Answers nothing. Any thread.
Result<void> app_exit(desktop::App& app);

// `is_companion_launched_cmd`: the session's `launched` flag, false when no
// session is registered. Any thread.
bool is_companion_launched_cmd(const windows::CompanionSession* session);

}  // namespace ruzo::shell
