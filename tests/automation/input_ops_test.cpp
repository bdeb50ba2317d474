#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "automation/input_ops.h"
#include "automation/input_tool.h"
#include "automation/input_tool/own_options_mark.h"
#include "automation_test_support.h"
#include "core/env.h"
#include "desktop/fake_app.h"
#include "expected_answer.h"

namespace ruzo::automation {
namespace {

using nlohmann::json;
using testing::FakeTool;
using Runs = std::vector<std::vector<std::string>>;

struct OpCase {
  const char* name;
  std::string body;
  Runs runs;           // argument lists the tool received, in order
  std::string answer;  // the reply, or the error text when `fails`
  bool fails = false;
};

// The operation table against the stand-in tool: which runs each request
// makes, and what it answers.
// What the hotkey error adds to the names it was given.
const std::string KNOWN_MODIFIERS =
    "; the modifiers are cmd (or command), ctrl (or control), alt (or option), shift and fn";

TEST(InputOps, RequestsBecomeToolRuns) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  const std::string five_hundred(500, 'x');
  const std::string five_hundred_one(501, 'x');
  const OpCase cases[] = {
      {"hotkey with modifiers",
       R"({"op":"hotkey","keys":["cmd","Shift","s"]})",
       {{"-w", "1", "-d", "8500", "-n", "w:40", "kd:cmd,shift", "t:s", "ku:cmd,shift"}},
       R"({"ok":true})"},
      {"modifier listed once",
       R"({"op":"hotkey","keys":["cmd","command","tab"]})",
       {{"-w", "1", "-d", "8500", "-n", "w:40", "kd:cmd", "kp:tab", "ku:cmd"}},
       R"({"ok":true})"},
      {"a hotkey's capital letter goes lower-case, after its modifier",
       R"({"op":"hotkey","keys":["Y","Shift"]})",
       {{"-w", "1", "-d", "8500", "-n", "w:40", "kd:shift", "t:y", "ku:shift"}},
       R"({"ok":true})"},
      {"a hotkey without a modifier",
       R"({"op":"hotkey","keys":["x"]})",
       {{"-w", "1", "-d", "8500", "-n", "w:40", "t:x"}},
       R"({"ok":true})"},
      {"a named hotkey key",
       R"({"op":"hotkey","keys":["alt","Escape"]})",
       {{"-w", "1", "-d", "8500", "-n", "w:40", "kd:alt", "kp:esc", "ku:alt"}},
       R"({"ok":true})"},
      {"a hotkey key neither named nor one character",
       R"({"op":"hotkey","keys":["ctrl","Hyper"]})",
       {},
       "unsupported hotkey key: hyper",
       true},
      {"modifier alone",
       R"({"op":"hotkey","keys":["ctrl"]})",
       {},
       "hotkey expects one non-modifier key, got []" + KNOWN_MODIFIERS,
       true},
      {"two letters",
       R"({"op":"hotkey","keys":["a","B"]})",
       {},
       R"(hotkey expects one non-modifier key, got ["a", "b"])" + KNOWN_MODIFIERS,
       true},
      {"a modifier it does not know counts as a key, and the error names those it knows",
       R"({"op":"hotkey","keys":["super","a"]})",
       {},
       R"(hotkey expects one non-modifier key, got ["super", "a"])" + KNOWN_MODIFIERS,
       true},
      {"hotkey element not a string",
       R"({"op":"hotkey","keys":["cmd",1]})",
       {},
       "hotkey key must be string",
       true},
      {"right double click",
       R"({"op":"click","x":10,"y":20,"button":"right","clicks":2})",
       {{"-w", "1", "-d", "8500", "m:10,20"},
        {"-w", "1", "-d", "8500", "rd:10,20", "w:15", "du:10,20"},
        {"-w", "1", "-d", "8500", "rd:10,20", "w:15", "du:10,20"}},
       R"({"ok":true,"x":10,"y":20,"button":"right","clicks":2})"},
      {"zero clicks count as one",
       R"({"op":"click","x":-5,"y":0,"clicks":0})",
       {{"-w", "1", "-d", "8500", "m:-5,0"}, {"-w", "1", "-d", "8500", "c:-5,0"}},
       R"({"ok":true,"x":-5,"y":0,"button":"left","clicks":1})"},
      {"a negative count is one click, the button left when none is named",
       R"({"op":"click","x":1,"y":2,"clicks":-3})",
       {{"-w", "1", "-d", "8500", "m:1,2"}, {"-w", "1", "-d", "8500", "c:1,2"}},
       R"({"ok":true,"x":1,"y":2,"button":"left","clicks":1})"},
      {"a button in capitals is that button, named in lower case",
       R"({"op":"click","x":10,"y":20,"button":"RIGHT"})",
       {{"-w", "1", "-d", "8500", "m:10,20"},
        {"-w", "1", "-d", "8500", "rd:10,20", "w:15", "du:10,20"}},
       R"({"ok":true,"x":10,"y":20,"button":"right","clicks":1})"},
      {"a capitalised button is that button",
       R"({"op":"click","x":10,"y":20,"button":"Right","clicks":2})",
       {{"-w", "1", "-d", "8500", "m:10,20"},
        {"-w", "1", "-d", "8500", "rd:10,20", "w:15", "du:10,20"},
        {"-w", "1", "-d", "8500", "rd:10,20", "w:15", "du:10,20"}},
       R"({"ok":true,"x":10,"y":20,"button":"right","clicks":2})"},
      {"a capitalised middle button",
       R"({"op":"click","x":3,"y":4,"button":"Middle"})",
       {{"-w", "1", "-d", "8500", "m:3,4"}, {"-w", "1", "-d", "8500", "md:3,4", "w:15", "du:3,4"}},
       R"({"ok":true,"x":3,"y":4,"button":"middle","clicks":1})"},
      {"a left button in mixed case",
       R"({"op":"click","x":3,"y":4,"button":"LeFt"})",
       {{"-w", "1", "-d", "8500", "m:3,4"}, {"-w", "1", "-d", "8500", "c:3,4"}},
       R"({"ok":true,"x":3,"y":4,"button":"left","clicks":1})"},
      {"another button moves and clicks nothing",
       R"({"op":"click","x":1,"y":2,"button":"foo"})",
       {},
       "unknown button: foo; a click's button is left, right or middle",
       true},
      {"an empty button moves and clicks nothing",
       R"({"op":"click","x":1,"y":2,"button":""})",
       {},
       "unknown button: ; a click's button is left, right or middle",
       true},
      {"a button with a quote and a tab is refused as written",
       R"({"op":"click","x":1,"y":2,"button":"Ri\"ght\t","clicks":-3})",
       {},
       "unknown button: Ri\"ght\t; a click's button is left, right or middle",
       true},
      {"a button beyond ASCII is not folded into one",
       R"({"op":"click","x":1,"y":2,"button":"RİGHT"})",
       {},
       "unknown button: RİGHT; a click's button is left, right or middle",
       true},
      {"middle click",
       R"({"op":"click","x":3,"y":4,"button":"middle"})",
       {{"-w", "1", "-d", "8500", "m:3,4"}, {"-w", "1", "-d", "8500", "md:3,4", "w:15", "du:3,4"}},
       R"({"ok":true,"x":3,"y":4,"button":"middle","clicks":1})"},
      {"colon typed escaped",
       R"({"op":"type","text":"a:b"})",
       {{"-w", "1", "-d", "8500", "-n", "t:a\\:b"}},
       R"({"ok":true,"length":3})"},
      {"length counts UTF-8 bytes",
       R"({"op":"type","text":"你好"})",
       {{"-w", "1", "-d", "8500", "-n", "t:你好"}},
       R"({"ok":true,"length":6})"},
      {"500 characters typed",
       R"({"op":"type","text":")" + five_hundred + R"("})",
       {{"-w", "1", "-d", "8500", "-n", "t:" + five_hundred}},
       R"({"ok":true,"length":500})"},
      {"501 characters refused",
       R"({"op":"type","text":")" + five_hundred_one + R"("})",
       {},
       "text exceeds 500 characters",
       true},
      {"text missing", R"({"op":"type","text":5})", {}, "missing text", true},
      {"a NUL inside the text types nothing",
       R"({"op":"type","text":"a\u0000b"})",
       {},
       "the text holds a NUL character, which cannot be typed",
       true},
      {"a NUL before the text types nothing",
       R"({"op":"type","text":"\u0000rm -rf"})",
       {},
       "the text holds a NUL character, which cannot be typed",
       true},
      {"a control character types nothing",
       R"({"op":"type","text":"a\u0001b"})",
       {},
       "the text holds the control character U+0001, which cannot be typed",
       true},
      {"the first of several control characters is named",
       R"({"op":"type","text":"a\u0001b\u0007c\u001bd\u007fe\bf"})",
       {},
       "the text holds the control character U+0001, which cannot be typed",
       true},
      {"escape after plain text",
       R"({"op":"type","text":"ok\u001b[2J"})",
       {},
       "the text holds the control character U+001B, which cannot be typed",
       true},
      {"the last C0 character",
       R"({"op":"type","text":"\u001f"})",
       {},
       "the text holds the control character U+001F, which cannot be typed",
       true},
      {"DEL",
       R"({"op":"type","text":"x\u007f"})",
       {},
       "the text holds the control character U+007F, which cannot be typed",
       true},
      {"C1 controls as C0 ones: NEL after plain text",
       R"({"op":"type","text":"line\u0085next"})",
       {},
       "the text holds the control character U+0085, which cannot be typed",
       true},
      {"the first C1 character",
       R"({"op":"type","text":"\u0080"})",
       {},
       "the text holds the control character U+0080, which cannot be typed",
       true},
      {"CSI, the last C1 character but one, before a C0 one",
       R"({"op":"type","text":"\u00e9\u009b2J\u0001"})",
       {},
       "the text holds the control character U+009B, which cannot be typed",
       true},
      {"the last C1 character",
       R"({"op":"type","text":"ab\u009f"})",
       {},
       "the text holds the control character U+009F, which cannot be typed",
       true},
      {"the characters beside C1 are typed",
       R"({"op":"type","text":"\u007e\u00a0\u00c2"})",
       {{"-w", "1", "-d", "8500", "-n", "t:~\u00a0\u00c2"}},
       R"({"ok":true,"length":5})"},
      {"a C1 key presses nothing",
       R"({"op":"key","key":"\u0085"})",
       {},
       "unsupported key: \xc2\x85",
       true},
      {"a C1 hotkey key presses no modifier alone",
       R"({"op":"hotkey","keys":["ctrl","\u009b"]})",
       {},
       "unsupported hotkey key: \xc2\x9b",
       true},
      {"a backspace before a NUL is named first",
       R"({"op":"type","text":"ab\b\u0000"})",
       {},
       "the text holds the control character U+0008, which cannot be typed",
       true},
      {"tab, newline and CR keep their keys",
       R"({"op":"type","text":"a\tb\nc\rd"})",
       {{"-w", "1", "-d", "8500", "-n", "t:a\tb\nc\rd"}},
       R"({"ok":true,"length":7})"},
      {"CR and newline go to the tool as written",
       R"({"op":"type","text":"a\r\nb\r\r\n"})",
       {{"-w", "1", "-d", "8500", "-n", "t:a\r\nb\r\r\n"}},
       R"({"ok":true,"length":7})"},
      {"a NUL key presses nothing",
       R"({"op":"key","key":"\u0000"})",
       {},
       std::string("unsupported key: \0", 18),
       true},
      {"a control-character key presses nothing",
       R"({"op":"key","key":"\u001b"})",
       {},
       "unsupported key: \x1b",
       true},
      {"a NUL hotkey key presses no modifier alone",
       R"({"op":"hotkey","keys":["ctrl","\u0000"]})",
       {},
       std::string("unsupported hotkey key: \0", 25),
       true},
      {"a DEL hotkey key presses no modifier alone",
       R"({"op":"hotkey","keys":["ctrl","\u007f"]})",
       {},
       "unsupported hotkey key: \x7f",
       true},
      // A member that is there as something else than a whole number is
      // named as such, not as missing; an absent or null one is missing.
      {"x as a fraction", R"({"op":"move","x":10.7,"y":1})", {}, "x must be a whole number", true},
      {"x as a whole fraction", R"({"op":"move","x":10.0,"y":1})", {}, "x must be a whole number",
       true},
      {"x as text", R"({"op":"move","x":"100","y":1})", {}, "x must be a whole number", true},
      {"y as text", R"({"op":"click","x":10,"y":"1"})", {}, "y must be a whole number", true},
      {"y as a flag", R"({"op":"click","x":10,"y":true})", {}, "y must be a whole number", true},
      {"x in exponent form", R"({"op":"click","x":1e2,"y":1})", {}, "x must be a whole number",
       true},
      {"x past 64 bits", R"({"op":"move","x":9223372036854775808,"y":1})", {},
       "x must be a whole number", true},
      {"x1 as an array", R"({"op":"drag","x1":[1],"y1":2,"x2":3,"y2":4})", {},
       "x1 must be a whole number", true},
      {"x null is missing", R"({"op":"move","x":null,"y":1})", {}, "missing x", true},
      {"x absent", R"({"op":"click","y":1})", {}, "missing x", true},
      {"move along a path",
       R"({"op":"move","x":9,"y":8,"path":[{"x":1,"y":2},{"x":3},5]})",
       {{"-w", "1", "-d", "8500", "m:1,2", "m:3,8", "m:9,8", "m:9,8"}},
       R"({"ok":true,"x":9,"y":8})"},
      {"drag",
       R"({"op":"drag","x1":1,"y1":2,"x2":3,"y2":4})",
       {{"-w", "1", "-d", "8500", "m:1,2", "dd:1,2", "m:3,4", "du:3,4"}},
       R"({"ok":true})"},
      {"drag without y2", R"({"op":"drag","x1":1,"y1":2,"x2":3})", {}, "missing y2", true},
      {"Enter",
       R"({"op":"key","key":"Enter"})",
       {{"-w", "1", "-d", "8500", "-n", "kp:return"}},
       R"({"ok":true,"key":"Enter"})"},
      {"capital letter",
       R"({"op":"key","key":"A"})",
       {{"-w", "1", "-d", "8500", "-n", "t:a"}},
       R"({"ok":true,"key":"A"})"},
      {"blank",
       R"({"op":"key","key":" "})",
       {{"-w", "1", "-d", "8500", "-n", "t: "}},
       R"({"ok":true,"key":" "})"},
      {"a colon key goes as written",
       R"({"op":"key","key":":"})",
       {{"-w", "1", "-d", "8500", "-n", "t::"}},
       R"({"ok":true,"key":":"})"},
      {"a key of a character beyond ASCII",
       R"({"op":"key","key":"Ж"})",
       {{"-w", "1", "-d", "8500", "-n", "t:Ж"}},
       R"({"ok":true,"key":"Ж"})"},
      {"a one-character text sends the word a key does",
       R"({"op":"type","text":"a"})",
       {{"-w", "1", "-d", "8500", "-n", "t:a"}},
       R"({"ok":true,"length":1})"},
      {"empty key", R"({"op":"key","key":""})", {}, "unsupported key: ", true},
      {"unknown key name", R"({"op":"key","key":"Hyper"})", {}, "unsupported key: Hyper", true},
      {"position", R"({"op":"position"})", {{"p"}}, R"({"ok":true,"x":12,"y":34})"},
      {"scroll", R"({"op":"scroll","dx":1,"dy":2})", {}, "scroll bridge only on macOS", true},
      {"empty body", "", {}, "missing op", true},
      {"array body", "[]", {}, "missing op", true},
      {"null body", "null", {}, "missing op", true},
      {"op not a string", R"({"op":1})", {}, "missing op", true},
      {"unknown op", R"({"op":"Key"})", {}, "unknown op: Key", true},
  };
  for (const OpCase& c : cases) {
    tool.clear();
    const auto answer = handle_input_request(c.body);
    if (c.fails) {
      ASSERT_FALSE(answer.has_value()) << c.name;
      EXPECT_EQ(answer.error(), c.answer) << c.name;
    } else {
      ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
      EXPECT_EQ(*answer, c.answer) << c.name;
    }
    EXPECT_EQ(tool.runs(), c.runs) << c.name;
  }
}

