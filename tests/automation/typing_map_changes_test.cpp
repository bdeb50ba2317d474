// The program's own input tool on a private X server while another client
// rewrites the keyboard map as xmodmap does, every 15 ms: an empty keycode
// given a keysym and emptied again, F12's key given F13 and back. The
// tool never dies of it, and it answers ok only where the text arrived
// whole; where it fails, it says how much of the text the program holds.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "desktop/xvfb.h"
#include "platform/process.h"
#include "test_paths.h"
#include "x_keyboard_map.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "automation/input_ops.h"
#include "automation/input_tool.h"
#include "automation/input_tool/lent_keycodes.h"
#include "typing_support.h"

namespace ruzo::automation {
namespace {

using namespace std::chrono_literals;
using ruzo::testing::XKeyboardMap;
using ruzo::testing::typing::ToolRun;
using ruzo::testing::typing::type_text;
using ruzo::testing::typing::TypingTarget;

// `count` distinct CJK characters from the `round`-th block on, none of
// them on Xvfb's keyboard map: every one is typed with a lent keycode.
std::string cjk_block(size_t round, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    const auto cp = static_cast<char32_t>(0x4E00 + round * count + i);
    text += static_cast<char>(0xE0 | (cp >> 12));
    text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return text;
}

// Another X client changing the map as xmodmap does, from its own
// connection and thread, until the object goes; it leaves both keys as it
// found them. The 15 ms between its changes are its own pace, not a wait
// for anyone.
class MapRewriter {
 public:
  explicit MapRewriter(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {
    if (m_display == nullptr) return;
    const XKeyboardMap map = XKeyboardMap::read(m_display);
    const std::vector<KeyCode> empty = map.empty_codes();
    m_f12 = XKeysymToKeycode(m_display, XK_F12);
    if (empty.empty() || m_f12 == 0) return;
    // The lowest: a run that needs every empty keycode lends it too.
    m_empty = empty.front();
    m_per_code = map.per_code;
    for (int level = 0; level < map.per_code; ++level) m_f12_row.push_back(map.at(m_f12, level));
    m_thread = std::thread([this] { rewrite(); });
  }
  ~MapRewriter() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_display != nullptr) XCloseDisplay(m_display);
  }
  MapRewriter(const MapRewriter&) = delete;
  MapRewriter& operator=(const MapRewriter&) = delete;

  bool running() const { return m_thread.joinable(); }
  size_t changes() const { return m_changes; }

 private:
  void rewrite() {
    bool given = false;
    while (!m_stop) {
      given = !given;
      KeySym empty_row[1] = {given ? KeySym{XK_section} : KeySym{NoSymbol}};
      XChangeKeyboardMapping(m_display, m_empty, 1, empty_row, 1);
      KeySym f12_row[1] = {given ? KeySym{XK_F13} : KeySym{XK_F12}};
      XChangeKeyboardMapping(m_display, m_f12, 1, f12_row, 1);
      XSync(m_display, False);
      m_changes += 2;
      std::this_thread::sleep_for(15ms);
    }
    std::vector<KeySym> none(static_cast<size_t>(m_per_code), NoSymbol);
    XChangeKeyboardMapping(m_display, m_empty, m_per_code, none.data(), 1);
    XChangeKeyboardMapping(m_display, m_f12, m_per_code, m_f12_row.data(), 1);
    XSync(m_display, False);
  }

