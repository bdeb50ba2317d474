// The program's own input tool run as the bridge runs it, on a private X
// server, typing into programs that are not ours: a GTK entry whose main
// loop can be kept busy or hung (typing_target.c) and xterm. The text
// arrives exactly, a run that is stopped or killed costs the next run
// nothing, and the keyboard map is left as it was found.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "desktop/xvfb.h"
#include "platform/proc_scan.h"
#include "platform/process.h"
#include "process_state.h"
#include "test_paths.h"
#include "test_sync.h"
#include "x_held_key.h"
#include "x_keyboard_grabber.h"
#include "x_keyboard_map.h"
#include "x_lend_record.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>

#include "automation/input_ops.h"
#include "automation/input_tool.h"
#include "automation/input_tool/focus_catch_up.h"
#include "automation/input_tool/lent_keycodes.h"
#include "automation/input_tool/lent_waiter.h"
#include "automation/input_tool/own_options_mark.h"
#include "typing_support.h"

namespace ruzo::automation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ruzo::testing::KeyboardGrabber;
using ruzo::testing::XKeyboardMap;
using ruzo::testing::typing::EXACT_LIMIT_MS;
using ruzo::testing::typing::EXACT_PING_LIMIT_MS;
using ruzo::testing::typing::RUN_END_LIMIT;
using ruzo::testing::typing::LineReader;
using ruzo::testing::typing::RecordWrites;
using ruzo::testing::typing::ToolRun;
using ruzo::testing::typing::TypingTarget;
using ruzo::testing::typing::WindowManager;
using ruzo::testing::typing::Xterm;
using ruzo::testing::typing::finish_tool;
using ruzo::testing::typing::from_hex;
using ruzo::testing::typing::in_timed_pause;
using ruzo::testing::typing::only_empty_codes_differ;
using ruzo::testing::typing::run_tool;
using ruzo::testing::typing::seen_waiting_for_keycodes;
using ruzo::testing::typing::start_tool;
using ruzo::testing::typing::type_text;
using ruzo::testing::typing::type_word;

// About 300 characters in many scripts: Chinese, kana, Korean, Greek,
// Cyrillic, emoji, accents and ASCII with capitals, digits and a colon.
const std::string MIXED_TEXT =
    "帮我整理桌面上的文件，然后把本周的周报发给团队。中文输入测试：和平、学习、工作、生活。"
    "ひらがなとカタカナのテスト、すしとてんぷら。"
    "한국어 입력 시험입니다, 안녕하세요 세계. "
    "Ελληνικά: αβγδεζηθ λμνξ. "
    "Русский текст: проверка ввода, ёжик. "
    "😀🎉 ✓ → € ½ "
    "café naïve ünïcödé Ångström façade Ørsted. "
    "Ready: The quick brown fox jumps over 13 lazy dogs! (ok) [x] {y} ~^` #42 "
    "再来一遍：数据、模型、接口、窗口、键盘、鼠标、屏幕、声音。";

// The UTF-8 form of a code point below U+10000.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// `count` distinct CJK characters, none of them on Xvfb's keyboard map.
std::string distinct_cjk(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += utf8(static_cast<char32_t>(0x4E00 + i));
  return text;
}

class TypingToolOnX : public ruzo::testing::typing::OnPrivateX {
 protected:
  XKeyboardMap map() const { return XKeyboardMap::read(m_control); }

  // Waits until the map differs from `before`: the run has lent a keycode.
  bool map_changes_from(const XKeyboardMap& before) const {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      if (!(map() == before)) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Puts back every keycode whose symbols differ from `map`.
  void restore_map(const XKeyboardMap& map) const {
    const XKeyboardMap now = this->map();
    if (now == map || now.per_code == 0) return;
    for (size_t row = 0; row * static_cast<size_t>(map.per_code) < map.syms.size(); ++row) {
      const auto code = static_cast<KeyCode>(map.min_code + static_cast<int>(row));
      std::vector<KeySym> syms(static_cast<size_t>(map.per_code));
      bool differs = false;
      for (int level = 0; level < map.per_code; ++level) {
        syms[static_cast<size_t>(level)] = map.at(code, level);
        differs = differs || now.at(code, level) != map.at(code, level);
      }
      if (differs) XChangeKeyboardMapping(m_control, code, map.per_code, syms.data(), 1);
    }
    XSync(m_control, False);
  }

  // The tool's record of lent keycodes on the root window, as 32-bit
  // items; empty when there is none.
  std::vector<unsigned long> lend_record() const {
    std::vector<unsigned long> items;
    const Atom atom = XInternAtom(m_control, "_RUZO_INPUT_LENT_KEYCODES", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(m_control, DefaultRootWindow(m_control), atom, 0, 1 << 20, False,
                       AnyPropertyType, &type, &format, &count, &after, &data);
    if (data != nullptr && format == 32) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      items.assign(values, values + count);
    }
    if (data != nullptr) XFree(data);
    return items;
  }

  void write_lend_record(const std::vector<unsigned long>& items) const {
    const Atom atom = XInternAtom(m_control, "_RUZO_INPUT_LENT_KEYCODES", False);
    XChangeProperty(m_control, DefaultRootWindow(m_control), atom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(items.data()),
                    static_cast<int>(items.size()));
    XSync(m_control, False);
  }

  void drop_lend_record() const {
    XDeleteProperty(m_control, DefaultRootWindow(m_control),
                    XInternAtom(m_control, "_RUZO_INPUT_LENT_KEYCODES", False));
    XSync(m_control, False);
  }
};

TEST_F(TypingToolOnX, MixedTextArrivesExactInABusyGtkEntryAndTheMapIsPutBack) {
  const struct {
    const char* name;
    bool window_manager;
  } cases[] = {
      {"no window manager", false},
      // The focus is on the client inside the manager's frame, and the
      // manager holds the root window's redirect.
      {"under openbox", true},
  };
  const XKeyboardMap before = map();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<WindowManager> manager;
    if (c.window_manager) {
      manager.emplace(m_control);
      ASSERT_TRUE(manager->managing()) << "openbox did not take the screen";
    }
    TypingTarget target({"--busy"});
    ASSERT_TRUE(target.ready());
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_TRUE(target.clear());
      const ToolRun run = type_text(MIXED_TEXT);
      ASSERT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
      // The program answered the tool's ping after every key: the text is
      // in place when the run ends, with no wait of the test's own.
      EXPECT_EQ(target.text(), MIXED_TEXT);
      EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
    }
  }
}

TEST_F(TypingToolOnX, MixedTextArrivesExactInXterm) {
  Xterm term(m_control, "exact");
  ASSERT_TRUE(term.ready())
      << "xterm did not start its shell (scripts/install-deps.sh installs it)";
  const XKeyboardMap before = map();
  // A CR before a newline is one Return: one line break in the file.
  const std::string line = MIXED_TEXT + "\r\n" + "第二行 second line\n";
  const std::string arrives = MIXED_TEXT + "\n" + "第二行 second line\n";
  std::string expected;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const ToolRun run = type_text(line);
    ASSERT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
    expected += arrives;
    EXPECT_EQ(term.content_reaching(expected.size()), expected);
    // xterm takes no ping: the last stretch's keycodes stay lent, and a
    // run after xterm's catch-up takes them back.
    EXPECT_TRUE(only_empty_codes_differ(before, map())) << "a key the run did not lend changed";
  }
  // A run of text the map holds lends nothing, and once the give-back time
  // of the last ones has come it (or the waiter) takes them back.
  ASSERT_TRUE(ruzo::testing::lend_holds_pass(m_control, 90s)) << "the lent keycodes stay held";
  ASSERT_TRUE(type_text("end\n").status.success());
  expected += "end\n";
  EXPECT_EQ(term.content_reaching(expected.size()), expected);
  EXPECT_TRUE(map() == before) << "the keycodes lent to xterm were not taken back";
}

// Waits until the process is stopped by a signal (state T in /proc).
bool stopped(pid_t pid) {
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'T') {
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// The entries of the record that have no hold yet (give-back time 0).
size_t entries_without_hold(const std::vector<unsigned long>& items) {
  size_t count = 0;
  for (size_t i = 0; i + ruzo::testing::LEND_ENTRY_ITEMS <= items.size();
       i += ruzo::testing::LEND_ENTRY_ITEMS) {
    if (items[i + ruzo::testing::LEND_GIVE_BACK_ITEM] == 0) ++count;
  }
  return count;
}

TEST_F(TypingToolOnX, AStoppedOrKilledRunCostsTheNextRunNothing) {
  const struct {
    const char* name;
    std::vector<int> signals;
    // The signal a run that can clean up names; empty for one that cannot.
    std::string says;
  } cases[] = {
      // Stopped, then ended as the bridge ends a run past its limit: the
      // SIGTERM waits while the tool is stopped, the SIGKILL does not.
      {"stopped, then killed", {SIGSTOP, SIGTERM, SIGKILL}, ""},
      {"killed", {SIGKILL}, ""},
      {"terminated", {SIGTERM}, "SIGTERM"},
      {"interrupted", {SIGINT}, "SIGINT"},
      {"hung up", {SIGHUP}, "SIGHUP"},
  };
  const XKeyboardMap before = map();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // A busy program makes the run long enough to be stopped half-way.
      TypingTarget busy({"--busy"});
      ASSERT_TRUE(busy.ready());
      platform::Child tool = start_tool({"-w", "1", type_word(distinct_cjk(500))});
      ASSERT_TRUE(map_changes_from(before)) << "the run lent no keycode";
      for (int signo : c.signals) {
        ::kill(tool.id(), signo);
        if (signo == SIGSTOP) {
          ASSERT_TRUE(stopped(tool.id())) << "the run did not stop";
        }
      }
      const ToolRun run = finish_tool(tool);
      EXPECT_FALSE(run.status.success());
      if (!c.says.empty()) {
        EXPECT_EQ(run.status.kind, platform::ExitStatus::Kind::Exited) << run.status.describe();
        // Which signal, and how far the text got: stopped half-way; said at
        // once by the handler, then in the run's last line (one more key
        // when one was on its way as the signal came).
        const std::string line =
            "stopped: the tool got " + c.says + " after ([0-9]+) of 500 characters\n";
        std::smatch got;
        ASSERT_TRUE(std::regex_match(run.err, got, std::regex(line + line))) << run.err;
        EXPECT_LT(std::stoul(got[2].str()), 500u);
        EXPECT_LE(std::stoul(got[1].str()), std::stoul(got[2].str()));
        EXPECT_LE(std::stoul(got[2].str()), std::stoul(got[1].str()) + 1);
        // Nothing shows the busy program has read the keys: they stay lent,
        // each with a hold.
        EXPECT_FALSE(lend_record().empty()) << "the stopped run left no keycode held";
        EXPECT_EQ(entries_without_hold(lend_record()), 0u)
            << "the stopped run left keycodes lent with no hold";
      }
    }
    // The keys the stopped run left queued went with the busy program.
    TypingTarget target;
    ASSERT_TRUE(target.ready());
    const ToolRun next = type_text("测试");
    EXPECT_TRUE(next.status.success()) << next.status.describe() << ": " << next.err;
    EXPECT_EQ(target.text(), "测试");
    // What the stopped run lent stays held until its give-back time (a
    // test of its own waits for it); no other key changed.
    EXPECT_TRUE(only_empty_codes_differ(before, map())) << "a key the runs did not lend changed";
    EXPECT_EQ(entries_without_hold(lend_record()), 0u) << "keycodes were left with no hold";
    // Each case starts from the map as it was, whatever this one left.
    restore_map(before);
    drop_lend_record();
  }
}

using ruzo::testing::process_state;

// A round trip of another client, on a thread of its own: a server held by
// a stopped run keeps it waiting until the run goes on, so it is joined
// only after the run has been continued.
class RoundTrip {
 public:
  explicit RoundTrip(Display* display)
      : m_done(m_promise.get_future()), m_thread([this, display] {
          XSync(display, False);
          m_promise.set_value();
        }) {}
  ~RoundTrip() { m_thread.join(); }
  RoundTrip(const RoundTrip&) = delete;
  RoundTrip& operator=(const RoundTrip&) = delete;

  bool done_within(std::chrono::seconds within) {
    return m_done.wait_for(within) == std::future_status::ready;
  }

 private:
  std::promise<void> m_promise;
  std::future<void> m_done;
  std::thread m_thread;
};

// Sends a signal to a process as the server takes a request to grab it
// (from any client, as the RECORD extension reports it), once for each
// arming: the signal comes while the run that sent the request holds the
// server, or very soon after it let it go.
class SignalAtServerGrab {
 public:
  explicit SignalAtServerGrab(const std::string& display)
      : m_control(XOpenDisplay(display.c_str())), m_data(XOpenDisplay(display.c_str())) {
    if (m_control == nullptr || m_data == nullptr) return;
    XRecordClientSpec clients = XRecordAllClients;
    XRecordRange* range = XRecordAllocRange();
    if (range == nullptr) return;
    range->core_requests.first = X_GrabServer;
    range->core_requests.last = X_GrabServer;
    m_context = XRecordCreateContext(m_control, 0, &clients, 1, &range, 1);
    XFree(range);
    XSync(m_control, False);
    if (m_context == 0) return;
    m_ready = XRecordEnableContextAsync(m_data, m_context, &SignalAtServerGrab::intercepted,
                                        reinterpret_cast<XPointer>(this)) != 0;
    m_thread = std::thread([this] {
      while (!m_stop) {
        XRecordProcessReplies(m_data);
        pollfd fd{ConnectionNumber(m_data), POLLIN, 0};
        ::poll(&fd, 1, 10);
      }
    });
  }
  ~SignalAtServerGrab() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_context != 0) {
      XRecordDisableContext(m_control, m_context);
      XRecordFreeContext(m_control, m_context);
      XSync(m_control, False);
    }
    if (m_data != nullptr) XCloseDisplay(m_data);
    if (m_control != nullptr) XCloseDisplay(m_control);
  }
  SignalAtServerGrab(const SignalAtServerGrab&) = delete;
  SignalAtServerGrab& operator=(const SignalAtServerGrab&) = delete;

  bool ready() const { return m_ready; }

  // The next server grab sends `signo` to `pid`.
  void arm(pid_t pid, int signo) {
    m_pid = pid;
    m_signo = signo;
    m_armed = true;
  }
  // Takes the arming back; answers whether the signal had gone.
  bool disarm() { return !m_armed.exchange(false); }
  bool fired() const { return !m_armed; }

 private:
  static void intercepted(XPointer self, XRecordInterceptData* data) {
    auto* me = reinterpret_cast<SignalAtServerGrab*>(self);
    if (data->category == XRecordFromClient && me->m_armed.exchange(false)) {
      ::kill(me->m_pid, me->m_signo);
    }
    XRecordFreeData(data);
  }

  Display* m_control;
  Display* m_data;
  XRecordContext m_context = 0;
  bool m_ready = false;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_armed{false};
  std::atomic<pid_t> m_pid{0};
  std::atomic<int> m_signo{0};
  std::thread m_thread;
};

TEST_F(TypingToolOnX, AStopByJobControlLetsTheServerGoFirst) {
  const std::unique_ptr<Display, decltype(&XCloseDisplay)> other(
      XOpenDisplay(m_xvfb.display().c_str()), &XCloseDisplay);
  ASSERT_NE(other, nullptr);
  SignalAtServerGrab trigger(m_xvfb.display());
  ASSERT_TRUE(trigger.ready()) << "the RECORD extension did not take the context";
  // Twenty SIGTSTP and five each of the other two, in an order drawn from
  // a fixed seed, each sent as the run grabs the server.
  std::vector<int> stops(20, SIGTSTP);
  stops.insert(stops.end(), 5, SIGTTIN);
  stops.insert(stops.end(), 5, SIGTTOU);
  std::mt19937 random(4711);
  std::shuffle(stops.begin(), stops.end(), random);
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  size_t next = 0;
  size_t held_stops = 0;
  while (next < stops.size()) {
    ASSERT_TRUE(target.clear());
    // Characters the map lacks: a remap and a grab around each key.
    const std::string text = distinct_cjk(200);
    platform::Child tool =
        start_tool({"-w", "1", "-d", EXACT_LIMIT_MS, "-p", EXACT_PING_LIMIT_MS, type_word(text)});
    // The run has begun typing: its signal handling is in place.
    const auto typing = Clock::now() + 60s;
    while (target.keys().value_or(0) == 0 && process_state(tool.id()) != 'Z' &&
           Clock::now() < typing) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(target.keys().value_or(0), 0u) << "the receiver took no key of the run";
    while (next < stops.size()) {
      const int signo = stops[next];
      trigger.arm(tool.id(), signo);
      const auto deadline = Clock::now() + 60s;
      while (!trigger.fired() && process_state(tool.id()) != 'Z' && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      // A run that ended before its next grab takes the stop to the next run.
      if (!trigger.disarm()) break;
      ++next;
      SCOPED_TRACE("stop " + std::to_string(next) + ", " +
                   (signo == SIGTSTP   ? "SIGTSTP"
                    : signo == SIGTTIN ? "SIGTTIN"
                                       : "SIGTTOU"));
      const auto stop_deadline = Clock::now() + 10s;
      char state = process_state(tool.id());
      while (state != 'T' && state != 'Z' && Clock::now() < stop_deadline) {
        std::this_thread::sleep_for(1ms);
        state = process_state(tool.id());
      }
      ASSERT_TRUE(state == 'T' || state == 'Z') << "the run did not stop";
      held_stops += state == 'T' ? 1 : 0;
      bool served = false;
      {
        RoundTrip trip(other.get());
        // One second is the promise; a frozen display would keep the round
        // trip waiting for good, so the deadline only bounds that.
        served = trip.done_within(5s);
        ::kill(tool.id(), SIGCONT);
      }
      EXPECT_TRUE(served) << "the stopped run held the display";
    }
    const ToolRun run = finish_tool(tool);
    ASSERT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
    EXPECT_EQ(target.text(), text);
  }
  // The case happened: the runs were stopped, not only ended.
  EXPECT_GT(held_stops, stops.size() / 2);
}

TEST_F(TypingToolOnX, FiveHundredDistinctCharactersOnTwoSpareKeycodes) {
  // Every empty keycode but two taken (by private-use characters the text
  // lacks).
  const std::vector<KeyCode> spare = map().empty_codes();
  ASSERT_GT(spare.size(), 2u);
  for (size_t i = 0; i + 2 < spare.size(); ++i) {
    KeySym taken[1] = {static_cast<KeySym>(0x0100E000 + i)};
    XChangeKeyboardMapping(m_control, spare[i], 1, taken, 1);
  }
  XSync(m_control, False);
  const XKeyboardMap before = map();
  ASSERT_EQ(before.empty_codes().size(), 2u);

  TypingTarget target;
  ASSERT_TRUE(target.ready());
  const std::string text = distinct_cjk(500);
  const ToolRun run = type_text(text);
  ASSERT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
  EXPECT_EQ(target.text(), text);
  EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
}

TEST_F(TypingToolOnX, TheRunsOwnTimeLimitSaysHowFarTheTextGotAndGivesTheMapBack) {
  const struct {
    const char* name;
    std::vector<std::string> target;
    std::string limit_ms;
    std::string text;
    // The whole error, as a pattern; its first group is the characters
    // typed, its second those the program confirmed.
    std::string says;
  } cases[] = {
      // The busy program stalls for over 5 s over these 300 keys (350 ms
      // every 20); the limit is well inside that, yet long enough for a run
      // on a loaded machine to have begun typing before it.
      {"mid-text",
       {"--busy"},
       "2000",
       distinct_cjk(300),
       "typing stopped at its time limit of 2000 ms after ([0-9]+) of 300 characters; the "
       "program had confirmed ([0-9]+) of them\n"},
      // Ten keys are typed at once; the program hangs at the first for far
      // longer than the limit, which the ten keys take a small part of. The
      // limit is under the 5 s the tool waits for an answer, so it is the
      // limit that ends the run.
      {"all typed, none confirmed",
       {"--stall-at", "1", "--stall-ms", "60000"},
       "4500",
       distinct_cjk(10),
       "all 10 characters were typed; the program had not confirmed them within the time limit\n"},
  };
  const XKeyboardMap before = map();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TypingTarget target(c.target);
    ASSERT_TRUE(target.ready());
    const ToolRun run = run_tool({"-w", "1", "-d", c.limit_ms, type_word(c.text)});
    EXPECT_EQ(run.status.kind, platform::ExitStatus::Kind::Exited) << run.status.describe();
    EXPECT_EQ(run.status.code, 1);
    std::smatch got;
    ASSERT_TRUE(std::regex_match(run.err, got, std::regex(c.says))) << run.err;
    if (got.size() > 2) {
      // The case: the limit came with the text under way.
      ASSERT_GT(std::stoul(got[1].str()), 0u)
          << "the run reached its limit before its first key: the case did not happen";
      EXPECT_LT(std::stoul(got[1].str()), 300u);
      EXPECT_LE(std::stoul(got[2].str()), std::stoul(got[1].str()));
    }
    // Nothing shows the program has read the keys: what the run lent stays
    // held until its give-back time, never without a hold, and no other
    // key changed.
    EXPECT_TRUE(only_empty_codes_differ(before, map())) << "a key the run did not lend changed";
    EXPECT_FALSE(lend_record().empty()) << "the run left no keycode held";
    EXPECT_EQ(entries_without_hold(lend_record()), 0u) << "the run left keycodes with no hold";
    restore_map(before);
    drop_lend_record();
  }
}

TEST_F(TypingToolOnX, AProgramThatStopsAnsweringEndsTheRunWithoutARemap) {
  const XKeyboardMap before = map();
  {
    // The program hangs at the fifth key, for longer than the tool waits
    // for an answer.
    TypingTarget hung({"--stall-at", "5", "--stall-ms", "9000"});
    ASSERT_TRUE(hung.ready());
    // With the tool's own ping limit.
    const ToolRun run = run_tool({"-w", "1", "-d", EXACT_LIMIT_MS, type_word(distinct_cjk(200))});
    EXPECT_EQ(run.status.kind, platform::ExitStatus::Kind::Exited) << run.status.describe();
    EXPECT_EQ(run.status.code, 1);
    EXPECT_TRUE(std::regex_match(
        run.err, std::regex("the program holding the keyboard focus \\(window 0x[0-9a-f]+\\) did "
                            "not answer within 5 s; typing stopped after [0-9]+ of 200 characters, "
                            "and its lent keys come back about a minute later\n")))
        << run.err;
    // Its keys stay lent rather than change under keys it has not read,
    // each with a hold, and a waiter to give them back.
    EXPECT_FALSE(map() == before);
    EXPECT_FALSE(lend_record().empty()) << "the run left no keycode held";
    EXPECT_EQ(entries_without_hold(lend_record()), 0u) << "the run left keycodes with no hold";
    EXPECT_TRUE(ruzo::testing::wait_until(
        [&] { return !ruzo::testing::root_items(m_control, ruzo::testing::waiter_name().c_str()).empty(); },
        30s))
        << "the run left no waiter for its held keycodes";
  }
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  const ToolRun next = type_text("测试");
  ASSERT_TRUE(next.status.success()) << next.status.describe() << ": " << next.err;
  EXPECT_EQ(target.text(), "测试");
  // The next run typed with other keycodes: what the failed run lent stays
  // held until its give-back time (the waiter's tests wait for that).
  EXPECT_TRUE(only_empty_codes_differ(before, map())) << "a key the runs did not lend changed";
  EXPECT_EQ(entries_without_hold(lend_record()), 0u) << "keycodes were left with no hold";
  restore_map(before);
  drop_lend_record();
}

// The characters of a text of CJK characters (three bytes each), sorted.
std::vector<std::string> sorted_characters(const std::string& text) {
  std::vector<std::string> characters;
  for (size_t i = 0; i + 3 <= text.size(); i += 3) characters.push_back(text.substr(i, 3));
  std::sort(characters.begin(), characters.end());
  return characters;
}

TEST_F(TypingToolOnX, TwoRunsAtOnceNeverShareAKeycode) {
  // Each run's characters are its own; their keys interleave, but a
  // keycode lent by both would turn some into the other run's.
  std::string first;
  std::string second;
  for (int repeat = 0; repeat < 30; ++repeat) {
    for (char32_t i = 0; i < 16; ++i) {
      first += utf8(0x4E00 + i);
      second += utf8(0x5E00 + i);
    }
  }
  const XKeyboardMap before = map();
  ASSERT_GE(before.empty_codes().size(), 16u) << "two runs need 8 spare keycodes each";
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  // Whichever run takes the typing turn first, the other waits for it
  // TURN_WAIT at most (lent_keycodes.h) and then refuses its text whole,
  // nothing typed; on a loaded machine 480 characters take longer than
  // that. A run so refused while the other one typed is started again,
  // for as long as the other types (within the test's limit for a run):
  // its text still goes out beside the other's keycodes.
  const std::string refused = "another typing run kept the keyboard for " +
                              std::to_string(ruzo::input_tool::TURN_WAIT.count()) +
                              " s; nothing was typed\n";
  const std::string* texts[2] = {&first, &second};
  const auto start = [&](size_t i) {
    return start_tool({"-w", "1", "-p", EXACT_PING_LIMIT_MS, type_word(*texts[i])});
  };
  platform::Child runs[2] = {start(0), start(1)};
  std::optional<ToolRun> ended[2];
  // Whether the other run was still going when each run was started.
  bool beside_the_other[2] = {true, true};
  const auto deadline = Clock::now() + RUN_END_LIMIT;
  while ((!ended[0] || !ended[1]) && Clock::now() < deadline) {
    for (size_t i = 0; i < 2; ++i) {
      if (ended[i]) continue;
      const auto status = runs[i].try_wait();
      if (status && !*status) continue;
      ToolRun run = finish_tool(runs[i]);
      if (!run.status.success() && run.err == refused && beside_the_other[i]) {
        beside_the_other[i] = !ended[1 - i];
        runs[i] = start(i);
        continue;
      }
      ended[i] = std::move(run);
    }
    std::this_thread::sleep_for(10ms);
  }
  for (platform::Child& run : runs) {
    if (run.running_or_unwaited()) (void)finish_tool(run);
  }
  ASSERT_TRUE(ended[0] && ended[1]) << "the runs did not end within the test's limit";
  const ToolRun& first_run = *ended[0];
  const ToolRun& second_run = *ended[1];
  ASSERT_TRUE(first_run.status.success()) << first_run.err;
  ASSERT_TRUE(second_run.status.success()) << second_run.err;
  const auto got = target.text();
  ASSERT_TRUE(got);
  EXPECT_EQ(sorted_characters(*got), sorted_characters(first + second));
  EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
}

