#pragma once

namespace ruzo::shell {

// The program: points the web views at their data folder, installs the
// fatal-error hook, creates the shared states, builds the application
// context on a thread with an 8 MiB stack (a failure there: one line on
// standard error and status 101), builds the application, wires the command
// handler, the close policy and the setup routine, and runs the event loop
// until an exit request. The services are stopped on the way out. Returns
// the process's exit status (it may end the process itself on a fatal
// stop). Main thread, once.
int run();

}  // namespace ruzo::shell