// A recording stand-in for a tool of someone else's under the tool's name:
// it knows "-w MS" and the command words, no other option, and its file
// carries no mark of ours. A word "t:killed" has its run killed by
// SIGKILL once recorded.
class WordsOnlyTool {
 public:
  WordsOnlyTool() {
    {
      std::ofstream out(m_script);
      out << "#!/bin/sh\n"
          << "{ for argument in \"$@\"; do printf '%s\\037' \"$argument\"; done; printf '\\036'; }"
          << " >>'" << m_log.string() << "'\n"
          << "if [ \"$#\" = 1 ] && [ \"$1\" = p ]; then echo 56,78; exit 0; fi\n"
          << "while [ \"$#\" -gt 0 ]; do\n"
          << "  case \"$1\" in\n"
          << "    -w) shift 2 ;;\n"
          << "    -*) echo \"unknown option $1\" >&2; exit 1 ;;\n"
          << "    t:killed) kill -KILL $$ ;;\n"
          << "    *) shift ;;\n"
          << "  esac\n"
          << "done\n";
    }
    std::filesystem::permissions(m_script, std::filesystem::perms::owner_all);
    set_cached_cliclick_path(m_script);
  }
  ~WordsOnlyTool() { set_cached_cliclick_path(std::nullopt); }
  WordsOnlyTool(const WordsOnlyTool&) = delete;
  WordsOnlyTool& operator=(const WordsOnlyTool&) = delete;

  Runs runs() const { return testing::recorded_runs(m_log); }
  void clear() {
    std::error_code ignored;
    std::filesystem::remove(m_log, ignored);
  }

 private:
  testing::TempDir m_dir;
  std::filesystem::path m_script = m_dir.path() / "cliclick";
  std::filesystem::path m_log = m_dir.path() / "runs";
};

// A tool that speaks only the command words works for every operation: each
// run gets "-w 1" and the words, the position run `p` alone, none an option
// of ours; and a run of it that was killed is not followed by a hand-on
// run, a word such a tool does not know.
TEST(InputOps, AToolOfOnlyTheWordsGetsTheWordsAlone) {
  WordsOnlyTool tool;
  const OpCase cases[] = {
      {"move along a path",
       R"({"op":"move","x":5,"y":6,"path":[{"x":1,"y":2}]})",
       {{"-w", "1", "m:1,2", "m:5,6"}},
       R"({"ok":true,"x":5,"y":6})"},
      {"drag",
       R"({"op":"drag","x1":1,"y1":2,"x2":3,"y2":4})",
       {{"-w", "1", "m:1,2", "dd:1,2", "m:3,4", "du:3,4"}},
       R"({"ok":true})"},
      {"left click",
       R"({"op":"click","x":-5,"y":0})",
       {{"-w", "1", "m:-5,0"}, {"-w", "1", "c:-5,0"}},
       R"({"ok":true,"x":-5,"y":0,"button":"left","clicks":1})"},
      {"right click",
       R"({"op":"click","x":10,"y":20,"button":"right"})",
       {{"-w", "1", "m:10,20"}, {"-w", "1", "rd:10,20", "w:15", "du:10,20"}},
       R"({"ok":true,"x":10,"y":20,"button":"right","clicks":1})"},
      {"type",
       R"({"op":"type","text":"a:b"})",
       {{"-w", "1", "t:a\\:b"}},
       R"({"ok":true,"length":3})"},
      {"named key",
       R"({"op":"key","key":"Enter"})",
       {{"-w", "1", "kp:return"}},
       R"({"ok":true,"key":"Enter"})"},
      {"hotkey with a named key",
       R"({"op":"hotkey","keys":["cmd","tab"]})",
       {{"-w", "1", "w:40", "kd:cmd", "kp:tab", "ku:cmd"}},
       R"({"ok":true})"},
      {"position", R"({"op":"position"})", {{"p"}}, R"({"ok":true,"x":56,"y":78})"},
      {"a run killed by a signal",
       R"({"op":"type","text":"killed"})",
       {{"-w", "1", "t:killed"}},
       "cliclick failed: the tool was killed by SIGKILL; some of the text may have been typed: "
       "look before typing again",
       true},
  };
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    tool.clear();
    const auto answer = handle_input_request(c.body);
    if (c.fails) {
      EXPECT_EQ(answer ? "answered " + *answer : answer.error(), c.answer);
    } else {
      EXPECT_EQ(answer ? *answer : "failed: " + answer.error(), c.answer);
    }
    // A hand-on run, had one been asked for and made, would be recorded.
    ASSERT_TRUE(await_hand_on(HAND_ON_LONGEST + std::chrono::seconds(30)))
        << "the hand-on run did not end";
    EXPECT_EQ(tool.runs(), c.runs);
  }
}

// The change time of a file, which only the kernel sets.
timespec change_time(const std::filesystem::path& file) {
  struct stat seen {};
  EXPECT_EQ(::stat(file.c_str(), &seen), 0) << file;
  return seen.st_ctim;
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The mark is read once for each version of the tool's file: a tool
// replaced under the same path is read anew, both ways, also one of the
// same size put there with the same modification time, copied over it in
// place as cp -p does or renamed over it. (A stand-in records its command
// line: our own gets the words on its standard input.)
TEST(InputOps, AToolReplacedOnDiskIsReadAnew) {
  testing::TempDir dir;
  const auto script = dir.path() / "cliclick";
  const auto log = dir.path() / "runs";
  const std::string records =
      "{ for argument in \"$@\"; do printf '%s\\037' \"$argument\"; done; printf '\\036'; } >>'" +
      log.string() + "'\n";
  const std::string mark = input_tool::OWN_OPTIONS_MARK;
  const std::string marked = "#!/bin/sh\n# " + mark + "\n" + records;
  // As long as the marked file, byte for byte.
  const std::string words_only = "#!/bin/sh\n# " + std::string(mark.size(), 'x') + "\n" + records;
  ASSERT_EQ(marked.size(), words_only.size());
  enum class Put { Written, CopiedKeepingTimes, RenamedKeepingTimes };
  const struct {
    const char* name;
    std::string text;  // the tool's file
    Put put;
    std::vector<std::string> run;
  } cases[] = {
      {"words only", "#!/bin/sh\n" + records, Put::Written, {"-w", "1", "m:1,2"}},
      {"marked", marked, Put::Written, {"-w", "1", "-d", "8500", "-i"}},
      {"words only again, a longer file",
       "#!/bin/sh\n# another tool\n" + records,
       Put::Written,
       {"-w", "1", "m:1,2"}},
      {"words only, as long as the marked one", words_only, Put::Written, {"-w", "1", "m:1,2"}},
      {"marked, copied over it with its size and times (cp -p)",
       marked,
       Put::CopiedKeepingTimes,
       {"-w", "1", "-d", "8500", "-i"}},
      {"words only, renamed over it with its size and times",
       words_only,
       Put::RenamedKeepingTimes,
       {"-w", "1", "m:1,2"}},
      {"marked, copied over it with its size and times again",
       marked,
       Put::CopiedKeepingTimes,
       {"-w", "1", "-d", "8500", "-i"}},
  };
  set_cached_cliclick_path(script);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log);
    if (c.put == Put::Written) {
      companion::testing::write_file(script, c.text);
      std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    } else {
      // The case: the same size and modification time as the file read
      // last. Its change time is later only once the file system's clock
      // has moved on since that file was written: waited for here.
      ASSERT_EQ(std::filesystem::file_size(script), c.text.size());
      const auto modified = std::filesystem::last_write_time(script);
      const timespec written = change_time(script);
      const auto tick = dir.path() / "tick";
      for (int i = 0; i < 10000; ++i) {
        companion::testing::write_file(tick, "tick");
        if (later(change_time(tick), written)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(later(change_time(tick), written)) << "the file system's clock stood still";
      const auto other = dir.path() / "other";
      companion::testing::write_file(other, c.text);
      std::filesystem::permissions(other, std::filesystem::perms::owner_all);
      std::filesystem::last_write_time(other, modified);
      if (c.put == Put::CopiedKeepingTimes) {
        // In place, as cp -p does: the same inode, its times set back.
        std::filesystem::copy_file(other, script,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::last_write_time(script, modified);
      } else {
        std::filesystem::rename(other, script);
      }
      ASSERT_EQ(std::filesystem::last_write_time(script), modified);
      ASSERT_EQ(std::filesystem::file_size(script), c.text.size());
    }
    const auto answer = handle_input_request(R"({"op":"move","x":1,"y":2})");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(testing::recorded_runs(log), Runs{c.run});
  }
  set_cached_cliclick_path(std::nullopt);
}

TEST(InputOps, BrokenJsonNamesTheReadersFault) {
  const auto answer = handle_input_request("{op:");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().rfind("bad json: ", 0), 0u) << answer.error();
  EXPECT_GT(answer.error().size(), std::string("bad json: ").size());
}

// A click count is capped, so one request cannot keep the tool clicking.
TEST(InputOps, ClickCountIsCapped) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  const auto answer = handle_input_request(R"({"op":"click","x":1,"y":1,"clicks":100000})");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(json::parse(*answer)["clicks"], 100);
  const auto runs = tool.runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.size(), 1 + MAX_CLICKS);
}

