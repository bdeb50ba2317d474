// The program's own input tool clicking on a private X server with openbox
// managing it, where another program holds the pointer: a click the
// server has not taken because another program's grab holds the pointer
// frozen is answered only once it has gone through, before the keys sent
// after it, or refused near the run's limit; a click, drag or right click
// while the user or another program holds a button down is refused,
// moves nothing and lets nothing go.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "desktop/xvfb.h"
#include "platform/process.h"
#include "test_paths.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>

#include "automation/input_ops.h"
#include "automation/input_tool.h"
#include "typing_support.h"

namespace ruzo::automation {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ruzo::testing::typing::buttons_come_up;
using ruzo::testing::typing::call;
using ruzo::testing::typing::centre_of;
using ruzo::testing::typing::finish_tool;
using ruzo::testing::typing::run_tool;
using ruzo::testing::typing::start_tool;
using ruzo::testing::typing::ToolRun;
using ruzo::testing::typing::TypingTarget;
using ruzo::testing::typing::WindowManager;

std::string point_text(std::pair<int, int> point) {
  return std::to_string(point.first) + "," + std::to_string(point.second);
}

struct PointerSeen {
  int x = 0;
  int y = 0;
  unsigned mask = 0;
};

PointerSeen pointer(Display* display) {
  Window root = None;
  Window child = None;
  PointerSeen seen;
  int x = 0;
  int y = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &seen.x, &seen.y, &x, &y,
                &seen.mask);
  return seen;
}

