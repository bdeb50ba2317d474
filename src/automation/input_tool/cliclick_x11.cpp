// The input tool of the input bridge on X11: a small program that takes the
// command words the bridge sends and performs them through the XTest
// extension. One run performs its words in order and exits 0, or writes
// the reason to standard error and exits 1 at the first word it cannot do.
//
//   -w MS      wait MS milliseconds after every word
//   -d MS      the run's own time limit, MS milliseconds from its start
//   -p MS      how long a program may take to answer a ping (default 5000)
//   -n         say on standard output when the run holds the typing turn,
//              and wait for a line on standard input before the first key;
//              say whether a grab or a focus change took the keys
//              (run_notices.h)
//   -i         take the words from standard input, framed as
//              own_options_mark.h says, ahead of anything else there; none
//              stands on the command line
//   w:MS       wait MS milliseconds
//   m:X,Y      move the pointer
//   c:X,Y      move and click the left button; done once the server has
//              taken the press and then the release, which another
//              program's grab can hold back (keyboard.h, "Keys right after
//              a click")
//   dd:X,Y     move and press the left button, done once the server has
//              taken the press
//   rd:X,Y     move and press the right button, as dd:
//   md:X,Y     move and press the middle button, as dd:
//   du:X,Y     move and release the buttons this run pressed (none if it
//              pressed none); done once the server has taken the release,
//              as c:
//   kd:A,B     press modifier keys (cmd, alt, ctrl, shift, fn)
//   ku:A,B     release modifier keys
//   kp:NAME    press and release a named key (return, esc, arrow-up, f5, ...)
//   t:TEXT     type TEXT: a text reaches the program whole or the run
//              fails. A TEXT of one character is one key given by its
//              character, as the caller of a key by its name or of a
//              hotkey sends it: a grab that takes it is a shortcut working
//              (-n says "grabbed"), unless the caller answered the turn
//              with "text" (run_notices.h). "\:" stands for a colon
//   p          print the pointer position as "X,Y"
//
// Started with the one word --hand-on-lent (lent_waiter.h), the tool
// settles the record of lent keycodes, starts a waiter for what is held on
// it and exits.
//
// The bridge sends -d, -n, -i and --hand-on-lent only to a tool whose file
// carries OWN_OPTIONS_MARK (own_options_mark.h), as this one's does; any
// other tool gets -w 1 and the words alone, on its command line.
//
// `cmd` is the Super key here; `fn` has no key of its own and is skipped.
// A button or modifier pressed in one run is released when that run ends,
// so a press and its release belong in one run.
//
// The pointer's buttons are the run's own only: a run with a word that
// presses or releases one (c:, dd:, rd:, md:, du:) starts none while a
// button is held down by the user or another program (also one held
// through XTest, whose buttons all clients share, or on a second device of
// the same pointer). Its events would go to the window that button's
// press went to, a move would drag whatever it holds, and the run's
// release would let go a button it did not press. Such a run waits for
// the button's release, as for a held modifier (let_go_wait.h), before its
// first word, its moves included, and exits 1 with "button 1 is held down
// by the user or another program; nothing was clicked" when it does not
// come. Each press and release is sent under one server grab with its
// look at the buttons, so no other client presses one in between (a real
// mouse, which the grab does not hold, still can). A press goes out only into a pointer that takes it: while another
// program's grab holds the pointer frozen, the server queues the press
// and shows no button down; the run waits for it to show, and exits 1
// saying so when it does not within the wait; its press and release then
// stay queued and reach their window when that program lets go.
//
// The parts, one file each: the words read from standard input, or taken
// off the command line, where every account could read a text for as long
// as it is typed (command_line.h); the words as text and the characters a text types
// (typed_text.h); typing, on the map's keys in the keyboard's group
// or in another group latched for the one key, with spare keycodes lent to
// characters no group of the map holds (keyboard.h); the group and its
// latches, the controls that drop keys and the map as the server's
// keyboard extension holds them (keyboard_state.h); when a lent keycode may change,
// on the evidence that the focus client has handled its keys
// (focus_catch_up.h); the process of the program that gets the keys, and
// whether it is stopped (receiver_process.h); the claims that leave nothing
// lent after a run that
// ended badly, and the turn that lets one run type at a time
// (lent_keycodes.h); the waiter that gives back what a run left lent when
// its hold ends (lent_waiter.h); the one receiver a run's keys go to
// (focus_guard.h); modifiers another client holds (held_modifiers.h);
// other clients' keyboard grabs (keyboard_grabs.h); when a wait for
// another program to let go ends (let_go_wait.h); reading window
// properties (window_property.h); the X connection, signals and the run's
// time limit (x_session.h). This file runs the words.
//
// What a caller may rely on when a run that typed exits 0: a client that
// answers pings has handled every key of the run, so its text is in place,
// and the keyboard map is as the run found it. For a client that takes
// none, only the keys are sent: the keycodes lent for the last stretch stay
// lent (on the record, held), since nothing shows when it has read them:
// no later run lends them anew before that client's catch-up, and the
// waiter the run leaves behind gives them back GIVE_BACK_WAIT after the
// run, unless a later run has taken them. While the program that gets the
// keys is stopped (where the tool can tell its process), no keycode lent
// for it changes, in the run or after it (lent_keycodes.h): a run that
// would need one waits for others to come free within its time limit, then
// exits 1 with "typing stopped after {n} of {m} characters: the program
// that gets the keys (pid {p}) is stopped; it reads the {n} typed when it
// goes on", its keycodes held. A run whose keys would reach no program
// fails before its first key. A run that fails for a reason of its
// own gives the map back as well once the clients have caught up; one
// whose client stopped answering pings, or that was stopped, leaves its
// lent keycodes held in the same way. The text a failed run typed is not
// vouched for.
//
// Every key of a run that exits 0 went to the receiver that had the focus
// when the run began to type, with no modifier of another client held, and
// every key of its text past another client's keyboard grab, and none
// into a keyboard another client's grab had frozen (where it would wait,
// and go wherever the focus is when the freeze ends): a run waits for a
// held modifier, a standing grab or a frozen keyboard to be let go, and
// fails at the first stretch of keys that would go elsewhere or as a
// shortcut. The keys of a hotkey, of a kp: word and of a t: word of one
// character that was not told to be a text go wherever the desktop sends
// them, a grab included.
//
// The words may be private (a password typed into a field): with -i, as
// the bridge runs the tool, its command line, as /proc/PID/cmdline and ps
// show it to every account and as a service restart matches it, holds its
// name and options alone from the exec on. Given on the command line, the
// words are taken off it as the tool's first act; from the exec to that
// act they still stand there (command_line.h).
//
// Cost: with a client that answers pings, no fixed pause at all: a ping
// every PACE_KEYS keys (the tool keeps to the client's pace), one before
// each remap and one at the end; each remap also makes every client reread
// the map.
//
// A stop by job control (SIGTSTP, SIGTTIN, SIGTTOU) that comes while the
// run holds the server around a key waits for that grab to end, so every
// other client goes on while the run is stopped; continued, the run checks
// the focus and the modifiers again before its next key, as before every
// key. SIGSTOP cannot be caught: a run stopped by it inside a grab holds
// the whole display until it is continued or killed (the bridge's run
// limit ends it).
//
// On SIGTERM, SIGINT or SIGHUP, and when the run reaches its own time
// limit (-d), the tool stops typing, leaves its lent keycodes held on the
// record with a waiter to give them back (lent_waiter.h) and exits 1;
// its error, one line, says how many characters of the run's text were
// typed and whether the program had confirmed them ("typing stopped at its
// time limit of 8500 ms after 212 of 300 characters; ...", "all 311
// characters were typed; the program had not confirmed them within the
// time limit"), so a caller neither loses the rest nor types it twice. A
// signal has it said twice: at once, by its handler, in a line of its own
// ("stopped: the tool got SIGTERM after 212 of 300 characters", "stopped:
// the tool got SIGTERM; all 311 characters were typed"; x_session.h), also
// when every character had been sent and the run was only waiting or
// ending, and when the run is killed before its clean-up is over; then,
// once the map is given back, in the run's own last line, which stays the
// last. A signal that comes once the run has done all it had to do (after
// the clients caught up and the map went back) stops nothing: the run
// exits 0, and its last line, after the handler's, says it ended well
// ("all 311 characters were typed; the run had ended well when it got
// SIGTERM").

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automation/input_tool/command_line.h"
#include "automation/input_tool/failure.h"
#include "automation/input_tool/focus_catch_up.h"
#include "automation/input_tool/focus_guard.h"
#include "automation/input_tool/held_modifiers.h"
#include "automation/input_tool/keyboard.h"
#include "automation/input_tool/keyboard_grabs.h"
#include "automation/input_tool/lent_waiter.h"
#include "automation/input_tool/let_go_wait.h"
#include "automation/input_tool/own_options_mark.h"
#include "automation/input_tool/receiver_process.h"
#include "automation/input_tool/run_notices.h"
#include "automation/input_tool/typed_text.h"
#include "automation/input_tool/x_session.h"
#include "core/short_texts.h"

