#pragma once

// What the tests of the input tool on a private X server share: runs of
// the tool as the bridge makes them, and the programs that are not ours it
// types into, a GTK entry (typing_target.c, or the bare Xlib bare_target.c)
// and xterm. Include it after the X headers.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "automation/input_ops.h"
#include "automation/input_tool.h"
#include "core/env.h"
#include "desktop/xvfb.h"
#include "platform/process.h"
#include "test_paths.h"

#include <X11/Xlib.h>

#include "x_keyboard_map.h"
#include "x_lend_record.h"

namespace ruzo::testing::typing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The tool's limit for a test of exactness. The busy target blocks 350 ms
// every 20 keys, under 9 s for the longest text here (500 characters), and
// the slow ones take at most 100 ms a key for 24 keys; this is many times
// that, so on a loaded machine only a wrong text or a wrong map fails such
// a test, never the run's own limit.
inline constexpr const char* EXACT_LIMIT_MS = "90000";
// How long a program may take to answer a ping in a test of exactness. At
// most a few dozen keys and one stall of the busy target are queued before
// a ping; on a machine at load 70 that took the target over 5 s, the
// tool's own limit.
inline constexpr const char* EXACT_PING_LIMIT_MS = "60000";
// How long the test waits for a run to end: well past EXACT_LIMIT_MS.
inline constexpr auto RUN_END_LIMIT = 150s;

// A colon is written as backslash and colon in a t: word, as the bridge
// writes it.
inline std::string type_word(const std::string& text) {
  std::string word = "t:";
  for (char c : text) {
    if (c == ':') word += '\\';
    word += c;
  }
  return word;
}

inline std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

struct ToolRun {
  platform::ExitStatus status;
  std::string err;
};

// Lines from a child's piped standard output, each awaited with a deadline.
class LineReader {
 public:
  explicit LineReader(int fd) : m_fd(fd) {}

