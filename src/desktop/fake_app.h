#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app.h"

namespace ruzo::desktop {

// A recording App without a display, for the layers above desktop. Every
// request, query, event, dialog and tray change is appended to one ordered
// log; tests script monitors, scale, dialog answers and failures. It has no
// separate event-loop thread: `is_event_thread` is always true, so `call`
// runs inline, and `post` runs inline too unless queued posting is chosen.
// All methods are safe from any thread.
class FakeApp : public App {
 public:
  // One recorded operation. `op` is the method name ("show", "set_size",
  // "emit_to", "outer_size", "open_dialog", ...); `label` the window (empty
  // for app-wide operations); `args` what was passed, e.g.
  // {"type":"Logical","width":252,"height":308} for set_size,
  // {"on":true} for set_always_on_top, {"event":...,"payload":...} for emits.
  struct Call {
    std::string op;
    std::string label;
    nlohmann::json args;
  };

  struct Event {
    std::optional<std::string> target;  // std::nullopt: to all windows
    std::string name;
    nlohmann::json payload;
  };

  struct Window {
    WindowOptions options;
    std::string url;  // the home address, resolved (create_window, navigate)
    bool visible = false;
    bool focused = false;
    bool always_on_top = false;
    bool ignore_cursor_events = false;
    PhysicalPosition position;  // outer position
    PhysicalSize inner_size;
    std::optional<PhysicalSize> outer_size;  // scripted; default inner size
    std::optional<std::size_t> monitor;      // index into monitors
  };

  enum class PostMode { Inline, Queued };

  FakeApp();

  // ---- Scripting --------------------------------------------------------
  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary = 0);
  // Which monitor a window is on (default: the primary, or none).
  void set_window_monitor(const std::string& label, std::optional<std::size_t> index);
  void set_outer_size(const std::string& label, PhysicalSize size);
  // Every call of `op` (on `label`, or any label when empty) fails with
  // `text` until cleared; `times` limits it (0 = for good).
  void fail(const std::string& op, const std::string& text, const std::string& label = "",
            int times = 0);
  void clear_failures();
  void push_dialog_answer(Result<DialogAnswer> answer);
  void set_post_mode(PostMode mode);
  // Runs the callables queued in PostMode::Queued; answers how many ran.
  std::size_t run_posted();
  // Declared windows created by `run` before `on_ready`.
  void set_declared_windows(std::vector<std::pair<std::string, WindowOptions>> windows);
  void set_has_default_icon(bool has);
  // The display's window `x_window` belongs to our page in window `label`
  // (own_page_of_window); an empty label forgets it.
  void set_page_window(std::uint64_t x_window, const std::string& label);
  // A click at the display's point (x, y) goes to our page in window
  // `label` (own_page_at_point); an empty label forgets it.
  void set_page_at_point(std::int64_t x, std::int64_t y, const std::string& label);
  // The display's screen size screen_size answers; none (the default): a
  // display that says none.
  void set_screen_size(std::optional<PhysicalSize> size);

  // ---- Simulated user and pages ------------------------------------------
  // The title bar's close button: asks the close handler like the real one.
  void user_close(const std::string& label);
  void user_choose_tray_item(const std::string& id);
  void user_activate_tray();
  // The first page load of window `label` finished: what waits for it
  // (`after_page_loaded`) runs now, whatever its settle time.
  void page_loaded(const std::string& label);
  // A page of window `label` invokes a program command; the reply is
  // stored and answered by `reply_of`.
  void page_invoke(const std::string& label, const std::string& name, nlohmann::json args);

  // ---- Inspection -------------------------------------------------------
  std::vector<Call> calls() const;
  // Only the calls whose op is one of `ops`.
  std::vector<Call> calls(const std::vector<std::string>& ops) const;
  std::vector<Event> events() const;
  std::vector<OpenDialogOptions> dialogs() const;
  std::optional<Window> window(const std::string& label) const;
  std::optional<TrayOptions> tray() const;
  std::optional<bool> tray_item_enabled(const std::string& id) const;
  std::vector<Result<nlohmann::ordered_json>> page_replies() const;
  std::optional<int> exit_code() const;
  void clear_log();

  // ---- App ----------------------------------------------------------------
  int run(std::function<void()> on_ready) override;
  void exit(int code) override;
  bool post(std::function<void()> fn) override;
  bool is_event_thread() const override { return true; }
  // Recorded; waits for `page_loaded` (or the window's going) when the
  // window exists and its page has not loaded, runs inline otherwise. The
  // limit is not simulated.
  void after_page_loaded(const std::string& label, std::chrono::milliseconds settle,
                         std::chrono::milliseconds limit, std::function<void()> fn) override;

  void set_command_handler(CommandHandler handler) override;
  void set_close_handler(std::function<CloseAction(const std::string&)> handler) override;
  void set_exit_handler(std::function<void()> handler) override;

