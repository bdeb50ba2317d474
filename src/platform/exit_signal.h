#pragma once

#include <signal.h>

namespace ruzo::platform {

// SIGINT and SIGTERM: a terminal's Ctrl+C, a session's end. The program
// ends on the first one of either.
sigset_t exit_signal_set();

// True from the instant SIGINT or SIGTERM was sent to this process, as a
// thread that keeps them blocked sees it (every thread of the program but a
// handler's fallback does): while the signal waits it reads as pending, and
// the thread that takes it calls mark_exit_signal before it does. So a
// thread that asks this right before it starts a process starts none once
// a Ctrl+C has been sent, however long the exit itself takes to begin.
// Any thread; never waits.
bool exit_signal_came();

// For whoever takes an exit signal: called before the signal is taken out
// of the pending set. Async-signal-safe.
void mark_exit_signal();

}  // namespace ruzo::platform
