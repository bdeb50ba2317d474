#pragma once

// When a lent keycode may change: a client looks a keycode up when it
// handles the key event, which may be well after the press, so a lent
// keycode keeps its character until the client holding the keyboard focus
// (the focus window, or the window under the pointer when the focus
// follows it, up to its top-level and the client window inside a window
// manager's frame) has handled every key typed with it. Before a lent
// keycode is lent anew or given back, and before the run ends, the tool
// asks for evidence: it sends the client a _NET_WM_PING and waits for the
// answer on the root window. A client answers from its event loop, after
// every event sent before the ping, so the answer proves the keys were
// handled (GTK, Qt, web browsers and Electron programs answer, with or
// without a window manager). A client that lists the ping among its
// WM_PROTOCOLS and does not answer within PING_LIMIT ends the run with an
// error saying so; its keycodes are then left lent rather than changed
// under keys it has not read, and the next run takes them back.
// A client that takes no ping (xterm, bare Xlib programs) gets a timed
// wait instead, CATCH_UP plus CATCH_UP_PER_KEY for every key typed since
// it last had one, up to the last one on a lent keycode. That is a guess,
// not evidence: a client that lags further behind than that (a stopped or
// very busy program) can still read a later character for a key; with no
// lent keycode in a run (text the map holds), nothing can go wrong there.

#include <X11/Xlib.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace ruzo::input_tool {

// How long a client that takes pings may take to answer one.
constexpr std::chrono::seconds PING_LIMIT{5};

// The timed wait for a client that takes no ping. A toolkit looks a key up
// only when its main loop reaches the event, one event per iteration, so
// the time grows with the keys queued before it. xterm on a machine at
// load 22 fell behind 100 ms and 3 ms a key; this is well above that.
constexpr std::chrono::milliseconds CATCH_UP{250};
constexpr std::chrono::microseconds CATCH_UP_PER_KEY{8000};

// The clients that get the keys a run types, and the evidence that they
// have handled them. Main thread only, like the whole tool.
class CatchUp {
 public:
  explicit CatchUp(Display* display);

  // Notes the client holding the focus now as one that gets keys.
  void note_recipient();

  // One more key typed since the clients last caught up; `with_lent_key`
  // when it was typed with a lent keycode.
  void count_key(bool with_lent_key) {
    ++m_keys;
    if (with_lent_key) m_keys_to_last_lent = m_keys;
    m_typed = true;
  }

  bool typed_since() const { return m_typed; }

  // Returns once every client that got keys since the last call has
  // handled them: on its answer to a ping, or after the timed wait for one
  // that takes none (only when `lent_keys_change`: with no lent keycode
  // changing, nothing typed can turn into another character).
  void wait(bool lent_keys_change);

 private:
  // A window's place in the tree: its root, its parent and its children.
  struct TreeLinks {
    Window root = 0;
    Window parent = 0;
    std::vector<Window> children;
  };

  Window focus_client();
  std::optional<TreeLinks> tree_links(Window window);
  Window find_focus_client();
  Window top_level(Window window);
  bool has_wm_state(Window window);
  Window client_below(Window window, int depth);
  bool takes_ping(Window client);
  void ping(Window client);

  Display* m_display;
  Window m_root;
  Atom m_wm_protocols;
  Atom m_wm_state;
  Atom m_ping;
  unsigned long m_next_stamp;
  std::vector<Window> m_recipients;
  size_t m_keys = 0;
  size_t m_keys_to_last_lent = 0;
  bool m_typed = false;
};

}  // namespace ruzo::input_tool