TEST_F(TypingToolOnX, ControlCharactersAreRefusedBeforeAnythingIsTyped) {
  const struct {
    std::string text;
    const char* named;
  } cases[] = {
      {"a\x01z", "U+0001"},        {"bell\x07", "U+0007"}, {"esc\x1b[A", "U+001B"},
      {"back\x08space", "U+0008"}, {"测试\x7f", "U+007F"}, {"unit\x1f", "U+001F"},
      // C1 as C0: NEL, the first and the last, CSI.
      {"next\xc2\x85line", "U+0085"}, {"\xc2\x80", "U+0080"}, {"caf\xc3\xa9\xc2\x9f", "U+009F"},
      {"\xc2\x9b" "2J", "U+009B"},
  };
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  const XKeyboardMap before = map();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    ASSERT_TRUE(target.clear());
    const ToolRun run = type_text(c.text);
    EXPECT_EQ(run.status.code, 1) << run.status.describe();
    EXPECT_EQ(run.err, std::string("the text holds the control character ") + c.named +
                           ", which cannot be typed\n");
    // A run after it is answered once the program has its keys: a key of
    // the refused text would show before it.
    const ToolRun after = type_text("z");
    ASSERT_TRUE(after.status.success()) << after.err;
    EXPECT_EQ(target.text(), "z");
    EXPECT_TRUE(map() == before);
  }
}

// Takes every empty keycode but two (with private-use characters no text
// here holds), so a run lends levels anew every four characters.
void leave_two_spare_keycodes(Display* control, const XKeyboardMap& map) {
  const std::vector<KeyCode> spare = map.empty_codes();
  for (size_t i = 0; i + 2 < spare.size(); ++i) {
    KeySym taken[1] = {static_cast<KeySym>(0x0100E000 + i)};
    XChangeKeyboardMapping(control, spare[i], 1, taken, 1);
  }
  XSync(control, False);
}

TEST_F(TypingToolOnX, FocusOnTheRootWindowIsVouchedForByTheClientUnderThePointer) {
  const struct {
    const char* name;
    Window focus;
  } cases[] = {
      {"focus on PointerRoot", PointerRoot},
      {"focus on the root window", DefaultRootWindow(m_control)},
  };
  leave_two_spare_keycodes(m_control, map());
  const XKeyboardMap before = map();
  ASSERT_EQ(before.empty_codes().size(), 2u);
  // 100 ms a key: four keys between two remaps take it 400 ms, past a
  // fixed wait of a quarter second.
  const std::string text = distinct_cjk(24);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TypingTarget target({"--key-ms", "100"});
    ASSERT_TRUE(target.ready());
    XSetInputFocus(m_control, c.focus, RevertToPointerRoot, CurrentTime);
    XWarpPointer(m_control, None, DefaultRootWindow(m_control), 0, 0, 0, 0, 100, 30);
    XSync(m_control, False);
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_TRUE(target.clear());
      const ToolRun run = type_text(text);
      ASSERT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
      EXPECT_EQ(target.text(), text);
      EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
    }
  }
}

TEST_F(TypingToolOnX, AProgramThatIsSlowButAnswersIsTypedIntoToTheEnd) {
  // 20 ms a key: 400 keys take the program 8 s, past the tool's own ping
  // limit, had they all been queued before one ping. Letters the map holds
  // need no lent keycode, so no remap waits for the program between them:
  // only the pings of the pacing keep it from falling behind.
  constexpr size_t KEYS = 400;
  constexpr auto KEY_TIME = 20ms;
  static_assert(KEY_TIME * KEYS > ruzo::input_tool::PING_LIMIT);
  TypingTarget target({"--key-ms", std::to_string(KEY_TIME.count())});
  ASSERT_TRUE(target.ready());
  const XKeyboardMap before = map();
  std::string text;
  for (size_t i = 0; i < KEYS; ++i) {
    const char letter = static_cast<char>('a' + i % 26);
    if (i < 26) {
      ASSERT_NE(XKeysymToKeycode(m_control, static_cast<KeySym>(letter)), 0) << letter;
    }
    text += letter;
  }
  const ToolRun run = run_tool({"-w", "1", "-d", EXACT_LIMIT_MS, type_word(text)});
  ASSERT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
  EXPECT_EQ(target.text(), text);
  EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
}

TEST_F(TypingToolOnX, ATerminalStoppedMidTextGetsTheExactTextOrAnError) {
  const std::string text = MIXED_TEXT + "\n";
  const XKeyboardMap before = map();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Xterm term(m_control, "stopped-" + std::to_string(round));
    ASSERT_TRUE(term.ready()) << "xterm did not start its shell";
    platform::Child tool =
        start_tool({"-w", "1", "-d", EXACT_LIMIT_MS, "-p", EXACT_PING_LIMIT_MS, type_word(text)});
    // The pause is the scenario, not a wait for something to happen.
    std::this_thread::sleep_for(600ms);
    ::kill(term.pid(), SIGSTOP);
    ASSERT_TRUE(stopped(term.pid())) << "xterm did not stop";
    std::this_thread::sleep_for(1500ms);
    ::kill(term.pid(), SIGCONT);
    const ToolRun run = finish_tool(tool);
    if (run.status.success()) {
      EXPECT_EQ(term.content_reaching(text.size()), text) << "ok, with a wrong text";
    } else {
      EXPECT_FALSE(run.err.empty()) << run.status.describe();
    }
    EXPECT_TRUE(only_empty_codes_differ(before, map())) << "a key the run did not lend changed";
  }
}

TEST_F(TypingToolOnX, ATerminalStoppedFromBeforeTheTextUntilLongAfterTheAnswerReadsItExactly) {
  const XKeyboardMap before = map();
  const size_t empty = before.empty_codes().size();
  // The second text fits in the empty keycodes the first one leaves, so no
  // run needs a keycode the first left lent.
  ASSERT_GE(empty, 16u) << "the map has too few empty keycodes for the case";
  std::string other;
  for (char32_t i = 0; i < 4; ++i) other += utf8(0x5E00 + i);
  const struct {
    const char* name;
    std::vector<std::string> texts;
  } cases[] = {
      {"one text", {distinct_cjk(12) + "\n"}},
      {"two texts back to back", {distinct_cjk(12) + "\n", other + "\n"}},
  };
  int tag = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Xterm term(m_control, "late-" + std::to_string(++tag));
    ASSERT_TRUE(term.ready()) << "xterm did not start its shell";
    ::kill(term.pid(), SIGSTOP);
    ASSERT_TRUE(stopped(term.pid())) << "xterm did not stop";
    std::string expected;
    for (const std::string& text : c.texts) {
      const ToolRun run = type_text(text);
      EXPECT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
      expected += text;
    }
    // The terminal reads its keys 8 s after the answer: the scenario, not
    // a wait for something to happen. Until then it has read nothing.
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(process_state(term.pid()), 'T') << "xterm went on before its time";
    ::kill(term.pid(), SIGCONT);
    EXPECT_EQ(term.content_reaching(expected.size()), expected)
        << "the terminal read its keys with their keycodes given back";
    EXPECT_TRUE(only_empty_codes_differ(before, map())) << "a key the runs did not lend changed";
    restore_map(before);
    drop_lend_record();
  }
}

TEST_F(TypingToolOnX, KeysThatWouldReachNoProgramAreRefusedBeforeTheFirst) {
  // Nothing on the display: with the focus on the root window or following
  // the pointer, the keys go to the bare root window; with none, nowhere.
  const Window root = DefaultRootWindow(m_control);
  XSelectInput(m_control, root, KeyPressMask | KeyReleaseMask);
  XWarpPointer(m_control, None, root, 0, 0, 0, 0, 100, 100);
  const XKeyboardMap before = map();
  const struct {
    const char* name;
    Window focus;
  } focuses[] = {
      {"focus on PointerRoot", PointerRoot},
      {"focus on the root window", root},
      {"focus on None", None},
  };
  const char* words[] = {"t:abc测试", "kp:return", "kd:shift"};
  for (const auto& f : focuses) {
    SCOPED_TRACE(f.name);
    XSetInputFocus(m_control, f.focus, RevertToNone, CurrentTime);
    XSync(m_control, False);
    for (const char* word : words) {
      SCOPED_TRACE(word);
      const ToolRun run = run_tool({"-d", EXACT_LIMIT_MS, word});
      EXPECT_EQ(run.status.code, 1) << run.status.describe();
      EXPECT_EQ(run.err, "no window takes the keyboard input\n");
      XSync(m_control, False);
      XEvent event{};
      EXPECT_FALSE(XCheckMaskEvent(m_control, KeyPressMask | KeyReleaseMask, &event))
          << "a key reached the root window";
      EXPECT_TRUE(map() == before);
    }
  }
}

TEST_F(TypingToolOnX, RunsInARowLeaveNoRecordAndTheMapAsFound) {
  // Each run draws a new 32-bit mark; half of them are at or above 2^31,
  // which Xlib reads back sign-extended.
  const XKeyboardMap before = map();
  const std::string text = "测试文字输入法";
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy" : "idle");
    TypingTarget target(busy ? std::vector<std::string>{"--busy"} : std::vector<std::string>{});
    ASSERT_TRUE(target.ready());
    for (int round = 1; round <= 15; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_TRUE(target.clear());
      const ToolRun run = type_text(text);
      ASSERT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
      EXPECT_EQ(target.text(), text);
      EXPECT_TRUE(lend_record().empty()) << "the run left entries of its own on the record";
      EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
    }
  }
}

TEST_F(TypingToolOnX, ARunEndedAnyWayItCanSeeLeavesNoEntryWithoutAHold) {
  // A run whose program answered its last ping leaves nothing; a stopped
  // run leaves what it lent held (the busy program may not have read the
  // keys), never an entry with no hold.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    // Sent once the run has lent a keycode; 0 for none.
    int signo;
    bool stopped;
  } cases[] = {
      {"its time limit", {"-w", "1", "-d", "600", type_word(distinct_cjk(300))}, 0, true},
      {"an error after typing", {"-w", "1", type_word("测试"), "kp:no-such-key"}, 0, false},
      {"SIGTERM", {"-w", "1", type_word(distinct_cjk(300))}, SIGTERM, true},
      {"SIGINT", {"-w", "1", type_word(distinct_cjk(300))}, SIGINT, true},
      {"SIGHUP", {"-w", "1", type_word(distinct_cjk(300))}, SIGHUP, true},
  };
  const XKeyboardMap before = map();
  TypingTarget busy({"--busy"});
  ASSERT_TRUE(busy.ready());
  for (const auto& c : cases) {
    // Two rounds each: half the runs draw a mark at or above 2^31.
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      platform::Child tool = start_tool(c.arguments);
      if (c.signo != 0) {
        ASSERT_TRUE(map_changes_from(before)) << "the run lent no keycode";
        ::kill(tool.id(), c.signo);
      }
      const ToolRun run = finish_tool(tool);
      EXPECT_EQ(run.status.code, 1) << run.status.describe() << ": " << run.err;
      const std::vector<unsigned long> record = lend_record();
      if (c.stopped) {
        EXPECT_EQ(entries_without_hold(record), 0u) << "the run left entries with no hold";
        EXPECT_TRUE(only_empty_codes_differ(before, map())) << "a key the run did not lend changed";
        if (c.signo != 0) {
          EXPECT_FALSE(record.empty()) << "the run left no keycode held";
        }
      } else {
        EXPECT_TRUE(record.empty()) << "the run left entries of its own on the record";
        EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
      }
      restore_map(before);
      drop_lend_record();
    }
  }
}

TEST_F(TypingToolOnX, KeycodesAKilledRunLentAndALayoutChangedSinceAreLeftAlone) {
  const XKeyboardMap before = map();
  XKeyboardMap changed;
  {
    TypingTarget busy({"--busy"});
    ASSERT_TRUE(busy.ready());
    // Eight of the spare keycodes lent, for long enough to be killed
    // half-way.
    std::string text;
    for (int repeat = 0; repeat < 60; ++repeat) text += distinct_cjk(8);
    platform::Child tool = start_tool({"-w", "1", type_word(text)});
    ASSERT_TRUE(map_changes_from(before)) << "the run lent no keycode";
    ::kill(tool.id(), SIGKILL);
    (void)finish_tool(tool);
    // A layout switch puts its own keys on the keycodes the run had lent.
    const XKeyboardMap left = map();
    KeySym next = XK_F13;
    for (int code = before.min_code; code < before.min_code + 256; ++code) {
      if (left.at(static_cast<unsigned>(code), 0) == before.at(static_cast<unsigned>(code), 0)) {
        continue;
      }
      KeySym layout[1] = {next++};
      XChangeKeyboardMapping(m_control, code, 1, layout, 1);
    }
    XSync(m_control, False);
    ASSERT_GT(next, XK_F13) << "no keycode was left lent";
    changed = map();
  }
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  const ToolRun run = type_text("测试");
  EXPECT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
  EXPECT_EQ(target.text(), "测试");
  EXPECT_TRUE(map() == changed) << "the run changed keys the layout had put in place";
  restore_map(before);
  drop_lend_record();
}

TEST_F(TypingToolOnX, KeycodesAKilledRunLentComeBackWithNoLaterRunNeedingThem) {
  // Whoever first sees the killed run gone writes the hold it could not,
  // leaves the keycodes lent for a client that may still read them, and
  // the waiter gives them back: the bridge's hand-on run, or a later run
  // that needs no lent keycode.
  const struct {
    const char* name;
    std::vector<std::string> settler;
  } cases[] = {
      {"the hand-on run", {"--hand-on-lent"}},
      {"a later run of text the map holds", {"-w", "1", "-d", EXACT_LIMIT_MS, "t:next"}},
  };
  const XKeyboardMap before = map();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The killed run's receiver stays: keycodes lent for a program that
    // has gone come back at once.
    TypingTarget busy({"--busy"});
    ASSERT_TRUE(busy.ready());
    {
      platform::Child tool = start_tool({"-w", "1", type_word(distinct_cjk(500))});
      ASSERT_TRUE(map_changes_from(before)) << "the run lent no keycode";
      ::kill(tool.id(), SIGKILL);
      (void)finish_tool(tool);
    }
    ASSERT_GT(entries_without_hold(lend_record()), 0u) << "the killed run left no entry";
    TypingTarget target;
    ASSERT_TRUE(target.ready());
    const ToolRun settler = run_tool(c.settler);
    ASSERT_TRUE(settler.status.success()) << settler.status.describe() << ": " << settler.err;
    const std::vector<unsigned long> held = lend_record();
    EXPECT_FALSE(held.empty()) << "the keycodes were taken back at once";
    EXPECT_EQ(entries_without_hold(held), 0u) << "an entry was left with no hold";
    EXPECT_TRUE(only_empty_codes_differ(before, map())) << "a key the run did not lend changed";
    const auto deadline = Clock::now() + ruzo::input_tool::GIVE_BACK_WAIT + 30s;
    while (!(map() == before) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(map() == before) << "the keycodes the killed run lent stayed lent";
    EXPECT_TRUE(lend_record().empty()) << "the record still names keycodes";
    restore_map(before);
    drop_lend_record();
  }
}

TEST_F(TypingToolOnX, AForgedRecordChangesNoRealKeyAndHoldsNoClientUp) {
  const XKeyboardMap before = map();
  // Entries for owners that do not exist: for Return, a, Escape, Shift
  // and space (as nothing, and as what each key holds), for keycode 300
  // (44 in a byte), and then for every key, as it holds its first symbol
  // on two levels, until there are 20,000.
  std::vector<unsigned long> items;
  unsigned long owner = 0x3f00000;
  const auto add = [&](unsigned long code, unsigned long sym) {
    items.insert(items.end(), {owner++, 0x80000000UL | (owner & 0xffff), code, sym, 0});
  };
  for (const unsigned code : {36u, 38u, 9u, 50u, 65u}) {
    add(code, NoSymbol);
    add(code, before.at(code, 0));
  }
  add(300, NoSymbol);
  add(300, before.at(44, 0));
  // A record of type CARDINAL, as the tool wrote before entries named
  // their receiver, and as it still reads one.
  constexpr size_t ITEMS = ruzo::testing::LEND_UNNAMED_ENTRY_ITEMS * 20000;
  while (items.size() < ITEMS) {
    for (int code = before.min_code; code < before.min_code + 248 && items.size() < ITEMS; ++code) {
      const KeySym sym = before.at(static_cast<unsigned>(code), 0);
      if (sym != NoSymbol) add(static_cast<unsigned long>(code), sym);
    }
  }
  write_lend_record(items);

  TypingTarget target;
  ASSERT_TRUE(target.ready());
  // Another client asks the server one thing after another while the run
  // settles the record: a server grab holds it up.
  Display* other = XOpenDisplay(m_xvfb.display().c_str());
  ASSERT_NE(other, nullptr);
  std::atomic<bool> done{false};
  Clock::duration longest{};
  std::thread asking([&] {
    auto last = Clock::now();
    while (!done) {
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(other, &focus, &revert);
      const auto now = Clock::now();
      longest = std::max(longest, now - last);
      last = now;
    }
  });
  const ToolRun run = type_text("测试");
  done = true;
  asking.join();
  XCloseDisplay(other);

  EXPECT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
  EXPECT_EQ(target.text(), "测试");
  EXPECT_TRUE(map() == before) << "the run changed keys it had not lent";
  RecordProperty(
      "longest_answer_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
  // A short grab is a few requests; settling 20,000 entries under one
  // held every client for seconds.
  EXPECT_LT(longest, 1500ms)
      << "another client waited "
      << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
      << " ms for one answer";
  restore_map(before);
  drop_lend_record();
}

// Holds a modifier (Shift unless told) down from an X client of the
// test's own until the object goes.
class ModifierHeld : public ruzo::testing::HeldKey {
 public:
  explicit ModifierHeld(Display* control, const std::string& name = "shift",
                        unsigned mask = ShiftMask)
      : HeldKey(control, name, mask) {}
};

TEST_F(TypingToolOnX, TwoRunsAtOnceOrAHeldShiftKeepEachTextWholeAndInOrder) {
  // Two texts with characters the map holds (capitals among them) and
  // twelve each it does not, so both runs find spare keycodes at once.
  std::string first = "Alpha ";
  std::string second = "bravo ";
  for (int repeat = 0; repeat < 5; ++repeat) {
    first += distinct_cjk(12);
    for (char32_t i = 0; i < 12; ++i) second += utf8(0x5E00 + i);
  }
  first += " Zulu";
  second += " Yankee";
  const XKeyboardMap before = map();
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  int refused = 0;
  for (const bool shift : {false, true}) {
    SCOPED_TRACE(shift ? "Shift held by another client" : "two runs at once");
    for (int round = 1; round <= 20; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::optional<ModifierHeld> held;
      if (shift) {
        held.emplace(m_control);
        ASSERT_TRUE(held->down()) << "Shift did not go down";
      }
      ASSERT_TRUE(target.clear());
      platform::Child one = start_tool(
          {"-w", "1", "-d", EXACT_LIMIT_MS, "-p", EXACT_PING_LIMIT_MS, type_word(first)});
      platform::Child two = start_tool(
          {"-w", "1", "-d", EXACT_LIMIT_MS, "-p", EXACT_PING_LIMIT_MS, type_word(second)});
      const ToolRun first_run = finish_tool(one);
      const ToolRun second_run = finish_tool(two);
      const auto got = target.text();
      ASSERT_TRUE(got);
      // Each text is in the field whole and in order, or its run failed
      // and none of it is there.
      std::vector<std::string> allowed;
      refused += (first_run.status.success() ? 0 : 1) + (second_run.status.success() ? 0 : 1);
      if (first_run.status.success() && second_run.status.success()) {
        allowed = {first + second, second + first};
      } else if (first_run.status.success()) {
        allowed = {first};
      } else if (second_run.status.success()) {
        allowed = {second};
      } else {
        allowed = {""};
      }
      EXPECT_NE(std::ranges::find(allowed, *got), allowed.end())
          << "got \"" << *got << "\"; first run: " << first_run.err
          << "; second run: " << second_run.err;
      if (shift) {
        EXPECT_TRUE(held->down()) << "a run released the Shift another client held";
      }
    }
  }
  RecordProperty("refused_runs", refused);
  EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
}

// A receiver that takes no ping, started afresh for each round: xterm
// running `cat` into a file, or the bare Xlib window.
class NoPingReceiver {
 public:
  NoPingReceiver(Display* control, bool terminal, const std::string& tag) {
    if (terminal) {
      m_term.emplace(control, tag);
    } else {
      m_bare.emplace(std::vector<std::string>{}, "bare_target");
    }
  }

  bool ready() const { return m_term ? m_term->ready() : m_bare->ready(); }
  pid_t pid() const { return m_term ? m_term->pid() : m_bare->pid(); }

  std::string text_reaching(size_t size) {
    if (m_term) return m_term->content_reaching(size);
    return m_bare->text_reaching(size).value_or("(no answer)");
  }

 private:
  std::optional<Xterm> m_term;
  std::optional<TypingTarget> m_bare;
};

// Whether server time `a` comes before `b` on the server's 32-bit clock.
bool server_time_before(Time a, Time b) {
  const unsigned long ahead = (b - a) & 0xFFFFFFFFUL;
  return ahead != 0 && ahead < 0x80000000UL;
}

// One entry of the lend record: the keycode, the keysym its run wrote, and
// the server times from which another run may lend it anew and at which it
// goes back (0 while it has no hold). An entry stays the same entry while
// its times are renewed, as they are while its receiver is stopped.
struct SeenEntry {
  unsigned long code = 0;
  unsigned long sym = 0;
  Time reuse_from = 0;
  Time give_back_at = 0;
  bool operator==(const SeenEntry& other) const { return code == other.code && sym == other.sym; }
};

// The record's entries by run: owner window and mark, since a window id
// comes back for the next client.
using RecordSeen = std::map<std::pair<unsigned long, unsigned long>, std::vector<SeenEntry>>;

RecordSeen record_seen(Display* display) {
  const std::vector<unsigned long> items =
      ruzo::testing::root_items(display, "_RUZO_INPUT_LENT_KEYCODES");
  RecordSeen seen;
  for (size_t i = 0; i + ruzo::testing::LEND_ENTRY_ITEMS <= items.size();
       i += ruzo::testing::LEND_ENTRY_ITEMS) {
    seen[{items[i], items[i + 1]}].push_back(
        SeenEntry{items[i + 2], items[i + 3], items[i + ruzo::testing::LEND_REUSE_ITEM],
                  items[i + ruzo::testing::LEND_GIVE_BACK_ITEM]});
  }
  return seen;
}

// The entries of the runs on `after` that are not on `before`.
std::vector<SeenEntry> entries_of_new_runs(const RecordSeen& before, const RecordSeen& after) {
  std::vector<SeenEntry> entries;
  for (const auto& [owner, run] : after) {
    if (!before.contains(owner)) entries.insert(entries.end(), run.begin(), run.end());
  }
  return entries;
}

// Whether `run`'s entries are all still on the record as they were.
bool still_on_record(const RecordSeen& record, const std::vector<SeenEntry>& run) {
  return std::ranges::all_of(run, [&](const SeenEntry& entry) {
    return std::ranges::any_of(record, [&](const auto& owned) {
      return std::ranges::find(owned.second, entry) != owned.second.end();
    });
  });
}

std::string describe(const std::vector<SeenEntry>& entries) {
  std::ostringstream out;
  for (const SeenEntry& entry : entries) {
    out << " [keycode " << entry.code << " keysym 0x" << std::hex << entry.sym << std::dec
        << " reuse from " << entry.reuse_from << " give back at " << entry.give_back_at << "]";
  }
  return out.str();
}

TEST_F(TypingToolOnX, TextsInARowIntoAProgramWithoutPingArriveWholeAndInOrder) {
  // Twelve characters the map lacks, so the run's one stretch is its last
  // and its keycodes stay lent after it, and what follows: nothing, text
  // the map holds, four other characters it lacks (which fit in the empty
  // keycodes the first run leaves), or twelve (which do not).
  const std::string first = distinct_cjk(12) + "\n";
  std::string few;
  for (char32_t i = 0; i < 4; ++i) few += utf8(0x5E00 + i);
  std::string many;
  for (char32_t i = 0; i < 12; ++i) many += utf8(0x5F00 + i);
  // When a receiver that was stopped before the first run goes on.
  enum class GoesOn {
    // Never stopped.
    Running,
    // Once the first run's keycodes are on the record with their hold,
    // before the second run starts: it has the first run's catch-up to
    // read its keys before a run may lend them anew.
    OnceHeld,
    // Once the second run has ended and the first run's catch-up has
    // passed: it reads every key late, with the map as it is then.
    Late,
  };
  const struct {
    const char* name;
    bool terminal;
    GoesOn goes_on;
    std::string second;
    // The second run needs more keycodes than the first left empty, so it
    // takes some of the first run's once their catch-up has passed.
    bool reuses;
  } cases[] = {
      {"xterm, stopped, one text", true, GoesOn::Late, "", false},
      {"xterm, stopped, then text the map holds", true, GoesOn::Late, "next\n", false},
      {"xterm, stopped, then a few lent characters", true, GoesOn::Late, few + "\n", false},
      {"xterm, stopped until held, then many lent characters", true, GoesOn::OnceHeld, many + "\n",
       true},
      {"xterm, running, then text the map holds", true, GoesOn::Running, "next\n", false},
      {"xterm, running, then many lent characters", true, GoesOn::Running, many + "\n", true},
      {"bare window, stopped, one text", false, GoesOn::Late, "", false},
      {"bare window, stopped, then text the map holds", false, GoesOn::Late, "next\n", false},
      {"bare window, stopped, then a few lent characters", false, GoesOn::Late, few + "\n", false},
      {"bare window, stopped until held, then many lent characters", false, GoesOn::OnceHeld,
       many + "\n", true},
      {"bare window, running, then text the map holds", false, GoesOn::Running, "next\n", false},
  };
  const XKeyboardMap before = map();
  // Each round starts from this map: the second run (one keycode claimed
  // at its turn, then one a character) fits beside the first run's twelve,
  // or does not.
  const size_t empty = before.empty_codes().size();
  ASSERT_GE(empty, 12 + 1 + 4u) << "the map has too few empty keycodes for a few characters";
  ASSERT_LT(empty, 12 + 12u) << "the map has so many empty keycodes that nothing is lent anew";
  int tag = 0;
  for (const auto& c : cases) {
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      restore_map(before);
      drop_lend_record();
      NoPingReceiver receiver(m_control, c.terminal, "row-" + std::to_string(++tag));
      ASSERT_TRUE(receiver.ready()) << "the receiver did not start";
      if (c.goes_on != GoesOn::Running) {
        ::kill(receiver.pid(), SIGSTOP);
        ASSERT_TRUE(stopped(receiver.pid())) << "the receiver did not stop";
      }
      const ToolRun one = type_text(first);
      ASSERT_TRUE(one.status.success()) << one.status.describe() << ": " << one.err;
      const Time first_ended = ruzo::testing::x_server_time(m_control);
      // The case: the first run's keycodes on the record, each with its
      // hold, before anything follows.
      const std::vector<SeenEntry> lent = entries_of_new_runs({}, record_seen(m_control));
      ASSERT_EQ(lent.size(), 12u)
          << "the first run did not leave its twelve keycodes on the record:" << describe(lent);
      const auto has_hold = [](const SeenEntry& entry) {
        return entry.sym != NoSymbol && entry.reuse_from != 0 && entry.give_back_at != 0;
      };
      ASSERT_TRUE(std::ranges::all_of(lent, has_hold))
          << "the first run left keycodes lent with no hold:" << describe(lent);
      if (c.goes_on == GoesOn::OnceHeld) ::kill(receiver.pid(), SIGCONT);
      if (!c.second.empty()) {
        // The second run is held at its turn (it has settled the record
        // and claimed its first keycode) until the record is checked.
        platform::Command command((ruzo::testing::test_binary_dir() / "cliclick").string());
        command
            .args({"-n", "-w", "1", "-d", EXACT_LIMIT_MS, "-p", EXACT_PING_LIMIT_MS,
                   type_word(c.second)})
            .stdin_mode(platform::StdioMode::Pipe)
            .stdout_mode(platform::StdioMode::Pipe)
            .stderr_mode(platform::StdioMode::Pipe);
        auto next = platform::spawn(command);
        ASSERT_TRUE(next) << next.error();
        LineReader notices(next->stdout_fd());
        const std::optional<std::string> turn = notices.next(RUN_END_LIMIT);
        // The turn names the run's receiver.
        if (!turn || !turn->starts_with("turn 0x")) {
          next->close_stdin();
          const ToolRun failed = finish_tool(*next);
          FAIL() << "the second run did not take its turn: it said " << turn.value_or("nothing")
                 << "; " << failed.status.describe() << ": " << failed.err;
        }
        const bool held_at_turn = still_on_record(record_seen(m_control), lent);
        const std::string go = "go\n";
        EXPECT_EQ(::write(next->stdin_fd(), go.data(), go.size()), static_cast<ssize_t>(go.size()));
        next->close_stdin();
        const ToolRun two = finish_tool(*next);
        ASSERT_TRUE(held_at_turn)
            << "the first run's keycodes were no longer held when the second run took its turn";
        EXPECT_TRUE(two.status.success()) << two.status.describe() << ": " << two.err;
      }
      if (c.goes_on == GoesOn::Late) {
        // Past the first run's catch-up the keycodes may be lent anew, but
        // no run needed them: they stay as the first run left them until
        // their give-back time.
        // The catch-up the first run left is its hold's reuse time less
        // the hold's start, which lies GIVE_BACK_WAIT before its give-back
        // time; counted from the run's end, as a hold kept for a stopped
        // program counts from the end of the stopped hold.
        const auto reuse_passed = [&] {
          const Time now = ruzo::testing::x_server_time(m_control);
          const auto wait = static_cast<Time>(
              std::chrono::milliseconds(ruzo::input_tool::GIVE_BACK_WAIT).count());
          return std::ranges::none_of(lent, [&](const SeenEntry& entry) {
            const Time owed = (entry.reuse_from - entry.give_back_at + wait) & 0xFFFFFFFFUL;
            return server_time_before(now, (first_ended + owed) & 0xFFFFFFFFUL);
          });
        };
        ASSERT_TRUE(ruzo::testing::wait_until(reuse_passed, 60s))
            << "the server's clock did not pass the first run's catch-up:" << describe(lent);
        EXPECT_EQ(process_state(receiver.pid()), 'T') << "the receiver went on before its time";
      }
      if (c.goes_on == GoesOn::Late) ::kill(receiver.pid(), SIGCONT);
      const std::string expected = first + c.second;
      EXPECT_EQ(receiver.text_reaching(expected.size()), expected);
      // Once the receiver has read its keys.
      const RecordSeen at_reading = record_seen(m_control);
      if (c.reuses) {
        // What these rows are for: the second run lent some of the first
        // run's keycodes anew (once their catch-up had passed).
        EXPECT_FALSE(still_on_record(at_reading, lent))
            << "the second run took none of the first run's keycodes; the record held"
            << describe(entries_of_new_runs({}, at_reading));
      } else {
        EXPECT_TRUE(still_on_record(at_reading, lent))
            << "the first run's keycodes were given back or lent anew before its receiver read "
               "them; the first run left"
            << describe(lent) << ", the record then held"
            << describe(entries_of_new_runs({}, at_reading));
      }
      EXPECT_TRUE(only_empty_codes_differ(before, map())) << "a key the runs did not lend changed";
    }
  }
  // What the last round left comes back by its give-back time.
  ASSERT_TRUE(ruzo::testing::lend_holds_pass(m_control, 90s)) << "the lent keycodes stay held";
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  const ToolRun end = type_text("end");
  ASSERT_TRUE(end.status.success()) << end.status.describe() << ": " << end.err;
  EXPECT_EQ(target.text(), "end");
  EXPECT_TRUE(map() == before)
      << "the keycodes left lent were not taken back after their give-back time";
}

