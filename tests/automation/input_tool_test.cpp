// The program's own input tool on a private X server: what the bridge's
// `type` sends arrives at a client as sent, in any script, and the keyboard
// map is left as it was found.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <clocale>
#include <cuchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "automation/input_ops.h"
#include "automation/input_tool.h"
#include "automation/input_tool/own_options_mark.h"
#include "core/env.h"
#include "desktop/xvfb.h"
#include "expected_answer.h"
#include "platform/process.h"
#include "process_state.h"
#include "test_paths.h"
#include "x_held_key.h"
#include "x_keyboard_grabber.h"
#include "x_keyboard_map.h"
#include "x_lend_record.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace ruzo::automation {
namespace {

using namespace std::chrono_literals;

// The UTF-8 form of a code point, through the C library in a UTF-8 locale.
std::string utf8(char32_t cp) {
  static const bool utf8_locale = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  EXPECT_TRUE(utf8_locale) << "no C.UTF-8 locale";
  char bytes[MB_LEN_MAX];
  std::mbstate_t state{};
  const size_t length = std::c32rtomb(bytes, cp, &state);
  return length == static_cast<size_t>(-1) ? std::string("?") : std::string(bytes, length);
}

using KeyboardMap = ruzo::testing::XKeyboardMap;

// A small X client holding the keyboard focus. Like a toolkit's main loop
// it handles its events in bursts and looks a key up when it handles it, in
// the keyboard map as it stands then (read afresh for every burst and
// after every remap it is told of), so a keycode remapped before the
// client got to it yields the wrong text.
// With Ping::Answered it lists _NET_WM_PING among its WM_PROTOCOLS and
// answers a ping in turn with its other events, as toolkits do, so the
// tool can see when it has read its keys; with Ping::Ignored it is a bare
// Xlib client, as a terminal is.
enum class Ping { Answered, Ignored };

class KeyReader {
 public:
  static constexpr auto BURST = 5ms;

  KeyReader(const std::string& display_name, Ping ping)
      : m_display(XOpenDisplay(display_name.c_str())) {
    if (m_display == nullptr) return;
    m_window =
        XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(m_display, m_window, KeyPressMask | StructureNotifyMask);
    m_wm_protocols = XInternAtom(m_display, "WM_PROTOCOLS", False);
    m_ping = XInternAtom(m_display, "_NET_WM_PING", False);
    if (ping == Ping::Answered) XSetWMProtocols(m_display, m_window, &m_ping, 1);
    int opcode = 0;
    int error = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    if (XkbQueryExtension(m_display, &opcode, &m_xkb_event, &error, &major, &minor)) {
      XkbSelectEvents(m_display, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    } else {
      m_xkb_event = -1;
    }
    XMapWindow(m_display, m_window);
    XEvent event;
    do {
      XNextEvent(m_display, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
    XSync(m_display, False);
    m_thread = std::thread([this] { loop(); });
  }

  ~KeyReader() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_display != nullptr) XCloseDisplay(m_display);
  }
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;

  bool ready() const { return m_display != nullptr; }

  std::string text() const {
    std::lock_guard lock(m_mutex);
    return m_text;
  }

  void clear() {
    std::lock_guard lock(m_mutex);
    m_text.clear();
  }

  // What arrived once every key the server sent before this call has been
  // handled (two whole bursts later; 15 s at most).
  std::string settled() const {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    const unsigned long until = m_bursts + 2;
    while (m_bursts < until && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return text();
  }

 private:
  void loop() {
    while (!m_stop) {
      std::this_thread::sleep_for(BURST);
      // Everything the server has sent so far is in the queue after this.
      XSync(m_display, False);
      m_map.reset();
      while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        // A remap reaches the client in turn with its keys (as XKB's map
        // notice under XKB), so keys behind it are looked up anew.
        if (event.type == MappingNotify || event.type == m_xkb_event) m_map.reset();
        if (event.type == KeyPress) handle_key(event.xkey);
        if (event.type == ClientMessage && event.xclient.message_type == m_wm_protocols &&
            static_cast<Atom>(event.xclient.data.l[0]) == m_ping) {
          answer_ping(event);
        }
      }
      ++m_bursts;
    }
  }

  void answer_ping(XEvent event) {
    const Window root = DefaultRootWindow(m_display);
    event.xclient.window = root;
    XSendEvent(m_display, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &event);
    XFlush(m_display);
  }

  void handle_key(const XKeyEvent& key) {
    if (!m_map) m_map = KeyboardMap::read(m_display);
    KeySym sym = m_map->at(key.keycode, (key.state & ShiftMask) != 0 ? 1 : 0);
    if (sym == NoSymbol) sym = m_map->at(key.keycode, 0);
    char32_t cp = 0;
    if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) {
      cp = static_cast<char32_t>(sym);
    } else if ((sym & 0xFF000000) == 0x01000000) {
      cp = static_cast<char32_t>(sym & 0x00FFFFFF);
    } else if (sym == XK_Return) {
      cp = '\n';
    } else if (sym == XK_Tab) {
      cp = '\t';
    }
    if (cp == 0) return;  // a modifier, or a keycode that stands for nothing now
    std::lock_guard lock(m_mutex);
    m_text += utf8(cp);
  }

