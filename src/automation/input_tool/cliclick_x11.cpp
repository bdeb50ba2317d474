// The input tool of the input bridge on X11: a small program that takes the
// command words the bridge sends and performs them through the XTest
// extension. One run performs its words in order and exits 0, or writes
// the reason to standard error and exits 1 at the first word it cannot do.
//
//   -w MS      wait MS milliseconds after every word
//   -d MS      the run's own time limit, MS milliseconds from its start
//   w:MS       wait MS milliseconds
//   m:X,Y      move the pointer
//   c:X,Y      move and click the left button
//   dd:X,Y     move and press the left button
//   rd:X,Y     move and press the right button
//   md:X,Y     move and press the middle button
//   du:X,Y     move and release the buttons this run pressed (left if none)
//   kd:A,B     press modifier keys (cmd, alt, ctrl, shift, fn)
//   ku:A,B     release modifier keys
//   kp:NAME    press and release a named key (return, esc, arrow-up, f5, ...)
//   t:TEXT     type TEXT; "\:" stands for a colon
//   p          print the pointer position as "X,Y"
//
// `cmd` is the Super key here; `fn` has no key of its own and is skipped.
// A button or modifier pressed in one run is released when that run ends,
// so a press and its release belong in one run.
//
// Typing: a character the keyboard map holds is typed with its key (Shift
// for the second level). Any other character is lent a level of a spare
// keycode, one the map leaves empty: the first level, or the second, typed
// with Shift, so a keycode carries two characters. The text is typed in
// stretches that need no more characters than the spare levels hold; a
// level that already holds a character the next stretch needs keeps it.
// A text that needs a spare keycode where the map has none, or that holds
// a control character other than tab, newline and carriage return (a
// carriage return before a newline is typed as one Return with it), fails
// before anything is typed.
//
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
//
// What a caller may rely on when a run that typed exits 0: the keyboard
// map is as the run found it, and a client that answers pings has handled
// every key of the run, so its text is in place (for a client that takes
// none, only the timed wait has passed). A run that fails for any other
// reason than an unanswered ping gives the map back as well; the text it
// typed before it failed is not vouched for.
//
// Cost: with a client that answers pings, no fixed pause at all: one ping
// (a round trip through the client's event loop) before each remap and one
// at the end; each remap also makes every client reread the map.
//
// Nothing left lent: before a run changes a keycode it claims it in the
// root window's _RUZO_INPUT_LENT_KEYCODES property, with a window of its
// own that lives as long as its connection to the server (and a random
// number written on that window, since a later client can be given the
// same window id). A run that finds claimed keycodes whose window is gone
// (a run that was killed or crashed) empties them first, before it reads
// the map; keycodes of a run still connected are left to it, so two runs
// at once never share one. Claiming and taking back run under a short
// server grab (a run stopped inside one holds the server until it is
// killed; the grab lasts a few requests). A run that gives its keycodes
// back drops its claims; a run stopped with SIGSTOP keeps them until it is
// killed, since its connection lives on. On SIGTERM,
// SIGINT or SIGHUP, and when the run reaches its own time limit (-d), the
// tool stops typing, gives the map back at once (the text typed so far is
// not vouched for) and exits 1.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Why a run ended early. A stop (signal, time limit) gives the map back at
// once; an unanswered ping leaves lent keycodes to the next run.
enum class FailureKind { Refused, Stopped, Unanswered };

struct Failure {
  std::string text;
  FailureKind kind = FailureKind::Refused;
};

// How long a client that takes pings may take to answer one.
constexpr auto PING_LIMIT = 5s;

// The timed wait for a client that takes no ping. A toolkit looks a key up
// only when its main loop reaches the event, one event per iteration, so
// the time grows with the keys queued before it. xterm on a machine at
// load 22 fell behind 100 ms and 3 ms a key; this is well above that.
constexpr std::chrono::milliseconds CATCH_UP{250};
constexpr std::chrono::microseconds CATCH_UP_PER_KEY{8000};

// Signals and the time limit end a run; both are noticed between keys and
// inside every wait (the signal handler only writes to a pipe the waits
// poll, so the clean-up runs on the main path).
volatile sig_atomic_t g_signal = 0;
int g_wake_pipe[2] = {-1, -1};
std::optional<SteadyClock::time_point> g_deadline;
long g_limit_ms = 0;

