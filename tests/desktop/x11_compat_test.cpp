// The window-at-point question asked from the input bridge's thread, on a
// connection of its own, while windows at the point come and go and while
// the X server itself goes away and another takes its place: every
// question is answered, and no error reaches a process-wide handler (which
// in a process without one of its own ends it).

#include <stdlib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/gtk/x11_compat.h"
#include "xvfb.h"

// After the test framework's headers, whose names Xlib's macros would take.
#include <X11/Xlib.h>

namespace ruzo::desktop {
namespace {

std::atomic<int> g_x_errors{0};

int count_x_error(Display*, XErrorEvent*) {
  g_x_errors.fetch_add(1);
  return 0;
}

// A mapped window at the screen's top-left corner, on a connection of the
// test's own.
struct ShownWindow {
  Display* display = nullptr;
  Window window = 0;

  explicit ShownWindow(const std::string& name) {
    display = XOpenDisplay(name.c_str());
    if (display == nullptr) return;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 300, 300, 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapWindow(display, window);
    XSync(display, False);
  }
  ~ShownWindow() {
    if (display != nullptr) XCloseDisplay(display);
  }
};

void use_display(const std::string& name) {
  ::setenv("DISPLAY", name.c_str(), 1);
  ::unsetenv("GDK_BACKEND");
}

TEST(WindowAtPoint, WindowsDestroyedDuringTheWalkReachNoProcessWideHandler) {
  XInitThreads();
  Xvfb server;
  ASSERT_FALSE(server.display().empty());
  use_display(server.display());
  XSetErrorHandler(&count_x_error);
  ShownWindow top(server.display());
  ASSERT_NE(top.display, nullptr);

  // Nested windows over the point, made and destroyed as fast as the
  // server takes them, so walks pass through windows that are going away.
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  std::thread churn([&] {
    Display* display = XOpenDisplay(server.display().c_str());
    if (display == nullptr) return;
    while (!done.load()) {
      Window parent = top.window;
      Window outer = 0;
      for (int depth = 0; depth < 6; ++depth) {
        const Window child = XCreateSimpleWindow(display, parent, 0, 0, 300, 300, 0, 0, 0);
        XMapWindow(display, child);
        if (outer == 0) outer = child;
        parent = child;
      }
      XFlush(display);
      XDestroyWindow(display, outer);
      XSync(display, False);
      rounds.fetch_add(1);
    }
    XCloseDisplay(display);
  });

  int answered = 0;
  for (int i = 0; i < 4000 || rounds.load() < 200; ++i) {
    const std::optional<compat::XWindowPoint> at = compat::x_window_at(150, 150);
    // The top-level stays throughout: the point is on it or on a window
    // inside it, or the walks kept meeting windows going away.
    if (at) {
      ++answered;
      EXPECT_GE(at->x, 0);
      EXPECT_LT(at->x, 300);
    }
    if (i > 200000) break;
  }
  done = true;
  churn.join();
  EXPECT_EQ(g_x_errors.load(), 0) << "an error of the question's reached the process-wide handler";
  EXPECT_GT(answered, 0);
  EXPECT_GE(rounds.load(), 200) << "the windows at the point hardly changed during the walks";
  // Off the screen, and on the root with nothing over it.
  EXPECT_FALSE(compat::x_window_at(-1, 5).has_value());
  EXPECT_FALSE(compat::x_window_at(5000, 5).has_value());
  EXPECT_FALSE(compat::x_window_at(900, 900).has_value());
  XSetErrorHandler(nullptr);
}

TEST(WindowAtPoint, AConnectionThatBrokeIsOpenedAnew) {
  std::optional<Window> first_window;
  {
    auto first = std::make_unique<Xvfb>();
    ASSERT_FALSE(first->display().empty());
    use_display(first->display());
    ShownWindow shown(first->display());
    ASSERT_NE(shown.display, nullptr);
    const std::optional<compat::XWindowPoint> at = compat::x_window_at(10, 10);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->window, shown.window);
    first_window = shown.window;
    // The server goes away under the question's kept connection.
    XCloseDisplay(shown.display);
    shown.display = nullptr;
    first.reset();
  }
  // No server: nothing, and no end of the process.
  EXPECT_FALSE(compat::x_window_at(10, 10).has_value());

  Xvfb second;
  ASSERT_FALSE(second.display().empty());
  use_display(second.display());
  ShownWindow shown(second.display());
  ASSERT_NE(shown.display, nullptr);
  const std::optional<compat::XWindowPoint> at = compat::x_window_at(10, 10);
  ASSERT_TRUE(at.has_value()) << "the question did not connect to the new server";
  EXPECT_EQ(at->window, shown.window);
  EXPECT_EQ(at->x, 10);
  EXPECT_EQ(at->y, 10);
}

// The screen's size, as the input bridge asks it before moving the pointer:
// the server's own (Xvfb's 1280x1024), asked on the question's connection,
// which is made anew when its server went; nothing while no server runs.
TEST(ScreenSize, IsTheServersAndFollowsANewServer) {
  {
    Xvfb first;
    ASSERT_FALSE(first.display().empty());
    use_display(first.display());
    EXPECT_EQ(compat::x_screen_size(), (std::optional<std::pair<int, int>>{{1280, 1024}}));
    // The window-at-point question shares the connection.
    EXPECT_FALSE(compat::x_window_at(1280, 5).has_value());
  }
  EXPECT_FALSE(compat::x_screen_size().has_value());
  Xvfb second;
  ASSERT_FALSE(second.display().empty());
  use_display(second.display());
  EXPECT_EQ(compat::x_screen_size(), (std::optional<std::pair<int, int>>{{1280, 1024}}));
  ::setenv("GDK_BACKEND", "wayland", 1);
  EXPECT_FALSE(compat::x_screen_size().has_value()) << "a display that is not X11 has no X screen";
  ::unsetenv("GDK_BACKEND");
}

}  // namespace
}  // namespace ruzo::desktop