// A run as the bridge makes it, with both output streams read to their
// end as the bridge reads them: whatever the run leaves behind must not
// keep them open.
ToolRun type_reading_output_to_its_end(const std::string& text) {
  platform::Command command((ruzo::testing::test_binary_dir() / "cliclick").string());
  command.args({"-w", "1", "-d", EXACT_LIMIT_MS, "-p", EXACT_PING_LIMIT_MS, type_word(text)})
      .stdin_mode(platform::StdioMode::Null)
      .stdout_mode(platform::StdioMode::Pipe)
      .stderr_mode(platform::StdioMode::Pipe);
  auto child = platform::spawn(command);
  ToolRun run;
  run.status.code = -1;
  if (!child) {
    run.err = child.error();
    return run;
  }
  pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {child->stderr_fd(), POLLIN, 0}};
  const auto deadline = Clock::now() + RUN_END_LIMIT;
  int open = 2;
  while (open > 0 && Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(fds, 2, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
    for (pollfd& fd : fds) {
      if (fd.fd < 0 || fd.revents == 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(fd.fd, chunk, sizeof chunk);
      if (got > 0 && fd.fd == child->stderr_fd()) run.err.append(chunk, static_cast<size_t>(got));
      if (got <= 0) {
        fd.fd = -1;
        --open;
      }
    }
  }
  auto ended = child->wait_for(RUN_END_LIMIT);
  if (open > 0 || !ended || !*ended) {
    (void)child->kill();
    (void)child->wait();
    run.err += open > 0 ? "the run's output did not end" : "the tool did not end within its limit";
    return run;
  }
  run.status = **ended;
  return run;
}

TEST_F(TypingToolOnX, KeycodesLeftLentForAProgramWithoutPingComeBackWhenTheirHoldEnds) {
  // Twelve characters the map lacks, left lent for the receiver's
  // catch-up, and no run after them.
  const std::string first = distinct_cjk(12) + "\n";
  std::string other;
  for (char32_t i = 0; i < 12; ++i) other += utf8(0x5E00 + i);
  other += "\n";
  const struct {
    const char* name;
    bool terminal;
    std::vector<std::string> texts;
  } cases[] = {
      {"xterm, one text", true, {first}},
      {"xterm, two texts in a row", true, {first, other}},
      {"bare window, one text", false, {first}},
  };
  const XKeyboardMap before = map();
  int tag = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NoPingReceiver receiver(m_control, c.terminal, "back-" + std::to_string(++tag));
    ASSERT_TRUE(receiver.ready()) << "the receiver did not start";
    std::string expected;
    for (const std::string& text : c.texts) {
      const ToolRun run = type_reading_output_to_its_end(text);
      ASSERT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
      expected += text;
    }
    EXPECT_EQ(receiver.text_reaching(expected.size()), expected);
    // The hold is GIVE_BACK_WAIT; the deadline only bounds a map that
    // never comes back.
    const auto deadline = Clock::now() + ruzo::input_tool::GIVE_BACK_WAIT + 30s;
    while (!(map() == before) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(map() == before) << "the keycodes left lent stayed lent with no later run";
    EXPECT_TRUE(lend_record().empty()) << "the record still names keycodes";
    // The waiter has gone once its work is done.
    while (!ruzo::testing::root_items(m_control, ruzo::testing::waiter_name().c_str()).empty() &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(ruzo::testing::root_items(m_control, ruzo::testing::waiter_name().c_str()).empty())
        << "a waiter is still named on the root window";
    restore_map(before);
    drop_lend_record();
  }
}

constexpr const char* LENT_RECORD = "_RUZO_INPUT_LENT_KEYCODES";
constexpr const char* TYPIST_TURN = "_RUZO_INPUT_TYPIST";

TEST_F(TypingToolOnX, ATurnForgedOnTheRootWindowHoldsNoRunUp) {
  // The turn names the root window, with the mark the root window seems to
  // carry: the record's first item, an entry of its own.
  const Window root = DefaultRootWindow(m_control);
  const XKeyboardMap before = map();
  const std::vector<KeyCode> spare = before.empty_codes();
  ASSERT_FALSE(spare.empty());
  ruzo::testing::write_root_items(m_control, LENT_RECORD, {root, root, spare.front(), 0, 0});
  ruzo::testing::write_root_items(m_control, TYPIST_TURN,
                                  {root, root, ruzo::testing::x_server_time(m_control)});
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(target.clear());
    const ToolRun run = type_text("测试");
    ASSERT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
    EXPECT_EQ(target.text(), "测试");
  }
  EXPECT_TRUE(map() == before);
}

TEST_F(TypingToolOnX, ATurnTamperedWithMidRunLetsNoSecondRunInterleave) {
  const struct {
    const char* name;
    // Done to the turn and the record while the first run types; answers
    // false when it could not be done.
    std::function<bool(Display*)> tamper;
  } cases[] = {
      {"turn overwritten with a window that does not exist",
       [](Display* control) {
         ruzo::testing::write_root_items(control, TYPIST_TURN,
                                         {0x7FFF0001UL, 42, ruzo::testing::x_server_time(control)});
         return true;
       }},
      {"turn deleted",
       [](Display* control) {
         XDeleteProperty(control, DefaultRootWindow(control),
                         XInternAtom(control, TYPIST_TURN, False));
         XSync(control, False);
         return true;
       }},
      {"the live run's mark deleted",
       [](Display* control) {
         const std::vector<unsigned long> turn = ruzo::testing::root_items(control, TYPIST_TURN);
         if (turn.empty()) return false;
         XDeleteProperty(control, static_cast<Window>(turn[0]),
                         XInternAtom(control, LENT_RECORD, False));
         XSync(control, False);
         return true;
       }},
  };
  // The busy program makes the first run last a few seconds; it needs four
  // spare keycodes, so the second run finds spare ones of its own.
  std::string first;
  for (int repeat = 0; repeat < 10; ++repeat) first += "alpha " + distinct_cjk(4);
  std::string second;
  for (char32_t i = 0; i < 20; ++i) second += utf8(0x5E00 + i);
  const XKeyboardMap before = map();
  TypingTarget target({"--busy"});
  ASSERT_TRUE(target.ready());
  for (const auto& c : cases) {
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      ASSERT_TRUE(target.clear());
      platform::Child one = start_tool(
          {"-w", "1", "-d", EXACT_LIMIT_MS, "-p", EXACT_PING_LIMIT_MS, type_word(first)});
      ASSERT_TRUE(map_changes_from(before)) << "the first run lent no keycode";
      ASSERT_TRUE(c.tamper(m_control)) << "the first run had no turn";
      platform::Child two = start_tool(
          {"-w", "1", "-d", EXACT_LIMIT_MS, "-p", EXACT_PING_LIMIT_MS, type_word(second)});
      const ToolRun first_run = finish_tool(one);
      const ToolRun second_run = finish_tool(two);
      ASSERT_TRUE(first_run.status.success()) << first_run.err;
      const auto got = target.text();
      ASSERT_TRUE(got);
      // The second run follows the first, or waited past its limit for the
      // turn and typed nothing.
      if (second_run.status.success()) {
        EXPECT_EQ(*got, first + second);
      } else {
        EXPECT_EQ(second_run.err,
                  "another typing run kept the keyboard for 8 s; nothing was typed\n");
        EXPECT_EQ(*got, first);
      }
      EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
    }
  }
}

// The key presses X delivers to a program's window, modifier keys aside,
// as a client of the test's own that selects them beside the program sees
// them: on the top-level and every window inside it, since X delivers a
// key to the innermost window under the pointer that selects it; as input
// extension events, since a toolkit that takes those gets the only copy.
class KeyPresses {
 public:
  struct Press {
    unsigned keycode = 0;
    unsigned modifiers = 0;
  };

  KeyPresses(Display* control, Window top) : m_control(control) {
    int event = 0;
    int error = 0;
    int major = 2;
    int minor = 0;
    m_usable = XQueryExtension(m_control, "XInputExtension", &m_opcode, &event, &error) &&
               XIQueryVersion(m_control, &major, &minor) == Success;
    if (!m_usable) return;
    watch(top);
    // Presses an earlier watch left unread are not this one's.
    XSync(m_control, False);
    XEvent pending{};
    while (XCheckIfEvent(m_control, &pending, &KeyPresses::key_press,
                         reinterpret_cast<XPointer>(this))) {
    }
  }

  bool usable() const { return m_usable; }

  // Every press delivered so far.
  const std::vector<Press>& seen() {
    XSync(m_control, False);
    XEvent event{};
    while (XCheckIfEvent(m_control, &event, &KeyPresses::key_press,
                         reinterpret_cast<XPointer>(this))) {
      if (!XGetEventData(m_control, &event.xcookie)) continue;
      const auto* key = static_cast<const XIDeviceEvent*>(event.xcookie.data);
      const bool mine = std::ranges::find(m_windows, key->event) != m_windows.end();
      const auto keycode = static_cast<KeyCode>(key->detail);
      if (mine && !IsModifierKey(XkbKeycodeToKeysym(m_control, keycode, 0, 0))) {
        m_seen.push_back(Press{keycode, static_cast<unsigned>(key->mods.effective)});
      }
      XFreeEventData(m_control, &event.xcookie);
    }
    return m_seen;
  }

  // Waits until `count` presses have been delivered.
  bool reach(size_t count) {
    const auto deadline = Clock::now() + 60s;
    while (seen().size() < count) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

 private:
  void watch(Window window) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(m_control, window, &mask, 1);
    m_windows.push_back(window);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(m_control, window, &root, &parent, &children, &count)) return;
    const std::vector<Window> inside(children, children + count);
    if (children != nullptr) XFree(children);
    for (Window child : inside) watch(child);
  }

  static Bool key_press(Display*, XEvent* event, XPointer self) {
    const auto* watcher = reinterpret_cast<const KeyPresses*>(self);
    return event->type == GenericEvent && event->xcookie.extension == watcher->m_opcode &&
           event->xcookie.evtype == XI_KeyPress;
  }

  Display* m_control;
  int m_opcode = 0;
  bool m_usable = false;
  std::vector<Window> m_windows;
  std::vector<Press> m_seen;
};

// The first `count` characters of a text of characters of three bytes.
std::string first_cjk(const std::string& text, size_t count) {
  return text.substr(0, std::min(text.size(), count * 3));
}

TEST_F(TypingToolOnX, AFocusThatMovesToAnotherProgramMidTextStopsTheRunThere) {
  enum class Move { PointerOntoTheOther, SetByAnotherClient, NewWindowUnderOpenbox, AfterLastKey };
  const struct {
    const char* name;
    Move move;
  } cases[] = {
      {"the pointer moves onto the other program, the focus following it",
       Move::PointerOntoTheOther},
      {"another client sets the focus on the other program", Move::SetByAnotherClient},
      {"a new window under openbox takes the focus", Move::NewWindowUnderOpenbox},
      // Its program answered the text by handing the focus on, say: every
      // key went where it was meant to.
      {"the focus moves after the last key went out", Move::AfterLastKey},
  };
  const std::string text = distinct_cjk(40);
  const XKeyboardMap before = map();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<WindowManager> manager;
    if (c.move == Move::NewWindowUnderOpenbox) {
      manager.emplace(m_control);
      ASSERT_TRUE(manager->managing()) << "openbox did not take the screen";
    }
    const std::vector<std::string> second_options = {"--title", "second program", "--at", "0,200"};
    std::optional<TypingTarget> second;
    if (c.move != Move::NewWindowUnderOpenbox) {
      second.emplace(second_options);
      ASSERT_TRUE(second->ready());
    }
    // Slow enough to be typed into for a while; the last one holds its
    // answer back for a while after the last key, so the run is still
    // waiting for it when the focus moves.
    std::vector<std::string> first_options = {"--title", "first program", "--at", "0,0"};
    if (c.move == Move::AfterLastKey) {
      first_options.insert(first_options.end(), {"--stall-at", "40", "--stall-ms", "3000"});
    } else {
      first_options.insert(first_options.end(), {"--key-ms", "100"});
    }
    TypingTarget first(first_options);
    ASSERT_TRUE(first.ready());
    if (c.move == Move::PointerOntoTheOther) {
      XSetInputFocus(m_control, PointerRoot, RevertToPointerRoot, CurrentTime);
      XWarpPointer(m_control, None, DefaultRootWindow(m_control), 0, 0, 0, 0, 100, 30);
    } else {
      XSetInputFocus(m_control, first.window(), RevertToPointerRoot, CurrentTime);
    }
    XSync(m_control, False);
    KeyPresses at_first(m_control, first.window());
    ASSERT_TRUE(at_first.usable()) << "the X server has no input extension";

    platform::Child tool =
        start_tool({"-w", "1", "-d", EXACT_LIMIT_MS, "-p", EXACT_PING_LIMIT_MS, type_word(text)});
    if (!at_first.reach(c.move == Move::AfterLastKey ? 40 : 5)) {
      const ToolRun run = finish_tool(tool);
      FAIL() << "the first program got too few keys; the run: " << run.status.describe() << ": "
             << run.err;
    }
    switch (c.move) {
      case Move::PointerOntoTheOther:
        XWarpPointer(m_control, None, DefaultRootWindow(m_control), 0, 0, 0, 0, 100, 230);
        break;
      case Move::SetByAnotherClient:
      case Move::AfterLastKey:
        XSetInputFocus(m_control, second->window(), RevertToPointerRoot, CurrentTime);
        break;
      case Move::NewWindowUnderOpenbox:
        // The first program is held still while the second starts, however
        // long that takes on a loaded machine: the run waits for its answer
        // to a ping meanwhile, and has keys left to type when it comes.
        ::kill(first.pid(), SIGSTOP);
        ASSERT_TRUE(stopped(first.pid())) << "the first program did not stop";
        // Ready once its entry has the focus.
        second.emplace(second_options);
        ::kill(first.pid(), SIGCONT);
        ASSERT_TRUE(second->ready());
        break;
    }
    XSync(m_control, False);
    const ToolRun run = finish_tool(tool);
    if (c.move == Move::AfterLastKey) {
      EXPECT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
      EXPECT_EQ(first.text(), text);
    } else {
      EXPECT_EQ(run.status.code, 1) << run.status.describe();
      std::smatch got;
      const bool says = std::regex_match(
          run.err, got,
          std::regex("the keyboard focus moved from \"first program\" \\(window 0x[0-9a-f]+\\) "
                     "to \"second program\" \\(window 0x[0-9a-f]+\\) after ([0-9]+) of 40 "
                     "characters; nothing more was typed\n"));
      EXPECT_TRUE(says) << run.err;
      if (says) {
        const size_t typed = std::stoul(got[1].str());
        EXPECT_LT(typed, 40u);
        // Every key the run says it typed went to the first program, in order.
        EXPECT_EQ(first.text(), first_cjk(text, typed));
      }
    }
    EXPECT_EQ(second->keys(), 0u) << "a key went to the other program";
    EXPECT_EQ(second->text(), "");
    EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
  }
}

TEST_F(TypingToolOnX, AModifierAnotherClientHoldsIsWaitedForOrTheRunIsRefused) {
  enum class When {
    HeldThroughout,
    LetGoDuringTheRun,
    PressedMidTextAndHeld,
    PressedMidTextAndLetGo,
  };
  const struct {
    const char* word;
    const char* name;
    unsigned mask;
    When when;
  } cases[] = {
      {"ctrl", "Ctrl", ControlMask, When::HeldThroughout},
      {"ctrl", "Ctrl", ControlMask, When::LetGoDuringTheRun},
      {"alt", "Alt", Mod1Mask, When::HeldThroughout},
      {"alt", "Alt", Mod1Mask, When::LetGoDuringTheRun},
      {"cmd", "Super", Mod4Mask, When::HeldThroughout},
      {"cmd", "Super", Mod4Mask, When::LetGoDuringTheRun},
      {"ctrl", "Ctrl", ControlMask, When::PressedMidTextAndHeld},
      {"ctrl", "Ctrl", ControlMask, When::PressedMidTextAndLetGo},
  };
  const std::string short_text = "abc测试 xyz";
  // A slow program: the run is still typing a while after its first keys.
  const std::string long_text = distinct_cjk(48);
  const XKeyboardMap before = map();
  TypingTarget target({"--key-ms", "100"});
  ASSERT_TRUE(target.ready());
  for (const auto& c : cases) {
    const bool mid_text =
        c.when == When::PressedMidTextAndHeld || c.when == When::PressedMidTextAndLetGo;
    const bool let_go = c.when == When::LetGoDuringTheRun || c.when == When::PressedMidTextAndLetGo;
    SCOPED_TRACE(std::string(c.name) + (mid_text ? ", pressed mid-text" : ", held first") +
                 (let_go ? ", let go during the run" : ", held to the end"));
    ASSERT_TRUE(target.clear());
    const std::string& text = mid_text ? long_text : short_text;
    std::optional<ModifierHeld> held;
    if (!mid_text) {
      held.emplace(m_control, c.word, c.mask);
      ASSERT_TRUE(held->down()) << c.name << " did not go down";
    }
    KeyPresses presses(m_control, target.window());
    ASSERT_TRUE(presses.usable()) << "the X server has no input extension";
    // A run refused while the modifier stays down ends at its own limit.
    platform::Child tool = start_tool({"-w", "1", "-d", let_go ? EXACT_LIMIT_MS : "12000", "-p",
                                       EXACT_PING_LIMIT_MS, type_word(text)});
    if (mid_text) {
      ASSERT_TRUE(presses.reach(5)) << "the program got too few keys";
      held.emplace(m_control, c.word, c.mask);
      ASSERT_TRUE(held->down()) << c.name << " did not go down";
    }
    if (let_go) {
      // The pause is the scenario: the modifier stays down a while, longer
      // than the run waits for the slow program's answer between two
      // bursts of keys.
      std::this_thread::sleep_for(2500ms);
      held.reset();
    }
    const ToolRun run = finish_tool(tool);
    if (let_go) {
      EXPECT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
      EXPECT_EQ(target.text(), text);
      EXPECT_FALSE(presses.seen().empty()) << "the watch saw none of the text's keys";
    } else if (!mid_text) {
      EXPECT_EQ(run.status.code, 1) << run.status.describe();
      EXPECT_EQ(run.err, std::string(c.name) +
                             " is held down (by the user or another program); nothing was typed\n");
      EXPECT_TRUE(presses.seen().empty()) << "a key went out";
      EXPECT_EQ(target.text(), "");
    } else {
      EXPECT_EQ(run.status.code, 1) << run.status.describe();
      std::smatch got;
      const bool says = std::regex_match(
          run.err, got,
          std::regex(std::string(c.name) +
                     " is held down \\(by the user or another program\\) after ([0-9]+) of 48 "
                     "characters; nothing more was typed\n"));
      EXPECT_TRUE(says) << run.err;
      if (says) {
        const size_t typed = std::stoul(got[1].str());
        EXPECT_EQ(presses.seen().size(), typed);
        EXPECT_EQ(target.text(), first_cjk(text, typed));
      }
    }
    for (const KeyPresses::Press& press : presses.seen()) {
      EXPECT_EQ(press.modifiers & c.mask, 0u) << "a key went out with " << c.name << " held";
    }
    EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
  }
}

