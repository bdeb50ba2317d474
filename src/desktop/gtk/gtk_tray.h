#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "core/result.h"
#include "desktop/gtk/gobject_ptr.h"
#include "desktop/types.h"

namespace ruzo::desktop {

// The tray icon and its menu through the indicator library (a status icon
// where no StatusNotifier host runs). `write_icon` touches the disk and
// runs on the caller's thread, off the loop when the caller is a worker;
// everything else on the event-loop thread.
class GtkTray {
 public:
  GtkTray(std::string identifier, std::filesystem::path data_dir,
          std::span<const unsigned char> default_icon_png);
  ~GtkTray();

  // The icon file the indicator reads: its folder and its name.
  struct IconFile {
    std::filesystem::path dir;
    std::string name;
  };
  Result<IconFile> write_icon(const TrayOptions& options);

  void build(const TrayOptions& options, const IconFile& icon,
             std::function<void(const std::string&)> on_item, std::function<void()> on_activate);
  Result<void> set_item_enabled(const std::string& id, bool enabled);
  void remove();

 private:
  std::filesystem::path icon_dir() const;

  static void on_activate(GtkMenuItem*, gpointer p);
  static void on_item(GtkMenuItem* item, gpointer p);

  std::string m_identifier;
  std::filesystem::path m_data_dir;
  std::span<const unsigned char> m_default_icon_png;
  GObjectPtr<AppIndicator> m_indicator;
  GObjectPtr<GtkWidget> m_menu;
  std::map<std::string, GtkWidget*> m_items;
  std::function<void(const std::string&)> m_on_item;
  std::function<void()> m_on_activate;
  std::atomic<int> m_icon_serial{0};
};

}  // namespace ruzo::desktop