// A point off the display's screen is refused before the first run, so the
// pointer neither moves to the screen's edge nor clicks there; the error
// names the point and the screen's size. The screen is the windows' side's,
// whichever tool runs the words.
TEST(InputOps, PointsOffTheScreenMoveNothing) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  const std::string SCREEN =
      " is off the screen, which is 1600x1000 pixels (x 0 to 1599, y 0 to "
      "999); nothing was moved or clicked";
  const OpCase cases[] = {
      {"a click far past the corner",
       R"({"op":"click","x":5000,"y":5000})",
       {},
       "the point 5000,5000" + SCREEN,
       true},
      {"a click left of the screen",
       R"({"op":"click","x":-5,"y":100,"button":"right"})",
       {},
       "the point -5,100" + SCREEN,
       true},
      {"a click one pixel past the right edge",
       R"({"op":"click","x":1600,"y":0})",
       {},
       "the point 1600,0" + SCREEN,
       true},
      {"a click one pixel below the screen",
       R"({"op":"click","x":0,"y":1000,"clicks":3})",
       {},
       "the point 0,1000" + SCREEN,
       true},
      {"a click on the last pixel",
       R"({"op":"click","x":1599,"y":999})",
       {{"-w", "1", "-d", "8500", "m:1599,999"}, {"-w", "1", "-d", "8500", "c:1599,999"}},
       R"({"ok":true,"x":1599,"y":999,"button":"left","clicks":1})"},
      {"a move off the screen",
       R"({"op":"move","x":1600,"y":10})",
       {},
       "the point 1600,10" + SCREEN,
       true},
      {"a path whose second step is off the screen moves not even to its first",
       R"({"op":"move","x":9,"y":8,"path":[{"x":1,"y":2},{"x":3,"y":-1},{"x":4,"y":4}]})",
       {},
       "the path's step 2 at 3,-1" + SCREEN,
       true},
      {"a path step without its y takes the request's, off the screen",
       R"({"op":"move","x":9,"y":4000,"path":[{"x":1}]})",
       {},
       "the path's step 1 at 1,4000" + SCREEN,
       true},
      {"a path on the screen ending off it",
       R"({"op":"move","x":1600,"y":8,"path":[{"x":1,"y":2}]})",
       {},
       "the point 1600,8" + SCREEN,
       true},
      {"a path on the screen",
       R"({"op":"move","x":9,"y":8,"path":[{"x":0,"y":0},{"x":1599,"y":999}]})",
       {{"-w", "1", "-d", "8500", "m:0,0", "m:1599,999", "m:9,8"}},
       R"({"ok":true,"x":9,"y":8})"},
      {"a drag from off the screen",
       R"({"op":"drag","x1":-1,"y1":2,"x2":3,"y2":4})",
       {},
       "the drag's start -1,2" + SCREEN,
       true},
      {"a drag to off the screen",
       R"({"op":"drag","x1":1,"y1":2,"x2":3,"y2":1000})",
       {},
       "the drag's end 3,1000" + SCREEN,
       true},
      {"a drag on the screen",
       R"({"op":"drag","x1":1,"y1":2,"x2":1599,"y2":999})",
       {{"-w", "1", "-d", "8500", "m:1,2", "dd:1,2", "m:1599,999", "du:1599,999"}},
       R"({"ok":true})"},
      {"a missing field is named before the screen is looked at",
       R"({"op":"click","x":5000})",
       {},
       "missing y",
       true},
  };
  auto pages = std::make_shared<desktop::FakeApp>();
  pages->set_screen_size(desktop::PhysicalSize{1600, 1000});
  set_typing_pages(pages);
  for (const OpCase& c : cases) {
    tool.clear();
    const auto answer = handle_input_request(c.body);
    if (c.fails) {
      ASSERT_FALSE(answer.has_value()) << c.name;
      EXPECT_EQ(answer.error(), c.answer) << c.name;
    } else {
      ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
      EXPECT_EQ(*answer, c.answer) << c.name;
    }
    EXPECT_EQ(tool.runs(), c.runs) << c.name;
  }
  // A tool of someone else's gets the same check: the size is not the
  // tool's to say.
  {
    WordsOnlyTool outside;
    const auto refused = handle_input_request(R"({"op":"drag","x1":1,"y1":2,"x2":1600,"y2":4})");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the drag's end 1600,4" + SCREEN);
    EXPECT_TRUE(outside.runs().empty());
  }
  set_cached_cliclick_path(std::nullopt);
  // A display that names no size leaves the points to the tool, as before.
  pages->set_screen_size(std::nullopt);
  tool.clear();
  const auto unchecked = handle_input_request(R"({"op":"move","x":5000,"y":5000})");
  set_typing_pages({});
  ASSERT_TRUE(unchecked.has_value()) << unchecked.error();
  EXPECT_EQ(tool.runs(), (Runs{{"-w", "1", "-d", "8500", "m:5000,5000"}}));
}

struct ToolFailure {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
  std::string body;
  std::string error;
};

TEST(InputOps, ToolFailuresAreReported) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  const ToolFailure cases[] = {
      {"non-zero exit",
       {{"FAKE_CLICLICK_EXIT", "3"},
        {"FAKE_CLICLICK_STDERR", " denied \n"},
        {"FAKE_CLICLICK_STDOUT", "out"}},
       R"({"op":"key","key":"tab"})",
       "cliclick failed: denied out"},
      {"position run fails",
       {{"FAKE_CLICLICK_EXIT", "1"}, {"FAKE_CLICLICK_STDERR", "no x"}},
       R"({"op":"position"})",
       "cliclick p failed: no x"},
      {"position without comma",
       {{"FAKE_CLICLICK_POSITION", " 12 "}},
       R"({"op":"position"})",
       "bad position: 12"},
      {"position not a number",
       {{"FAKE_CLICLICK_POSITION", "1, y"}},
       R"({"op":"position"})",
       "bad y:  y"},
  };
  for (const ToolFailure& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [key, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(key, value));
    const auto answer = handle_input_request(c.body);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
  }
}

TEST(InputOps, PositionTextReadsLikeNumbers) {
  const std::pair<const char*, std::pair<int64_t, int64_t>> accepted[] = {
      {"12,34\n", {12, 34}},
      {" 1.9 , -2.9 ", {1, -2}},
      {"1e30,NaN", {INT64_MAX, 0}},
      {"-1e30,0", {INT64_MIN, 0}},
  };
  for (const auto& [text, position] : accepted) {
    const auto parsed = parse_position(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, position) << text;
  }
  EXPECT_EQ(parse_position("x,1").error(), "bad x: x");
  EXPECT_EQ(parse_position("").error(), "bad position: ");
}

// With no tool at start, every request searches again: a tool installed on
// the search path later is used by the next request, without a restart.
TEST(InputOps, ToolInstalledLaterIsFoundByTheNextRequest) {
  testing::TempDir bin;
  ScopedEnv no_tool("ZOVA_AGENT_CLICLICK", std::nullopt);
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  set_cached_cliclick_path(std::nullopt);
  // What start-up would have found: nothing.
  set_cached_cliclick_path(resolve_cliclick());

  const auto before = handle_input_request(R"({"op":"key","key":"tab"})");
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), CLICLICK_MISSING_TEXT);

  std::filesystem::copy_file(testing::fakes_dir() / "fake_cliclick.sh", bin.path() / "cliclick");
  const auto after = handle_input_request(R"({"op":"key","key":"tab"})");
  EXPECT_TRUE(after.has_value()) << after.error();
  set_cached_cliclick_path(std::nullopt);
}

// The variable wins over a tool on the search path.
TEST(InputOps, NamedToolWinsOverThePath) {
  testing::TempDir bin;
  std::filesystem::copy_file(testing::fakes_dir() / "fake_cliclick.sh", bin.path() / "cliclick");
  ScopedEnv path("PATH", bin.path().string());
  {
    FakeTool tool;
    EXPECT_EQ(resolve_cliclick(), tool.script());
  }
  ScopedEnv folder_named("ZOVA_AGENT_CLICLICK", bin.path().string());
  EXPECT_EQ(resolve_cliclick(), bin.path() / "cliclick");
}

// A tool that never exits is stopped, and the request fails instead of
// holding the bridge.
TEST(InputOps, HungToolIsStopped) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  ScopedEnv hang("FAKE_CLICLICK_HANG", "1");
  const auto answer = handle_input_request(R"({"op":"key","key":"tab"})");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(),
            "cliclick failed: no answer within 10 s, stopped; the tool said nothing of how far "
            "it had got");
}

