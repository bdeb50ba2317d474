#include "desktop/gtk/gtk_windows.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/console.h"
#include "core/short_texts.h"
#include "desktop/gtk/x11_compat.h"
#include "desktop/page_script.h"

namespace ruzo::desktop {
namespace {

GObjectPtr<GdkPixbuf> pixbuf_from_png(std::span<const unsigned char> png) {
  if (png.empty()) return {};
  auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
  if (gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader.get(), nullptr)) {
    return GObjectPtr<GdkPixbuf>::share(gdk_pixbuf_loader_get_pixbuf(loader.get()));
  }
  gdk_pixbuf_loader_close(loader.get(), nullptr);
  return {};
}

Monitor monitor_of(GdkMonitor* m) {
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(m, &geometry);
  gdk_monitor_get_workarea(m, &work);
  int scale = std::max(1, gdk_monitor_get_scale_factor(m));
  const char* model = gdk_monitor_get_model(m);
  auto pos = [&](int x, int y) { return PhysicalPosition{x * scale, y * scale}; };
  auto size = [&](int w, int h) {
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0, w) * scale),
                        static_cast<std::uint32_t>(std::max(0, h) * scale)};
  };
  return Monitor{.name = model ? std::optional<std::string>(model) : std::nullopt,
                 .position = pos(geometry.x, geometry.y),
                 .size = size(geometry.width, geometry.height),
                 .scale_factor = static_cast<double>(scale),
                 .work_area = {pos(work.x, work.y), size(work.width, work.height)}};
}

// The most of a frame's question the page is given, and how many such
// questions a window passes on in a second: a frame that asks in a loop is
// answered every time but floods no page.
constexpr std::size_t kQuestionTextLimit = 4096;
constexpr int kQuestionsPerSecond = 5;

// How often the watch asks each page of ours whether it answers (see
// GtkWindows::on_watch).
constexpr guint kWatchEverySeconds = 2;

const char* question_kind(WebKitScriptDialogType type) {
  switch (type) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      return "alert";
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      return "confirm";
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      return "prompt";
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      break;
  }
  return nullptr;
}

// The text cut to `limit` bytes where a UTF-8 character starts.
std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, utf8_cut(text, limit))) + "\u2026";
}

int rounded(double v) {
  return static_cast<int>(std::lround(v));
}

}  // namespace

GtkWindows::GtkWindows(WindowRegistry& registry, const GtkWebContext& web,
                       std::span<const unsigned char> icon_png, WindowCallbacks callbacks)
    : m_registry(registry),
      m_web(web),
      m_icon(pixbuf_from_png(icon_png)),
      m_callbacks(std::move(callbacks)) {
  // The toolkit has one event handler for the whole process. It is put in
  // place by the first instance and given back by the last, and it keeps
  // no instance of its own: each count goes to the instance that made the
  // window the event is for. One instance taking it over from another, or
  // putting the default back under another, would end that one's counts
  // without a word.
  if (s_counting_instances++ == 0)
    gdk_event_handler_set(&GtkWindows::on_any_event, nullptr, nullptr);
}

GtkWindows::~GtkWindows() {
  g_assert(s_counting_instances > 0);
  if (--s_counting_instances == 0) {
    gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr,
                          nullptr);
  }
}

// Every press and release the toolkit dispatches, to whichever window of
// ours: a menu's pointer grab takes a click the page's window never sees,
// and only the presses and releases handed to other windows than the
// page's tell that click from one still on its way. Counted by the window
// they are for, so that a press the page's own window was handed is never
// taken for one a grab elsewhere took.
void GtkWindows::on_any_event(GdkEvent* event, gpointer) {
  if (event->type == GDK_BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE) {
    ++s_buttons_anywhere;
    GdkWindow* target = event->any.window;
    gpointer widget = nullptr;
    if (target != nullptr) gdk_window_get_user_data(gdk_window_get_toplevel(target), &widget);
    if (widget != nullptr && GTK_IS_WINDOW(widget)) {
      auto* d = static_cast<WindowData*>(g_object_get_data(G_OBJECT(widget), "ruzo-window"));
      WindowEntry* w = d == nullptr ? nullptr : d->windows->m_registry.find(d->label);
      if (w != nullptr && w->window == widget) ++w->buttons_to_window;
    }
  }
  gtk_main_do_event(event);
}