  Display* m_display;
  Window m_window = 0;
  Atom m_wm_protocols = 0;
  Atom m_ping = 0;
  int m_xkb_event = -1;
  std::optional<KeyboardMap> m_map;
  std::thread m_thread;
  std::atomic<bool> m_stop = false;
  std::atomic<unsigned long> m_bursts = 0;
  mutable std::mutex m_mutex;
  std::string m_text;
};

std::string type_request(const std::string& text) {
  return nlohmann::json{{"op", "type"}, {"text", text}}.dump();
}

// One X server, the reader on it, and the bridge's operations running the
// program's own tool there.
class InputToolOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
    m_control = XOpenDisplay(m_xvfb.display().c_str());
    ASSERT_NE(m_control, nullptr);
    m_reader = std::make_unique<KeyReader>(m_xvfb.display(), Ping::Answered);
    ASSERT_TRUE(m_reader->ready());
    set_cached_cliclick_path(ruzo::testing::test_binary_dir() / "cliclick");
  }

  void TearDown() override {
    set_cached_cliclick_path(std::nullopt);
    m_reader.reset();
    if (m_control != nullptr) XCloseDisplay(m_control);
  }

  desktop::Xvfb m_xvfb;
  ScopedEnv m_display_env{"DISPLAY", m_xvfb.display()};
  Display* m_control = nullptr;
  std::unique_ptr<KeyReader> m_reader;
};

std::string to_utf8(const std::u32string& text) {
  std::string out;
  for (char32_t cp : text) out += utf8(cp);
  return out;
}

// 500 characters: CJK characters, more of them distinct than the server has
// spare keycodes, among ASCII words with capitals, digits and a colon.
std::u32string text_beyond_the_spare_keys(size_t spare) {
  const std::u32string cjk =
      U"的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下"
      U"过"
      U"子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两"
      U"体制";
  const size_t distinct = std::min(spare + 12, cjk.size());
  const std::u32string words[] = {U"Mix: ", U"ABC ", U"x9 ", U"(ok) ", U"Zq, "};
  std::u32string text;
  for (size_t i = 0; text.size() < 500; ++i) {
    text += cjk[i % distinct];
    if (i % 4 == 3) text += words[(i / 4) % std::size(words)];
  }
  text.resize(500);
  return text;
}

TEST_F(InputToolOnX, TypedTextArrivesAsSentInAnyScript) {
  const KeyboardMap before = KeyboardMap::read(m_control);
  const size_t spare = before.empty_codes().size();
  ASSERT_GT(spare, 0u) << "the X server leaves no keycode empty";
  const std::u32string long_text = text_beyond_the_spare_keys(spare);
  std::set<char32_t> outside_the_map;
  for (char32_t cp : long_text) {
    if (cp > 0x7F) outside_the_map.insert(cp);
  }
  ASSERT_GT(outside_the_map.size(), spare);

  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"Chinese", "帮我整理桌面"},
      {"the same text again", "帮我整理桌面"},
      {"accents among Chinese", "café 和 naïve ünïcödé 测试"},
      {"ASCII with capitals and a colon", "Ready: A-Z, 0-9 & ~!"},
      {"symbols and an emoji", "€5 ✓ → 😀"},
      {"500 characters, more distinct than spare keycodes", to_utf8(long_text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_reader->clear();
    auto reply = handle_input_request(type_request(c.text));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, R"({"ok":true,"length":)" + std::to_string(c.text.size()) + "}");
    EXPECT_EQ(m_reader->settled(), c.text);
    EXPECT_TRUE(KeyboardMap::read(m_control) == before) << "the keyboard map was not put back";
  }
}

