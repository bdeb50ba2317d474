#include "automation/input_tool/focus_catch_up.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "automation/input_tool/failure.h"
#include "automation/input_tool/receiver_process.h"
#include "automation/input_tool/window_property.h"
#include "automation/input_tool/x_session.h"
#include "core/short_texts.h"

namespace ruzo::input_tool {

CatchUp::CatchUp(Display* display, Progress& progress, std::chrono::milliseconds ping_limit)
    : m_display(display),
      m_progress(progress),
      m_ping_limit(ping_limit),
      m_root(DefaultRootWindow(display)),
      m_wm_protocols(intern(display, "WM_PROTOCOLS")),
      m_wm_state(intern(display, "WM_STATE")),
      m_ping(intern(display, "_NET_WM_PING")),
      m_next_stamp(static_cast<unsigned long>(::getpid()) << 12) {
  // The answer to a ping goes to the root window with the substructure
  // masks; SubstructureNotify receives it without taking the redirect a
  // window manager holds.
  XSelectInput(m_display, m_root, SubstructureNotifyMask);
}

void CatchUp::note_recipient() {
  const Window client = focus_client();
  m_current = client;
  // Keys that reached no program cannot be read wrong by one.
  if (client != 0 && std::ranges::find(m_recipients, client) == m_recipients.end()) {
    m_recipients.push_back(client);
  }
}

void CatchUp::require_receiver() {
  if (focus_client() == 0) throw Failure{"no window takes the keyboard input"};
}

void CatchUp::count_key(bool with_lent_key) {
  ++m_keys;
  if (with_lent_key) m_keys_to_last_lent = m_keys;
  m_typed = true;
  if (++m_keys_to_pace >= PACE_KEYS) pace();
}

bool CatchUp::wait(bool lent_keys_change) {
  bool receiver_stopped = false;
  return catch_up(lent_keys_change, std::nullopt, receiver_stopped);
}

bool CatchUp::wait_while_running(std::optional<pid_t> receiver) {
  bool receiver_stopped = false;
  catch_up(true, receiver, receiver_stopped);
  return !receiver_stopped;
}

bool CatchUp::pause_while_running(std::chrono::microseconds time, std::optional<pid_t> receiver) {
  if (!receiver) {
    pause_for(time);
    return true;
  }
  if (process_state(*receiver) == ProcessState::Stopped) return false;
  std::chrono::microseconds counted{0};
  auto seen = SteadyClock::now();
  while (counted < time) {
    pause_for(std::min<std::chrono::microseconds>(RECEIVER_LOOK, time - counted));
    const auto now = SteadyClock::now();
    if (process_state(*receiver) == ProcessState::Stopped) return false;
    // Running at both looks: the stretch between them counts, up to a
    // bound for a look that came late.
    counted += std::min<std::chrono::microseconds>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - seen), RECEIVER_LOOK_COUNTED);
    seen = now;
  }
  return true;
}

bool CatchUp::catch_up(bool lent_keys_change, std::optional<pid_t> receiver,
                       bool& receiver_stopped) {
  receiver_stopped = false;
  XSync(m_display, False);
  // The client that gets the keys now has had every key since it took them.
  note_recipient();
  // A catch-up a stop made void is owed whoever gets the keys now.
  bool timed = m_owed_again > std::chrono::microseconds(0);
  for (Window client : m_recipients) {
    if (takes_ping(client)) {
      // The answer to this ping covers every earlier one the client had.
      if (const auto stamp = send_ping(client)) {
        m_pending.push_back(Pending{client, *stamp, m_progress.typed});
        await_answer(client, *stamp);
      }
    } else {
      timed = true;
    }
  }
  if (timed) m_progress.unconfirmable = true;
  const auto timed_wait = std::max<std::chrono::microseconds>(
      m_owed_again, CATCH_UP + CATCH_UP_PER_KEY * static_cast<long>(m_keys_to_last_lent));
  m_owed = timed && !lent_keys_change ? timed_wait : std::chrono::microseconds(0);
  if (timed && lent_keys_change) {
    bool ran = false;
    {
      const Holding holding(*this, Held::TimedCatchUp);
      ran = pause_while_running(timed_wait, receiver);
    }
    if (!ran) {
      // Stopped: what it got before the stop it reads later, with the map
      // as it is then, so none of the wait counts.
      receiver_stopped = true;
      m_owed_again = timed_wait;
    } else {
      m_owed_again = std::chrono::microseconds(0);
      m_last_timed = timed_wait;
    }
  } else if (timed) {
    // Handed on through owed().
    m_owed_again = std::chrono::microseconds(0);
  }
  if (!timed) m_progress.confirmed = std::max<size_t>(m_progress.confirmed, m_progress.typed);
  m_recipients.clear();
  m_pending.clear();
  m_answers.clear();
  m_keys = 0;
  m_keys_to_last_lent = 0;
  m_keys_to_pace = 0;
  m_typed = false;
  return !timed;
}