Result<void> GtkWindows::create(const std::string& label, const WindowOptions& options) {
  if (!is_valid_label(label)) return fail(kInvalidLabel);
  if (m_registry.find(label)) return fail("a window with label `" + label + "` already exists");
  auto url = resolve_page_url(options.url);
  if (!url) return fail(url.error());
  if (m_callbacks.exiting()) return fail("event loop is not running");

  auto entry = std::make_unique<WindowEntry>();
  entry->label = label;
  entry->options = options;
  entry->kind = url->kind;
  entry->home_url = url->url;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(window);
  gtk_window_set_title(gw, options.title.c_str());
  if (options.transparent) {
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
    if (visual) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  gtk_window_set_decorated(gw, options.decorations);
  gtk_window_set_resizable(gw, options.resizable);
  gtk_window_set_keep_above(gw, options.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, options.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, options.skip_taskbar);
  if (!options.focused) gtk_window_set_focus_on_map(gw, FALSE);
  if (m_icon) gtk_window_set_icon(gw, m_icon.get());

  int width = std::max(1, rounded(options.inner_size.width));
  int height = std::max(1, rounded(options.inner_size.height));
  WebKitWebView* view =
      m_web.make_view(label, options.title, url->kind, options.init_script,
                      url->kind == PageKind::Local ? m_registry.any_local_view() : nullptr);
  if (options.resizable) {
    gtk_window_set_default_size(gw, width, height);
  } else {
    gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
  }
  if (options.min_inner_size || options.max_inner_size) {
    GdkGeometry geometry{};
    int hints = 0;
    if (options.min_inner_size) {
      geometry.min_width = rounded(options.min_inner_size->width);
      geometry.min_height = rounded(options.min_inner_size->height);
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (options.max_inner_size) {
      geometry.max_width = rounded(options.max_inner_size->width);
      geometry.max_height = rounded(options.max_inner_size->height);
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(gw, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  if (options.position) {
    gtk_window_move(gw, rounded(options.position->x), rounded(options.position->y));
  } else if (options.centered) {
    gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  }
  if (options.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  auto* data = new WindowData{this, label};
  g_object_set_data_full(G_OBJECT(window), "ruzo-window", data,
                         [](gpointer p) { delete static_cast<WindowData*>(p); });
  g_signal_connect(window, "delete-event", G_CALLBACK(&GtkWindows::on_delete), data);
  g_signal_connect(window, "destroy", G_CALLBACK(&GtkWindows::on_destroy), data);
  g_signal_connect(window, "realize", G_CALLBACK(&GtkWindows::on_realize), data);
  g_signal_connect(window, "configure-event", G_CALLBACK(&GtkWindows::on_configure), data);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkWindows::on_focus_in), data);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(&GtkWindows::on_focus_out), data);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkWindows::on_decide_policy), data);
  g_signal_connect(view, "create", G_CALLBACK(&GtkWindows::on_create_view), data);
  g_signal_connect(view, "load-changed", G_CALLBACK(&GtkWindows::on_load_changed), data);
  g_signal_connect(view, "key-press-event", G_CALLBACK(&GtkWindows::on_key_press), data);
  g_signal_connect_after(view, "key-press-event", G_CALLBACK(&GtkWindows::on_key_passed_back),
                         data);
  g_signal_connect(view, "button-press-event", G_CALLBACK(&GtkWindows::on_button), data);
  g_signal_connect(view, "button-release-event", G_CALLBACK(&GtkWindows::on_button), data);
  g_signal_connect(webkit_web_view_get_user_content_manager(view),
                   (std::string("script-message-received::") + kInputLeftHandler).c_str(),
                   G_CALLBACK(&GtkWindows::on_input_left), data);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(&GtkWindows::on_web_process_terminated), data);
  g_signal_connect(view, "script-dialog", G_CALLBACK(&GtkWindows::on_script_dialog), data);
  g_signal_connect(view, "notify::is-web-process-responsive",
                   G_CALLBACK(&GtkWindows::on_responsive_changed), data);

  entry->window = window;
  entry->view = view;
  entry->data = data;
  if (url->kind == PageKind::Local) {
    entry->watch_timer = g_timeout_add_seconds(kWatchEverySeconds, &GtkWindows::on_watch, data);
  }
  m_registry.add(std::move(entry));

  webkit_web_view_load_uri(view, url->url.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (options.visible) {
    if (options.focused) {
      gtk_window_present(gw);
    } else {
      gtk_widget_show(window);
    }
  }
  return {};
}

// ---- Requests -------------------------------------------------------------

void GtkWindows::show(WindowEntry& w) {
  gtk_widget_show(w.window);
}

void GtkWindows::hide(WindowEntry& w) {
  gtk_widget_hide(w.window);
}

void GtkWindows::focus(WindowEntry& w) {
  gtk_window_present_with_time(GTK_WINDOW(w.window), GDK_CURRENT_TIME);
  gtk_widget_grab_focus(GTK_WIDGET(w.view));
}

void GtkWindows::set_keep_above(WindowEntry& w, bool on) {
  gtk_window_set_keep_above(GTK_WINDOW(w.window), on);
}

void GtkWindows::keep_above(WindowEntry& w, WindowEntry& below) {
  compat::keep_above(GTK_WINDOW(w.window), GTK_WINDOW(below.window));
}

void GtkWindows::resize(WindowEntry& w, LogicalSize size) {
  resize_now(w, rounded(size.width), rounded(size.height));
}

void GtkWindows::resize(WindowEntry& w, PhysicalSize size) {
  double s = scale_of(w);
  resize_now(w, rounded(size.width / s), rounded(size.height / s));
}

void GtkWindows::move(WindowEntry& w, LogicalPosition p) {
  gtk_window_move(GTK_WINDOW(w.window), rounded(p.x), rounded(p.y));
}

void GtkWindows::move(WindowEntry& w, PhysicalPosition p) {
  double s = scale_of(w);
  gtk_window_move(GTK_WINDOW(w.window), rounded(p.x / s), rounded(p.y / s));
}

void GtkWindows::set_click_through(WindowEntry& w, bool ignore) {
  w.click_through = ignore;
  compat::apply_click_through(w.window, ignore);
}

void GtkWindows::close(WindowEntry& w) {
  if (m_callbacks.ask_close(w.label) == CloseAction::Close) gtk_widget_destroy(w.window);
}

void GtkWindows::destroy(WindowEntry& w) {
  gtk_widget_destroy(w.window);
}

void GtkWindows::navigate(WindowEntry& w, const PageUrl& url) {
  w.home_url = url.url;
  webkit_web_view_load_uri(w.view, url.url.c_str());
}

Result<void> GtkWindows::eval_script(WindowEntry& w, const std::string& script) {
  // Outside pages only: ours are reached through events and the bridge.
  if (w.kind != PageKind::Remote) return fail("script evaluation is only for outside pages");
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

void GtkWindows::count_keys(WindowEntry& w, std::function<void(std::optional<PageKeys>)> done) {
  if (w.kind != PageKind::Local) {
    done(std::nullopt);
    return;
  }
  // Key events already in the display connection are handed on first: a
  // run that has sent its keys and given up the typing turn may have keys
  // the loop has not yet read, and the count below must hold them. The
  // question waits for a turn of the loop with no event to dispatch.
  struct Question {
    GObjectPtr<WebKitWebView> view;
    std::function<void(std::optional<PageKeys>)> done;
  };
  auto* question = new Question{GObjectPtr<WebKitWebView>::share(w.view), std::move(done)};
  g_idle_add_full(
      GDK_PRIORITY_EVENTS + 1,
      [](gpointer p) -> gboolean {
        auto* q = static_cast<Question*>(p);
        auto done = std::exchange(q->done, nullptr);
        GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(q->view.get()));
        auto* data = static_cast<WindowData*>(g_object_get_data(G_OBJECT(window), "ruzo-window"));
        WindowEntry* entry =
            data == nullptr ? nullptr : data->windows->m_registry.find(data->label);
        if (entry == nullptr || entry->view != q->view.get()) {
          done(std::nullopt);
        } else {
          data->windows->ask_key_count(*entry, std::move(done));
        }
        return G_SOURCE_REMOVE;
      },
      question,
      [](gpointer p) {
        // A loop that ends with the question still waiting answers it
        // with nothing.
        std::unique_ptr<Question> q(static_cast<Question*>(p));
        if (q->done) q->done(std::nullopt);
      });
}

void GtkWindows::ask_key_count(WindowEntry& w, std::function<void(std::optional<PageKeys>)> done) {
  using Done = std::function<void(std::optional<PageKeys>)>;
  const char* query = key_count_query();
  // Read before the question goes out, so every key and button the page
  // has taken when it answers is counted here.
  const uint64_t handed = w.keys_handed;
  const uint64_t buttons_handed = w.buttons_handed;
  const uint64_t buttons_anywhere = s_buttons_anywhere;
  const uint64_t buttons_to_window = w.buttons_to_window;
  const std::string label = w.label;
  webkit_web_view_evaluate_javascript(
      w.view, query, -1, kKeyCountWorld, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> answer(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::optional<PageKeys> count;
        if (value != nullptr) {
          if (jsc_value_is_array(value)) {
            double numbers[4] = {-1, -1, -1, -1};
            for (guint i = 0; i < 4; ++i) {
              JSCValue* item = jsc_value_object_get_property_at_index(value, i);
              if (item != nullptr && jsc_value_is_number(item)) {
                numbers[i] = jsc_value_to_double(item);
              }
              if (item != nullptr) g_object_unref(item);
            }
            if (numbers[0] >= 0 && numbers[1] >= 0 && numbers[2] >= 0 && numbers[3] >= 1) {
              count = PageKeys{.count = static_cast<uint64_t>(numbers[0]),
                               .focus_in_frame = numbers[2] > 0,
                               .buttons = static_cast<uint64_t>(numbers[1]),
                               .page = static_cast<uint64_t>(numbers[3])};
            }
          }
          g_object_unref(value);
        }
        if (error != nullptr) g_error_free(error);
        (*answer)(count);
      },
      new Done([this, label, handed, buttons_handed, buttons_anywhere, buttons_to_window,
                done = std::move(done)](std::optional<PageKeys> count) {
        if (count) {
          count->handed = handed;
          count->buttons_handed = buttons_handed;
          count->buttons_anywhere = buttons_anywhere;
          count->buttons_to_window = buttons_to_window;
          // What the documents that went said, as far as it has come: a
          // document says it in going, before anything of its successor
          // reaches the window.
          if (const WindowEntry* now = m_registry.find(label)) {
            count->gone.assign(now->gone.begin(), now->gone.end());
            count->committed = now->committed;
          }
        }
        done(count);
      }));
}

void GtkWindows::ask_frame_at(WindowEntry& w, double x, double y,
                              std::function<void(std::optional<bool>)> done) {
  using Done = std::function<void(std::optional<bool>)>;
  // The page lays itself out in CSS pixels, the view's zoom apart.
  const double zoom = std::max(0.01, webkit_web_view_get_zoom_level(w.view));
  const std::string query = frame_at_query(x / zoom, y / zoom);
  webkit_web_view_evaluate_javascript(
      w.view, query.c_str(), static_cast<gssize>(query.size()), kKeyCountWorld, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> answer(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::optional<bool> on_frame;
        if (value != nullptr) {
          if (jsc_value_is_boolean(value)) on_frame = jsc_value_to_boolean(value) != FALSE;
          g_object_unref(value);
        }
        if (error != nullptr) g_error_free(error);
        (*answer)(on_frame);
      },
      new Done(std::move(done)));
}

namespace {

// The keys the page's own count leaves out (key_count_script): the engine
// names these keys Shift, Control, Alt, AltGraph, Meta, Super, Hyper,
// CapsLock, NumLock and ScrollLock.
bool is_modifier_key(const GdkEventKey* event) {
  static constexpr guint MODIFIER_KEYS[] = {GDK_KEY_Shift_L,
                                            GDK_KEY_Shift_R,
                                            GDK_KEY_Control_L,
                                            GDK_KEY_Control_R,
                                            GDK_KEY_Alt_L,
                                            GDK_KEY_Alt_R,
                                            GDK_KEY_Meta_L,
                                            GDK_KEY_Meta_R,
                                            GDK_KEY_Super_L,
                                            GDK_KEY_Super_R,
                                            GDK_KEY_Hyper_L,
                                            GDK_KEY_Hyper_R,
                                            GDK_KEY_Caps_Lock,
                                            GDK_KEY_Num_Lock,
                                            GDK_KEY_Scroll_Lock,
                                            GDK_KEY_Shift_Lock,
                                            GDK_KEY_ISO_Level3_Shift,
                                            GDK_KEY_ISO_Level5_Shift,
                                            GDK_KEY_Mode_switch};
  for (const guint modifier : MODIFIER_KEYS) {
    if (event->keyval == modifier) return true;
  }
  return false;
}

}  // namespace

gboolean GtkWindows::on_key_press(GtkWidget*, GdkEventKey* event, gpointer p) {
  auto* d = static_cast<WindowData*>(p);
  if (is_modifier_key(event)) return FALSE;
  if (WindowEntry* w = d->windows->m_registry.find(d->label)) ++w->keys_handed;
  return FALSE;
}

// The engine's own handler takes every key press it hands its page, which
// stops the emission before this handler. A press the page left unhandled
// comes back through the same signal, and the engine then lets it go on
// to the window's other widgets: this handler sees only that second
// emission, whose count on_key_press has just made, so the press counts
// once, as it does in the page. The same for a press the engine does not
// hand its page at all.
gboolean GtkWindows::on_key_passed_back(GtkWidget*, GdkEventKey* event, gpointer p) {
  auto* d = static_cast<WindowData*>(p);
  if (is_modifier_key(event)) return FALSE;
  WindowEntry* w = d->windows->m_registry.find(d->label);
  if (w != nullptr && w->keys_handed > 0) --w->keys_handed;
  return FALSE;
}

// Each press and release once: the toolkit follows a second and third
// press in a row with a double- and triple-press event of its own, which
// the engine does not hand its page as a press.
gboolean GtkWindows::on_button(GtkWidget*, GdkEventButton* event, gpointer p) {
  auto* d = static_cast<WindowData*>(p);
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return FALSE;
  if (WindowEntry* w = d->windows->m_registry.find(d->label)) ++w->buttons_handed;
  return FALSE;
}

namespace {

// Enough for the documents a wait can see go: the one it watched, and
// those a page that loads itself anew again and again went through since.
constexpr size_t GONE_KEPT = 8;

}  // namespace

// A document going away, or replaced in place, says what it had taken,
// under its own name.
void GtkWindows::on_input_left(WebKitUserContentManager*, WebKitJavascriptResult* result,
                               gpointer p) {
  auto* d = static_cast<WindowData*>(p);
  WindowEntry* w = d->windows->m_registry.find(d->label);
  if (w == nullptr) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_array(value)) return;
  double numbers[3] = {-1, -1, -1};
  for (guint i = 0; i < 3; ++i) {
    JSCValue* item = jsc_value_object_get_property_at_index(value, i);
    if (item != nullptr && jsc_value_is_number(item)) numbers[i] = jsc_value_to_double(item);
    if (item != nullptr) g_object_unref(item);
  }
  if (numbers[0] < 0 || numbers[1] < 0 || numbers[2] < 1) return;
  w->gone.push_back(PageLeft{.page = static_cast<uint64_t>(numbers[2]),
                             .keys = static_cast<uint64_t>(numbers[0]),
                             .buttons = static_cast<uint64_t>(numbers[1]),
                             .when = std::chrono::steady_clock::now()});
  while (w->gone.size() > GONE_KEPT) w->gone.pop_front();
}