  Display* m_display;
  KeyCode m_empty = 0;
  KeyCode m_f12 = 0;
  int m_per_code = 0;
  std::vector<KeySym> m_f12_row;
  std::atomic<bool> m_stop = false;
  std::atomic<size_t> m_changes = 0;
  std::thread m_thread;
};

// The keys of the map that were not empty before and hold another keysym
// on either level of their first group now, as "code: before -> after"
// lines. The core protocol's width of a row follows the widest key, which
// the other client's changes of one level change, so rows are compared
// by level, not as a whole.
std::string keys_changed(const XKeyboardMap& before, const XKeyboardMap& after) {
  std::string text;
  const std::vector<KeyCode> empty = before.empty_codes();
  const int count = static_cast<int>(before.syms.size()) / before.per_code;
  for (int row = 0; row < count; ++row) {
    const auto code = static_cast<KeyCode>(before.min_code + row);
    if (std::ranges::find(empty, code) != empty.end()) continue;
    for (int level = 0; level < 2; ++level) {
      if (before.at(code, level) != after.at(code, level)) {
        text += std::to_string(code) + ": " + std::to_string(before.at(code, level)) + " -> " +
                std::to_string(after.at(code, level)) + "\n";
      }
    }
  }
  return text;
}

// Whether a run's answer is true to what the program holds (`got`) of
// `text` (30 characters of three bytes): an ok only with the text whole;
// a failure saying how far the text got only where the program holds
// that much; one saying the program read `s` and the others may not have
// arrived as written only where it holds those `s` first. Empty when it
// is true, else what is wrong.
std::string untruth(const std::string& text, bool ok, const std::string& error,
                    const std::string& got) {
  const auto first = [&](size_t characters) { return text.substr(0, characters * 3); };
  if (ok) return got == text ? "" : "answered ok with " + got;
  static const std::regex nothing(
      "(the keyboard map was changed by another program|no spare keycode to type .*); nothing "
      "was typed\n?|no spare keycode to type .*\n?");
  static const std::regex stopped(
      "the keyboard map was changed by another program after ([0-9]+) of 30 characters; nothing "
      "more was typed\n?");
  static const std::regex unsure(
      "the keyboard map was changed by another program after ([0-9]+) of 30 characters(; "
      "nothing more was typed)?; the program had read ([0-9]+) of them before the change, and "
      "the other ([0-9]+) may not have arrived as written: look before typing again\n?");
  std::smatch said;
  if (std::regex_match(error, said, nothing)) {
    return got.empty() ? "" : "said nothing was typed, and the program holds " + got;
  }
  if (std::regex_match(error, said, stopped)) {
    const size_t typed = std::stoul(said[1].str());
    return got == first(typed) ? "" : "the program holds " + got;
  }
  if (std::regex_match(error, said, unsure)) {
    const size_t typed = std::stoul(said[1].str());
    const size_t read = std::stoul(said[3].str());
    if (read > typed || std::stoul(said[4].str()) != typed - read) return "counts that disagree";
    if (!said[2].matched && typed != 30) return "did not say it stopped";
    if (!got.starts_with(first(read)) || got.size() > typed * 3) {
      return "the program holds " + got;
    }
    return "";
  }
  return "an answer that says nothing true of the text";
}

using TypingWhileTheMapChanges = ruzo::testing::typing::OnPrivateX;

constexpr size_t TOOL_RUNS = 40;
constexpr size_t BRIDGE_CALLS = 20;

TEST_F(TypingWhileTheMapChanges, TheToolNeverDiesAndAnswersOkOnlyForTheWholeText) {
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  const XKeyboardMap before = XKeyboardMap::read(m_control);
  size_t whole = 0;
  {
    MapRewriter rewriter(m_xvfb.display());
    ASSERT_TRUE(rewriter.running()) << "the map has no empty keycode or no F12";
    for (size_t round = 0; round < TOOL_RUNS; ++round) {
      SCOPED_TRACE("run " + std::to_string(round));
      ASSERT_TRUE(target.clear());
      const std::string text = cjk_block(round, 30);
      const ToolRun run = type_text(text);
      ASSERT_NE(run.status.kind, platform::ExitStatus::Kind::Signaled) << run.status.describe();
      EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
      const std::optional<std::string> got = target.text();
      ASSERT_TRUE(got) << "the program did not answer";
      EXPECT_EQ(untruth(text, run.status.success(), run.err, *got), "") << run.err;
      whole += run.status.success() ? 1 : 0;
    }
    EXPECT_GT(rewriter.changes(), TOOL_RUNS) << "the other client hardly changed the map";
  }
  const XKeyboardMap after = XKeyboardMap::read(m_control);
  EXPECT_EQ(keys_changed(before, after), "") << "keys of the map were left changed";
  std::cerr << whole << " of " << TOOL_RUNS << " runs typed their text whole\n";
}

TEST_F(TypingWhileTheMapChanges, TheBridgeAnswersOkOnlyForTheWholeText) {
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  set_cached_cliclick_path(ruzo::testing::test_binary_dir() / "cliclick");
  const XKeyboardMap before = XKeyboardMap::read(m_control);
  {
    MapRewriter rewriter(m_xvfb.display());
    ASSERT_TRUE(rewriter.running()) << "the map has no empty keycode or no F12";
    for (size_t call = 0; call < BRIDGE_CALLS; ++call) {
      SCOPED_TRACE("call " + std::to_string(call));
      ASSERT_TRUE(target.clear());
      const std::string text = cjk_block(call, 30);
      const auto answer =
          handle_input_request(nlohmann::json{{"op", "type"}, {"text", text}}.dump());
      const std::optional<std::string> got = target.text();
      ASSERT_TRUE(got) << "the program did not answer";
      if (answer) {
        EXPECT_EQ(*answer, R"({"ok":true,"length":90})");
        EXPECT_EQ(*got, text) << "answered ok with another text";
        continue;
      }
      const std::string prefix = "cliclick failed: ";
      ASSERT_TRUE(answer.error().starts_with(prefix)) << answer.error();
      EXPECT_EQ(answer.error().find("killed"), std::string::npos) << answer.error();
      EXPECT_EQ(untruth(text, false, answer.error().substr(prefix.size()), *got), "")
          << answer.error();
    }
  }
  const XKeyboardMap after = XKeyboardMap::read(m_control);
  EXPECT_EQ(keys_changed(before, after), "") << "keys of the map were left changed";
}

// The tool runs this process has started, as /proc shows them.
std::vector<pid_t> own_tool_runs() {
  std::vector<pid_t> runs;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) {
      continue;
    }
    if (line.substr(open + 1, close - open - 1) != "cliclick") continue;
    // After the name: the state, then the parent.
    const pid_t parent = std::stoi(line.substr(close + 4));
    if (parent == ::getpid()) runs.push_back(std::stoi(line.substr(0, open)));
  }
  return runs;
}

