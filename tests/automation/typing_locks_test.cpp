// The program's own input tool run as the bridge runs it, on a private X
// server with a US and a Russian layout, typing into a GTK entry and a raw
// terminal while the keyboard holds its locks: a text arrives as written
// under Caps Lock and Shift Lock, in either group, the locks stay as they
// were, and a lock another client turns on mid-text changes nothing of
// what arrives. A shortcut typed right after a text of lent keys is taken
// every time.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "desktop/xvfb.h"
#include "platform/process.h"
#include "test_paths.h"
#include "x_keyboard_map.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "automation/input_ops.h"
#include "automation/input_tool.h"
#include "typing_support.h"

namespace ruzo::automation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ruzo::testing::XKeyboardMap;
using ruzo::testing::typing::buttons_come_up;
using ruzo::testing::typing::call;
using ruzo::testing::typing::centre_of;
using ruzo::testing::typing::EXACT_LIMIT_MS;
using ruzo::testing::typing::EXACT_PING_LIMIT_MS;
using ruzo::testing::typing::finish_tool;
using ruzo::testing::typing::only_empty_codes_differ;
using ruzo::testing::typing::start_tool;
using ruzo::testing::typing::ToolRun;
using ruzo::testing::typing::type_text;
using ruzo::testing::typing::type_word;
using ruzo::testing::typing::TypingTarget;
using ruzo::testing::typing::WindowManager;
using ruzo::testing::typing::Xterm;

// Latin and Cyrillic capitals and small letters, digits, symbols, and
// characters no group of the map holds (lent keycodes).
const std::string LOCKS_TEXT =
    "The quick brown FOX jumps, Tr0ub4dor&3 #42 {a,b} [C-Z] ~/Docs: "
    "Съешь же ЕЩЁ этих мягких булок, Ёлка 2026, Итог: ok «да» "
    "café ½ € ✓ → 漢字 😀";

// US English, then Russian, as a user who types in two languages has it;
// `options`: setxkbmap's -option, when not empty.
bool set_layouts(const std::string& display, const std::string& options) {
  std::vector<std::string> arguments = {"-display", display, "-layout", "us,ru"};
  if (!options.empty()) arguments.insert(arguments.end(), {"-option", "", "-option", options});
  platform::Command command("setxkbmap");
  command.args(arguments)
      .stdin_mode(platform::StdioMode::Null)
      .stdout_mode(platform::StdioMode::Null)
      .stderr_mode(platform::StdioMode::Inherit);
  auto child = platform::spawn(command);
  if (!child) return false;
  auto ended = child->wait_for(60s);
  return ended && *ended && (**ended).success();
}

// The keyboard's XKB state a run must leave as it found it.
struct XkbStateSeen {
  int group = 0;
  int latched_group = 0;
  int locked_group = 0;
  unsigned mods = 0;
  unsigned latched_mods = 0;
  unsigned locked_mods = 0;

  static XkbStateSeen read(Display* control) {
    XkbStateRec state{};
    XkbGetState(control, XkbUseCoreKbd, &state);
    return {state.group, state.latched_group, state.locked_group,
            state.mods,  state.latched_mods,  state.locked_mods};
  }
  bool operator==(const XkbStateSeen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const XkbStateSeen& state) {
  return out << "group " << state.group << " (latched " << state.latched_group << ", locked "
             << state.locked_group << "), mods " << std::hex << state.mods << " (latched "
             << state.latched_mods << ", locked " << state.locked_mods << ")" << std::dec;
}

// Locks or unlocks modifiers through the keyboard extension, as a lock
// key's action does, and takes the group back to `group`.
void set_locks(Display* control, unsigned mods, int group) {
  XkbLockModifiers(control, XkbUseCoreKbd, LockMask | ShiftMask, mods);
  XkbLockGroup(control, XkbUseCoreKbd, static_cast<unsigned>(group));
  XSync(control, False);
}

class TypingLocksOnX : public ruzo::testing::typing::OnPrivateX {
 protected:
  void TearDown() override {
    if (m_control != nullptr) set_locks(m_control, 0, 0);
    OnPrivateX::TearDown();
  }

