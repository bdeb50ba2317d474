/*
 * An in-memory App for tests. It logs each call as a Call (op, label, JSON args) and keeps
 * windows, monitors, tray, events and dialogs as plain state under one mutex; a test scripts
 * monitors, failures, dialog answers and page lookups beforehand, then inspects the log and state
 * afterwards. Most App operations go through record_locked, which logs the call and applies any
 * scripted failure before the operation checks its window or input. Close, exit, tray, command and
 * load handlers, and posted work, are copied out under the lock and invoked after it is released,
 * so they can call back into the fake. run creates the declared windows, calls on_ready, then
 * drains posted work.
 */
#include "desktop/fake_app.h"

#include <algorithm>
#include <cmath>

#include "desktop/validation.h"

namespace ruzo::desktop {
namespace {

// Logged args for set_size; the "type" field tells the Logical and Physical overloads apart in
// calls().
nlohmann::json size_args(const char* type, double w, double h) {
  return {{"type", type}, {"width", w}, {"height", h}};
}

nlohmann::json position_args(const char* type, double x, double y) {
  return {{"type", type}, {"x", x}, {"y", y}};
}

// Flattens dialog options into the JSON logged for open_dialog; each filter becomes a
// name/extensions object.
nlohmann::json dialog_args(const OpenDialogOptions& o) {
  nlohmann::json filters = nlohmann::json::array();
  for (const auto& f : o.filters)
    filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
  return {{"title", o.title},
          {"multiple", o.multiple},
          {"directory", o.directory},
          {"filters", filters},
          {"defaultPath", o.default_path}};
}

}  // namespace

// One 1920x1080 monitor at scale 1.0, marked primary, so windows created without setup get a
// monitor, a scale and centering.
FakeApp::FakeApp() {
  m_monitors.push_back(Monitor{.name = "fake-0",
                               .position = {0, 0},
                               .size = {1920, 1080},
                               .scale_factor = 1.0,
                               .work_area = {{0, 0}, {1920, 1040}}});
  m_primary = 0;
}

// ---- Scripting ----------------------------------------------------------

void FakeApp::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
  std::lock_guard lock(m_mutex);
  m_monitors = std::move(monitors);
  // An index outside the new list leaves no primary, e.g. two monitors with primary 2 give
  // nullopt; new windows then get no monitor, scale 1.0 and no centering.
  m_primary = (primary && *primary < m_monitors.size()) ? primary : std::nullopt;
}

void FakeApp::set_window_monitor(const std::string& label, std::optional<std::size_t> index) {
  std::lock_guard lock(m_mutex);
  // Unknown labels are ignored; the index is not checked here, since scale_of_locked and
  // current_monitor check it when reading.
  if (auto* w = find_locked(label)) w->monitor = index;
}

void FakeApp::set_outer_size(const std::string& label, PhysicalSize size) {
  std::lock_guard lock(m_mutex);
  // The override is what outer_size returns until the next set_size clears it.
  if (auto* w = find_locked(label)) w->outer_size = size;
}

// record_locked matches these in insertion order: an empty label matches any window, and `times`
// counts matches before removal; with times of 0 or less the entry is never removed. Example:
// times 2 fails the first two matching calls, and the third succeeds.
void FakeApp::fail(const std::string& op, const std::string& text, const std::string& label,
                   int times) {
  std::lock_guard lock(m_mutex);
  m_failures.push_back({op, label, text, times});
}

void FakeApp::clear_failures() {
  std::lock_guard lock(m_mutex);
  m_failures.clear();
}

// Consumed first-in first-out by open_dialog; with none queued, it answers an empty DialogAnswer.
void FakeApp::push_dialog_answer(Result<DialogAnswer> answer) {
  std::lock_guard lock(m_mutex);
  m_dialog_answers.push_back(std::move(answer));
}

void FakeApp::set_page_window(std::uint64_t x_window, const std::string& label) {
  std::lock_guard lock(m_mutex);
  // An empty label removes the mapping, so own_page_of_window answers nullopt for that window
  // again.
  if (label.empty()) {
    m_page_windows.erase(x_window);
  } else {
    m_page_windows[x_window] = label;
  }
}

