#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "desktop/types.h"

namespace ruzo::desktop {

// A program command coming from one of our pages: name, JSON arguments, the
// label of the window that sent it (taken from the web view, never from the
// page) and a reply that must be called exactly once, from any thread.
// Records keep their declared field order on the way to the page, so the
// reply carries an ordered JSON value; a daemon's reply passed on travels as
// its own text inside it (verbatim_json) and goes out as written.
using Reply = std::function<void(Result<nlohmann::ordered_json>)>;
using CommandHandler = std::function<void(std::string name, nlohmann::json args,
                                          std::string window_label, Reply reply)>;

// The web-view application: windows by label, their requests and queries,
// events to pages, dialogs, tray and the event loop. One GTK implementation
// (desktop/gtk) and one recording fake (desktop/fake_app.h) exist.
//
// Threads: methods marked "Any thread." marshal to the event-loop thread
// themselves: on that thread they act inline, elsewhere they wait for the
// event loop's answer (which never blocks on anything, so the wait is
// short). After the loop has ended they fail with kLoopStopped.
class App {
 public:
  static constexpr const char* kLoopStopped = "event loop is not running";
  static constexpr const char* kWindowNotFound = "window not found";

  virtual ~App() = default;

  // ---- Event loop ------------------------------------------------------

  // Runs the event loop until `exit`. When the loop is ready the declared
  // windows are created, then `on_ready` runs. Returns the exit code.
  // Main thread only, once.
  virtual int run(std::function<void()> on_ready) = 0;

  // Asks the loop to end: the exit handler runs on the event-loop thread,
  // then windows are hidden, the tray removed and `run` returns `code`.
  // Any thread.
  virtual void exit(int code) = 0;

  // Queues `fn` to run on the event-loop thread; the queue owns it. False
  // (and `fn` dropped unrun) when the loop has ended. Any thread.
  virtual bool post(std::function<void()> fn) = 0;

  // True on the event-loop thread. Any thread.
  virtual bool is_event_thread() const = 0;

  // Runs `fn` once on the event-loop thread, `settle` after the page of
  // window `label` first finished loading (its first paint follows the
  // load closely), or once `limit` passed without that. Soon when the
  // window does not exist or its page has loaded already; as the window
  // goes when it goes before its page loaded. Without pages to wait for,
  // `fn` runs at once. Any thread.
  virtual void after_page_loaded(const std::string& label, std::chrono::milliseconds settle,
                                 std::chrono::milliseconds limit, std::function<void()> fn) {
    (void)label;
    (void)settle;
    (void)limit;
    fn();
  }

  // Runs `fn` on the event-loop thread and answers its result; inline when
  // already there. Never call it while holding a lock the event loop may
  // need. `Result<T>` results are passed through, other results wrapped.
  // Any thread.
  template <class F>
  auto call(F&& fn);

  // ---- Handlers (set before `run`; they run on the event-loop thread,
  // except the command handler, which runs on the IPC handler's thread and
  // must not block) --------------------------------------------------------

  virtual void set_command_handler(CommandHandler handler) = 0;
  // Asked for every close request (the title bar's button, `close`).
  virtual void set_close_handler(std::function<CloseAction(const std::string& label)> handler) = 0;
  // Runs once on the exit event, before the framework's own clean-up.
  virtual void set_exit_handler(std::function<void()> handler) = 0;

  // ---- Windows (Any thread.) ---------------------------------------------

  // Fails when the label is taken or invalid, or the url is neither our
  // page path nor an http(s) address.
  virtual Result<void> create_window(const std::string& label, const WindowOptions& options) = 0;
  virtual bool exists(const std::string& label) = 0;
  virtual std::vector<std::string> labels() = 0;

