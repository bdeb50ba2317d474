#pragma once

// The pointer and keyboard tool behind the input bridge (`cliclick`): where
// it is found, the process-wide cached path, and one run of it. On this
// platform the tool is the program's own small X11 program of that name,
// installed beside the executable; `ZOVA_AGENT_CLICLICK` still names
// another one. Only the input-bridge thread runs the tool; the cache is
// written by start_input_bridge before that thread exists.
//
// Our own tool and another one: the bridge gives a tool its own options
// (the deadline -d, the notices -n, the words on standard input -i, the
// hand-on run --hand-on-lent) only when the tool's file carries
// OWN_OPTIONS_MARK (input_tool/own_options_mark.h), as the program's own
// tool does; the file is read, never run, to learn it
// (speaks_own_options). Our own tool gets every command word (a text, a
// key, a point, `p`) on its standard input, so its command line, which
// every account can read, holds its options alone from its start
// (input_tool/command_line.h). Any other tool gets what every such tool
// understands: "-w 1" and the command words on its command line, where
// every account may read a text for the whole run, and the single word
// `p` for the position. It gets no turn notice,
// so the bridge cannot tell which window its keys went to and waits for
// no page of ours beyond the run's own exit (input_ops.h); no deadline of
// its own, so only CLICLICK_RUN_LIMIT ends a slow run, and a run stopped
// there says how far its text got only if the tool says it in our words;
// and no hand-on run after a run that ended badly, since it lends no
// keycodes of ours. Everything else below holds for either.
//
// What a caller may rely on: every run has ended, and been reaped, when
// run_cliclick returns, at the latest CLICLICK_RUN_LIMIT plus
// CLICLICK_STOP_GRACE after it started; a run stopped at the limit was
// first asked with SIGTERM, on which the tool says at once how far its
// text got and leaves the keycodes it lent held for a waiter to give back
// (one killed outright has the bridge start that waiter,
// hand_on_lent_keycodes, beside the answer: the answer never waits for
// it); its error says how far the text got wherever the tool could say
// it. How far the keys
// of a successful run have been handled by the program that had the focus
// is the tool's promise (its header, input_tool/cliclick_x11.cpp); for the
// program's own pages input_ops.h waits for them itself.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/process.h"