  XKeyboardMap map() const { return XKeyboardMap::read(m_control); }
};

TEST_F(TypingLocksOnX, ATextArrivesAsWrittenUnderCapsLockAndShiftLockInEitherGroup) {
  // A user who left Caps Lock on still gets every scripted text, passwords
  // included, as written; so does one whose Caps key is a Shift Lock, under
  // which every small letter and digit of the map types its second level.
  enum class Receiver { GtkEntry, Xterm };
  struct Case {
    const char* name;
    unsigned lock;
    int group;
    Receiver receiver;
  };
  const Case caps_cases[] = {
      {"Caps Lock, the first group, a GTK entry", LockMask, 0, Receiver::GtkEntry},
      {"Caps Lock, the second group, a GTK entry", LockMask, 1, Receiver::GtkEntry},
      {"Caps Lock, the first group, xterm", LockMask, 0, Receiver::Xterm},
      {"Caps Lock, the second group, xterm", LockMask, 1, Receiver::Xterm},
  };
  const Case shift_lock_cases[] = {
      {"Shift Lock, the first group, a GTK entry", ShiftMask, 0, Receiver::GtkEntry},
      {"Shift Lock, the second group, a GTK entry", ShiftMask, 1, Receiver::GtkEntry},
      {"Shift Lock, the first group, xterm", ShiftMask, 0, Receiver::Xterm},
      {"Shift Lock, the second group, xterm", ShiftMask, 1, Receiver::Xterm},
  };
  int round = 0;
  const auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    const XKeyboardMap before = map();
    std::optional<TypingTarget> target;
    std::optional<Xterm> term;
    if (c.receiver == Receiver::GtkEntry) {
      target.emplace();
      ASSERT_TRUE(target->ready());
    } else {
      term.emplace(m_control, "locks-" + std::to_string(++round));
      ASSERT_TRUE(term->ready()) << "xterm did not start its shell";
    }
    set_locks(m_control, c.lock, c.group);
    const XkbStateSeen state_before = XkbStateSeen::read(m_control);
    ASSERT_EQ(state_before.locked_mods & (LockMask | ShiftMask), c.lock) << state_before;
    ASSERT_EQ(state_before.group, c.group) << state_before;
    // xterm reads lines: a newline hands the text to `cat`.
    const std::string sent = c.receiver == Receiver::Xterm ? LOCKS_TEXT + "\n" : LOCKS_TEXT;
    const ToolRun run = type_text(sent);
    const XkbStateSeen state_after = XkbStateSeen::read(m_control);
    set_locks(m_control, 0, 0);
    EXPECT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
    if (target) {
      EXPECT_EQ(target->text(), sent);
    } else {
      EXPECT_EQ(term->content_reaching(sent.size()), sent);
    }
    EXPECT_EQ(state_after, state_before) << "the locks were not left as found";
    // xterm takes no ping: the last stretch's keycodes stay lent a while.
    if (target) {
      EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
    } else {
      EXPECT_TRUE(only_empty_codes_differ(before, map())) << "a key the run did not lend changed";
    }
  };
  ASSERT_TRUE(set_layouts(m_xvfb.display(), "")) << "setxkbmap did not set us,ru";
  for (const Case& c : caps_cases) check(c);
  // Shift Lock on the Caps key, which locks Shift.
  ASSERT_TRUE(set_layouts(m_xvfb.display(), "caps:shiftlock"))
      << "setxkbmap did not set caps:shiftlock";
  ASSERT_EQ(XkbKeycodeToKeysym(m_control, XKeysymToKeycode(m_control, XK_Shift_Lock), 0, 0),
            static_cast<KeySym>(XK_Shift_Lock))
      << "the map has no Shift Lock";
  for (const Case& c : shift_lock_cases) check(c);
}

