// The bare baseline of bench/run.py: what a plain WebKitGTK program needs to
// do the same work as ours, and nothing else (no bridge checks, no command
// table, no tray, no services).
//
//   bare_webview [--labels entry,settings,...] [--windows SPEC,...]
//                [--socket PORT --token T] [--daemon PORT] [--answers FILE]
//
// - One window per label, each view related to the first, so all share one
//   web process; each loads the program's embedded page from the same
//   custom scheme, with a minimal page API (`__RUZO__`) carrying its label,
//   so the page draws the same screen. --labels opens 520 x 880 windows;
//   --windows gives each its size and state, `label:WxH[:hidden][:clear][:later]`
//   (`clear`: undecorated with a transparent background; `later`: opened
//   when the page calls `bench_open_later`, one window a call).
// - `__RUZO__.invoke` is a POST to a second custom scheme, answered natively
//   in the scheme handler on the event loop (the body read, `null` back).
//   --answers names a JSON object of command name to answer: those names
//   get that answer instead, so pages that read their data when they open
//   draw the screens the program's draw. A name written `label/name`
//   answers window `label` only, before the plain name.
// - `bench_read_settings` does what any program must to answer a settings
//   read: it reads the user's settings file (HOME's `.ruzo-vuzuz/config.json`,
//   which the runner fills with the program's) through the same reader and
//   answers the IM settings the program's `get_im_config` answers, on the
//   event loop where the call arrives.
// - With --socket, the event loop reads the companion socket (after its
//   handshake) as a source of its own and hands the lines to every page in
//   one of three ways, switched by a call: one script evaluation per read
//   (`bench_events_per_read`, the default), through a queue evaluated in
//   batches of at most 512 at default priority (`bench_events_capped`), or
//   one call per read of a fixed function given the batch as a string
//   (`bench_events_argument`).
// - With --daemon, the page API names that port as the agent daemon's, so
//   pages that fetch from the daemon themselves (the capture preview) reach
//   a live one as the program's do.
//
// WebKitWebDriver drives it like the program (RUZO_AUTOMATION=1).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.h"
#include "core/json_util.h"
#include "core/settings_sections.h"
#include "desktop/assets.h"

