/*
 * Builds the App over GTK: make_gtk_app prefers the X11 backend, initialises GTK and fails without
 * a display, then constructs GtkApp. Each request finds its window in the registry on the loop and
 * hands it to GtkWindows, GtkEvents, GtkDialogs or GtkTray; a label that is not registered fails
 * with kWindowNotFound. Questions whose answer comes later (dialogs, frame hit tests, key counts)
 * post a task to the loop and wait off it on a promise or condition variable, with a time limit
 * where one is given. The shared flag m_exiting is set once by exit_now or by the end of run; from
 * then on close handlers are not asked and dialogs answer kLoopStopped.
 */
#include "desktop/gtk/gtk_app.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/console.h"
#include "desktop/bridge.h"
#include "desktop/gtk/gtk_automation.h"
#include "desktop/gtk/gtk_dialogs.h"
#include "desktop/gtk/gtk_events.h"
#include "desktop/gtk/gtk_schemes.h"
#include "desktop/gtk/gtk_tray.h"
#include "desktop/gtk/gtk_web_context.h"
#include "desktop/gtk/gtk_windows.h"
#include "desktop/gtk/post_queue.h"
#include "desktop/gtk/window_registry.h"
#include "desktop/gtk/x11_compat.h"

namespace ruzo::desktop {
namespace {

// The App over GTK and WebKitGTK: the event loop and its handlers, and
// forwards to the parts that own each concern (windows, schemes, events,
// dialogs, tray, automation). Methods marked "Any thread." in App bring the
// call onto the loop here (`call`, `post`) before the parts see it; the
// parts themselves run on the event-loop thread only.
class GtkApp final : public App {
 public:
  // Members are built in declaration order, which this list follows: m_bridge needs m_workers,
  // m_windows needs m_registry and m_web, m_events needs m_queue and m_bridge. A config without
  // workers gets a fresh GrowingThreadPool. m_thread records the constructing thread, and
  // is_event_thread compares against it, so run belongs on this same thread.
  explicit GtkApp(AppConfig config)
      : m_config(std::move(config)),
        m_workers(m_config.workers ? m_config.workers : std::make_shared<GrowingThreadPool>()),
        m_queue(PostQueue::create()),
        m_bridge(*this, m_config.permissions, m_workers),
        m_web(m_config),
        m_windows(m_registry, m_web, m_config.default_icon_png, window_callbacks()),
        m_events(*m_queue, m_registry, m_bridge),
        m_schemes(m_config, m_registry, m_bridge, m_queue, m_workers,
                  [this] { return m_events.waiting(); }),
        m_tray(m_config.identifier, m_config.data_dir, m_config.default_icon_png),
        m_automation(m_config.product_name, m_config.version, [this] { return first_view(); }),
        m_thread(std::this_thread::get_id()) {
    // The scheme handlers go onto the shared web context while the constructor runs, before any
    // window can be created.
    m_schemes.register_on(m_web.context());
    // Automation is switched on only when the config asks for it.
    if (m_config.automation) m_automation.enable(m_web.context());
  }

  // Closing the payload budget first lets a socket reader blocked in emit_all_many return; the
  // queue is then stopped and what it still holds is run.
  ~GtkApp() override {
    m_bridge.payload_budget().close();
    m_queue->stop_and_flush();
  }

  // ---- Loop --------------------------------------------------------------

  int run(std::function<void()> on_ready) override {
    // Kept in a member so the posted task captures only `this`.
    m_on_ready = std::move(on_ready);
    // This task runs once the loop starts pumping the queue; an exit posted earlier is queued
    // ahead of it and sets m_exiting, so on_ready is skipped.
    m_queue->post([this] {
      create_declared_windows();
      if (m_on_ready && !m_exiting) m_on_ready();
    });
    // Blocks until exit_now calls gtk_main_quit.
    gtk_main();
    // Whatever is still queued runs once more, with the windows gone, so
    // nobody waits forever on an answer; no page will fetch a payload again,
    // so the socket reader no longer waits for one.
    m_bridge.payload_budget().close();
    // Set here too for a loop that ended without exit_now, so the flushed tasks see a stopping
    // app: open_dialog answers kLoopStopped and ask_close closes without asking.
    m_exiting = true;
    // Pending dialogs are answered before their parent windows are destroyed.
    m_dialogs.cancel_all(kLoopStopped);
    m_windows.destroy_all();
    m_tray.remove();
    m_queue->stop_and_flush();
    // A loop that ended without an exit request returns 0.
    return m_exit_code.value_or(0);
  }