extern "C" void on_signal(int signo) {
  if (g_signal == 0) g_signal = signo;
  const int saved = errno;
  if (g_wake_pipe[1] >= 0) {
    const char byte = 1;
    (void)!::write(g_wake_pipe[1], &byte, 1);
  }
  errno = saved;
}

void install_signal_handlers() {
  if (::pipe(g_wake_pipe) == 0) {
    for (int fd : g_wake_pipe) {
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaction(signo, &action, nullptr);
}

const char* signal_name(int signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

// Throws the stop when a signal came or the time limit passed.
void check_stop() {
  if (g_signal != 0) {
    throw Failure{std::string("stopped: the tool got ") + signal_name(g_signal),
                  FailureKind::Stopped};
  }
  if (g_deadline && SteadyClock::now() >= *g_deadline) {
    throw Failure{
        "typing stopped: the run reached its time limit of " + std::to_string(g_limit_ms) + " ms",
        FailureKind::Stopped};
  }
}

// Waits until `fd` (when not negative) is readable, `until` passes, a
// signal comes or the time limit passes (the last two throw). Answers
// whether `fd` is readable.
bool wait_for(int fd, SteadyClock::time_point until) {
  for (;;) {
    check_stop();
    auto end = until;
    if (g_deadline && *g_deadline < end) end = *g_deadline;
    const auto now = SteadyClock::now();
    if (now >= end) {
      check_stop();
      return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    pollfd fds[2] = {{g_wake_pipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
    const int ready = ::poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(std::min<long>(left, 1000000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      char drain[16];
      while (::read(g_wake_pipe[0], drain, sizeof drain) > 0) {
      }
    }
    if (ready > 0 && fd >= 0 && fds[1].revents != 0) return true;
  }
}

void pause_for(std::chrono::microseconds time) {
  if (time <= time.zero()) return;
  const auto until = SteadyClock::now() + time;
  while (SteadyClock::now() < until) wait_for(-1, until);
}

void pause_ms(long ms) {
  pause_for(std::chrono::milliseconds(ms));
}

// X errors are collected instead of ending the program: probing whether a
// window still exists is answered with one.
int g_x_error = 0;

extern "C" int on_x_error(Display*, XErrorEvent* error) {
  if (g_x_error == 0) g_x_error = error->error_code;
  return 0;
}

class DisplayConnection {
 public:
  DisplayConnection() : m_display(XOpenDisplay(nullptr)) {}
  ~DisplayConnection() {
    if (m_display != nullptr) XCloseDisplay(m_display);
  }
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;
  Display* get() const { return m_display; }

 private:
  Display* m_display;
};

// Holds the server grabbed for a few requests that must not interleave
// with another run's (never across a wait for a client).
class ServerGrab {
 public:
  explicit ServerGrab(Display* display) : m_display(display) { XGrabServer(m_display); }
  ~ServerGrab() {
    XUngrabServer(m_display);
    XSync(m_display, False);
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  Display* m_display;
};

long parse_long(std::string_view text, std::string_view word) {
  if (text.empty()) throw Failure{"bad number in " + std::string(word)};
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) throw Failure{"bad number in " + std::string(word)};
  long value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') throw Failure{"bad number in " + std::string(word)};
    if (value > 100000000) throw Failure{"number out of range in " + std::string(word)};
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::pair<int, int> parse_point(std::string_view text, std::string_view word) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) throw Failure{"expected X,Y in " + std::string(word)};
  return {static_cast<int>(parse_long(text.substr(0, comma), word)),
          static_cast<int>(parse_long(text.substr(comma + 1), word))};
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// One character of a text: its code point and its bytes in the text.
struct Character {
  char32_t cp = 0;
  std::string_view bytes;
};

// UTF-8 to code points; a broken sequence becomes U+FFFD (of one byte).
std::vector<Character> code_points(std::string_view text) {
  std::vector<Character> out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    int length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + static_cast<size_t>(length) > text.size()) {
      out.push_back({0xFFFD, text.substr(i, 1)});
      ++i;
      continue;
    }
    char32_t cp = length == 1 ? b : b & (0x7F >> length);
    bool valid = true;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((next & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (!valid) {
      out.push_back({0xFFFD, text.substr(i, 1)});
      ++i;
      continue;
    }
    out.push_back({cp, text.substr(i, static_cast<size_t>(length))});
    i += static_cast<size_t>(length);
  }
  return out;
}

KeySym keysym_for(char32_t cp) {
  if (cp == '\n' || cp == '\r') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<KeySym>(cp);
  return static_cast<KeySym>(0x01000000 | cp);
}

// "\:" in a t: word stands for a colon.
std::string unescape_text(std::string_view escaped) {
  std::string text;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\' && i + 1 < escaped.size() && escaped[i + 1] == ':') {
      text += ':';
      ++i;
    } else {
      text += escaped[i];
    }
  }
  return text;
}

// A control character has no key that types it (and a terminal would act
// on it), so a text holding one is refused whole. Tab, newline and CR keep
// their keys.
std::optional<std::string> refusal(const std::vector<Character>& characters) {
  for (const Character& character : characters) {
    const char32_t cp = character.cp;
    if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0x7F) {
      char name[16];
      std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(cp));
      return std::string("the text holds the control character ") + name +
             ", which cannot be typed";
    }
  }
  return std::nullopt;
}

Atom intern(Display* display, const char* name) {
  return XInternAtom(display, name, False);
}

// The clients that get the keys a run types, and the evidence that they
// have handled them. Main thread only, like the whole tool.
class CatchUp {
 public:
  explicit CatchUp(Display* display)
      : m_display(display),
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

  // Notes the client holding the focus now as one that gets keys.
  void note_recipient() {
    const Window client = focus_client();
    if (std::ranges::find(m_recipients, client) == m_recipients.end()) {
      m_recipients.push_back(client);
    }
  }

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
  void wait(bool lent_keys_change) {
    XSync(m_display, False);
    // The client holding the focus now has had every key since it took it.
    note_recipient();
    bool timed = false;
    for (Window client : m_recipients) {
      if (client != 0 && takes_ping(client)) {
        ping(client);
      } else {
        timed = true;
      }
    }
    if (timed && lent_keys_change) {
      pause_for(CATCH_UP + CATCH_UP_PER_KEY * static_cast<long>(m_keys_to_last_lent));
    }
    m_recipients.clear();
    m_keys = 0;
    m_keys_to_last_lent = 0;
    m_typed = false;
  }

 private:
  // The client window that holds the keyboard focus, or 0 when none does.
  // A window that goes away while it is looked at answers with an X error,
  // which means no more than that.
  Window focus_client() {
    const Window client = find_focus_client();
    XSync(m_display, False);
    g_x_error = 0;
    return client;
  }

  Window find_focus_client() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(m_display, &focus, &revert);
    if (focus == PointerRoot) {
      Window root = 0;
      Window child = 0;
      int x = 0;
      int y = 0;
      int wx = 0;
      int wy = 0;
      unsigned mask = 0;
      if (!XQueryPointer(m_display, m_root, &root, &child, &x, &y, &wx, &wy, &mask)) return 0;
      focus = child;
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

  Window top_level(Window window) {
    for (int depth = 0; depth < 64; ++depth) {
      Window root = 0;
      Window parent = 0;
      Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(m_display, window, &root, &parent, &children, &count)) return 0;
      if (children != nullptr) XFree(children);
      if (parent == root || parent == 0) return window;
      window = parent;
    }
    return 0;
  }

  bool has_wm_state(Window window) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(m_display, window, m_wm_state, 0, 0, False,
                                          AnyPropertyType, &type, &format, &items, &after, &data);
    if (data != nullptr) XFree(data);
    return status == Success && type != None;
  }

  Window client_below(Window window, int depth) {
    if (depth == 0) return 0;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(m_display, window, &root, &parent, &children, &count)) return 0;
    std::vector<Window> list(children, children + count);
    if (children != nullptr) XFree(children);
    for (Window child : list) {
      if (has_wm_state(child)) return child;
    }
    for (Window child : list) {
      if (const Window found = client_below(child, depth - 1)) return found;
    }
    return 0;
  }

  bool takes_ping(Window client) {
    Atom* protocols = nullptr;
    int count = 0;
    const Status found = XGetWMProtocols(m_display, client, &protocols, &count);
    g_x_error = 0;
    if (!found) return false;
    const bool listed = std::find(protocols, protocols + count, m_ping) != protocols + count;
    XFree(protocols);
    return listed;
  }

  // Pings `client` and waits for its answer (PING_LIMIT at most).
  void ping(Window client) {
    const unsigned long stamp = (m_next_stamp++) & 0xFFFFFFFFUL;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = client;
    event.xclient.message_type = m_wm_protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(m_ping);
    event.xclient.data.l[1] = static_cast<long>(stamp);
    event.xclient.data.l[2] = static_cast<long>(client);
    XSendEvent(m_display, client, False, NoEventMask, &event);
    XSync(m_display, False);
    if (g_x_error != 0) {
      // The client went away: there is nobody left to read a key wrong.
      g_x_error = 0;
      return;
    }
    const auto until = SteadyClock::now() + PING_LIMIT;
    for (;;) {
      while (XPending(m_display) > 0) {
        XNextEvent(m_display, &event);
        if (event.type == ClientMessage && event.xclient.message_type == m_wm_protocols &&
            static_cast<Atom>(event.xclient.data.l[0]) == m_ping &&
            (static_cast<unsigned long>(event.xclient.data.l[1]) & 0xFFFFFFFFUL) == stamp &&
            static_cast<Window>(event.xclient.data.l[2]) == client) {
          return;
        }
      }
      if (!wait_for(ConnectionNumber(m_display), until) && SteadyClock::now() >= until) {
        char window[32];
        std::snprintf(window, sizeof window, "0x%lx", client);
        throw Failure{std::string("the program holding the keyboard focus (window ") + window +
                          ") did not answer within " +
                          std::to_string(std::chrono::seconds(PING_LIMIT).count()) +
                          " s; typing stopped, and its lent keys stay until the next run",
                      FailureKind::Unanswered};
      }
    }
  }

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

// One key press that produces a character: the keycode, with Shift or not.
struct Press {
  KeyCode code = 0;
  bool shifted = false;
};

// The keycodes runs have lent, recorded on the root window before they
// change: for each, the lending run's own window, a number the run drew at
// random and also wrote on that window, and the keycode. The window lives
// as long as the run's connection, so a record whose window is gone
// belongs to a run that ended without giving its keycodes back. The number
// tells a window that took the same id after the run ended (the server
// hands a new client the ids of a closed one) from the run's own.
class LendRecord {
 public:
  struct Entry {
    Window owner = 0;
    unsigned long mark = 0;
    KeyCode code = 0;
  };
  using Entries = std::vector<Entry>;

  explicit LendRecord(Display* display)
      : m_display(display),
        m_root(DefaultRootWindow(display)),
        m_atom(intern(display, "_RUZO_INPUT_LENT_KEYCODES")),
        m_owner(XCreateWindow(display, m_root, -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                              CopyFromParent, 0, nullptr)),
        m_mark(random_mark()) {
    XChangeProperty(m_display, m_owner, m_atom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&m_mark), 1);
  }

  Entry mine(KeyCode code) const { return Entry{m_owner, m_mark, code}; }
  bool is_mine(const Entry& entry) const { return entry.owner == m_owner && entry.mark == m_mark; }

  Entries read() {
    Entries entries;
    const std::vector<unsigned long> list = read_list(m_root);
    for (size_t i = 0; i + 2 < list.size(); i += 3) {
      entries.push_back(
          Entry{static_cast<Window>(list[i]), list[i + 1], static_cast<KeyCode>(list[i + 2])});
    }
    return entries;
  }

  void write(const Entries& entries) {
    if (entries.empty()) {
      XDeleteProperty(m_display, m_root, m_atom);
      return;
    }
    std::vector<unsigned long> values;
    for (const Entry& entry : entries) {
      values.push_back(entry.owner);
      values.push_back(entry.mark);
      values.push_back(entry.code);
    }
    XChangeProperty(m_display, m_root, m_atom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()),
                    static_cast<int>(values.size()));
  }

  // Whether the run that wrote `entry` is still connected.
  bool alive(const Entry& entry) {
    if (is_mine(entry)) return true;
    XSync(m_display, False);
    g_x_error = 0;
    const std::vector<unsigned long> mark = read_list(entry.owner);
    XSync(m_display, False);
    const bool exists = g_x_error == 0 && mark.size() == 1 && mark[0] == entry.mark;
    g_x_error = 0;
    return exists;
  }

 private:
  static unsigned long random_mark() {
    unsigned long mark = 0;
    if (FILE* source = std::fopen("/dev/urandom", "rb")) {
      if (std::fread(&mark, sizeof mark, 1, source) != 1) mark = 0;
      std::fclose(source);
    }
    mark ^= static_cast<unsigned long>(::getpid()) ^
            static_cast<unsigned long>(SteadyClock::now().time_since_epoch().count());
    return mark & 0xFFFFFFFFUL;
  }

  std::vector<unsigned long> read_list(Window window) {
    std::vector<unsigned long> list;
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(m_display, window, m_atom, 0, 65536, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data != nullptr && format == 32) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      list.assign(values, values + items);
    }
    if (data != nullptr) XFree(data);
    return list;
  }

  Display* m_display;
  Window m_root;
  Atom m_atom;
  Window m_owner;
  unsigned long m_mark;
};