void GtkWindows::start_dragging(WindowEntry& w) {
  compat::begin_move_drag(GTK_WINDOW(w.window));
}

void GtkWindows::hide_all() {
  for (auto& [label, w] : m_registry.entries()) gtk_widget_hide(w->window);
}

void GtkWindows::destroy_all() {
  std::vector<GtkWidget*> windows;
  for (auto& [label, w] : m_registry.entries()) windows.push_back(w->window);
  for (GtkWidget* w : windows) gtk_widget_destroy(w);
}

void GtkWindows::resize_now(WindowEntry& w, int width, int height) {
  width = std::max(1, width);
  height = std::max(1, height);
  GtkWindow* window = GTK_WINDOW(w.window);
  if (w.options.resizable) {
    gtk_window_resize(window, width, height);
    return;
  }
  // A fixed-size window is as large as its content asks. GTK 3 never
  // shrinks a non-resizable window that has grown, so from its first
  // shrink on the fixed size is held by equal minimum and maximum size
  // hints instead: the window follows the page both ways and the user
  // still cannot resize it.
  gtk_widget_set_size_request(GTK_WIDGET(w.view), width, height);
  int current_width = 0;
  int current_height = 0;
  gtk_window_get_size(window, &current_width, &current_height);
  if (gtk_window_get_resizable(window) || width < current_width || height < current_height) {
    GdkGeometry fixed{};
    fixed.min_width = fixed.max_width = width;
    fixed.min_height = fixed.max_height = height;
    gtk_window_set_geometry_hints(
        window, nullptr, &fixed,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_resizable(window, TRUE);
  }
  gtk_window_resize(window, width, height);
}

// ---- Queries ----------------------------------------------------------------

PhysicalPosition GtkWindows::outer_position(WindowEntry& w) {
  GdkRectangle frame{};
  compat::frame_extents(w.window, &frame);
  double s = scale_of(w);
  return PhysicalPosition{static_cast<std::int32_t>(frame.x * s),
                          static_cast<std::int32_t>(frame.y * s)};
}

PhysicalPosition GtkWindows::inner_position(WindowEntry& w) {
  int x = 0, y = 0;
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  if (gdk) {
    gdk_window_get_origin(gdk, &x, &y);
  } else {
    gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
  }
  double s = scale_of(w);
  return PhysicalPosition{static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
}

PhysicalSize GtkWindows::outer_size(WindowEntry& w) {
  GdkRectangle frame{};
  compat::frame_extents(w.window, &frame);
  double s = scale_of(w);
  return PhysicalSize{static_cast<std::uint32_t>(std::max(0, frame.width) * s),
                      static_cast<std::uint32_t>(std::max(0, frame.height) * s)};
}

PhysicalSize GtkWindows::inner_size(WindowEntry& w) {
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
  double s = scale_of(w);
  return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width) * s),
                      static_cast<std::uint32_t>(std::max(0, height) * s)};
}

