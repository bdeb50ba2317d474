/*
 * Writes the tray icon to a PNG file, builds an indicator with a menu from TrayOptions, and routes
 * menu clicks to callbacks the caller supplies. write_icon produces the IconFile that build needs,
 * so it comes first. build tears down any earlier indicator through remove before making the new
 * one. Each item widget carries its id as object data that is freed with the widget, and on_item
 * reads it back for the item callback. m_items maps ids to widgets for set_item_enabled and is
 * cleared by remove.
 */
#include "desktop/gtk/gtk_tray.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/console.h"

namespace ruzo::desktop {

GtkTray::GtkTray(std::string identifier, std::filesystem::path data_dir,
                 std::span<const unsigned char> default_icon_png)
    : m_identifier(std::move(identifier)),
      m_data_dir(std::move(data_dir)),
      m_default_icon_png(default_icon_png) {}

GtkTray::~GtkTray() {
  remove();
}

// Tried in order: XDG_RUNTIME_DIR when set and non-empty, then a folder under the data dir, then a
// per-user folder in the temp directory named with the uid (for uid 1000 the name ends in
// "-1000").
std::filesystem::path GtkTray::icon_dir() const {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return std::filesystem::path(runtime) / "ruzo-vuzuz";
  }
  if (!m_data_dir.empty()) return m_data_dir / "tray";
  return std::filesystem::temp_directory_path() / ("ruzo-vuzuz-" + std::to_string(::getuid()));
}

Result<GtkTray::IconFile> GtkTray::write_icon(const TrayOptions& options) {
  // The options' own icon wins; the default is used only when the options carry none.
  std::span<const unsigned char> png = options.icon_png.empty()
                                           ? m_default_icon_png
                                           : std::span<const unsigned char>(options.icon_png);
  if (png.empty()) return fail("missing default window icon");
  // The indicator takes its icon from a file.
  IconFile icon{icon_dir(), "ruzo-tray-" + std::to_string(++m_icon_serial)};
  std::error_code ec;
  // The error code is not checked here; a folder that could not be made shows up as the failed
  // stream below.
  std::filesystem::create_directories(icon.dir, ec);
  std::ofstream out(icon.dir / (icon.name + ".png"), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // The stream state covers both a file that could not be opened and a short write.
  if (!out) return fail("cannot write the tray icon to " + icon.dir.string());
  return icon;
}

void GtkTray::build(const TrayOptions& options, const IconFile& icon,
                    std::function<void(const std::string&)> on_item,
                    std::function<void()> on_activate) {
  // Rebuilding drops the old indicator, menu and item map before anything new is made.
  remove();
  m_on_item = std::move(on_item);
  m_on_activate = std::move(on_activate);
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : options.items) {
    if (item.separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(mi, item.enabled);
    // Owned by the widget: the destroy notify frees it when the item is destroyed.
    auto* id = new std::string(item.id);
    g_object_set_data_full(G_OBJECT(mi), "ruzo-tray-id", id,
                           [](gpointer s) { delete static_cast<std::string*>(s); });
    g_signal_connect(mi, "activate", G_CALLBACK(&GtkTray::on_item), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    // With a duplicate id the later item replaces the earlier one here, so set_item_enabled
    // reaches only the last.
    m_items[item.id] = mi;
  }
  gtk_widget_show_all(menu);
  // The icon's activation (a middle click; a left click where the host
  // reports one) goes through an item that is never shown in the menu.
  GtkWidget* activation = gtk_menu_item_new_with_label(options.tooltip.c_str());
  g_signal_connect(activation, "activate", G_CALLBACK(&GtkTray::on_activate), this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), activation);
  // Sinking the floating reference keeps the menu alive until remove destroys it.
  m_menu = GObjectPtr<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(menu)));
  // Without a StatusNotifier host the indicator falls back to a status
  // icon and scans the default theme's search path for its icon folder,
  // reading past the end of that list when the folder is not in it.
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** search = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &search, &count);
  bool listed = false;
  // Compared as strings so that building again does not append the same folder twice.
  for (gint i = 0; i < count; ++i) listed = listed || icon.dir.string() == search[i];
  g_strfreev(search);
  if (!listed) gtk_icon_theme_append_search_path(theme, icon.dir.c_str());
  // An empty identifier falls back to a fixed id.
  std::string id = m_identifier.empty() ? "ruzo-vuzuz" : m_identifier;
  m_indicator = GObjectPtr<AppIndicator>::adopt(app_indicator_new_with_path(
      id.c_str(), icon.name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon.dir.c_str()));
  AppIndicator* indicator = m_indicator.get();
  app_indicator_set_title(indicator, options.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(m_menu.get()));
  // The hidden activation item is the target the icon's secondary activation fires.
  app_indicator_set_secondary_activate_target(indicator, activation);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

Result<void> GtkTray::set_item_enabled(const std::string& id, bool enabled) {
  auto it = m_items.find(id);
  if (it == m_items.end()) return fail("tray item not found: " + id);
  gtk_widget_set_sensitive(it->second, enabled);
  return {};
}

// Each part is checked before use, so calling this twice, or before any build, does nothing more.
void GtkTray::remove() {
  if (m_indicator) {
    // Set passive before the reference is dropped, so the icon is taken down.
    app_indicator_set_status(m_indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
    m_indicator.reset();
  }
  if (m_menu) {
    // Destroying the menu also destroys its items, which frees their id strings.
    gtk_widget_destroy(m_menu.get());
    m_menu.reset();
  }
  m_items.clear();
}

void GtkTray::on_activate(GtkMenuItem*, gpointer p) {
  auto* self = static_cast<GtkTray*>(p);
  if (!self->m_on_activate) return;
  try {
    self->m_on_activate();
  } catch (const std::exception& e) {
    console_line(std::string("[tray] activation handler failed: ") + e.what());
  }
}

void GtkTray::on_item(GtkMenuItem* item, gpointer p) {
  auto* self = static_cast<GtkTray*>(p);
  auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(item), "ruzo-tray-id"));
  // An item without an id, or a tray with no item callback, is ignored.
  if (!id || !self->m_on_item) return;
  try {
    self->m_on_item(*id);
  } catch (const std::exception& e) {
    console_line(std::string("[tray] menu handler failed: ") + e.what());
  }
}

}  // namespace ruzo::desktop