namespace ruzo::input_tool {

// The bridge gives this tool its own options only when it finds this text
// in the file (own_options_mark.h); nothing reads it at run time, so it is
// kept from being dropped as unused.
[[gnu::used, gnu::retain]] const char* const OWN_OPTIONS_MARK_IN_FILE = OWN_OPTIONS_MARK;

namespace {

// How long a run given -i waits for its words on standard input, unless
// its own time limit ends it first: the caller writes them as it starts
// the run.
constexpr std::chrono::seconds WORDS_WAIT{10};

// How long a click's press or release may wait in the server for another
// program's grab to let the pointer go, unless the run's own time limit
// ends first (less a reserve, let_go_wait.h), and how often it is looked
// at.
constexpr std::chrono::milliseconds BUTTON_THROUGH_WAIT{10000};
constexpr std::chrono::milliseconds BUTTON_THROUGH_POLL{5};
// How long a run without a time limit of its own waits for a button held
// down by another to be let go, as for a held modifier.
constexpr std::chrono::milliseconds HELD_BUTTON_WAIT{5000};

// The buttons whose state the server keeps in a pointer's mask.
constexpr unsigned BUTTON_COUNT = 5;

// Performs the words of one run in order, and ends the run in one of three
// ways (finish, stop_now, leave_lent) by why it ended. Main thread only.
class Tool {
 public:
  Tool(Display* display, Progress& progress, std::chrono::milliseconds ping_limit,
       RunNotices& notices)
      : m_display(display),
        m_progress(progress),
        m_catch_up(display, progress, ping_limit),
        m_focus(display, progress),
        m_modifiers(display),
        m_grabs(display),
        m_notices(notices) {}
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  void run(std::string_view word) {
    check_stop();
    const size_t colon = word.find(':');
    const std::string_view verb = word.substr(0, colon);
    const std::string_view rest =
        colon == std::string_view::npos ? std::string_view() : word.substr(colon + 1);
    if (word == "p") {
      print_position();
    } else if (colon == std::string_view::npos) {
      throw Failure{"unknown command: " + std::string(word)};
    } else if (verb == "w") {
      pause_ms(parse_long(rest, word));
    } else if (verb == "m") {
      move(parse_point(rest, word));
    } else if (verb == "c") {
      const unsigned up_before = press(1, parse_point(rest, word), "the click");
      XTestFakeButtonEvent(m_display, 1, False, 0);
      std::erase(m_pressed_buttons, 1U);
      await_buttons_through(up_before, "the click");
    } else if (verb == "dd" || verb == "rd" || verb == "md") {
      const unsigned button = verb == "dd" ? 1 : verb == "rd" ? 3 : 2;
      m_pressed_up_before |=
          press(button, parse_point(rest, word), verb == "dd" ? "the drag" : "the click");
    } else if (verb == "du") {
      const std::pair<int, int> at = parse_point(rest, word);
      with_buttons_free([&] {
        move(at);
        for (unsigned button : m_pressed_buttons) XTestFakeButtonEvent(m_display, button, False, 0);
      });
      m_pressed_buttons.clear();
      await_buttons_through(std::exchange(m_pressed_up_before, 0), "the release");
    } else if (verb == "kd" || verb == "ku") {
      if (verb == "kd") {
        m_catch_up.require_receiver();
        before_keys();
      }
      begin_keys();
      m_catch_up.note_recipient();
      for (const std::string& name : split_list(rest)) modifier(name, verb == "kd");
    } else if (verb == "kp") {
      const KeyCode code = keycode_for_name(rest);
      m_catch_up.require_receiver();
      before_keys();
      begin_keys();
      m_catch_up.note_recipient();
      send_stretch(1, false, {}, [&](size_t) { tap(code); });
      m_catch_up.count_key(false);
    } else if (verb == "t") {
      type(rest);
    } else {
      throw Failure{"unknown command: " + std::string(word)};
    }
    XSync(m_display, False);
  }