  // exit_now ignores every request after the first, so the first code given wins.
  void exit(int code) override {
    // Before `run` the request waits in the queue and ends the loop as soon
    // as it starts; after the loop there is nothing left to end.
    (void)m_queue->post([this, code] { exit_now(code); });
  }

  // A false answer means the queue took nothing; open_dialog and the page questions below treat
  // that as a stopped loop.
  bool post(std::function<void()> fn) override { return m_queue->post(std::move(fn)); }

  bool is_event_thread() const override { return std::this_thread::get_id() == m_thread; }

  // The waiter is shared by the label's list and a timer for `limit`; whichever reaches it first
  // runs fn, and LoadWaiter::run makes the other a no-op. Example: settle 200 ms, limit 5 s, first
  // load over after 1 s: fn runs at about 1.2 s; with no load at all, at 5 s.
  void after_page_loaded(const std::string& label, std::chrono::milliseconds settle,
                         std::chrono::milliseconds limit, std::function<void()> fn) override {
    auto waiter = std::make_shared<LoadWaiter>(std::move(fn), settle);
    (void)m_queue->post([this, label, limit, waiter] {
      WindowEntry* w = m_registry.find(label);
      // A window that is gone, or whose page has already loaded, runs fn at once, without the
      // settle time.
      if (!w || w->loaded) {
        waiter->run();
        return;
      }
      m_load_waiters[label].push_back(waiter);
      LoadWaiter::run_after(limit, waiter);
    });
  }

  void set_command_handler(CommandHandler handler) override {
    m_bridge.set_command_handler(std::move(handler));
  }
  void set_close_handler(std::function<CloseAction(const std::string&)> handler) override {
    m_close_handler = std::move(handler);
  }
  void set_exit_handler(std::function<void()> handler) override {
    m_exit_handler = std::move(handler);
  }

  // ---- Windows -------------------------------------------------------------

  Result<void> create_window(const std::string& label, const WindowOptions& options) override {
    // The creation runs on the loop and its result is passed back.
    return call([&] { return m_windows.create(label, options); });
  }
  bool exists(const std::string& label) override {
    // A call that fails counts as a window that does not exist.
    auto r = call([&] { return m_registry.find(label) != nullptr; });
    return r && *r;
  }
  std::vector<std::string> labels() override {
    // A call that fails gives an empty list.
    auto r = call([&] { return m_registry.labels(); });
    return r ? *r : std::vector<std::string>{};
  }
  Result<void> show(const std::string& label) override {
    return on_window(label, [&](WindowEntry& w) { m_windows.show(w); });
  }
  Result<void> hide(const std::string& label) override {
    return on_window(label, [&](WindowEntry& w) { m_windows.hide(w); });
  }
  Result<void> set_focus(const std::string& label) override {
    return on_window(label, [&](WindowEntry& w) { m_windows.focus(w); });
  }
  Result<void> set_always_on_top(const std::string& label, bool on) override {
    return on_window(label, [&](WindowEntry& w) { m_windows.set_keep_above(w, on); });
  }
  // Both windows must exist; a missing `below` also reports kWindowNotFound.
  Result<void> keep_above(const std::string& label, const std::string& below) override {
    return with_window(label, [&](WindowEntry& w) -> Result<void> {
      WindowEntry* under = m_registry.find(below);
      if (!under) return fail(kWindowNotFound);
      m_windows.keep_above(w, *under);
      return {};
    });
  }
  Result<void> set_size(const std::string& label, LogicalSize size) override {
    return on_window(label, [&](WindowEntry& w) { m_windows.resize(w, size); });
  }
  Result<void> set_size(const std::string& label, PhysicalSize size) override {
    return on_window(label, [&](WindowEntry& w) { m_windows.resize(w, size); });
  }
  Result<void> set_position(const std::string& label, LogicalPosition p) override {
    return on_window(label, [&](WindowEntry& w) { m_windows.move(w, p); });
  }
  Result<void> set_position(const std::string& label, PhysicalPosition p) override {
    return on_window(label, [&](WindowEntry& w) { m_windows.move(w, p); });
  }
  Result<void> set_ignore_cursor_events(const std::string& label, bool ignore) override {
    return on_window(label, [&](WindowEntry& w) { m_windows.set_click_through(w, ignore); });
  }
  Result<void> close(const std::string& label) override {
    return on_window(label, [&](WindowEntry& w) { m_windows.close(w); });
  }
  Result<void> destroy(const std::string& label) override {
    return on_window(label, [&](WindowEntry& w) { m_windows.destroy(w); });
  }
  Result<void> navigate(const std::string& label, const std::string& url) override {
    return with_window(label, [&](WindowEntry& w) -> Result<void> {
      // The address is resolved for the window's page kind first; one that is refused returns its
      // error and the window is not navigated.
      auto resolved = resolve_navigation(w.kind, url);
      if (!resolved) return fail(resolved.error());
      m_windows.navigate(w, *resolved);
      return {};
    });
  }
  // Unlike on_window, the script's own result passes through.
  Result<void> eval_script(const std::string& label, const std::string& script) override {
    return with_window(label, [&](WindowEntry& w) { return m_windows.eval_script(w, script); });
  }
  Result<void> start_dragging(const std::string& label) override {
    return on_window(label, [&](WindowEntry& w) { m_windows.start_dragging(w); });
  }