double GtkWindows::scale_of(WindowEntry& w) {
  return std::max(1, gtk_widget_get_scale_factor(w.window));
}

bool GtkWindows::is_visible(WindowEntry& w) {
  return gtk_widget_get_visible(w.window) != 0;
}

bool GtkWindows::is_focused(WindowEntry& w) {
  return gtk_window_is_active(GTK_WINDOW(w.window)) != 0;
}

Result<std::optional<Monitor>> GtkWindows::monitor(WindowEntry* w) {
  GdkDisplay* display = w ? gtk_widget_get_display(w->window) : gdk_display_get_default();
  if (!display) return fail("no display");
  GdkMonitor* m = nullptr;
  if (!w) {
    m = gdk_display_get_primary_monitor(display);
    // Without a monitor marked primary (a bare X server) the first one
    // plays that part.
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  } else if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
    m = gdk_display_get_monitor_at_window(display, gdk);
  } else {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    m = gdk_display_get_monitor_at_point(display, x, y);
  }
  if (!m) return std::optional<Monitor>{};
  return std::optional<Monitor>{monitor_of(m)};
}

Result<std::vector<Monitor>> GtkWindows::available_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display");
  std::vector<Monitor> out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    out.push_back(monitor_of(gdk_display_get_monitor(display, i)));
  }
  return out;
}