  virtual Result<void> show(const std::string& label) = 0;
  virtual Result<void> hide(const std::string& label) = 0;
  virtual Result<void> set_focus(const std::string& label) = 0;
  virtual Result<void> set_always_on_top(const std::string& label, bool on) = 0;
  // Raises `label` above `below` and keeps it there while `below` stays
  // shown, even where the window manager puts `below` in a higher layer
  // (many treat an undecorated window that covers a monitor as full-screen
  // while it has the focus). The tie ends when `below` is hidden or gone.
  virtual Result<void> keep_above(const std::string& label, const std::string& below) = 0;
  virtual Result<void> set_size(const std::string& label, LogicalSize size) = 0;
  virtual Result<void> set_size(const std::string& label, PhysicalSize size) = 0;
  virtual Result<void> set_position(const std::string& label, LogicalPosition position) = 0;
  virtual Result<void> set_position(const std::string& label, PhysicalPosition position) = 0;
  // On: pointer input passes through the window.
  virtual Result<void> set_ignore_cursor_events(const std::string& label, bool ignore) = 0;
  // A close request: the close handler decides whether the window goes.
  virtual Result<void> close(const std::string& label) = 0;
  // Closes without asking the close handler.
  virtual Result<void> destroy(const std::string& label) = 0;
  // Loads `url` in the window and makes it the window's home address. Fails
  // for an address a new window could not show, or one of the other kind
  // than the window was made for (ours stay ours, outside ones outside).
  virtual Result<void> navigate(const std::string& label, const std::string& url) = 0;
  virtual Result<void> start_dragging(const std::string& label) = 0;
  // Runs `script` in the main frame of the page the window shows now,
  // without waiting for its result. Used for outside pages (the portal);
  // our own pages talk through events instead.
  virtual Result<void> eval_script(const std::string& label, const std::string& script) {
    (void)label;
    (void)script;
    return fail("script evaluation is not supported");
  }

  // ---- Keys and clicks reaching our pages -------------------------------------
  //
  // The engine hands a page its key events one at a time, each only once the
  // page has taken the one before, and its mouse button events in a queue of
  // their own: a click made right after typing can reach the page before
  // keys still queued, and keys typed right after a click before the click.
  // These let a caller that typed or clicked wait until the page has had
  // its keys or its click.

  // The label of our window whose page the keyboard types into now (the
  // active window, showing our pages); nothing when no window of ours is
  // active. Any thread.
  virtual std::optional<std::string> focused_own_page() { return std::nullopt; }

  // The label of our window showing our pages to which the display's
  // window `x_window` belongs: the window's own, its web view's, or one
  // inside them; a popup or dialog of its own is another window. Nothing
  // for another program's window, a window of ours showing an outside
  // page, one gone, or a display without such ids. Unlike the active flag,
  // this holds while another client grabs the keyboard. Any thread.
  virtual std::optional<std::string> own_page_of_window(std::uint64_t x_window) {
    (void)x_window;
    return std::nullopt;
  }

  // The label of our window showing our pages that a click at the
  // display's point (x, y) goes to: the display's window there (the
  // topmost that takes pointer input, so a click-through window lets it
  // pass), looked up as own_page_of_window does. Nothing for another
  // program's window, an outside page, a point off the screen, or a
  // display without such ids; nothing either where the page says, within
  // `limit`, that the point lies on a frame inside it (the frame takes the
  // click, where the top frame's count never sees it). A pointer grab is
  // not seen here: the click then goes to the grabbing window instead.
  // Asks the display over a connection of its own and waits for the
  // page's answer off the event loop, so never on the event-loop thread
  // (nothing there). Any other thread.
  virtual std::optional<std::string> own_page_at_point(std::int64_t x, std::int64_t y,
                                                       std::chrono::milliseconds limit) {
    (void)x;
    (void)y;
    (void)limit;
    return std::nullopt;
  }

  // The size of the display's screen in its pixels (the X screen's root
  // window), as the server says it now, so a point the pointer cannot
  // reach is known before anything moves. Nothing on a display that is
  // not X11 or cannot be reached. Asks over a connection of its own, so
  // never on the event-loop thread (nothing there). Any other thread.
  virtual std::optional<PhysicalSize> screen_size() { return std::nullopt; }

  // Whether a menu of this program (a page's context menu, say) holds the
  // keyboard now, as the program's own connection to the display holds a
  // keyboard grab for it: the label of our window the menu was opened
  // over, an empty text where it belongs to none; nothing when no menu of
  // ours holds it. A text typed meanwhile would go to the menu. Any thread
  // but the event loop's (nothing there).
  virtual std::optional<std::string> own_menu_holding_keyboard() { return std::nullopt; }

  // How many key presses, modifier keys aside, the top frame of our page in
  // window `label` has received since it loaded, as a listener of the
  // program's own counts them: in a script world apart from the page's, so
  // the page can neither see nor change the count, and only events the
  // engine made from real input; and whether the page's focus is in a frame
  // inside it (keys then go to that frame, which the top frame never sees:
  // an outside frame's keys cannot be counted). The page is asked without
  // blocking the event loop; the caller waits for its answer at most
  // `limit`, so never on the event-loop thread. Nothing when the window is
  // gone, shows no page of ours, or the answer did not come in time. The
  // answer also holds the mouse buttons the page has taken, counted the
  // same way, which load of the window's page answered, and what the page
  // of the load before had taken as it went (PageKeys).
  virtual std::optional<PageKeys> page_key_count(const std::string& label,
                                                 std::chrono::milliseconds limit) {
    (void)label;
    (void)limit;
    return std::nullopt;
  }