  // The end of a run that went well, or failed for a reason of its own:
  // held keys and buttons are released, the clients catch up on every key
  // typed, and the lent keycodes are given back, unless a client that
  // takes no ping got keys typed with them: those stay lent, out of other
  // runs' hands for the catch-up that client is owed.
  void finish() {
    release_held();
    const bool lent = m_keyboard && m_keyboard->any_lent();
    bool vouched = true;
    if (m_catch_up.typed_since() || lent) vouched = m_catch_up.wait(false);
    if (m_keyboard && (vouched || !lent)) {
      m_keyboard->give_back();
    } else if (m_keyboard) {
      m_keyboard->leave_lent(m_catch_up.owed());
    }
    XSync(m_display, False);
    // No ok for a text another program's change of the map may have
    // changed on its way.
    if (m_keyboard) {
      if (std::optional<std::string> changed = m_keyboard->changed_under_keys()) {
        throw Failure{*changed};
      }
    }
  }

  // Before a run's first word: a run that presses or releases a button
  // starts none of its words, its moves included, while the user or
  // another program holds one down.
  void before_words(const std::vector<std::string_view>& words) {
    const bool buttons = std::ranges::any_of(words, [](std::string_view word) {
      const std::string_view verb = word.substr(0, word.find(':'));
      return word.find(':') != std::string_view::npos &&
             (verb == "c" || verb == "dd" || verb == "rd" || verb == "md" || verb == "du");
    });
    if (buttons) await_buttons_free();
  }

  // What the run's keys met, for the notices at the end of a run that went
  // well: whether a grab took a key of a hotkey, and whether, after a run
  // that typed no text, the keys would now go to another receiver.
  bool grabbed() const { return m_grabbed; }
  // What held the run, for the error of a run its time limit ended.
  std::string held_text() const { return m_catch_up.held_text(); }
  bool focus_left() { return m_keys_sent && !m_typed_text && m_focus.elsewhere(); }

  // The end of a stopped run: no waiting for anyone; the lent keycodes
  // stay held on the record for the catch-up the clients are owed, and go
  // back after the give-back wait (lent_keycodes.h), as nothing shows
  // whether the clients have read the keys typed with them.
  void stop_now() { leave_lent(); }

  // The end of a run whose client did not answer: the lent keycodes stay
  // as they are, held on the record as for a stopped run.
  void leave_lent() {
    release_held();
    if (m_keyboard) m_keyboard->leave_lent(m_catch_up.owed_unwaited());
    XSync(m_display, False);
  }

  // After any end of a run that typed: a hold left on the record is handed
  // to a waiter, which gives the keycodes back when it ends.
  void hand_on() {
    if (m_keyboard) hand_on_holds(m_display);
  }

 private:
  void release_held() {
    // Nothing stays held when a run fails half-way.
    for (unsigned button : m_pressed_buttons) XTestFakeButtonEvent(m_display, button, False, 0);
    for (KeyCode code : m_held_keys) XTestFakeKeyEvent(m_display, code, False, 0);
    m_pressed_buttons.clear();
    m_pressed_up_before = 0;
    m_held_keys.clear();
    if (m_keyboard) m_keyboard->restore_latches();
  }