// The changes of the keyboard map the server announces, seen on a
// connection of their own: a run changes the map only to lend a keycode.
class MapChanges {
 public:
  explicit MapChanges(const std::string& display_name)
      : m_display(XOpenDisplay(display_name.c_str())) {
    if (m_display == nullptr) return;
    int opcode = 0;
    int error = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    if (!XkbQueryExtension(m_display, &opcode, &m_event, &error, &major, &minor)) {
      XCloseDisplay(m_display);
      m_display = nullptr;
      return;
    }
    XkbSelectEvents(m_display, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XSync(m_display, False);
  }
  ~MapChanges() {
    if (m_display != nullptr) XCloseDisplay(m_display);
  }
  MapChanges(const MapChanges&) = delete;
  MapChanges& operator=(const MapChanges&) = delete;

  bool ready() const { return m_display != nullptr; }

  // The changes seen since the last call.
  size_t take() {
    if (m_display == nullptr) return 0;
    XSync(m_display, False);
    size_t changes = 0;
    while (XPending(m_display) > 0) {
      XEvent event;
      XNextEvent(m_display, &event);
      if (event.type == m_event) ++changes;
    }
    return changes;
  }

 private:
  Display* m_display;
  int m_event = 0;
};

TEST_F(TypingLocksOnX, UnderShiftLockATextOfTheMapsCharactersGoesOutOnTheMapsOwnKeys) {
  // A locked Shift is no Shift someone holds: the keys of a text are
  // picked at the level the lock gives, on the map's own keys, and no
  // keycode is lent for a character the map holds. (A Shift held down
  // would leave every character to lent keycodes, which arrive as well,
  // so what arrives does not tell the two apart; the map's changes do.)
  ASSERT_TRUE(set_layouts(m_xvfb.display(), "caps:shiftlock"))
      << "setxkbmap did not set caps:shiftlock";
  const struct {
    const char* name;
    unsigned lock;
    int group;
    std::string text;
  } rows[] = {
      // What the keys give on their second level, as the lock has them.
      {"Shift Lock, the first group", ShiftMask, 0, "THE QUICK BROWN FOX: {A} ~?!"},
      {"Shift Lock, the second group", ShiftMask, 1, "СЪЕШЬ ЖЕ ЕЩЁ ЭТИХ!"},
      {"no lock, the first group", 0, 0, "The quick brown FOX, 42 {a} ~/ok"},
  };
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  MapChanges changes(m_xvfb.display());
  ASSERT_TRUE(changes.ready()) << "the server has no keyboard extension";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(target.clear());
    set_locks(m_control, row.lock, row.group);
    (void)changes.take();
    const ToolRun run = type_text(row.text);
    const size_t changed = changes.take();
    set_locks(m_control, 0, 0);
    EXPECT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
    EXPECT_EQ(target.text(), row.text);
    EXPECT_EQ(changed, 0u) << "the run lent keycodes for characters the map holds";
  }
}

TEST_F(TypingLocksOnX, AUsersLatchedModifierIsLetGoForTheTextAndLatchedAgainAfterIt) {
  // A user who pressed a sticky Shift and then had a text typed gets the
  // text as written, not its first key made a capital, and finds the latch
  // as it was for the key they press next.
  const struct {
    const char* name;
    unsigned latched;
  } rows[] = {
      {"a latched Shift", ShiftMask},
  };
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(target.clear());
    XkbLatchModifiers(m_control, XkbUseCoreKbd, row.latched, row.latched);
    XSync(m_control, False);
    ASSERT_EQ(XkbStateSeen::read(m_control).latched_mods, row.latched) << "the latch did not take";
    const ToolRun run = type_text("text 12");
    const XkbStateSeen after = XkbStateSeen::read(m_control);
    XkbLatchModifiers(m_control, XkbUseCoreKbd, row.latched, 0);
    XSync(m_control, False);
    EXPECT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
    EXPECT_EQ(target.text(), "text 12");
    EXPECT_EQ(after.latched_mods, row.latched) << "the latch was not given back: " << after;
  }
}