// A client that takes no ping gives no sign of having read its keys: the
// keycodes lent last stay lent (no real key changes), and a run after the
// catch-up that client is owed takes them back.
TEST_F(InputToolOnX, TextIntoAClientWithoutPingArrivesAndNoRealKeyChanges) {
  m_reader = std::make_unique<KeyReader>(m_xvfb.display(), Ping::Ignored);
  ASSERT_TRUE(m_reader->ready());
  const KeyboardMap before = KeyboardMap::read(m_control);
  for (const std::string text : {"帮我整理桌面", "café 和 naïve ünïcödé 测试"}) {
    SCOPED_TRACE(text);
    m_reader->clear();
    auto reply = handle_input_request(type_request(text));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(m_reader->settled(), text);
    const KeyboardMap after = KeyboardMap::read(m_control);
    const std::vector<KeyCode> empty = before.empty_codes();
    for (size_t i = 0; i < before.syms.size(); ++i) {
      const auto code =
          static_cast<KeyCode>(before.min_code + static_cast<int>(i) / before.per_code);
      if (std::ranges::find(empty, code) == empty.end()) {
        EXPECT_EQ(after.syms[i], before.syms[i]) << "keycode " << int{code} << " changed";
      }
    }
  }
  // Their give-back time passed, the waiter or the next run takes them
  // back.
  ASSERT_TRUE(ruzo::testing::lend_holds_pass(m_control, 90s)) << "the lent keycodes stay held";
  m_reader->clear();
  ASSERT_TRUE(handle_input_request(type_request("end")));
  EXPECT_EQ(m_reader->settled(), "end");
  EXPECT_TRUE(KeyboardMap::read(m_control) == before) << "the lent keycodes were not taken back";
}

