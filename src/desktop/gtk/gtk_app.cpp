#include "desktop/gtk/gtk_app.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "core/json_util.h"
#include "desktop/bridge.h"
#include "desktop/gtk/x11_compat.h"
#include "desktop/page_script.h"
#include "desktop/validation.h"

namespace ruzo::desktop {
namespace {

constexpr std::size_t kInlinePayloadLimit = 64 * 1024;
constexpr std::size_t kMaxIpcBody = 64 * 1024 * 1024;
constexpr std::size_t kMaxLocalAsset = 512 * 1024 * 1024;
constexpr std::size_t kDecompressOnWorkerAbove = 256 * 1024;

// The one way onto the event loop: callables owned by this queue, drained
// by one idle source at a time. It outlives the App (shared with replies
// still travelling on workers), so a late reply finds it stopped instead
// of a freed App.
class PostQueue {
 public:
  bool post(std::function<void()> fn) {
    std::lock_guard lock(m_mutex);
    if (m_stopped) return false;
    m_queue.push_back(std::move(fn));
    if (!m_scheduled) {
      m_scheduled = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &PostQueue::drain_cb,
                      new std::shared_ptr<PostQueue>(m_self.lock()),
                      [](gpointer p) { delete static_cast<std::shared_ptr<PostQueue>*>(p); });
    }
    return true;
  }

  // Runs what is queued now; later posts get the next idle round.
  void drain() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(m_mutex);
      batch.swap(m_queue);
      m_scheduled = false;
    }
    for (auto& fn : batch) run_guarded(fn);
  }

  // After the loop: refuse new posts and settle what is left, so callers
  // waiting in `call` get their answer (the windows are gone by then).
  void stop_and_flush() {
    std::deque<std::function<void()>> rest;
    {
      std::lock_guard lock(m_mutex);
      m_stopped = true;
      rest.swap(m_queue);
    }
    for (auto& fn : rest) run_guarded(fn);
  }

  bool stopped() const {
    std::lock_guard lock(m_mutex);
    return m_stopped;
  }

  static std::shared_ptr<PostQueue> create() {
    auto q = std::shared_ptr<PostQueue>(new PostQueue());
    q->m_self = q;
    return q;
  }

 private:
  PostQueue() = default;
  static gboolean drain_cb(gpointer p) {
    (*static_cast<std::shared_ptr<PostQueue>*>(p))->drain();
    return G_SOURCE_REMOVE;
  }
  static void run_guarded(std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[ruzo-vuzuz] event-loop task failed: %s\n", e.what());
    }
  }

  mutable std::mutex m_mutex;
  std::deque<std::function<void()>> m_queue;
  bool m_scheduled = false;
  bool m_stopped = false;
  std::weak_ptr<PostQueue> m_self;
};

// An event on its way to the pages, its payload already serialised (on the
// emitting thread, once, whatever number of windows listen).
struct PendingEvent {
  std::optional<std::string> target;
  std::string name;
  std::string payload_json;
};

class GtkApp;

// Per-window data handed to GTK signal handlers; owned by the GtkWindow.
struct WindowData {
  GtkApp* app;
  std::string label;
};

struct WindowEntry {
  std::string label;
  WindowOptions options;
  PageKind kind = PageKind::Local;
  std::string home_url;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowData* data = nullptr;
  bool click_through = false;
  std::optional<PhysicalPosition> last_position;
  std::optional<std::chrono::steady_clock::time_point> last_reload;
};

std::string http_reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    default:
      return "Error";
  }
}

// Who may read a response, and what it carries for that.
enum class Reader {
  // Not our pages' scripts: no CORS headers.
  Nobody,
  // Our pages: their origin allowed, never cached.
  Page,
  // A command's successful answer: only what the page's fetch reads (a POST
  // answer is never cached), since every call pays for each header twice,
  // once written and once parsed.
  Answer,
  // A CORS preflight from our pages.
  Preflight,
};

void respond(WebKitURISchemeRequest* request, int status, const std::string& content_type,
             std::string body, Reader reader) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  if (status != 200) {  // 200 is the default
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status),
                                          http_reason(status).c_str());
  }
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (reader != Reader::Nobody) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                                std::string(kPageOrigin).c_str());
  }
  if (reader == Reader::Page || reader == Reader::Preflight) {
    soup_message_headers_append(headers, "Cache-Control", "no-store");
  }
  if (reader == Reader::Preflight) {
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void respond_answer(WebKitURISchemeRequest* request, IpcAnswer answer) {
  const Reader reader = answer.status == 200 ? Reader::Answer : Reader::Page;
  respond(request, answer.status, answer.content_type, std::move(answer.body), reader);
}

// A file's bytes for the page or asset scheme: whole, or the one range a
// media element asks for (it seeks and loops through ranges).
void respond_content(WebKitURISchemeRequest* request, const std::string& mime, std::string body,
                     const std::optional<std::string>& range_header, bool cors) {
  std::optional<ByteRange> range;
  if (range_header) range = parse_range(*range_header, body.size());
  std::size_t total = body.size();
  int status = 200;
  std::string content_range;
  if (range && !range->satisfiable) {
    status = 416;
    content_range = "bytes */" + std::to_string(total);
    body.clear();
  } else if (range) {
    status = 206;
    content_range = "bytes " + std::to_string(range->start) + "-" + std::to_string(range->end) +
                    "/" + std::to_string(total);
    body = body.substr(range->start, range->end - range->start + 1);
  }
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status),
                                        status == 206   ? "Partial Content"
                                        : status == 416 ? "Range Not Satisfiable"
                                                        : "OK");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  if (!content_range.empty())
    soup_message_headers_append(headers, "Content-Range", content_range.c_str());
  if (cors) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                                std::string(kPageOrigin).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::optional<std::string> range_of(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range = headers ? soup_message_headers_get_one(headers, "Range") : nullptr;
  if (!range) return std::nullopt;
  return std::string(range);
}