// The keyboard map as it stood when the run first typed, and the spare
// keycodes this run has claimed and lent. The map is read once, so a
// character this run has lent a keycode to never counts as one the map
// holds; keycodes another live run has claimed count neither as keys nor
// as spare.
class Keyboard {
 public:
  Keyboard(Display* display, CatchUp& catch_up)
      : m_display(display), m_catch_up(catch_up), m_record(display) {
    XDisplayKeycodes(display, &m_min_code, &m_max_code);
    const ServerGrab grab(m_display);
    const LendRecord::Entries live = settle_record();
    std::set<KeyCode> claimed;
    for (const auto& entry : live) claimed.insert(entry.code);
    int per_code = 0;
    KeySym* map = read_map(per_code);
    for (int level = 0; level < std::min(per_code, 2); ++level) {
      for (int code = m_min_code; code <= m_max_code; ++code) {
        if (claimed.contains(static_cast<KeyCode>(code))) continue;
        const KeySym sym = map[static_cast<ptrdiff_t>(code - m_min_code) * per_code + level];
        if (sym != NoSymbol) m_keys.emplace(sym, Press{static_cast<KeyCode>(code), level == 1});
      }
    }
    XFree(map);
    m_shift = key_for(XK_Shift_L);
    m_levels = m_shift ? 2 : 1;
  }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  std::optional<Press> key_for(KeySym sym) const {
    const auto found = m_keys.find(sym);
    if (found == m_keys.end()) return std::nullopt;
    return found->second;
  }