// A run ended by a signal from outside says which one, and what the tool
// said before, instead of an empty reason; one that ends silently with an
// error says so.
TEST(InputOps, ToolEndedBadlyIsNamed) {
  const struct {
    const char* name;
    const char* body;  // the stand-in tool's shell script
    std::string error;
  } cases[] = {
      {"killed with SIGKILL", "kill -KILL $$\n",
       "cliclick failed: the tool was killed by SIGKILL; some of the text may have been typed: "
       "look before typing again"},
      {"killed by SIGSEGV after words that say nothing of the text",
       "echo 'cannot read the keyboard map' >&2; kill -SEGV $$\n",
       "cliclick failed: the tool was killed by SIGSEGV; it said: cannot read the keyboard map; "
       "some of the text may have been typed: look before typing again"},
      {"ended by SIGTERM after saying how far it got",
       "echo 'working' >&2; echo 'typing stopped after 3 of 9 characters' >&2; kill -TERM $$\n",
       "cliclick failed: the tool was killed by SIGTERM; it said: typing stopped after 3 of 9 "
       "characters"},
      {"exit 2, nothing said", "exit 2\n",
       "cliclick failed: the tool ended with exit code 2 and said nothing"},
      {"killed after saying every character went out",
       "echo 'stopped: the tool got SIGTERM; all 9 characters were typed' >&2; "
       "echo 'cannot read the keyboard map' >&2; kill -KILL $$\n",
       "cliclick failed: the tool was killed by SIGKILL; all 9 characters were typed; do not type "
       "them again"},
      {"killed after saying how far, then other words",
       "echo 'stopped: the tool got SIGTERM after 3 of 9 characters' >&2; "
       "echo 'cannot read the keyboard map' >&2; kill -KILL $$\n",
       "cliclick failed: the tool was killed by SIGKILL; it said: stopped: the tool got SIGTERM "
       "after 3 of 9 characters"},
      {"said how far twice, then exit 1",
       "echo 'stopped: the tool got SIGHUP after 3 of 9 characters' >&2; "
       "echo 'stopped: the tool got SIGHUP after 4 of 9 characters' >&2; exit 1\n",
       "cliclick failed: stopped: the tool got SIGHUP after 4 of 9 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto script = dir.path() / "cliclick";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\n" << c.body;
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    set_cached_cliclick_path(script);
    const auto answer = handle_input_request(R"({"op":"type","text":"abcdefghi"})");
    set_cached_cliclick_path(std::nullopt);
    ASSERT_FALSE(answer.has_value()) << *answer;
    EXPECT_EQ(answer.error(), c.error);
  }
}

TEST(InputOps, APositionQueryWhoseToolEndedBadlySaysHow) {
  const struct {
    const char* name;
    const char* body;
    const char* error;
  } cases[] = {
      {"killed outright", "kill -KILL $$\n", "cliclick p failed: the tool was killed by SIGKILL"},
      {"killed after a word", "echo 'cannot open display' >&2; kill -KILL $$\n",
       "cliclick p failed: the tool was killed by SIGKILL; it said: cannot open display"},
      {"exit 3 with nothing said", "exit 3\n",
       "cliclick p failed: the tool ended with exit code 3 and said nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto script = dir.path() / "cliclick";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\n" << c.body;
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    set_cached_cliclick_path(script);
    const auto position = read_mouse_position();
    set_cached_cliclick_path(std::nullopt);
    ASSERT_FALSE(position.has_value());
    EXPECT_EQ(position.error(), c.error);
  }
}

// A stand-in tool for the hand-on, marked as speaking the bridge's own
// options: its run with --hand-on-lent notes that it started, and with how
// many words, then waits until the test lets it end, so a call answered
// only after it would be seen; every other run does what the case's script
// body says.
class HandOnTool {
 public:
  explicit HandOnTool(const char* body) {
    {
      std::ofstream out(m_script);
      out << "#!/bin/sh\n# " << input_tool::OWN_OPTIONS_MARK
          << "\nif [ \"$1\" = --hand-on-lent ]; then echo \"$#\" >>'" << m_mark.string()
          << "'; while [ ! -e '" << m_gate.string() << "' ]; do sleep 0.02; done; exit 0; fi\n"
          << body;
    }
    std::filesystem::permissions(m_script, std::filesystem::perms::owner_all);
    set_cached_cliclick_path(m_script);
  }
  ~HandOnTool() {
    let_hand_on_end();
    (void)await_hand_on(HAND_ON_LONGEST + std::chrono::seconds(30));
    set_cached_cliclick_path(std::nullopt);
  }
  HandOnTool(const HandOnTool&) = delete;
  HandOnTool& operator=(const HandOnTool&) = delete;

  void let_hand_on_end() { companion::testing::write_file(m_gate, "open"); }

  // The number of words of each hand-on run started so far.
  std::vector<std::string> hand_on_runs() const {
    std::vector<std::string> lines;
    std::ifstream in(m_mark);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  testing::TempDir m_dir;
  std::filesystem::path m_script = m_dir.path() / "cliclick";
  std::filesystem::path m_mark = m_dir.path() / "hand-on";
  std::filesystem::path m_gate = m_dir.path() / "hand-on-may-end";
};

// A run that ended by a signal may have left keycodes lent with no hold:
// the bridge then runs the tool once more with --hand-on-lent, which
// starts the give-back; a run that ended on its own is left at that. The
// call is answered while that run still goes on.
TEST(InputOps, ARunKilledBySignalIsFollowedByTheHandOnRun) {
  const struct {
    const char* name;
    const char* body;  // the stand-in tool's answer to the typing run
    size_t hand_on_runs;
  } cases[] = {
      {"killed with SIGKILL", "kill -KILL $$\n", 1},
      {"ended by SIGTERM", "kill -TERM $$\n", 1},
      {"exit 1 with an error", "echo 'no window takes the keyboard input' >&2; exit 1\n", 0},
      {"exit 0", "exit 0\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandOnTool tool(c.body);
    (void)handle_input_request(R"({"op":"type","text":"abc"})");
    EXPECT_FALSE(c.hand_on_runs > 0 && await_hand_on(std::chrono::milliseconds(0)))
        << "no hand-on run was asked for, or the call was answered only once it had ended";
    tool.let_hand_on_end();
    ASSERT_TRUE(await_hand_on(HAND_ON_LONGEST + std::chrono::seconds(30)))
        << "the hand-on run did not end";
    const std::vector<std::string> lines = tool.hand_on_runs();
    EXPECT_EQ(lines.size(), c.hand_on_runs);
    for (const std::string& line : lines) EXPECT_EQ(line, "1") << "the hand-on run had other words";
  }
}

// A run stopped at the bridge's limit may have been killed before it could
// leave its lent keycodes a waiter: the bridge runs the tool once more with
// --hand-on-lent, beside the answer, which comes within a second of the
// limit's end (the limit and the stop's grace, by which the run has surely
// ended) however long the hand-on run takes.
TEST(InputOps, ARunStoppedAtTheLimitIsAnsweredBesideItsHandOnRun) {
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    const char* body;  // the stand-in tool's typing run, which never ends by itself
  } cases[] = {
      {"ends on SIGTERM", "exec sleep 60\n"},
      {"ignores SIGTERM, killed at the grace's end", "trap '' TERM; exec sleep 60\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandOnTool tool(c.body);
    const auto asked = std::chrono::steady_clock::now();
    const auto answer = handle_input_request(R"({"op":"type","text":"abc"})");
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_FALSE(answer.has_value()) << *answer;
    EXPECT_TRUE(answer.error().starts_with("cliclick failed: no answer within 10 s, stopped"))
        << answer.error();
    EXPECT_LE(took, CLICLICK_RUN_LIMIT + CLICLICK_STOP_GRACE + 1s)
        << "answered "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took - CLICLICK_RUN_LIMIT).count()
        << " ms after the limit";
    EXPECT_FALSE(await_hand_on(0ms))
        << "no hand-on run was asked for, or the call was answered only once it had ended";
    tool.let_hand_on_end();
    ASSERT_TRUE(await_hand_on(HAND_ON_LONGEST + 30s)) << "the hand-on run did not end";
    EXPECT_EQ(tool.hand_on_runs(), std::vector<std::string>{"1"})
        << "one hand-on run, with the single word, after the stopped run";
  }
}

// Hand-on runs never pile up: asks made while one runs (a burst of runs of
// the tool ending badly) are all served by one more run once it has ended.
TEST(InputOps, HandOnAsksWhileOneRunsAreServedByOneMoreRun) {
  using namespace std::chrono_literals;
  HandOnTool tool("exit 0\n");
  hand_on_lent_keycodes();
  ASSERT_TRUE(companion::testing::wait_until([&] { return tool.hand_on_runs().size() == 1; }))
      << "the first hand-on run did not start";
  for (int ask = 0; ask < 20; ++ask) hand_on_lent_keycodes();
  tool.let_hand_on_end();
  ASSERT_TRUE(await_hand_on(2 * HAND_ON_LONGEST + 30s)) << "the hand-on runs did not end";
  EXPECT_EQ(tool.hand_on_runs(), (std::vector<std::string>{"1", "1"}))
      << "21 asks, 20 of them while the first run went on";
}

// A run past its limit is asked to end with SIGTERM first (the tool gives
// the keycodes it lent back on it), and killed only when it is still there
// after the grace; either way the request fails and the run is reaped.
TEST(InputOps, OverdueRunGetsTermBeforeKill) {
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    const char* on_term;  // what the stand-in does on SIGTERM, after noting it
    std::string error;
    // Whether the stand-in stops itself (SIGSTOP) before the limit.
    bool stops = false;
  } cases[] = {
      {"ends on TERM, saying how far it got",
       "echo \"typing stopped by SIGTERM after 12 of 80 characters\" >&2; kill $sleeper; exit 1",
       "cliclick failed: no answer within 2 s, stopped; the tool said: typing stopped by SIGTERM "
       "after 12 of 80 characters"},
      {"ends on TERM, its last line passed on",
       "printf \"first\\nlast words \\n\\n\" >&2; kill $sleeper; exit 1",
       "cliclick failed: no answer within 2 s, stopped; the tool said: last words"},
      {"ends on TERM silently", "kill $sleeper; exit 0",
       "cliclick failed: no answer within 2 s, stopped; the tool said nothing of how far it had "
       "got"},
      {"ignores TERM, killed after the grace", ":",
       "cliclick failed: no answer within 2 s, stopped; the tool said nothing of how far it had "
       "got"},
      // As the tool's signal handler says it, with the clean-up after it too
      // slow for the grace.
      {"says at once every character went out, then killed",
       "echo \"stopped: the tool got SIGTERM; all 80 characters were typed\" >&2",
       "cliclick failed: no answer within 2 s, stopped; all 80 characters were typed; do not type "
       "them again"},
      {"says at once how far, then its last line says nothing of it",
       "echo \"stopped: the tool got SIGTERM after 12 of 80 characters\" >&2; "
       "echo \"cannot read the keyboard map\" >&2; kill $sleeper; exit 1",
       "cliclick failed: no answer within 2 s, stopped; the tool said: stopped: the tool got "
       "SIGTERM after 12 of 80 characters"},
      {"stopped by SIGSTOP, continued with the TERM",
       "echo \"stopped: the tool got SIGTERM; all 80 characters were typed\" >&2; kill $sleeper; "
       "exit 1",
       "cliclick failed: no answer within 2 s, stopped; all 80 characters were typed; do not type "
       "them again",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto script = dir.path() / "tool";
    const auto log = dir.path() / "log";
    const auto pid_file = dir.path() / "pid";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\n"
          << "trap 'echo TERM >>\"$1\"; " << c.on_term << "' TERM\n"
          << "echo $$ >\"$2\"\n"
          << "sleep 30 & sleeper=$!\n"
          << (c.stops ? "kill -STOP $$\n" : "") << "while :; do wait; done\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    const auto run = run_tool(script, {log.string(), pid_file.string()}, 2s, 1s);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), c.error);
    std::ifstream noted(log);
    std::stringstream text;
    text << noted.rdbuf();
    EXPECT_EQ(text.str(), "TERM\n") << "the run was not asked to end";
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0) << "the run is still there";
  }
}

// One answer of a page to the question how many key presses it has
// counted: a count; no answer within the question's limit (a busy page);
// or none because its window is gone.
// The stand-in page counts its keys and its mouse buttons alike: the one
// count answers for both. Its documents are named 0, 1, 2, ... in the
// order they came, the one answering first being 0 unless a row says
// otherwise.
struct CountAnswer {
  enum class Kind { Count, Late, Gone, InFrame };
  Kind kind = Kind::Count;
  uint64_t count = 0;
  std::optional<uint64_t> handed;        // the keys the window had handed the page
  uint64_t page = 0;                     // the document that answers, as it names itself
  std::optional<uint64_t> left;          // what the document before said as it went
  bool left_now = false;                 // the window heard it as the answer came
  // What the document before said when it went once before (it was
  // restored from the back/forward cache since), listed before `left`.
  std::optional<uint64_t> left_first;
  bool committed_now = false;            // the window heard a load committed as the answer came
  // The presses and releases any window of the program had been handed,
  // and of them the page's own window, across its loads.
  std::optional<uint64_t> anywhere;
  std::optional<uint64_t> to_window;
  // The document whose going message `left` is, where not `page` - 1.
  std::optional<uint64_t> left_page;
  CountAnswer(uint64_t n) : count(n) {}  // NOLINT: a table of counts reads best
  CountAnswer(uint64_t n, uint64_t h) : count(n), handed(h) {}
  explicit CountAnswer(Kind k) : kind(k) {}
};

// A count `n` with `h` handed to the page since its load, `anywhere`
// handed to any window of the program, and `to_window` of them to the
// page's own window.
CountAnswer handed_anywhere(uint64_t n, uint64_t h, uint64_t anywhere, uint64_t to_window) {
  CountAnswer answer(n, h);
  answer.anywhere = anywhere;
  answer.to_window = to_window;
  return answer;
}

// As `handed_anywhere`, the window having heard a load commit just now,
// the document `page` answering (the one watched, where its answer comes
// after the commit) and, where given, the watched document 0 having said
// in going that it had taken `left`.
CountAnswer handed_after_a_commit(uint64_t n, uint64_t h, uint64_t anywhere, uint64_t to_window,
                                  uint64_t page, std::optional<uint64_t> left) {
  CountAnswer answer = handed_anywhere(n, h, anywhere, to_window);
  answer.page = page;
  answer.committed_now = true;
  answer.left = left;
  answer.left_page = 0;
  answer.left_now = true;
  return answer;
}

// The document `page`, counting `n`, whose predecessor (`page` - 1) said in
// going that it had taken `left`, or said nothing.
CountAnswer loaded(uint64_t n, uint64_t page, std::optional<uint64_t> left) {
  CountAnswer answer(n);
  answer.page = page;
  answer.left = left;
  return answer;
}

// As `loaded`, the window having heard the document before go just now.
CountAnswer loaded_now(uint64_t n, uint64_t page, uint64_t left) {
  CountAnswer answer = loaded(n, page, left);
  answer.left_now = true;
  return answer;
}

// The document `page`, counting `n`, whose load the window heard commit
// just now; its predecessor's going message has not come.
CountAnswer committed_now(uint64_t n, uint64_t page) {
  CountAnswer answer = loaded(n, page, std::nullopt);
  answer.committed_now = true;
  return answer;
}

// As `loaded`, the document before having gone twice: first, saying
// `first`, then, restored from the back/forward cache, saying `newest`.
CountAnswer loaded_after_going_twice(uint64_t n, uint64_t page, uint64_t first,
                                     uint64_t newest) {
  CountAnswer answer = loaded(n, page, newest);
  answer.left_first = first;
  return answer;
}
const CountAnswer LATE{CountAnswer::Kind::Late};
const CountAnswer GONE{CountAnswer::Kind::Gone};
// The page's focus is in a frame inside it, which takes the keys.
const CountAnswer IN_FRAME{CountAnswer::Kind::InFrame};

// The receiver window the stand-in tool names at its turn by default, and
// another program's window.
constexpr uint64_t OUR_WINDOW = 0x1a00007;
constexpr uint64_t OTHER_WINDOW = 0x2c00003;

// Our windows as the bridge sees them: which page the toolkit holds active,
// which page the stand-in tool's receiver window belongs to, and the key
// presses it has counted, answered in turn (the last answer stays).
class CountingPages : public desktop::FakeApp {
 public:
  CountingPages() { set_page_window(OUR_WINDOW, "companion"); }

  std::optional<std::string> focused_own_page() override { return focused; }

  std::optional<desktop::PageKeys> page_key_count(const std::string& label,
                                                  std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex);
    ++asked;
    if (label != "companion" || answers.empty()) return std::nullopt;
    // Before the run holds the typing turn, the page stands at its count
    // from before the other run's keys.
    if (!turn_mark.empty() && !std::filesystem::exists(turn_mark)) {
      return desktop::PageKeys{.count = before_turn};
    }
    ++asked_after_turn;
    const CountAnswer answer = answers.front();
    if (answers.size() > 1) answers.pop_front();
    switch (answer.kind) {
      case CountAnswer::Kind::Count:
        if (answer_after.count() > 0) {
          lock.unlock();
          std::this_thread::sleep_for(answer_after);
        }
      {
        const auto heard = answer.left_now ? std::chrono::steady_clock::now()
                                           : went_at.value_or(std::chrono::steady_clock::time_point{});
        std::vector<desktop::PageLeft> gone;
        if (answer.left_first) {
          gone.push_back(desktop::PageLeft{.page = answer.page - 1,
                                           .keys = *answer.left_first,
                                           .buttons = *answer.left_first,
                                           .when = std::chrono::steady_clock::time_point{}});
        }
        if (answer.left) {
          gone.push_back(desktop::PageLeft{.page = answer.left_page.value_or(answer.page - 1),
                                           .keys = *answer.left,
                                           .buttons = *answer.left,
                                           .when = heard});
        }
        std::optional<std::chrono::steady_clock::time_point> committed;
        if (answer.committed_now) committed = std::chrono::steady_clock::now();
        return desktop::PageKeys{.count = answer.count,
                                 .handed = answer.handed,
                                 .buttons = answer.count,
                                 .buttons_handed = answer.handed,
                                 .buttons_anywhere = answer.anywhere,
                                 .buttons_to_window = answer.to_window,
                                 .page = answer.page,
                                 .gone = std::move(gone),
                                 .committed = committed};
      }
      case CountAnswer::Kind::InFrame:
        return desktop::PageKeys{.count = 0, .focus_in_frame = true};
      case CountAnswer::Kind::Late:
        // The asker gives up on the question after its limit.
        lock.unlock();
        std::this_thread::sleep_for(limit);
        return std::nullopt;
      case CountAnswer::Kind::Gone:
        gone = true;
        return std::nullopt;
    }
    return std::nullopt;
  }

  bool exists(const std::string& label) override {
    std::lock_guard lock(mutex);
    return label == "companion" && !gone;
  }

  std::mutex mutex;
  std::optional<std::string> focused = "companion";
  std::deque<CountAnswer> answers;
  std::chrono::milliseconds answer_after{0};  // how long each count takes to come
  size_t asked = 0;
  bool gone = false;
  // Set: the stand-in tool creates this file as its run takes the turn.
  std::filesystem::path turn_mark;
  uint64_t before_turn = 0;
  size_t asked_after_turn = 0;
  // Set: when the window heard the going messages of the answers (`left`)
  // that were not heard just now.
  std::optional<std::chrono::steady_clock::time_point> went_at;
};

// A keyboard operation into a page of ours answers ok only once the page
// has counted the keys the run typed, so a click sent next cannot overtake
// them; a page that is slow to answer is waited for. It stops waiting early
// only when the page counts afresh or its window goes; a page that stops
// taking keys, or never gives an answer before the run, makes it fail.
TEST(InputOps, KeysIntoOurPageAreAwaited) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> focused;
    std::deque<CountAnswer> answers;  // before the run, then while waiting
    size_t asked;                     // questions to the page in all; 0: not checked
    size_t runs;                      // tool runs
    std::string error;                // empty: answered ok
  } cases[] = {
      {"type: every character",
       R"({"op":"type","text":"abc"})",
       "companion",
       {7, 7, 8, 9, 10},
       5,
       1,
       ""},
      {"type: a CR before a newline is one key",
       R"({"op":"type","text":"a\r\nb"})",
       "companion",
       {0, 0, 1, 2, 3},
       5,
       1,
       ""},
      {"type: a count that jumps past the keys",
       R"({"op":"type","text":"ab"})",
       "companion",
       {4, 4, 9},
       3,
       1,
       ""},
      {"key: one press", R"({"op":"key","key":"tab"})", "companion", {5, 5, 5, 6}, 4, 1, ""},
      {"hotkey: one press, modifiers aside",
       R"({"op":"hotkey","keys":["ctrl","a"]})",
       "companion",
       {0, 0, 1},
       3,
       1,
       ""},
      {"no window of ours has the keyboard",
       R"({"op":"type","text":"abc"})",
       std::nullopt,
       {0},
       0,
       1,
       ""},
      {"the page loaded anew, counting afresh, after one of the keys",
       R"({"op":"type","text":"abc"})",
       "companion",
       {10, 10, 11, 2},
       4,
       1,
       "the page in window companion loaded anew after it had taken at least 1 of 3 keys; how "
       "many more it took is not known, and the others went to the new page or nowhere: look "
       "before typing them again"},
      {"the window went", R"({"op":"type","text":"abc"})", "companion", {3, 3, 4, GONE}, 4, 1, ""},
      {"the window went before the run",
       R"({"op":"type","text":"abc"})",
       "companion",
       {GONE},
       1,
       1,
       ""},
      {"a busy page answers late, then counts the rest",
       R"({"op":"type","text":"abc"})",
       "companion",
       {0, 0, 1, LATE, 2, LATE, 3},
       7,
       1,
       ""},
      {"a busy page answers late before the run",
       R"({"op":"key","key":"tab"})",
       "companion",
       {LATE, 4, 4, 5},
       4,
       1,
       ""},
      {"the count stands still",
       R"({"op":"type","text":"abc"})",
       "companion",
       {3, 3, 4},
       0,
       1,
       "all 3 keys were typed; the page in window companion had taken 1 of them when the wait "
       "for them ended (none taken for 2 s), and the other 2 may still arrive: do not type "
       "them again"},
      {"a busy page silent past the stall, then counts the rest",
       R"({"op":"type","text":"abc"})",
       "companion",
       {0, 0, 1, LATE, LATE, LATE, 2, 3},
       8,
       1,
       ""},
      {"the count stands still while the page answers, after a busy spell",
       R"({"op":"type","text":"abc"})",
       "companion",
       {3, 3, 4, LATE, LATE, LATE, 4},
       0,
       1,
       "all 3 keys were typed; the page in window companion had taken 1 of them when the wait "
       "for them ended (none taken for 2 s), and the other 2 may still arrive: do not type "
       "them again"},
      {"the page stops answering: busy, not stalled, until the limit",
       R"({"op":"type","text":"abc"})",
       "companion",
       {3, 3, 5, LATE},
       0,
       1,
       "all 3 keys were typed; the page in window companion had taken 2 of them when the wait "
       "for them ended (20 s in all), and the other 1 may still arrive: do not type "
       "them again"},
      {"a key the page never takes",
       R"({"op":"hotkey","keys":["ctrl","a"]})",
       "companion",
       {8},
       0,
       1,
       "the key was typed; the page in window companion had not taken it when the wait for it "
       "ended (none taken for 2 s), and it may still arrive: do not type it again"},
      {"the focus is in a frame inside the page",
       R"({"op":"type","text":"abc"})",
       "companion",
       {IN_FRAME, 0},
       1,
       1,
       ""},
      {"the focus moves into a frame during the wait",
       R"({"op":"type","text":"abc"})",
       "companion",
       {4, 4, 5, IN_FRAME, 5},
       4,
       1,
       ""},
      // The run starts, and is told to stop before its first key.
      {"no count before the run: nothing typed",
       R"({"op":"type","text":"abc"})",
       "companion",
       {LATE},
       2,
       1,
       "the page in window companion did not say how many keys it had taken for 2 s; "
       "nothing was typed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pages = std::make_shared<CountingPages>();
    pages->focused = c.focused;
    pages->set_page_window(OUR_WINDOW, c.focused.value_or(""));
    pages->answers = c.answers;
    set_typing_pages(pages);
    tool.clear();
    const auto answer = handle_input_request(c.body);
    set_typing_pages({});
    ruzo::testing::expect_answer(answer, c.error);
    EXPECT_EQ(tool.runs().size(), c.runs);
    if (c.asked > 0) {
      EXPECT_EQ(pages->asked, c.asked);
    } else if (c.focused) {
      // Asked on for KEYS_STALL before giving up.
      EXPECT_GT(pages->asked, 2u);
    } else {
      EXPECT_EQ(pages->asked, 0u);
    }
  }
}