TEST_F(TypingLocksOnX, ACharacterTheLocksKeepFromEveryKeyIsRefusedBeforeTheFirstKeyNamingTheLock) {
  // Under Shift Lock a small letter has no key of the map that types it,
  // and with every spare keycode taken none to lend; under Caps Lock a
  // small letter with no second keysym (Armenian) has no lent key that
  // Caps Lock leaves small in every receiver.
  const struct {
    const char* name;
    const char* options;
    unsigned lock;
    bool spare_keycodes_taken;
    const char* text;
    const char* says;
  } cases[] = {
      {"Shift Lock, no spare keycode", "caps:shiftlock", ShiftMask, true, "Abc",
       "Shift Lock is on, which would turn \"b\" into \"B\", and there is no spare keycode to "
       "type it with: the keyboard map has no empty key; nothing was typed\n"},
      {"Caps Lock, an Armenian small letter", "", LockMask, false, "Abc ա",
       "Caps Lock is on, which would turn \"ա\" into \"Ա\" on any key the text could "
       "lend it; nothing was typed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(set_layouts(m_xvfb.display(), c.options));
    const XKeyboardMap before = map();
    const std::vector<KeyCode> empty = before.empty_codes();
    if (c.spare_keycodes_taken) {
      for (const KeyCode code : empty) {
        KeySym taken[2] = {XK_F35, XK_F35};
        XChangeKeyboardMapping(m_control, code, 2, taken, 1);
      }
    }
    TypingTarget target;
    ASSERT_TRUE(target.ready());
    set_locks(m_control, c.lock, 0);
    const ToolRun run = type_text(c.text);
    const unsigned locked = XkbStateSeen::read(m_control).locked_mods;
    set_locks(m_control, 0, 0);
    if (c.spare_keycodes_taken) {
      for (const KeyCode code : empty) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(m_control, code, 2, none, 1);
      }
      XSync(m_control, False);
    }
    EXPECT_EQ(run.status.code, 1) << run.status.describe();
    EXPECT_EQ(run.err, c.says);
    EXPECT_EQ(locked & (LockMask | ShiftMask), c.lock) << "the lock was not left as found";
    EXPECT_EQ(target.keys(), 0UL) << "a key went out";
    EXPECT_EQ(target.text(), "");
    EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
  }
}

TEST_F(TypingLocksOnX, LettersWhoseCapitalOnlyTheToolkitKnowsAreTypedExactOrRefusedUnderCapsLock) {
  // GTK makes the capital of a Unicode keysym by GLib's tables, which
  // know these small letters' capitals where X's tables do not (Cherokee,
  // Georgian Mkhedruli, a rounded Cyrillic ve): a key that gives the
  // small letter to xterm gives the capital to the entry. Each with an x
  // after it, in either group.
  ASSERT_TRUE(set_layouts(m_xvfb.display(), ""));
  const XKeyboardMap before = map();
  const char* const letters[] = {"\uab70", "\u13f8", "\u10d0", "\u1c80"};
  for (const int group : {0, 1}) {
    for (const char* letter : letters) {
      const std::string text = std::string(letter) + "x";
      SCOPED_TRACE(text + " in group " + std::to_string(group + 1));
      TypingTarget target;
      ASSERT_TRUE(target.ready());
      set_locks(m_control, LockMask, group);
      const ToolRun run = type_text(text);
      set_locks(m_control, 0, 0);
      const std::optional<std::string> got = target.text();
      ASSERT_TRUE(got.has_value());
      if (run.status.success()) {
        EXPECT_EQ(*got, text) << "answered ok with another text";
      } else {
        EXPECT_TRUE(run.err.starts_with("Caps Lock is on, which would turn \"" +
                                        std::string(letter) + "\" into \""))
            << run.err;
        EXPECT_TRUE(run.err.ends_with("; nothing was typed\n")) << run.err;
        EXPECT_EQ(target.keys(), 0UL) << "a key went out";
        EXPECT_EQ(*got, "");
      }
      EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
    }
  }
}