  const std::optional<Press>& shift() const { return m_shift; }

  // Characters the claimed keycodes can hold at once.
  size_t capacity() const { return m_codes.size() * m_levels; }

  // Claims more spare keycodes until the run holds enough for `characters`
  // at once, as far as the map has empty keycodes no other run holds.
  void claim_for(size_t characters) {
    const size_t wanted = (characters + m_levels - 1) / m_levels;
    if (m_codes.size() >= wanted) return;
    const ServerGrab grab(m_display);
    LendRecord::Entries entries = settle_record();
    std::set<KeyCode> claimed;
    for (const auto& entry : entries) claimed.insert(entry.code);
    int per_code = 0;
    KeySym* map = read_map(per_code);
    // Lent from the highest keycode down.
    for (int code = m_max_code; code >= m_min_code && m_codes.size() < wanted; --code) {
      const KeySym* row = map + static_cast<ptrdiff_t>(code - m_min_code) * per_code;
      if (claimed.contains(static_cast<KeyCode>(code)) ||
          !std::all_of(row, row + per_code, [](KeySym sym) { return sym == NoSymbol; })) {
        continue;
      }
      m_codes.push_back(static_cast<KeyCode>(code));
      m_rows.push_back({NoSymbol, NoSymbol});
      entries.push_back(m_record.mine(static_cast<KeyCode>(code)));
    }
    m_others_hold_codes = std::ranges::any_of(
        entries, [&](const LendRecord::Entry& entry) { return !m_record.is_mine(entry); });
    XFree(map);
    m_record.write(entries);
  }

