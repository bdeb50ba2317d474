#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "desktop/app_config.h"
#include "desktop/gtk/gobject_ptr.h"

namespace ruzo::desktop {

// The web context every program view is made in: the persistent data
// folder, our three schemes marked secure and CORS-enabled, the one
// settings object, and the views themselves (ours related to a live one so
// that they share one web process). Event-loop thread only.
class GtkWebContext {
 public:
  explicit GtkWebContext(const AppConfig& config);

  WebKitWebContext* context() const { return m_context.get(); }

  // A new view for window `label` titled `title`: ours get the page API
  // script, outside pages the window's own init script. `related`: a live
  // view of ours to share a web process with (none for outside pages).
  WebKitWebView* make_view(const std::string& label, const std::string& title, PageKind kind,
                           const std::optional<std::string>& init_script,
                           WebKitWebView* related) const;

 private:
  const AppConfig& m_config;
  GObjectPtr<WebKitWebContext> m_context;
  GObjectPtr<WebKitSettings> m_settings;
};

}  // namespace ruzo::desktop