namespace ruzo::automation {

inline constexpr const char* CLICLICK_MISSING_TEXT =
    "cliclick missing — rebuild package or brew install cliclick; grant Accessibility to Zavad";

// A run that has not ended after this long is stopped, so a hung tool
// cannot hold the bridge (and every later request) for ever: it gets
// SIGTERM (and SIGCONT, should it be stopped), on which the tool says at
// once how far its text got and leaves the keycodes it lent held for its
// waiter to give back, and SIGKILL when it has not ended
// CLICLICK_STOP_GRACE later.
inline constexpr std::chrono::seconds CLICLICK_RUN_LIMIT{10};
inline constexpr std::chrono::seconds CLICLICK_STOP_GRACE{1};

// The tool's own deadline, passed as "-d MS" with every run of command
// words to a tool that speaks our options: reaching it, the tool leaves its
// lent keycodes to its waiter and fails with a plain error of its own, so a
// slow run ends cleanly before the bridge has to stop it.
inline constexpr std::chrono::milliseconds CLICLICK_OWN_DEADLINE =
    CLICLICK_RUN_LIMIT - std::chrono::milliseconds(1500);

// The first existing file of: $ZOVA_AGENT_CLICLICK, `cliclick` beside the
// executable, `Resources/mcp-server/bin/cliclick` under the executable's
// parent folder (refreshed from `cliclick.bin` there), `cliclick` in a PATH
// folder. Any thread.
std::optional<std::filesystem::path> resolve_cliclick();

// Replaces the cached path (start_input_bridge only; tests). Any thread.
void set_cached_cliclick_path(std::optional<std::filesystem::path> path);

// The cached path, else a fresh search (not stored, so a tool installed
// later is found by the next request), else CLICLICK_MISSING_TEXT.
Result<std::filesystem::path> cached_cliclick_path();

// Whether the tool's file carries OWN_OPTIONS_MARK: read once for each
// version of the file (its path, device, inode, size, modification and
// change times) and kept, so a tool replaced on disk is read anew, also
// one copied over it with its times kept (cp -p); false for a file that
// cannot be read. Not told apart: a file written over in place within the
// same tick of the file system's clock as it was read. Reads the file:
// never on the event loop.
bool speaks_own_options(const std::filesystem::path& tool);

// Runs the tool with "-w 1 -d {CLICLICK_OWN_DEADLINE} -i" and the command
// words on its standard input ("-w 1" and the words alone, on the command
// line, for a tool that does not speak our options); fails with "cliclick spawn: {}", the errors of
// run_tool, or, for a run that ended badly, "cliclick failed: {stderr} {stdout}" (of the error
// output only its last line when that says how far the text got: a
// signal has the tool say it twice); when it wrote neither, "cliclick
// failed: the tool ended with exit code {n} and said nothing"; when a
// signal from outside ended it, "cliclick failed: the tool was killed by
// {SIGKILL}", followed by how far the text got as the tool said it (as for
// run_tool: "; all {N} characters were typed; do not type them again", or
// "; it said: {the line that says how far}"), else "; it said: {its last
// error line}" when it wrote one.
// A run ended by a signal, or stopped past its limit, may have left
// keycodes lent with no hold or no waiter: hand_on_lent_keycodes is asked
// for, and runs beside the answer (for our own tool only).
Result<void> run_cliclick(const std::vector<std::string>& words);

// What a run of keys says while it runs (the tool's -n): that it holds the
// typing turn, before its first key, and the window its keys go to; and
// whether another client's grab, or a focus change, took its keys from the
// window that had the focus.
struct KeyNotices {
  // Called on the turn notice, `receiver` already set; the run sends no key
  // until it returns, and none at all when it answers false (the run then
  // fails).
  std::function<bool()> on_turn;
  // Told to the run with the turn's answer: its `t:` words are a text,
  // which it keeps whole however short, where a `t:` word of one
  // character is otherwise a key a grab may take.
  bool text = false;
  bool turn = false;
  // The X window the run's keys go to, as the turn notice names it; none
  // when it names none ("turn" alone, or an id that does not read).
  std::optional<uint64_t> receiver;
  bool grabbed = false;
  bool focus_left = false;
};

// run_cliclick with "-n" after the deadline, before "-i": the notices fill `notices`
// and stay out of the error texts. A tool that does not speak our options
// gets no "-n" and says nothing: `on_turn` is never called and `turn`
// stays false.
Result<void> run_cliclick(const std::vector<std::string>& words, KeyNotices& notices);

// How one run of a program ended, with what it wrote.
struct ToolRun {
  platform::ExitStatus status;
  std::string out;
  std::string err;
};

// One run of `tool` with `arguments`, awaited through its own process
// handle. A run that outlives `limit` gets SIGTERM (with SIGCONT) and, when
// it has not ended `grace` later, SIGKILL; it then fails with "cliclick
// failed: no answer within {limit}, stopped" and how far the run got, as
// far as it said, from the last line of its error output that says so
// ("all {N} characters were typed", "after {n} of {m} characters"; the
// tool's signal handler writes one at once, also when every character had
// gone out): "; all {N} characters were typed; do not type them again"
// when every character went out, else "; the tool said: {that line}";
// with no such line "; the tool said: {the last line of its error
// output}", or "; the tool said nothing of how far it had got" (killed
// before it could say anything, or a run without text that said nothing).
// A start failure answers "cliclick spawn: {}".
//
// With `input` or `on_line`, the run's standard input is a pipe, else
// /dev/null. `input` goes there first, written as the run reads it (a run
// that reads none of it holds nothing up). With `on_line`, each line of
// the run's standard output is offered to `on_line` as it comes: a line it
// answers is a notice, kept out of `out`, and the answer (when not empty)
// is written to the run's standard input after `input`, which is then
// closed; without it, standard input closes once `input` has gone.
using ToolLineAnswer = std::function<std::optional<std::string>(std::string_view line)>;
Result<ToolRun> run_tool(const std::filesystem::path& tool,
                         const std::vector<std::string>& arguments,
                         std::chrono::milliseconds limit = CLICLICK_RUN_LIMIT,
                         std::chrono::milliseconds grace = CLICLICK_STOP_GRACE,
                         const ToolLineAnswer& on_line = {}, std::string_view input = {});

// The command words as our own tool takes them on its standard input with
// -i (input_tool/own_options_mark.h): their count, then each word's length
// and bytes.
std::string words_on_stdin(const std::vector<std::string>& words);

// How long the tool's short run with --hand-on-lent may take before it is
// stopped (CLICLICK_STOP_GRACE more to end), and so the longest one takes.
inline constexpr std::chrono::seconds HAND_ON_LIMIT{3};
inline constexpr std::chrono::seconds HAND_ON_LONGEST = HAND_ON_LIMIT + CLICLICK_STOP_GRACE;

// Asks for one run of the tool with the single word --hand-on-lent and
// returns at once; the run goes on beside the caller. It settles the
// tool's record of lent keycodes, which gives a run killed outright (no
// hold of its own on them) the hold it could not leave, and starts the
// tool's detached waiter when a hold is left, which gives them back when
// the hold ends (input_tool/lent_waiter.h). The run starts after the ask
// (an ask made while one runs is served by the next, which starts when
// that one has ended), so at most one runs and one waits however often it
// is asked; each is reaped by the thread that made it, which ends when no
// ask is left. A tool that does not speak our options is not run (that
// thread reads its file). Nothing is answered: a caller has nothing to do
// when it fails. Any thread; the bridge asks after a run of the tool ended by a
// signal or stopped at its limit, and the shell at the program's exit.
void hand_on_lent_keycodes();
// The program's exit: hand_on_lent_keycodes, when this process has started
// a run of the tool at all. One that never has can have lent no keycode,
// and its exit then starts no process.
void hand_on_lent_keycodes_at_exit();

// Waits until every run asked for before this call has ended, at most
// `within`: whether they had. A run not awaited goes on; the process may
// end under it (the tool's run is a process of its own and ends by
// itself). Any thread.
bool await_hand_on(std::chrono::milliseconds within);

// Runs the tool with the single word `p` (on its standard input, with -i,
// for our own tool) and reads "x,y" from its output.
Result<std::pair<int64_t, int64_t>> read_mouse_position();

// Reads the tool's "x,y" position text (surrounding white space allowed);
// the errors "bad position: {}", "bad x: {}", "bad y: {}".
Result<std::pair<int64_t, int64_t>> parse_position(const std::string& output);

}  // namespace ruzo::automation
