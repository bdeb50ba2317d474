#pragma once

// The keycodes a run leaves held on the record (lent_keycodes.h) come back
// when their give-back time comes, whether or not another run follows: the
// run that leaves a hold on the record leaves one small waiter behind, the
// tool started again as a process of its own (the word WAITER_WORD),
// detached from the run's session, with its standard streams on /dev/null
// and no other descriptor of the run's, so a caller that reads the run's
// output to its end is not held by it. The waiter has an X connection of
// its own; it settles the record as a run does before it claims keycodes
// (settle_lent_keycodes), then sleeps until something changes, and settles
// it again: the first give-back time on the record comes, another client
// writes the record, or a program held keycodes' keys went to stops, goes
// on or ends. The last it sees by looking at the programs' processes in
// /proc every STOPPED_POLL, without a word to the X server, so keycodes
// held for a stopped program come back soon after it has gone, and it has
// its catch-up from soon after it goes on, while a program that stays
// stopped costs the server nothing. It goes on until no hold is left,
// LONGEST_HOLD and GIVE_BACK_WAIT at most, then exits.
//
// A run that cannot start the waiter itself (killed outright) has it
// started by whoever sees it end: the tool started with HAND_ON_WORD
// settles the record once, which writes a hold on a gone run's entries
// that have none, starts the waiter when a hold is left, and exits at
// once. The input bridge makes that run when a run of the tool ended by a
// signal or past its limit, and at the program's exit.
//
// One waiter at a time in each numbering of processes (PID namespace,
// receiver_process.h), since only a waiter of the numbering an entry's
// program is named in can look at it (lent_keycodes.h): a waiter names
// itself on the root window (_RUZO_INPUT_LENT_WAITER_{numbering}, the
// namespace's inode in hexadecimal, or _RUZO_INPUT_LENT_WAITER where the
// tool knows no numbering of its own) and exits when anyone else changes
// or deletes that name. A run that leaves a hold starts a new waiter (the old one
// goes); a run that ends with no hold on the record deletes the name, as it
// has settled the record itself. A waiter stopped by a signal or whose X
// server goes away leaves the holds to the next run, or to the next
// HAND_ON_WORD run.

#include <X11/Xlib.h>

namespace ruzo::input_tool {

// The tool's only argument when it is started as the waiter.
constexpr const char* WAITER_WORD = "--give-back-lent";

// The tool's only argument when it is started to settle the record and
// hand its holds on to a waiter.
constexpr const char* HAND_ON_WORD = "--hand-on-lent";

// At the end of a run that used the record: starts a waiter when a hold is
// left on it, ends the waiter otherwise.
void hand_on_holds(Display* display);

// The waiter's own run (the tool started with WAITER_WORD): 0 when it has
// settled the record or was replaced, 1 when it cannot reach the display.
int run_waiter();

// The tool's run with HAND_ON_WORD: 0 once the record is settled and a
// waiter started for what is held, 1 when it cannot reach the display or
// read the map.
int run_hand_on();

}  // namespace ruzo::input_tool
