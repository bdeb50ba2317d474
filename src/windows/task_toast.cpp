/*
 * Builds, places and timed-closes the task toast windows. show_task_toast puts the payload, as
 * base64url-encoded compact JSON, into the page address and takes a number from a counter to make
 * the window's label. It then builds the window on the event-loop thread and moves it to the
 * top-right of the primary monitor, falling back to the toast's own monitor. Once the window
 * exists, a detached thread makes it click-through after one delay and closes it after another,
 * holding the application only weakly.
 */
#include "windows/task_toast.h"

#include <thread>
#include <utility>

#include "core/json_util.h"
#include "core/text.h"
#include "windows/geometry.h"

namespace ruzo::windows {

std::string task_toast_json(const TaskToastPayload& payload) {
  return dump_compact(to_json(payload));
}

std::string encode_task_toast_payload(const TaskToastPayload& payload) {
  // base64url's URL-safe alphabet lets the JSON sit in the query string with no further escaping.
  return base64url_encode(task_toast_json(payload));
}

TaskToastCounter& task_toast_counter() {
  // A function-local static: one counter shared by every default call for the whole run, made on
  // first use.
  static TaskToastCounter counter;
  return counter;
}

std::string task_toast_label(std::uint64_t number) {
  return "task-toast-" + std::to_string(number);
}

desktop::WindowOptions task_toast_window_options(const std::string& encoded_payload) {
  return desktop::WindowOptions{
      .url = "index.html?task_toast=" + encoded_payload,
      .title = "Zavad任务提示",
      .inner_size = {TOAST_WIDTH, TOAST_HEIGHT},
      .resizable = false,
      .decorations = false,
      .transparent = true,
      .always_on_top = true,
      .skip_taskbar = true,
      .shadow = false,
      .visible = true,
      .focused = false,
  };
}

Result<void> show_task_toast(const std::shared_ptr<desktop::App>& app,
                             const TaskToastPayload& payload) {
  return show_task_toast(app, payload, task_toast_counter(), ToastTimings{});
}

Result<void> show_task_toast(const std::shared_ptr<desktop::App>& app,
                             const TaskToastPayload& payload, TaskToastCounter& counter,
                             ToastTimings timings) {
  const std::string encoded = encode_task_toast_payload(payload);
  const std::string label = task_toast_label(counter.take());
  const desktop::WindowOptions options = task_toast_window_options(encoded);

  // Records whether the window exists, so the close timer starts even when placing it fails.
  bool built = false;
  Result<void> outcome = app->call([&]() -> Result<void> {
    if (auto made = app->create_window(label, options); !made) {
      return fail("创建任务提示失败：" + made.error());
    }
    built = true;
    std::optional<desktop::Monitor> monitor;
    // Both the query must succeed and a monitor must be reported; either failing falls through to
    // the next source.
    if (auto primary = app->primary_monitor(); primary && *primary) {
      monitor = **primary;
    } else if (auto own = app->current_monitor(label); own && *own) {
      monitor = **own;
    }
    // Without any monitor the toast stays where the builder put it, and the command still
    // succeeds.
    if (!monitor) return {};
    if (auto placed = app->set_position(label, toast_position(*monitor)); !placed) {
      return fail("定位任务提示失败：" + placed.error());
    }
    return {};
  });
  // A toast that could not be placed still closes on time.
  if (built) start_task_toast_auto_close(app, label, timings);
  return outcome;
}

void start_task_toast_auto_close(std::weak_ptr<desktop::App> app, std::string label,
                                 ToastTimings timings) {
  // The thread is detached so the caller never waits; the second delay starts after the first, so
  // the toast closes click_through plus close_after after this point. When the application is
  // gone, each step is skipped, and step failures are ignored.
  std::thread([app = std::move(app), label = std::move(label), timings] {
    std::this_thread::sleep_for(timings.click_through);
    if (auto strong = app.lock()) (void)strong->set_ignore_cursor_events(label, true);
    std::this_thread::sleep_for(timings.close_after);
    if (auto strong = app.lock()) (void)strong->close(label);
  }).detach();
}

}  // namespace ruzo::windows