// A page of ours that loads anew before the wait for its keys is over took
// the keys it had taken before it went, and no more: the operation answers
// ok only when that was every key (an Enter that submits and navigates),
// and otherwise says how many it had taken, as the page said in going, or,
// where it could not say it, as it was last seen.
TEST(InputOps, APageLoadedAnewMidTextFailsUnlessItHadTakenEveryKey) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  const struct {
    const char* name;
    std::string body;
    std::deque<CountAnswer> answers;  // before the run, then while waiting
    std::string error;                // empty: answered ok
    // The last answer is asked again and again, as the wait gives the old
    // page's going message its moment to come.
    bool asked_on = false;
  } cases[] = {
      {"every key taken before it went",
       R"({"op":"type","text":"abc"})",
       {10, 10, 11, loaded(0, 1, 13)},
       ""},
      {"every key taken, the new page counting some",
       R"({"op":"type","text":"abc"})",
       {10, 10, 11, loaded(5, 1, 13)},
       ""},
      {"an Enter that navigates", R"({"op":"key","key":"Enter"})", {5, 5, loaded(0, 1, 6)}, ""},
      {"a text ending in Return that navigates",
       R"({"op":"type","text":"ab\n"})",
       {7, 7, 8, loaded(0, 1, 10)},
       ""},
      {"two of three taken, as it said in going",
       R"({"op":"type","text":"abc"})",
       {10, 10, 11, loaded(0, 1, 12)},
       "the page in window companion loaded anew after it had taken 2 of 3 keys; the other 1 "
       "went to the new page or nowhere: look before typing them again"},
      {"none taken, the new page taking the rest",
       R"({"op":"type","text":"abcd"})",
       {10, 10, loaded(4, 1, 10)},
       "the page in window companion loaded anew after it had taken 0 of 4 keys; the other 4 "
       "went to the new page or nowhere: look before typing them again"},
      // The going message may come after the new page's first answer.
      {"it said it in going after the new page had answered: every key",
       R"({"op":"type","text":"abc"})",
       {10, 10, 11, loaded(0, 1, std::nullopt), loaded(0, 1, std::nullopt), loaded(1, 1, 13)},
       ""},
      {"it said it in going after the new page had answered: two of three",
       R"({"op":"type","text":"abc"})",
       {10, 10, 11, loaded(0, 1, std::nullopt), loaded(1, 1, 12)},
       "the page in window companion loaded anew after it had taken 2 of 3 keys; the other 1 "
       "went to the new page or nowhere: look before typing them again"},
      {"it never said: only what it took at least",
       R"({"op":"type","text":"abc"})",
       {10, 10, 11, loaded(0, 1, std::nullopt)},
       "the page in window companion loaded anew after it had taken at least 1 of 3 keys; how "
       "many more it took is not known, and the others went to the new page or nowhere: look "
       "before typing them again",
       true},
      {"two loads since: the one between said it, not ours",
       R"({"op":"type","text":"abc"})",
       {10, 10, 11, loaded(0, 2, 13)},
       "the page in window companion loaded anew after it had taken at least 1 of 3 keys; how "
       "many more it took is not known, and the others went to the new page or nowhere: look "
       "before typing them again",
       true},
      // Left, restored from the back/forward cache with its name, and gone
      // again mid-text: what it said the second time holds the run's keys.
      {"a name that went twice: its newest going message",
       R"({"op":"type","text":"abc"})",
       {10, 10, 11, loaded_after_going_twice(0, 1, 10, 12)},
       "the page in window companion loaded anew after it had taken 2 of 3 keys; the other 1 "
       "went to the new page or nowhere: look before typing them again"},
      {"one key not taken",
       R"({"op":"key","key":"tab"})",
       {5, 5, loaded(0, 1, 5)},
       "the page in window companion loaded anew after it had taken 0 of 1 keys; the other 1 "
       "went to the new page or nowhere: look before typing them again"},
      // The count before the run came from the old page, its answer reaching
      // the window after the new page had come: the keys the new page took
      // are not the old page's.
      {"the count before the run was the old page's, the new page took every key",
       R"({"op":"type","text":"abc"})",
       {0, 0, loaded(3, 1, 0)},
       "the page in window companion loaded anew after it had taken 0 of 3 keys; the other 3 "
       "went to the new page or nowhere: look before typing them again"},
      {"the count before the run was the old page's, which took some as it went",
       R"({"op":"type","text":"abc"})",
       {5, 5, loaded(4, 1, 6)},
       "the page in window companion loaded anew after it had taken 1 of 3 keys; the other 2 "
       "went to the new page or nowhere: look before typing them again"},
      {"the count before the run was the old page's, which took them all as it went",
       R"({"op":"type","text":"abc"})",
       {5, 5, loaded(1, 1, 8)},
       ""},
      // The page the request was made for went before the run's first
      // key: nothing is typed into one the caller never saw.
      {"the page went as the run's turn asked its count",
       R"({"op":"type","text":"abc"})",
       {0, loaded(0, 1, std::nullopt)},
       "the page in window companion loaded anew after the request came, before its first key; "
       "nothing was typed: look before typing again"},
      {"the page went after the request, before the turn",
       R"({"op":"type","text":"abc"})",
       {loaded_now(0, 1, 0)},
       "the page in window companion loaded anew after the request came, before its first key; "
       "nothing was typed: look before typing again"},
      // The new page answers before the old one's going message has come:
      // the load the window heard commit since tells it.
      {"a load committed after the request, its page the first to answer",
       R"({"op":"type","text":"abc"})",
       {committed_now(0, 1)},
       "the page in window companion loaded anew after the request came, before its first key; "
       "nothing was typed: look before typing again"},
      // The window had handed the page 3 keys more than it had taken, and
      // the page, busy, answered no more before the run: those are counted
      // as on their way, so the start is 8. Where they never came, the page
      // took the run's keys as 6, 7, 8: the count from that start, 0, is
      // only what it took at least.
      {"the start counted keys on their way that never came",
       R"({"op":"type","text":"abc"})",
       {CountAnswer(5, 8), LATE, LATE, loaded(0, 1, 8)},
       "the page in window companion loaded anew after it had taken at least 0 of 3 keys; how "
       "many more it took is not known, and the others went to the new page or nowhere: look "
       "before typing them again"},
      {"the start counted keys on their way, and the page took the run's keys after them",
       R"({"op":"type","text":"abc"})",
       {CountAnswer(5, 8), LATE, LATE, loaded(0, 1, 11)},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pages = std::make_shared<CountingPages>();
    pages->answers = c.answers;
    set_typing_pages(pages);
    tool.clear();
    const auto answer = handle_input_request(c.body);
    set_typing_pages({});
    ruzo::testing::expect_answer(answer, c.error);
    EXPECT_EQ(tool.runs().size(), 1u);
    if (c.asked_on) {
      EXPECT_GT(pages->asked, c.answers.size()) << "the going message was not waited for";
    } else {
      EXPECT_EQ(pages->asked, c.answers.size()) << "the page was not asked until it had gone";
    }
  }
}