// The modifier bit the keyboard map gives `sym`'s key, 0 for none.
unsigned modifier_bit_of(Display* display, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(display, sym);
  XModifierKeymap* modmap = XGetModifierMapping(display);
  unsigned bit = 0;
  for (int index = 0; index < 8 && bit == 0 && code != 0; ++index) {
    for (int k = 0; k < modmap->max_keypermod; ++k) {
      if (modmap->modifiermap[index * modmap->max_keypermod + k] == code) bit = 1U << index;
    }
  }
  XFreeModifiermap(modmap);
  return bit;
}

TEST_F(TypingToolOnX, NumLockLockedLeavesTheTextAsItIs) {
  const unsigned num_lock = modifier_bit_of(m_control, XK_Num_Lock);
  ASSERT_NE(num_lock, 0u) << "the keyboard map has no Num Lock modifier";
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  XkbLockModifiers(m_control, XkbUseCoreKbd, num_lock, num_lock);
  XSync(m_control, False);
  XkbStateRec state{};
  XkbGetState(m_control, XkbUseCoreKbd, &state);
  ASSERT_NE(state.locked_mods & num_lock, 0u) << "Num Lock did not lock";
  const std::string text = "abc测试 xyz";
  const ToolRun run = type_text(text);
  EXPECT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
  EXPECT_EQ(target.text(), text);
  XkbLockModifiers(m_control, XkbUseCoreKbd, num_lock, 0);
  XSync(m_control, False);
}

// The keyboard in its group 2 as long as the object lives: a Mode_switch
// key held down by an X client of the test's own, as a finger on it would.
class ModeSwitchHeld {
 public:
  explicit ModeSwitchHeld(Display* control)
      : m_control(control), m_presser(XOpenDisplay(DisplayString(control))) {
    if (m_presser == nullptr) return;
    m_code = XKeysymToKeycode(m_presser, XK_Mode_switch);
    if (m_code == 0) return;
    XTestFakeKeyEvent(m_presser, m_code, True, 0);
    XSync(m_presser, False);
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && group() != 1) std::this_thread::sleep_for(2ms);
  }
  ~ModeSwitchHeld() {
    if (m_presser == nullptr) return;
    if (m_code != 0) XTestFakeKeyEvent(m_presser, m_code, False, 0);
    XSync(m_presser, False);
    XCloseDisplay(m_presser);
  }
  ModeSwitchHeld(const ModeSwitchHeld&) = delete;
  ModeSwitchHeld& operator=(const ModeSwitchHeld&) = delete;

  // The group the keyboard's keys go out in now (0 for the first).
  int group() const {
    XkbStateRec state{};
    XkbGetState(m_control, XkbUseCoreKbd, &state);
    return state.group;
  }

 private:
  Display* m_control;
  Display* m_presser;
  KeyCode m_code = 0;
};

int keyboard_group(Display* control) {
  XkbStateRec state{};
  XkbGetState(control, XkbUseCoreKbd, &state);
  return state.group;
}

// A second layout beside the first, as a user who types in two languages
// has it: US English, then Russian, whose letters sit on the same keys.
bool add_russian_layout(Display* control, const std::string& display) {
  platform::Command command("setxkbmap");
  command.args({"-display", display, "-layout", "us,ru"})
      .stdin_mode(platform::StdioMode::Null)
      .stdout_mode(platform::StdioMode::Null)
      .stderr_mode(platform::StdioMode::Inherit);
  auto child = platform::spawn(command);
  if (!child) return false;
  auto ended = child->wait_for(60s);
  if (!ended || !*ended || !(**ended).success()) return false;
  XkbDescPtr desc = XkbGetMap(control, XkbKeySymsMask, XkbUseCoreKbd);
  if (desc == nullptr) return false;
  const KeyCode a = XKeysymToKeycode(control, XK_a);
  const bool two =
      a != 0 && XkbKeyNumGroups(desc, a) == 2 && XkbKeySymEntry(desc, a, 0, 1) == XK_Cyrillic_ef;
  XkbFreeKeyboard(desc, 0, True);
  return two;
}

// The keyboard's XKB state a run must leave as it found it: its groups
// and modifiers, base, latched and locked.
struct XkbStateSeen {
  int group = 0;
  int base_group = 0;
  int latched_group = 0;
  int locked_group = 0;
  unsigned mods = 0;
  unsigned base_mods = 0;
  unsigned latched_mods = 0;
  unsigned locked_mods = 0;

  static XkbStateSeen read(Display* control) {
    XkbStateRec state{};
    XkbGetState(control, XkbUseCoreKbd, &state);
    return {state.group, state.base_group, state.latched_group, state.locked_group,
            state.mods,  state.base_mods,  state.latched_mods,  state.locked_mods};
  }
  bool operator==(const XkbStateSeen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const XkbStateSeen& state) {
  return out << "group " << state.group << " (base " << state.base_group << ", latched "
             << state.latched_group << ", locked " << state.locked_group << "), mods " << std::hex
             << state.mods << " (base " << state.base_mods << ", latched " << state.latched_mods
             << ", locked " << state.locked_mods << ")" << std::dec;
}

// Back in the first group with no group latched, whatever a case left.
void back_to_first_group(Display* control) {
  XkbLockGroup(control, XkbUseCoreKbd, 0);
  const XkbStateSeen state = XkbStateSeen::read(control);
  // The server adds a latch to the one standing.
  if (state.latched_group != 0) {
    XkbLatchGroup(control, XkbUseCoreKbd,
                  static_cast<unsigned>(-static_cast<int16_t>(state.latched_group)) & 0xFFFFU);
  }
  XSync(control, False);
}

TEST_F(TypingToolOnX, TheTextArrivesExactInTheKeyboardsSecondGroup) {
  enum class Group { Locked, Latched, ModeSwitchHeld, SwitchedMidText };
  const struct {
    const char* name;
    Group group;
  } cases[] = {
      {"the second group locked, as a layout switch does", Group::Locked},
      {"the second group latched for the next key", Group::Latched},
      {"Mode_switch held by another client", Group::ModeSwitchHeld},
      {"another client locks the second group mid-text", Group::SwitchedMidText},
  };
  ASSERT_TRUE(add_russian_layout(m_control, m_xvfb.display())) << "setxkbmap did not add ru";
  const std::string short_text = "abc测试 xyz ABC";
  const std::string long_text = "the quick brown fox jumps over the lazy dog, Twice: The Quick Fox";
  const XKeyboardMap before = map();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool mid_text = c.group == Group::SwitchedMidText;
    // Mid-text, the program hangs at its 5th key, so the run waits for
    // it with the rest of the text still to send while the group changes.
    std::vector<std::string> options;
    if (mid_text) options = {"--stall-at", "5", "--stall-ms", "6000"};
    TypingTarget target(options);
    ASSERT_TRUE(target.ready());
    std::optional<ModeSwitchHeld> mode_switch;
    switch (c.group) {
      case Group::Locked:
        XkbLockGroup(m_control, XkbUseCoreKbd, 1);
        break;
      case Group::Latched:
        XkbLatchGroup(m_control, XkbUseCoreKbd, 1);
        break;
      case Group::ModeSwitchHeld:
        mode_switch.emplace(m_control);
        break;
      case Group::SwitchedMidText:
        break;
    }
    XSync(m_control, False);
    ASSERT_EQ(keyboard_group(m_control), mid_text ? 0 : 1) << "the group did not change";
    KeyPresses presses(m_control, target.window());
    ASSERT_TRUE(presses.usable()) << "the X server has no input extension";
    const std::string& text = mid_text ? long_text : short_text;
    platform::Child tool =
        start_tool({"-w", "1", "-d", EXACT_LIMIT_MS, "-p", EXACT_PING_LIMIT_MS, type_word(text)});
    if (mid_text) {
      ASSERT_TRUE(presses.reach(5)) << "the program got too few keys";
      XkbLockGroup(m_control, XkbUseCoreKbd, 1);
      XSync(m_control, False);
    }
    const ToolRun run = finish_tool(tool);
    mode_switch.reset();
    // A latch the run's keys used up is latched again at its end.
    back_to_first_group(m_control);
    EXPECT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
    EXPECT_EQ(target.text(), text);
    EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
  }
}