GdkPixbuf* pixbuf_from_png(std::span<const unsigned char> png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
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

class GtkApp final : public App {
 public:
  explicit GtkApp(AppConfig config)
      : m_config(std::move(config)),
        m_queue(PostQueue::create()),
        m_bridge(*this, m_config.permissions),
        m_thread(std::this_thread::get_id()) {
    setup_web_context();
    m_icon = pixbuf_from_png(m_config.default_icon_png);
  }

  ~GtkApp() override {
    m_queue->stop_and_flush();
    if (m_icon) g_object_unref(m_icon);
    if (m_settings) g_object_unref(m_settings);
    if (m_context) g_object_unref(m_context);
  }

  // ---- Loop --------------------------------------------------------------

  int run(std::function<void()> on_ready) override {
    m_on_ready = std::move(on_ready);
    m_queue->post([this] {
      for (const auto& [label, options] : m_config.windows) {
        if (find(label)) continue;  // made early for an automation session
        if (auto r = create_now(label, options); !r) {
          std::fprintf(stderr, "[ruzo-vuzuz] window %s: %s\n", label.c_str(), r.error().c_str());
        }
      }
      if (m_on_ready && !m_exiting) m_on_ready();
    });
    gtk_main();
    // Whatever is still queued runs once more, with the windows gone, so
    // nobody waits forever on an answer.
    destroy_all();
    m_queue->stop_and_flush();
    return m_exit_code.value_or(0);
  }

  void exit(int code) override {
    // Before `run` the request waits in the queue and ends the loop as soon
    // as it starts; after the loop there is nothing left to end.
    (void)m_queue->post([this, code] { exit_now(code); });
  }

  bool post(std::function<void()> fn) override { return m_queue->post(std::move(fn)); }

  bool is_event_thread() const override { return std::this_thread::get_id() == m_thread; }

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
    return call([&]() -> Result<void> { return create_now(label, options); });
  }

  bool exists(const std::string& label) override {
    auto r = call([&] { return find(label) != nullptr; });
    return r && *r;
  }

  std::vector<std::string> labels() override {
    auto r = call([&] {
      std::vector<std::string> out;
      for (const auto& [label, w] : m_windows) out.push_back(label);
      return out;
    });
    return r ? *r : std::vector<std::string>{};
  }

  Result<void> show(const std::string& label) override {
    return with_window(label, [](WindowEntry& w) -> Result<void> {
      gtk_widget_show(w.window);
      return {};
    });
  }

  Result<void> hide(const std::string& label) override {
    return with_window(label, [](WindowEntry& w) -> Result<void> {
      gtk_widget_hide(w.window);
      return {};
    });
  }

  Result<void> set_focus(const std::string& label) override {
    return with_window(label, [](WindowEntry& w) -> Result<void> {
      gtk_window_present_with_time(GTK_WINDOW(w.window), GDK_CURRENT_TIME);
      gtk_widget_grab_focus(GTK_WIDGET(w.view));
      return {};
    });
  }

  Result<void> set_always_on_top(const std::string& label, bool on) override {
    return with_window(label, [on](WindowEntry& w) -> Result<void> {
      gtk_window_set_keep_above(GTK_WINDOW(w.window), on);
      return {};
    });
  }

  Result<void> keep_above(const std::string& label, const std::string& below) override {
    return with_window(label, [this, &below](WindowEntry& w) -> Result<void> {
      WindowEntry* under = find(below);
      if (!under) return fail(kWindowNotFound);
      compat::keep_above(GTK_WINDOW(w.window), GTK_WINDOW(under->window));
      return {};
    });
  }

  Result<void> set_size(const std::string& label, LogicalSize size) override {
    return with_window(label, [this, size](WindowEntry& w) -> Result<void> {
      resize_now(w, static_cast<int>(std::lround(size.width)),
                 static_cast<int>(std::lround(size.height)));
      return {};
    });
  }

  Result<void> set_size(const std::string& label, PhysicalSize size) override {
    return with_window(label, [this, size](WindowEntry& w) -> Result<void> {
      double s = scale_of(w);
      resize_now(w, static_cast<int>(std::lround(size.width / s)),
                 static_cast<int>(std::lround(size.height / s)));
      return {};
    });
  }

  Result<void> set_position(const std::string& label, LogicalPosition p) override {
    return with_window(label, [p](WindowEntry& w) -> Result<void> {
      gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(std::lround(p.x)),
                      static_cast<int>(std::lround(p.y)));
      return {};
    });
  }

  Result<void> set_position(const std::string& label, PhysicalPosition p) override {
    return with_window(label, [this, p](WindowEntry& w) -> Result<void> {
      double s = scale_of(w);
      gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(std::lround(p.x / s)),
                      static_cast<int>(std::lround(p.y / s)));
      return {};
    });
  }

  Result<void> set_ignore_cursor_events(const std::string& label, bool ignore) override {
    return with_window(label, [ignore](WindowEntry& w) -> Result<void> {
      w.click_through = ignore;
      compat::apply_click_through(w.window, ignore);
      return {};
    });
  }

  Result<void> close(const std::string& label) override {
    return with_window(label, [this](WindowEntry& w) -> Result<void> {
      if (ask_close(w.label) == CloseAction::Close) gtk_widget_destroy(w.window);
      return {};
    });
  }

  Result<void> destroy(const std::string& label) override {
    return with_window(label, [](WindowEntry& w) -> Result<void> {
      gtk_widget_destroy(w.window);
      return {};
    });
  }

  Result<void> navigate(const std::string& label, const std::string& url) override {
    auto resolved = resolve_page_url(url);
    if (!resolved) return fail(resolved.error());
    return with_window(label, [resolved = *resolved](WindowEntry& w) -> Result<void> {
      // A window keeps the kind it was made for: ours never leave our
      // origin, outside ones never get our page API.
      if (resolved.kind != w.kind)
        return fail("navigation to " + resolved.url + " not allowed in this window");
      webkit_web_view_load_uri(w.view, resolved.url.c_str());
      return {};
    });
  }

  Result<void> eval_script(const std::string& label, const std::string& script) override {
    return with_window(label, [script](WindowEntry& w) -> Result<void> {
      // Outside pages only: ours are reached through events and the bridge.
      if (w.kind != PageKind::Remote) return fail("script evaluation is only for outside pages");
      webkit_web_view_evaluate_javascript(w.view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
      return {};
    });
  }

  Result<void> start_dragging(const std::string& label) override {
    return with_window(label, [](WindowEntry& w) -> Result<void> {
      compat::begin_move_drag(GTK_WINDOW(w.window));
      return {};
    });
  }

  // ---- Queries -----------------------------------------------------------------

  Result<PhysicalPosition> outer_position(const std::string& label) override {
    return with_window(label, [this](WindowEntry& w) -> Result<PhysicalPosition> {
      GdkRectangle frame{};
      compat::frame_extents(w.window, &frame);
      double s = scale_of(w);
      return PhysicalPosition{static_cast<std::int32_t>(frame.x * s),
                              static_cast<std::int32_t>(frame.y * s)};
    });
  }

  Result<PhysicalPosition> inner_position(const std::string& label) override {
    return with_window(label, [this](WindowEntry& w) -> Result<PhysicalPosition> {
      int x = 0, y = 0;
      GdkWindow* gdk = gtk_widget_get_window(w.window);
      if (gdk) {
        gdk_window_get_origin(gdk, &x, &y);
      } else {
        gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
      }
      double s = scale_of(w);
      return PhysicalPosition{static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
    });
  }

  Result<PhysicalSize> outer_size(const std::string& label) override {
    return with_window(label, [this](WindowEntry& w) -> Result<PhysicalSize> {
      GdkRectangle frame{};
      compat::frame_extents(w.window, &frame);
      double s = scale_of(w);
      return PhysicalSize{static_cast<std::uint32_t>(std::max(0, frame.width) * s),
                          static_cast<std::uint32_t>(std::max(0, frame.height) * s)};
    });
  }

  Result<PhysicalSize> inner_size(const std::string& label) override {
    return with_window(label, [this](WindowEntry& w) -> Result<PhysicalSize> {
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
      double s = scale_of(w);
      return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width) * s),
                          static_cast<std::uint32_t>(std::max(0, height) * s)};
    });
  }

  Result<double> scale_factor(const std::string& label) override {
    return with_window(label, [this](WindowEntry& w) -> Result<double> { return scale_of(w); });
  }

  Result<bool> is_visible(const std::string& label) override {
    return with_window(label, [](WindowEntry& w) -> Result<bool> {
      return gtk_widget_get_visible(w.window) != 0;
    });
  }

  Result<bool> is_focused(const std::string& label) override {
    return with_window(label, [](WindowEntry& w) -> Result<bool> {
      return gtk_window_is_active(GTK_WINDOW(w.window)) != 0;
    });
  }

  Result<std::optional<Monitor>> current_monitor(const std::string& label) override {
    return with_window(label, [](WindowEntry& w) -> Result<std::optional<Monitor>> {
      GdkDisplay* display = gtk_widget_get_display(w.window);
      GdkWindow* gdk = gtk_widget_get_window(w.window);
      GdkMonitor* m = nullptr;
      if (gdk) {
        m = gdk_display_get_monitor_at_window(display, gdk);
      } else {
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
        m = gdk_display_get_monitor_at_point(display, x, y);
      }
      if (!m) return std::optional<Monitor>{};
      return std::optional<Monitor>{monitor_of(m)};
    });
  }

  Result<std::optional<Monitor>> primary_monitor() override {
    return call([]() -> Result<std::optional<Monitor>> {
      GdkDisplay* display = gdk_display_get_default();
      if (!display) return fail("no display");
      GdkMonitor* m = gdk_display_get_primary_monitor(display);
      // Without a monitor marked primary (a bare X server) the first one
      // plays that part.
      if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
      if (!m) return std::optional<Monitor>{};
      return std::optional<Monitor>{monitor_of(m)};
    });
  }

  Result<std::vector<Monitor>> available_monitors() override {
    return call([]() -> Result<std::vector<Monitor>> {
      GdkDisplay* display = gdk_display_get_default();
      if (!display) return fail("no display");
      std::vector<Monitor> out;
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        out.push_back(monitor_of(gdk_display_get_monitor(display, i)));
      }
      return out;
    });
  }

  // ---- Events --------------------------------------------------------------------

  Result<void> emit_all(const std::string& name, const nlohmann::json& payload) override {
    return enqueue_event(std::nullopt, name, payload);
  }

  Result<void> emit_to(const std::string& label, const std::string& name,
                       const nlohmann::json& payload) override {
    return enqueue_event(label, name, payload);
  }

  // ---- Dialogs --------------------------------------------------------------------

  Result<DialogAnswer> open_dialog(const OpenDialogOptions& options) override {
    if (is_event_thread()) return fail("the open dialog cannot wait on the event-loop thread");
    auto promise = std::make_shared<std::promise<Result<DialogAnswer>>>();
    auto future = promise->get_future();
    if (!post([this, options, promise] { show_dialog(options, promise); }))
      return fail(kLoopStopped);
    try {
      return future.get();
    } catch (const std::future_error&) {
      return fail(kLoopStopped);
    }
  }

  // ---- Tray ------------------------------------------------------------------------

  Result<void> set_tray(const TrayOptions& options, std::function<void(const std::string&)> on_item,
                        std::function<void()> on_activate) override {
    std::span<const unsigned char> png = options.icon_png.empty()
                                             ? m_config.default_icon_png
                                             : std::span<const unsigned char>(options.icon_png);
    if (png.empty()) return fail("missing default window icon");
    // The indicator takes its icon from a file; written here, off the
    // event loop when the caller is a worker.
    std::filesystem::path dir = tray_icon_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::string name = "ruzo-tray-" + std::to_string(++m_tray_icon_serial);
    {
      std::ofstream out(dir / (name + ".png"), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(png.data()),
                static_cast<std::streamsize>(png.size()));
      if (!out) return fail("cannot write the tray icon to " + dir.string());
    }
    return call([&]() -> Result<void> {
      build_tray_now(options, dir, name, std::move(on_item), std::move(on_activate));
      return {};
    });
  }

  Result<void> set_tray_item_enabled(const std::string& id, bool enabled) override {
    return call([&]() -> Result<void> {
      auto it = m_tray_items.find(id);
      if (it == m_tray_items.end()) return fail("tray item not found: " + id);
      gtk_widget_set_sensitive(it->second, enabled);
      return {};
    });
  }

  bool has_default_icon() const override { return !m_config.default_icon_png.empty(); }

 private:
  template <class F>
  std::invoke_result_t<F&, WindowEntry&> with_window(const std::string& label, F&& fn) {
    using R = std::invoke_result_t<F&, WindowEntry&>;
    return call([&]() -> R {
      WindowEntry* w = find(label);
      if (!w) return fail(kWindowNotFound);
      return fn(*w);
    });
  }

  WindowEntry* find(const std::string& label) {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.get();
  }

  WindowEntry* find_by_view(WebKitWebView* view) {
    if (!view) return nullptr;
    for (auto& [label, w] : m_windows) {
      if (w->view == view) return w.get();
    }
    return nullptr;
  }

  double scale_of(WindowEntry& w) { return std::max(1, gtk_widget_get_scale_factor(w.window)); }

  void resize_now(WindowEntry& w, int width, int height) {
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
      gtk_window_set_geometry_hints(window, nullptr, &fixed,
                                    static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
      gtk_window_set_resizable(window, TRUE);
    }
    gtk_window_resize(window, width, height);
  }

  CloseAction ask_close(const std::string& label) {
    if (!m_close_handler || m_exiting) return CloseAction::Close;
    try {
      return m_close_handler(label);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[ruzo-vuzuz] close handler failed: %s\n", e.what());
      return CloseAction::Close;
    }
  }

  void exit_now(int code) {
    if (m_exiting) return;
    m_exiting = true;
    m_exit_code = code;
    if (m_exit_handler) {
      try {
        m_exit_handler();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[ruzo-vuzuz] exit handler failed: %s\n", e.what());
      }
    }
    for (auto& [label, w] : m_windows) gtk_widget_hide(w->window);
    remove_tray();
    gtk_main_quit();
  }

  void destroy_all() {
    m_exiting = true;
    cancel_dialogs();
    std::vector<GtkWidget*> windows;
    for (auto& [label, w] : m_windows) windows.push_back(w->window);
    for (GtkWidget* w : windows) gtk_widget_destroy(w);
    remove_tray();
  }

  // ---- Web context and views ---------------------------------------------------

  void setup_web_context() {
    std::string data = m_config.data_dir.string();
    WebKitWebsiteDataManager* manager =
        data.empty()
            ? webkit_website_data_manager_new(nullptr)
            : webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                              "base-cache-directory", data.c_str(), nullptr);
    m_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
    for (std::string_view scheme : {kPageScheme, kIpcScheme, kAssetScheme}) {
      std::string s(scheme);
      webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
    }
    webkit_web_context_register_uri_scheme(m_context, std::string(kPageScheme).c_str(),
                                           &GtkApp::on_page_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(m_context, std::string(kIpcScheme).c_str(),
                                           &GtkApp::on_ipc_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(m_context, std::string(kAssetScheme).c_str(),
                                           &GtkApp::on_asset_scheme, this, nullptr);

    if (m_config.automation) {
      webkit_web_context_set_automation_allowed(m_context, TRUE);
      g_signal_connect(m_context, "automation-started", G_CALLBACK(&GtkApp::on_automation_started),
                       this);
    }

    m_settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(m_settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(m_settings, FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(m_settings, FALSE);
    webkit_settings_set_enable_media(m_settings, TRUE);
    webkit_settings_set_enable_webaudio(m_settings, TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(m_settings, FALSE);
    const char* devtools = std::getenv("RUZO_DEVTOOLS");
    webkit_settings_set_enable_developer_extras(m_settings,
                                                devtools && std::string_view(devtools) == "1");
    const char* console = std::getenv("RUZO_WEBVIEW_CONSOLE");
    webkit_settings_set_enable_write_console_messages_to_stdout(
        m_settings, console && std::string_view(console) == "1");
  }

  WebKitWebView* any_local_view() {
    for (auto& [label, w] : m_windows) {
      if (w->kind == PageKind::Local && w->view) return w->view;
    }
    return nullptr;
  }

  WebKitWebView* make_view(const std::string& label, PageKind kind,
                           const std::optional<std::string>& init_script) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (kind == PageKind::Remote && init_script) {
      WebKitUserScript* script =
          webkit_user_script_new(init_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    if (kind == PageKind::Local) {
      std::string source = page_script(label, m_config.page_services);
      const char* allow[] = {"ruzo://localhost/*", nullptr};
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    gboolean automated = m_config.automation ? TRUE : FALSE;
    // Our pages share one web process: each view is related to a live one.
    WebKitWebView* related = kind == PageKind::Local ? any_local_view() : nullptr;
    GtkWidget* view = nullptr;
    // Our pages play sound and video of their own accord (the companion
    // speaks replies that arrive without a click); outside pages keep the
    // engine's default policy.
    WebKitWebsitePolicies* policies =
        kind == PageKind::Local
            ? webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr)
            : webkit_website_policies_new();
    if (related) {
      view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                     m_settings, "user-content-manager", content,
                                     "website-policies", policies,
                                     "is-controlled-by-automation", automated, nullptr));
    } else {
      view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "settings",
                                     m_settings, "user-content-manager", content,
                                     "website-policies", policies,
                                     "is-controlled-by-automation", automated, nullptr));
    }
    g_object_unref(policies);
    g_object_unref(content);
    return WEBKIT_WEB_VIEW(view);
  }

  Result<void> create_now(const std::string& label, const WindowOptions& options) {
    if (!is_valid_label(label)) return fail(kInvalidLabel);
    if (find(label)) return fail("a window with label `" + label + "` already exists");
    auto url = resolve_page_url(options.url);
    if (!url) return fail(url.error());
    if (m_exiting) return fail(kLoopStopped);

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
    if (m_icon) gtk_window_set_icon(gw, m_icon);

    int width = std::max(1, static_cast<int>(std::lround(options.inner_size.width)));
    int height = std::max(1, static_cast<int>(std::lround(options.inner_size.height)));
    WebKitWebView* view = make_view(label, url->kind, options.init_script);
    if (options.resizable) {
      gtk_window_set_default_size(gw, width, height);
    } else {
      gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
    }
    if (options.min_inner_size || options.max_inner_size) {
      GdkGeometry geometry{};
      int hints = 0;
      if (options.min_inner_size) {
        geometry.min_width = static_cast<int>(std::lround(options.min_inner_size->width));
        geometry.min_height = static_cast<int>(std::lround(options.min_inner_size->height));
        hints |= GDK_HINT_MIN_SIZE;
      }
      if (options.max_inner_size) {
        geometry.max_width = static_cast<int>(std::lround(options.max_inner_size->width));
        geometry.max_height = static_cast<int>(std::lround(options.max_inner_size->height));
        hints |= GDK_HINT_MAX_SIZE;
      }
      gtk_window_set_geometry_hints(gw, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    }
    if (options.position) {
      gtk_window_move(gw, static_cast<int>(std::lround(options.position->x)),
                      static_cast<int>(std::lround(options.position->y)));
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
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkApp::on_delete), data);
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkApp::on_destroy), data);
    g_signal_connect(window, "realize", G_CALLBACK(&GtkApp::on_realize), data);
    g_signal_connect(window, "configure-event", G_CALLBACK(&GtkApp::on_configure), data);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkApp::on_focus_in), data);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(&GtkApp::on_focus_out), data);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), data);
    g_signal_connect(view, "create", G_CALLBACK(&GtkApp::on_create_view), data);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), data);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkApp::on_web_process_terminated),
                     data);

    entry->window = window;
    entry->view = view;
    entry->data = data;
    m_windows.emplace(label, std::move(entry));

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

  // ---- Window signals ------------------------------------------------------------

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* d = static_cast<WindowData*>(p);
    return d->app->ask_close(d->label) == CloseAction::Prevent ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget* window, gpointer p) {
    auto* d = static_cast<WindowData*>(p);
    GtkApp* app = d->app;
    auto it = app->m_windows.find(d->label);
    if (it == app->m_windows.end() || it->second->window != window) return;
    g_signal_handlers_disconnect_by_data(it->second->view, d);
    app->m_bridge.reset_page(d->label);
    app->m_windows.erase(it);
  }

  static void on_realize(GtkWidget* window, gpointer p) {
    auto* d = static_cast<WindowData*>(p);
    if (WindowEntry* w = d->app->find(d->label); w && w->click_through)
      compat::apply_click_through(window, true);
  }

  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer p) {
    auto* d = static_cast<WindowData*>(p);
    GtkApp* app = d->app;
    WindowEntry* w = app->find(d->label);
    if (!w || w->kind != PageKind::Local || !app->m_bridge.listens(d->label, "window:moved"))
      return FALSE;
    auto position = app->outer_position(d->label);
    if (position && w->last_position != *position) {
      w->last_position = *position;
      (void)app->emit_to(d->label, "window:moved", to_json(*position));
    }
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer p) {
    auto* d = static_cast<WindowData*>(p);
    (void)d->app->emit_to(d->label, "window:focus-changed", true);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer p) {
    auto* d = static_cast<WindowData*>(p);
    (void)d->app->emit_to(d->label, "window:focus-changed", false);
    return FALSE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer p) {
    auto* d = static_cast<WindowData*>(p);
    WindowEntry* w = d->app->find(d->label);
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

  static GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
  }

  // A crashed or killed web process would leave the window blank: its page
  // is loaded again, at most once every few seconds so a page that keeps
  // crashing its process does not spin.
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer p) {
    auto* d = static_cast<WindowData*>(p);
    GtkApp* app = d->app;
    app->m_bridge.reset_page(d->label);
    WindowEntry* w = app->find(d->label);
    if (!w || app->m_exiting) return;
    std::fprintf(stderr, "[ruzo-vuzuz] web process of window %s ended (%s)\n", d->label.c_str(),
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
    auto now = std::chrono::steady_clock::now();
    if (w->last_reload && now - *w->last_reload < std::chrono::seconds(5)) return;
    w->last_reload = now;
    webkit_web_view_load_uri(view, w->home_url.c_str());
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* d = static_cast<WindowData*>(p);
    GtkApp* app = d->app;
    app->m_bridge.reset_page(d->label);
    WindowEntry* w = app->find(d->label);
    if (!w || w->kind != PageKind::Local) return;
    const char* uri = webkit_web_view_get_uri(view);
    // The main frame left our origin by a way the policy could not tell
    // from a frame load: bring our page back.
    if (page_kind_of(uri ? uri : "") != PageKind::Local) {
      webkit_web_view_stop_loading(view);
      webkit_web_view_load_uri(view, w->home_url.c_str());
    }
  }

  // ---- Schemes ---------------------------------------------------------------------

  static void on_page_scheme(WebKitURISchemeRequest* request, gpointer p) {
    auto* app = static_cast<GtkApp*>(p);
    WindowEntry* w = app->find_by_view(webkit_uri_scheme_request_get_web_view(request));
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!w || w->kind != PageKind::Local || page_kind_of(uri ? uri : "") != PageKind::Local) {
      return respond(request, 403, "text/plain", "forbidden", Reader::Nobody);
    }
    const EmbeddedAsset* asset =
        app->m_config.assets.find(webkit_uri_scheme_request_get_path(request));
    if (!asset) return respond(request, 404, "text/plain", "not found", Reader::Nobody);
    std::optional<std::string> range = range_of(request);
    if (asset->size <= kDecompressOnWorkerAbove) {
      auto bytes = decompress(*asset);
      if (!bytes) return respond(request, 500, "text/plain", bytes.error(), Reader::Nobody);
      return respond_content(request, std::string(asset->mime), std::move(*bytes), range, false);
    }
    g_object_ref(request);
    std::shared_ptr<PostQueue> queue = app->m_queue;
    std::thread([queue, request, asset, range] {
      auto bytes = decompress(*asset);
      bool queued = queue->post([request, asset, range, bytes = std::move(bytes)]() mutable {
        if (bytes) {
          respond_content(request, std::string(asset->mime), std::move(*bytes), range, false);
        } else {
          respond(request, 500, "text/plain", bytes.error(), Reader::Nobody);
        }
        g_object_unref(request);
      });
      if (!queued) g_object_unref(request);
    }).detach();
  }

  static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer p) {
    auto* app = static_cast<GtkApp*>(p);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    WindowEntry* w = app->find_by_view(view);
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!w || w->kind != PageKind::Local || page_kind_of(page ? page : "") != PageKind::Local) {
      return respond(request, 403, "text/plain", kAssetForbidden, Reader::Nobody);
    }
    // Requests without this run's key come from no page of ours (an outside
    // frame inside our window): one answer for all of them, whether the
    // file exists or not.
    auto keyed =
        strip_local_file_key(webkit_uri_scheme_request_get_path(request), local_file_key());
    if (!keyed) return respond(request, 403, "text/plain", kAssetForbidden, Reader::Nobody);
    std::string path(*keyed);
    AssetScope scope = app->m_config.asset_scope;
    std::optional<std::string> range = range_of(request);
    g_object_ref(request);
    std::shared_ptr<PostQueue> queue = app->m_queue;
    // realpath and the read touch the disk: off the event loop.
    std::thread([queue, request, path, scope, range] {
      int status = 200;
      std::string mime = "text/plain";
      std::string body;
      auto local = resolve_local_asset(path, scope);
      if (!local) {
        status = local.error() == kAssetForbidden ? 403 : 404;
        body = local.error();
      } else if (auto bytes = read_local_file(local->path, kMaxLocalAsset); !bytes) {
        status = 404;
        body = bytes.error();
      } else {
        mime = local->mime;
        body = std::move(*bytes);
      }
      bool queued = queue->post([request, status, mime, range, body = std::move(body)]() mutable {
        if (status == 200) {
          respond_content(request, mime, std::move(body), range, true);
        } else {
          respond(request, status, mime, std::move(body), Reader::Page);
        }
        g_object_unref(request);
      });
      if (!queued) g_object_unref(request);
    }).detach();
  }

  struct BodyRead {
    GtkApp* app;
    WebKitURISchemeRequest* request;
    GInputStream* stream;
    IpcCall call;
  };

  static void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer p) {
    auto* app = static_cast<GtkApp*>(p);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    WindowEntry* w = app->find_by_view(view);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;

    IpcCall call;
    call.method = method ? method : "GET";
    if (origin) call.origin = origin;
    call.path = webkit_uri_scheme_request_get_path(request);
    call.label = w ? w->label : "";
    call.window_kind = w ? w->kind : PageKind::Remote;
    call.page_kind = page_kind_of(page ? page : "");

    if (call.method == "OPTIONS" && call.origin && *call.origin == kPageOrigin) {
      return respond(request, 204, "text/plain", "", Reader::Preflight);
    }
    g_object_ref(request);
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    // An outside frame is refused on its headers alone: its body is never
    // read, so it cannot make the program hold many large bodies.
    const bool ours = Bridge::from_our_page(call);
    auto* read = new BodyRead{app, request, stream, std::move(call)};
    if (!stream || !ours) return finish_body(read);
    read_now(read);
  }

  // The body is in memory already: take what can be read without waiting
  // in this iteration, and go asynchronous only if the stream would block.
  static void read_now(BodyRead* read) {
    if (!G_IS_POLLABLE_INPUT_STREAM(read->stream) ||
        !g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(read->stream))) {
      return read_more(read);
    }
    char buffer[16 * 1024];
    while (true) {
      GError* error = nullptr;
      const gssize n = g_pollable_input_stream_read_nonblocking(
          G_POLLABLE_INPUT_STREAM(read->stream), buffer, sizeof buffer, nullptr, &error);
      if (n == 0) return finish_body(read);
      if (n < 0) {
        const bool would_block = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        std::string text = error ? error->message : "cannot read the request body";
        if (error) g_error_free(error);
        if (would_block) return read_more(read);
        return fail_body(read, 400, text);
      }
      read->call.body.append(buffer, static_cast<std::size_t>(n));
      if (read->call.body.size() > kMaxIpcBody) {
        return fail_body(read, 413, "request body too large");
      }
    }
  }

  static void read_more(BodyRead* read) {
    g_input_stream_read_bytes_async(read->stream, 64 * 1024, G_PRIORITY_DEFAULT, nullptr,
                                    &GtkApp::on_body_bytes, read);
  }

  static void on_body_bytes(GObject* source, GAsyncResult* result, gpointer p) {
    auto* read = static_cast<BodyRead*>(p);
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (!bytes) {
      std::string text = error ? error->message : "cannot read the request body";
      if (error) g_error_free(error);
      return fail_body(read, 400, text);
    }
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (size == 0) {
      g_bytes_unref(bytes);
      return finish_body(read);
    }
    read->call.body.append(data, size);
    g_bytes_unref(bytes);
    if (read->call.body.size() > kMaxIpcBody) return fail_body(read, 413, "request body too large");
    read_more(read);
  }

  static void fail_body(BodyRead* read, int status, const std::string& text) {
    respond(read->request, status, "text/plain; charset=utf-8", text, Reader::Page);
    g_object_unref(read->request);
    if (read->stream) g_object_unref(read->stream);
    delete read;
  }

  static void finish_body(BodyRead* read) {
    GtkApp* app = read->app;
    WebKitURISchemeRequest* request = read->request;
    if (read->stream) g_object_unref(read->stream);
    IpcCall call = std::move(read->call);
    delete read;
    std::shared_ptr<PostQueue> queue = app->m_queue;
    const std::thread::id loop = app->m_thread;
    app->m_bridge.handle(std::move(call), [app, queue, request, loop](IpcAnswer answer) {
      // Answers may come from any thread and after the page is gone; the
      // request is finished on the event loop, exactly once. An answer
      // given on the loop (a built-in, a command answered at once) goes out
      // now, without another trip through the loop, unless events emitted
      // before it are still waiting for theirs. (The queue stops before the
      // App goes, so `app` is alive while it runs.)
      if (std::this_thread::get_id() == loop && !queue->stopped() && !app->events_waiting()) {
        respond_answer(request, std::move(answer));
        g_object_unref(request);
        return;
      }
      bool queued = queue->post([request, answer = std::move(answer)]() mutable {
        respond_answer(request, std::move(answer));
        g_object_unref(request);
      });
      if (!queued) g_object_unref(request);
    });
  }

  // ---- Events ------------------------------------------------------------------------

  bool events_waiting() {
    std::lock_guard lock(m_events_mutex);
    return m_events_scheduled;
  }

  Result<void> enqueue_event(std::optional<std::string> target, const std::string& name,
                             const nlohmann::json& payload) {
    if (!is_valid_event_name(name)) return fail(kInvalidEventName);
    PendingEvent event{std::move(target), name, dump_compact(payload)};
    bool schedule = false;
    {
      std::lock_guard lock(m_events_mutex);
      m_events.push_back(std::move(event));
      schedule = !m_events_scheduled;
      m_events_scheduled = true;
    }
    if (schedule && !post([this] { flush_events(); })) {
      std::lock_guard lock(m_events_mutex);
      m_events.clear();
      m_events_scheduled = false;
    }
    return {};
  }

  // All events due for a window go out in one script evaluation. The batch
  // is written as text around the payloads serialised at emission.
  void flush_events() {
    std::vector<PendingEvent> events;
    {
      std::lock_guard lock(m_events_mutex);
      events.swap(m_events);
      m_events_scheduled = false;
    }
    std::map<std::string, std::string> quoted_names;
    auto quoted = [&](const std::string& name) -> const std::string& {
      auto it = quoted_names.find(name);
      if (it == quoted_names.end()) {
        it = quoted_names.emplace(name, nlohmann::json(name).dump()).first;
      }
      return it->second;
    };
    for (auto& [label, w] : m_windows) {
      if (w->kind != PageKind::Local) continue;
      const char* uri = webkit_web_view_get_uri(w->view);
      if (page_kind_of(uri ? uri : "") != PageKind::Local) continue;
      const std::set<std::string> listened = m_bridge.listened(label);
      if (listened.empty()) continue;
      std::string script = "window.__RUZO_DISPATCH__ && window.__RUZO_DISPATCH__([";
      bool any = false;
      for (const auto& e : events) {
        if (e.target && *e.target != label) continue;
        if (!listened.contains(e.name)) continue;
        if (any) script.push_back(',');
        any = true;
        script.append("{\"event\":").append(quoted(e.name));
        if (e.payload_json.size() > kInlinePayloadLimit) {
          script.append(",\"ref\":")
              .append(std::to_string(m_bridge.stash_payload(label, e.payload_json)))
              .push_back('}');
        } else {
          script.append(",\"payload\":").append(e.payload_json).push_back('}');
        }
      }
      if (!any) continue;
      script.append("]);");
      webkit_web_view_evaluate_javascript(w->view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  }

  // ---- Dialog --------------------------------------------------------------------------

  // One open dialog: answered by the user, or cancelled at shutdown.
  struct DialogState {
    GtkFileChooserNative* dialog = nullptr;
    std::shared_ptr<std::promise<Result<DialogAnswer>>> promise;
    bool settled = false;

    void settle(Result<DialogAnswer> answer) {
      if (settled) return;
      settled = true;
      try {
        promise->set_value(std::move(answer));
      } catch (const std::future_error&) {
      }
    }
  };

  void cancel_dialogs() {
    auto dialogs = std::move(m_dialogs);
    m_dialogs.clear();
    for (const auto& state : dialogs) {
      state->settle(fail(kLoopStopped));
      g_signal_handlers_disconnect_matched(state->dialog, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(&GtkApp::on_dialog_response),
                                           nullptr);
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(state->dialog));
      g_object_unref(state->dialog);
    }
  }

  void show_dialog(const OpenDialogOptions& options,
                   const std::shared_ptr<std::promise<Result<DialogAnswer>>>& promise) {
    if (m_exiting) {
      try {
        promise->set_value(fail(kLoopStopped));
      } catch (const std::future_error&) {
      }
      return;
    }
    GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.empty() ? nullptr : options.title.c_str(), nullptr, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        if (ext == "*") {
          gtk_file_filter_add_pattern(filter, "*");
          continue;
        }
        // Extensions match in any letter case.
        std::string pattern = "*.";
        for (char c : ext) {
          if (std::isalpha(static_cast<unsigned char>(c))) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            pattern += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            pattern += ']';
          } else {
            pattern += c;
          }
        }
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    if (!options.default_path.empty()) {
      std::error_code ec;
      if (std::filesystem::is_directory(options.default_path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, options.default_path.c_str());
      } else {
        gtk_file_chooser_set_filename(chooser, options.default_path.c_str());
      }
    }
    auto state = std::make_shared<DialogState>();
    state->dialog = dialog;  // owned here; released in on_dialog_response
    state->promise = promise;
    m_dialogs.push_back(state);
    g_object_set_data(G_OBJECT(dialog), "ruzo-app", this);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(&GtkApp::on_dialog_response),
        new std::shared_ptr<DialogState>(state),
        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<DialogState>*>(p); },
        GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), FALSE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  static void on_dialog_response(GtkNativeDialog* d, gint response, gpointer p) {
    std::shared_ptr<DialogState> state = *static_cast<std::shared_ptr<DialogState>*>(p);
    auto* app = static_cast<GtkApp*>(g_object_get_data(G_OBJECT(d), "ruzo-app"));
    DialogAnswer answer;
    if (response == GTK_RESPONSE_ACCEPT) {
      std::vector<std::string> paths;
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
      for (GSList* it = files; it; it = it->next) {
        paths.emplace_back(static_cast<char*>(it->data));
        g_free(it->data);
      }
      g_slist_free(files);
      answer = std::move(paths);
    }
    state->settle(std::move(answer));
    if (app) std::erase(app->m_dialogs, state);
    g_object_unref(d);
  }

  // ---- Tray ----------------------------------------------------------------------------

  std::filesystem::path tray_icon_dir() const {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
      return std::filesystem::path(runtime) / "ruzo-vuzuz";
    }
    if (!m_config.data_dir.empty()) return m_config.data_dir / "tray";
    return std::filesystem::temp_directory_path() / ("ruzo-vuzuz-" + std::to_string(::getuid()));
  }

  void build_tray_now(const TrayOptions& options, const std::filesystem::path& dir,
                      const std::string& icon_name, std::function<void(const std::string&)> on_item,
                      std::function<void()> on_activate) {
    remove_tray();
    m_on_tray_item = std::move(on_item);
    m_on_tray_activate = std::move(on_activate);
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : options.items) {
      if (item.separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(mi, item.enabled);
      auto* id = new std::string(item.id);
      g_object_set_data_full(G_OBJECT(mi), "ruzo-tray-id", id,
                             [](gpointer s) { delete static_cast<std::string*>(s); });
      g_signal_connect(mi, "activate", G_CALLBACK(&GtkApp::on_tray_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
      m_tray_items[item.id] = mi;
    }
    gtk_widget_show_all(menu);
    // The icon's activation (a middle click; a left click where the host
    // reports one) goes through an item that is never shown in the menu.
    GtkWidget* activation = gtk_menu_item_new_with_label(options.tooltip.c_str());
    g_signal_connect(activation, "activate", G_CALLBACK(&GtkApp::on_tray_activate), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), activation);
    m_tray_menu = GTK_WIDGET(g_object_ref_sink(menu));
    // Without a StatusNotifier host the indicator falls back to a status
    // icon and scans the default theme's search path for its icon folder,
    // reading past the end of that list when the folder is not in it.
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gchar** search = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &search, &count);
    bool listed = false;
    for (gint i = 0; i < count; ++i) listed = listed || dir.string() == search[i];
    g_strfreev(search);
    if (!listed) gtk_icon_theme_append_search_path(theme, dir.c_str());
    std::string id = m_config.identifier.empty() ? "ruzo-vuzuz" : m_config.identifier;
    m_indicator = app_indicator_new_with_path(
        id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    app_indicator_set_title(m_indicator, options.tooltip.c_str());
    app_indicator_set_menu(m_indicator, GTK_MENU(m_tray_menu));
    app_indicator_set_secondary_activate_target(m_indicator, activation);
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
  }

  static void on_tray_activate(GtkMenuItem*, gpointer p) {
    auto* app = static_cast<GtkApp*>(p);
    if (!app->m_on_tray_activate) return;
    try {
      app->m_on_tray_activate();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[tray] activation handler failed: %s\n", e.what());
    }
  }

  static void on_tray_item(GtkMenuItem* item, gpointer p) {
    auto* app = static_cast<GtkApp*>(p);
    auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(item), "ruzo-tray-id"));
    if (!id || !app->m_on_tray_item) return;
    try {
      app->m_on_tray_item(*id);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[tray] menu handler failed: %s\n", e.what());
    }
  }

  void remove_tray() {
    if (m_indicator) {
      app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(m_indicator);
      m_indicator = nullptr;
    }
    if (m_tray_menu) {
      gtk_widget_destroy(m_tray_menu);
      g_object_unref(m_tray_menu);
      m_tray_menu = nullptr;
    }
    m_tray_items.clear();
  }

  // ---- Automation ------------------------------------------------------------------------

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer p) {
    auto* app = static_cast<GtkApp*>(p);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->m_config.product_name.c_str());
    int major = 0, minor = 0, micro = 0;
    std::sscanf(app->m_config.version.c_str(), "%d.%d.%d", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major),
                                        static_cast<guint64>(minor), static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkApp::on_automation_create_view),
                     app);
  }

  // The driver's first browsing context is our program window (entry when
  // it exists).
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer p) {
    auto* app = static_cast<GtkApp*>(p);
    if (WindowEntry* entry = app->find("entry")) return entry->view;
    if (WebKitWebView* view = app->any_local_view()) return view;
    // The driver came before the loop was ready: the declared windows are
    // made now instead of a moment later.
    for (const auto& [label, options] : app->m_config.windows) {
      if (!app->find(label)) (void)app->create_now(label, options);
    }
    return app->any_local_view();
  }

  AppConfig m_config;
  std::shared_ptr<PostQueue> m_queue;
  Bridge m_bridge;
  std::thread::id m_thread;
  WebKitWebContext* m_context = nullptr;
  WebKitSettings* m_settings = nullptr;
  GdkPixbuf* m_icon = nullptr;

  std::map<std::string, std::unique_ptr<WindowEntry>> m_windows;  // event-loop thread only
  std::function<void()> m_on_ready;
  std::function<CloseAction(const std::string&)> m_close_handler;
  std::function<void()> m_exit_handler;
  std::optional<int> m_exit_code;
  bool m_exiting = false;

  std::vector<std::shared_ptr<DialogState>> m_dialogs;  // event-loop thread only

  std::mutex m_events_mutex;
  std::vector<PendingEvent> m_events;
  bool m_events_scheduled = false;

  AppIndicator* m_indicator = nullptr;
  GtkWidget* m_tray_menu = nullptr;
  std::map<std::string, GtkWidget*> m_tray_items;
  std::function<void(const std::string&)> m_on_tray_item;
  std::function<void()> m_on_tray_activate;
  std::atomic<int> m_tray_icon_serial{0};
};

}  // namespace

Result<std::unique_ptr<App>> make_gtk_app(AppConfig config) {
  compat::prefer_x11_backend();
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display");
  return std::unique_ptr<App>(new GtkApp(std::move(config)));
}

}  // namespace ruzo::desktop
