/*
 * Tests the task toast, a small frameless window whose content comes from a base64url JSON payload
 * in its address. show_task_toast takes the next number from a TaskToastCounter for the window
 * label and builds the window. It places the window at the top right of the current monitor and
 * starts a background task that turns on mouse pass-through and then closes it. Because closing
 * happens on another thread, the tests poll with wait_until and use the short QUICK timings.
 */
#include "windows/task_toast.h"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/text.h"
#include "desktop/fake_app.h"
#include "fake_log.h"

namespace ruzo::windows {
namespace {

using namespace std::chrono_literals;
using desktop::FakeApp;
using testing::steps;
using testing::Steps;

// Both durations are 30ms, which keeps each toast's lifetime short.
const ToastTimings QUICK{std::chrono::milliseconds(30), std::chrono::milliseconds(30)};

// Polls every 5ms for up to ten seconds and checks once more at the deadline, so a slow machine
// does not cause a failure.
bool wait_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Keys are sorted, there is no whitespace, and non-ASCII text stays as UTF-8 instead of being
// escaped.
TEST(TaskToast, PayloadIsCompactJsonInKeyOrderThenBase64Url) {
  struct Case {
    TaskToastPayload payload;
    const char* json;
  };
  const Case cases[] = {
      {{"abc", "", false}, R"({"body":"","ok":false,"title":"abc"})"},
      {{"", "", true}, R"({"body":"","ok":true,"title":""})"},
      {{"任务完成", "已整理桌面 “文件”", true},
       R"({"body":"已整理桌面 “文件”","ok":true,"title":"任务完成"})"},
      {{"a\"b\\", "line\nnext", false}, R"({"body":"line\nnext","ok":false,"title":"a\"b\\"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(task_toast_json(c.payload), c.json);
    const std::string encoded = encode_task_toast_payload(c.payload);
    // The encoding uses only URL-safe characters and no padding.
    EXPECT_EQ(encoded.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << encoded;
    // Back to the standard alphabet with padding: the same bytes.
    std::string standard = encoded;
    for (char& ch : standard) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    while (standard.size() % 4 != 0) standard += '=';
    EXPECT_EQ(base64_decode(standard), std::optional<std::string>(c.json));
  }
  // Pins one encoding exactly.
  EXPECT_EQ(encode_task_toast_payload({"abc", "", false}),
            "eyJib2R5IjoiIiwib2siOmZhbHNlLCJ0aXRsZSI6ImFiYyJ9");
}

// The counter advances even when the build fails, so the retry is task-toast-2 and the failed
// label is not reused; the error is the build failure's message after a fixed prefix.
TEST(TaskToast, NumbersStartAtOneAndSurviveAFailedBuild) {
  auto app = std::make_shared<FakeApp>();
  TaskToastCounter counter;
  app->fail("create_window", "no display", "", 1);
  auto first = show_task_toast(app, {"t", "b", true}, counter, QUICK);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "创建任务提示失败：no display");
  ASSERT_TRUE(show_task_toast(app, {"t", "b", true}, counter, QUICK).has_value());
  const auto builds = app->calls({"create_window"});
  ASSERT_EQ(builds.size(), 2u);
  EXPECT_EQ(builds[0].label, "task-toast-1");
  EXPECT_EQ(builds[1].label, "task-toast-2");
  EXPECT_FALSE(app->window("task-toast-1"));
  // The failed build leaves no closing task behind: only toast 2 closes.
  ASSERT_TRUE(wait_until([&] { return !app->window("task-toast-2"); }));
  for (const auto& call : app->calls({"set_ignore_cursor_events", "close"})) {
    EXPECT_EQ(call.label, "task-toast-2");
  }
}

// On a 2560-wide monitor at 1.25 the toast goes to 2048-420 = 1628 and 20, and the full sequence
// shows pass-through is turned on before the close.
TEST(TaskToast, ToastOpensTopRightThenLetsTheMousePassThenCloses) {
  auto app = std::make_shared<FakeApp>();
  app->set_monitors({desktop::Monitor{.position = {0, 0},
                                      .size = {2560, 1440},
                                      .scale_factor = 1.25,
                                      .work_area = {{0, 0}, {2560, 1400}}}},
                    0);
  TaskToastCounter counter;
  ASSERT_TRUE(show_task_toast(app, {"完成", "正文", true}, counter, QUICK).has_value());
  const auto toast = app->window("task-toast-1");
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->url, "ruzo://localhost/index.html?task_toast=" +
                            encode_task_toast_payload({"完成", "正文", true}));
  EXPECT_EQ(toast->options.title, "Zavad任务提示");
  EXPECT_EQ(toast->options.inner_size, (desktop::LogicalSize{400, 142}));
  EXPECT_FALSE(toast->options.focused);
  EXPECT_FALSE(toast->options.decorations);
  EXPECT_FALSE(toast->options.shadow);
  EXPECT_TRUE(toast->options.always_on_top);
  EXPECT_TRUE(toast->options.skip_taskbar);
  EXPECT_TRUE(toast->options.transparent);
  const auto placed = app->calls({"set_position"});
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_DOUBLE_EQ(placed[0].args["x"].get<double>(), 1628);
  EXPECT_DOUBLE_EQ(placed[0].args["y"].get<double>(), 20);

  ASSERT_TRUE(wait_until([&] { return !app->window("task-toast-1"); }));
  EXPECT_EQ(steps(*app), (Steps{"create_window task-toast-1", "set_position task-toast-1",
                                "set_ignore_cursor_events task-toast-1 on", "close task-toast-1"}));
}

// A placement failure is returned as an error, yet the window already exists and the closing task
// still removes it.
TEST(TaskToast, AToastThatCannotBePlacedStillClosesOnItsOwn) {
  auto app = std::make_shared<FakeApp>();
  TaskToastCounter counter;
  app->fail("set_position", "placement refused");
  auto result = show_task_toast(app, {"t", "b", false}, counter, QUICK);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "定位任务提示失败：placement refused");
  ASSERT_TRUE(app->window("task-toast-1"));
  EXPECT_TRUE(wait_until([&] { return !app->window("task-toast-1"); }));
}

// With no current monitor the toast is left unplaced and the call still succeeds; the monitor is
// asked for exactly once.
TEST(TaskToast, WithoutAnyMonitorTheToastStaysWhereItIsAndCloses) {
  auto app = std::make_shared<FakeApp>();
  app->set_monitors({}, std::nullopt);
  TaskToastCounter counter;
  ASSERT_TRUE(show_task_toast(app, {"t", "b", true}, counter, QUICK).has_value());
  EXPECT_TRUE(app->calls({"set_position"}).empty());
  EXPECT_EQ(app->calls({"current_monitor"}).size(), 1u);
  EXPECT_TRUE(wait_until([&] { return !app->window("task-toast-1"); }));
}

// For a window destroyed early, the closing task still issues exactly one close.
TEST(TaskToast, ClosingTaskIgnoresAGoneWindowAndAGoneApplication) {
  auto app = std::make_shared<FakeApp>();
  TaskToastCounter counter;
  ASSERT_TRUE(show_task_toast(app, {"t", "b", true}, counter, QUICK).has_value());
  ASSERT_TRUE(app->destroy("task-toast-1").has_value());
  ASSERT_TRUE(wait_until([&] { return app->calls({"close"}).size() == 1; }));

  // The app is released right after the task starts; the test only checks that the process
  // survives the wait.
  auto short_lived = std::make_shared<FakeApp>();
  start_task_toast_auto_close(short_lived, "task-toast-9", QUICK);
  short_lived.reset();  // the task must simply end
  std::this_thread::sleep_for(100ms);
}

}  // namespace
}  // namespace ruzo::windows