TEST_F(TypingWhileTheMapChanges, ABridgeCallWhoseToolDiesByASignalSaysSomeMayHaveBeenTyped) {
  // The tool dies mid-text by a signal it cannot answer (SIGABRT: the
  // sanitizers of the test build turn a SIGSEGV into an exit of their
  // own): the call says some of the text may have gone out, and the
  // keycodes it lent come back as after a run the bridge stopped at its
  // limit, within the give-back wait.
  TypingTarget target({"--key-ms", "30"});
  ASSERT_TRUE(target.ready());
  set_cached_cliclick_path(ruzo::testing::test_binary_dir() / "cliclick");
  const XKeyboardMap before = XKeyboardMap::read(m_control);
  std::atomic<bool> killed = false;
  std::thread killer([&] {
    Display* watch = XOpenDisplay(m_xvfb.display().c_str());
    if (watch == nullptr) return;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!killed && std::chrono::steady_clock::now() < deadline) {
      if (!(XKeyboardMap::read(watch) == before)) {
        for (const pid_t run : own_tool_runs()) killed = ::kill(run, SIGABRT) == 0 || killed;
      }
      if (!killed) std::this_thread::sleep_for(5ms);
    }
    XCloseDisplay(watch);
  });
  const auto answer =
      handle_input_request(nlohmann::json{{"op", "type"}, {"text", cjk_block(0, 60)}}.dump());
  killer.join();
  ASSERT_TRUE(killed) << "no lent keycode was seen, or no run of the tool";
  ASSERT_FALSE(answer) << *answer;
  EXPECT_TRUE(answer.error().starts_with("cliclick failed: the tool was killed by SIGABRT"))
      << answer.error();
  EXPECT_TRUE(
      answer.error().ends_with("; some of the text may have been typed: look before typing again"))
      << answer.error();
  const auto deadline = std::chrono::steady_clock::now() + ruzo::input_tool::GIVE_BACK_WAIT + 30s;
  while (!(XKeyboardMap::read(m_control) == before) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(XKeyboardMap::read(m_control) == before) << "the lent keycodes stayed lent";
}

}  // namespace
}  // namespace ruzo::automation