  // Every word that sends keys holds the typing turn first, so a caller
  // counting what its receiver takes counts this run's keys alone; the
  // caller is told which window that receiver is.
  void begin_keys() {
    if (!m_keyboard) {
      m_keyboard.emplace(m_display, m_catch_up, m_progress,
                         receiver_process(m_display, m_focus.receiver()));
    }
    m_notices.before_first_key(m_focus.receiver());
  }

  void move(std::pair<int, int> at) { XTestFakeMotionEvent(m_display, -1, at.first, at.second, 0); }

  static unsigned button_masks(const std::vector<unsigned>& buttons) {
    unsigned mask = 0;
    for (unsigned button : buttons) mask |= Button1Mask << (button - 1);
    return mask;
  }

  // The first button held down that this run did not press (0 for none),
  // as the server has the pointer's state; 0 too where the state cannot be
  // read (the pointer on another screen).
  unsigned held_button() {
    const std::optional<PointerAt> pointer = query_pointer(m_display);
    if (!pointer) return 0;
    for (unsigned button = 1; button <= BUTTON_COUNT; ++button) {
      if ((pointer->mask & button_masks({button})) != 0 &&
          std::ranges::find(m_pressed_buttons, button) == m_pressed_buttons.end()) {
        return button;
      }
    }
    return 0;
  }

  // Returns once no button is held down by the user or another program,
  // or fails when one stays down. A run's press, move or release while
  // another's button is down would go to the window that button's press
  // went to (the server's implicit grab), drag what it holds, or let it go.
  void await_buttons_free() {
    unsigned held = held_button();
    if (held == 0) return;
    const auto until = let_go_wait_end(HELD_BUTTON_WAIT);
    while (held != 0 && SteadyClock::now() < until) {
      wait_for(-1, std::min(until, SteadyClock::now() + BUTTON_THROUGH_POLL));
      held = held_button();
    }
    if (held == 0) return;
    throw Failure{"button " + std::to_string(held) +
                  " is held down by the user or another program; nothing was clicked"};
  }

  // Does `act` (a move and a button event) under a server grab once no
  // button is held down by another, so none is pressed between the look
  // and the event; waits for such a button's release first, as
  // await_buttons_free.
  template <typename Act>
  void with_buttons_free(Act&& act) {
    for (;;) {
      {
        const FocusGuard::Grab grab(m_display);
        if (held_button() == 0) {
          act();
          XSync(m_display, False);
          return;
        }
      }
      await_buttons_free();
    }
  }

  // Moves to `at`, presses `button` there, and returns once the server
  // shows it down, which it does at once unless another program's grab
  // holds the pointer frozen: then the press waits in the server, with the
  // move before it, and goes to wherever the pointer is when that program
  // lets go; a click answered meanwhile would come after keys sent later
  // (keyboard.h, "Keys right after a click"). Answers the button's mask when it was up
  // before (0 when the run held it itself). The press counts as the run's
  // from the moment it is sent, so the end of a failed run releases it.
  unsigned press(unsigned button, std::pair<int, int> at, const char* what) {
    const unsigned mask = button_masks({button});
    const bool own = std::ranges::find(m_pressed_buttons, button) != m_pressed_buttons.end();
    with_buttons_free([&] {
      move(at);
      XTestFakeButtonEvent(m_display, button, True, 0);
      if (!own) m_pressed_buttons.push_back(button);
    });
    if (own) return 0;
    const auto down = [&] {
      const std::optional<PointerAt> pointer = query_pointer(m_display);
      // Where the state cannot be read, nothing can be waited for.
      return !pointer || (pointer->mask & mask) != 0;
    };
    if (down()) return mask;
    const auto until = let_go_wait_end(BUTTON_THROUGH_WAIT);
    while (SteadyClock::now() < until) {
      wait_for(-1, std::min(until, SteadyClock::now() + BUTTON_THROUGH_POLL));
      if (down()) return mask;
    }
    throw Failure{std::string(what) +
                  " went out, but the server has not taken its press: another program's grab "
                  "holds the pointer frozen, so it has not reached a window yet and will when "
                  "that program lets go"};
  }

  // Waits until the server has taken the run's release of the buttons in
  // `mask` (those it found up before pressing them). A window manager that
  // focuses on a click holds the pointer frozen from the press until it
  // has focused and raised the window and passed the press on; the
  // release waits in the server meanwhile, and the server's button state
  // shows it only once taken. Keys are not held back by such a grab: had
  // the run ended at once, the next run's keys (a Ctrl+a right after
  // "click into the entry") could reach the window before the click, or
  // the window that had the focus before it. Once taken, the press and
  // the release are in their window's queue ahead of any later key, and
  // the focus the manager gave on the press is in place.
  void await_buttons_through(unsigned mask, const char* what) {
    if (mask == 0) return;
    XSync(m_display, False);
    const auto down = [&] {
      const std::optional<PointerAt> pointer = query_pointer(m_display);
      return pointer && (pointer->mask & mask) != 0;
    };
    if (!down()) return;
    const auto until = let_go_wait_end(BUTTON_THROUGH_WAIT);
    while (SteadyClock::now() < until) {
      wait_for(-1, std::min(until, SteadyClock::now() + BUTTON_THROUGH_POLL));
      if (!down()) return;
    }
    throw Failure{std::string(what) +
                  " went out, but the server still has the button down: another program's "
                  "grab holds the pointer frozen (a window manager that has not passed the "
                  "press on), so it has not reached a window yet and will when that program "
                  "lets go"};
  }