TEST_F(InputToolOnX, WithoutSpareKeycodeNothingIsTypedAndTheErrorSaysWhy) {
  const KeyboardMap before = KeyboardMap::read(m_control);
  const std::vector<KeyCode> spare = before.empty_codes();
  // Every empty keycode taken (by private-use characters the texts lack).
  for (size_t i = 0; i < spare.size(); ++i) {
    KeySym taken[1] = {static_cast<KeySym>(0x0100E000 + i)};
    XChangeKeyboardMapping(m_control, spare[i], 1, taken, 1);
  }
  XSync(m_control, False);

  auto reply = handle_input_request(type_request("ab测c"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(
      reply.error(),
      "cliclick failed: no spare keycode to type \"测\" with: the keyboard map has no empty key");
  // Text the map holds still types.
  reply = handle_input_request(type_request("done"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(m_reader->settled(), "done") << "characters typed before the failure";

  for (KeyCode code : spare) {
    KeySym none[1] = {NoSymbol};
    XChangeKeyboardMapping(m_control, code, 1, none, 1);
  }
  XSync(m_control, False);
}

// The character count a run's words say it had typed ("after {n} of {m}
// characters", "all {m} characters were typed"), or nothing.
std::optional<size_t> typed_count(const std::string& words, size_t total) {
  std::smatch got;
  if (std::regex_search(words, got,
                        std::regex("after ([0-9]+) of " + std::to_string(total) + " characters"))) {
    return std::stoul(got[1].str());
  }
  if (words.find("all " + std::to_string(total) + " characters were typed") != std::string::npos) {
    return total;
  }
  return std::nullopt;
}

// 2000 characters the map holds: typed at the reader's pace (a ping every
// few keys), so a run is still typing them well after its first keys.
std::string long_ascii_text() {
  std::string text;
  for (size_t i = 0; text.size() < 2000; ++i) text += "Line " + std::to_string(i) + ": a-z ok. ";
  text.resize(2000);
  return text;
}

// How a run is kept from ending by itself once the case is set: another
// client holds the server, so the run's clean-up waits for it; or the run
// is stopped by SIGSTOP.
enum class Held { ServerGrabbed, ToolStopped };

using ruzo::testing::process_state;

// Waits until `holds` is true of the reader's text (20 s at most).
bool reader_reaches(const KeyReader& reader, const std::function<bool(const std::string&)>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (holds(reader.text())) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// The moment of the signal: mid-text, or once every character has gone out
// (the run then waits in its last word).
struct StopMoment {
  const char* name;
  std::string text;
  bool mid_text;
};

std::vector<StopMoment> stop_moments() {
  return {{"mid-text", long_ascii_text(), true},
          {"after every key", "All 38 characters: typed, then a wait.", false}};
}

// SIGTERM has the tool say how far its text got at once, from its handler:
// while another client holds the server, so nothing after it can run, and
// with SIGKILL right after the line, the line is there and its count is
// what the program got.
TEST_F(InputToolOnX, ASignalHasTheToolSayAtOnceHowFarItsTextGot) {
  for (const StopMoment& c : stop_moments()) {
    SCOPED_TRACE(c.name);
    m_reader->clear();
    platform::Command command((ruzo::testing::test_binary_dir() / "cliclick").string());
    command.args({"-w", "1", "-d", "120000", "-p", "120000", "t:" + c.text, "w:120000"})
        .stdin_mode(platform::StdioMode::Null)
        .stdout_mode(platform::StdioMode::Null)
        .stderr_mode(platform::StdioMode::Pipe);
    auto tool = platform::spawn(command);
    ASSERT_TRUE(tool) << tool.error();
    ASSERT_TRUE(reader_reaches(
        *m_reader,
        [&](const std::string& got) { return c.mid_text ? !got.empty() : got == c.text; }))
        << "the text did not arrive: " << m_reader->text();
    XGrabServer(m_control);
    XSync(m_control, False);
    ::kill(tool->id(), SIGTERM);
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{tool->stderr_fd(), POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      char chunk[256];
      const ssize_t got = ::read(tool->stderr_fd(), chunk, sizeof chunk);
      if (got <= 0) break;
      said.append(chunk, static_cast<size_t>(got));
    }
    (void)tool->kill();
    const auto ended = tool->wait();
    XUngrabServer(m_control);
    XSync(m_control, False);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind, platform::ExitStatus::Kind::Signaled)
        << "the run ended by itself: " << ended->describe();
    ASSERT_NE(said.find('\n'), std::string::npos)
        << "the tool said nothing within 30 s of SIGTERM: " << said;
    const std::optional<size_t> typed = typed_count(said, c.text.size());
    ASSERT_TRUE(typed) << said;
    EXPECT_TRUE(said.starts_with("stopped: the tool got SIGTERM")) << said;
    if (c.mid_text) {
      ASSERT_LT(*typed, c.text.size()) << "the run typed the whole text before it was held";
    } else {
      const std::string line = said.substr(0, said.find('\n'));
      EXPECT_EQ(line.substr(0, line.find(',')),
                "stopped: the tool got SIGTERM; all 38 characters were typed");
    }
    EXPECT_EQ(m_reader->settled(), c.text.substr(0, *typed));
  }
}

// A run the bridge stops at its limit says how far its text got, whatever
// held it there: "all ... typed; do not type them again" for a text that
// went out whole just before the limit, the count for one cut short. It
// says so also where nothing after the signal can run (the server held by
// another client, then SIGKILL), and when the run was stopped by SIGSTOP
// (the bridge continues it).
TEST_F(InputToolOnX, ARunStoppedAtTheBridgesLimitSaysHowFarItsTextGot) {
  const std::filesystem::path folder = ruzo::testing::fresh_temp_folder("stopped-run");
  std::filesystem::create_directories(folder);
  // The tool under a name that notes its process id first.
  const std::filesystem::path tool = folder / "cliclick";
  const std::filesystem::path pid_file = folder / "pid";
  {
    std::ofstream script(tool);
    script << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec '"
           << (ruzo::testing::test_binary_dir() / "cliclick").string() << "' \"$@\"\n";
  }
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  for (const Held held : {Held::ServerGrabbed, Held::ToolStopped}) {
    for (const StopMoment& c : stop_moments()) {
      SCOPED_TRACE(std::string(c.name) +
                   (held == Held::ServerGrabbed ? ", server held" : ", tool stopped"));
      m_reader->clear();
      std::filesystem::remove(pid_file);
      auto run = std::async(std::launch::async, [&] {
        return run_tool(
            tool, {"-w", "1", "-d", "120000", "-p", "120000", "t:" + c.text, "w:120000"}, 5s, 1s);
      });
      ASSERT_TRUE(reader_reaches(
          *m_reader,
          [&](const std::string& got) { return c.mid_text ? !got.empty() : got == c.text; }))
          << "the text did not arrive: " << m_reader->text();
      pid_t pid = 0;
      std::ifstream(pid_file) >> pid;
      ASSERT_GT(pid, 0);
      if (held == Held::ServerGrabbed) {
        XGrabServer(m_control);
        XSync(m_control, False);
      } else {
        ::kill(pid, SIGSTOP);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (process_state(pid) != 'T' && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(process_state(pid), 'T') << "the run did not stop";
      }
      const bool held_in_time = run.wait_for(0s) != std::future_status::ready;
      const auto answer = run.get();
      if (held == Held::ServerGrabbed) {
        XUngrabServer(m_control);
        XSync(m_control, False);
      }
      ASSERT_TRUE(held_in_time) << "the limit passed before the run was held";
      ASSERT_FALSE(answer) << "the run ended well";
      const std::string stopped = "cliclick failed: no answer within 5 s, stopped";
      if (c.mid_text) {
        std::smatch got;
        ASSERT_TRUE(std::regex_match(
            answer.error(), got,
            std::regex(stopped + "; the tool said: stopped: the tool got SIGTERM after ([0-9]+) "
                                 "of 2000 characters")))
            << answer.error();
        const size_t typed = std::stoul(got[1].str());
        ASSERT_LT(typed, c.text.size()) << "the run typed the whole text before it was held";
        EXPECT_EQ(m_reader->settled(), c.text.substr(0, typed));
      } else {
        EXPECT_EQ(answer.error(),
                  stopped + "; all 38 characters were typed; do not type them again");
        EXPECT_EQ(m_reader->settled(), c.text);
      }
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// The program's own tool under a name that gives it a time limit of
// ROOMY_LIMIT_MS in place of the bridge's, for as long as the object
// lives. A run that waits for another program to let go ends its wait a
// reserve before its own limit and then says why; with the bridge's limit,
// only the bridge's last 1.5 s and that reserve are left for the run's
// start and end, which a sanitizer build on a machine loaded to twice its
// cores can outlast, so the bridge would stop the run before it said its
// own error. With this limit the wait's end leaves the run most of the
// bridge's 10 s for the rest.
class ToolWithRoom {
 public:
  static constexpr const char* ROOMY_LIMIT_MS = "4000";

  ToolWithRoom() : m_folder(ruzo::testing::fresh_temp_folder("roomy-tool")) {
    const std::filesystem::path tool = m_folder / "cliclick";
    {
      std::ofstream script(tool);
      // The mark has the bridge give it the options of the program's own.
      script << "#!/bin/sh\n# " << input_tool::OWN_OPTIONS_MARK << "\n"
             << "tool='" << (ruzo::testing::test_binary_dir() / "cliclick").string() << "'\n"
             << "[ \"$1 $2 $3\" = \"-w 1 -d\" ] || exec \"$tool\" \"$@\"\n"
             << "shift 4\nexec \"$tool\" -w 1 -d " << ROOMY_LIMIT_MS << " \"$@\"\n";
    }
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    set_cached_cliclick_path(tool);
  }
  ~ToolWithRoom() {
    set_cached_cliclick_path(ruzo::testing::test_binary_dir() / "cliclick");
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }
  ToolWithRoom(const ToolWithRoom&) = delete;
  ToolWithRoom& operator=(const ToolWithRoom&) = delete;

 private:
  std::filesystem::path m_folder;
};

TEST_F(InputToolOnX, AModifierAnotherClientHoldsFailsTheRequestAndTheHotkeysOwnDoNot) {
  const struct {
    const char* name;
    std::string request;
    // The modifier another client holds, if any.
    const char* held;
    unsigned mask;
    // The answer's error, empty for success.
    std::string error;
    std::string arrives;
  } cases[] = {
      {"a text while Ctrl is held", type_request("abc"), "ctrl", ControlMask,
       "cliclick failed: Ctrl is held down (by the user or another program); nothing was typed",
       ""},
      {"Ctrl+a alone", R"({"op":"hotkey","keys":["ctrl","a"]})", nullptr, 0, "", "a"},
      {"Ctrl+a while Alt is held", R"({"op":"hotkey","keys":["ctrl","a"]})", "alt", Mod1Mask,
       "cliclick failed: Alt is held down (by the user or another program); nothing was typed",
       ""},
  };
  const ToolWithRoom roomy;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_reader->clear();
    std::optional<ruzo::testing::HeldKey> held;
    if (c.held != nullptr) {
      held.emplace(m_control, c.held, c.mask);
      ASSERT_TRUE(held->down()) << c.held << " did not go down";
    }
    auto reply = handle_input_request(c.request);
    ruzo::testing::expect_answer(reply, c.error);
    EXPECT_EQ(m_reader->settled(), c.arrives);
  }
}

// A text of one character is sent as the word a key by its character is
// sent with: a grab that takes it fails the text, as it fails a longer
// one, and a standing grab is waited for and refused, while the same
// character as a key or as a hotkey's letter goes to the grab, a shortcut
// working, and is answered ok.
TEST_F(InputToolOnX, AOneCharacterTextAGrabWouldTakeFailsAndTheSameKeyOrHotkeyIsAnsweredOk) {
  using Kind = ruzo::testing::KeyboardGrabber::Kind;
  const struct {
    const char* name;
    Kind grab;
    std::string request;
    // The answer's error, empty for success; the presses the grab takes.
    std::string error;
    size_t grabbed;
  } cases[] = {
      {"a text of one character on a key another program bound", Kind::OnOneKey, type_request("g"),
       "cliclick failed: 1 of 1 characters went to another program's keyboard grab and 0 more "
       "reached the receiver; the text stopped there",
       1},
      {"the same character as a key", Kind::OnOneKey, R"({"op":"key","key":"g"})", "", 1},
      {"the same character as a hotkey's letter", Kind::OnOneKey,
       R"({"op":"hotkey","keys":["ctrl","g"]})", "", 1},
      {"a text of one character while another program holds the keyboard", Kind::Held,
       type_request("x"),
       "cliclick failed: the keyboard is grabbed by another program; nothing was typed", 0},
      {"the same character as a key", Kind::Held, R"({"op":"key","key":"x"})", "", 1},
      // Shift's press goes to the grab as well.
      {"the same character as a hotkey's letter", Kind::Held,
       R"({"op":"hotkey","keys":["shift","x"]})", "", 2},
  };
  const KeyboardMap before = KeyboardMap::read(m_control);
  const ToolWithRoom roomy;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_reader->clear();
    ruzo::testing::KeyboardGrabber grabber(m_xvfb.display(), c.grab, XK_g);
    ASSERT_TRUE(grabber.ready()) << "the grab did not take";
    auto reply = handle_input_request(c.request);
    ruzo::testing::expect_answer(reply, c.error);
    EXPECT_EQ(grabber.presses(), c.grabbed);
    EXPECT_EQ(m_reader->settled(), "") << "a key the grab was to take reached the receiver";
  }
  EXPECT_TRUE(KeyboardMap::read(m_control) == before) << "the keyboard map was not put back";
}

// The bridge gives the program's own tool its deadline, its notices and the
// hand-on run only because the tool's file says it speaks them: without
// the mark the program would wait for none of its pages' keys.
TEST(InputToolFile, CarriesTheMarkOfTheBridgesOwnOptions) {
  EXPECT_TRUE(speaks_own_options(ruzo::testing::test_binary_dir() / "cliclick"));
}

}  // namespace
}  // namespace ruzo::automation
