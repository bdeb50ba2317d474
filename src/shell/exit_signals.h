#pragma once

#include <functional>

namespace ruzo::shell {

// Turns the first SIGINT or SIGTERM into `request_exit` (a normal exit, as
// the tray's quit does); a second one ends the process with the signal's
// default action, so a stuck exit can still be interrupted. The handler
// only writes to a pipe; a watcher thread of its own calls `request_exit`.
// Main thread, once, before the event loop runs. False when the pipe or the
// thread cannot be made (the signals then keep their default action).
bool install_exit_signals(std::function<void()> request_exit);

}  // namespace ruzo::shell