// Every change of the keyboard map from the object's start, seen on a
// connection of its own as the server announces it (XkbMapNotify).
class MapChanges {
 public:
  explicit MapChanges(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {
    int opcode = 0;
    int error = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    if (m_display == nullptr ||
        !XkbQueryExtension(m_display, &opcode, &m_xkb_event, &error, &major, &minor)) {
      return;
    }
    XkbSelectEvents(m_display, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XSync(m_display, False);
    m_usable = true;
  }
  ~MapChanges() {
    if (m_display != nullptr) XCloseDisplay(m_display);
  }
  MapChanges(const MapChanges&) = delete;
  MapChanges& operator=(const MapChanges&) = delete;

  bool usable() const { return m_usable; }

  // The keycodes of the changes announced before the test's own change of
  // `marker` (which this makes and takes back): the changes made before it.
  // Nothing when the marker's change was not seen, so the watch proved
  // nothing.
  std::optional<std::vector<KeyCode>> before_marker(Display* control, KeyCode marker) {
    KeySym mark[1] = {XK_section};
    XChangeKeyboardMapping(control, marker, 1, mark, 1);
    KeySym none[1] = {NoSymbol};
    XChangeKeyboardMapping(control, marker, 1, none, 1);
    XSync(control, False);
    std::vector<KeyCode> changed;
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      while (XPending(m_display) > 0) {
        XEvent event{};
        XNextEvent(m_display, &event);
        if (event.type != m_xkb_event) continue;
        const auto* notice = reinterpret_cast<const XkbMapNotifyEvent*>(&event);
        if (notice->xkb_type != XkbMapNotify || notice->num_key_syms == 0) continue;
        if (notice->first_key_sym == marker && notice->num_key_syms == 1) return changed;
        for (int k = 0; k < notice->num_key_syms; ++k) {
          changed.push_back(static_cast<KeyCode>(notice->first_key_sym + k));
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

 private:
  Display* m_display;
  int m_xkb_event = -1;
  bool m_usable = false;
};

TEST_F(TypingToolOnX, CharactersOfAnotherGroupGoOnItsKeysLatchedWithTheMapAndStateAsFound) {
  // A layout switcher leaves a non-Latin group locked, and commands, paths
  // and URLs are typed in the Latin one; a keycode lent for each of their
  // characters would cost a remap each, and a terminal's only seconds apart.
  enum class Group { FirstLocked, SecondLocked, SecondLatched, ModeSwitchHeld };
  enum class Receiver { GtkEntry, Xterm };
  std::string latin;
  while (latin.size() < 400) {
    latin +=
        "cd /tmp && ls -la | grep \"x\" > out.txt; echo $HOME/'Docs' #42 {a,b} [C-Z]* "
        "~user %PATH% @host:8080 `pwd` (Y=7) ! ";
  }
  latin.resize(400);
  const std::string mixed =
      "Привет, мир! cd /tmp && ls; Ёжик ЖУК №5 (ok) - echo \"Съешь же ещё этих булок\" | wc -w";
  const struct {
    const char* name;
    Group group;
    Receiver receiver;
    const std::string& text;
  } cases[] = {
      {"Latin, the second group locked, a GTK entry", Group::SecondLocked, Receiver::GtkEntry,
       latin},
      {"Latin, the second group locked, xterm", Group::SecondLocked, Receiver::Xterm, latin},
      {"Latin, the second group latched, a GTK entry", Group::SecondLatched, Receiver::GtkEntry,
       latin},
      {"Latin, the second group latched, xterm", Group::SecondLatched, Receiver::Xterm, latin},
      {"Latin, Mode_switch held by another client, a GTK entry", Group::ModeSwitchHeld,
       Receiver::GtkEntry, latin},
      {"Latin, Mode_switch held by another client, xterm", Group::ModeSwitchHeld, Receiver::Xterm,
       latin},
      {"Cyrillic and Latin, the first group locked, a GTK entry", Group::FirstLocked,
       Receiver::GtkEntry, mixed},
      {"Cyrillic and Latin, the first group locked, xterm", Group::FirstLocked, Receiver::Xterm,
       mixed},
  };
  ASSERT_TRUE(add_russian_layout(m_control, m_xvfb.display())) << "setxkbmap did not add ru";
  const XKeyboardMap before = map();
  ASSERT_FALSE(before.empty_codes().empty()) << "the map has no empty keycode to mark with";
  const KeyCode marker = before.empty_codes().front();
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TypingTarget> target;
    std::optional<Xterm> term;
    if (c.receiver == Receiver::GtkEntry) {
      target.emplace();
      ASSERT_TRUE(target->ready());
    } else {
      term.emplace(m_control, "latched-" + std::to_string(++round));
      ASSERT_TRUE(term->ready())
          << "xterm did not start its shell (scripts/install-deps.sh installs it)";
    }
    std::optional<ModeSwitchHeld> mode_switch;
    switch (c.group) {
      case Group::FirstLocked:
        XkbLockGroup(m_control, XkbUseCoreKbd, 0);
        break;
      case Group::SecondLocked:
        XkbLockGroup(m_control, XkbUseCoreKbd, 1);
        break;
      case Group::SecondLatched:
        XkbLatchGroup(m_control, XkbUseCoreKbd, 1);
        break;
      case Group::ModeSwitchHeld:
        mode_switch.emplace(m_control);
        break;
    }
    XSync(m_control, False);
    ASSERT_EQ(keyboard_group(m_control), c.group == Group::FirstLocked ? 0 : 1)
        << "the group did not change";
    const XkbStateSeen state_before = XkbStateSeen::read(m_control);
    MapChanges changes(m_xvfb.display());
    ASSERT_TRUE(changes.usable()) << "the X server has no keyboard extension";
    // xterm reads lines: a newline hands the text to `cat`.
    const std::string sent = c.receiver == Receiver::Xterm ? c.text + "\n" : c.text;
    const ToolRun run = type_text(sent);
    const XkbStateSeen state_after = XkbStateSeen::read(m_control);
    const std::optional<std::vector<KeyCode>> changed = changes.before_marker(m_control, marker);
    mode_switch.reset();
    back_to_first_group(m_control);
    EXPECT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
    if (target) {
      EXPECT_EQ(target->text(), sent);
    } else {
      EXPECT_EQ(term->content_reaching(sent.size()), sent);
    }
    EXPECT_EQ(state_after, state_before) << "the keyboard's state was not left as found";
    ASSERT_TRUE(changed.has_value()) << "the test's own change of the map was not seen";
    EXPECT_TRUE(changed->empty()) << changed->size()
                                  << " keycodes changed during the run: it lent keycodes";
    EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
  }
}

TEST_F(TypingToolOnX, ControlsThatDropKeysRefuseTheTextNamingTheControl) {
  const struct {
    const char* name;
    unsigned control;
    const char* says;
    bool mid_text;
  } cases[] = {
      {"SlowKeys on", XkbSlowKeysMask,
       "SlowKeys is on \\(keys count only when held for [0-9]+ ms\\)", false},
      {"BounceKeys on", XkbBounceKeysMask,
       "BounceKeys is on \\(a key pressed again within [0-9]+ ms is dropped\\)", false},
      {"SlowKeys turned on mid-text", XkbSlowKeysMask,
       "SlowKeys is on \\(keys count only when held for [0-9]+ ms\\)", true},
      {"BounceKeys turned on mid-text", XkbBounceKeysMask,
       "BounceKeys is on \\(a key pressed again within [0-9]+ ms is dropped\\)", true},
  };
  // Doubled letters, which BounceKeys drops the second of.
  const std::string text = "book keeper: all good, cool free ball, tall trees, see off";
  const XKeyboardMap before = map();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options;
    if (c.mid_text) options = {"--stall-at", "5", "--stall-ms", "6000"};
    TypingTarget target(options);
    ASSERT_TRUE(target.ready());
    if (!c.mid_text) {
      XkbChangeEnabledControls(m_control, XkbUseCoreKbd, c.control, c.control);
      XSync(m_control, False);
    }
    KeyPresses presses(m_control, target.window());
    ASSERT_TRUE(presses.usable()) << "the X server has no input extension";
    platform::Child tool =
        start_tool({"-w", "1", "-d", EXACT_LIMIT_MS, "-p", EXACT_PING_LIMIT_MS, type_word(text)});
    if (c.mid_text) {
      ASSERT_TRUE(presses.reach(5)) << "the program got too few keys";
      XkbChangeEnabledControls(m_control, XkbUseCoreKbd, c.control, c.control);
      XSync(m_control, False);
    }
    const ToolRun run = finish_tool(tool);
    XkbChangeEnabledControls(m_control, XkbUseCoreKbd, c.control, 0);
    XSync(m_control, False);
    EXPECT_EQ(run.status.code, 1) << run.status.describe();
    if (!c.mid_text) {
      EXPECT_TRUE(
          std::regex_match(run.err, std::regex(std::string(c.says) + "; nothing was typed\n")))
          << run.err;
      EXPECT_TRUE(presses.seen().empty()) << "a key went out";
      EXPECT_EQ(target.text(), "");
    } else {
      std::smatch got;
      const size_t total = text.size();
      const bool says = std::regex_match(
          run.err, got,
          std::regex(std::string(c.says) + " after ([0-9]+) of " + std::to_string(total) +
                     " characters; nothing more was typed\n"));
      EXPECT_TRUE(says) << run.err;
      if (says) {
        const size_t typed = std::stoul(got[1].str());
        EXPECT_GE(typed, 5u);
        EXPECT_EQ(target.text(), text.substr(0, typed));
      }
    }
    EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
  }
}

// A bare Xlib client of the test's own, on a connection of its own: the
// receiver's top-level and the other windows of the rounds below, each
// counting the key presses X delivers to it, in order, as characters.
class KeyCountingClient {
 public:
  explicit KeyCountingClient(const std::string& display)
      : m_display(XOpenDisplay(display.c_str())) {}
  ~KeyCountingClient() {
    if (m_display != nullptr) XCloseDisplay(m_display);
  }
  KeyCountingClient(const KeyCountingClient&) = delete;
  KeyCountingClient& operator=(const KeyCountingClient&) = delete;

  Display* display() const { return m_display; }

  // A mapped window at `x`,`y`: a top-level when `parent` is 0, or inside
  // `parent` (a window of any client) when not; a popup when
  // `override_redirect`; titled `title` (_NET_WM_NAME) when not empty.
  Window window(int x, int y, Window parent, bool override_redirect, const std::string& title) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = override_redirect ? True : False;
    attributes.event_mask = KeyPressMask;
    const Window made =
        XCreateWindow(m_display, DefaultRootWindow(m_display), x, y, 200, 100, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    if (!title.empty()) {
      XChangeProperty(m_display, made, XInternAtom(m_display, "_NET_WM_NAME", False),
                      XInternAtom(m_display, "UTF8_STRING", False), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(title.data()),
                      static_cast<int>(title.size()));
    }
    // Made on the root window and moved in, as an embedding container
    // takes another program's window.
    if (parent != 0) XReparentWindow(m_display, made, parent, x, y);
    XMapWindow(m_display, made);
    XSync(m_display, False);
    return made;
  }

  // The characters each window has been sent, in order.
  std::string typed(Window window) {
    read();
    return m_typed[window];
  }

  // Waits until `window` has been sent `count` characters.
  bool reach(Window window, size_t count) {
    const auto deadline = Clock::now() + 60s;
    while (typed(window).size() < count) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

 private:
  void read() {
    XSync(m_display, False);
    while (XPending(m_display) > 0) {
      XEvent event{};
      XNextEvent(m_display, &event);
      if (event.type != KeyPress) continue;
      char text[8] = {};
      KeySym sym = 0;
      const int length = XLookupString(&event.xkey, text, sizeof text, &sym, nullptr);
      if (length > 0) m_typed[event.xkey.window].append(text, static_cast<size_t>(length));
    }
  }

  Display* m_display;
  std::map<Window, std::string> m_typed;
};

std::string window_id(Window window) {
  char id[32];
  std::snprintf(id, sizeof id, "window 0x%lx", window);
  return id;
}

// Whether `text` is valid UTF-8.
bool valid_utf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80           ? 1
                          : (lead >> 5) == 0x6  ? 2
                          : (lead >> 4) == 0xE  ? 3
                          : (lead >> 3) == 0x1E ? 4
                                                : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

TEST_F(TypingToolOnX, TheReceiverIsOneWindowOfOneClientWithItsDialogsAndPopups) {
  enum class Other { SameClientTopLevel, Dialog, Popup, OtherClientInside, OtherClientTopLevel };
  const struct {
    const char* name;
    Other other;
    bool receives;
  } cases[] = {
      {"another top-level of the same client", Other::SameClientTopLevel, false},
      {"a dialog of the receiver", Other::Dialog, true},
      {"a popup of the receiver's client", Other::Popup, true},
      {"another client's window inside the receiver's top-level", Other::OtherClientInside, false},
      // Refused before as well; here for the title in the error.
      {"another client's top-level", Other::OtherClientTopLevel, false},
  };
  // A title another program chose: control bytes, an escape sequence, a
  // line feed and 10 kB.
  std::string title = "recv\x01\x1b[31m\nline\ttwo ";
  while (title.size() < 10240) title += "界";
  // Five letters a word, with a pause after each, long enough for the
  // focus to move during one of them.
  std::vector<std::string> words = {"-w", "1", "-d", EXACT_LIMIT_MS};
  std::string text;
  for (int word = 0; word < 16; ++word) {
    const std::string five(5, static_cast<char>('a' + word));
    words.push_back("t:" + five);
    words.push_back("w:400");
    text += five;
  }
  const XKeyboardMap before = map();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyCountingClient client(m_xvfb.display());
    KeyCountingClient stranger(m_xvfb.display());
    ASSERT_NE(client.display(), nullptr);
    ASSERT_NE(stranger.display(), nullptr);
    const Window receiver = client.window(0, 0, 0, false, title);
    Window other = 0;
    Display* owner = client.display();
    switch (c.other) {
      case Other::SameClientTopLevel:
        other = client.window(0, 300, 0, false, "the second window");
        break;
      case Other::Dialog:
        other = client.window(0, 300, 0, false, "its dialog");
        XSetTransientForHint(client.display(), other, receiver);
        break;
      case Other::Popup:
        other = client.window(0, 300, 0, true, "");
        break;
      case Other::OtherClientInside:
        other = stranger.window(10, 10, receiver, false, "");
        owner = stranger.display();
        break;
      case Other::OtherClientTopLevel:
        other = stranger.window(0, 300, 0, false, "the second window");
        owner = stranger.display();
        break;
    }
    XSync(client.display(), False);
    // The pointer rests away from every window: the keys go to the focus
    // window.
    XWarpPointer(m_control, None, DefaultRootWindow(m_control), 0, 0, 0, 0, 900, 900);
    XSetInputFocus(client.display(), receiver, RevertToPointerRoot, CurrentTime);
    XSync(client.display(), False);

    platform::Child tool = start_tool(words);
    if (!client.reach(receiver, 5)) {
      const ToolRun run = finish_tool(tool);
      FAIL() << "the receiver got too few keys; the run: " << run.status.describe() << ": "
             << run.err;
    }
    XSetInputFocus(owner, other, RevertToPointerRoot, CurrentTime);
    XSync(owner, False);
    const ToolRun run = finish_tool(tool);
    const std::string at_receiver = client.typed(receiver);
    const bool strange =
        c.other == Other::OtherClientInside || c.other == Other::OtherClientTopLevel;
    const std::string at_other = strange ? stranger.typed(other) : client.typed(other);
    if (c.receives) {
      EXPECT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
      EXPECT_EQ(at_receiver + at_other, text);
      EXPECT_FALSE(at_other.empty()) << "the focus moved after the last key";
    } else {
      EXPECT_EQ(run.status.code, 1) << run.status.describe();
      const std::string named_other = c.other == Other::OtherClientInside
                                          ? window_id(other)
                                          : "\"the second window\" (" + window_id(other) + ")";
      std::smatch got;
      const bool says = std::regex_match(
          run.err, got,
          std::regex("the keyboard focus moved from (\"[^\"]*\") \\(" + window_id(receiver) +
                     "\\) to " + std::regex_replace(named_other, std::regex("[()]"), "\\$&") +
                     " after ([0-9]+) of 80 characters; nothing more was typed\n"));
      EXPECT_TRUE(says) << run.err;
      if (says) {
        // The title, quoted: no control byte, cut short, whole characters.
        const std::string quoted = got[1].str();
        EXPECT_TRUE(quoted.starts_with("\"recv[31mlinetwo 界界")) << quoted;
        EXPECT_TRUE(quoted.ends_with("…\"")) << quoted;
        EXPECT_LT(quoted.size(), 200u);
        EXPECT_EQ(at_receiver, text.substr(0, std::stoul(got[2].str())));
      }
      EXPECT_TRUE(valid_utf8(run.err)) << run.err;
      EXPECT_LT(run.err.size(), 400u);
      EXPECT_TRUE(std::ranges::none_of(run.err.substr(0, run.err.size() - 1), [](char byte) {
        return static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F;
      })) << run.err;
      EXPECT_EQ(at_other, "") << "a key went to the other receiver";
    }
    EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
  }
}

TEST_F(TypingToolOnX, AMapChangedByAnotherProgramMidTextIsTypedByOrRefused) {
  // The letters whose key changes come only after the first 60, far
  // past what the run sends ahead of a program that hangs at its 5th key.
  const std::string text = std::string(60, 'a') + std::string(20, 'b');
  const XKeyboardMap before = map();
  TypingTarget target({"--stall-at", "5", "--stall-ms", "6000"});
  ASSERT_TRUE(target.ready());
  KeyPresses presses(m_control, target.window());
  ASSERT_TRUE(presses.usable()) << "the X server has no input extension";
  const KeyCode b = XKeysymToKeycode(m_control, XK_b);
  ASSERT_NE(b, 0);
  platform::Child tool =
      start_tool({"-w", "1", "-d", EXACT_LIMIT_MS, "-p", EXACT_PING_LIMIT_MS, type_word(text)});
  ASSERT_TRUE(presses.reach(5)) << "the program got too few keys";
  // Another program moves q onto b's key, as xmodmap would.
  KeySym q[2] = {XK_q, XK_Q};
  XChangeKeyboardMapping(m_control, b, 2, q, 1);
  XSync(m_control, False);
  const ToolRun run = finish_tool(tool);
  const std::optional<std::string> got = target.text();
  restore_map(before);
  if (run.status.success()) {
    EXPECT_EQ(got, text) << "answered ok with another text";
  } else {
    std::smatch said;
    const bool says = std::regex_match(
        run.err, said,
        std::regex("the keyboard map was changed by another program after ([0-9]+) of 80 "
                   "characters; nothing more was typed\n"));
    EXPECT_TRUE(says) << run.err;
    if (says) {
      EXPECT_EQ(got, text.substr(0, std::stoul(said[1].str())));
    }
  }
  EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
}

TEST_F(TypingToolOnX, AHotkeysLetterInTheSecondGroupGoesOutOnItsFirstGroupKey) {
  // Toolkits match Ctrl+T on a Russian layout by the key's first group: a
  // key lent for "t" would reach them as a character no shortcut names.
  ASSERT_TRUE(add_russian_layout(m_control, m_xvfb.display())) << "setxkbmap did not add ru";
  const XKeyboardMap before = map();
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  XkbLockGroup(m_control, XkbUseCoreKbd, 1);
  XSync(m_control, False);
  ASSERT_EQ(keyboard_group(m_control), 1) << "the group did not change";
  KeyPresses presses(m_control, target.window());
  ASSERT_TRUE(presses.usable()) << "the X server has no input extension";
  const ToolRun run = run_tool({"-w", "1", "-d", EXACT_LIMIT_MS, "-p", EXACT_PING_LIMIT_MS, "w:40",
                                "kd:ctrl", "t:t", "ku:ctrl"});
  EXPECT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
  ASSERT_TRUE(presses.reach(1)) << "the program got no key";
  ASSERT_EQ(presses.seen().size(), 1u);
  EXPECT_EQ(presses.seen()[0].keycode, XKeysymToKeycode(m_control, XK_t));
  EXPECT_NE(presses.seen()[0].modifiers & ControlMask, 0u);
  EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
}

TEST_F(TypingToolOnX, AHotkeysLetterIsTheLetterNamedWhicheverGroupIsLocked) {
  // A Russian group locked: each operation as the bridge runs it, one run
  // each. A hotkey's letter goes out in a group that has it, so Shift
  // makes its capital and Alt reaches a terminal with it, as a key by its
  // character does; Ctrl's shortcut still finds its letter.
  enum class Receiver { GtkEntry, Xterm };
  using Words = std::vector<std::string>;
  const Words key_a = {"t:a"};
  const Words shift_y = {"w:40", "kd:shift", "t:y", "ku:shift"};
  const Words key_b = {"t:b"};
  const Words shift_w = {"w:40", "kd:shift", "t:w", "ku:shift"};
  const Words alt_x = {"w:40", "kd:alt", "t:x", "ku:alt"};
  const Words ctrl_a = {"w:40", "kd:ctrl", "t:a", "ku:ctrl"};
  const Words enter = {"kp:return"};
  const struct {
    const char* name;
    Receiver receiver;
    std::vector<Words> runs;
    // What the entry or the terminal's line holds at the end; the entry's
    // selection then.
    std::string arrives;
    std::string selection;
  } cases[] = {
      {"a GTK entry, Ctrl+a at the end",
       Receiver::GtkEntry,
       {key_a, shift_y, key_b, shift_w, ctrl_a},
       "aYbW",
       "0 4"},
      {"xterm, Alt+x before the line ends",
       Receiver::Xterm,
       {key_a, shift_y, key_b, shift_w, alt_x, enter},
       "aYbW\x1bx\n",
       ""},
  };
  ASSERT_TRUE(add_russian_layout(m_control, m_xvfb.display())) << "setxkbmap did not add ru";
  const XKeyboardMap before = map();
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TypingTarget> target;
    std::optional<Xterm> term;
    if (c.receiver == Receiver::GtkEntry) {
      target.emplace();
      ASSERT_TRUE(target->ready());
    } else {
      // Alt makes xterm send ESC before the key, as terminals are set up
      // for programs that take Alt combinations.
      term.emplace(m_control, "hotkey-" + std::to_string(++round),
                   std::vector<std::string>{"XTerm*metaSendsEscape: true"});
      ASSERT_TRUE(term->ready())
          << "xterm did not start its shell (scripts/install-deps.sh installs it)";
    }
    XkbLockGroup(m_control, XkbUseCoreKbd, 1);
    XSync(m_control, False);
    ASSERT_EQ(keyboard_group(m_control), 1) << "the group did not change";
    const XkbStateSeen state_before = XkbStateSeen::read(m_control);
    for (const Words& words : c.runs) {
      SCOPED_TRACE(words[words.size() > 1 ? 2 : 0]);
      Words arguments = {"-w", "1", "-d", EXACT_LIMIT_MS, "-p", EXACT_PING_LIMIT_MS};
      arguments.insert(arguments.end(), words.begin(), words.end());
      const ToolRun run = run_tool(arguments);
      EXPECT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
      EXPECT_EQ(XkbStateSeen::read(m_control), state_before)
          << "the keyboard's state was not left as found";
    }
    back_to_first_group(m_control);
    if (target) {
      EXPECT_EQ(target->text(), c.arrives);
      EXPECT_EQ(target->selection(), c.selection) << "Ctrl+a did not select the text";
    } else {
      EXPECT_EQ(term->content_reaching(c.arrives.size()), c.arrives);
    }
    EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
  }
}

// A run with -n, its notices read off its standard output.
struct NoticedRun {
  ToolRun run;
  std::string out;
};

// `answer`: the line the run's turn notice is answered with, written
// before the run reads it; none: the run reads the end of its input.
NoticedRun run_tool_with_notices(const std::vector<std::string>& arguments,
                                 const std::optional<std::string>& answer = std::nullopt) {
  platform::Command command((ruzo::testing::test_binary_dir() / "cliclick").string());
  command.args(arguments)
      .stdin_mode(answer ? platform::StdioMode::Pipe : platform::StdioMode::Null)
      .stdout_mode(platform::StdioMode::Pipe)
      .stderr_mode(platform::StdioMode::Pipe);
  auto child = platform::spawn(command);
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  if (answer) {
    const std::string line = *answer + "\n";
    EXPECT_EQ(::write(child->stdin_fd(), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
    child->close_stdin();
  }
  NoticedRun noticed;
  noticed.run = finish_tool(*child);
  char chunk[4096];
  ssize_t got = 0;
  while ((got = ::read(child->stdout_fd(), chunk, sizeof chunk)) > 0) {
    noticed.out.append(chunk, static_cast<size_t>(got));
  }
  return noticed;
}

// The notices of a run as written, the turn naming the run's receiver:
// "turn\n" at their head becomes "turn 0x{receiver}\n".
std::string naming_receiver(const std::string& notices, Window receiver) {
  if (!notices.starts_with("turn\n")) return notices;
  char turn[48];
  std::snprintf(turn, sizeof turn, "turn 0x%lx\n", receiver);
  return turn + notices.substr(5);
}

TEST_F(TypingToolOnX, AGrabThatTakesATextsKeysFailsTheTextAndDeliversAHotkey) {
  using Kind = KeyboardGrabber::Kind;
  const std::string eighty =
      "send the weekly summary to the team channel please and file notes 0123456789 k..";
  ASSERT_EQ(eighty.size(), 80u);
  const struct {
    const char* name;
    Kind kind;
    // The words after the options; the answer to the turn notice (none:
    // the end of the run's input); the notices the run gives; its error
    // (empty for a run that succeeds).
    std::vector<std::string> words;
    std::optional<std::string> answer;
    std::string notices;
    std::string error;
    // What the field holds at the end; the presses the grab takes (Ctrl
    // with the hotkey's T).
    std::string field;
    size_t grabbed_presses;
  } cases[] = {
      {"a grab held through a text",
       Kind::Held,
       {type_word(eighty)},
       std::nullopt,
       "turn\n",
       "the keyboard is grabbed by another program; nothing was typed\n",
       "",
       0},
      {"a grab held through a hotkey",
       Kind::Held,
       {"kd:ctrl", "t:t", "ku:ctrl"},
       std::nullopt,
       "turn\ngrabbed\n",
       "",
       "",
       2},
      {"a grab held through a one-character text",
       Kind::Held,
       {"t:x"},
       "text",
       "turn\n",
       "the keyboard is grabbed by another program; nothing was typed\n",
       "",
       0},
      {"a grab held through a key given by its character",
       Kind::Held,
       {"t:x"},
       std::nullopt,
       "turn\ngrabbed\n",
       "",
       "",
       1},
      {"a grab held through a key given by its character, the turn answered",
       Kind::Held,
       {"t:x"},
       "go",
       "turn\ngrabbed\n",
       "",
       "",
       1},
      {"a passive grab on the key of a one-character text",
       Kind::OnOneKey,
       {"t:g"},
       "text",
       "turn\n",
       "1 of 1 characters went to another program's keyboard grab and 0 more reached the "
       "receiver; the text stopped there\n",
       "",
       1},
      {"a passive grab on a key given by its character",
       Kind::OnOneKey,
       {"t:g"},
       std::nullopt,
       "turn\ngrabbed\n",
       "",
       "",
       1},
      {"a grab taken and let go every 50 ms during a text",
       Kind::Flapping,
       {type_word(eighty)},
       std::nullopt,
       "turn\n",
       "",
       eighty,
       0},
      {"a passive grab on a key of the text",
       Kind::OnOneKey,
       {type_word("abcdefghij")},
       std::nullopt,
       "turn\n",
       "1 of 10 characters went to another program's keyboard grab and 3 more reached the "
       "receiver; the text stopped there\n",
       "abcdefhij",
       1},
  };
  const XKeyboardMap before = map();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TypingTarget target(c.kind == Kind::Flapping ? std::vector<std::string>{"--busy"}
                                                 : std::vector<std::string>{});
    ASSERT_TRUE(target.ready());
    KeyboardGrabber grabber(m_xvfb.display(), c.kind, XK_g);
    ASSERT_TRUE(grabber.ready()) << "the grab did not take";
    std::vector<std::string> arguments = {"-n", "-w", "1", "-d", "6000", "-p", EXACT_PING_LIMIT_MS};
    if (c.kind == Kind::Flapping) arguments[4] = EXACT_LIMIT_MS;
    arguments.insert(arguments.end(), c.words.begin(), c.words.end());
    const NoticedRun noticed = run_tool_with_notices(arguments, c.answer);
    if (c.error.empty()) {
      EXPECT_TRUE(noticed.run.status.success())
          << noticed.run.status.describe() << ": " << noticed.run.err;
    } else {
      EXPECT_EQ(noticed.run.status.code, 1) << noticed.run.status.describe();
      EXPECT_EQ(noticed.run.err, c.error);
    }
    // The turn names the window the keys go to: the target's own.
    EXPECT_EQ(noticed.out, naming_receiver(c.notices, target.window()));
    // For the passive grab, the keys after the grabbed one in its stretch
    // reach the field.
    EXPECT_EQ(target.text(), c.field);
    EXPECT_EQ(grabber.presses(), c.grabbed_presses);
    EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
  }
}

TEST_F(TypingToolOnX, APassiveGrabsErrorCountsWhatWentToItAndWhatReachedTheReceiver) {
  using Kind = KeyboardGrabber::Kind;
  // Two keys the grab takes in the run's first stretch of keys, and more
  // keys of that stretch after each.
  const std::string text = "abcdefghijgklmnopqrstuvwxyz g";
  const size_t first = text.find('g');
  const struct {
    const char* name;
    Kind kind;
  } cases[] = {
      // Each grab takes its key alone.
      {"asynchronous", Kind::OnOneKey},
      // Each grab freezes the keyboard with the rest of the stretch queued,
      // until the grabber lets it go on.
      {"synchronous", Kind::OnOneKeySync},
  };
  const XKeyboardMap before = map();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TypingTarget target;
    ASSERT_TRUE(target.ready());
    KeyboardGrabber grabber(m_xvfb.display(), c.kind, XK_g);
    ASSERT_TRUE(grabber.ready()) << "the grab did not take";
    const NoticedRun noticed = run_tool_with_notices(
        {"-n", "-w", "1", "-d", EXACT_LIMIT_MS, "-p", EXACT_PING_LIMIT_MS, type_word(text)});
    EXPECT_EQ(noticed.run.status.code, 1) << noticed.run.status.describe();
    std::smatch got;
    ASSERT_TRUE(std::regex_match(
        noticed.run.err, got,
        std::regex("([0-9]+) of 29 characters went to another program's keyboard grab and "
                   "([0-9]+) more reached the receiver; the text stopped there\n")))
        << noticed.run.err;
    // The run ended once the receiver had handled every key it got.
    const std::optional<std::string> field = target.text();
    ASSERT_TRUE(field);
    ASSERT_GE(field->size(), first) << *field;
    EXPECT_EQ(field->substr(0, first), text.substr(0, first));
    EXPECT_EQ(field->find('g'), std::string::npos) << *field;
    // Both sides counted: the grabber's presses and the receiver's
    // characters after the first key the grab took.
    EXPECT_EQ(std::stoul(got[1].str()), grabber.presses());
    EXPECT_EQ(std::stoul(got[2].str()), field->size() - first) << *field;
    // The case happened: the grab took more than one key, and keys after
    // the first it took reached the receiver.
    EXPECT_GE(grabber.presses(), 2u);
    EXPECT_GT(field->size(), first) << *field;
    EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
  }
}

TEST_F(TypingToolOnX, AKeyboardFrozenByAnotherProgramsGrabIsNeverTypedInto) {
  const std::string long_text =
      "the frozen keyboard takes nothing of this text before it thaws, not one key 0123";
  ASSERT_EQ(long_text.size(), 80u);
  // A word of one character is a key given by its character: a frozen
  // keyboard takes it no more than a text.
  const std::string one_key = "x";
  const struct {
    const char* name;
    const std::string& text;
    // Whether the freeze begins once the receiver has taken a key of the
    // run; whether the freezing program moves the focus to its own window
    // before it lets go.
    bool mid_text;
    bool focus_to_own;
  } cases[] = {
      {"frozen before the text", long_text, false, false},
      {"frozen before the text, the focus moved away before the thaw", long_text, false, true},
      {"frozen mid-text", long_text, true, false},
      {"frozen mid-text, the focus moved away before the thaw", long_text, true, true},
      {"frozen before a key given by its character, the focus moved away before the thaw", one_key,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A slow receiver: the run is still typing when it has taken a key.
    TypingTarget target({"--key-ms", "30"});
    ASSERT_TRUE(target.ready());
    KeyCountingClient freezer(m_xvfb.display());
    ASSERT_NE(freezer.display(), nullptr);
    const Window own = freezer.window(0, 200, 0, false, "freezer");
    Display* other = freezer.display();
    // A pointer grab in synchronous keyboard mode freezes the keyboard.
    const auto freeze = [&] {
      const int status = XGrabPointer(other, DefaultRootWindow(other), False, ButtonPressMask,
                                      GrabModeAsync, GrabModeSync, None, None, CurrentTime);
      XSync(other, False);
      return status == GrabSuccess;
    };
    if (!c.mid_text) {
      ASSERT_TRUE(freeze()) << "the pointer grab did not take";
    }
    platform::Child tool = start_tool({"-w", "1", type_word(c.text)});
    if (c.mid_text) {
      const auto deadline = Clock::now() + 60s;
      while (target.keys().value_or(0) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
      }
      ASSERT_GT(target.keys().value_or(0), 0u) << "the receiver took no key of the run";
      ASSERT_TRUE(freeze()) << "the pointer grab did not take";
    }
    const ToolRun run = finish_tool(tool);
    if (c.focus_to_own) XSetInputFocus(other, own, RevertToParent, CurrentTime);
    // The thaw: keys queued in the frozen keyboard go out now, within the
    // request, so the round trip after it brings them.
    XUngrabPointer(other, CurrentTime);
    XSync(other, False);
    EXPECT_EQ(run.status.code, 1) << run.status.describe() << ": " << run.err;
    EXPECT_EQ(freezer.typed(own), "") << "keys of the run went to the freezing program";
    if (!c.mid_text) {
      EXPECT_EQ(run.err, "the keyboard is frozen by another program's grab; nothing was typed\n");
      EXPECT_EQ(target.text(), "");
      continue;
    }
    std::smatch got;
    ASSERT_TRUE(std::regex_match(
        run.err, got,
        std::regex("the keyboard is frozen by another program's grab after ([0-9]+) of 80 "
                   "characters; nothing more was typed\n")))
        << run.err;
    const size_t typed = std::stoul(got[1].str());
    EXPECT_GT(typed, 0u);
    EXPECT_LT(typed, 80u);
    // Every key the run sent before the freeze reached the receiver, which
    // had handled them when the run ended.
    EXPECT_EQ(target.text(), c.text.substr(0, typed));
  }
}

TEST_F(TypingToolOnX, AskingAboutGrabsLeavesTheReceiversFocusAlone) {
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  // Many stretches of keys, each asked about before and after.
  std::string text;
  while (text.size() < 300) text += "Focus stays put: the entry never blurs. ";
  text.resize(300);
  const ToolRun run = type_text(text);
  ASSERT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
  EXPECT_EQ(target.text(), text);
  EXPECT_EQ(target.focus_outs(), 0u) << "the receiver lost the focus during the run";
  // The count counts: a grab another client takes is a focus-out.
  {
    KeyboardGrabber grabber(m_xvfb.display(), KeyboardGrabber::Kind::Held);
    ASSERT_TRUE(grabber.ready());
    const auto deadline = Clock::now() + 30s;
    while (target.focus_outs().value_or(0) == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
  }
  EXPECT_GT(target.focus_outs().value_or(0), 0u) << "the receiver never told a focus-out";
}

// A process's command line as /proc shows it to every account: the
// argument area's bytes, NULs and all.
std::string raw_command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST_F(TypingToolOnX, NoByteOfATextIsOnTheToolsCommandLineWhileItTypes) {
  // Into a receiver that takes 40 ms a key, so the run is typing for a
  // second and more after its first key; the command line is read right
  // after that key.
  std::string cjk;
  while (cjk.size() < 40 * 3) cjk += distinct_cjk(12);
  cjk.resize(40 * 3);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain text, holding a service restart's pattern",
       "my password is Tr0ub4dor&3 and the zova_mcp.daemon note, typed slowly"},
      {"a text with a colon, escaped in its word", "note: keep a:b and c\\d apart: all of it, ok"},
      {"a CJK text", cjk},
  };
  const std::string tool = (ruzo::testing::test_binary_dir() / "cliclick").string();
  const std::vector<std::string> options = {"-w",           "1",  "-d",
                                            EXACT_LIMIT_MS, "-p", EXACT_PING_LIMIT_MS};
  // What the command line shows: the tool's name and options, no word.
  std::string shown = tool;
  std::string joined = tool;
  for (const std::string& option : options) {
    shown += '\0' + option;
    joined += ' ' + option;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TypingTarget target({"--key-ms", "40"});
    ASSERT_TRUE(target.ready());
    KeyPresses presses(m_control, target.window());
    ASSERT_TRUE(presses.usable()) << "the server has no input extension";
    // One key a character: no text here holds a line break.
    const auto keys = static_cast<size_t>(
        std::ranges::count_if(c.text, [](char b) { return (b & 0xC0) != 0x80; }));
    const std::string word = type_word(c.text);
    std::vector<std::string> arguments = options;
    arguments.push_back(word);
    platform::Child run = start_tool(arguments);
    ASSERT_TRUE(presses.reach(1)) << "the run typed nothing";
    const std::string raw = raw_command_line(run.id());
    const std::optional<std::string> matched = platform::process_command_line(run.id());
    const std::vector<pid_t> meeting = platform::pids_matching_command_line({word});
    // The case: the run had begun typing and was not done when the
    // command line was read.
    const size_t sent = presses.seen().size();
    const bool running = process_state(run.id()) != 'Z' && process_state(run.id()) != '\0';
    ASSERT_TRUE(running && sent < keys)
        << "the run had ended, or sent all " << keys << " keys (" << sent
        << " seen), before its command line was read: the case did not happen";

    std::string trimmed = raw;
    while (!trimmed.empty() && trimmed.back() == '\0') trimmed.pop_back();
    EXPECT_EQ(trimmed, shown) << "the command line the tool shows while it types";
    EXPECT_EQ(raw.find(word), std::string::npos) << "the text's word is on the command line";
    EXPECT_EQ(matched, joined) << "the command line a restart's match reads";
    EXPECT_EQ(std::ranges::find(meeting, run.id()), meeting.end())
        << "a match of the text's word meets the run";

    // The words it took off its command line are the words it typed.
    const ToolRun ran = finish_tool(run);
    EXPECT_TRUE(ran.status.success()) << ran.status.describe() << ": " << ran.err;
    EXPECT_EQ(target.text(), c.text);
  }
}

// The lend record's entries naming `pid` as the process their keys went
// to.
size_t entries_naming(Display* display, pid_t pid) {
  const std::vector<unsigned long> items =
      ruzo::testing::root_items(display, "_RUZO_INPUT_LENT_KEYCODES");
  size_t count = 0;
  for (size_t i = 0; i + ruzo::testing::LEND_ENTRY_ITEMS <= items.size();
       i += ruzo::testing::LEND_ENTRY_ITEMS) {
    if (items[i + ruzo::testing::LEND_RECEIVER_ITEM] == static_cast<unsigned long>(pid)) ++count;
  }
  return count;
}

// A run as the bridge makes it, with the bridge's limit: a run that waits
// for keycodes to come free ends within it.
ToolRun type_text_within_bridge_limit(const std::string& text) {
  return run_tool({"-w", "1", "-d", "8500", "-p", EXACT_PING_LIMIT_MS, type_word(text)});
}

// What a run into a stopped receiver that ran out of keycodes answers, and
// how many characters it typed; nothing for any other answer.
std::optional<size_t> stopped_receiver_count(const ToolRun& run, size_t total, pid_t pid) {
  std::smatch got;
  const std::regex said("typing stopped after ([0-9]+) of " + std::to_string(total) +
                        " characters: the program that gets the keys \\(pid " +
                        std::to_string(pid) +
                        "\\) is stopped; it reads the ([0-9]+) typed when "
                        "it goes on\n");
  if (run.status.success() || !std::regex_match(run.err, got, said) || got[1] != got[2]) {
    return std::nullopt;
  }
  return std::stoul(got[1].str());
}

TEST_F(TypingToolOnX, ALentKeycodeNeverChangesUnderAReceiverThatIsStopped) {
  const XKeyboardMap before = map();
  const size_t empty = before.empty_codes().size();
  // Two texts of twelve lent characters and a newline do not fit in the
  // empty keycodes at once, and forty distinct characters need more.
  ASSERT_GE(empty, 12 + 1u) << "the map has too few empty keycodes for one text";
  ASSERT_LT(empty, 12 + 12u) << "the map has so many empty keycodes that nothing is lent anew";
  const std::string cjk40 = distinct_cjk(40);
  const std::string first = distinct_cjk(12) + "\n";
  std::string second;
  for (char32_t i = 0; i < 12; ++i) second += utf8(0x5F00 + i);
  second += "\n";
  const auto count_of = [](const std::string& text) {
    return static_cast<size_t>(std::ranges::count_if(
        text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  };
  // The first characters of a text of three-byte characters.
  const auto beginning = [](const std::string& text, size_t count) {
    return text.substr(0, 3 * count);
  };
  const auto stop = [](pid_t pid) {
    ::kill(pid, SIGSTOP);
    return stopped(pid);
  };
  enum class Case { FortyInOneCall, TwoTerminals, ThenAGtkEntry, StoppedPastGiveBack, Closed };
  const struct {
    const char* name;
    Case what;
  } cases[] = {
      {"forty distinct characters in one call", Case::FortyInOneCall},
      {"two stopped terminals one after the other", Case::TwoTerminals},
      {"a stopped terminal, then a text into a GTK entry", Case::ThenAGtkEntry},
      {"stopped from before the text until 75 s after", Case::StoppedPastGiveBack},
      {"a stopped terminal closed", Case::Closed},
  };
  int tag = 0;
  // One case; a case that fails ends there, and the next one still runs.
  const auto check = [&](Case what) {
    restore_map(before);
    drop_lend_record();
    Xterm term(m_control, "held-" + std::to_string(++tag));
    ASSERT_TRUE(term.ready()) << "xterm did not start its shell";
    ASSERT_TRUE(stop(term.pid())) << "xterm did not stop";
    switch (what) {
      case Case::FortyInOneCall: {
        const ToolRun run = type_text_within_bridge_limit(cjk40);
        // The case: the run needed keycodes that held characters the
        // terminal had not read, while it stayed stopped.
        ASSERT_EQ(process_state(term.pid()), 'T') << "xterm went on during the run";
        const std::optional<size_t> typed = stopped_receiver_count(run, 40, term.pid());
        ASSERT_TRUE(typed) << "not stopped with its count: " << run.status.describe() << ": "
                           << run.err;
        EXPECT_GT(*typed, 0u);
        EXPECT_LE(*typed, empty) << "more were typed than there were empty keycodes";
        ::kill(term.pid(), SIGCONT);
        ASSERT_TRUE(type_text("\n").status.success());
        const std::string expected = beginning(cjk40, *typed) + "\n";
        EXPECT_EQ(term.content_reaching(expected.size()), expected);
        break;
      }
      case Case::TwoTerminals: {
        const ToolRun one = type_text(first);
        ASSERT_TRUE(one.status.success()) << one.status.describe() << ": " << one.err;
        ASSERT_EQ(entries_naming(m_control, term.pid()), 12u)
            << "the first run did not leave its keycodes held for its terminal";
        Xterm other(m_control, "held-other-" + std::to_string(tag), term.window());
        ASSERT_TRUE(other.ready()) << "the second xterm did not start over the first";
        ASSERT_TRUE(stop(other.pid())) << "the second xterm did not stop";
        const ToolRun two = type_text_within_bridge_limit(second);
        // The case: both were stopped while the second run needed more
        // keycodes than the first left empty.
        ASSERT_EQ(process_state(term.pid()), 'T') << "the first xterm went on during the run";
        ASSERT_EQ(process_state(other.pid()), 'T') << "the second xterm went on during the run";
        const std::optional<size_t> typed =
            stopped_receiver_count(two, count_of(second), other.pid());
        ASSERT_TRUE(typed) << "not stopped with its count: " << two.status.describe() << ": "
                           << two.err;
        ::kill(term.pid(), SIGCONT);
        ::kill(other.pid(), SIGCONT);
        EXPECT_EQ(term.content_reaching(first.size()), first) << "the first terminal";
        ASSERT_TRUE(type_text("\n").status.success());
        const std::string expected = beginning(second, *typed) + "\n";
        EXPECT_EQ(other.content_reaching(expected.size()), expected) << "the second terminal";
        break;
      }
      case Case::ThenAGtkEntry: {
        const ToolRun one = type_text(first);
        ASSERT_TRUE(one.status.success()) << one.status.describe() << ": " << one.err;
        ASSERT_EQ(entries_naming(m_control, term.pid()), 12u)
            << "the first run did not leave its keycodes held for its terminal";
        {
          TypingTarget entry;
          ASSERT_TRUE(entry.ready());
          const std::string text = second.substr(0, second.size() - 1);
          const ToolRun two = type_text(text);
          // The case: the terminal was stopped while the entry's run needed
          // more keycodes than the first left empty.
          ASSERT_EQ(process_state(term.pid()), 'T') << "xterm went on during the entry's run";
          EXPECT_TRUE(two.status.success()) << two.status.describe() << ": " << two.err;
          EXPECT_EQ(entry.text(), text);
        }
        ::kill(term.pid(), SIGCONT);
        EXPECT_EQ(term.content_reaching(first.size()), first);
        break;
      }
      case Case::StoppedPastGiveBack: {
        const ToolRun run = type_text(first);
        ASSERT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
        // The terminal goes on 75 s after the answer, past the give-back
        // wait: the scenario, not a wait for something to happen.
        std::this_thread::sleep_for(75s);
        static_assert(75s > ruzo::input_tool::GIVE_BACK_WAIT);
        ASSERT_EQ(process_state(term.pid()), 'T') << "xterm went on before its time";
        ::kill(term.pid(), SIGCONT);
        EXPECT_EQ(term.content_reaching(first.size()), first)
            << "the terminal read its keys with their keycodes given back";
        break;
      }
      case Case::Closed: {
        const ToolRun run = type_text(first);
        ASSERT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
        // The case: the keycodes are held for the stopped terminal.
        ASSERT_EQ(entries_naming(m_control, term.pid()), 12u)
            << "the run did not leave its keycodes held for its terminal";
        ASSERT_FALSE(map() == before) << "the run left no keycode lent";
        ASSERT_EQ(process_state(term.pid()), 'T') << "xterm went on";
        term.close();
        // Long before the give-back wait: the deadline only bounds a map
        // that does not come back.
        const auto deadline = Clock::now() + 15s;
        static_assert(15s < ruzo::input_tool::GIVE_BACK_WAIT);
        while (!(map() == before) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(map() == before) << "the keycodes of a closed terminal stayed lent";
        EXPECT_TRUE(lend_record().empty()) << "the record still names keycodes";
        break;
      }
    }
    EXPECT_TRUE(only_empty_codes_differ(before, map())) << "a key the runs did not lend changed";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c.what);
  }
  restore_map(before);
  drop_lend_record();
}

TEST_F(TypingToolOnX, ARecordWrittenBeforeEntriesNamedTheirReceiverIsSettled) {
  // The record lives as long as the X server: entries of six items in a
  // record of type CARDINAL, as the tool wrote them before, are read. One
  // for a run long gone, whose keycode holds what it wrote and whose hold
  // has passed, is given back by the first run that settles the record.
  const XKeyboardMap before = map();
  const std::vector<KeyCode> spare = before.empty_codes();
  ASSERT_FALSE(spare.empty()) << "the map has no empty keycode";
  const KeyCode code = spare.front();
  const KeySym lent = 0x1004E00;
  KeySym written[2] = {lent, lent};
  XChangeKeyboardMapping(m_control, code, 2, written, 1);
  XSync(m_control, False);
  const XKeyboardMap with_lent = map();
  ASSERT_FALSE(with_lent == before) << "the keycode was not lent";
  const Time passed = (ruzo::testing::x_server_time(m_control) - 1000) & 0xFFFFFFFFUL;
  // An owner window that does not exist.
  ruzo::testing::write_root_items(m_control, "_RUZO_INPUT_LENT_KEYCODES",
                                  {0x3f00001, 0x1234, code, lent, passed, passed});
  static_assert(ruzo::testing::LEND_UNNAMED_ENTRY_ITEMS == 6);
  const ToolRun settler = run_tool({"--hand-on-lent"});
  ASSERT_TRUE(settler.status.success()) << settler.status.describe() << ": " << settler.err;
  EXPECT_TRUE(map() == before) << "the keycode of the earlier record stayed lent";
  EXPECT_TRUE(lend_record().empty()) << "the record still names keycodes";
  restore_map(before);
  drop_lend_record();
}

// The receiver's process is the one the X server names, counted as the
// tool counts: a program in a PID namespace of its own, a client the
// server knows no process of, and a tool in a namespace of its own. Each
// row runs on a server of its own (which also takes clients over TCP),
// so nothing a row leaves lent or held reaches the next.

// unshare's options for a user and PID namespace of its own with its own
// /proc, as a sandbox makes one; the command after them is its first
// process.
const std::vector<std::string> OWN_PID_NAMESPACE = {"--user", "--map-root-user", "--pid", "--fork",
                                                    "--mount-proc"};

// What keeps namespaces inside the test's own from being made here;
// nothing when they can be, with the next process's number chosen.
std::optional<std::string> nested_namespaces_refused(const fs::path& unshare) {
  std::vector<std::string> arguments = OWN_PID_NAMESPACE;
  arguments.insert(arguments.end(), {"sh", "-c", "echo 99 > /proc/sys/kernel/ns_last_pid"});
  platform::Command command(unshare.string());
  command.args(arguments)
      .stdin_mode(platform::StdioMode::Null)
      .stdout_mode(platform::StdioMode::Null)
      .stderr_mode(platform::StdioMode::Pipe);
  auto child = platform::spawn(command);
  if (!child) return child.error();
  const ToolRun ran = finish_tool(*child);
  if (ran.status.success()) return std::nullopt;
  return ran.status.describe() + ": " + ran.err;
}

// unshare's arguments that run `program` in a PID namespace of its own
// (above), as the namespace's second process (its shell is the first) or,
// with `as_number`, as that number there; its standard input is the
// shell's, which sh would give a program it starts in the background
// /dev/null instead.
std::vector<std::string> in_own_pid_namespace(const std::vector<std::string>& program,
                                              std::optional<pid_t> as_number = std::nullopt) {
  std::string script = "exec 3<&0\n";
  if (as_number) {
    script +=
        "echo " + std::to_string(*as_number - 1) + " > /proc/sys/kernel/ns_last_pid || exit 90\n";
  }
  script += "\"$@\" <&3 3<&- &\nwait $!\n";
  std::vector<std::string> arguments = OWN_PID_NAMESPACE;
  arguments.insert(arguments.end(), {"sh", "-c", script, "sh"});
  arguments.insert(arguments.end(), program.begin(), program.end());
  return arguments;
}

// The processes below `ancestor` (its children, theirs and so on) whose
// name is `name`, as this process's /proc shows them.
std::vector<pid_t> descendants_named(pid_t ancestor, const std::string& name) {
  std::map<pid_t, std::pair<pid_t, std::string>> processes;
  std::error_code error;
  for (fs::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string number = entry->path().filename().string();
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (!(rest >> state >> parent)) continue;
    processes[std::stoi(number)] = {parent, line.substr(open + 1, close - open - 1)};
  }
  std::vector<pid_t> found;
  for (const auto& [pid, process] : processes) {
    if (process.second != name) continue;
    for (pid_t up = process.first; up > 1;) {
      if (up == ancestor) {
        found.push_back(pid);
        break;
      }
      const auto above = processes.find(up);
      if (above == processes.end()) break;
      up = above->second.first;
    }
  }
  return found;
}

// A process's number in the innermost PID namespace it is in (the last of
// its status's NSpid line); nothing when it has gone.
std::optional<pid_t> own_number(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("NSpid:")) continue;
    const size_t last = line.find_last_of(" \t");
    return static_cast<pid_t>(std::stol(line.substr(last + 1)));
  }
  return std::nullopt;
}

// The _NET_WM_PID a client wrote on `window`; nothing for none.
std::optional<unsigned long> window_pid(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False,
                     XA_CARDINAL, &type, &format, &count, &after, &data);
  std::optional<unsigned long> pid;
  if (data != nullptr && format == 32 && count == 1) {
    pid = *reinterpret_cast<const unsigned long*>(data) & 0xFFFFFFFFUL;
  }
  if (data != nullptr) XFree(data);
  return pid;
}

// The record's entries: how many there are, and how many name a process.
struct RecordNames {
  size_t entries = 0;
  size_t naming_a_process = 0;
};

RecordNames record_names(Display* display) {
  const std::vector<unsigned long> items =
      ruzo::testing::root_items(display, "_RUZO_INPUT_LENT_KEYCODES");
  RecordNames names;
  for (size_t i = 0; i + ruzo::testing::LEND_ENTRY_ITEMS <= items.size();
       i += ruzo::testing::LEND_ENTRY_ITEMS) {
    ++names.entries;
    if (items[i + ruzo::testing::LEND_RECEIVER_ITEM] != 0) ++names.naming_a_process;
  }
  return names;
}

// A process that is not the receiver (a `sleep`), in a group of its own
// for the same reason as TypingTarget, ended with the object.
class OtherProcess {
 public:
  OtherProcess() {
    platform::Command command("sleep");
    command.args({"600"})
        .stdin_mode(platform::StdioMode::Null)
        .stdout_mode(platform::StdioMode::Null)
        .stderr_mode(platform::StdioMode::Null)
        .new_process_group(true);
    if (auto child = platform::spawn(command)) m_child = std::move(*child);
  }
  ~OtherProcess() {
    if (m_child.running_or_unwaited()) {
      (void)m_child.kill();
      (void)m_child.wait();
    }
  }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;

