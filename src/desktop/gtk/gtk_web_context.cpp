/*
 * Builds the one WebKit context the program's views are made in and makes each view. The
 * constructor sets the data manager's folders from the configured data dir, registers the three
 * schemes as secure and CORS-enabled, and builds a single settings object that all views share.
 * make_view gives each view its own user content manager. Local pages get the page script, limited
 * to the local origin, plus a key-counting script and a message handler in a separate script
 * world; remote pages get only the window's init script. A view given a related view joins it;
 * otherwise it is made in this context.
 */
#include "desktop/gtk/gtk_web_context.h"

#include <cstdlib>
#include <string_view>

#include "desktop/page_script.h"
#include "desktop/validation.h"

namespace ruzo::desktop {

GtkWebContext::GtkWebContext(const AppConfig& config) : m_config(config) {
  std::string data = m_config.data_dir.string();
  // An empty data dir passes no folders, leaving the manager's default storage.
  auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(
      data.empty()
          ? webkit_website_data_manager_new(nullptr)
          : webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                            "base-cache-directory", data.c_str(), nullptr));
  m_context = GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(manager.get()));

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context.get());
  for (std::string_view scheme : {kPageScheme, kIpcScheme, kAssetScheme}) {
    std::string s(scheme);
    // Both registrations are made for every scheme in the list.
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }

  WebKitSettings* settings = webkit_settings_new();
  // Adopted once here and handed to every view, so a change to it reaches them all.
  m_settings = GObjectPtr<WebKitSettings>::adopt(settings);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_media(settings, TRUE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Only the exact value "1" turns these on; "true" or "yes" leaves them off.
  const char* devtools = std::getenv("RUZO_DEVTOOLS");
  webkit_settings_set_enable_developer_extras(settings,
                                              devtools && std::string_view(devtools) == "1");
  const char* console = std::getenv("RUZO_WEBVIEW_CONSOLE");
  webkit_settings_set_enable_write_console_messages_to_stdout(
      settings, console && std::string_view(console) == "1");
}

WebKitWebView* GtkWebContext::make_view(const std::string& label, const std::string& title,
                                        PageKind kind,
                                        const std::optional<std::string>& init_script,
                                        WebKitWebView* related) const {
  auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // The init script applies only to remote pages; for local pages it is ignored.
  if (kind == PageKind::Remote && init_script) {
    WebKitUserScript* script =
        webkit_user_script_new(init_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  }
  if (kind == PageKind::Local) {
    std::string source = page_script(label, m_config.page_services, title);
    // The allow list limits the page script to our local origin, so a top frame at any other URL
    // does not get it.
    const char* allow[] = {"ruzo://localhost/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
    // Counts the keys the page receives, out of the page's reach.
    WebKitUserScript* keys = webkit_user_script_new_for_world(
        key_count_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kKeyCountWorld, allow, nullptr);
    webkit_user_content_manager_add_script(content.get(), keys);
    webkit_user_script_unref(keys);
    // Where a page going away says what it had taken; only the counting
    // script's world sees it, so no page or frame can speak for it.
    webkit_user_content_manager_register_script_message_handler_in_world(
        content.get(), kInputLeftHandler, kKeyCountWorld);
  }
  // Every view made here is marked the same way, from the one config flag.
  gboolean automated = m_config.automation ? TRUE : FALSE;
  // Our pages play sound and video of their own accord (the companion
  // speaks replies that arrive without a click); outside pages keep the
  // engine's default policy.
  auto policies = GObjectPtr<WebKitWebsitePolicies>::adopt(
      kind == PageKind::Local
          ? webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr)
          : webkit_website_policies_new());
  GtkWidget* view = nullptr;
  // Our pages share one web process: each view is related to a live one.
  if (related) {
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                   m_settings.get(), "user-content-manager", content.get(),
                                   "website-policies", policies.get(),
                                   "is-controlled-by-automation", automated, nullptr));
  } else {
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(), "settings",
                                   m_settings.get(), "user-content-manager", content.get(),
                                   "website-policies", policies.get(),
                                   "is-controlled-by-automation", automated, nullptr));
  }
  // The widget still holds the floating reference g_object_new gives it; the container it is added
  // to takes that reference.
  return WEBKIT_WEB_VIEW(view);
}

}  // namespace ruzo::desktop