  void print_position() {
    const std::optional<PointerAt> pointer = query_pointer(m_display);
    if (!pointer) throw Failure{"pointer is on another screen"};
    std::printf("%d,%d\n", pointer->x, pointer->y);
    std::fflush(stdout);
  }

  KeyCode code_of(KeySym sym, std::string_view name) {
    const KeyCode code = XKeysymToKeycode(m_display, sym);
    if (code == 0) throw Failure{"no key for " + std::string(name)};
    return code;
  }

  void modifier(const std::string& name, bool down) {
    static const std::map<std::string, KeySym, std::less<>> MODIFIER_KEYS = {
        {"cmd", XK_Super_L}, {"alt", XK_Alt_L}, {"ctrl", XK_Control_L}, {"shift", XK_Shift_L}};
    if (name == "fn") return;
    const auto found = MODIFIER_KEYS.find(name);
    if (found == MODIFIER_KEYS.end()) throw Failure{"unknown modifier: " + name};
    const KeyCode code = code_of(found->second, name);
    if (down) {
      send_stretch(1, false, {}, [&](size_t) { XTestFakeKeyEvent(m_display, code, True, 0); });
      m_held_keys.push_back(code);
    } else {
      XTestFakeKeyEvent(m_display, code, False, 0);
      std::erase(m_held_keys, code);
    }
  }

  // Before a word's first key: the program that gets the run's keys is
  // noted, and no modifier of another turns them into shortcuts.
  void before_keys() {
    m_focus.note();
    m_modifiers.await_release(m_held_keys, m_progress, m_keys_sent);
  }

  // Sends a stretch of `count` keys, sent without a wait between them
  // (`press(k)` sends the k-th), to the run's receiver, with every check
  // made once for the whole stretch under one server grab: the receiver
  // (focus_guard.h), the keyboard's group, its controls and map for the
  // stretch's keys `codes` (keyboard.h), the modifiers another client holds
  // (held_modifiers.h) and another client's keyboard grab
  // (keyboard_grabs.h). No other client is served until the stretch's last
  // key has gone out, so what the checks found holds for every key of it.
  // A held modifier, a frozen keyboard, or for a `text` a standing grab, is
  // waited for outside the grab. Answers which of the keys set off another
  // client's passive grab, which took them; nothing when none was sent,
  // the keyboard having gone into another group.
  template <typename Press>
  std::optional<StretchGrabs> send_stretch(size_t count, bool text, std::span<const KeyCode> codes,
                                           Press&& press) {
    for (;;) {
      KeyboardHold hold = KeyboardHold::Free;
      {
        const FocusGuard::Grab grab(m_display);
        m_focus.check();
        if (m_keyboard && !m_keyboard->holds(codes, m_keys_sent)) return std::nullopt;
        const bool held = m_modifiers.held(m_held_keys).has_value();
        if (!held) hold = m_grabs.hold();
        const bool blocked =
            hold == KeyboardHold::Frozen || (text && hold == KeyboardHold::Grabbed);
        if (!held && !blocked) {
          m_grabs.begin_stretch(m_focus.focus_window());
          for (size_t k = 0; k < count; ++k) {
            check_stop();
            press(k);
            m_grabs.key_sent();
            m_keys_sent = true;
          }
          StretchGrabs taken = m_grabs.taken(hold);
          if (hold == KeyboardHold::Grabbed || !taken.keys.empty() || taken.holding) {
            m_grabbed = true;
          }
          return taken;
        }
      }
      if (hold != KeyboardHold::Free) {
        m_grabs.await_release(m_progress, m_keys_sent, text);
      } else {
        m_modifiers.await_release(m_held_keys, m_progress, m_keys_sent);
      }
    }
  }

  KeyCode keycode_for_name(std::string_view name) {
    static const std::map<std::string, KeySym, std::less<>> NAMED = {
        {"arrow-down", XK_Down},
        {"arrow-left", XK_Left},
        {"arrow-right", XK_Right},
        {"arrow-up", XK_Up},
        {"delete", XK_BackSpace},
        {"end", XK_End},
        {"enter", XK_Return},
        {"return", XK_Return},
        {"esc", XK_Escape},
        {"escape", XK_Escape},
        {"fwd-delete", XK_Delete},
        {"home", XK_Home},
        {"page-down", XK_Next},
        {"page-up", XK_Prior},
        {"space", XK_space},
        {"tab", XK_Tab},
        {"f1", XK_F1},
        {"f2", XK_F2},
        {"f3", XK_F3},
        {"f4", XK_F4},
        {"f5", XK_F5},
        {"f6", XK_F6},
        {"f7", XK_F7},
        {"f8", XK_F8},
        {"f9", XK_F9},
        {"f10", XK_F10},
        {"f11", XK_F11},
        {"f12", XK_F12},
    };
    const auto found = NAMED.find(name);
    if (found == NAMED.end()) throw Failure{"unknown key: " + std::string(name)};
    return code_of(found->second, name);
  }

  void tap(KeyCode code) {
    XTestFakeKeyEvent(m_display, code, True, 0);
    XTestFakeKeyEvent(m_display, code, False, 0);
  }

