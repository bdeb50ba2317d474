#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace ruzo::desktop {

// Lets WebKitWebDriver drive the program: answers the context's
// automation session with our name and version, and hands the driver our
// program window as its first browsing context. Event-loop thread only.
class GtkAutomation {
 public:
  // The view a driver's session starts with (nullptr when there is none).
  using FirstView = std::function<WebKitWebView*()>;

  GtkAutomation(std::string product_name, std::string version, FirstView first_view);

  // Allows automation on `context` and answers its sessions.
  void enable(WebKitWebContext* context);

 private:
  static void on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer p);
  static WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer p);

  std::string m_product_name;
  std::string m_version;
  FirstView m_first_view;
};

}  // namespace ruzo::desktop
