#pragma once

// The keyboard and pointer operations behind the input bridge's `/input`
// path. A request names one operation in `op`; it is carried out by runs of
// the input tool (input_tool.h) and answered with a JSON text, or fails
// with an error text that the bridge sends as a 503 answer. Input-bridge
// thread only (one request at a time).
//
// What a caller may rely on once `type`, `key` or `hotkey` has answered ok:
// - In a window of the program's own that the run's keys went to, the page
//   has received every key typed, whatever grabs of other clients came and
//   went meanwhile: once the run holds the typing turn (the tool says so
//   before its first key, naming the X window its keys go to, and waits for
//   the answer), the bridge looks that window up among its pages' windows
//   (the window of the page's top-level, or one inside it), not at which
//   window the toolkit holds active (none while another client grabs the
//   keyboard), and waits for that page to take the keys its window had
//   handed it and it had not taken yet (keys of a run that had the turn
//   before, still on their way), then counts the key presses the page has
//   taken, so no other run's keys are taken for the run's own, and waits
//   (off the event loop) until it has taken that many more. The engine
//   queues key events apart from clicks and hands them on one by one, so
//   without this wait a `click` sent right after could reach the page
//   before the last keys. A receiver that is no window of ours (another
//   program's, a popup of ours) is not waited for. The wait ends early
//   when the page's window went (answered ok), or when its page loaded
//   anew: the page the keys went to is gone, and the answer is ok only
//   when it had taken every key before it went (an Enter that submits and
//   navigates was delivered), as it says itself in going; otherwise the
//   operation fails with "the page in window {label} loaded anew after it
//   had taken {n} of {m} keys; the other {m - n} went to the new page or
//   nowhere: look before typing them again". The going message may reach
//   the window after the new page's first answer: the wait gives it a
//   moment (within KEYS_LIMIT); where it never comes, how many the page
//   had taken is not known, and the operation fails with "the page in
//   window {label} loaded anew after it had taken at least {n} of {m}
//   keys; how many more it took is not known, and the others went to the
//   new page or nowhere: look before typing them again", n the last count
//   seen. The same form, n counted from the start, where that start
//   counted keys of an earlier run as still on their way into the page
//   (the page stopped answering, or the catch-up wait ended, before they
//   came): had they never come, the page took more of the run's own than
//   that says, so it is never given as the whole. A page restored from the back/forward cache keeps its name and
//   may go more than once: its newest going message counts. Which page a count is of, the page
//   says itself: its counting script names each document it starts in,
//   and every count carries that name, so a count the old page gave that
//   reaches the window after the new page came is still the old page's,
//   and keys typed as the page went are counted as the old page held them
//   at its going. A page of the receiver's window that loaded anew after
//   the request came to the bridge and before the run's first key (the
//   page went while the call waited behind others, while the tool reached
//   its turn, or while the page was asked its count) fails the operation
//   with nothing typed: "the page in window {label}
//   loaded anew after the request came, before its first key; nothing was
//   typed: look before typing again". A document replaced in place
//   (document.open, then write) is a page loaded anew. A window's first
//   document is not: it replaced none, and it is the page a caller that
//   asked while the window opened finds there. When the focus is in a frame inside the
//   page (an outside frame, such as a plug-in's), its keys reach no
//   listener of ours: nothing is waited for beyond the tool's own promise,
//   as for other programs; the same when the focus moves into such a frame
//   during the wait. A page whose main thread is busy does not answer the
//   count question; it is not stalled for that, only waited for, up to
//   KEYS_LIMIT in all. When the page has answered for KEYS_STALL with its
//   count standing still (the keys went elsewhere), or KEYS_LIMIT has
//   passed in all (the page hung, or was too slow), before the page took
//   every key, the operation fails with "all {keys} keys were typed; the page
//   in window {label} had taken {n} of them when the wait for them ended
//   ({why}), and the other {keys - n} may still arrive: do not type them
//   again", n being the last count the page gave (for one key: "the key
//   was typed; the page in window {label} had not taken it when the wait
//   for it ended ({why}), and it may still arrive: do not type it again").
//   A page that gives no count for KEYS_STALL before the run's first key
//   fails the operation with nothing typed.
// - Once `click` has answered ok, each of its clicks that went to a window
//   of the program's own showing our pages has been taken by that page:
//   before the first click the bridge finds the display's window at the point
//   (the topmost that takes pointer input there) and, when that is a page
//   of ours, takes the page's count of mouse button presses and releases
//   (trusted pointer or mouse events of that page's top frame, each press
//   and release once, counted in the program's own script world, so no
//   other page's click and no click a page makes up counts) once every
//   press and release its window had
//   handed it has been taken (a busy page that does not answer is waited
//   for up to KEYS_LIMIT), then sends the request's clicks one after the
//   other, with no wait between them, so the page sees two or three as a
//   double or triple click, and waits once for the page to take all their
//   presses and releases, with the limits of the key wait (KEYS_STALL of
//   answers with the count standing still, KEYS_LIMIT in all from the
//   last click, apart from the wait for the count before the first).
//   A page of the window that loaded anew after the request came to the
//   bridge and before the first click fails the operation with nothing
//   clicked: "the page in window {label} loaded anew after the request
//   came, before the click; nothing was clicked: look before clicking
//   again". Keys typed after the answer go
//   where the click put the caret, on a busy page too. A right press whose
//   context menu the page lets open has its release taken by the menu,
//   which counts as taken. When the page does not take the click in time
//   the operation fails with "the click at {x},{y} was sent; the page in
//   window {label} had not taken it when the wait for it ended ({why}),
//   and it may still arrive: do not click again"; when the page loaded
//   anew before it took them, with
//   "the click at {x},{y} was sent; the page in window {label} loaded anew
//   before it had taken it; the click went to the new page or nowhere:
//   look before clicking again" (where its going message never came:
//   "... loaded anew, and whether it had taken it is not known; the click
//   went to the old page, the new page or nowhere: look before clicking
//   again"). A page that gives no count for KEYS_LIMIT
//   before the first click fails the operation with no click sent. A click
//   onto another program's window, an outside page, or a frame inside our
//   page (which the top frame never sees) answers as soon as its run has
//   ended. Of a click whose window was handed some of its presses and
//   releases, a pointer grab (a menu of ours the press opened, another
//   client's) having taken the rest, the page is waited for only for
//   those it was handed. A window handed none of them yet is waited for
//   as a busy page is, up to KEYS_LIMIT: it cannot be told from one whose
//   click is still on its way, so a click a grab took whole fails as not
//   taken. The command words of every
//   click stay as they were: m:{x},{y} in a run of its own, then one run per
//   click. Only presses and releases handed to other windows of ours than
//   the page's (a menu of ours holding the pointer) are a grab's: one the
//   page's own window was handed was the page's to take. A load the
//   page's window commits after the page's count was taken before the
//   first click is that page going, whichever document answers after it:
//   the click is answered as for a page that loaded anew.
// - Once `drag` has answered ok, where its press went to a page of ours,
//   that page has taken its press and its release, under the rules of a
//   click: the page that matters is the one at the start point (the X
//   server hands the release to the window that took the press, wherever
//   the end point lies); it is found and its count taken before the
//   drag's run, which stays one run, m:{x1},{y1} dd:{x1},{y1} m:{x2},{y2}
//   du:{x2},{y2}. A page there that loaded anew after the request came
//   and before the run fails it with nothing sent: "the page in window
//   {label} loaded anew after the request came, before the drag; nothing
//   was dragged: look before dragging again". Where the page does not take
//   both in time: "the drag from {x1},{y1} to {x2},{y2} was sent; the page
//   in window {label} had not taken it (had taken its press but not its
//   release) when the wait for it ended ({why}), and it may still arrive:
//   do not drag again"; where it loaded anew before it took both: "... loaded anew
//   before it had taken it; the drag went to the new page or nowhere",
//   or "... loaded anew after it had taken the drag's press, before its
//   release; the release went to the new page or nowhere", or where that
//   cannot be told "... loaded anew, and whether it had taken it is not
//   known; the drag went to the old page, the new page or nowhere", each
//   ending ": look before dragging again". A release that a grab took
//   (the page started a drag of its own, which holds the pointer) counts
//   as for a click. A drag that starts on another program's window, an
//   outside page or a frame inside our page answers once its run ended.
// - A `move` presses no button: it is run as it is, never waited for, and
//   a page that loaded anew is no reason to refuse it.
// - A key that another client's grab took (a desktop shortcut), or that a
//   change of focus during the run sent elsewhere (a shortcut that switches
//   windows), is a key delivered: the operation answers ok as soon as the
//   run has ended, without waiting for the page. A `key` or a hotkey's key
//   given by its character goes to the tool as a `t:` word of that one
//   character, which the tool types as a key. A `type` of one
//   character sends the same word, and the bridge tells its own tool at
//   the turn that the run's words are a text, which it keeps whole as any
//   longer one (it waits for a standing grab, and fails when a grab takes
//   the key); where a tool says a grab took that one character anyway,
//   the operation fails with "1 of 1 characters went to another program's
//   keyboard grab and 0 more reached the receiver; the text stopped
//   there".
// - A `type` while a menu of the program's own holds the keyboard (the
//   engine's context menu on one of our pages) fails at once with nothing
//   typed: "a menu of this program holds the keyboard (opened over window
//   {label}); nothing was typed: close it and type again" (without the
//   parenthesis where it was opened over none of our windows). A `key` or
//   `hotkey` goes on to the menu, as Escape or an arrow key works it.
// - In other programs, what the tool promises for its run (input_tool.h).
// - A tool that does not speak the bridge's own options (input_tool.h)
//   gets the command words alone and says nothing of a typing turn: the
//   operation answers ok once its run has ended, without waiting for a
//   page of ours, and every promise above that rests on the tool's notices
//   or its deadline is then only as good as that tool's own.
// - A run that fails after its first key says how far the text got as far
//   as the tool could say it (run_tool, run_cliclick in input_tool.h): a
//   run stopped at the tool's run limit fails with "cliclick failed: no
//   answer within 10 s, stopped; all {N} characters were typed; do not
//   type them again" when every character went out, else "...; the tool
//   said: {its words, ending after {n} of {m} characters}"; "the tool said
//   nothing of how far it had got" only where the tool said nothing at all.
// - `type` refuses, before anything is typed, a text over 500 characters
//   or holding a control character other than tab, newline and CR (DEL
//   and C1, U+0080 to U+009F, included), naming the first one; a CR before a newline is one Return.
// - `click` presses the button it names, "left", "right" or "middle" in
//   any letter case (left when it names none), and its answer names that
//   button in lower case; any other button is refused before anything
//   moves: "unknown button: {button}; a click's button is left, right or
//   middle".
// - `click`, `move` (every step of its `path` too) and `drag` refuse a
//   point off the display's screen before the first run, so nothing moves
//   (the X server would put the pointer on the screen's edge, and click
//   whatever sits there): "the point {x},{y} is off the screen, which is
//   {w}x{h} pixels (x 0 to {w-1}, y 0 to {h-1}); nothing was moved or
//   clicked" ("the path's step {n} at", "the drag's start", "the drag's
//   end" in place of "the point"). The size is the windows' side's
//   (App::screen_size), asked of the X server for each request, whichever
//   tool runs the words; without the windows (set_typing_pages) or where
//   the display says none, the points go to the tool unchecked.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "desktop/app.h"