namespace {

ruzo::desktop::AssetTable g_assets;
std::vector<WebKitWebView*> g_views;
int g_daemon_port = 18766;

struct WindowSpec {
  std::string label;
  int width = 520;
  int height = 880;
  bool hidden = false;
  bool clear = false;
  bool later = false;
};
std::vector<WindowSpec> g_later;
// Command name (or `label/name`) to the JSON text of its answer
// (--answers); others get null.
std::unordered_map<std::string, std::string> g_answers;
std::unordered_map<WebKitWebView*, std::string> g_labels;
WebKitWebContext* g_context = nullptr;
WebKitSettings* g_settings = nullptr;
bool g_automation = false;

WebKitWebView* open_window(const WindowSpec& spec);
void set_event_mode(bool capped, bool as_argument);

constexpr const char* kShim = R"JS(
(function (LABEL, DAEMON) {
  if (window.top !== window || location.protocol !== 'ruzo:') return;
  var handlers = new Map();
  function invoke(name, args) {
    return fetch('ruzo-ipc://localhost/' + encodeURIComponent(String(name)), {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
      body: JSON.stringify(args === undefined || args === null ? {} : args),
      cache: 'no-store'
    }).then(function (r) {
      return r.text().then(function (t) { if (r.ok) return t === '' ? null : JSON.parse(t); throw t; });
    });
  }
  function group(prefix) {
    return new Proxy({}, { get: function (_, key) {
      return function (args) { return invoke(prefix + String(key), args); };
    } });
  }
  window.__RUZO__ = Object.freeze({
    label: LABEL,
    services: Object.freeze({ daemon: DAEMON, tts: 8896 }),
    invoke: invoke,
    listen: function (event, handler) {
      event = String(event);
      if (!handlers.has(event)) handlers.set(event, []);
      handlers.get(event).push(handler);
      return Promise.resolve(function () {});
    },
    window: group('window:'),
    dialog: group('dialog:'),
    shell: group('shell:'),
    convertFileSrc: function (path) { return String(path); }
  });
  // The media backend plays only http(s) and blob URLs: a media element
  // given one of our page URLs plays it from a blob of the fetched bytes,
  // as any program showing this page has to do for its videos to play.
  var srcProperty = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'src');
  var setAttribute = Element.prototype.setAttribute;
  function setMediaSource(element, value) {
    var url = new URL(String(value), location.href);
    if (url.protocol !== 'ruzo:') return srcProperty.set.call(element, value);
    fetch(url.href).then(function (r) { return r.blob(); }).then(function (blob) {
      srcProperty.set.call(element, URL.createObjectURL(blob));
    });
  }
  Object.defineProperty(HTMLMediaElement.prototype, 'src', {
    configurable: true,
    get: function () { return srcProperty.get.call(this); },
    set: function (value) { setMediaSource(this, value); }
  });
  Element.prototype.setAttribute = function (name, value) {
    if (this instanceof HTMLMediaElement && String(name).toLowerCase() === 'src') {
      return setMediaSource(this, value);
    }
    return setAttribute.call(this, name, value);
  };
  window.__BARE_DISPATCH__ = function (batch) {
    for (var i = 0; i < batch.length; i++) {
      var list = handlers.get(batch[i].type);
      if (!list) continue;
      for (var j = 0; j < list.length; j++) list[j]({ event: batch[i].type, payload: batch[i] });
    }
  };
})
)JS";

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  const ruzo::desktop::EmbeddedAsset* asset =
      g_assets.find(webkit_uri_scheme_request_get_path(request));
  ruzo::Result<std::string> body =
      asset ? ruzo::desktop::decompress(*asset) : ruzo::fail("not found");
  if (!body) {
    GError* error = g_error_new_literal(g_quark_from_static_string("bare"), 404, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gsize size = body->size();
  GInputStream* stream =
      g_memory_input_stream_new_from_data(g_memdup2(body->data(), size), size, g_free);
  const std::string mime(asset->mime);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime.c_str());
  g_object_unref(stream);
}

// A call answered where it arrives: the body read in full, the name's
// answer from --answers or `null` back. A few names steer the benchmark
// itself.
void serve_call(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/bench_events_per_read") {
    set_event_mode(false, false);
  } else if (path == "/bench_events_capped") {
    set_event_mode(true, false);
  } else if (path == "/bench_events_argument") {
    set_event_mode(false, true);
  } else if (path == "/bench_open_later") {
    // One window a call, in the order given: a user opens them one by one.
    if (!g_later.empty()) {
      WindowSpec spec = g_later.front();
      g_later.erase(g_later.begin());
      g_views.push_back(open_window(spec));
    }
  }
  if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
    char buffer[4096];
    while (g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr) > 0) {
    }
    g_object_unref(in);
  }
  static const std::string kNull = "null";
  const std::string name = path.empty() ? path : path.substr(1);
  const auto label = g_labels.find(webkit_uri_scheme_request_get_web_view(request));
  auto found =
      label != g_labels.end() ? g_answers.find(label->second + "/" + name) : g_answers.end();
  if (found == g_answers.end()) found = g_answers.find(name);
  GInputStream* stream = nullptr;
  gint64 size = 0;
  if (name == "bench_read_settings") {
    // The stream may be read after this returns: it owns its copy.
    const std::string read = ruzo::dump_compact(ruzo::get_im_config());
    size = static_cast<gint64>(read.size());
    stream = g_memory_input_stream_new_from_data(g_memdup2(read.data(), read.size()), size, g_free);
  } else {
    const std::string& answer = found != g_answers.end() ? found->second : kNull;
    size = static_cast<gint64>(answer.size());
    stream = g_memory_input_stream_new_from_data(answer.data(), size, nullptr);
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "ruzo://localhost");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- Socket lines to the pages, read on the event loop ----