  std::optional<std::string> next(std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    for (;;) {
      if (const size_t end = m_buffer.find('\n'); end != std::string::npos) {
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd fd{m_fd, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(m_fd, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      m_buffer.append(chunk, static_cast<size_t>(got));
    }
  }

 private:
  int m_fd;
  std::string m_buffer;
};

// The GTK test program (or the bare Xlib one, which speaks the same lines),
// holding the keyboard focus once it said "ready". Like every receiver
// here it leads a process group of its own: in the test program's group, a
// receiver the test has stopped would be continued by the kernel (with
// SIGHUP) as soon as that group is orphaned, when the launcher that
// started the test program ends first, long before the test means it to
// go on. The whole group goes at the end.
class TypingTarget {
 public:
  explicit TypingTarget(const std::vector<std::string>& options = {},
                        const char* program = "typing_target") {
    platform::Command command((ruzo::testing::test_binary_dir() / program).string());
    command.args(options)
        .env("GDK_BACKEND", "x11")
        .env("NO_AT_BRIDGE", "1")
        .env("GTK_IM_MODULE", "gtk-im-context-simple")
        // Built with the tests' sanitizers: the toolkit's own leaks are not ours.
        .env("ASAN_OPTIONS", "detect_leaks=0")
        .stdin_mode(platform::StdioMode::Pipe)
        .stdout_mode(platform::StdioMode::Pipe)
        .stderr_mode(platform::StdioMode::Inherit)
        .new_process_group(true);
    auto child = platform::spawn(command);
    if (!child) return;
    m_child = std::move(*child);
    m_lines.emplace(m_child.stdout_fd());
    // Its own word that it holds the focus, however long a loaded machine
    // takes to start a toolkit; a program that dies ends the wait at once
    // (its output closes).
    const auto ready = m_lines->next(ruzo::testing::test_time_left());
    m_ready = ready && ready->starts_with("ready ");
    if (m_ready) m_window = std::stoul(ready->substr(6), nullptr, 16);
  }
  ~TypingTarget() {
    if (m_child.running_or_unwaited()) {
      (void)platform::kill_process_group(m_child);
      (void)m_child.wait();
    }
  }
  TypingTarget(const TypingTarget&) = delete;
  TypingTarget& operator=(const TypingTarget&) = delete;

  bool ready() const { return m_ready; }
  pid_t pid() const { return m_child.id(); }
  // The program's top-level window.
  Window window() const { return m_window; }

  // The key presses the program has taken, modifiers aside.
  std::optional<unsigned long> keys() {
    const auto line = ask("keys");
    if (!line || !line->starts_with("keys ")) return std::nullopt;
    return std::stoul(line->substr(5));
  }

  // The entry's text as it stands when the program reads the request.
  std::optional<std::string> text() {
    const auto line = ask("text");
    if (!line || !line->starts_with("text ")) return std::nullopt;
    return from_hex(line->substr(5));
  }

  bool clear() { return ask("clear") == "ok"; }

  // The entry's selection as "START END" in characters, or "none".
  std::optional<std::string> selection() {
    const auto line = ask("selection");
    if (!line || !line->starts_with("selection ")) return std::nullopt;
    return line->substr(10);
  }

  // How often the entry has lost the focus since it was ready.
  std::optional<unsigned long> focus_outs() {
    const auto line = ask("focus-outs");
    if (!line || !line->starts_with("focus-outs ")) return std::nullopt;
    return std::stoul(line->substr(11));
  }

  // The text once it holds `size` bytes, or as it stands after 30 s, for a
  // program that takes no ping, whose run's end says nothing of when it
  // handles its keys.
  std::optional<std::string> text_reaching(size_t size) {
    std::optional<std::string> got;
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until) {
      got = text();
      if (!got || got->size() >= size) break;
      std::this_thread::sleep_for(10ms);
    }
    return got;
  }

 private:
  std::optional<std::string> ask(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(m_child.stdin_fd(), line.data(), line.size()) !=
        static_cast<ssize_t>(line.size())) {
      return std::nullopt;
    }
    // A busy or stalled program reads it late.
    return m_lines->next(30s);
  }

  platform::Child m_child;
  std::optional<LineReader> m_lines;
  bool m_ready = false;
  Window m_window = 0;
};

// openbox managing the screen until the object goes, with a home of its
// own (no user settings), as a user's desktop has a window manager.
class WindowManager {
 public:
  explicit WindowManager(Display* control)
      : m_home(ruzo::testing::fresh_temp_folder("typing-openbox")) {
    fs::create_directories(m_home);
    platform::Command command("openbox");
    command.args({"--sm-disable"})
        .env("HOME", m_home.string())
        .stdin_mode(platform::StdioMode::Null)
        .stdout_mode(platform::StdioMode::Null)
        .stderr_mode(platform::StdioMode::Null);
    auto child = platform::spawn(command);
    if (!child) return;
    m_child = std::move(*child);
    const Atom check = XInternAtom(control, "_NET_SUPPORTING_WM_CHECK", False);
    // Until it says it manages the screen, or ends.
    const auto deadline = ruzo::testing::test_limit_end();
    while (!m_managing && Clock::now() < deadline) {
      if (auto ended = m_child.try_wait(); !ended || *ended) break;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(control, DefaultRootWindow(control), check, 0, 1, False, AnyPropertyType,
                         &type, &format, &items, &after, &data);
      m_managing = items == 1;
      if (data != nullptr) XFree(data);
      if (!m_managing) std::this_thread::sleep_for(10ms);
    }
  }
  ~WindowManager() {
    if (m_child.running_or_unwaited()) {
      ::kill(m_child.id(), SIGTERM);
      if (auto ended = m_child.wait_for(10s); !ended || !*ended) {
        (void)m_child.kill();
        (void)m_child.wait();
      }
    }
    std::error_code ignored;
    fs::remove_all(m_home, ignored);
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  bool managing() const { return m_managing; }
  pid_t pid() const { return m_child.id(); }

 private:
  fs::path m_home;
  platform::Child m_child;
  bool m_managing = false;
};

inline platform::Child start_tool(const std::vector<std::string>& arguments) {
  platform::Command command((ruzo::testing::test_binary_dir() / "cliclick").string());
  command.args(arguments)
      .stdin_mode(platform::StdioMode::Null)
      .stdout_mode(platform::StdioMode::Null)
      .stderr_mode(platform::StdioMode::Pipe);
  auto child = platform::spawn(command);
  EXPECT_TRUE(child) << child.error();
  return child ? std::move(*child) : platform::Child();
}

inline ToolRun finish_tool(platform::Child& child) {
  ToolRun run;
  auto ended = child.wait_for(RUN_END_LIMIT);
  if (!ended || !*ended) {
    (void)child.kill();
    (void)child.wait();
    run.err = "the tool did not end within its limit";
    run.status.code = -1;
    return run;
  }
  run.status = **ended;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = ::read(child.stderr_fd(), chunk, sizeof chunk)) > 0) {
    run.err.append(chunk, static_cast<size_t>(got));
  }
  return run;
}