void FakeApp::set_screen_size(std::optional<PhysicalSize> size) {
  std::lock_guard lock(m_mutex);
  m_screen_size = size;
}

void FakeApp::set_page_at_point(std::int64_t x, std::int64_t y, const std::string& label) {
  std::lock_guard lock(m_mutex);
  if (label.empty()) {
    m_page_points.erase({x, y});
  } else {
    m_page_points[{x, y}] = label;
  }
}

void FakeApp::set_post_mode(PostMode mode) {
  std::lock_guard lock(m_mutex);
  m_post_mode = mode;
}

// Takes one task at a time and runs it without the lock, so a task may post more work, which this
// same call also runs; returns how many tasks ran.
std::size_t FakeApp::run_posted() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(m_mutex);
      if (m_posted.empty()) return ran;
      fn = std::move(m_posted.front());
      m_posted.pop_front();
    }
    fn();
    ++ran;
  }
}

void FakeApp::set_declared_windows(std::vector<std::pair<std::string, WindowOptions>> windows) {
  std::lock_guard lock(m_mutex);
  m_declared = std::move(windows);
}

void FakeApp::set_has_default_icon(bool has) {
  std::lock_guard lock(m_mutex);
  m_has_default_icon = has;
}

// ---- Simulated user and pages --------------------------------------------

void FakeApp::user_close(const std::string& label) {
  {
    std::lock_guard lock(m_mutex);
    m_calls.push_back({"user_close", label, nullptr});
  }
  close_now(label);
}

void FakeApp::page_loaded(const std::string& label) {
  {
    std::lock_guard lock(m_mutex);
    m_calls.push_back({"page_loaded", label, nullptr});
    // Marked loaded before the waiters run, so a waiter that calls after_page_loaded again runs at
    // once instead of queueing.
    m_loaded_pages.insert(label);
  }
  release_load_waiters(label);
}

// The waiters are moved out and their entry erased under the lock, then run without it, so each
// runs at most once. close_now and destroy also call this, so waiters of a removed window run too.
void FakeApp::release_load_waiters(const std::string& label) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(m_mutex);
    auto found = m_load_waiters.find(label);
    if (found == m_load_waiters.end()) return;
    waiters = std::move(found->second);
    m_load_waiters.erase(found);
  }
  for (auto& fn : waiters) fn();
}

void FakeApp::user_choose_tray_item(const std::string& id) {
  std::function<void(const std::string&)> handler;
  {
    // Copied under the lock and invoked outside it, so the handler may call set_tray and similar
    // without locking the same mutex twice.
    std::lock_guard lock(m_mutex);
    handler = m_on_tray_item;
  }
  if (handler) handler(id);
}

void FakeApp::user_activate_tray() {
  std::function<void()> handler;
  {
    std::lock_guard lock(m_mutex);
    handler = m_on_tray_activate;
  }
  if (handler) handler();
}

// Simulates the page calling a program command; the handler's answer, which may come from another
// thread, lands in page_replies. With no handler, a "Command <name> not found" failure is recorded
// instead.
void FakeApp::page_invoke(const std::string& label, const std::string& name, nlohmann::json args) {
  CommandHandler handler;
  {
    std::lock_guard lock(m_mutex);
    handler = m_command_handler;
  }
  if (!handler) {
    std::lock_guard lock(m_mutex);
    m_page_replies.push_back(ruzo::fail("Command " + name + " not found"));
    return;
  }
  handler(name, std::move(args), label, [this](Result<nlohmann::ordered_json> r) {
    std::lock_guard lock(m_mutex);
    m_page_replies.push_back(std::move(r));
  });
}

// ---- Inspection ------------------------------------------------------------