void CatchUp::count_held(Held held, pid_t pid, const std::string& holders,
                         std::chrono::steady_clock::duration time) {
  switch (held) {
    case Held::StoppedReceiver:
      m_held_stopped += time;
      m_held_stopped_pid = pid;
      break;
    case Held::TimedCatchUp:
      m_held_timed += time;
      break;
    case Held::SpareKeysHeld:
      m_held_spare += time;
      m_held_spare_by = holders;
      break;
  }
}

std::string CatchUp::held_text() const {
  const auto tenths = [](std::chrono::steady_clock::duration time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time).count() / 100;
  };
  const auto seconds = [](long tenths_of) {
    return std::to_string(tenths_of / 10) + "." + std::to_string(tenths_of % 10) + " s";
  };
  std::string text;
  if (const long spare = tenths(m_held_spare); spare > 0) {
    text += "; " + m_held_spare_by + " held every empty key for " + seconds(spare) + " of it";
  }
  if (const long stopped = tenths(m_held_stopped); stopped > 0) {
    text += "; the program that gets the keys (pid " + std::to_string(m_held_stopped_pid) +
            ") was stopped for " + seconds(stopped) + " of it";
  }
  if (const long timed = tenths(m_held_timed); timed > 0) {
    text += "; the catch-up of a program that answers no ping, before each spare key is lent "
            "anew, took " +
            seconds(timed) + " of it";
  }
  return text;
}

// Every PACE_KEYS keys: a ping to the client that gets them, and a wait for
// the answer to the ping before it, so the keys it has not handled stay
// few whatever the text's length.
void CatchUp::pace() {
  m_keys_to_pace = 0;
  // The client noted last: looking the focus up again costs round trips
  // every few keys, and a change of focus is caught by the final wait.
  const Window client = m_current;
  if (client == 0 || !takes_ping(client)) return;
  if (std::ranges::find(m_recipients, client) == m_recipients.end()) {
    m_recipients.push_back(client);
  }
  if (const auto stamp = send_ping(client)) {
    m_pending.push_back(Pending{client, *stamp, m_progress.typed});
  }
  while (m_pending.size() > 1) {
    const Pending oldest = m_pending.front();
    await_answer(oldest.client, oldest.stamp);
    m_pending.erase(m_pending.begin());
  }
}

// The client window that holds the keyboard focus, or 0 when none does.
// A window that goes away while it is looked at answers with an X error,
// which means no more than that.
Window CatchUp::focus_client() {
  const Window client = find_focus_client();
  XSync(m_display, False);
  clear_x_error();
  return client;
}

Window CatchUp::find_focus_client() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(m_display, &focus, &revert);
  if (focus == PointerRoot || focus == m_root) {
    // X sends the keys to the window under the pointer (the root window
    // itself when nothing is there).
    const std::optional<PointerAt> pointer = query_pointer(m_display);
    if (!pointer) return 0;
    focus = pointer->child;
  }
  if (focus == None || focus == m_root) return 0;
  const Window top = top_level(focus);
  if (top == 0) return 0;
  if (has_wm_state(top)) return top;
  // A window manager's frame: the client is the window inside it that
  // carries WM_STATE. Without a window manager nobody sets it and the
  // top-level is the client.
  const Window inside = client_below(top, 4);
  return inside != 0 ? inside : top;
}

std::optional<CatchUp::TreeLinks> CatchUp::tree_links(Window window) {
  TreeLinks links;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(m_display, window, &links.root, &links.parent, &children, &count)) {
    return std::nullopt;
  }
  links.children.assign(children, children + count);
  if (children != nullptr) XFree(children);
  return links;
}

Window CatchUp::top_level(Window window) {
  for (int depth = 0; depth < 64; ++depth) {
    const std::optional<TreeLinks> links = tree_links(window);
    if (!links) return 0;
    if (links->parent == links->root || links->parent == 0) return window;
    window = links->parent;
  }
  return 0;
}

