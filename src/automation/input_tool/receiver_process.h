#pragma once

// The process of the program that gets a run's keys, and whether it runs,
// is stopped or has gone: a lent keycode must not change under a program
// that is stopped, since it reads its queued keys with the map it finds
// when it goes on (lent_keycodes.h).
//
// The process is the one the X server itself names for the client that
// owns the receiver window (the X-Resource extension's client ids, which a
// server knows only for a client on this machine), checked against the
// _NET_WM_PID the client wrote on its window where that names a process
// on this machine (WM_CLIENT_MACHINE is this host's name). Where both name
// one, they must agree; where they differ (a client behind a proxy, or one
// that wrote another's number) or neither names a process here, there is
// none, and the run goes on as for a program whose state it cannot see.
// Main thread only, like the whole tool.
//
// Not vouched for: a process id the system gives to a new process after
// the receiver's has gone counts as the receiver's.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <optional>

namespace ruzo::input_tool {

// The process of the client that owns `window`, on this machine; nothing
// for window 0, or when none can be told (above).
std::optional<pid_t> receiver_process(Display* display, Window window);

enum class ProcessState { Running, Stopped, Gone };

// A process's state as /proc shows it: Stopped for a stop by a signal or
// by a tracer (state T or t).
ProcessState process_state(pid_t pid);

}  // namespace ruzo::input_tool