std::vector<FakeApp::Call> FakeApp::calls() const {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

// Keeps the log's order, keeping only calls whose op is in `ops`.
std::vector<FakeApp::Call> FakeApp::calls(const std::vector<std::string>& ops) const {
  std::lock_guard lock(m_mutex);
  std::vector<Call> out;
  for (const auto& c : m_calls) {
    if (std::find(ops.begin(), ops.end(), c.op) != ops.end()) out.push_back(c);
  }
  return out;
}

std::vector<FakeApp::Event> FakeApp::events() const {
  std::lock_guard lock(m_mutex);
  return m_events;
}

std::vector<OpenDialogOptions> FakeApp::dialogs() const {
  std::lock_guard lock(m_mutex);
  return m_dialogs;
}

std::optional<FakeApp::Window> FakeApp::window(const std::string& label) const {
  std::lock_guard lock(m_mutex);
  auto it = m_windows.find(label);
  if (it == m_windows.end()) return std::nullopt;
  return it->second;
}

std::optional<TrayOptions> FakeApp::tray() const {
  std::lock_guard lock(m_mutex);
  return m_tray;
}

// nullopt both when no tray is built and when no non-separator item has that id.
std::optional<bool> FakeApp::tray_item_enabled(const std::string& id) const {
  std::lock_guard lock(m_mutex);
  if (!m_tray) return std::nullopt;
  for (const auto& item : m_tray->items) {
    if (!item.separator && item.id == id) return item.enabled;
  }
  return std::nullopt;
}

std::vector<Result<nlohmann::ordered_json>> FakeApp::page_replies() const {
  std::lock_guard lock(m_mutex);
  return m_page_replies;
}

std::optional<int> FakeApp::exit_code() const {
  std::lock_guard lock(m_mutex);
  return m_exit_code;
}

// Clears only the logs; windows, scripted failures, tray, handlers and exit code stay.
void FakeApp::clear_log() {
  std::lock_guard lock(m_mutex);
  m_calls.clear();
  m_events.clear();
  m_dialogs.clear();
  m_page_replies.clear();
}

// ---- Helpers -----------------------------------------------------------------

std::optional<std::string> FakeApp::record_locked(const std::string& op, const std::string& label,
                                                  nlohmann::json args) {
  // The call is logged before failures are checked, so a call that fails still appears in calls().
  m_calls.push_back({op, label, std::move(args)});
  for (auto it = m_failures.begin(); it != m_failures.end(); ++it) {
    if (it->op != op || (!it->label.empty() && it->label != label)) continue;
    std::string text = it->text;
    // Erasing invalidates `it`, which is fine only because the function returns right after.
    if (it->remaining > 0 && --it->remaining == 0) m_failures.erase(it);
    return text;
  }
  return std::nullopt;
}

FakeApp::Window* FakeApp::find_locked(const std::string& label) {
  auto it = m_windows.find(label);
  return it == m_windows.end() ? nullptr : &it->second;
}

// The scale of the window's monitor when that index is in range, else the primary's, else 1.0.
double FakeApp::scale_of_locked(const Window& w) const {
  if (w.monitor && *w.monitor < m_monitors.size()) return m_monitors[*w.monitor].scale_factor;
  if (m_primary) return m_monitors[*m_primary].scale_factor;
  return 1.0;
}

// False when the label is unknown or the close handler answers Prevent; the handler runs without
// the lock so it can query or change the fake.
bool FakeApp::close_now(const std::string& label) {
  std::function<CloseAction(const std::string&)> handler;
  {
    std::lock_guard lock(m_mutex);
    if (!find_locked(label)) return false;
    handler = m_close_handler;
  }
  if (handler && handler(label) == CloseAction::Prevent) return false;
  {
    std::lock_guard lock(m_mutex);
    m_windows.erase(label);
    std::erase(m_order, label);
    m_loaded_pages.erase(label);
  }
  release_load_waiters(label);
  return true;
}

// ---- App: loop ---------------------------------------------------------------

int FakeApp::run(std::function<void()> on_ready) {
  // Copied so create_window, which takes the lock itself, runs without it held; creation failures
  // are ignored. run returns once posted work is drained, with 0 unless exit was called.
  std::vector<std::pair<std::string, WindowOptions>> declared;
  {
    std::lock_guard lock(m_mutex);
    declared = m_declared;
  }
  for (const auto& [label, options] : declared) (void)create_window(label, options);
  if (on_ready) on_ready();
  run_posted();
  std::lock_guard lock(m_mutex);
  return m_exit_code.value_or(0);
}

void FakeApp::after_page_loaded(const std::string& label, std::chrono::milliseconds settle,
                                std::chrono::milliseconds limit, std::function<void()> fn) {
  {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(
        {"after_page_loaded", label, {{"settle_ms", settle.count()}, {"limit_ms", limit.count()}}});
    // Waits only for an existing window whose page has not loaded; for an unknown window or a
    // loaded page, fn runs at once on the caller's thread. settle and limit are only logged.
    if (find_locked(label) && !m_loaded_pages.contains(label)) {
      m_load_waiters[label].push_back(std::move(fn));
      return;
    }
  }
  fn();
}

// Each call is logged, but only the first sets the code and runs the exit handler; afterwards the
// tray is dropped and windows are hidden, not removed.
void FakeApp::exit(int code) {
  std::function<void()> handler;
  {
    std::lock_guard lock(m_mutex);
    m_calls.push_back({"exit", "", {{"code", code}}});
    if (m_exit_code) return;
    m_exit_code = code;
    handler = m_exit_handler;
  }
  if (handler) handler();
  std::lock_guard lock(m_mutex);
  m_tray.reset();
  for (auto& [label, w] : m_windows) w.visible = false;
}

// In immediate mode fn runs on the caller's thread before post returns; in Queued mode it waits
// for run_posted.
bool FakeApp::post(std::function<void()> fn) {
  {
    std::lock_guard lock(m_mutex);
    if (m_post_mode == PostMode::Queued) {
      m_posted.push_back(std::move(fn));
      return true;
    }
  }
  fn();
  return true;
}

void FakeApp::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(m_mutex);
  m_command_handler = std::move(handler);
}