// ---- Signals ------------------------------------------------------------------

gboolean GtkWindows::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* d = static_cast<WindowData*>(p);
  return d->windows->m_callbacks.ask_close(d->label) == CloseAction::Prevent ? TRUE : FALSE;
}

void GtkWindows::on_destroy(GtkWidget* window, gpointer p) {
  auto* d = static_cast<WindowData*>(p);
  GtkWindows* self = d->windows;
  WindowEntry* w = self->m_registry.find(d->label);
  if (!w || w->window != window) return;
  g_signal_handlers_disconnect_by_data(w->view, d);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), d);
  stop_watch(*w);
  const std::string label = d->label;
  self->m_callbacks.page_replaced(label);
  const bool loaded = w->loaded;
  self->m_registry.remove(label, window);
  if (!loaded && self->m_callbacks.first_load_over) self->m_callbacks.first_load_over(label);
}

void GtkWindows::on_realize(GtkWidget* window, gpointer p) {
  auto* d = static_cast<WindowData*>(p);
  if (WindowEntry* w = d->windows->m_registry.find(d->label); w && w->click_through)
    compat::apply_click_through(window, true);
}

gboolean GtkWindows::on_configure(GtkWidget*, GdkEvent*, gpointer p) {
  auto* d = static_cast<WindowData*>(p);
  GtkWindows* self = d->windows;
  WindowEntry* w = self->m_registry.find(d->label);
  if (!w || w->kind != PageKind::Local || !self->m_callbacks.listens(d->label, "window:moved"))
    return FALSE;
  PhysicalPosition position = self->outer_position(*w);
  if (w->last_position != position) {
    w->last_position = position;
    self->m_callbacks.emit_to(d->label, "window:moved", to_json(position));
  }
  return FALSE;
}

