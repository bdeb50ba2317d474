#pragma once

// When a lent keycode may change: a client looks a keycode up when it
// handles the key event, which may be well after the press, and a client
// that fetches the map anew gets it as it is then, so a lent keycode keeps
// its character until the client that gets the keys has handled every key
// typed with it.
//
// Who gets the keys, for every focus mode X has: the focus window (up to
// its top-level, and the client window inside a window manager's frame);
// with the focus on PointerRoot or on the root window itself, the client
// under the pointer, as X sends the keys there. With the focus on None, or
// on the root with no window under the pointer, the keys reach no program:
// a word that types (t:, kp:, kd:) then fails with "no window takes the
// keyboard input" before its first key.
//
// The evidence: the tool sends the client a _NET_WM_PING and waits for the
// answer on the root window. A client answers from its event loop, after
// every event sent before the ping, so the answer proves the keys were
// handled (GTK, Qt, web browsers and Electron programs answer, with or
// without a window manager). While it types, the tool pings every
// PACE_KEYS keys and waits for the answer to the ping before last, so no
// more than twice PACE_KEYS keys are ever queued past the last answer: a
// program that answers sets the pace and is typed into until the run's
// deadline, and the ping limit measures a program that stopped, not the
// text's length. A client that lists the ping among its WM_PROTOCOLS and
// does not answer within the ping limit ends the run with an error saying so;
// its keycodes are then left lent rather than changed under keys it has
// not read, held on the record as for a client that takes no ping.
//
// A client that takes no ping (xterm, bare Xlib programs) gives no
// evidence the tool can use. Xlib under XKB notes a map change when it
// reads the notify off the connection, not when the client handles it, and
// fetches the map on its next lookup, which may be of a key read in the
// same batch before the notify; so even its map request (seen through the
// RECORD extension) shows only that the notify was read, not that the keys
// before it were handled. For such a client the tool changes a lent keycode
// only after a wait of seconds (CATCH_UP, plus CATCH_UP_PER_KEY for every
// key typed since it last had one). At the end of the run the last
// stretch's keycodes are not given back but left lent on the record with
// the same wait still owed: no later run lends them anew before it has
// passed, and one lends them anew only when it has too few empty
// keycodes. A keycode that no run needs goes back only GIVE_BACK_WAIT
// (lent_keycodes.h) after the run, long past the catch-up: a terminal that
// reads its keys late still reads its text. With no lent keycode in a run
// (text the map holds), nothing can go wrong there.
//
// A program that is stopped is not left to the guess: where the process of
// the client that gets the keys is known (receiver_process.h), a keycode
// lent for it changes neither in the run nor after it while that process
// is stopped, up to STOPPED_HOLD; a run that needs one stops instead, and
// says how far it got (keyboard.h). The timed catch-up counts only time in
// which that process was seen running: its state is looked at every
// RECEIVER_LOOK through the wait, a stretch between two looks counts only
// when both saw it running (and RECEIVER_LOOK_COUNTED of it at most), and
// a process seen stopped ends the wait with nothing of it counted. Once
// it goes on, it has the whole catch-up from then; once it has gone, its
// keycodes go back at once. Where its process is not known, the catch-up
// is a plain timed wait.
//
// Not vouched for: the catch-up is a guess for a client that takes no ping
// and runs but does not read its keys within it (a busy one): it can read
// a later character for a key, when a run needed more keycodes than were
// empty. So is a client whose process the tool cannot tell (one over the
// network, or a tool or server in a PID namespace of its own:
// receiver_process.h), which counts as running, and a client behind a
// proxy on this machine, whose process is the proxy's.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ruzo::input_tool {

// How long a client that takes pings may take to answer one, unless the
// run says otherwise (-p).
constexpr std::chrono::milliseconds PING_LIMIT{5000};

// Keys typed between two pings while the tool types into a client that
// takes them.
constexpr size_t PACE_KEYS = 16;

// The wait before a lent keycode changes under a client that takes no
// ping. A toolkit looks a key up only when its main loop reaches the
// event, so the time grows with the keys queued before it; xterm on a
// machine at load 22 fell behind 100 ms and 3 ms a key. For a terminal,
// where a wrong line is run by the shell, exactness outweighs speed.
constexpr std::chrono::milliseconds CATCH_UP{2000};
constexpr std::chrono::microseconds CATCH_UP_PER_KEY{8000};