void FakeApp::set_close_handler(std::function<CloseAction(const std::string&)> handler) {
  std::lock_guard lock(m_mutex);
  m_close_handler = std::move(handler);
}

void FakeApp::set_exit_handler(std::function<void()> handler) {
  std::lock_guard lock(m_mutex);
  m_exit_handler = std::move(handler);
}

// ---- App: windows ---------------------------------------------------------------

Result<void> FakeApp::create_window(const std::string& label, const WindowOptions& options) {
  std::lock_guard lock(m_mutex);
  // Arguments are logged before any validation, so an invalid or duplicate label still shows up in
  // calls().
  nlohmann::json args = {{"url", options.url},
                         {"title", options.title},
                         {"width", options.inner_size.width},
                         {"height", options.inner_size.height},
                         {"resizable", options.resizable},
                         {"centered", options.centered},
                         {"decorations", options.decorations},
                         {"transparent", options.transparent},
                         {"always_on_top", options.always_on_top},
                         {"skip_taskbar", options.skip_taskbar},
                         {"shadow", options.shadow},
                         {"visible", options.visible},
                         {"focused", options.focused},
                         {"accept_first_mouse", options.accept_first_mouse}};
  if (options.init_script) args["init_script"] = *options.init_script;
  // A scripted failure wins over validation errors.
  if (auto f = record_locked("create_window", label, std::move(args))) return ruzo::fail(*f);
  if (!is_valid_label(label)) return ruzo::fail(kInvalidLabel);
  if (m_windows.contains(label))
    return ruzo::fail("a window with label `" + label + "` already exists");
  auto url = resolve_page_url(options.url);
  if (!url) return ruzo::fail(url.error());
  Window w;
  w.options = options;
  w.url = url->url;
  w.visible = options.visible;
  w.focused = options.visible && options.focused;
  w.always_on_top = options.always_on_top;
  // New windows are placed on the primary monitor, or on none when there is no primary.
  w.monitor = m_primary;
  double scale = scale_of_locked(w);
  w.inner_size = to_physical(options.inner_size, scale);
  if (options.position) w.position = to_physical(*options.position, scale);
  // Centering uses the monitor's full size, not its work area, and overrides an explicit position.
  // Example: on the default 1920x1080 monitor at (0,0), an 800x600 physical window lands at (560,
  // 240).
  if (options.centered && w.monitor) {
    const Monitor& m = m_monitors[*w.monitor];
    w.position = {
        m.position.x + static_cast<std::int32_t>((m.size.width - w.inner_size.width) / 2),
        m.position.y + static_cast<std::int32_t>((m.size.height - w.inner_size.height) / 2)};
  }
  // A window is focused only when created visible and focused, and it takes focus from every other
  // window, so at most one is focused.
  if (w.focused) {
    for (auto& [other_label, other] : m_windows) other.focused = false;
  }
  m_windows.emplace(label, std::move(w));
  // m_order keeps creation order for labels(); the map alone would sort labels.
  m_order.push_back(label);
  return {};
}

