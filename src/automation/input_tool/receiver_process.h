#pragma once

// The process of the program that gets a run's keys, and whether it runs,
// is stopped or has gone: a lent keycode must not change under a program
// that is stopped, since it reads its queued keys with the map it finds
// when it goes on (lent_keycodes.h).
//
// The process is the one the X server itself names for the client that
// owns the receiver window (the X-Resource extension's client ids). The
// server counts in its own PID namespace, and a process id means a process
// only in its namespace: so the tool takes the server's numbers only when
// the kernel says the server counts as the tool does. The peer credentials
// of the X connection's local socket (SO_PEERCRED) give the server's
// process in the tool's numbering, and none when the server is not
// visible there (a server in an enclosing or another namespace); that
// process's /proc status must then list a single number (NSpid), so the
// server lives in the namespace this /proc counts in, which must be the
// tool's own as well (its own status lists a single number). Besides, the
// server must name the tool's own connection as this very process. A
// program in a PID namespace of its own (as sandboxed programs run) is
// then found by the number the server gives it; a tool in a namespace of
// its own, or a server in one, takes none of the server's numbers, any of
// which may be another process here, even where the tool's number happens
// to be the same in both. _NET_WM_PID decides nothing: a client writes it
// in its own numbering, in which a sandboxed program is 1 or 2, another
// process of the tool's.
//
// Where the server names no process for the client (one connected over
// the network, or an extension too old to say), the window has gone by
// the time the server answered, or the server's numbers are not the
// tool's, there is none: the tool cannot tell whether the program is
// stopped, and the run goes on under the catch-up guess (focus_catch_up.h)
// as for a program that runs. Main thread only, like the whole tool.
//
// Not vouched for: a process id the system gives to a new process after
// the receiver's has gone counts as the receiver's; a client behind a
// proxy on this machine (ssh's forwarding, say) is the proxy's process,
// which is not stopped with the program.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <optional>

namespace ruzo::input_tool {

// The process of the client that owns `window`, in this process's
// numbering; nothing for window 0, or when none can be told (above).
std::optional<pid_t> receiver_process(Display* display, Window window);

enum class ProcessState { Running, Stopped, Gone };

// A process's state as /proc shows it: Stopped for a stop by a signal or
// by a tracer (state T or t).
ProcessState process_state(pid_t pid);

// The numbering the tool's process ids are in, as the record of lent
// keycodes names it (lent_keycodes.h): the inode of this process's PID
// namespace, where /proc counts in that namespace too; nothing when /proc
// counts in another one (or cannot be read), so no number this process
// looks up there is its own.
std::optional<unsigned long> own_numbering();

}  // namespace ruzo::input_tool