// A click onto a page of ours answers only once the page has taken its
// press and release, so keys typed next cannot reach the page before it;
// the clicks of a request go out one after the other, and the page is
// awaited once for them all, so its free moments cannot split a double or
// triple click. A busy page that does not answer is waited for, not taken
// for a stalled one. Clicks the page does not take in time, or its page
// loads anew before taking, fail the request; a click onto a window that
// is no page of ours answers at once. The command words stay the same
// either way.
TEST(InputOps, ClicksOntoOurPageAreAwaited) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  const std::vector<std::string> prefix{"-w", "1", "-d", "8500"};
  const auto run = [&](std::vector<std::string> words) {
    std::vector<std::string> arguments = prefix;
    arguments.insert(arguments.end(), words.begin(), words.end());
    return arguments;
  };
  const Runs left_click{run({"m:10,20"}), run({"c:10,20"})};
  const std::string not_taken_stalled =
      "the click at 10,20 was sent; the page in window companion had not taken it when the "
      "wait for it ended (none taken for 2 s), and it may still arrive: do not click again";
  const struct {
    const char* name;
    std::string body;
    bool ours;                        // the point lies on the companion's page
    std::deque<CountAnswer> answers;  // before each click, then while waiting
    Runs runs;
    size_t asked;        // questions to the page; 0: asked on for KEYS_STALL
    std::string answer;  // the reply, or the error when `fails`
    bool fails = false;
  } cases[] = {
      {"taken",
       R"({"op":"click","x":10,"y":20})",
       true,
       {4, 4, 5, 6},
       left_click,
       4,
       R"({"ok":true,"x":10,"y":20,"button":"left","clicks":1})"},
      {"taken at once",
       R"({"op":"click","x":10,"y":20})",
       true,
       {4, 4, 6},
       left_click,
       3,
       R"({"ok":true,"x":10,"y":20,"button":"left","clicks":1})"},
      {"a busy page answers late, then takes it",
       R"({"op":"click","x":10,"y":20})",
       true,
       {LATE, 4, 4, LATE, 5, LATE, 6},
       left_click,
       7,
       R"({"ok":true,"x":10,"y":20,"button":"left","clicks":1})"},
      {"a busy page silent past the stall, then takes it",
       R"({"op":"click","x":10,"y":20})",
       true,
       {4, 4, LATE, LATE, LATE, 6},
       left_click,
       6,
       R"({"ok":true,"x":10,"y":20,"button":"left","clicks":1})"},
      {"a busy page silent past the stall before the click",
       R"({"op":"click","x":10,"y":20})",
       true,
       {LATE, LATE, LATE, 4, 4, 6},
       left_click,
       6,
       R"({"ok":true,"x":10,"y":20,"button":"left","clicks":1})"},
      {"a right double click, awaited once for both",
       R"({"op":"click","x":10,"y":20,"button":"right","clicks":2})",
       true,
       {0, 0, 1, 2, 3, 4},
       {run({"m:10,20"}), run({"rd:10,20", "w:15", "du:10,20"}),
        run({"rd:10,20", "w:15", "du:10,20"})},
       6,
       R"({"ok":true,"x":10,"y":20,"button":"right","clicks":2})"},
      {"a triple click: the page asked before the first and after the last",
       R"({"op":"click","x":10,"y":20,"clicks":3})",
       true,
       {4, 4, 10},
       {run({"m:10,20"}), run({"c:10,20"}), run({"c:10,20"}), run({"c:10,20"})},
       3,
       R"({"ok":true,"x":10,"y":20,"button":"left","clicks":3})"},
      {"a middle click",
       R"({"op":"click","x":10,"y":20,"button":"middle"})",
       true,
       {9, 9, 11},
       {run({"m:10,20"}), run({"md:10,20", "w:15", "du:10,20"})},
       3,
       R"({"ok":true,"x":10,"y":20,"button":"middle","clicks":1})"},
      {"not taken",
       R"({"op":"click","x":10,"y":20})",
       true,
       {4},
       left_click,
       0,
       not_taken_stalled,
       true},
      {"the press taken, the release not",
       R"({"op":"click","x":10,"y":20})",
       true,
       {4, 4, 5},
       left_click,
       0,
       not_taken_stalled,
       true},
      {"the count stands still while the page answers, after a busy spell",
       R"({"op":"click","x":10,"y":20})",
       true,
       {4, 4, 5, LATE, LATE, LATE, 5},
       left_click,
       0,
       not_taken_stalled,
       true},
      {"the page stops answering: busy, not stalled, until the limit",
       R"({"op":"click","x":10,"y":20})",
       true,
       {4, 4, LATE},
       left_click,
       0,
       "the click at 10,20 was sent; the page in window companion had not taken it when the "
       "wait for it ended (20 s in all), and it may still arrive: do not click again",
       true},
      {"a triple click of which the page took two clicks",
       R"({"op":"click","x":10,"y":20,"clicks":3})",
       true,
       {4, 4, 6, 8},
       {run({"m:10,20"}), run({"c:10,20"}), run({"c:10,20"}), run({"c:10,20"})},
       0,
       not_taken_stalled,
       true},
      {"taken, as the window handed it",
       R"({"op":"click","x":10,"y":20})",
       true,
       {{4, 4}, {4, 5}, {5, 6}, {6, 6}},
       left_click,
       4,
       R"({"ok":true,"x":10,"y":20,"button":"left","clicks":1})"},
      // A window handed none of the click yet may still be handed it: it
      // cannot be told from one whose click a grab took whole.
      {"the window was handed nothing: waited for, as a busy page is",
       R"({"op":"click","x":10,"y":20})",
       true,
       {{4, 4}, {4, 4}},
       left_click,
       0,
       "the click at 10,20 was sent; the page in window companion had not taken it when the "
       "wait for it ended (20 s in all), and it may still arrive: do not click again",
       true},
      {"the window was handed nothing yet, then the page went without it",
       R"({"op":"click","x":10,"y":20})",
       true,
       {{4, 4}, {4, 4}, loaded(0, 1, 4)},
       left_click,
       3,
       "the click at 10,20 was sent; the page in window companion loaded anew before it had "
       "taken it; the click went to the new page or nowhere: look before clicking again",
       true},
      // A menu of ours holding the pointer took the whole click: the
      // program's windows were handed it, the page's window none of it.
      {"a grab of ours took the whole click",
       R"({"op":"click","x":10,"y":20})",
       true,
       {handed_anywhere(4, 4, 10, 6), handed_anywhere(4, 4, 10, 6),
        handed_anywhere(4, 4, 12, 6)},
       left_click,
       3,
       R"({"ok":true,"x":10,"y":20,"button":"left","clicks":1})"},
      // Only the presses and releases handed to other windows than the
      // page's are a grab's: the page's own window was handed these, and
      // its page went without them.
      {"the page's own window was handed the whole click, not its page",
       R"({"op":"click","x":10,"y":20})",
       true,
       {handed_anywhere(4, 4, 10, 6), handed_anywhere(4, 4, 12, 8), loaded(0, 1, 4)},
       left_click,
       3,
       "the click at 10,20 was sent; the page in window companion loaded anew before it had "
       "taken it; the click went to the new page or nowhere: look before clicking again",
       true},
      // The window counts what it hands its page afresh from a load's
      // commit: a click handed to it before reads as none handed. The
      // commit is the page going, whichever document answers after it.
      {"a commit after the click, the window's handed count reset, its page said what it took",
       R"({"op":"click","x":10,"y":20})",
       true,
       {handed_anywhere(4, 4, 10, 6), handed_after_a_commit(4, 0, 12, 8, 0, 4)},
       left_click,
       2,
       "the click at 10,20 was sent; the page in window companion loaded anew before it had "
       "taken it; the click went to the new page or nowhere: look before clicking again",
       true},
      {"a commit after the click, the window's handed count reset, its page had taken it",
       R"({"op":"click","x":10,"y":20})",
       true,
       {handed_anywhere(4, 4, 10, 6), handed_after_a_commit(4, 0, 12, 8, 0, 6)},
       left_click,
       2,
       R"({"ok":true,"x":10,"y":20,"button":"left","clicks":1})"},
      {"a commit after the click, the window's handed count reset, its page never said",
       R"({"op":"click","x":10,"y":20})",
       true,
       {handed_anywhere(4, 4, 10, 6), handed_after_a_commit(4, 0, 12, 8, 0, std::nullopt)},
       left_click,
       0,
       "the click at 10,20 was sent; the page in window companion loaded anew, and whether it "
       "had taken it is not known; the click went to the old page, the new page or nowhere: "
       "look before clicking again",
       true},
      {"a grab of ours took only the press so far: waited for",
       R"({"op":"click","x":10,"y":20})",
       true,
       {handed_anywhere(4, 4, 10, 6), handed_anywhere(4, 4, 10, 6),
        handed_anywhere(4, 4, 11, 6)},
       left_click,
       0,
       "the click at 10,20 was sent; the page in window companion had not taken it when the "
       "wait for it ended (20 s in all), and it may still arrive: do not click again",
       true},
      {"the window was handed nothing yet, then handed it and the page took it",
       R"({"op":"click","x":10,"y":20})",
       true,
       {{4, 4}, {4, 4}, {4, 6}, {6, 6}},
       left_click,
       4,
       R"({"ok":true,"x":10,"y":20,"button":"left","clicks":1})"},
      {"the press taken, the release went to a grab",
       R"({"op":"click","x":10,"y":20})",
       true,
       {{4, 4}, {4, 5}, {5, 5}},
       left_click,
       3,
       R"({"ok":true,"x":10,"y":20,"button":"left","clicks":1})"},
      // Handed and not taken: the page may take it in its own time.
      {"the window handed the press, the page has not taken it: waited for to the limit",
       R"({"op":"click","x":10,"y":20})",
       true,
       {{4, 4}, {4, 5}},
       left_click,
       0,
       "the click at 10,20 was sent; the page in window companion had not taken it when the "
       "wait for it ended (20 s in all), and it may still arrive: do not click again",
       true},
      {"loaded anew after taking it",
       R"({"op":"click","x":10,"y":20})",
       true,
       {4, 4, 5, loaded(0, 1, 6)},
       left_click,
       4,
       R"({"ok":true,"x":10,"y":20,"button":"left","clicks":1})"},
      {"loaded anew before taking it",
       R"({"op":"click","x":10,"y":20})",
       true,
       {4, 4, 5, loaded(1, 1, 5)},
       left_click,
       4,
       "the click at 10,20 was sent; the page in window companion loaded anew before it had "
       "taken it; the click went to the new page or nowhere: look before clicking again",
       true},
      {"it said it had taken it after the new page had answered",
       R"({"op":"click","x":10,"y":20})",
       true,
       {4, 4, loaded(1, 1, std::nullopt), loaded(1, 1, 6)},
       left_click,
       4,
       R"({"ok":true,"x":10,"y":20,"button":"left","clicks":1})"},
      {"it never said whether it had taken it",
       R"({"op":"click","x":10,"y":20})",
       true,
       {4, 4, 5, loaded(1, 1, std::nullopt)},
       left_click,
       0,
       "the click at 10,20 was sent; the page in window companion loaded anew, and whether it "
       "had taken it is not known; the click went to the old page, the new page or nowhere: "
       "look before clicking again",
       true},
      // The page the request was made for went before the click: nothing
      // is clicked on one the caller never saw.
      {"the page went after the request came, before the click",
       R"({"op":"click","x":10,"y":20})",
       true,
       {loaded_now(4, 1, 4), loaded(4, 1, 4), loaded(6, 1, 4)},
       {run({"m:10,20"})},
       1,
       "the page in window companion loaded anew after the request came, before the click; "
       "nothing was clicked: look before clicking again",
       true},
      {"a load committed after the request came, its page the first to answer",
       R"({"op":"click","x":10,"y":20})",
       true,
       {committed_now(4, 1), loaded(4, 1, std::nullopt), loaded(6, 1, std::nullopt)},
       {run({"m:10,20"})},
       1,
       "the page in window companion loaded anew after the request came, before the click; "
       "nothing was clicked: look before clicking again",
       true},
      // The wait for the page's first count does not eat into the wait
      // for the click: 15 s silent before it, 8 s busy after it.
      {"a page slow to answer before the click has the click's whole wait after it",
       R"({"op":"click","x":10,"y":20})",
       true,
       {LATE, LATE, LATE, LATE, LATE, LATE, LATE, LATE, LATE, LATE, LATE, LATE, LATE, LATE, LATE,
        4, 4, LATE, LATE, LATE, LATE, LATE, LATE, LATE, LATE, 6},
       left_click,
       26,
       R"({"ok":true,"x":10,"y":20,"button":"left","clicks":1})"},
      {"the count before the click was the old page's, the new page took it",
       R"({"op":"click","x":10,"y":20})",
       true,
       {4, 4, loaded(2, 1, 4)},
       left_click,
       3,
       "the click at 10,20 was sent; the page in window companion loaded anew before it had "
       "taken it; the click went to the new page or nowhere: look before clicking again",
       true},
      {"the window went",
       R"({"op":"click","x":10,"y":20})",
       true,
       {4, 4, GONE},
       left_click,
       3,
       R"({"ok":true,"x":10,"y":20,"button":"left","clicks":1})"},
      {"no count before the click: it is not sent",
       R"({"op":"click","x":10,"y":20})",
       true,
       {LATE},
       {run({"m:10,20"})},
       0,
       "the page in window companion did not say how many clicks it had taken for 20 s; the "
       "click at 10,20 was not sent",
       true},
      {"a window that is no page of ours",
       R"({"op":"click","x":10,"y":20,"clicks":2})",
       false,
       {4},
       {run({"m:10,20"}), run({"c:10,20"}), run({"c:10,20"})},
       0,
       R"({"ok":true,"x":10,"y":20,"button":"left","clicks":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pages = std::make_shared<CountingPages>();
    if (c.ours) pages->set_page_at_point(10, 20, "companion");
    pages->answers = c.answers;
    set_typing_pages(pages);
    tool.clear();
    const auto answer = handle_input_request(c.body);
    set_typing_pages({});
    ruzo::testing::expect_answer(answer, c.fails ? c.answer : "");
    if (!c.fails && answer) {
      EXPECT_EQ(*answer, c.answer);
    }
    EXPECT_EQ(tool.runs(), c.runs);
    if (!c.ours) {
      EXPECT_EQ(pages->asked, 0u) << "a page the click did not go to was asked";
    } else if (c.asked > 0) {
      EXPECT_EQ(pages->asked, c.asked);
    } else {
      EXPECT_GT(pages->asked, 2u) << "the page was not asked on for KEYS_STALL";
    }
    // The point is looked up once, before the first click (also where it
    // was not sent for want of a count).
    const auto looked = pages->calls({"own_page_at_point"});
    EXPECT_EQ(looked.size(), 1u);
    for (const auto& call : looked) {
      EXPECT_EQ(call.args, json({{"x", 10}, {"y", 20}}));
    }
  }
}