  // Types a `t:` word's text, or its one character as a key.
  void type(std::string_view escaped) {
    const std::string text = unescape_text(escaped);
    const std::vector<Character> characters = code_points(text);
    if (auto refused = refusal(characters)) throw Failure{*refused};
    m_catch_up.require_receiver();
    before_keys();
    std::vector<KeySym> syms;
    std::vector<std::string_view> shown;
    // The characters of the text each key types.
    std::vector<size_t> counts;
    syms.reserve(characters.size());
    for (size_t i = 0; i < characters.size(); ++i) {
      // A CR before a newline ends one line: one Return for the two.
      if (characters[i].cp == '\r' && i + 1 < characters.size() && characters[i + 1].cp == '\n') {
        continue;
      }
      syms.push_back(keysym_for(characters[i].cp));
      shown.push_back(characters[i].bytes);
      counts.push_back(i > 0 && characters[i - 1].cp == '\r' && characters[i].cp == '\n' ? 2 : 1);
    }

    begin_keys();
    // A key by its character (a word of one character the caller did not
    // call a text at the turn), or the key of a hotkey whose modifiers the
    // run holds, is a key like any other: a grab that takes it is a
    // shortcut working, and a lock changes it as it changes a person's
    // key. A text must reach the receiver whole and as written.
    const bool text_rules =
        m_held_keys.empty() && (characters.size() != 1 || m_notices.texts_whole());
    m_typed_text = m_typed_text || text_rules;
    m_keyboard->check_modifiers(!m_held_keys.empty(), text_rules);
    m_keyboard->follow_group();
    std::set<KeySym> outside;
    for (size_t i = 0; i < syms.size(); ++i) {
      if (!m_keyboard->key_for(syms[i])) {
        if (const std::optional<std::string> lock = m_keyboard->unlendable(syms[i])) {
          throw Failure{*lock + "; nothing was typed"};
        }
        outside.insert(syms[i]);
      }
    }
    m_keyboard->claim_for(outside.size());
    if (m_keyboard->capacity() == 0) {
      for (size_t i = 0; i < syms.size(); ++i) {
        if (!m_keyboard->key_for(syms[i])) {
          // A character the locks keep from its key is refused naming them.
          if (const std::optional<std::string> lock = m_keyboard->lock_effect(syms[i])) {
            throw Failure{*lock + ", and there is no spare keycode to type it with: " +
                          m_keyboard->spare_keycodes_text() + "; nothing was typed"};
          }
          throw Failure{"no spare keycode to type \"" + std::string(shown[i]) +
                        "\" with: " + m_keyboard->spare_keycodes_text() +
                        (m_keyboard->in_first_group()
                             ? ""
                             : " (the keyboard is in its " + m_keyboard->group_text() + ")")};
        }
      }
    }

    size_t start = 0;
    while (start < syms.size()) {
      // The keys are picked for the group and the locks the keyboard is in
      // as the stretch begins; a group or a lock that changed may leave
      // more of the rest outside the map. (Also for the first: they may
      // have changed since the text's keys were first picked.)
      {
        if (m_keyboard->follow_group()) {
          std::set<KeySym> rest;
          for (size_t i = start; i < syms.size(); ++i) {
            if (!m_keyboard->key_for(syms[i])) rest.insert(syms[i]);
          }
          m_keyboard->claim_for(rest.size());
        }
      }
      const std::optional<Press>& shift = m_keyboard->shift();
      // The longest stretch whose characters outside the map fit on the
      // claimed levels at once.
      std::vector<KeySym> wanted;
      size_t end = start;
      for (; end < syms.size(); ++end) {
        if (m_keyboard->key_for(syms[end]) ||
            std::ranges::find(wanted, syms[end]) != wanted.end()) {
          continue;
        }
        if (wanted.size() == m_keyboard->capacity()) break;
        if (const std::optional<std::string> lock = m_keyboard->unlendable(syms[end])) {
          throw Failure{*lock + ", after " + std::to_string(m_progress.typed) + " of " +
                        std::to_string(m_progress.total) + " characters; nothing more was typed"};
        }
        wanted.push_back(syms[end]);
      }
      if (end == start) {
        if (const std::optional<std::string> lock = m_keyboard->lock_effect(syms[start])) {
          throw Failure{*lock + " since the text started, and no spare keycode is free, after " +
                        std::to_string(m_progress.typed) + " of " +
                        std::to_string(m_progress.total) + " characters; nothing more was typed"};
        }
        throw Failure{"the keyboard went into its " + m_keyboard->group_text() +
                      ", which has no key for \"" + std::string(shown[start]) +
                      "\", and no spare keycode is free, after " +
                      std::to_string(m_progress.typed) + " of " + std::to_string(m_progress.total) +
                      " characters; nothing more was typed"};
      }
      const std::vector<Press> lent = m_keyboard->lend(wanted);
      m_catch_up.note_recipient();
      const auto press_of = [&](size_t i) {
        const std::optional<Press> held = m_keyboard->key_for(syms[i]);
        return held
                   ? *held
                   : lent[static_cast<size_t>(std::ranges::find(wanted, syms[i]) - wanted.begin())];
      };
      // In stretches of the keys the catch-up lets go out before its next
      // ping.
      size_t next = start;
      while (next < end) {
        const size_t count =
            std::min(end - next, std::max<size_t>(1, m_catch_up.keys_before_pace()));
        std::vector<KeyCode> codes;
        for (size_t i = next; i < next + count; ++i) {
          const Press press = press_of(i);
          codes.push_back(press.code);
          if (press.shifted && shift) codes.push_back(shift->code);
        }
        const auto taken = send_stretch(count, text_rules, codes, [&](size_t k) {
          const size_t i = next + k;
          const Press press = press_of(i);
          const bool shifted = press.shifted && shift;
          if (shifted) XTestFakeKeyEvent(m_display, shift->code, True, 0);
          m_keyboard->latch_for(press);
          tap(press.code);
          if (shifted) XTestFakeKeyEvent(m_display, shift->code, False, 0);
          // Counted once it has gone out: a run killed now has sent it.
          XFlush(m_display);
          m_progress.typed += counts[i];
        });
        if (!taken) break;
        for (size_t i = next; i < next + count; ++i) {
          m_catch_up.count_key(!m_keyboard->key_for(syms[i]));
        }
        // The text stops after the stretch whose keys a grab took (the
        // receiver still catches up on the rest of them).
        if (text_rules && (!taken->keys.empty() || taken->holding)) {
          text_grabbed(*taken, std::span(counts).subspan(next, count));
        }
        next += count;
      }
      start = next;
    }
  }