gboolean GtkWindows::on_focus_in(GtkWidget*, GdkEvent*, gpointer p) {
  auto* d = static_cast<WindowData*>(p);
  d->windows->m_callbacks.emit_to(d->label, "window:focus-changed", true);
  return FALSE;
}

gboolean GtkWindows::on_focus_out(GtkWidget*, GdkEvent*, gpointer p) {
  auto* d = static_cast<WindowData*>(p);
  d->windows->m_callbacks.emit_to(d->label, "window:focus-changed", false);
  return FALSE;
}

gboolean GtkWindows::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer p) {
  auto* d = static_cast<WindowData*>(p);
  WindowEntry* w = d->windows->m_registry.find(d->label);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !w) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri ? uri : "";
  bool ours = page_kind_of(target) == PageKind::Local;
  bool our_scheme = target.starts_with("ruzo:") || target.starts_with("ruzo-ipc:") ||
                    target.starts_with("ruzo-asset:");
  bool web = target.starts_with("http://") || target.starts_with("https://");
  bool inert =
      target.starts_with("about:") || target.starts_with("data:") || target.starts_with("blob:");
  bool allowed = false;
  if (w->kind == PageKind::Local) {
    // Our windows: our pages, and frames inside them (a plug-in's page in
    // an embedded frame). A link or form taking the whole window outside
    // is refused; a dropped file (file:) never loads.
    auto nav = webkit_navigation_action_get_navigation_type(action);
    bool user_nav = nav == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                    nav == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
                    nav == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
    allowed = ours || inert || (web && !user_nav);
  } else {
    allowed = (web || inert) && !our_scheme;
  }
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* GtkWindows::on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// A crashed or killed web process would leave the window blank: its page
// is loaded again, at most once every few seconds so a page that keeps
// crashing its process does not spin.
void GtkWindows::on_web_process_terminated(WebKitWebView* view,
                                           WebKitWebProcessTerminationReason reason, gpointer p) {
  auto* d = static_cast<WindowData*>(p);
  GtkWindows* self = d->windows;
  self->m_callbacks.page_replaced(d->label);
  WindowEntry* w = self->m_registry.find(d->label);
  // The process that did not answer is gone: its successor is watched anew.
  if (w) reset_watch(*w);
  if (!w || self->m_callbacks.exiting()) return;
  program_console_line("web process of window " + d->label + " ended (" +
                       (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated") + ")");
  auto now = std::chrono::steady_clock::now();
  if (w->last_reload && now - *w->last_reload < std::chrono::seconds(5)) return;
  w->last_reload = now;
  webkit_web_view_load_uri(view, w->home_url.c_str());
}

namespace {

// Every few seconds the watch asks each page of ours a trivial question
// (the engine's own report of a process that does not answer comes only
// after an input event or a load the program sent, and a process whose
// main thread waits for good in a page's teardown was seen never to be
// reported). A page that leaves it unanswered for kSilentAfter counts as
// not answering: it is handed no events. One silent for kEndAfter has its
// web process ended, and the web-process-terminated handler loads every
// page it showed anew. A page of ours busy with a long script for 25 s
// must still come through (the input tests hold one that long); every
// window of ours shares the one process, so a process that waits for
// good holds them all, and only ending it frees them.
constexpr auto kSilentAfter = std::chrono::seconds(10);
constexpr auto kEndAfter = std::chrono::seconds(35);

struct Probe {
  GtkWindows* windows;
  std::string label;
  GObjectPtr<WebKitWebView> view;
  uint64_t serial;
};

}  // namespace

void GtkWindows::stop_watch(WindowEntry& w) {
  if (w.watch_timer != 0) g_source_remove(w.watch_timer);
  w.watch_timer = 0;
}

void GtkWindows::reset_watch(WindowEntry& w) {
  w.probe_sent.reset();
  w.engine_silent_since.reset();
  w.not_answering = false;
  ++w.probe_serial;
}

void GtkWindows::judge_answering(WindowEntry& w) {
  const auto now = std::chrono::steady_clock::now();
  const bool silent = w.engine_silent_since.has_value() ||
                      (w.probe_sent.has_value() && now - *w.probe_sent >= kSilentAfter);
  if (silent == w.not_answering) return;
  w.not_answering = silent;
  if (silent) {
    program_console_line("web process of window " + w.label + " is not answering");
    return;
  }
  program_console_line("web process of window " + w.label + " answers again");
  if (m_callbacks.answering_again) m_callbacks.answering_again(w.label);
}

// The engine reports that the web process of a view stopped answering, or
// answers again.
void GtkWindows::on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer p) {
  auto* d = static_cast<WindowData*>(p);
  GtkWindows* self = d->windows;
  WindowEntry* w = self->m_registry.find(d->label);
  if (!w || w->view != view || w->kind != PageKind::Local) return;
  if (webkit_web_view_get_is_web_process_responsive(view)) {
    w->engine_silent_since.reset();
  } else if (!w->engine_silent_since) {
    w->engine_silent_since = std::chrono::steady_clock::now();
  }
  self->judge_answering(*w);
}