  Result<void> create_window(const std::string& label, const WindowOptions& options) override;
  bool exists(const std::string& label) override;
  std::vector<std::string> labels() override;
  Result<void> show(const std::string& label) override;
  Result<void> hide(const std::string& label) override;
  Result<void> set_focus(const std::string& label) override;
  Result<void> set_always_on_top(const std::string& label, bool on) override;
  Result<void> keep_above(const std::string& label, const std::string& below) override;
  Result<void> set_size(const std::string& label, LogicalSize size) override;
  Result<void> set_size(const std::string& label, PhysicalSize size) override;
  Result<void> set_position(const std::string& label, LogicalPosition position) override;
  Result<void> set_position(const std::string& label, PhysicalPosition position) override;
  Result<void> set_ignore_cursor_events(const std::string& label, bool ignore) override;
  Result<void> close(const std::string& label) override;
  Result<void> destroy(const std::string& label) override;
  Result<void> navigate(const std::string& label, const std::string& url) override;
  Result<void> start_dragging(const std::string& label) override;
  Result<void> eval_script(const std::string& label, const std::string& script) override;

  Result<PhysicalPosition> outer_position(const std::string& label) override;
  Result<PhysicalPosition> inner_position(const std::string& label) override;
  Result<PhysicalSize> outer_size(const std::string& label) override;
  Result<PhysicalSize> inner_size(const std::string& label) override;
  Result<double> scale_factor(const std::string& label) override;
  Result<bool> is_visible(const std::string& label) override;
  Result<std::string> home_url(const std::string& label) override;
  Result<bool> is_focused(const std::string& label) override;
  // Recorded; the label set_page_window gave the window, else nothing (also
  // for a scripted failure).
  std::optional<std::string> own_page_of_window(std::uint64_t x_window) override;
  // Recorded; the label set_page_at_point gave the point, else nothing.
  std::optional<std::string> own_page_at_point(std::int64_t x, std::int64_t y,
                                               std::chrono::milliseconds limit) override;
  // The size set_screen_size gave; not recorded.
  std::optional<PhysicalSize> screen_size() override;
  Result<std::optional<Monitor>> current_monitor(const std::string& label) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;

  Result<void> emit_all(const std::string& name, const nlohmann::json& payload) override;
  Result<void> emit_to(const std::string& label, const std::string& name,
                       const nlohmann::json& payload) override;

  Result<DialogAnswer> open_dialog(const OpenDialogOptions& options) override;

  Result<void> set_tray(const TrayOptions& options, std::function<void(const std::string&)> on_item,
                        std::function<void()> on_activate) override;
  Result<void> set_tray_item_enabled(const std::string& id, bool enabled) override;
  bool has_default_icon() const override;

 private:
  struct Failure {
    std::string op;
    std::string label;
    std::string text;
    int remaining;  // 0 = for good
  };

  // Records the call and answers a scripted failure, if any. Lock held.
  std::optional<std::string> record_locked(const std::string& op, const std::string& label,
                                           nlohmann::json args);
  Window* find_locked(const std::string& label);
  double scale_of_locked(const Window& w) const;
  bool close_now(const std::string& label);
  // Runs what waits for the page of `label`. Lock not held.
  void release_load_waiters(const std::string& label);

  mutable std::recursive_mutex m_mutex;
  std::vector<Call> m_calls;
  std::vector<Event> m_events;
  std::vector<OpenDialogOptions> m_dialogs;
  std::map<std::string, Window> m_windows;
  std::vector<std::string> m_order;  // creation order of live windows
  std::vector<Monitor> m_monitors;
  std::optional<std::size_t> m_primary;
  std::vector<Failure> m_failures;
  std::deque<Result<DialogAnswer>> m_dialog_answers;
  PostMode m_post_mode = PostMode::Inline;
  std::deque<std::function<void()>> m_posted;
  std::vector<std::pair<std::string, WindowOptions>> m_declared;
  std::map<std::string, std::vector<std::function<void()>>> m_load_waiters;
  std::set<std::string> m_loaded_pages;
  std::map<std::uint64_t, std::string> m_page_windows;
  std::map<std::pair<std::int64_t, std::int64_t>, std::string> m_page_points;
  std::optional<PhysicalSize> m_screen_size;
  bool m_has_default_icon = true;
  std::optional<TrayOptions> m_tray;
  std::function<void(const std::string&)> m_on_tray_item;
  std::function<void()> m_on_tray_activate;
  CommandHandler m_command_handler;
  std::function<CloseAction(const std::string&)> m_close_handler;
  std::function<void()> m_exit_handler;
  std::vector<Result<nlohmann::ordered_json>> m_page_replies;
  std::optional<int> m_exit_code;
};

}  // namespace ruzo::desktop