struct Socket {
  int fd = -1;
  int handshake = 2;    // auth.ok and agent.registered are not events
  std::string pending;  // an incomplete last line
  bool capped = false;
  bool as_argument = false;  // the batch passed as a string to a fixed function
  // Capped mode: complete lines waiting for the flush, at most 512 a script.
  std::deque<std::string> queue;
  guint flush_source = 0;
};
Socket g_socket;
constexpr std::size_t kCap = 512;

void evaluate_batch(const std::string& joined) {
  if (g_socket.as_argument) {
    // The same function text every time (compiled once); the batch is its
    // argument, parsed by the page.
    static const char kBody[] =
        "window.__BARE_DISPATCH__ && window.__BARE_DISPATCH__(JSON.parse('[' + batch + ']'));";
    for (WebKitWebView* view : g_views) {
      GVariantDict arguments;
      g_variant_dict_init(&arguments, nullptr);
      g_variant_dict_insert_value(&arguments, "batch", g_variant_new_string(joined.c_str()));
      // The call does not take the floating reference: sink it and drop it.
      GVariant* held = g_variant_ref_sink(g_variant_dict_end(&arguments));
      webkit_web_view_call_async_javascript_function(view, kBody, -1, held, nullptr, nullptr,
                                                     nullptr, nullptr, nullptr);
      g_variant_unref(held);
    }
    return;
  }
  const std::string script =
      "window.__BARE_DISPATCH__ && window.__BARE_DISPATCH__([" + joined + "]);";
  for (WebKitWebView* view : g_views) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

gboolean flush_capped(gpointer) {
  std::string joined;
  for (std::size_t n = 0; n < kCap && !g_socket.queue.empty(); ++n) {
    if (!joined.empty()) joined.push_back(',');
    joined += g_socket.queue.front();
    g_socket.queue.pop_front();
  }
  if (!joined.empty()) evaluate_batch(joined);
  if (!g_socket.queue.empty()) return G_SOURCE_CONTINUE;
  g_socket.flush_source = 0;
  return G_SOURCE_REMOVE;
}

void set_event_mode(bool capped, bool as_argument) {
  g_socket.capped = capped;
  g_socket.as_argument = as_argument;
}

// One read, and whatever complete lines it finished go to the pages: in one
// script at once, or queued for the capped flush.
gboolean socket_readable(gint fd, GIOCondition, gpointer) {
  static char buffer[64 * 1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    ::close(fd);
    g_socket.fd = -1;
    return G_SOURCE_REMOVE;
  }
  std::string& pending = g_socket.pending;
  pending.append(buffer, static_cast<std::size_t>(n));
  std::string joined;
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (g_socket.handshake > 0) {
      --g_socket.handshake;
      continue;
    }
    if (g_socket.capped) {
      g_socket.queue.emplace_back(pending, start, nl - start);
      continue;
    }
    if (!joined.empty()) joined.push_back(',');
    joined.append(pending, start, nl - start);
  }
  pending.erase(0, start);
  if (!joined.empty()) evaluate_batch(joined);
  if (!g_socket.queue.empty() && g_socket.flush_source == 0) {
    g_socket.flush_source = g_idle_add_full(G_PRIORITY_DEFAULT, flush_capped, nullptr, nullptr);
  }
  return G_SOURCE_CONTINUE;
}

bool connect_socket(int port, const std::string& token) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "bare: cannot connect to the socket\n");
    if (fd >= 0) ::close(fd);
    return false;
  }
  const std::string hello =
      "{\"token\":\"" + token +
      "\",\"type\":\"auth\"}\n{\"role\":\"companion\",\"type\":\"agent.register\"}\n";
  if (::write(fd, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) {
    ::close(fd);
    return false;
  }
  g_unix_set_fd_nonblocking(fd, TRUE, nullptr);
  g_socket.fd = fd;
  g_unix_fd_add(fd, G_IO_IN, socket_readable, nullptr);
  return true;
}

// ---- Windows ----

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer) {
  return g_views.front();
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare-webview");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), nullptr);
}

void hide_once_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer window) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(hide_once_loaded), window);
  g_timeout_add_seconds(
      2,
      [](gpointer w) -> gboolean {
        gtk_widget_hide(GTK_WIDGET(w));
        return G_SOURCE_REMOVE;
      },
      window);
}