void GtkWindows::probe_answered(const std::string& label, WebKitWebView* view, uint64_t serial) {
  WindowEntry* w = m_registry.find(label);
  if (!w || w->view != view || w->probe_serial != serial) return;
  w->probe_sent.reset();
  judge_answering(*w);
}

gboolean GtkWindows::on_watch(gpointer p) {
  auto* d = static_cast<WindowData*>(p);
  GtkWindows* self = d->windows;
  WindowEntry* w = self->m_registry.find(d->label);
  if (!w || self->m_callbacks.exiting()) return G_SOURCE_CONTINUE;
  const auto now = std::chrono::steady_clock::now();
  if (!w->probe_sent) {
    w->probe_sent = now;
    auto* probe = new Probe{self, w->label, GObjectPtr<WebKitWebView>::share(w->view),
                            w->probe_serial};
    webkit_web_view_evaluate_javascript(
        w->view, "0", -1, kKeyCountWorld, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) g_object_unref(value);
          // A failed evaluation (the page went meanwhile) is an answer too.
          if (error != nullptr) g_error_free(error);
          probe->windows->probe_answered(probe->label, probe->view.get(), probe->serial);
        },
        probe);
  }
  self->judge_answering(*w);
  auto silent_since = w->probe_sent;
  if (w->engine_silent_since && (!silent_since || *w->engine_silent_since < *silent_since)) {
    silent_since = w->engine_silent_since;
  }
  if (w->not_answering && silent_since && now - *silent_since >= kEndAfter) {
    program_console_line(
        "web process of window " + w->label + " did not answer for " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - *silent_since).count()) +
        " s: ending it");
    reset_watch(*w);
    webkit_web_view_terminate_web_process(w->view);
  }
  return G_SOURCE_CONTINUE;
}