  // The error of a text whose stretch of keys set off a grab (`counts`:
  // the characters each key of the stretch typed): how many characters
  // went to the grab, and how many more, after the first of them, reached
  // the receiver. An asynchronous grab took its key alone, as the server
  // reported by the end of the stretch; the keys behind the key of a
  // synchronous one waited in the frozen keyboard, and went where the
  // server sent them once the grab let them go (awaited here).
  [[noreturn]] void text_grabbed(const StretchGrabs& taken, std::span<const size_t> counts) {
    const std::string total = std::to_string(m_progress.total);
    if (taken.keys.empty()) {
      // A grab whose window is the focus window tells it nothing: it shows
      // only as the keyboard held with the stretch's keys queued.
      size_t stretch = 0;
      for (size_t chars : counts) stretch += chars;
      throw Failure{"the keyboard is frozen by another program's grab after " +
                    std::to_string(m_progress.typed - stretch) + " of " + total +
                    " characters; nothing more was typed"};
    }
    size_t grabbed = 0;
    size_t more = 0;
    for (size_t k = taken.keys.front(); k < counts.size(); ++k) {
      (std::ranges::find(taken.keys, k) != taken.keys.end() ? grabbed : more) += counts[k];
    }
    const auto went = [&] {
      return std::to_string(grabbed) + " of " + total +
             " characters went to another program's keyboard grab";
    };
    if (taken.holding) {
      const Replay replay = m_grabs.await_replay();
      if (!replay.released) {
        throw Failure{went() + ", which keeps the keyboard frozen with the " +
                      std::to_string(more) + " after them queued; the text stopped there"};
      }
      if (replay.focus_left || m_focus.elsewhere()) {
        throw Failure{went() + " and the " + std::to_string(more) +
                      " after them to the window the focus moved to meanwhile; the text "
                      "stopped there"};
      }
      // Each key that set off a grab again went to it.
      const size_t again = std::min(replay.grabs, more);
      grabbed += again;
      more -= again;
    }
    throw Failure{went() + " and " + std::to_string(more) +
                  " more reached the receiver; the text stopped there"};
  }

  Display* m_display;
  Progress& m_progress;
  CatchUp m_catch_up;
  FocusGuard m_focus;
  HeldModifiers m_modifiers;
  KeyboardGrabs m_grabs;
  // Whether a key of the run has gone out; whether one went to a grab;
  // whether the run typed a text (a t: word, no modifier held).
  bool m_keys_sent = false;
  bool m_grabbed = false;
  bool m_typed_text = false;
  std::vector<unsigned> m_pressed_buttons;
  // The button masks of those the run pressed while they were up.
  unsigned m_pressed_up_before = 0;
  std::vector<KeyCode> m_held_keys;
  std::optional<Keyboard> m_keyboard;
  RunNotices& m_notices;
};

// The run's work as the error of a run its time limit ends names it.
std::string work_of(const std::vector<std::string_view>& words) {
  const auto any = [&](std::initializer_list<std::string_view> verbs) {
    return std::ranges::any_of(words, [&](std::string_view word) {
      return std::ranges::find(verbs, word.substr(0, word.find(':'))) != verbs.end();
    });
  };
  if (any({"t", "kp", "kd", "ku"})) return "typing";
  if (any({"dd"})) return "the drag";
  if (any({"c", "rd", "md", "du"})) return "the click";
  if (any({"m"})) return "the move";
  if (any({"p"})) return "the position query";
  return "the run";
}

// The error of a run stopped by a signal or its time limit: how far the
// run's text got, and whether the program had confirmed it, and what held
// the run (`held`, Tool::held_text).
std::string stopped_text(const Failure& stop, const Progress& progress, const std::string& work,
                         const std::string& held) {
  const int signo = stop_signal();
  if (progress.total == 0) return signo != 0 ? stop.text : work + " stopped: " + stop.text;
  if (signo != 0) return signal_stop_text(signo, progress);
  const std::string total = std::to_string(progress.total);
  const std::string of =
      " after " + std::to_string(progress.typed) + " of " + total + " characters";
  const bool all = progress.typed >= progress.total;
  const bool unconfirmed = progress.unconfirmable || progress.confirmed < progress.typed;
  const std::string limit = std::to_string(time_limit_ms());
  if (all && unconfirmed) {
    return "all " + total +
           " characters were typed; the program had not confirmed them within the time limit" +
           held;
  }
  if (all)
    return "all " + total + " characters were typed; the run reached its time limit of " + limit +
           " ms as it ended; do not type them again";
  std::string text = "typing stopped at its time limit of " + limit + " ms" + of;
  if (!progress.unconfirmable) {
    text += "; the program had confirmed " + std::to_string(progress.confirmed) + " of them";
  }
  return text + held;
}

// The last line of a run that ended well after a stopping signal came,
// which its handler had answered with a line that says "stopped".
std::string ended_well_text(int signo, const Progress& progress) {
  return "all " + std::to_string(progress.total.load()) +
         " characters were typed; the run had ended well when it got " + signal_text(signo);
}

}  // namespace
}  // namespace ruzo::input_tool