  // ---- Queries (Any thread.) ----------------------------------------------

  virtual Result<PhysicalPosition> outer_position(const std::string& label) = 0;
  virtual Result<PhysicalPosition> inner_position(const std::string& label) = 0;
  virtual Result<PhysicalSize> outer_size(const std::string& label) = 0;
  virtual Result<PhysicalSize> inner_size(const std::string& label) = 0;
  virtual Result<double> scale_factor(const std::string& label) = 0;
  virtual Result<bool> is_visible(const std::string& label) = 0;
  // The window's home address, as resolved: the one it was made with or last
  // navigated to. Where its page went by itself since does not count; a
  // crashed page is loaded again from here.
  virtual Result<std::string> home_url(const std::string& label) = 0;
  virtual Result<bool> is_focused(const std::string& label) = 0;
  // std::nullopt: the window system names no monitor.
  virtual Result<std::optional<Monitor>> current_monitor(const std::string& label) = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;

  // ---- Events (Any thread; never waits.) ----------------------------------

  // Delivered to the pages of ours that listen for `name`; outside pages
  // never get events. A missing target window is not an error. Fails only
  // for an invalid event name.
  virtual Result<void> emit_all(const std::string& name, const nlohmann::json& payload) = 0;
  virtual Result<void> emit_to(const std::string& label, const std::string& name,
                               const nlohmann::json& payload) = 0;

  // Several events for every window, in order, handed to the pages together
  // where the backend can (one batch instead of one per event), each payload
  // given as the compact JSON text the JSON library wrote. An event with an
  // invalid name is left out; the others still go. The one exception to
  // "never waits": called off the event-loop thread (the socket reader), it
  // waits while the pages hold too many payload bytes they have not fetched
  // yet, so a burst is slowed down instead of dropped; a `stop` requested
  // meanwhile (the producer is being stopped) ends the wait and drops them.
  struct EventItem {
    std::string name;
    std::string payload_json;
  };
  virtual void emit_all_many(std::vector<EventItem> events, std::stop_token /*stop*/) {
    for (const EventItem& event : events) {
      (void)emit_all(event.name, nlohmann::json::parse(event.payload_json, nullptr, false));
    }
  }

  // ---- Dialogs ----------------------------------------------------------

  // Shows the native open dialog and waits for the user's choice. Worker
  // threads only: on the event-loop thread it fails at once.
  virtual Result<DialogAnswer> open_dialog(const OpenDialogOptions& options) = 0;

  // ---- Tray (Any thread.) ---------------------------------------------------

  // Builds (or replaces) the tray icon and its menu. `on_item` gets the id
  // of the chosen item, `on_activate` runs on a left click where the
  // tray host reports one; both on the event-loop thread.
  virtual Result<void> set_tray(const TrayOptions& options,
                                std::function<void(const std::string& id)> on_item,
                                std::function<void()> on_activate) = 0;
  virtual Result<void> set_tray_item_enabled(const std::string& id, bool enabled) = 0;
  virtual bool has_default_icon() const = 0;
};

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<tl::expected<T, std::string>> : std::true_type {
  using Value = T;
};
}  // namespace detail

template <class F>
auto App::call(F&& fn) {
  using R = std::invoke_result_t<F&>;
  using Out = std::conditional_t<detail::IsResult<R>::value, R, Result<R>>;
  if (is_event_thread()) {
    if constexpr (std::is_void_v<R>) {
      fn();
      return Out{};
    } else {
      return Out{fn()};
    }
  }
  auto promise = std::make_shared<std::promise<Out>>();
  auto future = promise->get_future();
  bool queued = post([promise, fn = std::forward<F>(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value(Out{});
      } else {
        promise->set_value(Out{fn()});
      }
    } catch (const std::exception& e) {
      promise->set_value(fail(e.what()));
    }
  });
  if (!queued) return Out{fail(kLoopStopped)};
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The loop ended and dropped the callable without running it.
    return Out{fail(kLoopStopped)};
  }
}

}  // namespace ruzo::desktop