  // ---- Keys reaching our pages ----------------------------------------------------

  std::optional<std::string> focused_own_page() override {
    // The first focused Local window in registry order; windows of other page kinds never count.
    auto label = call([&]() -> std::optional<std::string> {
      for (auto& [label, w] : m_registry.entries()) {
        if (w->kind == PageKind::Local && m_windows.is_focused(*w)) return label;
      }
      return std::nullopt;
    });
    // A failed call and no focused page both come out as nothing.
    if (!label) return std::nullopt;
    return *label;
  }

  std::optional<std::string> own_page_of_window(std::uint64_t x_window) override {
    auto label = call([&]() -> std::optional<std::string> {
      for (auto& [label, w] : m_registry.entries()) {
        // Only Local windows are matched against the display's window id.
        if (w->kind == PageKind::Local && compat::holds_x_window(w->window, x_window)) {
          return label;
        }
      }
      return std::nullopt;
    });
    if (!label) return std::nullopt;
    return *label;
  }

  std::optional<std::string> own_menu_holding_keyboard() override {
    if (is_event_thread()) return std::nullopt;
    // Answers nothing when no widget holds the toolkit grab or the keyboard is not grabbed, an
    // empty string when the grab belongs to a window not in the registry, and the label of ours
    // otherwise.
    auto held = call([&]() -> std::optional<std::string> {
      // A menu or popup of ours that opens takes the toolkit's grab and,
      // on the display, the keyboard; a modal window takes only the
      // former, and keys still reach it as they would anyway.
      GtkWidget* grab = gtk_grab_get_current();
      GdkDisplay* display = gdk_display_get_default();
      GdkSeat* seat = display == nullptr ? nullptr : gdk_display_get_default_seat(display);
      GdkDevice* keyboard = seat == nullptr ? nullptr : gdk_seat_get_keyboard(seat);
      if (grab == nullptr || keyboard == nullptr ||
          !gdk_display_device_is_grabbed(display, keyboard)) {
        return std::nullopt;
      }
      // A menu or popover is traced to the widget it hangs from, so a menu opened from one of our
      // windows maps to that window's toplevel.
      GtkWidget* over = grab;
      if (GTK_IS_MENU(grab) && gtk_menu_get_attach_widget(GTK_MENU(grab)) != nullptr) {
        over = gtk_menu_get_attach_widget(GTK_MENU(grab));
      } else if (GTK_IS_POPOVER(grab) && gtk_popover_get_relative_to(GTK_POPOVER(grab))) {
        over = gtk_popover_get_relative_to(GTK_POPOVER(grab));
      }
      GtkWidget* top = gtk_widget_get_toplevel(over);
      for (auto& [label, w] : m_registry.entries()) {
        if (w->window == top) return label;
      }
      // The empty label tells "held by something not ours" apart from "not held".
      return std::string();
    });
    if (!held) return std::nullopt;
    return *held;
  }