bool CatchUp::has_wm_state(Window window) {
  const std::optional<WindowProperty> read = read_property(m_display, window, m_wm_state, 0);
  return read && read->type != None;
}

Window CatchUp::client_below(Window window, int depth) {
  if (depth == 0) return 0;
  const std::optional<TreeLinks> links = tree_links(window);
  if (!links) return 0;
  for (Window child : links->children) {
    if (has_wm_state(child)) return child;
  }
  for (Window child : links->children) {
    if (const Window found = client_below(child, depth - 1)) return found;
  }
  return 0;
}

bool CatchUp::takes_ping(Window client) {
  for (const auto& [known, takes] : m_takes_ping) {
    if (known == client) return takes;
  }
  Atom* protocols = nullptr;
  int count = 0;
  const Status found = XGetWMProtocols(m_display, client, &protocols, &count);
  clear_x_error();
  bool listed = false;
  if (found) {
    listed = std::find(protocols, protocols + count, m_ping) != protocols + count;
    XFree(protocols);
  }
  m_takes_ping.emplace_back(client, listed);
  return listed;
}

std::optional<unsigned long> CatchUp::send_ping(Window client) {
  const unsigned long stamp = (m_next_stamp++) & 0xFFFFFFFFUL;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = client;
  event.xclient.message_type = m_wm_protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(m_ping);
  event.xclient.data.l[1] = static_cast<long>(stamp);
  event.xclient.data.l[2] = static_cast<long>(client);
  XSync(m_display, False);
  clear_x_error();
  XSendEvent(m_display, client, False, NoEventMask, &event);
  XSync(m_display, False);
  if (take_x_error() != 0) {
    // The client went away: there is nobody left to read a key wrong.
    return std::nullopt;
  }
  return stamp;
}

void CatchUp::await_answer(Window client, unsigned long stamp) {
  const auto until = SteadyClock::now() + m_ping_limit;
  for (;;) {
    while (XPending(m_display) > 0) {
      XEvent event{};
      XNextEvent(m_display, &event);
      if (m_watch) m_watch(event);
      take_answer(event);
    }
    if (answered(client, stamp)) return;
    if (!wait_for(ConnectionNumber(m_display), until) && SteadyClock::now() >= until) {
      no_answer(client);
    }
  }
}

void CatchUp::take_answer(const XEvent& event) {
  if (event.type != ClientMessage || event.xclient.message_type != m_wm_protocols ||
      static_cast<Atom>(event.xclient.data.l[0]) != m_ping) {
    return;
  }
  const auto client = static_cast<Window>(event.xclient.data.l[2]);
  const unsigned long stamp = static_cast<unsigned long>(event.xclient.data.l[1]) & 0xFFFFFFFFUL;
  m_answers.emplace_back(client, stamp);
  // A client answers in the order it was asked: every ping it had before
  // this one is answered as well.
  const auto found = std::ranges::find_if(
      m_pending, [&](const Pending& p) { return p.client == client && p.stamp == stamp; });
  if (found == m_pending.end()) return;
  for (auto p = m_pending.begin(); p != found + 1; ++p) {
    if (p->client != client) continue;
    p->answered = true;
    m_progress.confirmed = std::max<size_t>(m_progress.confirmed, p->typed);
  }
}

bool CatchUp::answered(Window client, unsigned long stamp) const {
  const auto found = std::ranges::find_if(
      m_pending, [&](const Pending& p) { return p.client == client && p.stamp == stamp; });
  if (found != m_pending.end() && found->answered) return true;
  return std::ranges::find(m_answers, std::pair{client, stamp}) != m_answers.end();
}

void CatchUp::no_answer(Window client) {
  char window[32];
  std::snprintf(window, sizeof window, "0x%lx", client);
  const std::string limit = duration_text(m_ping_limit);
  std::string how_far = "typing stopped";
  if (m_progress.total > 0 && m_progress.typed == m_progress.total) {
    how_far = "all " + std::to_string(m_progress.total) + " characters were typed";
  } else if (m_progress.total > 0) {
    how_far += " after " + std::to_string(m_progress.typed) + " of " +
               std::to_string(m_progress.total) + " characters";
  }
  throw Failure{std::string("the program holding the keyboard focus (window ") + window +
                    ") did not answer within " + limit + "; " + how_far +
                    ", and its lent keys come back about a minute later",
                FailureKind::Unanswered};
}

}  // namespace ruzo::input_tool