  // Whether another run still holds spare keycodes (as of the last claim).
  bool others_hold_codes() const { return m_others_hold_codes; }

  // The key of each of `wanted` (distinct, at most capacity() of them), in
  // that order. A level already lent to a wanted character keeps it; the
  // others are lent, empty levels first. Before a level that held a
  // character changes, the clients catch up on the keys typed with it.
  std::vector<Press> lend(const std::vector<KeySym>& wanted) {
    std::vector<Press> presses(wanted.size());
    std::vector<bool> placed(wanted.size(), false);
    std::vector<std::array<bool, 2>> kept(m_codes.size(), {false, false});
    for (size_t w = 0; w < wanted.size(); ++w) {
      for (size_t k = 0; k < m_codes.size() && !placed[w]; ++k) {
        for (size_t level = 0; level < m_levels; ++level) {
          if (m_rows[k][level] == wanted[w]) {
            presses[w] = Press{m_codes[k], level == 1};
            kept[k][level] = true;
            placed[w] = true;
            break;
          }
        }
      }
    }
    std::vector<std::pair<size_t, size_t>> free;
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t k = 0; k < m_codes.size(); ++k) {
        for (size_t level = 0; level < m_levels; ++level) {
          if (!kept[k][level] && (m_rows[k][level] == NoSymbol) == (pass == 0)) {
            free.emplace_back(k, level);
          }
        }
      }
    }
    std::vector<std::array<KeySym, 2>> rows = m_rows;
    std::set<size_t> changed;
    bool reused = false;
    for (size_t w = 0, next = 0; w < wanted.size(); ++w) {
      if (placed[w]) continue;
      const auto [k, level] = free.at(next++);
      reused = reused || m_rows[k][level] != NoSymbol;
      rows[k][level] = wanted[w];
      changed.insert(k);
      presses[w] = Press{m_codes[k], level == 1};
    }
    if (changed.empty()) return presses;
    if (reused) m_catch_up.wait(true);
    for (size_t k : changed) remap(k, rows[k]);
    sync_checked();
    return presses;
  }

  bool any_lent() const {
    return std::ranges::any_of(m_rows, [](const std::array<KeySym, 2>& row) {
      return row[0] != NoSymbol || row[1] != NoSymbol;
    });
  }

  // Empties every lent keycode again, as the map was before the run, and
  // takes the run's keycodes off the record.
  void give_back() {
    if (m_codes.empty()) return;
    const ServerGrab grab(m_display);
    for (size_t k = 0; k < m_codes.size(); ++k) {
      if (m_rows[k][0] != NoSymbol || m_rows[k][1] != NoSymbol) remap(k, {NoSymbol, NoSymbol});
    }
    LendRecord::Entries entries = m_record.read();
    std::erase_if(entries, [&](const auto& entry) { return m_record.is_mine(entry); });
    m_record.write(entries);
    m_codes.clear();
    m_rows.clear();
  }

 private:
  // With the server grabbed: empties the keycodes of runs that ended
  // without giving them back and drops them from the record; answers the
  // entries of runs still connected (this one's included).
  LendRecord::Entries settle_record() {
    LendRecord::Entries entries = m_record.read();
    LendRecord::Entries live;
    bool dropped = false;
    for (const auto& entry : entries) {
      if (m_record.alive(entry)) {
        live.push_back(entry);
      } else {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(m_display, entry.code, 2, none, 1);
        dropped = true;
      }
    }
    if (dropped) m_record.write(live);
    return live;
  }

  KeySym* read_map(int& per_code) {
    KeySym* map = XGetKeyboardMapping(m_display, static_cast<KeyCode>(m_min_code),
                                      m_max_code - m_min_code + 1, &per_code);
    if (map == nullptr || per_code < 1) throw Failure{"cannot read the keyboard map"};
    return map;
  }

  void remap(size_t k, std::array<KeySym, 2> row) {
    // A lone character on the first level fills the second as well: a key
    // with one symbol gets a second level of the server's choosing.
    std::array<KeySym, 2> written = row;
    if (written[1] == NoSymbol) written[1] = written[0];
    XChangeKeyboardMapping(m_display, m_codes[k], 2, written.data(), 1);
    m_rows[k] = row;
  }

  void sync_checked() {
    XSync(m_display, False);
    if (g_x_error != 0) {
      const int code = g_x_error;
      g_x_error = 0;
      throw Failure{"the X server refused to change the keyboard map (error " +
                    std::to_string(code) + ")"};
    }
  }

  Display* m_display;
  CatchUp& m_catch_up;
  LendRecord m_record;
  int m_min_code = 0;
  int m_max_code = 0;
  std::map<KeySym, Press> m_keys;
  std::optional<Press> m_shift;
  size_t m_levels = 1;
  std::vector<KeyCode> m_codes;
  std::vector<std::array<KeySym, 2>> m_rows;
  bool m_others_hold_codes = false;
};