// A drag whose press goes to a page of ours answers only once that page has
// taken its press and release, as a click does: the page at the start
// point is watched (the release goes to the window that took the press).
// It is refused with nothing sent when that page went after the request
// came, and answered with what happened when the page went mid-way. A
// drag starting elsewhere runs as it is. The drag stays one run.
TEST(InputOps, DragsOntoOurPageAreAwaited) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  const std::vector<std::string> drag_run{"-w", "1",     "-d",      "8500",
                                          "m:10,20", "dd:10,20", "m:300,40", "du:300,40"};
  const std::string body = R"({"op":"drag","x1":10,"y1":20,"x2":300,"y2":40})";
  const std::string sent = "the drag from 10,20 to 300,40 was sent; the page in window companion ";
  const struct {
    const char* name;
    bool ours;  // the start point lies on the companion's page
    std::deque<CountAnswer> answers;
    bool runs;
    std::string error;  // empty: answered ok
  } cases[] = {
      {"taken", true, {4, 4, 5, 6}, true, ""},
      {"the release went to a grab of the page's own drag", true, {{4, 4}, {4, 5}, {5, 5}}, true,
       ""},
      {"a start on a window that is no page of ours", false, {4}, true, ""},
      {"the press taken, the release not", true, {4, 4, 5}, true,
       sent + "had taken its press but not its release when the wait for it ended (none taken "
              "for 2 s), and it may still arrive: do not drag again"},
      {"loaded anew before taking it", true, {4, 4, loaded(0, 1, 4)}, true,
       sent + "loaded anew before it had taken it; the drag went to the new page or nowhere: "
              "look before dragging again"},
      {"loaded anew after the press, before the release", true, {4, 4, loaded(0, 1, 5)}, true,
       sent + "loaded anew after it had taken the drag's press, before its release; the release "
              "went to the new page or nowhere: look before dragging again"},
      {"loaded anew after taking it", true, {4, 4, 5, loaded(0, 1, 6)}, true, ""},
      {"a commit after the run, the window's handed count reset", true,
       {handed_anywhere(4, 4, 10, 6), handed_after_a_commit(4, 0, 12, 8, 0, 4)}, true,
       sent + "loaded anew before it had taken it; the drag went to the new page or nowhere: "
              "look before dragging again"},
      {"the page went after the request came, before the drag", true,
       {loaded_now(4, 1, 4), loaded(4, 1, 4), loaded(6, 1, 4)}, false,
       "the page in window companion loaded anew after the request came, before the drag; "
       "nothing was dragged: look before dragging again"},
      {"no count before the drag: it is not sent", true, {LATE}, false,
       "the page in window companion did not say how many presses it had taken for 20 s; the "
       "drag from 10,20 to 300,40 was not sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pages = std::make_shared<CountingPages>();
    if (c.ours) pages->set_page_at_point(10, 20, "companion");
    pages->answers = c.answers;
    set_typing_pages(pages);
    tool.clear();
    const auto answer = handle_input_request(body);
    set_typing_pages({});
    ruzo::testing::expect_answer(answer, c.error);
    if (c.error.empty() && answer) {
      EXPECT_EQ(*answer, R"({"ok":true})");
    }
    EXPECT_EQ(tool.runs(), c.runs ? Runs{drag_run} : Runs{});
    if (!c.ours) {
      EXPECT_EQ(pages->asked, 0u) << "a page the drag did not start on was asked";
    }
    const auto looked = pages->calls({"own_page_at_point"});
    ASSERT_EQ(looked.size(), 1u);
    EXPECT_EQ(looked.front().args, json({{"x", 10}, {"y", 20}})) << "not the start point";
  }
}

// Our windows with a menu of the program's own holding the keyboard, opened
// over `menu_over` ("" for none of our windows).
class PagesWithAMenuOpen : public CountingPages {
 public:
  std::optional<std::string> own_menu_holding_keyboard() override { return menu_over; }
  std::optional<std::string> menu_over;
};

// A text sent while a menu of our own holds the keyboard would go to the
// menu: it is refused at once with nothing typed, naming the menu as the
// program's own and what to do. Keys go on to the menu (Escape closes it);
// without a menu the text is typed as ever.
TEST(InputOps, ATextIntoAMenuOfOursIsRefusedAtOnce) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> menu_over;
    std::string error;  // empty: answered ok
  } cases[] = {
      {"a text, the menu over a window of ours", R"({"op":"type","text":"abc"})", "companion",
       "a menu of this program holds the keyboard (opened over window companion); nothing was "
       "typed: close it and type again"},
      {"a text, the menu over none of our windows", R"({"op":"type","text":"a"})", "",
       "a menu of this program holds the keyboard; nothing was typed: close it and type again"},
      {"a key goes to the menu", R"({"op":"key","key":"esc"})", "companion", ""},
      {"a hotkey goes to the menu", R"({"op":"hotkey","keys":["shift","f10"]})", "companion", ""},
      {"a text with no menu open", R"({"op":"type","text":"abc"})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pages = std::make_shared<PagesWithAMenuOpen>();
    pages->menu_over = c.menu_over;
    // The receiver is no page of ours: nothing is awaited.
    pages->set_page_window(OUR_WINDOW, "");
    set_typing_pages(pages);
    tool.clear();
    const auto answer = handle_input_request(c.body);
    set_typing_pages({});
    ruzo::testing::expect_answer(answer, c.error);
    EXPECT_EQ(tool.runs().size(), c.error.empty() ? 1u : 0u);
  }
}

// A call that waited behind others goes into the page that was there when
// it came to the bridge, or into none: a page of ours that loaded anew
// while the call waited gets none of its keys or clicks.
TEST(InputOps, ACallThatWaitedIsNotSentIntoAPageThatWentMeanwhile) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  const std::vector<std::string> prefix{"-w", "1", "-d", "8500"};
  const struct {
    const char* name;
    std::string body;
    bool click;
    std::string error;
  } cases[] = {
      {"a text",
       R"({"op":"type","text":"abc"})",
       false,
       "the page in window companion loaded anew after the request came, before its first key; "
       "nothing was typed: look before typing again"},
      {"a click",
       R"({"op":"click","x":10,"y":20})",
       true,
       "the page in window companion loaded anew after the request came, before the click; "
       "nothing was clicked: look before clicking again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pages = std::make_shared<CountingPages>();
    if (c.click) pages->set_page_at_point(10, 20, "companion");
    // The new page takes whatever comes: an ok would be its.
    pages->answers = {loaded(4, 1, 4), loaded(4, 1, 4), loaded(10, 1, 4)};
    set_typing_pages(pages);
    tool.clear();
    const auto came = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pages->went_at = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto answer = handle_input_request(c.body, came);
    set_typing_pages({});
    ruzo::testing::expect_answer(answer, c.error);
    if (c.click) {
      std::vector<std::string> moved = prefix;
      moved.push_back("m:10,20");
      EXPECT_EQ(tool.runs(), Runs{moved}) << "a click was sent";
    } else {
      // The run was told at its turn to type nothing.
      EXPECT_EQ(tool.runs().size(), 1u);
    }
  }
}

// The page watched is the one the run's keys go to, as the tool names its
// receiver window at the turn, not the one the toolkit holds active: while
// another client grabs the keyboard, even for a moment, no window of ours
// is active, yet the keys reach the receiver once the grab ends. A receiver
// that is no window of ours, or none named, is not watched, whichever page
// is active.
TEST(InputOps, TheRunsReceiverDecidesWhichPageIsWatched) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  const struct {
    const char* name;
    std::string receiver;               // as the turn notice names it
    std::optional<std::string> active;  // the page the toolkit holds active
    std::optional<uint64_t> asked_for;  // the window the app is asked about
    size_t asked;                       // questions to the companion's page
  } cases[] = {
      {"our window while no page of ours is active", "0x1a00007", std::nullopt, OUR_WINDOW, 5},
      {"our window while another page of ours is active", "0x1a00007", "entry", OUR_WINDOW, 5},
      {"another program's window while our page is active", "0x2c00003", "companion", OTHER_WINDOW,
       0},
      {"no window named while our page is active", "", "companion", std::nullopt, 0},
      {"an id that does not read while our page is active", "0x1a00007z", "companion", std::nullopt,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv named("FAKE_CLICLICK_RECEIVER", c.receiver);
    auto pages = std::make_shared<CountingPages>();
    pages->focused = c.active;
    pages->answers = {7, 7, 8, 9, 10};
    set_typing_pages(pages);
    const auto answer = handle_input_request(R"({"op":"type","text":"abc"})");
    set_typing_pages({});
    EXPECT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(pages->asked, c.asked) << (c.asked > 0 ? "the receiver's page was not waited for"
                                                     : "a page the keys did not go to was asked");
    const auto asked_for = pages->calls({"own_page_of_window"});
    if (c.asked_for) {
      ASSERT_EQ(asked_for.size(), 1u) << "the receiver was not looked up";
      EXPECT_EQ(asked_for[0].args["x_window"], *c.asked_for);
    } else {
      EXPECT_TRUE(asked_for.empty()) << asked_for[0].args.dump();
    }
  }
}

