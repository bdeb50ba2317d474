#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/records.h"
#include "core/result.h"
#include "desktop/app.h"

namespace ruzo::windows {

// The content of one toast (title, body, ok), passed unchanged: no
// trimming, no length limit.
using ruzo::TaskToastPayload;

// Compact JSON with the keys in byte order and non-ASCII text as it is:
// {"body":"","ok":false,"title":"abc"}.
std::string task_toast_json(const TaskToastPayload& payload);
// base64url (URL-safe alphabet, no padding) of task_toast_json: the value of
// the page's `task_toast` query parameter.
std::string encode_task_toast_payload(const TaskToastPayload& payload);

// Numbers toasts for their labels; the first number is 1 and none repeats.
// Any thread.
class TaskToastCounter {
 public:
  std::uint64_t take() { return m_next.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> m_next{1};
};

// The process-wide counter the command uses.
TaskToastCounter& task_toast_counter();

// "task-toast-{n}".
std::string task_toast_label(std::uint64_t number);

// When a toast stops taking the mouse and when it is then asked to close.
struct ToastTimings {
  std::chrono::nanoseconds click_through{std::chrono::nanoseconds(6'500'000'000)};
  std::chrono::nanoseconds close_after{std::chrono::nanoseconds(450'000'000)};
};

// Its settings: 400 x 142, undecorated, transparent, on top, no taskbar
// entry, no shadow, visible but not focused.
desktop::WindowOptions task_toast_window_options(const std::string& encoded_payload);

// Command `show_task_toast`: builds "task-toast-{n}" at the top right of the
// primary monitor (else of its own) and starts its closing task. Fails with
// "创建任务提示失败：{}" when the window cannot be built (the number is used
// up anyway) and "定位任务提示失败：{}" when it cannot be placed; the closing
// task starts whenever the window exists, so a toast never stays for good.
// Any thread; the window steps run on the event-loop thread in one go.
Result<void> show_task_toast(const std::shared_ptr<desktop::App>& app,
                             const TaskToastPayload& payload);
Result<void> show_task_toast(const std::shared_ptr<desktop::App>& app,
                             const TaskToastPayload& payload, TaskToastCounter& counter,
                             ToastTimings timings);

// The closing task of one toast, on a detached thread: after
// `click_through` the toast lets the mouse pass, `close_after` later it gets
// a close request. Failures (a window already gone, an application already
// ended) are ignored. The application is held weakly.
void start_task_toast_auto_close(std::weak_ptr<desktop::App> app, std::string label,
                                 ToastTimings timings);

}  // namespace ruzo::windows