  std::optional<PhysicalSize> screen_size() override {
    // The size is read from the display on the calling thread, not through the loop; on the loop
    // thread nothing is answered.
    if (is_event_thread()) return std::nullopt;
    const std::optional<std::pair<int, int>> size = compat::x_screen_size();
    if (!size) return std::nullopt;
    return PhysicalSize{static_cast<std::uint32_t>(size->first),
                        static_cast<std::uint32_t>(size->second)};
  }

  std::optional<std::string> own_page_at_point(std::int64_t x, std::int64_t y,
                                               std::chrono::milliseconds limit) override {
    if (is_event_thread()) return std::nullopt;
    // The display is asked on this thread for the window under the point; nothing there gives
    // nothing.
    const std::optional<compat::XWindowPoint> at = compat::x_window_at(x, y);
    if (!at) return std::nullopt;
    // The window is looked up at once on the loop; the page's answer on a
    // frame comes later, and is waited for here, off the loop.
    struct Look {
      // `looked`: the loop's search is done; `label`: the Local window holding that display
      // window; `answered`: the frame question is settled or was not needed; `on_frame`: the page
      // said the point lies on a frame.
      std::mutex mutex;
      std::condition_variable changed;
      bool looked = false;
      std::optional<std::string> label;
      bool answered = false;
      bool on_frame = false;
    };
    auto look = std::make_shared<Look>();
    // Every write to Look goes through here, under its mutex, with waiters woken after the unlock.
    const auto settle = [look](auto&& change) {
      {
        std::lock_guard lock(look->mutex);
        change(*look);
      }
      look->changed.notify_all();
    };
    // The task holds the Look through `settle`, so an answer that comes after the wait gave up
    // still writes into a live object.
    const bool asked = post([this, at = *at, settle] {
      WindowEntry* entry = nullptr;
      for (auto& [label, w] : m_registry.entries()) {
        if (w->kind == PageKind::Local && compat::holds_x_window(w->window, at.window)) {
          entry = w.get();
          break;
        }
      }
      settle([&](Look& l) {
        l.looked = true;
        if (entry != nullptr) l.label = entry->label;
      });
      // No window of ours: `looked` with no label already ends the wait.
      if (entry == nullptr) return;
      // The display point is converted into the view's coordinates; a point outside the view is
      // settled without asking the page.
      const auto in_view = compat::point_in_widget(GTK_WIDGET(entry->view), at);
      if (!in_view) {
        settle([](Look& l) { l.answered = true; });
        return;
      }
      m_windows.ask_frame_at(*entry, in_view->first, in_view->second,
                             [settle](std::optional<bool> on_frame) {
                               settle([&](Look& l) {
                                 l.answered = true;
                                 // No answer from the page counts as not on a frame.
                                 l.on_frame = on_frame.value_or(false);
                               });
                             });
    });
    // A queue that refuses the task gives nothing at once.
    if (!asked) return std::nullopt;
    std::unique_lock lock(look->mutex);
    // The wait ends when the search is done and there is either no label or an answer. Example:
    // the page stays silent past `limit`, so the label is set, on_frame is false, and the label is
    // returned.
    look->changed.wait_for(lock, limit,
                           [&] { return look->looked && (!look->label || look->answered); });
    // A page too busy to answer in time is taken at its top frame.
    if (!look->label || look->on_frame) return std::nullopt;
    return look->label;
  }

