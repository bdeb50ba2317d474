/*
 * Turns on WebKit automation for a web context and answers every session it starts: the session
 * gets the product name and a version parsed from the version text, and each view it asks for
 * comes from the stored callback. The object's address is the signal data and is never
 * disconnected, so it must outlive the context.
 */
#include "desktop/gtk/gtk_automation.h"

#include <cstdio>

namespace ruzo::desktop {

GtkAutomation::GtkAutomation(std::string product_name, std::string version, FirstView first_view)
    : m_product_name(std::move(product_name)),
      m_version(std::move(version)),
      m_first_view(std::move(first_view)) {}

void GtkAutomation::enable(WebKitWebContext* context) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(&GtkAutomation::on_started), this);
}

void GtkAutomation::on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
  auto* self = static_cast<GtkAutomation*>(p);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->m_product_name.c_str());
  int major = 0, minor = 0, micro = 0;
  // Parts sscanf cannot read stay 0: "2.1" gives 2.1.0, and text not starting with a number gives
  // 0.0.0.
  std::sscanf(self->m_version.c_str(), "%d.%d.%d", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major),
                                      static_cast<guint64>(minor), static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkAutomation::on_create_view), self);
}

WebKitWebView* GtkAutomation::on_create_view(WebKitAutomationSession*, gpointer p) {
  return static_cast<GtkAutomation*>(p)->m_first_view();
}

}  // namespace ruzo::desktop