class Tool {
 public:
  explicit Tool(Display* display) : m_display(display), m_catch_up(display) {}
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
      move(parse_point(rest, word));
      XTestFakeButtonEvent(m_display, 1, True, 0);
      XTestFakeButtonEvent(m_display, 1, False, 0);
    } else if (verb == "dd" || verb == "rd" || verb == "md") {
      move(parse_point(rest, word));
      const unsigned button = verb == "dd" ? 1 : verb == "rd" ? 3 : 2;
      XTestFakeButtonEvent(m_display, button, True, 0);
      m_pressed_buttons.push_back(button);
    } else if (verb == "du") {
      move(parse_point(rest, word));
      if (m_pressed_buttons.empty()) m_pressed_buttons.push_back(1);
      for (unsigned button : m_pressed_buttons) XTestFakeButtonEvent(m_display, button, False, 0);
      m_pressed_buttons.clear();
    } else if (verb == "kd" || verb == "ku") {
      m_catch_up.note_recipient();
      for (const std::string& name : split_list(rest)) modifier(name, verb == "kd");
    } else if (verb == "kp") {
      const KeyCode code = keycode_for_name(rest);
      m_catch_up.note_recipient();
      tap(code);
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
  // typed, and the lent keycodes are given back.
  void finish() {
    release_held();
    const bool lent = m_keyboard && m_keyboard->any_lent();
    if (m_catch_up.typed_since() || lent) m_catch_up.wait(lent);
    if (m_keyboard) m_keyboard->give_back();
    XSync(m_display, False);
  }

  // The end of a stopped run: no waiting for anyone, the map is given back
  // at once.
  void stop_now() {
    release_held();
    if (m_keyboard) m_keyboard->give_back();
    XSync(m_display, False);
  }

  // The end of a run whose client did not answer: the lent keycodes stay
  // as they are (on the record, so the next run takes them back).
  void leave_lent() {
    release_held();
    XSync(m_display, False);
  }

 private:
  void release_held() {
    // Nothing stays held when a run fails half-way.
    for (unsigned button : m_pressed_buttons) XTestFakeButtonEvent(m_display, button, False, 0);
    for (KeyCode code : m_held_keys) XTestFakeKeyEvent(m_display, code, False, 0);
    m_pressed_buttons.clear();
    m_held_keys.clear();
  }

  void move(std::pair<int, int> at) { XTestFakeMotionEvent(m_display, -1, at.first, at.second, 0); }

  void print_position() {
    Window root = DefaultRootWindow(m_display);
    Window root_return = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(m_display, root, &root_return, &child, &x, &y, &wx, &wy, &mask)) {
      throw Failure{"pointer is on another screen"};
    }
    std::printf("%d,%d\n", x, y);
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
    XTestFakeKeyEvent(m_display, code, down ? True : False, 0);
    if (down) {
      m_held_keys.push_back(code);
    } else {
      std::erase(m_held_keys, code);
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

  void type(std::string_view escaped) {
    const std::string text = unescape_text(escaped);
    const std::vector<Character> characters = code_points(text);
    if (auto refused = refusal(characters)) throw Failure{*refused};
    std::vector<KeySym> syms;
    std::vector<std::string_view> shown;
    syms.reserve(characters.size());
    for (size_t i = 0; i < characters.size(); ++i) {
      // A CR before a newline ends one line: one Return for the two.
      if (characters[i].cp == '\r' && i + 1 < characters.size() && characters[i + 1].cp == '\n') {
        continue;
      }
      syms.push_back(keysym_for(characters[i].cp));
      shown.push_back(characters[i].bytes);
    }

    if (!m_keyboard) m_keyboard.emplace(m_display, m_catch_up);
    std::set<KeySym> outside;
    for (size_t i = 0; i < syms.size(); ++i) {
      if (!m_keyboard->key_for(syms[i])) outside.insert(syms[i]);
    }
    m_keyboard->claim_for(outside.size());
    if (m_keyboard->capacity() == 0) {
      for (size_t i = 0; i < syms.size(); ++i) {
        if (!m_keyboard->key_for(syms[i])) {
          throw Failure{"no spare keycode to type \"" + std::string(shown[i]) + "\" with: " +
                        (m_keyboard->others_hold_codes()
                             ? "another typing run holds every empty key"
                             : "the keyboard map has no empty key")};
        }
      }
    }
    const std::optional<Press>& shift = m_keyboard->shift();

    size_t start = 0;
    while (start < syms.size()) {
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
        wanted.push_back(syms[end]);
      }
      const std::vector<Press> lent = m_keyboard->lend(wanted);
      m_catch_up.note_recipient();
      for (size_t i = start; i < end; ++i) {
        check_stop();
        const std::optional<Press> held = m_keyboard->key_for(syms[i]);
        const Press press =
            held ? *held
                 : lent[static_cast<size_t>(std::ranges::find(wanted, syms[i]) - wanted.begin())];
        const bool shifted = press.shifted && shift;
        if (shifted) XTestFakeKeyEvent(m_display, shift->code, True, 0);
        tap(press.code);
        if (shifted) XTestFakeKeyEvent(m_display, shift->code, False, 0);
        XSync(m_display, False);
        m_catch_up.count_key(!held);
      }
      start = end;
    }
  }

  Display* m_display;
  CatchUp m_catch_up;
  std::vector<unsigned> m_pressed_buttons;
  std::vector<KeyCode> m_held_keys;
  std::optional<Keyboard> m_keyboard;
};

}  // namespace

