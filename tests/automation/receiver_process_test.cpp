// The process the input tool names for the program that gets its keys:
// the X server's account of the client behind the receiver window, taken
// only while that window is still there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "core/env.h"
#include "desktop/xvfb.h"
#include "test_paths.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include "automation/input_tool/receiver_process.h"
#include "automation/input_tool/x_session.h"

namespace ruzo::input_tool {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bits of a resource id that name its client.
XID client_part(Display* display, XID id) {
  return id & ~xcb_get_setup(XGetXCBConnection(display))->resource_id_mask;
}

XID own_client_part(Display* display) {
  return client_part(display, xcb_get_setup(XGetXCBConnection(display))->resource_id_base);
}

TEST(ReceiverProcess, IsTheWindowsClientsProcessAndNoneOnceTheWindowHasGone) {
  // The server answers for the client slot an id names, which a new client
  // takes once the window's own client has gone: the window's owner is
  // this process, then a new connection of this process holds its slot, so
  // only the check that the window is still there tells the two apart.
  desktop::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  // As the tool does at its start: a request's error is noted, not fatal.
  collect_x_errors();
  Display* control = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(control, nullptr);
  Display* owner = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(owner, nullptr);
  const Window window = XCreateSimpleWindow(owner, DefaultRootWindow(owner), 0, 0, 40, 40, 0, 0, 0);
  XSync(owner, False);
  EXPECT_EQ(receiver_process(control, window), std::optional<pid_t>(::getpid()))
      << "the live window's client was not named";

  const XID slot = own_client_part(owner);
  XCloseDisplay(owner);
  // The server frees the slot once it has read the connection's end; a
  // newcomer that came before that is let go and another tried.
  Display* newcomer = nullptr;
  while (newcomer == nullptr && Clock::now() < ruzo::testing::test_limit_end()) {
    newcomer = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(newcomer, nullptr);
    if (own_client_part(newcomer) != slot) {
      XCloseDisplay(newcomer);
      newcomer = nullptr;
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_NE(newcomer, nullptr) << "no new client took the gone window's slot";
  ASSERT_EQ(client_part(control, window), slot);
  EXPECT_EQ(receiver_process(control, window), std::nullopt)
      << "the gone window was taken for the new client of its slot";

  // A window of the newcomer's is its own again.
  const Window again =
      XCreateSimpleWindow(newcomer, DefaultRootWindow(newcomer), 0, 0, 40, 40, 0, 0, 0);
  XSync(newcomer, False);
  EXPECT_EQ(receiver_process(control, again), std::optional<pid_t>(::getpid()));
  EXPECT_EQ(receiver_process(control, 0), std::nullopt);
  XCloseDisplay(newcomer);
  XCloseDisplay(control);
}

}  // namespace
}  // namespace ruzo::input_tool