// Makes the map's alphabetic type take Shift alone, as a keymap may have
// it, until the object goes: a lent key then has no type that keeps Caps
// Lock from making a capital of it.
class AlphabeticTypeWithoutLock {
 public:
  explicit AlphabeticTypeWithoutLock(Display* control) : m_control(control) {
    XkbDescPtr desc = XkbGetMap(control, XkbKeyTypesMask, XkbUseCoreKbd);
    if (desc == nullptr || desc->map == nullptr || desc->map->num_types <= XkbAlphabeticIndex) {
      if (desc != nullptr) XkbFreeKeyboard(desc, 0, True);
      return;
    }
    XkbKeyTypePtr type = &desc->map->types[XkbAlphabeticIndex];
    m_mods = type->mods;
    m_entries.assign(type->map, type->map + type->map_count);
    std::vector<XkbKTMapEntryRec> kept;
    for (const XkbKTMapEntryRec& entry : m_entries) {
      if ((entry.mods.mask & LockMask) == 0) kept.push_back(entry);
    }
    std::copy(kept.begin(), kept.end(), type->map);
    type->map_count = static_cast<unsigned char>(kept.size());
    type->mods.mask &= ~LockMask;
    type->mods.real_mods &= ~LockMask;
    m_changed = write(desc);
    XkbFreeKeyboard(desc, 0, True);
  }
  ~AlphabeticTypeWithoutLock() {
    if (!m_changed) return;
    XkbDescPtr desc = XkbGetMap(m_control, XkbKeyTypesMask, XkbUseCoreKbd);
    if (desc == nullptr) return;
    XkbKeyTypePtr type = &desc->map->types[XkbAlphabeticIndex];
    if (XkbResizeKeyType(desc, XkbAlphabeticIndex, static_cast<int>(m_entries.size()),
                         type->preserve != nullptr, type->num_levels) == Success) {
      type = &desc->map->types[XkbAlphabeticIndex];
      std::copy(m_entries.begin(), m_entries.end(), type->map);
      type->mods = m_mods;
      write(desc);
    }
    XkbFreeKeyboard(desc, 0, True);
  }
  AlphabeticTypeWithoutLock(const AlphabeticTypeWithoutLock&) = delete;
  AlphabeticTypeWithoutLock& operator=(const AlphabeticTypeWithoutLock&) = delete;

  bool changed() const { return m_changed; }

 private:
  bool write(XkbDescPtr desc) {
    XkbMapChangesRec changes{};
    changes.changed = XkbKeyTypesMask;
    changes.first_type = XkbAlphabeticIndex;
    changes.num_types = 1;
    const bool sent = XkbChangeMap(m_control, desc, &changes) == True;
    XSync(m_control, False);
    return sent;
  }

  Display* m_control;
  XkbModsRec m_mods{};
  std::vector<XkbKTMapEntryRec> m_entries;
  bool m_changed = false;
};