bool FakeApp::exists(const std::string& label) {
  std::lock_guard lock(m_mutex);
  return m_windows.contains(label);
}

std::vector<std::string> FakeApp::labels() {
  std::lock_guard lock(m_mutex);
  return m_order;
}

// Declares `lock` and `w` in the caller's scope and holds the lock for the rest of the function:
// log, apply a scripted failure, then fail with kWindowNotFound for an unknown label.
#define RUZO_FAKE_WINDOW_OP(op, label, args)                          \
  std::lock_guard lock(m_mutex);                                      \
  if (auto f = record_locked(op, label, args)) return ruzo::fail(*f); \
  Window* w = find_locked(label);                                     \
  if (!w) return ruzo::fail(kWindowNotFound);

Result<void> FakeApp::show(const std::string& label) {
  RUZO_FAKE_WINDOW_OP("show", label, nullptr)
  w->visible = true;
  return {};
}

Result<void> FakeApp::hide(const std::string& label) {
  RUZO_FAKE_WINDOW_OP("hide", label, nullptr)
  w->visible = false;
  w->focused = false;
  return {};
}

Result<void> FakeApp::set_focus(const std::string& label) {
  RUZO_FAKE_WINDOW_OP("set_focus", label, nullptr)
  for (auto& [other_label, other] : m_windows) other.focused = false;
  // Focus moves only to a visible window; for a hidden one, every window ends up unfocused.
  w->focused = w->visible;
  return {};
}

Result<void> FakeApp::set_always_on_top(const std::string& label, bool on) {
  RUZO_FAKE_WINDOW_OP("set_always_on_top", label, (nlohmann::json{{"on", on}}))
  w->always_on_top = on;
  return {};
}

Result<void> FakeApp::keep_above(const std::string& label, const std::string& below) {
  RUZO_FAKE_WINDOW_OP("keep_above", label, (nlohmann::json{{"below", below}}))
  if (!find_locked(below)) return ruzo::fail(kWindowNotFound);
  return {};
}

Result<void> FakeApp::set_size(const std::string& label, LogicalSize size) {
  RUZO_FAKE_WINDOW_OP("set_size", label, size_args("Logical", size.width, size.height))
  w->inner_size = to_physical(size, scale_of_locked(*w));
  w->outer_size.reset();
  return {};
}

Result<void> FakeApp::set_size(const std::string& label, PhysicalSize size) {
  RUZO_FAKE_WINDOW_OP("set_size", label, size_args("Physical", size.width, size.height))
  w->inner_size = size;
  w->outer_size.reset();
  return {};
}

Result<void> FakeApp::set_position(const std::string& label, LogicalPosition position) {
  RUZO_FAKE_WINDOW_OP("set_position", label, position_args("Logical", position.x, position.y))
  w->position = to_physical(position, scale_of_locked(*w));
  return {};
}

Result<void> FakeApp::set_position(const std::string& label, PhysicalPosition position) {
  RUZO_FAKE_WINDOW_OP("set_position", label, position_args("Physical", position.x, position.y))
  w->position = position;
  return {};
}

Result<void> FakeApp::set_ignore_cursor_events(const std::string& label, bool ignore) {
  RUZO_FAKE_WINDOW_OP("set_ignore_cursor_events", label, (nlohmann::json{{"ignore", ignore}}))
  w->ignore_cursor_events = ignore;
  return {};
}

Result<void> FakeApp::navigate(const std::string& label, const std::string& url) {
  RUZO_FAKE_WINDOW_OP("navigate", label, (nlohmann::json{{"url", url}}))
  // The kind the window was made for, as the home address it keeps tells.
  auto resolved = resolve_navigation(page_kind_of(w->url), url);
  if (!resolved) return ruzo::fail(resolved.error());
  w->url = resolved->url;
  return {};
}