// A page whose count keeps moving, but too slowly to take 400 keys within
// KEYS_LIMIT, fails the operation with how far it got.
TEST(InputOps, SlowPageFailsAtTheLimitWithItsCount) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  auto pages = std::make_shared<CountingPages>();
  // One more key with each answer, each answer KEYS_LIMIT / 20 in coming.
  for (uint64_t n = 0; n <= 400; ++n) pages->answers.emplace_back(n);
  pages->answer_after = KEYS_LIMIT / 20;
  set_typing_pages(pages);
  const auto answer =
      handle_input_request(R"({"op":"type","text":")" + std::string(400, 'k') + R"("})");
  set_typing_pages({});
  ASSERT_FALSE(answer.has_value()) << *answer;
  // Each answer takes a twentieth of the limit: the first counted the keys
  // before the run, so about 19 or 20 more have come at the limit.
  EXPECT_TRUE(answer.error().starts_with(
      "all 400 keys were typed; the page in window companion had taken "))
      << answer.error();
  EXPECT_TRUE(answer.error().find(" of them when the wait for them ended (20 s in all), and "
                                  "the other ") != std::string::npos)
      << answer.error();
  EXPECT_TRUE(answer.error().ends_with(" may still arrive: do not type them again"))
      << answer.error();
  EXPECT_LT(pages->asked, 30u);
}

// A key that another client's grab took, or that a change of focus sent
// elsewhere, is a key delivered: the run says so and the operation answers
// ok at once, where the page, which never gets it, would hold the answer
// until KEYS_STALL and fail.
TEST(InputOps, KeysTakenFromOurPageAreNotAwaited) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  const char* bodies[] = {
      R"({"op":"hotkey","keys":["ctrl","alt","t"]})",
      R"({"op":"key","key":"f5"})",
      R"({"op":"type","text":"abc"})",
  };
  for (const char* notice : {"grabbed", "focus left"}) {
    for (const char* body : bodies) {
      SCOPED_TRACE(std::string(notice) + ": " + body);
      ScopedEnv said("FAKE_CLICLICK_NOTICE", notice);
      auto pages = std::make_shared<CountingPages>();
      pages->answers = {8};
      set_typing_pages(pages);
      const auto answer = handle_input_request(body);
      set_typing_pages({});
      EXPECT_TRUE(answer.has_value()) << answer.error();
      // The two questions that found the count before the keys, no more.
      EXPECT_EQ(pages->asked, 2u);
    }
  }
  // Any other line of the tool is no notice: the page is waited for.
  ScopedEnv said("FAKE_CLICLICK_NOTICE", "grabbed by nobody");
  auto pages = std::make_shared<CountingPages>();
  pages->answers = {8};
  set_typing_pages(pages);
  const auto answer = handle_input_request(R"({"op":"key","key":"f5"})");
  set_typing_pages({});
  ASSERT_FALSE(answer.has_value()) << *answer;
  EXPECT_TRUE(answer.error().starts_with("the key was typed; ")) << answer.error();
}

// The bridge tells its own tool at the turn that a `type` is a text, so
// that even a text of one character, whose word is the one a key by its
// character sends, is kept whole; a `key` or a hotkey is not. A tool that
// takes a one-character text for a key anyway and says a grab took it has
// sent that text to another program: the operation fails with the count
// the tool gives for a longer text; a key or a hotkey a grab took is a
// shortcut working.
TEST(InputOps, AOneCharacterTextIsATextToTheToolAndFailsWhenAGrabTookIt) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  testing::TempDir dir;
  const auto answers_path = dir.path() / "answers";
  ScopedEnv answers_env("FAKE_CLICLICK_ANSWERS", answers_path.string());
  const std::string went_to_the_grab =
      "1 of 1 characters went to another program's keyboard grab and 0 more reached the "
      "receiver; the text stopped there";
  const struct {
    const char* name;
    std::string body;
    const char* notice;  // what the tool says at the end of its run
    std::string answer;  // to the turn
    std::string error;   // empty: answered ok
  } cases[] = {
      {"a text of one character", R"({"op":"type","text":"a"})", "", "text", ""},
      {"a longer text", R"({"op":"type","text":"ab"})", "", "text", ""},
      {"a key by its character", R"({"op":"key","key":"a"})", "", "go", ""},
      {"a hotkey", R"({"op":"hotkey","keys":["ctrl","a"]})", "", "go", ""},
      {"a text of one character a grab took", R"({"op":"type","text":"a"})", "grabbed", "text",
       went_to_the_grab},
      {"a text of one character beyond ASCII a grab took", R"({"op":"type","text":"ж"})", "grabbed",
       "text", went_to_the_grab},
      {"a key by its character a grab took", R"({"op":"key","key":"a"})", "grabbed", "go", ""},
      {"a hotkey's letter a grab took", R"({"op":"hotkey","keys":["ctrl","a"]})", "grabbed", "go",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(answers_path);
    ScopedEnv said("FAKE_CLICLICK_NOTICE", c.notice);
    const auto answer = handle_input_request(c.body);
    ruzo::testing::expect_answer(answer, c.error);
    std::ifstream in(answers_path);
    std::stringstream answers;
    answers << in.rdbuf();
    EXPECT_EQ(answers.str(), c.answer + "\n");
  }
}

// The page's count is taken once the run holds the typing turn: keys that
// another run typed while this one waited for it are not counted as its
// own.
TEST(InputOps, OnlyKeysAfterTheTurnCount) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  testing::TempDir dir;
  const auto mark = dir.path() / "turn";
  ScopedEnv marked("FAKE_CLICLICK_TURN_MARK", mark.string());
  const struct {
    const char* name;
    std::deque<CountAnswer> answers;  // from the turn on
    size_t asked_after_turn;
    std::string error;  // empty: answered ok
  } cases[] = {
      {"the page takes the run's keys after the other run's", {13, 13, 14, 15, 16}, 5, ""},
      {"the page took only the other run's keys",
       {13},
       0,
       "all 3 keys were typed; the page in window companion had taken 0 of them when the wait "
       "for them ended (none taken for 2 s), and the other 3 may still arrive: do not type "
       "them again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(mark);
    auto pages = std::make_shared<CountingPages>();
    pages->turn_mark = mark;
    pages->before_turn = 10;
    pages->answers = c.answers;
    set_typing_pages(pages);
    const auto answer = handle_input_request(R"({"op":"type","text":"abc"})");
    set_typing_pages({});
    ruzo::testing::expect_answer(answer, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(pages->asked_after_turn, c.asked_after_turn);
    }
  }
}

// The window counts the keys it hands its page, which takes them one by
// one: keys of another run still on their way into the page when this run
// takes the turn are not counted as its own. How many more the window
// counts than the page is learnt when the page has caught up.
TEST(InputOps, KeysStillOnTheirWayAreNotTheRunsOwn) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  auto pages = std::make_shared<CountingPages>();
  set_typing_pages(pages);
  // One key the page takes at once: the two counts agree.
  pages->answers = {{0, 0}, {0, 0}, {1, 1}};
  ASSERT_TRUE(handle_input_request(R"({"op":"key","key":"tab"})").has_value());
  // 146 keys of another run were handed to the page and not yet taken when
  // this run took the turn; the page takes them, then this run's three.
  pages->asked = 0;
  pages->answers = {{6, 152}, {6, 152}, {100, 152}, {152, 152}, {154, 155}, {155, 155}};
  const auto answer = handle_input_request(R"({"op":"type","text":"abc"})");
  set_typing_pages({});
  EXPECT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(pages->asked, 6u) << "answered before the page had the run's own keys";
}

// A page that stops answering at the turn, with keys of another run
// handed to it and not taken: they are still counted as on their way, not
// as the run's own when they come.
TEST(InputOps, KeysOnTheirWayIntoAPageThatStopsAnswering) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  auto pages = std::make_shared<CountingPages>();
  set_typing_pages(pages);
  pages->answers = {{5, 8}, LATE, LATE, LATE, {8, 11}, {11, 11}};
  const auto answer = handle_input_request(R"({"op":"type","text":"abc"})");
  set_typing_pages({});
  EXPECT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(pages->asked, 6u) << "answered before the page had the run's own keys";
}

// A page of ours as its window and its engine hand it keys: the window
// counts each key it hands on; the page takes the keys handed to it one
// per question asked (keys wait in the engine meanwhile), apart from those
// it never counts. The keys of a run are handed on once the stand-in tool
// has sent them.
class QueuedKeysPage : public desktop::FakeApp {
 public:
  explicit QueuedKeysPage(std::filesystem::path sent) : keys_sent(std::move(sent)) {
    set_page_window(OUR_WINDOW, "companion");
  }

  std::optional<std::string> focused_own_page() override { return "companion"; }
  bool exists(const std::string& label) override { return label == "companion"; }

  std::optional<desktop::PageKeys> page_key_count(const std::string& label,
                                                  std::chrono::milliseconds) override {
    std::lock_guard lock(mutex);
    if (label != "companion") return std::nullopt;
    if (std::filesystem::remove(keys_sent)) handed += run_keys;
    if (taken + never < handed) ++taken;
    return desktop::PageKeys{.count = taken, .handed = handed};
  }

  std::mutex mutex;
  const std::filesystem::path keys_sent;
  uint64_t run_keys = 1;  // the keys each run hands the page
  uint64_t handed = 0;    // what the window counted
  uint64_t taken = 0;     // what the page counted
  uint64_t never = 0;     // keys the window counted that the page never will
};

// A key the page leaves unhandled comes back to the window, which may see
// it twice: the window's count runs ahead of the page's by a key never
// sent. The next key is answered ok once the page has it, not failed for
// the key that will never come; so is every one after it.
TEST(InputOps, HandedCountAheadByAnUnhandledKey) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  testing::TempDir dir;
  const auto sent = dir.path() / "sent";
  ScopedEnv marked("FAKE_CLICLICK_KEYS_MARK", sent.string());
  auto page = std::make_shared<QueuedKeysPage>(sent);
  set_typing_pages(page);
  const auto hotkey = R"({"op":"hotkey","keys":["ctrl","alt","t"]})";
  const auto first = handle_input_request(hotkey);
  ASSERT_TRUE(first.has_value()) << first.error();
  for (uint64_t key = 2; key <= 4; ++key) {
    SCOPED_TRACE("key " + std::to_string(key));
    {
      std::lock_guard lock(page->mutex);
      ++page->handed;
      ++page->never;
    }
    const auto answer = handle_input_request(hotkey);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    std::lock_guard lock(page->mutex);
    EXPECT_EQ(page->taken, key) << "answered before the page had the key";
  }
  set_typing_pages({});
}

// A tool whose file carries the mark, as our own does, gets every word
// (text, key, point, position) on its standard input, and its command
// line holds the options alone, with no byte of a word: every account
// can read a command line, and a service restart matches it. The words it
// takes there are the ones an outside tool gets on its command line.
TEST(InputOps, AToolWithTheMarkGetsItsWordsOnStandardInputAndOnlyOptionsOnItsCommandLine) {
  set_cached_cliclick_path(std::nullopt);
  FakeTool tool;
  testing::TempDir dir;
  const auto lines = dir.path() / "command-lines";
  ScopedEnv recorded("FAKE_CLICLICK_COMMAND_LINES", lines.string());
  const Runs keys_line = {{"-w", "1", "-d", "8500", "-n", "-i"}};
  const struct {
    const char* name;
    std::string body;
    Runs runs;           // the words the tool took
    Runs command_lines;  // what its command lines held
  } cases[] = {
      {"a text with a colon, line breaks and CJK",
       R"({"op":"type","text":"pass: Tr0ub4dor&3\nzova_mcp.daemon 你好\n"})",
       {{"-w", "1", "-d", "8500", "-n", "t:pass\\: Tr0ub4dor&3\nzova_mcp.daemon 你好\n"}},
       keys_line},
      {"a named key",
       R"({"op":"key","key":"Enter"})",
       {{"-w", "1", "-d", "8500", "-n", "kp:return"}},
       keys_line},
      {"a hotkey",
       R"({"op":"hotkey","keys":["cmd","tab"]})",
       {{"-w", "1", "-d", "8500", "-n", "w:40", "kd:cmd", "kp:tab", "ku:cmd"}},
       keys_line},
      {"a drag",
       R"({"op":"drag","x1":1,"y1":2,"x2":3,"y2":4})",
       {{"-w", "1", "-d", "8500", "m:1,2", "dd:1,2", "m:3,4", "du:3,4"}},
       {{"-w", "1", "-d", "8500", "-i"}}},
      {"the position", R"({"op":"position"})", {{"p"}}, {{"-i"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tool.clear();
    std::filesystem::remove(lines);
    const auto answer = handle_input_request(c.body);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(tool.runs(), c.runs);
    EXPECT_EQ(testing::recorded_runs(lines), c.command_lines);
  }
}

}  // namespace
}  // namespace ruzo::automation