  std::optional<PageKeys> page_key_count(const std::string& label,
                                         std::chrono::milliseconds limit) override {
    // The answer comes from the web process; the loop only starts the
    // question, and the waiting is done here, off the loop.
    if (is_event_thread()) return std::nullopt;
    // The promise is shared so an answer arriving after the wait gave up still has a live target.
    auto answer = std::make_shared<std::promise<std::optional<PageKeys>>>();
    auto future = answer->get_future();
    const bool asked = post([this, label, answer] {
      WindowEntry* w = m_registry.find(label);
      // A missing window answers nothing right away rather than letting the wait run to its limit.
      if (w == nullptr) {
        answer->set_value(std::nullopt);
        return;
      }
      m_windows.count_keys(*w,
                           [answer](std::optional<PageKeys> count) { answer->set_value(count); });
    });
    // A refused task or a timeout gives nothing; get is called only once the value is ready.
    if (!asked || future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // ---- Queries -----------------------------------------------------------------

  Result<PhysicalPosition> outer_position(const std::string& label) override {
    return query(label, [&](WindowEntry& w) { return m_windows.outer_position(w); });
  }
  Result<PhysicalPosition> inner_position(const std::string& label) override {
    return query(label, [&](WindowEntry& w) { return m_windows.inner_position(w); });
  }
  Result<PhysicalSize> outer_size(const std::string& label) override {
    return query(label, [&](WindowEntry& w) { return m_windows.outer_size(w); });
  }
  Result<PhysicalSize> inner_size(const std::string& label) override {
    return query(label, [&](WindowEntry& w) { return m_windows.inner_size(w); });
  }
  Result<double> scale_factor(const std::string& label) override {
    return query(label, [&](WindowEntry& w) { return m_windows.scale_of(w); });
  }
  Result<bool> is_visible(const std::string& label) override {
    return query(label, [&](WindowEntry& w) { return m_windows.is_visible(w); });
  }
  Result<std::string> home_url(const std::string& label) override {
    // The home address stored in the registry entry, not the page's current address.
    return query(label, [&](WindowEntry& w) { return w.home_url; });
  }
  Result<bool> is_focused(const std::string& label) override {
    return query(label, [&](WindowEntry& w) { return m_windows.is_focused(w); });
  }
  Result<std::optional<Monitor>> current_monitor(const std::string& label) override {
    // A window entry asks for that window's monitor; the null entry below asks for the primary
    // one.
    return with_window(label, [](WindowEntry& w) { return GtkWindows::monitor(&w); });
  }
  Result<std::optional<Monitor>> primary_monitor() override {
    return call([] { return GtkWindows::monitor(nullptr); });
  }
  Result<std::vector<Monitor>> available_monitors() override {
    return call([] { return GtkWindows::available_monitors(); });
  }

  // ---- Events, dialogs, tray ----------------------------------------------------

  Result<void> emit_all(const std::string& name, const nlohmann::json& payload) override {
    // Handed to m_events as is, which was built with the post queue; there is no call here.
    return m_events.emit(std::nullopt, name, payload);
  }
  Result<void> emit_to(const std::string& label, const std::string& name,
                       const nlohmann::json& payload) override {
    return m_events.emit(label, name, payload);
  }
  void emit_all_many(std::vector<EventItem> events, std::stop_token stop) override {
    // The socket reader waits here while the pages hold too many payload
    // bytes they have not fetched yet: the daemon's writes wait in the
    // socket instead of a live page's data being dropped. The loop itself
    // never waits; once it has ended, what comes is dropped.
    if (!is_event_thread() && !m_bridge.payload_budget().wait_for_room(stop)) return;
    // On the loop thread there is no waiting: the batch goes on at once.
    m_events.emit_many(std::move(events));
  }

  Result<DialogAnswer> open_dialog(const OpenDialogOptions& options) override {
    // Waiting for the future here would block the only thread that could answer it.
    if (is_event_thread()) return fail("the open dialog cannot wait on the event-loop thread");
    // The dialog task and this thread share the promise; GtkDialogs sets its value.
    auto promise = std::make_shared<GtkDialogs::Promise>();
    auto future = promise->get_future();
    bool queued = post([this, options, promise] {
      if (m_exiting) {
        // set_value throws future_error on a promise already satisfied; that is swallowed here.
        try {
          promise->set_value(fail(kLoopStopped));
        } catch (const std::future_error&) {
        }
        return;
      }
      m_dialogs.show(options, promise);
    });
    // The task was never queued, so no answer will come.
    if (!queued) return fail(kLoopStopped);
    try {
      return future.get();
    } catch (const std::future_error&) {
      return fail(kLoopStopped);
    }
  }

  Result<void> set_tray(const TrayOptions& options, std::function<void(const std::string&)> on_item,
                        std::function<void()> on_activate) override {
    // The icon is written on the calling thread before the loop is involved; a write that fails
    // returns its error and leaves the tray as it was.
    auto icon = m_tray.write_icon(options);
    if (!icon) return fail(icon.error());
    return call([&] { m_tray.build(options, *icon, std::move(on_item), std::move(on_activate)); });
  }
  Result<void> set_tray_item_enabled(const std::string& id, bool enabled) override {
    return call([&] { return m_tray.set_item_enabled(id, enabled); });
  }
  // Read from the config alone, so it needs no loop.
  bool has_default_icon() const override { return !m_config.default_icon_png.empty(); }

 private:
  // Runs `fn` on the window `label` on the loop; a missing window fails.
  template <class F>
  std::invoke_result_t<F&, WindowEntry&> with_window(const std::string& label, F&& fn) {
    using R = std::invoke_result_t<F&, WindowEntry&>;
    // Lookup and use happen in one task on the loop, so the entry cannot be removed between them.
    // R must accept what fail returns.
    return call([&]() -> R {
      WindowEntry* w = m_registry.find(label);
      if (!w) return fail(kWindowNotFound);
      return fn(*w);
    });
  }
  // A request that cannot fail once the window is found.
  template <class F>
  Result<void> on_window(const std::string& label, F&& fn) {
    // Wraps a void step as a Result that succeeds whenever the window exists.
    return with_window(label, [&](WindowEntry& w) -> Result<void> {
      fn(w);
      return {};
    });
  }
  // A query of a window that exists.
  template <class F>
  Result<std::invoke_result_t<F&, WindowEntry&>> query(const std::string& label, F&& fn) {
    using T = std::invoke_result_t<F&, WindowEntry&>;
    // The plain value of `fn` is wrapped as Result<T>, so a missing window surfaces as the error.
    return with_window(label, [&](WindowEntry& w) -> Result<T> { return fn(w); });
  }

  // Called while the members are still being built (m_events comes after m_windows); the lambdas
  // only capture `this` and reach m_bridge and m_events when invoked later.
  WindowCallbacks window_callbacks() {
    return WindowCallbacks{
        .ask_close = [this](const std::string& label) { return ask_close(label); },
        .emit_to = [this](const std::string& label, const std::string& event,
                          const nlohmann::json& payload) { (void)emit_to(label, event, payload); },
        .listens = [this](const std::string& label,
                          const std::string& event) { return m_bridge.listens(label, event); },
        .page_replaced =
            [this](const std::string& label) {
              // A replaced page starts with fresh bridge state, and events held for the old page
              // are dropped rather than delivered to the new one.
              m_bridge.reset_page(label);
              m_events.drop_held(label);
            },
        .first_load_over = [this](const std::string& label) { first_load_over(label); },
        .exiting = [this] { return m_exiting; },
        // What was held for the page goes out now, not with the next event.
        .answering_again = [this](const std::string&) { m_events.flush(); },
    };
  }

  // What waits for a window's first page load: runs once, from whichever
  // of its timers comes first.
  struct LoadWaiter {
    // fn is emptied by its first run; settle is the delay used once the load is over.
    LoadWaiter(std::function<void()> fn, std::chrono::milliseconds settle)
        : fn(std::move(fn)), settle(settle) {}
    std::function<void()> fn;
    std::chrono::milliseconds settle;

    // fn is moved out and then set to null explicitly, since a moved-from std::function is left
    // unspecified; a second or re-entrant run finds nothing to call.
    void run() {
      std::function<void()> once = std::move(fn);
      fn = nullptr;
      if (once) once();
    }
    // The timer owns a heap copy of the shared pointer, deleted by the destroy callback when the
    // source goes; returning G_SOURCE_REMOVE fires it once, and negative delays become 0.
    static void run_after(std::chrono::milliseconds delay, const std::shared_ptr<LoadWaiter>& w) {
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(0, delay.count())),
          [](gpointer p) -> gboolean {
            (*static_cast<std::shared_ptr<LoadWaiter>*>(p))->run();
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<LoadWaiter>(w),
          [](gpointer p) { delete static_cast<std::shared_ptr<LoadWaiter>*>(p); });
    }
  };

  // The label's list leaves the map before the timers start, so a later load finds nothing; each
  // waiter gets its own settle time, and those already run by their limit do nothing.
  void first_load_over(const std::string& label) {
    auto found = m_load_waiters.find(label);
    if (found == m_load_waiters.end()) return;
    std::vector<std::shared_ptr<LoadWaiter>> waiters = std::move(found->second);
    m_load_waiters.erase(found);
    for (const auto& waiter : waiters) LoadWaiter::run_after(waiter->settle, waiter);
  }

  // A window that cannot be made is logged and the rest are still created.
  void create_declared_windows() {
    for (const auto& [label, options] : m_config.windows) {
      if (m_registry.find(label)) continue;  // made early for an automation session
      if (auto r = m_windows.create(label, options); !r) {
        program_console_line("window " + label + ": " + r.error());
      }
    }
  }

  // The driver's first browsing context is our program window (entry when
  // it exists). A driver that came before the loop was ready gets the
  // declared windows made now instead of a moment later.
  WebKitWebView* first_view() {
    // The window labelled "entry" is preferred, then any Local view.
    if (WindowEntry* entry = m_registry.find("entry")) return entry->view;
    if (WebKitWebView* view = m_registry.any_local_view()) return view;
    for (const auto& [label, options] : m_config.windows) {
      // Creation failures are ignored here; what could be made is looked up again.
      if (!m_registry.find(label)) (void)m_windows.create(label, options);
    }
    return m_registry.any_local_view();
  }

  // No handler or an exiting app closes. Only std::exception is caught; a handler that throws it
  // is logged and the window closes.
  CloseAction ask_close(const std::string& label) {
    if (!m_close_handler || m_exiting) return CloseAction::Close;
    try {
      return m_close_handler(label);
    } catch (const std::exception& e) {
      program_console_line(std::string("close handler failed: ") + e.what());
      return CloseAction::Close;
    }
  }

  // Runs at most once: the first call sets m_exiting, later calls return at once. The exit handler
  // runs before windows hide; if it throws, the error is logged and the exit goes on.
  void exit_now(int code) {
    if (m_exiting) return;
    m_exiting = true;
    m_exit_code = code;
    if (m_exit_handler) {
      try {
        m_exit_handler();
      } catch (const std::exception& e) {
        program_console_line(std::string("exit handler failed: ") + e.what());
      }
    }
    m_windows.hide_all();
    m_tray.remove();
    gtk_main_quit();
  }

  AppConfig m_config;
  std::shared_ptr<ThreadExecutor> m_workers;
  std::shared_ptr<PostQueue> m_queue;
  Bridge m_bridge;
  GtkWebContext m_web;
  WindowRegistry m_registry;
  GtkWindows m_windows;
  GtkEvents m_events;
  GtkSchemes m_schemes;
  GtkDialogs m_dialogs;
  GtkTray m_tray;
  GtkAutomation m_automation;
  std::thread::id m_thread;

  std::function<void()> m_on_ready;
  // By window label: what waits for that window's first page load.
  std::map<std::string, std::vector<std::shared_ptr<LoadWaiter>>> m_load_waiters;
  std::function<CloseAction(const std::string&)> m_close_handler;
  std::function<void()> m_exit_handler;
  std::optional<int> m_exit_code;
  // Never cleared once set.
  bool m_exiting = false;
};

}  // namespace

// The backend preference must come before gtk_init_check, which picks GTK's display backend.
Result<std::unique_ptr<App>> make_gtk_app(AppConfig config) {
  compat::prefer_x11_backend();
  if (!gtk_init_check(nullptr, nullptr)) return fail(NO_DISPLAY_TEXT);
  return std::unique_ptr<App>(new GtkApp(std::move(config)));
}

}  // namespace ruzo::desktop