  pid_t pid() const { return m_child.id(); }

 private:
  platform::Child m_child;
};

// A run of the tool with `arguments` in a PID namespace of its own where
// `number` is nothing, or a `sleep` running or stopped before the run.
enum class AtNumber { Nothing, Running, Stopped };

ToolRun run_from_own_pid_namespace(const fs::path& unshare,
                                   const std::vector<std::string>& arguments, pid_t number,
                                   AtNumber there) {
  std::string script;
  if (there != AtNumber::Nothing) {
    const std::string other = std::to_string(number);
    script = "echo " + std::to_string(number - 1) +
             " > /proc/sys/kernel/ns_last_pid || exit 90\n"
             "sleep 600 </dev/null >/dev/null 2>&1 &\n"
             "[ \"$!\" = " +
             other + " ] || { echo \"the other process is $! here, not " + other +
             "\" >&2; exit 90; }\n";
  }
  if (there == AtNumber::Stopped) {
    script +=
        "kill -STOP $!\n"
        "while [ \"$(cut -d' ' -f3 /proc/$!/stat)\" != T ]; do sleep 0.01; done\n";
  }
  // The tool is the namespace's next process: the number the X server
  // gives it is another.
  script += "\"$@\"\n";
  std::vector<std::string> command_line = OWN_PID_NAMESPACE;
  command_line.insert(command_line.end(),
                      {"sh", "-c", script, "sh",
                       (ruzo::testing::test_binary_dir() / "cliclick").string()});
  command_line.insert(command_line.end(), arguments.begin(), arguments.end());
  platform::Command command(unshare.string());
  command.args(command_line)
      .stdin_mode(platform::StdioMode::Null)
      .stdout_mode(platform::StdioMode::Null)
      .stderr_mode(platform::StdioMode::Pipe);
  auto child = platform::spawn(command);
  EXPECT_TRUE(child) << child.error();
  if (!child) {
    ToolRun failed;
    failed.status.code = -1;
    failed.err = "unshare did not start";
    return failed;
  }
  return finish_tool(*child);
}

// A run of the tool in a PID namespace of its own where `number` is
// another process (a `sleep`, stopped before the run when
// `other_stopped`), with the arguments a run as the bridge makes it with
// the limit of a test of exactness.
ToolRun type_from_own_pid_namespace(const fs::path& unshare, const std::string& text, pid_t number,
                                    bool other_stopped) {
  return run_from_own_pid_namespace(
      unshare, {"-w", "1", "-d", EXACT_LIMIT_MS, "-p", EXACT_PING_LIMIT_MS, type_word(text)},
      number, other_stopped ? AtNumber::Stopped : AtNumber::Running);
}

TEST(TypingToolReceiverProcess, TheReceiverIsTheProcessTheServerNamesInTheToolsOwnNumbering) {
  const auto unshare = platform::find_in_path("unshare", env_text("PATH").value_or(""));
  ASSERT_TRUE(unshare) << "unshare is not installed";
  if (const auto refused = nested_namespaces_refused(*unshare)) {
    GTEST_SKIP() << "no PID namespace can be made inside the test's own: " << *refused;
  }
  const std::string bare_target = (ruzo::testing::test_binary_dir() / "bare_target").string();
  const std::string cjk40 = distinct_cjk(40);
  const std::string cjk12 = distinct_cjk(12);
  enum class Row {
    SandboxedStopped,
    OverTcpNamingAnother,
    ToolSandboxedOtherStopped,
    ToolSandboxedReceiverStopped
  };
  const struct {
    const char* name;
    Row row;
  } rows[] = {
      {"a receiver in a PID namespace of its own, stopped", Row::SandboxedStopped},
      {"a receiver over TCP whose _NET_WM_PID is a stopped process here",
       Row::OverTcpNamingAnother},
      {"the tool in a PID namespace of its own where the receiver's number is a stopped process",
       Row::ToolSandboxedOtherStopped},
      {"the tool in a PID namespace of its own, the receiver stopped",
       Row::ToolSandboxedReceiverStopped},
  };
  // One row; a row that fails ends there, and the next one still runs.
  const auto check = [&](Row row) {
    desktop::Xvfb server(desktop::XvfbTcp::On);
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    const ScopedEnv display_env("DISPLAY", server.display());
    const std::unique_ptr<Display, int (*)(Display*)> control(
        XOpenDisplay(server.display().c_str()), XCloseDisplay);
    ASSERT_NE(control, nullptr);
    const XKeyboardMap before = XKeyboardMap::read(control.get());
    const size_t empty = before.empty_codes().size();
    ASSERT_GE(empty, 12u) << "the map has too few empty keycodes for twelve characters";
    ASSERT_LT(empty, 40u) << "the map has so many empty keycodes that nothing is lent anew";
    switch (row) {
      case Row::SandboxedStopped: {
        TypingTarget receiver(in_own_pid_namespace({bare_target}), unshare->c_str());
        ASSERT_TRUE(receiver.ready()) << "bare_target did not start in its namespace";
        const std::vector<pid_t> found = descendants_named(receiver.pid(), "bare_target");
        ASSERT_EQ(found.size(), 1u);
        const pid_t pid = found.front();
        // The case: the number it writes on its window is its own
        // namespace's, and another process's here.
        const std::optional<pid_t> own = own_number(pid);
        ASSERT_TRUE(own && *own != pid) << "bare_target is not in a namespace of its own";
        ASSERT_EQ(window_pid(control.get(), receiver.window()), static_cast<unsigned long>(*own));
        ASSERT_TRUE(fs::exists("/proc/" + std::to_string(*own)))
            << "its own number names no process here";
        ::kill(pid, SIGSTOP);
        ASSERT_TRUE(stopped(pid)) << "bare_target did not stop";
        const ToolRun run = type_text_within_bridge_limit(cjk40);
        ASSERT_EQ(process_state(pid), 'T') << "bare_target went on during the run";
        const std::optional<size_t> typed = stopped_receiver_count(run, 40, pid);
        EXPECT_TRUE(typed) << "not stopped with its count: " << run.status.describe() << ": "
                           << run.err;
        EXPECT_NE(typed, 0u);
        EXPECT_GT(entries_naming(control.get(), pid), 0u)
            << "the keycodes it has keys of are not held for it";
        ::kill(pid, SIGCONT);
        // What it reads, whatever the run answered: the characters it
        // typed, or the whole text for a run that answered as done.
        const std::string expected = cjk40.substr(0, 3 * typed.value_or(40));
        EXPECT_EQ(receiver.text_reaching(expected.size()), expected);
        break;
      }
      case Row::OverTcpNamingAnother: {
        OtherProcess other;
        ASSERT_GT(other.pid(), 0) << "sleep did not start";
        ::kill(other.pid(), SIGSTOP);
        ASSERT_TRUE(stopped(other.pid())) << "sleep did not stop";
        TypingTarget receiver(
            in_own_pid_namespace({"env", "DISPLAY=127.0.0.1" + server.display(), bare_target},
                                 other.pid()),
            unshare->c_str());
        ASSERT_TRUE(receiver.ready()) << "bare_target did not start over TCP in its namespace";
        // The case: the number on its window is the stopped process's here.
        ASSERT_EQ(window_pid(control.get(), receiver.window()),
                  static_cast<unsigned long>(other.pid()));
        const ToolRun run = type_text(cjk40);
        EXPECT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
        ASSERT_EQ(process_state(other.pid()), 'T') << "sleep went on during the run";
        const RecordNames names = record_names(control.get());
        EXPECT_GT(names.entries, 0u) << "the run left no keycode lent";
        EXPECT_EQ(names.naming_a_process, 0u) << "the record names a process for the receiver";
        EXPECT_EQ(receiver.text_reaching(cjk40.size()), cjk40);
        break;
      }
      case Row::ToolSandboxedOtherStopped:
      case Row::ToolSandboxedReceiverStopped: {
        const bool receiver_stops = row == Row::ToolSandboxedReceiverStopped;
        // Where the receiver stops, a text that fits the empty keycodes:
        // with no process known, a longer one would be typed under the
        // catch-up guess.
        const std::string& text = receiver_stops ? cjk12 : cjk40;
        TypingTarget receiver({}, "bare_target");
        ASSERT_TRUE(receiver.ready());
        if (receiver_stops) {
          ::kill(receiver.pid(), SIGSTOP);
          ASSERT_TRUE(stopped(receiver.pid())) << "bare_target did not stop";
        }
        const ToolRun run =
            type_from_own_pid_namespace(*unshare, text, receiver.pid(), !receiver_stops);
        EXPECT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
        if (receiver_stops) {
          ASSERT_EQ(process_state(receiver.pid()), 'T') << "bare_target went on during the run";
        }
        const RecordNames names = record_names(control.get());
        EXPECT_GT(names.entries, 0u) << "the run left no keycode lent";
        EXPECT_EQ(names.naming_a_process, 0u) << "the record names a process for the receiver";
        ::kill(receiver.pid(), SIGCONT);
        EXPECT_EQ(receiver.text_reaching(text.size()), text);
        break;
      }
    }
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    check(r.row);
  }
}

// The server's numbering and the tool's, made to agree on the tool's own
// number: a server, its receiver and a shell in a user and PID namespace
// of their own (so the shell there chooses the numbers), and the tool in
// a PID namespace below it whose number there is its number in the
// server's, with a stranger there at the receiver's number in the
// server's. The namespaces' numbers are chosen through ns_last_pid, which
// their root may write. (xterm cannot give its terminal to a root whose
// group tty has no number in the namespace, so the receiver is the bare
// Xlib one.)

// The script the outer namespace's first process runs: $1 the folder, $2
// whether the stranger is "stopped" or "running", $3 the receiver
// program, the inner script and the tool's command after them. The
// receiver reads its requests from the folder's fifo "in" and answers on
// the script's standard output, where the script says "namespace DISPLAY
// RECEIVER NUMBERING"; then it waits for a line, runs the tool (its
// standard error into the folder's "err") and says "ran STATUS".
constexpr const char* KERNEL_NUMBERING_OUTER = R"sh(dir=$1; stranger=$2; receiver=$3; inner=$4; shift 4
mkdir -p "$dir/pproc" && mount --bind /proc "$dir/pproc" || exit 90
mkfifo "$dir/in" || exit 90
Xvfb -displayfd 4 -nolisten tcp 4>"$dir/display" </dev/null >/dev/null 2>&1 &
tries=0
until [ -s "$dir/display" ]; do
  tries=$((tries + 1)); [ $tries -lt 600 ] || { echo "Xvfb did not start" >&2; exit 90; }
  sleep 0.05
done
read -r d < "$dir/display"
DISPLAY=:$d "$receiver" 0<>"$dir/in" &
number=$!
echo "namespace :$d $number $(stat -L -c %i /proc/self/ns/pid)"
read -r go || exit 0
echo 999 > /proc/sys/kernel/ns_last_pid || exit 90
DISPLAY=:$d unshare --pid --fork --mount-proc sh -c "$inner" sh "$number" "$stranger" "$dir" "$@" 2>"$dir/err"
echo "ran $?"
read -r done
)sh";
// The inner namespace's first process: the stranger at the receiver's
// number in the server's numbering, then the tool as the outer namespace's 1003rd process (999 was
// written there before unshare, 1000, this shell, 1001, and the stranger,
// 1002, came), checked through the outer /proc before it runs.
constexpr const char* KERNEL_NUMBERING_INNER = R"sh(number=$1; stranger=$2; dir=$3; shift 3
echo $((number - 1)) > /proc/sys/kernel/ns_last_pid || exit 90
sleep 600 </dev/null >/dev/null 2>&1 &
[ "$!" = "$number" ] || { echo "the stranger is $! here, not $number" >&2; exit 90; }
if [ "$stranger" = stopped ]; then
  kill -STOP $!
  while read -r line < /proc/$!/stat; do case "$line" in *") T "*) break;; esac; done
fi
echo 1002 > /proc/sys/kernel/ns_last_pid || exit 90
sh -c 'while read -r key outer inner rest; do
  if [ "$key" = NSpid: ] && [ "$outer" != "$inner" ]; then
    echo "the tool is $outer in the server numbering, $inner in its own" >&2; exit 91
  fi
done < "$1/self/status"; shift; exec "$@"' sh "$dir/pproc" "$@"
exit $?
)sh";