// Whether a client of process `pid` is connected to the server, waiting
// up to `within` for one to be.
bool client_connects(Display* display, pid_t pid, std::chrono::seconds within) {
  const auto until = Clock::now() + within;
  for (;;) {
    XResClientIdSpec all{0, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    bool found = false;
    if (XResQueryClientIds(display, 1, &all, &count, &ids) == Success) {
      for (long i = 0; i < count; ++i) found = found || XResGetClientPid(&ids[i]) == pid;
      XResClientIdsDestroy(count, ids);
    }
    if (found) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Another client holding an active pointer grab in synchronous mode from
// its construction until `release` or its end: the server queues every
// pointer event, a click's press included, and shows none of them in the
// pointer's state until the grab goes.
class FrozenPointer {
 public:
  explicit FrozenPointer(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {
    if (m_display == nullptr) return;
    m_status = XGrabPointer(m_display, DefaultRootWindow(m_display), False,
                            ButtonPressMask | ButtonReleaseMask, GrabModeSync, GrabModeAsync, None,
                            None, CurrentTime);
    XSync(m_display, False);
  }
  ~FrozenPointer() {
    if (m_display == nullptr) return;
    release();
    XCloseDisplay(m_display);
  }
  FrozenPointer(const FrozenPointer&) = delete;
  FrozenPointer& operator=(const FrozenPointer&) = delete;

  bool holding() const { return m_display != nullptr && m_status == GrabSuccess; }

  void release() {
    XUngrabPointer(m_display, CurrentTime);
    XSync(m_display, False);
  }

 private:
  Display* m_display;
  int m_status = -1;
};

// The other holder of a pointer button: a client pressing it through
// XTest (whose device every client's fake input shares), or a second
// pointer device of the same master, where the server lets a client send
// events for one.
enum class Holder { Xtest, SecondDevice };

class HeldButton {
 public:
  HeldButton(const std::string& display, Holder holder, unsigned button, std::pair<int, int> at)
      : m_display(XOpenDisplay(display.c_str())), m_button(button) {
    if (m_display == nullptr) return;
    XTestFakeMotionEvent(m_display, -1, at.first, at.second, 0);
    if (holder == Holder::SecondDevice) {
      int count = 0;
      XDeviceInfo* devices = XListInputDevices(m_display, &count);
      for (int i = 0; i < count && m_device == nullptr; ++i) {
        // The server's own pointer, beside the XTest one every client shares.
        if (devices[i].use == IsXExtensionPointer &&
            std::strstr(devices[i].name, "XTEST") == nullptr) {
          m_device = XOpenDevice(m_display, devices[i].id);
        }
      }
      if (devices != nullptr) XFreeDeviceList(devices);
      if (m_device == nullptr) return;
      XTestFakeDeviceButtonEvent(m_display, m_device, m_button, True, nullptr, 0, 0);
    } else {
      XTestFakeButtonEvent(m_display, m_button, True, 0);
    }
    XSync(m_display, False);
    m_down = (pointer(m_display).mask & (Button1Mask << (m_button - 1))) != 0;
  }
  ~HeldButton() {
    if (m_display == nullptr) return;
    if (m_device != nullptr) {
      XTestFakeDeviceButtonEvent(m_display, m_device, m_button, False, nullptr, 0, 0);
      XCloseDevice(m_display, m_device);
    } else {
      XTestFakeButtonEvent(m_display, m_button, False, 0);
    }
    XSync(m_display, False);
    XCloseDisplay(m_display);
  }
  HeldButton(const HeldButton&) = delete;
  HeldButton& operator=(const HeldButton&) = delete;

  // Whether the server shows the button down, as pressed.
  bool down() const { return m_down; }

 private:
  Display* m_display;
  unsigned m_button;
  XDevice* m_device = nullptr;
  bool m_down = false;
};

class ClickToolOnX : public ruzo::testing::typing::OnPrivateX {
 protected:
  void SetUp() override {
    OnPrivateX::SetUp();
    set_cached_cliclick_path(ruzo::testing::test_binary_dir() / "cliclick");
  }
};

TEST_F(ClickToolOnX, AClickIntoAFrozenPointerIsAnsweredOnceTakenBeforeTheKeysAfterItOrRefused) {
  // Entry A holds "old", entry B has the focus; another program holds an
  // active pointer grab in synchronous mode as the tool clicks A. The
  // grab let go while the click waits: the click is answered only after
  // that, and "select all, type z" sent as soon as it is answered
  // replaces A's text (judged by the order of the grab's end and the
  // answer, not by how long the click took). The
  // grab held past the run's limit: the run fails saying the pointer is
  // frozen, and its click, queued whole, goes through when the grab goes,
  // leaving no button down.
  const struct {
    const char* name;
    bool let_go;
  } cases[] = {
      {"the grab lets go while the click waits", true},
      {"the grab holds past the run's limit", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A manager of its own for each case: one that saw a user's clicks
    // keeps a new window from taking the focus.
    WindowManager manager(m_control);
    ASSERT_TRUE(manager.managing()) << "openbox did not take the screen";
    TypingTarget a({"--at", "40,40", "--title", "A"});
    ASSERT_TRUE(a.ready());
    call({{"op", "type"}, {"text", "old"}});
    TypingTarget b({"--at", "40,300", "--title", "B"});
    ASSERT_TRUE(b.ready());
    const std::pair<int, int> entry = centre_of(m_control, a.window());

    std::optional<FrozenPointer> grab(m_xvfb.display());
    ASSERT_TRUE(grab->holding()) << "the pointer grab was refused";
    platform::Child tool = start_tool({"-d", "3000", "c:" + point_text(entry)});
    ASSERT_TRUE(tool.running_or_unwaited());
    // The tool's click goes out within moments of its connection; the
    // grab lets go 1.5 s from there, whatever the run does meanwhile.
    ASSERT_TRUE(client_connects(m_control, tool.id(), 120s)) << "the tool did not connect";
    const auto connected = Clock::now();
    std::atomic<bool> let_go = false;
    std::jthread holder;
    if (c.let_go) {
      holder = std::jthread([&] {
        std::this_thread::sleep_until(connected + 1500ms);
        let_go = true;
        grab->release();
      });
    }
    const ToolRun run = finish_tool(tool);
    const bool answered_after = let_go;
    if (c.let_go) {
      // As a caller goes on once the click is answered.
      call({{"op", "hotkey"}, {"keys", {"ctrl", "a"}}});
      call({{"op", "key"}, {"key", "z"}});
      holder.join();
      EXPECT_TRUE(answered_after) << "the click was answered while the grab held it";
      EXPECT_TRUE(run.status.success()) << run.status.describe() << ": " << run.err;
      EXPECT_EQ(a.text(), "z") << "Ctrl+a and z did not reach the clicked entry after the click";
      EXPECT_EQ(b.text(), "") << "keys went to the window the click was leaving";
    } else {
      EXPECT_FALSE(run.status.success()) << "the run was answered ok with its click queued";
      EXPECT_NE(run.err.find("the click went out, but the server has not taken its press: "
                             "another program's grab holds the pointer frozen"),
                std::string::npos)
          << run.err;
    }
    grab.reset();
    EXPECT_TRUE(buttons_come_up(m_control)) << "a button stayed down after the grab went";
  }
}

TEST_F(ClickToolOnX, AClickOrDragWhileAnotherHoldsAButtonDownIsRefusedAndLetsNothingGo) {
  // Another holds a button down over entry B: whatever the run sends would
  // go to B (the server's implicit grab), and its release would let the
  // holder's button go. Each run is refused naming the held button, moves
  // nothing, leaves the button down, and the focus stays on B.
  struct Case {
    const char* name;
    Holder holder;
    unsigned button;
    // The words, with A and E standing for the points.
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"a click, button 1 held through XTest", Holder::Xtest, 1, {"c:A"}},
      {"a drag, button 1 held through XTest", Holder::Xtest, 1, {"m:A", "dd:A", "m:E", "du:E"}},
      {"a right click, button 1 held through XTest", Holder::Xtest, 1, {"rd:A", "w:15", "du:A"}},
      {"a click, button 2 held through XTest", Holder::Xtest, 2, {"c:A"}},
      {"a release alone, button 1 held through XTest", Holder::Xtest, 1, {"du:A"}},
      {"a click, button 1 held on a second device", Holder::SecondDevice, 1, {"c:A"}},
      {"a drag, button 1 held on a second device",
       Holder::SecondDevice,
       1,
       {"m:A", "dd:A", "m:E", "du:E"}},
  };
  WindowManager manager(m_control);
  ASSERT_TRUE(manager.managing()) << "openbox did not take the screen";
  TypingTarget a({"--at", "40,40", "--title", "A"});
  ASSERT_TRUE(a.ready());
  TypingTarget b({"--at", "40,300", "--title", "B"});
  ASSERT_TRUE(b.ready());
  const std::pair<int, int> at_a = centre_of(m_control, a.window());
  const std::pair<int, int> at_b = centre_of(m_control, b.window());
  const std::pair<int, int> at_end = {at_a.first + 30, at_a.second + 10};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto focus_outs = b.focus_outs();
    ASSERT_TRUE(focus_outs);
    {
      HeldButton held(m_xvfb.display(), c.holder, c.button, at_b);
      if (c.holder == Holder::SecondDevice && !held.down()) {
        // Not every server lets a client drive its own pointer device.
        std::printf("the server sends no button of its own pointer device: %s left out\n", c.name);
        continue;
      }
      ASSERT_TRUE(held.down()) << "the other client's button did not go down";
      std::vector<std::string> arguments = {"-d", "3000"};
      for (std::string word : c.words) {
        const size_t colon = word.find(':');
        const std::string point = word.substr(colon + 1);
        if (point == "A") word = word.substr(0, colon + 1) + point_text(at_a);
        if (point == "E") word = word.substr(0, colon + 1) + point_text(at_end);
        arguments.push_back(word);
      }
      const ToolRun run = run_tool(arguments);
      EXPECT_FALSE(run.status.success()) << "the run was answered ok";
      EXPECT_NE(run.err.find("button " + std::to_string(c.button) +
                             " is held down by the user or another program; nothing was clicked"),
                std::string::npos)
          << run.err;
      const PointerSeen after = pointer(m_control);
      EXPECT_NE(after.mask & (Button1Mask << (c.button - 1)), 0U)
          << "the run let go the other's button";
      EXPECT_EQ(std::make_pair(after.x, after.y), at_b) << "the run moved the pointer";
    }
    ASSERT_TRUE(buttons_come_up(m_control));
    EXPECT_EQ(b.focus_outs(), focus_outs) << "the focus left B";
  }
  // Nothing reached A: the keys go to B still.
  call({{"op", "key"}, {"key", "z"}});
  EXPECT_EQ(b.text(), "z");
  EXPECT_EQ(a.text(), "");
}

}  // namespace
}  // namespace ruzo::automation