int main(int argc, char** argv) {
  using namespace ruzo::input_tool;
  // First, before the words are of any use: off the command line, which
  // every account can read (command_line.h).
  const std::vector<std::string> arguments = take_arguments(argc, argv);
  const auto started = SteadyClock::now();
  install_signal_handlers();
  if (arguments.size() == 1 && arguments[0] == WAITER_WORD) return run_waiter();
  if (arguments.size() == 1 && arguments[0] == HAND_ON_WORD) return run_hand_on();
  std::vector<std::string_view> words;
  // The words that came on standard input, which `words` then points into.
  std::vector<std::string> words_read;
  long wait_ms = 0;
  std::chrono::milliseconds ping_limit = PING_LIMIT;
  bool notices_wanted = false;
  bool words_on_stdin = false;
  // The signal handler reads the counts until the process has ended, also
  // once main has returned and the process is exiting, so they are never
  // destroyed.
  static Progress& progress = *new Progress;
  say_progress_on_signal(progress);
  try {
    for (size_t i = 0; i < arguments.size(); ++i) {
      const std::string_view arg = arguments[i];
      const bool valued = i + 1 < arguments.size();
      if (arg == "-w" && valued) {
        wait_ms = parse_long(arguments[++i], "-w");
      } else if (arg == "-d" && valued) {
        const long limit_ms = parse_long(arguments[++i], "-d");
        if (limit_ms <= 0) throw Failure{"the time limit of -d must be above 0 ms"};
        set_time_limit(started, limit_ms);
      } else if (arg == "-p" && valued) {
        const long limit_ms = parse_long(arguments[++i], "-p");
        if (limit_ms <= 0) throw Failure{"the ping limit of -p must be above 0 ms"};
        ping_limit = std::chrono::milliseconds(limit_ms);
      } else if (arg == "-n") {
        notices_wanted = true;
      } else if (arg == WORDS_ON_STDIN_OPTION) {
        words_on_stdin = true;
      } else {
        words.push_back(arg);
      }
    }
    if (words_on_stdin) {
      if (!words.empty()) {
        throw Failure{
            "with -i the words come on standard input: none may stand on the command "
            "line"};
      }
      words_read = read_words(STDIN_FILENO, started + WORDS_WAIT);
      words.assign(words_read.begin(), words_read.end());
    }
    // A text that cannot be typed is refused before anything is done.
    for (std::string_view word : words) {
      if (!word.starts_with("t:")) continue;
      const std::vector<Character> characters = code_points(unescape_text(word.substr(2)));
      if (auto refused = refusal(characters)) throw Failure{*refused};
      progress.total += characters.size();
    }
  } catch (const Failure& failure) {
    last_line_follows();
    std::fprintf(stderr, "%s\n", failure.text.c_str());
    return 1;
  }
  DisplayConnection display;
  if (display.get() == nullptr) {
    last_line_follows();
    std::fprintf(stderr, "cannot open display %s\n",
                 std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(unset)");
    return 1;
  }
  collect_x_errors();
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) {
    last_line_follows();
    std::fprintf(stderr, "the X server has no XTEST extension\n");
    return 1;
  }
  RunNotices notices(notices_wanted);
  Tool tool(display.get(), progress, ping_limit, notices);
  std::optional<Failure> failed;
  try {
    tool.before_words(words);
    for (std::string_view word : words) {
      tool.run(word);
      pause_ms(wait_ms);
    }
    tool.finish();
    notices.after_last_key(tool.grabbed(), tool.focus_left());
    tool.hand_on();
    // From here no signal writes a line. One that came since the last
    // check stopped nothing, but its handler has said "stopped": the last
    // line says the run ended well after all.
    last_line_follows();
    if (const int signo = stop_signal(); signo != 0 && progress.total > 0) {
      std::fprintf(stderr, "%s\n", ended_well_text(signo, progress).c_str());
    }
    return 0;
  } catch (const Failure& failure) {
    failed = failure;
  }
  // The end of a failed run may fail as well (a signal while the clients
  // catch up): the first reason is the one reported.
  try {
    if (failed->kind == FailureKind::Stopped) {
      tool.stop_now();
    } else if (failed->kind == FailureKind::Unanswered) {
      tool.leave_lent();
    } else {
      tool.finish();
    }
  } catch (const Failure& also) {
    // The second try may fail too (a signal at the wrong moment): what is
    // left lent then has no hold, which the next run or the waiter writes.
    try {
      tool.leave_lent();
    } catch (const Failure&) {
    }
  }
  try {
    tool.hand_on();
  } catch (const Failure&) {
    // The holds left wait for the next run, or the bridge's hand-on.
  }
  const std::string text =
      failed->kind == FailureKind::Stopped
          ? stopped_text(*failed, progress, work_of(words), tool.held_text())
          : failed->text;
  last_line_follows();
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}