// How often the timed catch-up looks at the receiver's process, so a stop
// of a few tens of milliseconds is seen; and the most a stretch between
// two looks counts, so a tool held off the processor (a loaded machine)
// does not count a long unseen stretch as time the receiver ran.
constexpr std::chrono::milliseconds RECEIVER_LOOK{10};
constexpr std::chrono::milliseconds RECEIVER_LOOK_COUNTED{100};

// How far the run's text has got, in characters of the text (a CR folded
// into the Return of the newline after it counts with it), for the errors
// that end a run early. Lock-free atomics: the handler of a stopping signal
// reads them, at any moment, to say how far the text got (x_session.h);
// only the main path writes them.
struct Progress {
  std::atomic<size_t> total = 0;
  // Characters whose keys have gone out to the server.
  std::atomic<size_t> typed = 0;
  // Characters a client that answers pings has handled.
  std::atomic<size_t> confirmed = 0;
  // Whether a client that got keys takes no ping, so nothing it got is
  // confirmed.
  std::atomic<bool> unconfirmable = false;
};
static_assert(std::atomic<size_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// The clients that get the keys a run types, and the evidence that they
// have handled them. Main thread only, like the whole tool.
class CatchUp {
 public:
  CatchUp(Display* display, Progress& progress, std::chrono::milliseconds ping_limit);

  // Notes the client that gets keys now as one that gets keys.
  void note_recipient();

  // Fails with "no window takes the keyboard input" when keys typed now
  // would reach no program.
  void require_receiver();

  // One more key typed since the clients last caught up; `with_lent_key`
  // when it was typed with a lent keycode. Every PACE_KEYS keys it waits
  // for the answer to the ping before last.
  void count_key(bool with_lent_key);

  bool typed_since() const { return m_typed; }

  // What the run waited on, for the error of a run its time limit ends:
  // its own receiver stopped, the timed catch-up, or (before its first
  // key) every spare keycode held for programs that are stopped or that
  // the run cannot see.
  enum class Held { StoppedReceiver, TimedCatchUp, SpareKeysHeld };

  // Counts the time from its making to its end (an exception's too) as
  // time the run was held by `held`; `pid`: the stopped receiver's;
  // `holders`: who held the spare keycodes, as the error names them ("the
  // stopped program with pid 412").
  class Holding {
   public:
    Holding(CatchUp& catch_up, Held held, pid_t pid = 0, std::string holders = {})
        : m_catch_up(catch_up),
          m_held(held),
          m_pid(pid),
          m_holders(std::move(holders)),
          m_since(std::chrono::steady_clock::now()) {}
    ~Holding() {
      m_catch_up.count_held(m_held, m_pid, m_holders, std::chrono::steady_clock::now() - m_since);
    }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

   private:
    CatchUp& m_catch_up;
    Held m_held;
    pid_t m_pid;
    std::string m_holders;
    std::chrono::steady_clock::time_point m_since;
  };

  // What held the run for a tenth of a second or more, as the error of a
  // run its time limit ended says it ("; the stopped program with pid 380
  // held every empty key for 1.4 s of it; the program that gets the keys
  // (pid 412) was stopped for 6.3 s of it; the catch-up of a program that
  // answers no ping took 2.1 s of it"); empty when nothing did.
  std::string held_text() const;

  // The keys that go out before count_key next pings: a stretch the tool
  // sends without a wait (at least one).
  size_t keys_before_pace() const {
    return m_keys_to_pace < PACE_KEYS ? PACE_KEYS - m_keys_to_pace : 1;
  }

  // Every other event the catch-up takes off the connection while it
  // waits for an answer goes to `watch`, in the order the server sent
  // them, before the answers after it are counted.
  void watch_other_events(std::function<void(const XEvent&)> watch) { m_watch = std::move(watch); }
  // The client window that holds the keyboard focus, or 0 when none does.
  Window focus_client();

  // Returns once every client that got keys since the last call has
  // handled them: on its answer to a ping, or after the timed wait for one
  // that takes none (only when `lent_keys_change`: with no lent keycode
  // changing, nothing typed can turn into another character). Answers
  // whether every one of them answered a ping.
  bool wait(bool lent_keys_change);

  // Before lent keycodes that hold characters change: as wait(true), with
  // the timed catch-up counting only time in which `receiver` (the process
  // of the client that gets the keys, when it is known) was seen running.
  // Answers false as soon as that process is seen stopped: the whole
  // timed catch-up is then still owed, to the next call, and to a run that
  // ends before it (owed_unwaited).
  bool wait_while_running(std::optional<pid_t> receiver);

  // After a wait_while_running that answered true, when the receiver is
  // found stopped after all, right before the keycodes change: the next
  // call owes the whole timed catch-up again.
  void owe_again() { m_owed_again = std::max(m_owed_again, m_last_timed); }

  // The timed catch-up the last wait left out, since no lent keycode was
  // to change then: what a client that takes no ping is still owed.
  std::chrono::microseconds owed() const { return m_owed; }

  // What a client that takes no ping is owed when the run ends without a
  // last wait (stopped, or a client stopped answering): the timed catch-up
  // for the keys typed since the last wait, and at least what that wait
  // left out.
  std::chrono::microseconds owed_unwaited() const {
    return std::max({m_owed, m_owed_again,
                     CATCH_UP + CATCH_UP_PER_KEY * static_cast<long>(m_keys_to_last_lent)});
  }

 private:
  void count_held(Held held, pid_t pid, const std::string& holders,
                  std::chrono::steady_clock::duration time);

  // A window's place in the tree: its root, its parent and its children.
  struct TreeLinks {
    Window root = 0;
    Window parent = 0;
    std::vector<Window> children;
  };

  // A ping sent while typing, not yet answered.
  struct Pending {
    Window client = 0;
    unsigned long stamp = 0;
    size_t typed = 0;
    bool answered = false;
  };

  // Every client noted since the last catch-up has handled its keys, or
  // (a timed catch-up, with `receiver`) the receiver was seen stopped:
  // answers whether every one answered a ping, and in `receiver_stopped`
  // whether the wait ended on a stop.
  bool catch_up(bool lent_keys_change, std::optional<pid_t> receiver, bool& receiver_stopped);
  // Waits until `receiver` was seen running for `time` in all (a plain
  // timed wait without one); false once it is seen stopped.
  static bool pause_while_running(std::chrono::microseconds time, std::optional<pid_t> receiver);
  std::optional<TreeLinks> tree_links(Window window);
  Window find_focus_client();
  Window top_level(Window window);
  bool has_wm_state(Window window);
  Window client_below(Window window, int depth);
  bool takes_ping(Window client);
  void pace();
  // Sends a ping; answers its stamp, or nothing when the client is gone.
  std::optional<unsigned long> send_ping(Window client);
  // Waits for the answer to `stamp` from `client` (the ping limit at most).
  void await_answer(Window client, unsigned long stamp);
  void take_answer(const XEvent& event);
  bool answered(Window client, unsigned long stamp) const;
  void no_answer(Window client);

  Display* m_display;
  Progress& m_progress;
  std::chrono::milliseconds m_ping_limit;
  Window m_root;
  Atom m_wm_protocols;
  Atom m_wm_state;
  Atom m_ping;
  unsigned long m_next_stamp;
  std::vector<Window> m_recipients;
  Window m_current = 0;
  std::vector<std::pair<Window, bool>> m_takes_ping;
  std::vector<Pending> m_pending;
  std::vector<std::pair<Window, unsigned long>> m_answers;
  size_t m_keys = 0;
  size_t m_keys_to_last_lent = 0;
  size_t m_keys_to_pace = 0;
  bool m_typed = false;
  std::chrono::microseconds m_owed{0};
  // A timed catch-up that a stop of the receiver cut short or made void,
  // owed whole to the next wait; and the last one that ran to its end.
  std::chrono::microseconds m_owed_again{0};
  std::chrono::microseconds m_last_timed{0};
  // The time the run was held by a stopped receiver (the last one's pid)
  // and by the timed catch-up.
  std::chrono::steady_clock::duration m_held_stopped{0};
  pid_t m_held_stopped_pid = 0;
  std::chrono::steady_clock::duration m_held_timed{0};
  std::function<void(const XEvent&)> m_watch;
  // The time the run waited at its start for spare keycodes others held,
  // and who held them when it last looked.
  std::chrono::steady_clock::duration m_held_spare{0};
  std::string m_held_spare_by;
};

}  // namespace ruzo::input_tool