TEST_F(TypingLocksOnX,
       OnAMapWhoseAlphabeticTypeLeavesLockOutLentKeysAreExactOrRefusedNamingTheLock) {
  // Without Caps Lock any character is typed exactly on such a map; under
  // it, a letter with a capital is refused before the first key (its
  // lent key would give the capital), and a character without one is
  // typed. The map the run read stays true to what it wrote: the keys
  // come back as they were.
  const XKeyboardMap before = map();
  AlphabeticTypeWithoutLock type(m_control);
  ASSERT_TRUE(type.changed()) << "the map's alphabetic type could not be changed";
  const struct {
    const char* name;
    unsigned lock;
    const char* text;
    const char* refused;  // nothing: typed exactly
  } rows[] = {
      {"no lock, letters with capitals and without", 0, "жа漢字 ωx", nullptr},
      {"Caps Lock, characters without a capital", LockMask, "漢字 😀", nullptr},
      {"Caps Lock, a Cyrillic small letter", LockMask, "漢ж",
       "Caps Lock is on, which would turn \"ж\" into \"Ж\" on any key the text could lend it; "
       "nothing was typed\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TypingTarget target;
    ASSERT_TRUE(target.ready());
    set_locks(m_control, row.lock, 0);
    const ToolRun run = type_text(row.text);
    set_locks(m_control, 0, 0);
    if (row.refused == nullptr) {
      EXPECT_TRUE(run.status.success()) << run.err;
      EXPECT_EQ(target.text(), row.text);
    } else {
      EXPECT_EQ(run.status.code, 1) << run.status.describe();
      EXPECT_EQ(run.err, row.refused);
      EXPECT_EQ(target.keys(), 0UL) << "a key went out";
    }
    EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
  }
}

TEST_F(TypingLocksOnX, CapsLockToggledByAnotherClientMidTextChangesNothingOfWhatArrives) {
  // The program takes 15 ms a key, so the run is still typing when another
  // client turns Caps Lock on, and again when it turns it off.
  ASSERT_TRUE(set_layouts(m_xvfb.display(), ""));
  std::string text;
  while (text.size() < 300) text += "Mixed Case Text, café Съешь ЕЩЁ 42 ½ 😀 ";
  const XKeyboardMap before = map();
  for (const bool on_first : {false, true}) {
    SCOPED_TRACE(on_first ? "Caps Lock turned off mid-text" : "Caps Lock turned on mid-text");
    TypingTarget target({"--key-ms", "15"});
    ASSERT_TRUE(target.ready());
    set_locks(m_control, on_first ? LockMask : 0, 0);
    platform::Child tool =
        start_tool({"-w", "1", "-d", EXACT_LIMIT_MS, "-p", EXACT_PING_LIMIT_MS, type_word(text)});
    bool toggled = false;
    const auto deadline = Clock::now() + 60s;
    while (!toggled && Clock::now() < deadline) {
      const std::optional<unsigned long> keys = target.keys();
      if (!keys) break;
      if (*keys >= 40) {
        set_locks(m_control, on_first ? 0 : LockMask, 0);
        toggled = true;
      }
    }
    const ToolRun run = finish_tool(tool);
    const unsigned locked = XkbStateSeen::read(m_control).locked_mods;
    set_locks(m_control, 0, 0);
    ASSERT_TRUE(toggled) << "the program never took 40 keys";
    EXPECT_EQ(locked & LockMask, on_first ? 0U : static_cast<unsigned>(LockMask));
    const std::optional<std::string> got = target.text();
    ASSERT_TRUE(got.has_value());
    if (run.status.success()) {
      EXPECT_EQ(*got, text);
    } else {
      // A run that stops names the lock, and what arrived is the text's
      // beginning.
      EXPECT_NE(run.err.find("Caps Lock"), std::string::npos) << run.err;
      EXPECT_TRUE(text.starts_with(*got)) << *got;
    }
    EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
  }
}

TEST_F(TypingLocksOnX, AKeyAndAHotkeyUnderCapsLockGiveWhatAPersonPressingThemGets) {
  // Through the bridge's operations: `key a` is the A key, which Caps Lock
  // makes a capital; Shift+a under Caps Lock is a small letter; a text of
  // the same letters arrives as written.
  ASSERT_TRUE(set_layouts(m_xvfb.display(), ""));
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  set_cached_cliclick_path(ruzo::testing::test_binary_dir() / "cliclick");
  set_locks(m_control, LockMask, 0);
  const std::vector<nlohmann::json> requests = {
      {{"op", "key"}, {"key", "a"}},
      {{"op", "hotkey"}, {"keys", {"shift", "b"}}},
      {{"op", "type"}, {"text", "aB"}},
  };
  for (const nlohmann::json& request : requests) {
    const auto answer = handle_input_request(request.dump());
    EXPECT_TRUE(answer) << request.dump() << ": " << answer.error();
  }
  const unsigned locked = XkbStateSeen::read(m_control).locked_mods;
  set_locks(m_control, 0, 0);
  set_cached_cliclick_path(std::nullopt);
  EXPECT_EQ(target.text(), "AbaB");
  EXPECT_EQ(locked & LockMask, static_cast<unsigned>(LockMask)) << "Caps Lock went off";
}

TEST_F(TypingLocksOnX, ASelectAllRightAfterATextOfLentKeysIsTakenEveryTime) {
  // "Select all, then type", through the bridge's operations: each round
  // a text with characters the map does not hold, then Ctrl+a and a
  // letter, in the first group and with the second locked. The entry
  // holds the letter alone after every round.
  ASSERT_TRUE(set_layouts(m_xvfb.display(), ""));
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  const XKeyboardMap before = map();
  set_cached_cliclick_path(ruzo::testing::test_binary_dir() / "cliclick");
  const auto call = [](const nlohmann::json& request) {
    const auto answer = handle_input_request(request.dump());
    EXPECT_TRUE(answer) << request.dump() << ": " << answer.error();
  };
  for (int round = 1; round <= 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    set_locks(m_control, 0, round % 2);
    call({{"op", "type"}, {"text", "x ½ € ✓ → «ok» 漢字 😀 #" + std::to_string(round)}});
    call({{"op", "hotkey"}, {"keys", {"ctrl", "a"}}});
    call({{"op", "key"}, {"key", "z"}});
    const std::optional<std::string> got = target.text();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "z") << "Ctrl+a did not select the text before it";
  }
  set_cached_cliclick_path(std::nullopt);
  set_locks(m_control, 0, 0);
  EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
}

