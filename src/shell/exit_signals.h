#pragma once

#include <functional>

namespace ruzo::shell {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
// it starts later and every process those start without a signal mask of
// their own: the web engine's helper processes. A terminal's Ctrl+C goes to
// the whole process group; a helper that died of it while the engine still
// waited for its first word took the program down with it, and one that
// died later had its pages loaded again in a new one during the exit. With
// the signals blocked there, only this program takes them, and it ends its
// helpers as it exits. Our own children (platform::spawn) start with an
// empty mask. Main thread, first thing, before any thread exists.
void block_exit_signals();

// Turns the first SIGINT or SIGTERM into `request_exit` (a normal exit, as
// the tray's quit does); a second one ends the process with the signal's
// default action, so a stuck exit can still be interrupted. A watcher
// thread of its own reads the signals through a descriptor while they stay
// blocked in every thread: until the watcher has taken one, it waits as
// pending, so platform::exit_signal_came() holds from the instant it was
// sent. It then calls `request_exit`.
// Main thread, once, before the event loop runs. False when the watcher or
// its descriptors cannot be made (the signals then keep their default
// action).
bool install_exit_signals(std::function<void()> request_exit);

}  // namespace ruzo::shell