// Our pages ask in boxes drawn inside the page and never call the engine's
// alert(), confirm() or prompt(): those hold the web process all our
// windows share until they are answered, so every window would wait on a
// question only one shows. What still calls them in a window of ours is a
// frame of another origin or an injected script. Its question is answered
// at once as dismissed (an alert closed, a confirm false, a prompt null)
// and its text goes to the page, which shows it as a notice that stops
// nothing and takes no key (it was answered already), until the page's
// frames have asked too often. A leave-page question is answered "leave":
// no frame keeps our page from going. Outside pages in windows of their
// own run in web processes apart from ours, so their questions keep the
// engine's box and hold only themselves.
gboolean GtkWindows::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer p) {
  auto* d = static_cast<WindowData*>(p);
  GtkWindows* self = d->windows;
  WindowEntry* w = self->m_registry.find(d->label);
  if (!w || w->kind != PageKind::Local) return FALSE;
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    return TRUE;
  }
  // Returning without a text or a confirmation answers the prompt null and
  // the confirm false.
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  const char* kind = question_kind(type);
  if (kind == nullptr) return TRUE;
  const auto now = std::chrono::steady_clock::now();
  if (now - w->questions_since >= std::chrono::seconds(1)) {
    w->questions_since = now;
    w->questions_passed = 0;
  }
  if (w->questions_passed >= kQuestionsPerSecond) return TRUE;
  ++w->questions_passed;
  const char* message = webkit_script_dialog_get_message(dialog);
  self->m_callbacks.emit_to(
      d->label, "window:frame-question",
      {{"kind", kind}, {"message", cut_text(message ? message : "", kQuestionTextLimit)}});
  return TRUE;
}

void GtkWindows::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
  auto* d = static_cast<WindowData*>(p);
  GtkWindows* self = d->windows;
  if (event == WEBKIT_LOAD_FINISHED) {
    WindowEntry* w = self->m_registry.find(d->label);
    if (w && !w->loaded) {
      w->loaded = true;
      if (self->m_callbacks.first_load_over) self->m_callbacks.first_load_over(d->label);
    }
    return;
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  self->m_callbacks.page_replaced(d->label);
  WindowEntry* w = self->m_registry.find(d->label);
  if (w) {
    w->keys_handed = 0;
    w->buttons_handed = 0;
    // The window's first document is the page a caller finds there, not
    // one that went: input sent before it came was aimed at nothing of it.
    if (w->first_commit_seen) w->committed = std::chrono::steady_clock::now();
    w->first_commit_seen = true;
  }
  if (!w || w->kind != PageKind::Local) return;
  const char* uri = webkit_web_view_get_uri(view);
  // The main frame left our origin by a way the policy could not tell
  // from a frame load: bring our page back.
  if (page_kind_of(uri ? uri : "") != PageKind::Local) {
    webkit_web_view_stop_loading(view);
    webkit_web_view_load_uri(view, w->home_url.c_str());
  }
}

}  // namespace ruzo::desktop
