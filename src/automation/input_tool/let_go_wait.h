#pragma once

// The end of every wait of a run for another program (or the user) to let
// go of what the run needs: a held modifier (held_modifiers.h), a keyboard
// grab (keyboard_grabs.h), a pointer frozen by a grab or a button held down
// (cliclick_x11.cpp). A run with a time limit of its own waits until a
// little before it, so what it did before the refusal is still caught up
// on and its own error, not the caller's limit, ends the call.

#include <chrono>

#include "automation/input_tool/x_session.h"

namespace ruzo::input_tool {

// What such a wait leaves of the run's time limit: a quarter of the limit,
// this at most.
constexpr std::chrono::milliseconds LET_GO_RESERVE{2000};

// The end of a wait that begins now: `without_limit` from now for a run
// without a time limit, else the limit less its reserve.
SteadyClock::time_point let_go_wait_end(std::chrono::milliseconds without_limit);

}  // namespace ruzo::input_tool