int main(int argc, char** argv) {
  const auto started = SteadyClock::now();
  install_signal_handlers();
  std::vector<std::string_view> words;
  long wait_ms = 0;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg == "-w" && i + 1 < argc) {
        wait_ms = parse_long(argv[++i], "-w");
      } else if (arg == "-d" && i + 1 < argc) {
        g_limit_ms = parse_long(argv[++i], "-d");
        if (g_limit_ms <= 0) throw Failure{"the time limit of -d must be above 0 ms"};
        g_deadline = started + std::chrono::milliseconds(g_limit_ms);
      } else {
        words.push_back(arg);
      }
    }
    // A text that cannot be typed is refused before anything is done.
    for (std::string_view word : words) {
      if (!word.starts_with("t:")) continue;
      if (auto refused = refusal(code_points(unescape_text(word.substr(2))))) {
        throw Failure{*refused};
      }
    }
  } catch (const Failure& failure) {
    std::fprintf(stderr, "%s\n", failure.text.c_str());
    return 1;
  }
  DisplayConnection display;
  if (display.get() == nullptr) {
    std::fprintf(stderr, "cannot open display %s\n",
                 std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(unset)");
    return 1;
  }
  XSetErrorHandler(on_x_error);
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) {
    std::fprintf(stderr, "the X server has no XTEST extension\n");
    return 1;
  }
  Tool tool(display.get());
  std::optional<Failure> failed;
  try {
    for (std::string_view word : words) {
      tool.run(word);
      pause_ms(wait_ms);
    }
    tool.finish();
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
    if (also.kind == FailureKind::Unanswered) {
      tool.leave_lent();
    } else {
      tool.stop_now();
    }
  }
  std::fprintf(stderr, "%s\n", failed->text.c_str());
  return 1;
}