nlohmann::json click_at(std::pair<int, int> point) {
  return {{"op", "click"}, {"x", point.first}, {"y", point.second}};
}

TEST_F(TypingLocksOnX, AClickIsTakenBeforeTheKeysAfterItWhileTheWindowManagerHoldsThePointer) {
  // Openbox focuses and raises a window on a press in it and only then
  // passes the press on, holding the pointer frozen meanwhile; the keys
  // are not held. With openbox stopped as the click goes out (a manager
  // slow on a loaded machine), "click into the entry, Ctrl+a, type"
  // selects the entry's text and replaces it, whether the entry had the
  // focus or the click gives it the focus.
  const struct {
    const char* name;
    bool other_window;
  } cases[] = {
      {"the entry already has the focus", false},
      {"the click takes the focus from another window", true},
  };
  ASSERT_TRUE(set_layouts(m_xvfb.display(), "grp:alt_shift_toggle"));
  set_cached_cliclick_path(ruzo::testing::test_binary_dir() / "cliclick");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A manager of its own for each case: one that saw a user's clicks
    // keeps a new window from taking the focus.
    WindowManager manager(m_control);
    ASSERT_TRUE(manager.managing()) << "openbox did not take the screen";
    TypingTarget target({"--at", "40,40", "--title", "entry"});
    ASSERT_TRUE(target.ready());
    call({{"op", "type"}, {"text", "old text ½ € ✓"}});
    std::optional<TypingTarget> other;
    if (c.other_window) {
      other.emplace(std::vector<std::string>{"--at", "40,300", "--title", "other"});
      ASSERT_TRUE(other->ready());
    }
    const std::pair<int, int> entry = centre_of(m_control, target.window());
    ASSERT_EQ(::kill(manager.pid(), SIGSTOP), 0);
    std::atomic<bool> went_on = false;
    std::atomic<bool> answered = false;
    // Openbox goes on once the click's run is seen waiting for the click
    // to go through (or once the click was answered without a wait, which
    // the check below fails): the order of the two, not a time, tells.
    std::thread later([&] {
      while (!answered && !ruzo::testing::typing::a_tool_run_pauses() &&
             Clock::now() < ruzo::testing::test_limit_end()) {
        std::this_thread::sleep_for(1ms);
      }
      went_on = true;
      ::kill(manager.pid(), SIGCONT);
    });
    call(click_at(entry));
    // The click was answered once openbox had passed it on.
    const bool answered_after = went_on;
    answered = true;
    call({{"op", "hotkey"}, {"keys", {"ctrl", "a"}}});
    later.join();
    // Whatever the click waited for, it is through before the letter.
    ASSERT_TRUE(buttons_come_up(m_control));
    call({{"op", "key"}, {"key", "z"}});
    EXPECT_EQ(target.text(), "z") << "Ctrl+a did not select the entry's text";
    if (other) {
      EXPECT_EQ(other->text(), "") << "the keys went to the window the click left";
    }
    EXPECT_TRUE(answered_after) << "the click was answered while openbox held it";
  }
  set_cached_cliclick_path(std::nullopt);
}

