// The bare baseline of bench/run.py: what a plain WebKitGTK program needs to
// do the same work as ours, and nothing else (no bridge checks, no command
// table, no tray, no services).
//
//   bare_webview [--labels entry,settings,...] [--socket PORT --token T]
//
// - One window per label, each view related to the first, so all share one
//   web process; each loads the program's embedded page from the same
//   custom scheme, with a minimal page API (`__RUZO__`) carrying its label,
//   so the page draws the same screen.
// - `__RUZO__.invoke` is a POST to a second custom scheme, answered natively
//   in the scheme handler on the event loop (the body read, `null` back).
// - With --socket, a reader thread takes the lines of the companion socket
//   (after its handshake) and the event loop hands everything that arrived
//   to every page in one script evaluation per iteration.
//
// WebKitWebDriver drives it like the program (RUZO_AUTOMATION=1).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "context/app_context.h"
#include "desktop/assets.h"

namespace {

ruzo::desktop::AssetTable g_assets;
std::vector<WebKitWebView*> g_views;

constexpr const char* kShim = R"JS(
(function (LABEL) {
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
    services: Object.freeze({ daemon: 18766, tts: 8896 }),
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

// A call answered where it arrives: the body read in full, `null` back.
void serve_call(WebKitURISchemeRequest* request, gpointer) {
  if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
    char buffer[4096];
    while (g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr) > 0) {
    }
    g_object_unref(in);
  }
  static const char kNull[] = "null";
  GInputStream* stream = g_memory_input_stream_new_from_data(kNull, 4, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 4);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "ruzo://localhost");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- Socket lines to the pages, batched per loop iteration ----

std::mutex g_lines_mutex;
std::string g_lines;  // "line,line,..." (each line a JSON object)
bool g_flush_scheduled = false;

gboolean flush_lines(gpointer) {
  std::string batch;
  {
    std::lock_guard lock(g_lines_mutex);
    batch.swap(g_lines);
    g_flush_scheduled = false;
  }
  if (batch.empty()) return G_SOURCE_REMOVE;
  batch.pop_back();  // the last comma
  const std::string script =
      "window.__BARE_DISPATCH__ && window.__BARE_DISPATCH__([" + batch + "]);";
  for (WebKitWebView* view : g_views) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

void read_socket(int port, std::string token) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "bare: cannot connect to the socket\n");
    return;
  }
  const std::string hello = "{\"token\":\"" + token +
                            "\",\"type\":\"auth\"}\n{\"role\":\"companion\",\"type\":\"agent.register\"}\n";
  if (::write(fd, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) return;
  int handshake = 2;  // auth.ok and agent.registered are not events
  std::string pending;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::string complete;
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (handshake > 0) {
        --handshake;
        continue;
      }
      complete.append(pending, start, nl - start).push_back(',');
    }
    pending.erase(0, start);
    if (complete.empty()) continue;
    std::lock_guard lock(g_lines_mutex);
    g_lines += complete;
    if (!g_flush_scheduled) {
      g_flush_scheduled = true;
      g_idle_add(flush_lines, nullptr);
    }
  }
  ::close(fd);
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

WebKitWebView* open_window(WebKitWebContext* context, WebKitSettings* settings,
                           const std::string& label, bool automation) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string source = std::string(kShim) + "(\"" + label + "\");";
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  GObject* view = nullptr;
  if (g_views.empty()) {
    view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                 settings, "user-content-manager", content,
                                 "is-controlled-by-automation", automation, nullptr));
  } else {
    view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", g_views.front(),
                                 "settings", settings, "user-content-manager", content,
                                 "is-controlled-by-automation", automation, nullptr));
  }
  g_object_unref(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 520, 880);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "ruzo://localhost/index.html");
  gtk_widget_show_all(window);
  return WEBKIT_WEB_VIEW(view);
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
  std::string labels = "entry";
  int socket_port = 0;
  std::string token;
  // The driver may add options of its own; take ours wherever they are.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--labels") == 0) labels = argv[++i];
    else if (std::strcmp(argv[i], "--socket") == 0) socket_port = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--token") == 0) token = argv[++i];
  }

  WebKitWebContext* web_context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web_context, "ruzo", serve_page, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(web_context, "ruzo-ipc", serve_call, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  for (const char* scheme : {"ruzo", "ruzo-ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  const char* automation_env = std::getenv("RUZO_AUTOMATION");
  const bool automation = automation_env && std::strcmp(automation_env, "1") == 0;
  if (automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(automation_started), nullptr);
  }
  WebKitSettings* settings = webkit_settings_new();

  std::stringstream list(labels);
  for (std::string label; std::getline(list, label, ',');) {
    if (!label.empty()) g_views.push_back(open_window(web_context, settings, label, automation));
  }
  if (g_views.empty()) return 2;
  if (socket_port > 0) std::thread(read_socket, socket_port, token).detach();
  gtk_main();
  return 0;
}