Result<void> FakeApp::start_dragging(const std::string& label) {
  RUZO_FAKE_WINDOW_OP("start_dragging", label, nullptr)
  return {};
}

Result<void> FakeApp::eval_script(const std::string& label, const std::string& script) {
  RUZO_FAKE_WINDOW_OP("eval_script", label, (nlohmann::json{{"script", script}}))
  (void)w;
  return {};
}

// The check sits in its own block so the lock is released before close_now, which takes it again
// and may call the close handler. Success is returned even when the handler prevents the close.
Result<void> FakeApp::close(const std::string& label) {
  {
    RUZO_FAKE_WINDOW_OP("close", label, nullptr)
    (void)w;
  }
  close_now(label);
  return {};
}

// Removes the window without consulting the close handler.
Result<void> FakeApp::destroy(const std::string& label) {
  RUZO_FAKE_WINDOW_OP("destroy", label, nullptr)
  (void)w;
  m_windows.erase(label);
  std::erase(m_order, label);
  m_loaded_pages.erase(label);
  release_load_waiters(label);
  return {};
}

// ---- App: queries ------------------------------------------------------------------

Result<PhysicalPosition> FakeApp::outer_position(const std::string& label) {
  // Outer and inner position are the same point; no frame is modeled.
  RUZO_FAKE_WINDOW_OP("outer_position", label, nullptr)
  return w->position;
}

Result<PhysicalPosition> FakeApp::inner_position(const std::string& label) {
  RUZO_FAKE_WINDOW_OP("inner_position", label, nullptr)
  return w->position;
}

Result<PhysicalSize> FakeApp::outer_size(const std::string& label) {
  // The size given to set_outer_size, otherwise the inner size.
  RUZO_FAKE_WINDOW_OP("outer_size", label, nullptr)
  return w->outer_size.value_or(w->inner_size);
}

Result<PhysicalSize> FakeApp::inner_size(const std::string& label) {
  RUZO_FAKE_WINDOW_OP("inner_size", label, nullptr)
  return w->inner_size;
}

Result<double> FakeApp::scale_factor(const std::string& label) {
  RUZO_FAKE_WINDOW_OP("scale_factor", label, nullptr)
  return scale_of_locked(*w);
}

Result<std::string> FakeApp::home_url(const std::string& label) {
  RUZO_FAKE_WINDOW_OP("home_url", label, nullptr)
  return w->url;
}

Result<bool> FakeApp::is_visible(const std::string& label) {
  RUZO_FAKE_WINDOW_OP("is_visible", label, nullptr)
  return w->visible;
}

Result<bool> FakeApp::is_focused(const std::string& label) {
  RUZO_FAKE_WINDOW_OP("is_focused", label, nullptr)
  return w->focused;
}

std::optional<std::string> FakeApp::own_page_at_point(std::int64_t x, std::int64_t y,
                                                      std::chrono::milliseconds) {
  std::lock_guard lock(m_mutex);
  // A scripted failure makes the lookup answer nullopt rather than an error; only exact points
  // registered with set_page_at_point match.
  if (record_locked("own_page_at_point", "", {{"x", x}, {"y", y}})) return std::nullopt;
  const auto found = m_page_points.find({x, y});
  if (found == m_page_points.end()) return std::nullopt;
  return found->second;
}

// Not logged and cannot be made to fail; nullopt until a test sets a size.
std::optional<PhysicalSize> FakeApp::screen_size() {
  std::lock_guard lock(m_mutex);
  return m_screen_size;
}

std::optional<std::string> FakeApp::own_page_of_window(std::uint64_t x_window) {
  std::lock_guard lock(m_mutex);
  if (record_locked("own_page_of_window", "", {{"x_window", x_window}})) return std::nullopt;
  const auto found = m_page_windows.find(x_window);
  if (found == m_page_windows.end()) return std::nullopt;
  return found->second;
}