inline ToolRun run_tool(const std::vector<std::string>& arguments) {
  platform::Child child = start_tool(arguments);
  return finish_tool(child);
}

// A run as the bridge makes it (one word per run after a 1 ms wait), with
// the limit of a test of exactness.
inline ToolRun type_text(const std::string& text) {
  return run_tool({"-w", "1", "-d", EXACT_LIMIT_MS, "-p", EXACT_PING_LIMIT_MS, type_word(text)});
}

// The top-level window under the pointer; None for none.
inline Window window_at_pointer(Display* display) {
  Window root = 0;
  Window child = None;
  int x = 0;
  int y = 0;
  unsigned mask = 0;
  if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &x, &y, &mask)) {
    return None;
  }
  return child;
}

// xterm running `cat` into a file with echo off, with the focus following
// the pointer and the pointer resting on the terminal, until the object
// goes; in a process group of its own, as TypingTarget.
class Xterm {
 public:
  // `resources`: X resources of the terminal's own, as -xrm takes them.
  // `over`: a window under the pointer the terminal is started over, which
  // its window must cover before the keys go to it.
  Xterm(Display* control, const std::string& tag, Window over) : Xterm(control, tag, {}, over) {}
  Xterm(Display* control, const std::string& tag, const std::vector<std::string>& resources = {},
        Window over = None)
      : m_folder(ruzo::testing::fresh_temp_folder("typing-xterm-" + tag)) {
    const auto xterm = platform::find_in_path("xterm", env_text("PATH").value_or(""));
    if (!xterm) return;
    fs::create_directories(m_folder);
    const fs::path ready = m_folder / "ready";
    std::vector<std::string> arguments = {"-u8", "-geometry", "120x20+0+0"};
    for (const std::string& resource : resources) {
      arguments.insert(arguments.end(), {"-xrm", resource});
    }
    arguments.insert(arguments.end(), {"-e", "sh", "-c",
                                       "stty -echo; : > '" + ready.string() + "'; exec cat > '" +
                                           file().string() + "'"});
    platform::Command command(xterm->string());
    command.args(arguments)
        .env("LC_ALL", "C.UTF-8")
        .stdin_mode(platform::StdioMode::Null)
        .stdout_mode(platform::StdioMode::Null)
        .stderr_mode(platform::StdioMode::Null)
        .new_process_group(true);
    auto started = platform::spawn(command);
    if (!started) return;
    m_child = std::move(*started);
    // The shell's own mark that the terminal runs it, however long a
    // loaded machine takes; a terminal that ends ends the wait.
    const auto deadline = ruzo::testing::test_limit_end();
    while (!fs::exists(ready) && Clock::now() < deadline) {
      if (auto ended = m_child.try_wait(); !ended || *ended) break;
      std::this_thread::sleep_for(10ms);
    }
    XSetInputFocus(control, PointerRoot, RevertToPointerRoot, CurrentTime);
    XWarpPointer(control, None, DefaultRootWindow(control), 0, 0, 0, 0, 100, 100);
    XSync(control, False);
    // The shell inside can start before xterm has mapped its window: the
    // keys go to the window under the pointer, so that window must be there.
    while ((window_at_pointer(control) == None || window_at_pointer(control) == over) &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    m_window = window_at_pointer(control);
    m_ready = fs::exists(ready) && m_window != None && m_window != over;
    m_control = control;
  }
  ~Xterm() {
    close();
    // Its window goes once the server has seen the client go; until then
    // the next receiver's keys would still reach it.
    const auto deadline = Clock::now() + 30s;
    while (m_control != nullptr && m_window != None && window_at_pointer(m_control) == m_window &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
  }
  Xterm(const Xterm&) = delete;
  Xterm& operator=(const Xterm&) = delete;

  bool ready() const { return m_ready; }
  pid_t pid() const { return m_child.id(); }
  Window window() const { return m_window; }

  // Ends the terminal and its group, stopped or not, and waits for its
  // process.
  void close() {
    if (m_child.running_or_unwaited()) {
      ::kill(-m_child.id(), SIGCONT);
      (void)platform::kill_process_group(m_child);
      (void)m_child.wait();
    }
  }

  // The file once it holds `size` bytes, or as it stands after 30 s: xterm
  // takes no ping, so the tool's end says nothing of when it passes the
  // keys on.
  std::string content_reaching(size_t size) const {
    std::string got;
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until) {
      std::ifstream in(file(), std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      got = content.str();
      if (got.size() >= size) break;
      std::this_thread::sleep_for(10ms);
    }
    return got;
  }

 private:
  fs::path file() const { return m_folder / "typed"; }

  fs::path m_folder;
  platform::Child m_child;
  bool m_ready = false;
  Display* m_control = nullptr;
  Window m_window = None;
};

// Whether the process sits in a timed wait on a single descriptor (poll or
// ppoll with a timeout of more than a millisecond): where the tool pauses
// between two looks at something it waits for. A wait for the X server's
// reply has no timeout, and the pause before a run's first word is a
// millisecond.
inline bool in_timed_pause(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number;
  unsigned long long args[3] = {};
  in >> number >> std::hex >> args[0] >> args[1] >> args[2];
  if (!in) return false;
  if (number == "7") {
    const auto timeout = static_cast<int>(args[2] & 0xFFFFFFFFULL);
    return args[1] == 1 && timeout > 1;
  }
  return number == "271" && args[1] == 1 && args[2] != 0;
}

// Whether a run of the tool that this process started (the bridge's
// operations run it as a child) sits in a timed pause, as in_timed_pause.
inline bool a_tool_run_pauses() {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (line.substr(open + 1, close - open - 1) != "cliclick") continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && in_timed_pause(std::stoi(name))) return true;
  }
  return false;
}