TEST(TypingToolReceiverProcess, AToolWhoseNumberIsTheSameInTheServersNumberingNamesNoStranger) {
  const auto unshare = platform::find_in_path("unshare", env_text("PATH").value_or(""));
  ASSERT_TRUE(unshare) << "unshare is not installed";
  if (const auto refused = nested_namespaces_refused(*unshare)) {
    GTEST_SKIP() << "no PID namespace can be made inside the test's own: " << *refused;
  }
  const std::string cjk40 = distinct_cjk(40);
  const std::string cjk12 = distinct_cjk(12);
  const struct {
    const char* name;
    bool stranger_stopped;
  } rows[] = {
      {"the stranger stopped, the receiver running", true},
      {"the stranger running, the receiver stopped", false},
  };
  // One row; a row that fails ends there, and the next one still runs.
  const auto check = [&](bool stranger_stopped) {
    // Past the empty keycodes where the receiver runs, so a stopped
    // stranger taken for it would end the run; within them where the
    // receiver stops, since with no process known a longer text is typed
    // under the catch-up guess.
    const std::string& text = stranger_stopped ? cjk40 : cjk12;
    const fs::path folder = ruzo::testing::fresh_temp_folder("typing-kernel-numbering");
    fs::create_directories(folder);
    std::vector<std::string> arguments = OWN_PID_NAMESPACE;
    arguments.insert(arguments.end(),
                     {"sh", "-c", KERNEL_NUMBERING_OUTER, "sh", folder.string(),
                      stranger_stopped ? "stopped" : "running",
                      (ruzo::testing::test_binary_dir() / "bare_target").string(),
                      KERNEL_NUMBERING_INNER,
                      (ruzo::testing::test_binary_dir() / "cliclick").string(), "-w", "1", "-d",
                      EXACT_LIMIT_MS, "-p", EXACT_PING_LIMIT_MS, type_word(text)});
    platform::Command command(unshare->string());
    command.args(arguments)
        .stdin_mode(platform::StdioMode::Pipe)
        .stdout_mode(platform::StdioMode::Pipe)
        .stderr_mode(platform::StdioMode::Inherit)
        .new_process_group(true);
    auto spawned = platform::spawn(command);
    ASSERT_TRUE(spawned) << spawned.error();
    platform::Child outer = std::move(*spawned);
    // The whole namespace goes with its first process.
    const std::shared_ptr<void> end_outer(nullptr, [&](void*) {
      (void)platform::kill_process_group(outer);
      (void)outer.wait();
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    });
    LineReader lines(outer.stdout_fd());
    std::string display;
    pid_t receiver_number = 0;
    unsigned long server_numbering = 0;
    Window window = None;
    // The receiver's "ready" and the script's "namespace" come in either order.
    for (int i = 0; i < 2; ++i) {
      const auto line = lines.next(60s);
      ASSERT_TRUE(line) << "the server and receiver did not start in their namespace";
      if (line->starts_with("ready ")) {
        window = std::stoul(line->substr(6), nullptr, 16);
      } else {
        ASSERT_TRUE(line->starts_with("namespace ")) << *line;
        std::istringstream said(line->substr(10));
        said >> display >> receiver_number >> server_numbering;
      }
    }
    ASSERT_NE(window, static_cast<Window>(None));
    const std::unique_ptr<Display, int (*)(Display*)> control(XOpenDisplay(display.c_str()),
                                                              XCloseDisplay);
    ASSERT_NE(control, nullptr) << "no connection to " << display;
    const std::vector<pid_t> receivers = descendants_named(outer.id(), "bare_target");
    ASSERT_EQ(receivers.size(), 1u);
    const pid_t receiver = receivers.front();
    const XKeyboardMap before = XKeyboardMap::read(control.get());
    const size_t empty = before.empty_codes().size();
    ASSERT_GE(empty, 12u) << "the map has too few empty keycodes for twelve characters";
    ASSERT_LT(empty, 40u) << "the map has so many empty keycodes that nothing is lent anew";
    if (!stranger_stopped) {
      ::kill(receiver, SIGSTOP);
      ASSERT_TRUE(stopped(receiver)) << "bare_target did not stop";
    }
    const std::string go = "go\n";
    ASSERT_EQ(::write(outer.stdin_fd(), go.data(), go.size()), static_cast<ssize_t>(go.size()));
    const auto ran = lines.next(RUN_END_LIMIT);
    std::string err;
    {
      std::ifstream in(folder / "err", std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      err = content.str();
    }
    ASSERT_TRUE(ran && ran->starts_with("ran ")) << "the tool's namespace did not end: " << err;
    ASSERT_NE(ran->substr(4), "90") << "the numbers could not be chosen: " << err;
    ASSERT_NE(ran->substr(4), "91") << err;
    EXPECT_EQ(ran->substr(4), "0") << err;
    if (!stranger_stopped) {
      ASSERT_EQ(process_state(receiver), 'T') << "bare_target went on during the run";
    }
    // An entry may name the receiver in the server's numbering; any other
    // process it names is the stranger.
    const std::vector<unsigned long> items =
        ruzo::testing::root_items(control.get(), "_RUZO_INPUT_LENT_KEYCODES");
    size_t entries = 0;
    size_t naming_another = 0;
    for (size_t i = 0; i + ruzo::testing::LEND_ENTRY_ITEMS <= items.size();
         i += ruzo::testing::LEND_ENTRY_ITEMS) {
      ++entries;
      const unsigned long named = items[i + ruzo::testing::LEND_RECEIVER_ITEM];
      if (named != 0 && (named != static_cast<unsigned long>(receiver_number) ||
                         items[i + ruzo::testing::LEND_NUMBERING_ITEM] != server_numbering)) {
        ++naming_another;
      }
    }
    EXPECT_GT(entries, 0u) << "the run left no keycode lent";
    EXPECT_EQ(naming_another, 0u) << "the record names a process other than the receiver";
    ::kill(receiver, SIGCONT);
    // The receiver reads its requests from the fifo and answers among the
    // script's lines, of which none is left.
    const int requests = ::open((folder / "in").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(requests, 0);
    std::optional<std::string> typed;
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until) {
      const std::string ask = "text\n";
      if (::write(requests, ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) break;
      const auto line = lines.next(30s);
      if (!line || !line->starts_with("text ")) break;
      typed = from_hex(line->substr(5));
      if (typed->size() >= text.size()) break;
      std::this_thread::sleep_for(10ms);
    }
    ::close(requests);
    EXPECT_EQ(typed, text);
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    check(row.stranger_stopped);
  }
}

// Receivers stopped while their text reaches them, the keycodes held for
// them, and what a waiter left behind costs meanwhile.

// The bytes of the first `count` characters of UTF-8 `text`.
std::string first_characters(const std::string& text, size_t count) {
  size_t at = 0;
  for (size_t seen = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (seen++ == count) break;
  }
  return text.substr(0, at);
}

// How far a refused run says its text got: "... after N of TOTAL
// characters ..." in its error; nothing for an error that says no count.
std::optional<size_t> refused_count(const ToolRun& run, size_t total) {
  std::smatch got;
  const std::regex said("after ([0-9]+) of " + std::to_string(total) + " characters");
  if (!std::regex_search(run.err, got, said)) return std::nullopt;
  return std::stoul(got[1].str());
}

// The key presses the X server takes from any device, modifier keys
// aside, as raw input extension events on the root window: they take
// nothing from the windows the keys go to, which a client that selects
// key events there would (KeyPresses gets xterm's only copy).
class RawKeyPresses {
 public:
  explicit RawKeyPresses(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {
    if (m_display == nullptr) return;
    int event = 0;
    int error = 0;
    int major = 2;
    int minor = 0;
    if (!XQueryExtension(m_display, "XInputExtension", &m_opcode, &event, &error) ||
        XIQueryVersion(m_display, &major, &minor) != Success) {
      return;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(m_display, DefaultRootWindow(m_display), &mask, 1);
    XSync(m_display, False);
    m_usable = true;
  }
  ~RawKeyPresses() {
    if (m_display != nullptr) XCloseDisplay(m_display);
  }
  RawKeyPresses(const RawKeyPresses&) = delete;
  RawKeyPresses& operator=(const RawKeyPresses&) = delete;

  bool usable() const { return m_usable; }

  // Waits until `count` presses have been taken.
  bool reach(size_t count) {
    const auto deadline = Clock::now() + 60s;
    while (m_seen < count) {
      if (Clock::now() >= deadline) return false;
      while (XPending(m_display) > 0) {
        XEvent event{};
        XNextEvent(m_display, &event);
        if (event.type != GenericEvent || event.xcookie.extension != m_opcode ||
            !XGetEventData(m_display, &event.xcookie)) {
          continue;
        }
        if (event.xcookie.evtype == XI_RawKeyPress) {
          const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
          const auto keycode = static_cast<KeyCode>(raw->detail);
          // A device's press and the master keyboard's copy of it: counted
          // once, as the slave's.
          if (raw->sourceid == raw->deviceid &&
              !IsModifierKey(XkbKeycodeToKeysym(m_display, keycode, 0, 0))) {
            ++m_seen;
          }
        }
        XFreeEventData(m_display, &event.xcookie);
      }
      if (m_seen < count) std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  Display* m_display;
  int m_opcode = 0;
  bool m_usable = false;
  size_t m_seen = 0;
};

class StoppedReceiverOnX : public TypingToolOnX {
 protected:
  // When the terminal is stopped: `stop_after` after a watcher sees the
  // run's first lent keycode in the map, or (`at_last_key`) as soon as the
  // last key of the run's first stretch has reached it, when the run is
  // about to wait for its catch-up and the terminal may not yet have read
  // the keys; continued `go_on_after` the stop.
  struct Stop {
    std::chrono::milliseconds stop_after{0};
    bool at_last_key = false;
    std::chrono::milliseconds go_on_after{1500};
  };

  // Rounds of a terminal stopped while a text that needs keycodes lent
  // anew reaches it. Each round is a round of the race only when the stop
  // came before the run lent a keycode anew; the text then arrives exact,
  // or the run is refused and the terminal reads exactly as many
  // characters as it says.
  void stop_rounds(const Stop& stop) {
    const XKeyboardMap before = map();
    constexpr size_t CJK = 40;
    ASSERT_LT(before.empty_codes().size(), CJK)
        << "the map has so many empty keycodes that nothing is lent anew";
    const std::string text = "TheQuickBrownFoxJumpsOverLazyDogsOk" + distinct_cjk(CJK) + " end\n";
    const size_t total = 35 + CJK + 5;
    for (int round = 1; round <= 10; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      restore_map(before);
      drop_lend_record();
      Xterm term(m_control, "race-" + std::to_string(round));
      ASSERT_TRUE(term.ready()) << "xterm did not start its shell";
      std::optional<RawKeyPresses> presses;
      if (stop.at_last_key) {
        presses.emplace(m_xvfb.display());
        ASSERT_TRUE(presses->usable()) << "the input extension is not there";
      }
      platform::Child tool =
          start_tool({"-w", "1", "-d", EXACT_LIMIT_MS, "-p", EXACT_PING_LIMIT_MS, type_word(text)});
      ASSERT_TRUE(map_changes_from(before)) << "the run lent no keycode";
      const XKeyboardMap first_lent = map();
      if (stop.at_last_key) {
        // The first stretch: the letters and as many of the others as
        // there were empty keycodes.
        ASSERT_TRUE(presses->reach(35 + before.empty_codes().size()))
            << "the first stretch's keys did not arrive";
      }
      // The pause is the scenario, not a wait for something to happen.
      std::this_thread::sleep_for(stop.stop_after);
      ::kill(term.pid(), SIGSTOP);
      ASSERT_TRUE(stopped(term.pid())) << "xterm did not stop";
      // The round tests the race only when the run has not yet lent a
      // keycode anew: the terminal then has keys queued whose keycodes the
      // run wants to change.
      const bool raced = map() == first_lent;
      std::this_thread::sleep_for(stop.go_on_after);
      ::kill(term.pid(), SIGCONT);
      const ToolRun run = finish_tool(tool);
      EXPECT_TRUE(raced) << "the run lent keycodes anew before the stop came";
      if (run.status.success()) {
        EXPECT_EQ(term.content_reaching(text.size()), text) << "ok, with a wrong text";
      } else {
        const std::optional<size_t> typed = refused_count(run, total);
        ASSERT_TRUE(typed) << "refused without a count: " << run.status.describe() << ": "
                           << run.err;
        const std::string expected = first_characters(text, *typed);
        EXPECT_EQ(term.content_reaching(expected.size()), expected)
            << "refused after " << *typed << " characters: " << run.err;
      }
      EXPECT_TRUE(only_empty_codes_differ(before, map())) << "a key the run did not lend changed";
    }
    restore_map(before);
    drop_lend_record();
  }
};

TEST_F(StoppedReceiverOnX, ATerminalStoppedAtItsFirstLentKeyReadsNoCharacterOfALaterStretch) {
  stop_rounds({.stop_after = 0ms});
}

TEST_F(StoppedReceiverOnX, ATerminalStoppedDuringTheCatchUpReadsNoCharacterOfALaterStretch) {
  stop_rounds({.stop_after = 500ms});
}

// Stopped as the stretch's keys reach it, after the run last looked
// before its catch-up, and kept stopped past the time that catch-up would
// end: keys it had not read by the stop it reads after the run wants
// their keycodes for the next stretch.
TEST_F(StoppedReceiverOnX, ATerminalStoppedAtTheStretchsLastKeyReadsNoCharacterOfALaterStretch) {
  stop_rounds({.at_last_key = true, .go_on_after = 3000ms});
}

TEST_F(TypingToolOnX, KeycodesHeldForAStoppedProgramAreNamedAsItsUntilItEnds) {
  const XKeyboardMap before = map();
  const size_t empty = before.empty_codes().size();
  ASSERT_GT(empty, 0u) << "the map has no empty keycode";
  Xterm term(m_control, "holding");
  ASSERT_TRUE(term.ready()) << "xterm did not start its shell";
  ::kill(term.pid(), SIGSTOP);
  ASSERT_TRUE(stopped(term.pid())) << "xterm did not stop";
  // More distinct characters than there are empty keycodes: the run lends
  // every one of them to the stopped terminal and stops there.
  const ToolRun held = type_text_within_bridge_limit(distinct_cjk(empty + 4));
  ASSERT_TRUE(stopped_receiver_count(held, empty + 4, term.pid()))
      << held.status.describe() << ": " << held.err;
  ASSERT_EQ(entries_naming(m_control, term.pid()), empty)
      << "the run did not leave every empty keycode held for its terminal";
  TypingTarget entry;
  ASSERT_TRUE(entry.ready());
  const std::string text = "a ∫ b";
  const ToolRun refused = type_text(text);
  EXPECT_FALSE(refused.status.success());
  EXPECT_TRUE(std::regex_match(
      refused.err,
      std::regex("no spare keycode to type \"∫\" with: the stopped program with pid " +
                 std::to_string(term.pid()) +
                 " holds every empty key; they come free when it goes on or ends, at the latest "
                 "in ([1-4] min( [0-9]+ s)?|[0-9]+ s)\n")))
      << refused.err;
  EXPECT_EQ(entry.text(), "") << "a refused text typed something";
  term.close();
  const ToolRun typed = type_text(text);
  EXPECT_TRUE(typed.status.success()) << typed.status.describe() << ": " << typed.err;
  EXPECT_EQ(entry.text(), text);
  restore_map(before);
  drop_lend_record();
}

TEST_F(TypingToolOnX, AKeycodeHeldForAStoppedProgramGoesBackOnceTheStoppedHoldHasPassed) {
  // A gone run's entry whose keycode holds what it wrote, its catch-up and
  // give-back time passed, for a program that is still stopped: kept while
  // the stopped hold lasts, given back once it has passed.
  const XKeyboardMap before = map();
  const std::vector<KeyCode> spare = before.empty_codes();
  ASSERT_FALSE(spare.empty()) << "the map has no empty keycode";
  const KeyCode code = spare.front();
  const KeySym lent = 0x1004E00;
  const struct {
    const char* name;
    // The stopped hold's end from now, in ms of the server's clock.
    long stopped_hold_left;
    bool given_back;
  } cases[] = {
      {"the stopped hold has passed", -1000, true},
      {"the stopped hold lasts another minute", 60000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restore_map(before);
    drop_lend_record();
    OtherProcess program;
    ASSERT_GT(program.pid(), 0) << "sleep did not start";
    ::kill(program.pid(), SIGSTOP);
    ASSERT_TRUE(stopped(program.pid())) << "the program did not stop";
    KeySym written[2] = {lent, lent};
    XChangeKeyboardMapping(m_control, code, 2, written, 1);
    XSync(m_control, False);
    const Time now = ruzo::testing::x_server_time(m_control);
    const Time passed = (now - 2000) & 0xFFFFFFFFUL;
    const Time stopped_until = (now + static_cast<Time>(c.stopped_hold_left)) & 0xFFFFFFFFUL;
    // An owner window that does not exist, written as the tool writes its
    // record.
    const std::vector<unsigned long> entry = {0x3f00001,
                                              0x1234,
                                              code,
                                              lent,
                                              passed,
                                              passed,
                                              static_cast<unsigned long>(program.pid()),
                                              stopped_until,
                                              ruzo::testing::own_numbering()};
    static_assert(ruzo::testing::LEND_ENTRY_ITEMS == 9);
    const Atom type = XInternAtom(m_control, ruzo::testing::LEND_ENTRY_TYPE, False);
    XChangeProperty(m_control, DefaultRootWindow(m_control),
                    XInternAtom(m_control, "_RUZO_INPUT_LENT_KEYCODES", False), type, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(entry.data()),
                    static_cast<int>(entry.size()));
    XSync(m_control, False);
    const ToolRun settler = run_tool({"--hand-on-lent"});
    ASSERT_TRUE(settler.status.success()) << settler.status.describe() << ": " << settler.err;
    ASSERT_EQ(process_state(program.pid()), 'T') << "the program went on";
    if (c.given_back) {
      EXPECT_TRUE(map() == before) << "the keycode stayed lent past the stopped hold";
      EXPECT_TRUE(lend_record().empty()) << "the record still names keycodes";
    } else {
      EXPECT_FALSE(map() == before) << "the keycode was given back under a stopped program";
      EXPECT_EQ(entries_naming(m_control, program.pid()), 1u) << "the hold was dropped";
    }
  }
  restore_map(before);
  drop_lend_record();
}

TEST_F(TypingToolOnX, AWaiterWatchesAStoppedProgramWithoutWritingTheRecordAndGivesBackPromptly) {
  const XKeyboardMap before = map();
  ASSERT_GE(before.empty_codes().size(), 12 + 1u) << "the map has too few empty keycodes";
  const std::string text = distinct_cjk(12) + "\n";
  enum class Then { GoesOn, Ends };
  const struct {
    const char* name;
    Then then;
  } cases[] = {
      {"the program goes on", Then::GoesOn},
      {"the program ends", Then::Ends},
  };
  int tag = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restore_map(before);
    drop_lend_record();
    Xterm term(m_control, "watched-" + std::to_string(++tag));
    ASSERT_TRUE(term.ready()) << "xterm did not start its shell";
    ::kill(term.pid(), SIGSTOP);
    ASSERT_TRUE(stopped(term.pid())) << "xterm did not stop";
    RecordWrites writes(m_xvfb.display());
    ASSERT_TRUE(writes.ready());
    const ToolRun run = type_text(text);
    ASSERT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
    ASSERT_EQ(entries_naming(m_control, term.pid()), 12u)
        << "the run did not leave its keycodes held for its terminal";
    ASSERT_TRUE(writes.waiter_settled(20s)) << "no waiter settled the record";
    // Nothing changes: the terminal stays stopped, no hold's time comes.
    EXPECT_EQ(writes.during(3s), 0u) << "the waiter wrote the record while nothing changed";
    ASSERT_EQ(process_state(term.pid()), 'T') << "xterm went on";
    // Well before the give-back wait: the deadlines only bound a waiter
    // that does not see the change.
    static_assert(15s < ruzo::input_tool::GIVE_BACK_WAIT);
    switch (c.then) {
      case Then::GoesOn:
        ::kill(term.pid(), SIGCONT);
        // The terminal has its catch-up from now: then its keycodes may be
        // lent anew.
        EXPECT_TRUE(ruzo::testing::lend_holds_pass(m_control, 15s, ruzo::testing::LEND_REUSE_ITEM))
            << "the keycodes stayed out of reach after the terminal went on";
        EXPECT_EQ(term.content_reaching(text.size()), text);
        break;
      case Then::Ends: {
        term.close();
        const auto deadline = Clock::now() + 15s;
        while (!(map() == before) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(map() == before) << "the keycodes of an ended program stayed lent";
        EXPECT_TRUE(lend_record().empty()) << "the record still names keycodes";
        break;
      }
    }
  }
  restore_map(before);
  drop_lend_record();
}

// Every process's command line, read in a tight loop from a thread, as
// any account may read them and as a restart's match reads them: the
// forms the command lines of the tool's runs took, and every command line
// that held a piece of a text, NULs and all.
class CommandLineScanner {
 public:
  CommandLineScanner(std::string tool, std::vector<std::string> pieces)
      : m_tool(std::move(tool)), m_pieces(std::move(pieces)), m_thread([this] { scan(); }) {}
  ~CommandLineScanner() {
    m_stop = true;
    m_thread.join();
  }
  CommandLineScanner(const CommandLineScanner&) = delete;
  CommandLineScanner& operator=(const CommandLineScanner&) = delete;

  // Waits until two whole passes over /proc have begun and ended since
  // the call, so the scan stands before whatever comes next.
  bool passed_twice() const {
    const unsigned long until = m_passes + 2;
    const auto deadline = Clock::now() + 30s;
    while (m_passes < until && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return m_passes >= until;
  }

  // How often a run of the tool (its command line's first string the
  // tool's path) was met so far.
  unsigned long runs_met() const { return m_runs_met; }

  // The command lines of the tool's runs met, each form once.
  std::set<std::string> forms() const {
    std::lock_guard lock(m_mutex);
    return m_forms;
  }

  // The command lines met that held a piece of a text.
  std::set<std::string> leaks() const {
    std::lock_guard lock(m_mutex);
    return m_leaks;
  }

 private:
  void scan() {
    std::vector<char> buffer(1 << 16);
    while (!m_stop) {
      DIR* proc = ::opendir("/proc");
      if (proc == nullptr) return;
      while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        const std::string path = std::string("/proc/") + entry->d_name + "/cmdline";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string line;
        ssize_t got = 0;
        while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) {
          line.append(buffer.data(), static_cast<size_t>(got));
        }
        ::close(fd);
        take(line);
      }
      ::closedir(proc);
      ++m_passes;
    }
  }

  void take(const std::string& line) {
    const bool run = line.compare(0, m_tool.size() + 1, m_tool + '\0') == 0;
    const bool leak = std::ranges::any_of(
        m_pieces, [&](const std::string& piece) { return line.find(piece) != std::string::npos; });
    if (!run && !leak) return;
    std::lock_guard lock(m_mutex);
    if (run) {
      ++m_runs_met;
      m_forms.insert(line);
    }
    if (leak) m_leaks.insert(line);
  }

  const std::string m_tool;
  const std::vector<std::string> m_pieces;
  mutable std::mutex m_mutex;
  std::set<std::string> m_forms;
  std::set<std::string> m_leaks;
  std::atomic<unsigned long> m_runs_met{0};
  std::atomic<unsigned long> m_passes{0};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// A command line as a reader shows it: NULs as "\0".
std::string shown_nuls(const std::string& line) {
  std::string shown;
  for (char c : line) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return shown;
}

TEST_F(TypingToolOnX, NoByteNorLengthOfATextIsOnAnyCommandLineWhileTheBridgeTypesIt) {
  // Texts of three kinds, each holding a piece of its own that nothing
  // else on the machine holds: a password beside a service restart's
  // pattern, a text with colons (escaped in its word), and CJK characters
  // drawn at random.
  std::mt19937 random(std::random_device{}());
  const auto token = [&] {
    static constexpr char LETTERS[] = "abcdefghijkmnpqrstuvwxyz23456789";
    std::string piece = "Q";
    for (int i = 0; i < 11; ++i) piece += LETTERS[random() % (sizeof LETTERS - 1)];
    return piece;
  };
  struct Text {
    std::string text;
    std::string piece;  // what no command line may hold
  };
  std::vector<Text> texts;
  for (int call = 0; texts.size() < 40; ++call) {
    const std::string piece = token();
    if (call % 3 == 0) {
      texts.push_back(
          {"my password is Tr0ub4dor&3 " + piece + " and the zova_mcp.daemon note", piece});
    } else if (call % 3 == 1) {
      texts.push_back({"note: keep " + piece + ":b and c\\d apart: all of it", piece});
    } else {
      std::string cjk;
      for (int i = 0; i < 8; ++i) cjk += utf8(static_cast<char32_t>(0x4E00 + random() % 0x5000));
      texts.push_back({cjk, cjk});
    }
  }
  std::vector<std::string> pieces = {"Tr0ub4dor", "zova_mcp.daemon"};
  for (const Text& text : texts) pieces.push_back(text.piece);

  const fs::path tool = ruzo::testing::test_binary_dir() / "cliclick";
  set_cached_cliclick_path(tool);
  // The forms the tool's command line may take: the bridge's run of words,
  // its hand-on run and the waiter a run may leave; each as /proc shows it,
  // every string ended by a NUL, and nothing after the last one.
  const auto line_of = [&](const std::vector<std::string>& arguments) {
    std::string line = tool.string() + '\0';
    for (const std::string& argument : arguments) line += argument + '\0';
    return line;
  };
  const std::set<std::string> allowed = {
      line_of({"-w", "1", "-d", std::to_string(CLICLICK_OWN_DEADLINE.count()), "-n",
               input_tool::WORDS_ON_STDIN_OPTION}),
      line_of({input_tool::HAND_ON_WORD}),
      line_of({input_tool::WAITER_WORD}),
  };
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  const XKeyboardMap before = map();
  {
    // From before the first call to after the last.
    CommandLineScanner scanner(tool.string(), pieces);
    ASSERT_TRUE(scanner.passed_twice()) << "the scanner made no pass over /proc";
    for (size_t call = 0; call < texts.size(); ++call) {
      SCOPED_TRACE("call " + std::to_string(call) + ": " + texts[call].text);
      ASSERT_TRUE(target.clear());
      const unsigned long met = scanner.runs_met();
      const auto answer =
          handle_input_request(nlohmann::json{{"op", "type"}, {"text", texts[call].text}}.dump());
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(target.text(), texts[call].text);
      // The case: the scan met the call's run.
      EXPECT_GT(scanner.runs_met(), met) << "no pass over /proc met the run";
    }
    ASSERT_TRUE(scanner.passed_twice());
    for (const std::string& line : scanner.leaks()) {
      ADD_FAILURE() << "a command line held a piece of a text: " << shown_nuls(line);
    }
    for (const std::string& form : scanner.forms()) {
      EXPECT_TRUE(allowed.contains(form))
          << "a run of the tool showed another command line than its options (a word, or NULs "
             "the length of one): "
          << shown_nuls(form);
    }
  }
  set_cached_cliclick_path(std::nullopt);
  EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
}

// The wait a process sleeps in, as /proc names it ("anon_pipe_write").
std::string wait_channel(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
  std::string channel;
  std::getline(in, channel);
  return channel;
}

TEST_F(TypingToolOnX, ASignalAfterARunsLastKeyLeavesItsLastLineSayingItEndedWell) {
  // A passive grab takes the run's one key, so the run says "grabbed"
  // after its last key; its standard output is full, so it waits there,
  // the key out and its receiver caught up, when SIGTERM comes. The
  // handler says at once how far the text got; the run, with nothing left
  // to stop, exits 0, and its last line must not say it stopped.
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  KeyboardGrabber grabber(m_xvfb.display(), KeyboardGrabber::Kind::OnOneKey, XK_g);
  ASSERT_TRUE(grabber.ready()) << "the grab did not take";
  platform::Command command((ruzo::testing::test_binary_dir() / "cliclick").string());
  command.args({"-n", "-w", "1", "-d", EXACT_LIMIT_MS, "-p", EXACT_PING_LIMIT_MS, "t:g"})
      .stdin_mode(platform::StdioMode::Pipe)
      .stdout_mode(platform::StdioMode::Pipe)
      .stderr_mode(platform::StdioMode::Pipe);
  auto child = platform::spawn(command);
  ASSERT_TRUE(child) << child.error();
  LineReader out(child->stdout_fd());
  const std::optional<std::string> turn = out.next(60s);
  ASSERT_TRUE(turn && turn->starts_with("turn")) << "no turn notice";
  // Filled through another opening of the run's own standard output.
  const int filler = ::open(("/proc/" + std::to_string(child->id()) + "/fd/1").c_str(),
                            O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0) << "the run's standard output did not open";
  for (const size_t chunk : {size_t{4096}, size_t{1}}) {
    const std::string bytes(chunk, '.');
    while (::write(filler, bytes.data(), chunk) == static_cast<ssize_t>(chunk)) {
    }
  }
  ::close(filler);
  ASSERT_EQ(::write(child->stdin_fd(), "go\n", 3), 3);
  child->close_stdin();
  // The case: the run waits to write its notice.
  const auto deadline = Clock::now() + 60s;
  while (wait_channel(child->id()).find("pipe_write") == std::string::npos &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(wait_channel(child->id()).find("pipe_write"), std::string::npos)
      << "the run did not come to wait on its notice";
  ASSERT_EQ(::kill(child->id(), SIGTERM), 0);
  // What the run wrote after the filler.
  std::string notices;
  for (std::optional<std::string> line; (line = out.next(60s));) notices += *line + "\n";
  std::erase(notices, '.');
  const ToolRun ran = finish_tool(*child);
  EXPECT_TRUE(ran.status.success()) << ran.status.describe() << ": " << ran.err;
  EXPECT_EQ(notices, "grabbed\n");
  EXPECT_TRUE(ran.err.starts_with("stopped: the tool got SIGTERM; all 1 characters were typed"))
      << "the handler did not say how far the text got: " << ran.err;
  EXPECT_TRUE(ran.err.ends_with(
      "\nall 1 characters were typed; the run had ended well when it got SIGTERM\n"))
      << ran.err;
  EXPECT_EQ(grabber.presses(), 1u);
}

// Keycodes held for programs whose numbers the tool may or may not read,
// the wait for them at a run's start, and the words' frame on standard
// input.

// A record of one entry of a gone run (an owner window that does not
// exist) on `code`, which holds `lent` as a run writes it; `items`: the
// entry's items from the reuse time on, and `type` the record's type.
void forge_held_entry(Display* control, KeyCode code, KeySym lent,
                      const std::vector<unsigned long>& items, const char* type) {
  KeySym written[2] = {lent, lent};
  XChangeKeyboardMapping(control, code, 2, written, 1);
  std::vector<unsigned long> entry = {0x3f00001, 0x1234, code, lent};
  entry.insert(entry.end(), items.begin(), items.end());
  XChangeProperty(control, DefaultRootWindow(control),
                  XInternAtom(control, "_RUZO_INPUT_LENT_KEYCODES", False),
                  XInternAtom(control, type, False), 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(entry.data()),
                  static_cast<int>(entry.size()));
  XSync(control, False);
}

// `text` as a regular expression that matches it alone.
std::string regex_quoted(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Takes every empty keycode but `kept` (as leave_two_spare_keycodes).
void take_spare_keycodes_but(Display* control, const XKeyboardMap& map, KeyCode kept) {
  size_t i = 0;
  for (const KeyCode code : map.empty_codes()) {
    if (code == kept) continue;
    KeySym taken[1] = {static_cast<KeySym>(0x0100E000 + i++)};
    XChangeKeyboardMapping(control, code, 1, taken, 1);
  }
  XSync(control, False);
}

// The keysym `code` holds on its first level.
KeySym first_level(const XKeyboardMap& map, KeyCode code) {
  return map.at(code, 0);
}

TEST_F(TypingToolOnX, KeycodesHeldForAProgramOfAnotherNumberingAreNeitherTakenNorGivenBackEarly) {
  const XKeyboardMap before = map();
  ASSERT_FALSE(before.empty_codes().empty()) << "the map has no empty keycode";
  const KeyCode code = before.empty_codes().front();
  const KeySym lent = 0x1004E00;
  // A process that has ended: its number names nothing here.
  pid_t gone = 0;
  {
    platform::Command command("true");
    auto child = platform::spawn(command);
    ASSERT_TRUE(child) << child.error();
    gone = child->id();
    (void)child->wait();
  }
  enum class Here { Gone, Running, Stopped };
  const struct {
    const char* name;
    Here here;
    // Whether the entry names its numbering (another one than this
    // process's), or is of a tool before entries named one.
    bool numbered;
  } rows[] = {
      {"another namespace's number, which names no process here", Here::Gone, true},
      {"another namespace's number, a running process's here", Here::Running, true},
      {"another namespace's number, a stopped process's here", Here::Stopped, true},
      {"an entry of a tool before entries named their numbering", Here::Gone, false},
  };
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    restore_map(before);
    drop_lend_record();
    ASSERT_TRUE(target.clear());
    OtherProcess other;
    ASSERT_GT(other.pid(), 0) << "sleep did not start";
    if (row.here == Here::Stopped) {
      ::kill(other.pid(), SIGSTOP);
      ASSERT_TRUE(stopped(other.pid())) << "sleep did not stop";
    }
    const auto pid = static_cast<unsigned long>(row.here == Here::Gone ? gone : other.pid());
    take_spare_keycodes_but(m_control, before, code);
    // Its catch-up passed, its give-back a minute ahead.
    const Time now = ruzo::testing::x_server_time(m_control);
    const Time passed = (now - 2000) & 0xFFFFFFFFUL;
    const Time ahead = (now + 60000) & 0xFFFFFFFFUL;
    std::vector<unsigned long> items = {passed, ahead, pid, ahead};
    if (row.numbered) items.push_back((ruzo::testing::own_numbering() + 1) & 0xFFFFFFFFUL);
    forge_held_entry(m_control, code, lent, items,
                     row.numbered ? ruzo::testing::LEND_ENTRY_TYPE
                                  : ruzo::testing::LEND_UNNUMBERED_ENTRY_TYPE);
    // The hand-on run settles the record: nothing of it is given back.
    const ToolRun settler = run_tool({"--hand-on-lent"});
    ASSERT_TRUE(settler.status.success()) << settler.status.describe() << ": " << settler.err;
    EXPECT_EQ(first_level(map(), code), lent) << "the keycode was given back before its time";
    EXPECT_EQ(entries_naming(m_control, static_cast<pid_t>(pid)), 1u) << "the entry was dropped";
    // A run that needs a spare keycode neither takes it nor calls it
    // another run's.
    const ToolRun run = run_tool({"-w", "1", "-d", "3000", "-p", EXACT_PING_LIMIT_MS,
                                  type_word(utf8(0x4E01))});
    EXPECT_FALSE(run.status.success()) << "the run took the keycode: " << run.err;
    EXPECT_NE(run.err.find("no spare keycode"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("a program this run cannot see (pid " + std::to_string(pid)),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("another typing run"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("at the latest in"), std::string::npos) << run.err;
    EXPECT_EQ(target.text(), "") << "a character was typed";
    EXPECT_EQ(first_level(map(), code), lent) << "the keycode was taken";
    if (row.here == Here::Stopped) ::kill(other.pid(), SIGCONT);
  }
  restore_map(before);
  drop_lend_record();
}

// The lent keycodes the record holds for `pid`, with the symbol each has.
std::map<KeyCode, KeySym> held_for(Display* display, pid_t pid) {
  const std::vector<unsigned long> items =
      ruzo::testing::root_items(display, "_RUZO_INPUT_LENT_KEYCODES");
  const XKeyboardMap now = XKeyboardMap::read(display);
  std::map<KeyCode, KeySym> held;
  for (size_t i = 0; i + ruzo::testing::LEND_ENTRY_ITEMS <= items.size();
       i += ruzo::testing::LEND_ENTRY_ITEMS) {
    if (items[i + ruzo::testing::LEND_RECEIVER_ITEM] != static_cast<unsigned long>(pid)) continue;
    const auto code = static_cast<KeyCode>(items[i + 2]);
    held[code] = now.at(code, 0);
  }
  return held;
}

// A real record, not a forged one: a run here leaves keycodes held for a
// terminal it found stopped, and a run of another numbering (a sandboxed
// copy of the program) types into another terminal while they are held.
TEST_F(TypingToolOnX, KeycodesARunHereHoldsForAStoppedTerminalStayItsForARunOfAnotherNumbering) {
  const auto unshare = platform::find_in_path("unshare", env_text("PATH").value_or(""));
  ASSERT_TRUE(unshare) << "unshare is not installed";
  if (const auto refused = nested_namespaces_refused(*unshare)) {
    GTEST_SKIP() << "no PID namespace can be made inside the test's own: " << *refused;
  }
  const XKeyboardMap before = map();
  const size_t empty = before.empty_codes().size();
  ASSERT_GE(empty, 1u);
  ASSERT_LT(empty, 26u) << "the map has so many empty keycodes that the first run is not held";
  const std::string text_a = distinct_cjk(26);
  std::string text_b;
  for (char32_t cp = 0x5E00; cp < 0x5E00 + 8; ++cp) text_b += utf8(cp);
  const struct {
    const char* name;
    AtNumber there;
  } rows[] = {
      {"nothing at the first terminal's number there", AtNumber::Nothing},
      {"a running process at the first terminal's number there", AtNumber::Running},
      {"a stopped process at the first terminal's number there", AtNumber::Stopped},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(ruzo::testing::lend_holds_pass(m_control, 90s)) << "the lent keycodes stay held";
    restore_map(before);
    drop_lend_record();
    Xterm term_a(m_control, "numbering-a");
    ASSERT_TRUE(term_a.ready()) << "xterm did not start";
    ::kill(term_a.pid(), SIGSTOP);
    ASSERT_TRUE(stopped(term_a.pid())) << "xterm did not stop";
    const ToolRun run_a = type_text_within_bridge_limit(text_a);
    const std::optional<size_t> typed_a = stopped_receiver_count(run_a, 26, term_a.pid());
    ASSERT_TRUE(typed_a) << "not stopped with its count: " << run_a.status.describe() << ": "
                         << run_a.err;
    const std::map<KeyCode, KeySym> held = held_for(m_control, term_a.pid());
    ASSERT_FALSE(held.empty()) << "no keycode is held for the stopped terminal";
    {
      Xterm term_b(m_control, "numbering-b", term_a.window());
      ASSERT_TRUE(term_b.ready()) << "the second xterm did not start over the first";
      const ToolRun run_b = run_from_own_pid_namespace(
          *unshare, {"-w", "1", "-d", "3000", "-p", EXACT_PING_LIMIT_MS, type_word(text_b)},
          term_a.pid(), row.there);
      ASSERT_NE(run_b.status.code, 90) << run_b.err;
      if (run_b.status.success()) {
        // It may only have typed once the keycodes were free.
        EXPECT_EQ(term_b.content_reaching(text_b.size()), text_b);
      } else {
        EXPECT_NE(run_b.err.find("a program this run cannot see (pid " +
                                 std::to_string(term_a.pid())),
                  std::string::npos)
            << run_b.err;
        EXPECT_EQ(term_b.content_reaching(1), "") << "a character reached the second terminal";
      }
      EXPECT_EQ(held_for(m_control, term_a.pid()), held)
          << "the keycodes held for the stopped terminal changed";
      const ToolRun hand_on = run_from_own_pid_namespace(*unshare, {"--hand-on-lent"},
                                                         term_a.pid(), row.there);
      EXPECT_TRUE(hand_on.status.success()) << hand_on.status.describe() << ": " << hand_on.err;
      EXPECT_EQ(held_for(m_control, term_a.pid()), held)
          << "the hand-on run in the other numbering gave keycodes back";
    }
    ::kill(term_a.pid(), SIGCONT);
    // A mark typed after it shows that nothing more came before; the
    // terminal's line ends with it.
    const ToolRun mark = type_text("|\n");
    EXPECT_TRUE(mark.status.success()) << mark.status.describe() << ": " << mark.err;
    const std::string expected = first_characters(text_a, *typed_a) + "|\n";
    EXPECT_EQ(term_a.content_reaching(expected.size()), expected);
  }
  ASSERT_TRUE(ruzo::testing::lend_holds_pass(m_control, 90s)) << "the lent keycodes stay held";
  restore_map(before);
  drop_lend_record();
}

TEST_F(TypingToolOnX, ARunThatMeetsKeycodesHeldForAStoppedProgramAtItsStartWaitsForIt) {
  const XKeyboardMap before = map();
  ASSERT_FALSE(before.empty_codes().empty()) << "the map has no empty keycode";
  const KeyCode code = before.empty_codes().front();
  const KeySym lent = 0x1004E00;
  const std::string character = utf8(0x4E01);
  // What happens once the run is seen waiting for the keycode.
  enum class Then {
    // The stopped program goes on: the run types once its catch-up passed.
    ProgramGoesOn,
    // Nothing: the run refuses a little before its limit, naming it.
    NothingHappens,
    // The run itself is stopped in its wait until past its limit, so its
    // limit ends it there: its error names what held it.
    RunHeldPastItsLimit,
  };
  const struct {
    const char* name;
    Then then;
    // Whether the keycode is held for a program of another numbering (one
    // the run cannot see), not for a stopped one here.
    bool unseen;
  } rows[] = {
      {"the program goes on once the run waits", Then::ProgramGoesOn, false},
      {"it stays stopped past the run's limit", Then::NothingHappens, false},
      {"the run is held in its wait past its limit", Then::RunHeldPastItsLimit, false},
      {"a program of another numbering, the run held past its limit", Then::RunHeldPastItsLimit,
       true},
  };
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  RecordWrites writes(m_xvfb.display());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    restore_map(before);
    drop_lend_record();
    ASSERT_TRUE(target.clear());
    OtherProcess program;
    ASSERT_GT(program.pid(), 0) << "sleep did not start";
    ::kill(program.pid(), SIGSTOP);
    ASSERT_TRUE(stopped(program.pid())) << "the program did not stop";
    take_spare_keycodes_but(m_control, before, code);
    // Held as a run leaves it for a program it found stopped: to the
    // stopped hold's end, with its catch-up (2 s) and give-back wait from
    // there; for another numbering's, its catch-up passed, its give-back a
    // minute ahead.
    const Time now = ruzo::testing::x_server_time(m_control);
    const Time stopped_until = (now + 60000) & 0xFFFFFFFFUL;
    const unsigned long holder = static_cast<unsigned long>(program.pid());
    forge_held_entry(
        m_control, code, lent,
        row.unseen ? std::vector<unsigned long>{(now - 2000) & 0xFFFFFFFFUL, stopped_until, holder,
                                                stopped_until,
                                                (ruzo::testing::own_numbering() + 1) & 0xFFFFFFFFUL}
                   : std::vector<unsigned long>{(stopped_until + 2000) & 0xFFFFFFFFUL,
                                                (stopped_until + 60000) & 0xFFFFFFFFUL, holder,
                                                stopped_until, ruzo::testing::own_numbering()},
        ruzo::testing::LEND_ENTRY_TYPE);
    const std::string held_by = row.unseen
                                    ? "a program this run cannot see (pid " +
                                          std::to_string(holder) + " of another PID namespace)"
                                    : "the stopped program with pid " + std::to_string(holder);
    // A limit that leaves the catch-up from the program's going on well
    // inside the run's, and a short one where the run cannot type.
    const char* limit_ms = row.then == Then::ProgramGoesOn ? "20000" : "3000";
    const size_t writes_before = writes.count();
    platform::Child child =
        start_tool({"-w", "1", "-d", limit_ms, "-p", EXACT_PING_LIMIT_MS, type_word(character)});
    ASSERT_TRUE(seen_waiting_for_keycodes(child, writes, writes_before))
        << "the run did not wait for the held keycode: " << finish_tool(child).err;
    if (row.then == Then::ProgramGoesOn) ::kill(program.pid(), SIGCONT);
    if (row.then == Then::RunHeldPastItsLimit) {
      // Its limit counts from its start, which came before its wait was
      // seen: held stopped from within its pause (not amid a request to
      // the server, after which it would look at its clock first) until
      // that limit has passed.
      const auto limit_passed = Clock::now() + std::chrono::milliseconds(std::stol(limit_ms));
      bool held_in_pause = false;
      while (!held_in_pause && Clock::now() < ruzo::testing::test_limit_end()) {
        ::kill(child.id(), SIGSTOP);
        ASSERT_TRUE(stopped(child.id())) << "the run did not stop";
        held_in_pause = in_timed_pause(child.id());
        if (!held_in_pause) {
          ::kill(child.id(), SIGCONT);
          ASSERT_TRUE(seen_waiting_for_keycodes(child, writes, writes_before))
              << "the run ended before it was held: " << finish_tool(child).err;
        }
      }
      ASSERT_TRUE(held_in_pause) << "the run was never held in its pause";
      std::this_thread::sleep_until(limit_passed);
      ::kill(child.id(), SIGCONT);
    }
    const ToolRun run = finish_tool(child);
    switch (row.then) {
      case Then::ProgramGoesOn:
        EXPECT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
        EXPECT_EQ(target.text(), character);
        break;
      case Then::NothingHappens:
        EXPECT_FALSE(run.status.success());
        EXPECT_NE(run.err.find("no spare keycode to type \"" + character + "\" with: " + held_by),
                  std::string::npos)
            << run.err;
        break;
      case Then::RunHeldPastItsLimit: {
        EXPECT_FALSE(run.status.success());
        // The limit's own word, and what held the run there.
        const std::regex said(
            "typing stopped at its time limit of 3000 ms after 0 of 1 "
            "characters(; the program had confirmed 0 of them)?; " +
            regex_quoted(held_by) + " held every empty key for [0-9]+\\.[0-9] s of it\n?$");
        EXPECT_TRUE(std::regex_search(run.err, said)) << run.err;
        break;
      }
    }
    if (row.then != Then::ProgramGoesOn) {
      EXPECT_EQ(target.text(), "") << "a character was typed";
      EXPECT_EQ(first_level(map(), code), lent) << "the keycode changed under its holder";
      ::kill(program.pid(), SIGCONT);
    }
  }
  restore_map(before);
  drop_lend_record();
}

TEST_F(TypingToolOnX, ARefusalForKeycodesHeldForAProgramsCatchUpNamesThatProgramNotARun) {
  // No other run is live: the one keycode is held for the program its
  // keys went to, which is owed its catch-up past the run's limit, either
  // as the run that left it held wrote it, or from its going on after a
  // stop 1.5 s into a run of 3 s (2 s more).
  const XKeyboardMap before = map();
  ASSERT_FALSE(before.empty_codes().empty()) << "the map has no empty keycode";
  const KeyCode code = before.empty_codes().front();
  const KeySym lent = 0x1004E00;
  const std::string character = utf8(0x4E01);
  const struct {
    const char* name;
    bool stopped_first;
  } rows[] = {
      {"its catch-up ends after the run's limit", false},
      {"it goes on from a stop 1.5 s into the run", true},
  };
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    restore_map(before);
    drop_lend_record();
    ASSERT_TRUE(target.clear());
    OtherProcess program;
    ASSERT_GT(program.pid(), 0) << "sleep did not start";
    if (row.stopped_first) {
      ::kill(program.pid(), SIGSTOP);
      ASSERT_TRUE(stopped(program.pid())) << "the program did not stop";
    }
    take_spare_keycodes_but(m_control, before, code);
    const Time now = ruzo::testing::x_server_time(m_control);
    if (row.stopped_first) {
      const Time stopped_until = (now + 60000) & 0xFFFFFFFFUL;
      forge_held_entry(m_control, code, lent,
                       {(stopped_until + 2000) & 0xFFFFFFFFUL,
                        (stopped_until + 60000) & 0xFFFFFFFFUL,
                        static_cast<unsigned long>(program.pid()), stopped_until,
                        ruzo::testing::own_numbering()},
                       ruzo::testing::LEND_ENTRY_TYPE);
    } else {
      // Its catch-up ends in 30 s, its give-back in a minute.
      forge_held_entry(m_control, code, lent,
                       {(now + 30000) & 0xFFFFFFFFUL, (now + 60000) & 0xFFFFFFFFUL,
                        static_cast<unsigned long>(program.pid()), 0,
                        ruzo::testing::own_numbering()},
                       ruzo::testing::LEND_ENTRY_TYPE);
    }
    platform::Child child = start_tool(
        {"-w", "1", "-d", "3000", "-p", EXACT_PING_LIMIT_MS, type_word(character)});
    if (row.stopped_first) {
      std::this_thread::sleep_for(1500ms);
      ::kill(program.pid(), SIGCONT);
    }
    const ToolRun run = finish_tool(child);
    EXPECT_FALSE(run.status.success());
    EXPECT_EQ(run.err.find("another typing run"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("pid " + std::to_string(program.pid())), std::string::npos) << run.err;
    EXPECT_EQ(target.text(), "") << "a character was typed";
    EXPECT_EQ(first_level(map(), code), lent) << "the keycode changed before the catch-up";
    if (!row.stopped_first) {
      EXPECT_NE(run.err.find("no spare keycode to type \"" + character +
                             "\" with: the program that got the keys typed with every empty key "
                             "(pid " +
                             std::to_string(program.pid()) + ") may not have read them yet"),
                std::string::npos)
          << run.err;
    }
    ::kill(program.pid(), SIGCONT);
  }
  restore_map(before);
  drop_lend_record();
}

// A run of the tool given `input` on its standard input, written while it
// reads, which it may stop reading at any point.
ToolRun run_tool_with_input(const std::vector<std::string>& arguments, const std::string& input) {
  platform::Command command((ruzo::testing::test_binary_dir() / "cliclick").string());
  command.args(arguments)
      .stdin_mode(platform::StdioMode::Pipe)
      .stdout_mode(platform::StdioMode::Null)
      .stderr_mode(platform::StdioMode::Pipe);
  auto child = platform::spawn(command);
  EXPECT_TRUE(child) << child.error();
  if (!child) return ToolRun{};
  // A run that stops reading must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  std::thread writer([&, fd = child->stdin_fd()] {
    for (size_t done = 0; done < input.size();) {
      const ssize_t wrote = ::write(fd, input.data() + done, input.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) break;
      done += static_cast<size_t>(wrote);
    }
  });
  writer.join();
  child->close_stdin();
  return finish_tool(*child);
}

// The words framed as -i reads them.
std::string framed(const std::vector<std::string>& words) {
  std::string frame = std::to_string(words.size()) + "\n";
  for (const std::string& word : words) frame += std::to_string(word.size()) + "\n" + word;
  return frame;
}

TEST_F(TypingToolOnX, ABrokenWordsFrameIsRefusedWithNothingTyped) {
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  const std::string word = type_word("abc");
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string input;
    const char* said;
  } rows[] = {
      {"a count over 2^20 words", {"-i"}, "1048577\n" + framed({word}).substr(2), "not framed"},
      {"a count that is no number", {"-i"}, "x\n" + framed({word}).substr(2), "not framed"},
      {"a length that is no number", {"-i"}, "1\n5x\n" + word, "not framed"},
      {"a frame that ends before its last word", {"-i"}, framed({word, word}).substr(0, 12),
       "ended before their last byte"},
      {"a length past the input's end", {"-i"}, "1\n99\n" + word, "ended before their last byte"},
      {"-i with a word on the command line", {"-i", word}, framed({word}),
       "none may stand on the command line"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(target.clear());
    std::vector<std::string> arguments = {"-w", "1", "-d", "20000"};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    const ToolRun run = run_tool_with_input(arguments, row.input);
    EXPECT_EQ(run.status.code, 1) << run.status.describe() << ": " << run.err;
    EXPECT_NE(run.err.find(row.said), std::string::npos) << run.err;
    EXPECT_EQ(target.text(), "") << "a character was typed";
  }
}

TEST_F(TypingToolOnX, AMebibyteMovePathOnStandardInputIsReadWhole) {
  // About as many steps as a 1 MiB request body can hold, the last one
  // where the pointer must end.
  std::vector<std::string> words;
  size_t bytes = 0;
  for (int i = 0; bytes < (size_t{1} << 20); ++i) {
    words.push_back("m:" + std::to_string(i % 640) + "," + std::to_string(i % 480));
    bytes += words.back().size() + 4;
  }
  words.push_back("m:123,45");
  const ToolRun run = run_tool_with_input({"-d", "60000", "-i"}, framed(words) + "go\n");
  ASSERT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
  Window root = 0;
  Window child = 0;
  int x = 0;
  int y = 0;
  int wx = 0;
  int wy = 0;
  unsigned mask = 0;
  ASSERT_TRUE(XQueryPointer(m_control, DefaultRootWindow(m_control), &root, &child, &x, &y, &wx,
                            &wy, &mask));
  EXPECT_EQ(x, 123);
  EXPECT_EQ(y, 45);
}

// A text its own time limit ends says what held it there: for a program
// that answers no ping, the catch-up before each spare key is lent anew
// (2 s and more, with two spare keys for 40 distinct characters, many
// times the limit), with its share of the limit.
TEST_F(TypingToolOnX, ATextItsTimeLimitEndsNamesTheCatchUpThatHeldIt) {
  leave_two_spare_keycodes(m_control, map());
  const XKeyboardMap before = map();
  ASSERT_EQ(before.empty_codes().size(), 2u);
  TypingTarget target({}, "bare_target");
  ASSERT_TRUE(target.ready());
  const std::string text = distinct_cjk(40);
  const ToolRun run = run_tool({"-w", "1", "-d", "8000", type_word(text)});
  EXPECT_EQ(run.status.code, 1) << run.status.describe() << ": " << run.err;
  const std::regex said(
      "typing stopped at its time limit of 8000 ms after [0-9]+ of 40 characters; the catch-up "
      "of a program that answers no ping, before each spare key is lent anew, took [0-9]+\\.[0-9] "
      "s of it\n?$");
  EXPECT_TRUE(std::regex_search(run.err, said)) << run.err;
}

// A run its own time limit ends with no text says which work stopped, in
// the words the bridge's caller reads ("the move stopped: ..."), so an
// answer never reads as if a text had been cut short.
TEST_F(TypingToolOnX, ARunItsTimeLimitEndsWithoutATextNamesItsOwnWork) {
  const struct {
    const char* name;
    std::vector<std::string> words;
    const char* work;
  } rows[] = {
      {"a move", {"m:20,30", "w:60000"}, "the move"},
      {"a position query", {"p", "w:60000"}, "the position query"},
      {"a wait alone", {"w:60000"}, "the run"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> arguments = {"-w", "1", "-d", "1500"};
    arguments.insert(arguments.end(), row.words.begin(), row.words.end());
    const ToolRun run = run_tool(arguments);
    EXPECT_EQ(run.status.code, 1) << run.status.describe() << ": " << run.err;
    EXPECT_EQ(run.err,
              std::string(row.work) + " stopped: the run reached its time limit of 1500 ms\n");
  }
}

}  // namespace
}  // namespace ruzo::automation