TEST_F(TypingLocksOnX, AClickAPointerGrabHoldsPastTheRunsLimitIsAnErrorSayingSo) {
  // Openbox stopped for good: the tool's click fails near its limit,
  // saying the click has not reached a window; it arrives once openbox
  // goes on.
  WindowManager manager(m_control);
  ASSERT_TRUE(manager.managing()) << "openbox did not take the screen";
  TypingTarget target({"--at", "40,40"});
  ASSERT_TRUE(target.ready());
  const std::pair<int, int> entry = centre_of(m_control, target.window());
  ASSERT_EQ(::kill(manager.pid(), SIGSTOP), 0);
  const ToolRun run = ruzo::testing::typing::run_tool(
      {"-d", "3000", "c:" + std::to_string(entry.first) + "," + std::to_string(entry.second)});
  ::kill(manager.pid(), SIGCONT);
  EXPECT_FALSE(run.status.success());
  EXPECT_NE(run.err.find("the click went out, but the server still has the button down: "
                         "another program's grab holds the pointer frozen"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(buttons_come_up(m_control));
}

TEST_F(TypingLocksOnX, AStretchOfLentKeysChangesTheMapAsOftenAsOneLentKey) {
  // Every change of the map has each client read the keyboard anew
  // (openbox its whole compose table): the keys a stretch lends go in one
  // change, and back in one, however many they are.
  ASSERT_TRUE(set_layouts(m_xvfb.display(), ""));
  TypingTarget target;
  ASSERT_TRUE(target.ready());
  const XKeyboardMap before = map();
  Display* listener = XOpenDisplay(m_xvfb.display().c_str());
  ASSERT_NE(listener, nullptr);
  int xkb_event = 0;
  int error = 0;
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  int opcode = 0;
  ASSERT_TRUE(XkbQueryExtension(listener, &opcode, &xkb_event, &error, &major, &minor));
  XkbSelectEvents(listener, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
  XSync(listener, False);
  const auto changes_while_typing = [&](const std::string& text) {
    const ToolRun run = type_text(text);
    EXPECT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
    XSync(listener, False);
    int changes = 0;
    while (XPending(listener) > 0) {
      XEvent event{};
      XNextEvent(listener, &event);
      if (event.type == xkb_event &&
          reinterpret_cast<XkbEvent*>(&event)->any.xkb_type == XkbMapNotify) {
        ++changes;
      }
    }
    return changes;
  };
  const int one = changes_while_typing("a ✓ b");
  const int five = changes_while_typing("a ✓ → ½ ∞ ⌘ b");
  XCloseDisplay(listener);
  EXPECT_EQ(target.text(), "a ✓ ba ✓ → ½ ∞ ⌘ b");
  EXPECT_GT(one, 0) << "the map never changed: nothing was lent";
  EXPECT_EQ(five, one) << "five lent keys changed the map more often than one";
  EXPECT_TRUE(map() == before) << "the keyboard map was not put back";
}

TEST_F(TypingLocksOnX, ASelectAllAfterAClickIntoTheEntryUnderAWindowManagerIsTakenEveryTime) {
  // As a user's desktop has it, on a loaded machine: openbox, `us,ru`
  // switched with Alt+Shift, and "click into the entry, select all, type"
  // after a text of lent keys, in either group; every other round the
  // click takes the focus from another window.
  ASSERT_TRUE(set_layouts(m_xvfb.display(), "grp:alt_shift_toggle"));
  set_cached_cliclick_path(ruzo::testing::test_binary_dir() / "cliclick");
  WindowManager manager(m_control);
  ASSERT_TRUE(manager.managing()) << "openbox did not take the screen";
  TypingTarget target({"--at", "40,40", "--title", "entry"});
  ASSERT_TRUE(target.ready());
  TypingTarget other({"--at", "40,300", "--title", "other"});
  ASSERT_TRUE(other.ready());
  const std::pair<int, int> entry = centre_of(m_control, target.window());
  const std::pair<int, int> elsewhere = centre_of(m_control, other.window());
  call(click_at(entry));
  for (int round = 1; round <= 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    set_locks(m_control, 0, (round / 2) % 2);
    call({{"op", "type"}, {"text", "x ½ € ✓ → «ok» 漢字 😀 #" + std::to_string(round)}});
    if (round % 2 == 0) call(click_at(elsewhere));
    call(click_at(entry));
    call({{"op", "hotkey"}, {"keys", {"ctrl", "a"}}});
    call({{"op", "key"}, {"key", "z"}});
    EXPECT_EQ(target.text(), "z") << "Ctrl+a did not select the text before it";
    ASSERT_TRUE(target.clear());
  }
  EXPECT_EQ(other.text(), "") << "keys went to the window a click was leaving";
  set_cached_cliclick_path(std::nullopt);
}

}  // namespace
}  // namespace ruzo::automation