// The notices of changes to the record of lent keycodes on the root
// window, on a connection of their own.
class RecordWrites {
 public:
  explicit RecordWrites(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {
    if (m_display == nullptr) return;
    m_record = XInternAtom(m_display, "_RUZO_INPUT_LENT_KEYCODES", False);
    m_waiter = XInternAtom(m_display, ruzo::testing::waiter_name().c_str(), False);
    XSelectInput(m_display, DefaultRootWindow(m_display), PropertyChangeMask);
    XSync(m_display, False);
  }
  ~RecordWrites() {
    if (m_display != nullptr) XCloseDisplay(m_display);
  }
  RecordWrites(const RecordWrites&) = delete;
  RecordWrites& operator=(const RecordWrites&) = delete;

  bool ready() const { return m_display != nullptr; }

  // Waits until a waiter has named itself and then written the record (its
  // first settling); false when that does not come within `within`.
  bool waiter_settled(std::chrono::seconds within) {
    bool named = false;
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      while (XPending(m_display) > 0) {
        XEvent event{};
        XNextEvent(m_display, &event);
        if (event.type != PropertyNotify) continue;
        if (event.xproperty.atom == m_waiter && event.xproperty.state == PropertyNewValue) {
          named = true;
        } else if (named && event.xproperty.atom == m_record) {
          return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The record's changes seen so far by count(): a run writes the record
  // with every claim of keycodes, so a change after its start shows it has
  // looked for keycodes.
  size_t count() {
    if (m_display == nullptr) return 0;
    XSync(m_display, False);
    XEvent event{};
    while (XCheckTypedEvent(m_display, PropertyNotify, &event)) {
      if (event.xproperty.atom == m_record) ++m_count;
    }
    return m_count;
  }

  // The record's changes over `span`.
  size_t during(std::chrono::milliseconds span) {
    size_t writes = 0;
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
      while (XPending(m_display) > 0) {
        XEvent event{};
        XNextEvent(m_display, &event);
        if (event.type == PropertyNotify && event.xproperty.atom == m_record) ++writes;
      }
      std::this_thread::sleep_for(5ms);
    }
    return writes;
  }

 private:
  Display* m_display;
  Atom m_record = None;
  Atom m_waiter = None;
  size_t m_count = 0;
};

// Waits until the tool's run `tool` is seen waiting for keycodes: the
// record written since `writes_before` and the run paused between two
// looks. False when the run ended first, or the test's limit came.
inline bool seen_waiting_for_keycodes(platform::Child& tool, RecordWrites& writes,
                                      size_t writes_before) {
  const auto deadline = ruzo::testing::test_limit_end();
  while (Clock::now() < deadline) {
    if (auto ended = tool.try_wait(); !ended || *ended) return false;
    if (writes.count() > writes_before && in_timed_pause(tool.id())) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Whether `after` differs from `before` only on keycodes that were empty:
// keys lent and not yet given back, no real key changed.
inline bool only_empty_codes_differ(const XKeyboardMap& before, const XKeyboardMap& after) {
  if (before.syms.size() != after.syms.size() || before.per_code != after.per_code) return false;
  const std::vector<KeyCode> empty = before.empty_codes();
  for (size_t i = 0; i < before.syms.size(); ++i) {
    const auto code = static_cast<KeyCode>(before.min_code + static_cast<int>(i) / before.per_code);
    if (before.syms[i] != after.syms[i] && std::ranges::find(empty, code) == empty.end()) {
      return false;
    }
  }
  return true;
}

// The middle of `window` on the screen.
inline std::pair<int, int> centre_of(Display* display, Window window) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, window, &attributes);
  int x = 0;
  int y = 0;
  Window child = None;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), attributes.width / 2,
                        attributes.height / 2, &x, &y, &child);
  return {x, y};
}

// The pointer buttons the server shows down.
inline unsigned buttons_down(Display* display) {
  Window root = None;
  Window child = None;
  int x = 0;
  int y = 0;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &x, &y, &mask);
  return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
}

// Whether the server comes to have no button down within 30 s.
inline bool buttons_come_up(Display* display) {
  const auto until = Clock::now() + 30s;
  while (buttons_down(display) != 0) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A bridge call that the test expects answered ok.
inline void call(const nlohmann::json& request) {
  const auto answer = automation::handle_input_request(request.dump());
  EXPECT_TRUE(answer) << request.dump() << ": " << answer.error();
}

// A private X server for each test, DISPLAY pointed at it, and a control
// connection the test works the server through. The tool path a test may
// set for the bridge's runs is forgotten after it.
class OnPrivateX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
    m_control = XOpenDisplay(m_xvfb.display().c_str());
    ASSERT_NE(m_control, nullptr);
  }
  void TearDown() override {
    automation::set_cached_cliclick_path(std::nullopt);
    if (m_control != nullptr) XCloseDisplay(m_control);
    m_control = nullptr;
  }

  desktop::Xvfb m_xvfb;
  ScopedEnv m_display_env{"DISPLAY", m_xvfb.display()};
  Display* m_control = nullptr;
};

}  // namespace ruzo::testing::typing