Result<std::optional<Monitor>> FakeApp::current_monitor(const std::string& label) {
  RUZO_FAKE_WINDOW_OP("current_monitor", label, nullptr)
  if (!w->monitor || *w->monitor >= m_monitors.size()) return std::optional<Monitor>{};
  return std::optional<Monitor>{m_monitors[*w->monitor]};
}

#undef RUZO_FAKE_WINDOW_OP

Result<std::optional<Monitor>> FakeApp::primary_monitor() {
  std::lock_guard lock(m_mutex);
  if (auto f = record_locked("primary_monitor", "", nullptr)) return ruzo::fail(*f);
  if (!m_primary) return std::optional<Monitor>{};
  // set_monitors drops a primary index outside the list, so this index is in range.
  return std::optional<Monitor>{m_monitors[*m_primary]};
}

Result<std::vector<Monitor>> FakeApp::available_monitors() {
  std::lock_guard lock(m_mutex);
  if (auto f = record_locked("available_monitors", "", nullptr)) return ruzo::fail(*f);
  return m_monitors;
}

// ---- App: events, dialogs, tray ----------------------------------------------------

Result<void> FakeApp::emit_all(const std::string& name, const nlohmann::json& payload) {
  std::lock_guard lock(m_mutex);
  if (auto f = record_locked("emit_all", "", {{"event", name}, {"payload", payload}}))
    return ruzo::fail(*f);
  if (!is_valid_event_name(name)) return ruzo::fail(kInvalidEventName);
  // Recorded as an event only after the name validates; a target of nullopt marks an emit to all
  // windows.
  m_events.push_back({std::nullopt, name, payload});
  return {};
}

Result<void> FakeApp::emit_to(const std::string& label, const std::string& name,
                              const nlohmann::json& payload) {
  std::lock_guard lock(m_mutex);
  if (auto f = record_locked("emit_to", label, {{"event", name}, {"payload", payload}}))
    return ruzo::fail(*f);
  if (!is_valid_event_name(name)) return ruzo::fail(kInvalidEventName);
  m_events.push_back({label, name, payload});
  return {};
}

Result<DialogAnswer> FakeApp::open_dialog(const OpenDialogOptions& options) {
  std::lock_guard lock(m_mutex);
  if (auto f = record_locked("open_dialog", "", dialog_args(options))) return ruzo::fail(*f);
  m_dialogs.push_back(options);
  // The options are recorded even when no answer is queued and the default empty answer is
  // returned.
  if (m_dialog_answers.empty()) return DialogAnswer{};
  auto answer = std::move(m_dialog_answers.front());
  m_dialog_answers.pop_front();
  return answer;
}

Result<void> FakeApp::set_tray(const TrayOptions& options,
                               std::function<void(const std::string&)> on_item,
                               std::function<void()> on_activate) {
  std::lock_guard lock(m_mutex);
  nlohmann::json items = nlohmann::json::array();
  for (const auto& i : options.items) {
    items.push_back(
        {{"id", i.id}, {"text", i.text}, {"enabled", i.enabled}, {"separator", i.separator}});
  }
  if (auto f = record_locked("set_tray", "", {{"tooltip", options.tooltip}, {"items", items}})) {
    return ruzo::fail(*f);
  }
  // Replaces the tray and both handlers; user_choose_tray_item and user_activate_tray call these
  // handlers.
  m_tray = options;
  m_on_tray_item = std::move(on_item);
  m_on_tray_activate = std::move(on_activate);
  return {};
}

Result<void> FakeApp::set_tray_item_enabled(const std::string& id, bool enabled) {
  std::lock_guard lock(m_mutex);
  if (auto f = record_locked("set_tray_item_enabled", "", {{"id", id}, {"enabled", enabled}})) {
    return ruzo::fail(*f);
  }
  // Fails before set_tray and after exit, since exit drops the tray.
  if (!m_tray) return ruzo::fail("tray not built");
  for (auto& item : m_tray->items) {
    if (!item.separator && item.id == id) {
      item.enabled = enabled;
      return {};
    }
  }
  return ruzo::fail("tray item not found: " + id);
}

bool FakeApp::has_default_icon() const {
  std::lock_guard lock(m_mutex);
  return m_has_default_icon;
}

}  // namespace ruzo::desktop
