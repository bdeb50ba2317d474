#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "desktop/gtk/gobject_ptr.h"
#include "desktop/gtk/gtk_web_context.h"
#include "desktop/gtk/window_registry.h"
#include "desktop/types.h"
#include "desktop/validation.h"

namespace ruzo::desktop {

// What the windows need of the rest of the application, asked from their
// signal handlers.
struct WindowCallbacks {
  // The close handler's answer for a close request.
  std::function<CloseAction(const std::string& label)> ask_close;
  // An event to one window's page ("window:moved", "window:focus-changed",
  // "window:frame-question").
  std::function<void(const std::string& label, const std::string& event,
                     const nlohmann::json& payload)>
      emit_to;
  // Whether the page of `label` listens for `event`.
  std::function<bool(const std::string& label, const std::string& event)> listens;
  // The page of `label` was replaced or its window is gone.
  std::function<void(const std::string& label)> page_replaced;
  // The window's first page load finished, or the window went before it did.
  std::function<void(const std::string& label)> first_load_over;
  // The program is on its way out.
  std::function<bool()> exiting;
  // The web process of the page of `label` answers again after it was
  // reported as not answering.
  std::function<void(const std::string& label)> answering_again;
};

// The program's GTK windows: building them with their web views, their
// signals (close requests, moves, focus, navigation policy, a crashed web
// process, the pages' own dialogs), the window requests and the queries,
// monitors included.
// Event-loop thread only; the App facade brings callers here.
class GtkWindows {
 public:
  GtkWindows(WindowRegistry& registry, const GtkWebContext& web,
             std::span<const unsigned char> icon_png, WindowCallbacks callbacks);
  ~GtkWindows();
  GtkWindows(const GtkWindows&) = delete;
  GtkWindows& operator=(const GtkWindows&) = delete;

  Result<void> create(const std::string& label, const WindowOptions& options);

  // ---- Requests -----------------------------------------------------------
  void show(WindowEntry& w);
  void hide(WindowEntry& w);
  void focus(WindowEntry& w);
  void set_keep_above(WindowEntry& w, bool on);
  void keep_above(WindowEntry& w, WindowEntry& below);
  void resize(WindowEntry& w, LogicalSize size);
  void resize(WindowEntry& w, PhysicalSize size);
  void move(WindowEntry& w, LogicalPosition position);
  void move(WindowEntry& w, PhysicalPosition position);
  void set_click_through(WindowEntry& w, bool ignore);
  // A close request: the close handler decides.
  void close(WindowEntry& w);
  void destroy(WindowEntry& w);
  // `url` already checked against the window's kind (resolve_navigation).
  void navigate(WindowEntry& w, const PageUrl& url);
  Result<void> eval_script(WindowEntry& w, const std::string& script);
  // Asks the page of ours in `w` how many key presses it has counted, once
  // the loop has handed on the key events it has already received; `done`
  // gets the count (nothing for an outside page, one without the counter,
  // a window gone meanwhile, or a failed evaluation) later, on the event
  // loop. Never waits.
  void count_keys(WindowEntry& w, std::function<void(std::optional<PageKeys>)> done);
  // Asks the page of ours in `w` whether the point (x, y) of its view, in
  // application pixels, lies on a frame inside the page; `done` gets the
  // answer (nothing where the page gave none) later, on the event loop.
  // Never waits.
  void ask_frame_at(WindowEntry& w, double x, double y,
                    std::function<void(std::optional<bool>)> done);
  void start_dragging(WindowEntry& w);
  // Hides every window (the exit event, before the loop ends).
  void hide_all();
  // Destroys every window (after the loop).
  void destroy_all();

  // ---- Queries --------------------------------------------------------------
  PhysicalPosition outer_position(WindowEntry& w);
  PhysicalPosition inner_position(WindowEntry& w);
  PhysicalSize outer_size(WindowEntry& w);
  PhysicalSize inner_size(WindowEntry& w);
  double scale_of(WindowEntry& w);
  bool is_visible(WindowEntry& w);
  bool is_focused(WindowEntry& w);
  // The monitor the window is on; with no window, the primary one (the
  // first where none is marked, as on a bare X server).
  static Result<std::optional<Monitor>> monitor(WindowEntry* w);
  static Result<std::vector<Monitor>> available_monitors();

 private:
  // count_keys once the loop has no event left to hand on.
  void ask_key_count(WindowEntry& w, std::function<void(std::optional<PageKeys>)> done);
  void resize_now(WindowEntry& w, int width, int height);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p);
  static void on_destroy(GtkWidget* window, gpointer p);
  static void on_realize(GtkWidget* window, gpointer p);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer p);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer p);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer p);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer p);
  static GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer p);
  static void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer p);
  static gboolean on_watch(gpointer p);
  // The page of `w` answered a question of the watch asked under `serial`.
  void probe_answered(const std::string& label, WebKitWebView* view, uint64_t serial);
  // Whether the page of `w` counts as answering now; says so when that
  // changes.
  void judge_answering(WindowEntry& w);
  static void stop_watch(WindowEntry& w);
  // A new web process for the page: its questions start anew.
  static void reset_watch(WindowEntry& w);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p);
  static gboolean on_key_press(GtkWidget* view, GdkEventKey* event, gpointer p);
  static gboolean on_key_passed_back(GtkWidget* view, GdkEventKey* event, gpointer p);
  static gboolean on_button(GtkWidget* view, GdkEventButton* event, gpointer p);
  static void on_input_left(WebKitUserContentManager* content, WebKitJavascriptResult* result,
                            gpointer p);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer p);
  // The toolkit's process-wide event handler while any instance lives.
  static void on_any_event(GdkEvent* event, gpointer);

  WindowRegistry& m_registry;
  const GtkWebContext& m_web;
  GObjectPtr<GdkPixbuf> m_icon;
  WindowCallbacks m_callbacks;
  // The instances that live, which share the toolkit's one event handler,
  // and the presses and releases it has dispatched to any window of the
  // process since it was put in place (event loop).
  static inline int s_counting_instances = 0;
  static inline uint64_t s_buttons_anywhere = 0;
};

}  // namespace ruzo::desktop