WebKitWebView* open_window(const WindowSpec& spec) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string source =
      std::string(kShim) + "(\"" + spec.label + "\", " + std::to_string(g_daemon_port) + ");";
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  GObject* view = nullptr;
  if (g_views.empty()) {
    view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_context, "settings",
                                 g_settings, "user-content-manager", content,
                                 "is-controlled-by-automation", g_automation, nullptr));
  } else {
    view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", g_views.front(), "settings",
                                 g_settings, "user-content-manager", content,
                                 "is-controlled-by-automation", g_automation, nullptr));
  }
  g_object_unref(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  if (spec.clear) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    const GdkRGBA none{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &none);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "ruzo://localhost/index.html");
  gtk_widget_show_all(window);
  // A hidden window was shown and drawn once before it was hidden, as a
  // program hides a window it showed.
  if (spec.hidden) g_signal_connect(view, "load-changed", G_CALLBACK(hide_once_loaded), window);
  g_labels[WEBKIT_WEB_VIEW(view)] = spec.label;
  return WEBKIT_WEB_VIEW(view);
}

// `label:WxH[:hidden][:clear][:later]`
WindowSpec parse_spec(const std::string& text) {
  WindowSpec spec;
  std::stringstream parts(text);
  std::string part;
  std::getline(parts, spec.label, ':');
  while (std::getline(parts, part, ':')) {
    if (part == "hidden")
      spec.hidden = true;
    else if (part == "clear")
      spec.clear = true;
    else if (part == "later")
      spec.later = true;
    else if (const auto x = part.find('x'); x != std::string::npos) {
      spec.width = std::atoi(part.substr(0, x).c_str());
      spec.height = std::atoi(part.substr(x + 1).c_str());
    }
  }
  return spec;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* backend = std::getenv("GDK_BACKEND"); backend == nullptr || *backend == '\0') {
    setenv("GDK_BACKEND", "x11", 1);
  }
  ruzo::Result<ruzo::context::AppContext> context = ruzo::context::build_app_context();
  if (!context) return 101;
  g_assets = context->assets;

  gtk_init(&argc, &argv);
  std::vector<WindowSpec> specs;
  int socket_port = 0;
  std::string token;
  // The driver may add options of its own; take ours wherever they are.
  for (int i = 1; i + 1 < argc; ++i) {
    const bool labels = std::strcmp(argv[i], "--labels") == 0;
    if (labels || std::strcmp(argv[i], "--windows") == 0) {
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) {
        if (item.empty()) continue;
        specs.push_back(labels ? WindowSpec{.label = item} : parse_spec(item));
      }
    } else if (std::strcmp(argv[i], "--socket") == 0) {
      socket_port = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--token") == 0) {
      token = argv[++i];
    } else if (std::strcmp(argv[i], "--daemon") == 0) {
      g_daemon_port = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--answers") == 0) {
      std::ifstream file(argv[++i]);
      const nlohmann::json answers = nlohmann::json::parse(file, nullptr, false);
      if (!answers.is_object()) return 4;
      for (const auto& [name, answer] : answers.items()) g_answers[name] = answer.dump();
    }
  }
  if (specs.empty()) specs.push_back(WindowSpec{.label = "entry"});

  g_context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(g_context, "ruzo", serve_page, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(g_context, "ruzo-ipc", serve_call, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(g_context);
  for (const char* scheme : {"ruzo", "ruzo-ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  const char* automation_env = std::getenv("RUZO_AUTOMATION");
  g_automation = automation_env && std::strcmp(automation_env, "1") == 0;
  if (g_automation) {
    webkit_web_context_set_automation_allowed(g_context, TRUE);
    g_signal_connect(g_context, "automation-started", G_CALLBACK(automation_started), nullptr);
  }
  g_settings = webkit_settings_new();

  for (const WindowSpec& spec : specs) {
    if (spec.later)
      g_later.push_back(spec);
    else
      g_views.push_back(open_window(spec));
  }
  if (g_views.empty()) return 2;
  if (socket_port > 0 && !connect_socket(socket_port, token)) return 3;
  gtk_main();
  return 0;
}
