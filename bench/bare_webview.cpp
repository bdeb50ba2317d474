// The baseline of the start-up benchmarks: one plain GTK window with one
// WebKitGTK view that loads the program's own embedded page from the same
// custom scheme, and nothing else (no bridge, no page script, no tray, no
// services). WebKitWebDriver can drive it like the program, so both are
// measured the same way by bench/startup_bench.py.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "context/app_context.h"
#include "desktop/assets.h"

namespace {

ruzo::desktop::AssetTable g_assets;
GtkWidget* g_window = nullptr;
WebKitWebView* g_view = nullptr;

void serve(WebKitURISchemeRequest* request, gpointer) {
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

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer) {
  return g_view;
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare-webview");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), nullptr);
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
  WebKitWebContext* web_context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web_context, "ruzo", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ruzo");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ruzo");
  const bool automation =
      std::getenv("RUZO_AUTOMATION") && std::strcmp(std::getenv("RUZO_AUTOMATION"), "1") == 0;
  if (automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(automation_started), nullptr);
  }

  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(g_window), 520, 880);
  gtk_window_set_position(GTK_WINDOW(g_window), GTK_WIN_POS_CENTER);
  g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                        "is-controlled-by-automation", automation ? TRUE : FALSE,
                                        nullptr));
  gtk_container_add(GTK_CONTAINER(g_window), GTK_WIDGET(g_view));
  g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(g_view, "ruzo://localhost/index.html");
  gtk_widget_show_all(g_window);
  gtk_main();
  return 0;
}