namespace ruzo::automation {

// How long the wait for our page's keys or clicks may see the page answer
// with no progress, and how long it may last in all. A busy page took up
// to 20 ms a key (80 keys in 1.6 s on a loaded sanitizer build), so 500
// keys may need about 10 s; while the count moves, or the page is too busy
// to answer, waiting on costs nothing but time.
inline constexpr std::chrono::milliseconds KEYS_STALL{2000};
inline constexpr std::chrono::milliseconds KEYS_LIMIT{20000};

// The windows whose pages the bridge watches for typed keys; set once at
// start, before the bridge serves (tests set a stand-in). Without one,
// nothing is waited for.
void set_typing_pages(std::weak_ptr<desktop::App> app);

// Keeps one request from making the tool click without end.
inline constexpr uint64_t MAX_CLICKS = 100;
inline constexpr size_t MAX_TYPED_CHARACTERS = 500;

// One request body; the reply JSON text or the error text. `came`: when
// the request reached the bridge (it may have waited behind others since):
// a page of ours that loaded anew after that is a page the caller never
// saw, and gets no key or click of it. Without it, the request came now.
Result<std::string> handle_input_request(std::string_view body);
Result<std::string> handle_input_request(std::string_view body,
                                         std::chrono::steady_clock::time_point came);

// Lower-cases ASCII and maps the aliases (command->cmd, option->alt,
// control->ctrl, enter->return, escape->esc, backspace->delete).
std::string normalize_key_name(std::string_view name);

bool is_named_key(std::string_view normalized);

Result<void> press_key(const std::string& key);
// The word of one key's run, or its error; nothing is run.
Result<std::vector<std::string>> key_words(const std::string& key);
Result<void> press_hotkey(const std::vector<std::string>& keys);

// The words of one hotkey run, or its error; nothing is run.
Result<std::vector<std::string>> hotkey_words(const std::vector<std::string>& keys);

// A signed 64-bit integer member (not a fraction, not an exponent form):
// "missing {field}" when the member is absent or null, "{field} must be a
// whole number" when it is there as something else (10.7, "100", true), so
// a caller sees what to mend.
Result<int64_t> require_int_field(const nlohmann::json& request, std::string_view field);

}  // namespace ruzo::automation
