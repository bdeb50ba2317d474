#include "desktop/gtk/x11_compat.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string_view>

namespace ruzo::desktop::compat {

void prefer_x11_backend() {
  const char* backend = std::getenv("GDK_BACKEND");
  if (backend == nullptr || *backend == '\0') ::setenv("GDK_BACKEND", "x11", 1);
}

void apply_click_through(GtkWidget* window, bool ignore) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk == nullptr) return;
  if (ignore) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
  }
}

namespace {

void untie_on_unmap(GtkWidget* below, gpointer top) {
  GtkWindow* window = GTK_WINDOW(top);
  if (gtk_window_get_transient_for(window) == GTK_WINDOW(below))
    gtk_window_set_transient_for(window, nullptr);
  g_signal_handlers_disconnect_by_func(below, reinterpret_cast<gpointer>(&untie_on_unmap), top);
}

}  // namespace

void keep_above(GtkWindow* top, GtkWindow* below) {
  g_signal_handlers_disconnect_by_func(below, reinterpret_cast<gpointer>(&untie_on_unmap), top);
  gtk_window_set_transient_for(top, below);
  // Disconnected when `top` goes first, so the handler never sees a freed window.
  g_signal_connect_object(below, "unmap", G_CALLBACK(&untie_on_unmap), top, GConnectFlags(0));
  GdkWindow* upper = gtk_widget_get_window(GTK_WIDGET(top));
  GdkWindow* lower = gtk_widget_get_window(GTK_WIDGET(below));
  if (upper != nullptr && lower != nullptr) gdk_window_restack(upper, lower, TRUE);
}

void frame_extents(GtkWidget* window, GdkRectangle* out) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk != nullptr && gtk_widget_get_mapped(window)) {
    gdk_window_get_frame_extents(gdk, out);
    return;
  }
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  *out = GdkRectangle{x, y, w, h};
}

bool holds_x_window(GtkWidget* window, std::uint64_t x_window) {
  GdkWindow* own = gtk_widget_get_window(window);
  if (own == nullptr || x_window == 0) return false;
  GdkDisplay* display = gtk_widget_get_display(window);
  if (!GDK_IS_X11_DISPLAY(display)) return false;
  // Only windows this process made are in the table; their top-level is
  // the GtkWindow's own GdkWindow for every window inside it.
  GdkWindow* found = gdk_x11_window_lookup_for_display(display, static_cast<Window>(x_window));
  return found != nullptr && gdk_window_get_toplevel(found) == own;
}

void begin_move_drag(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0, y = 0;
  if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

std::optional<XWindowPoint> x_window_at(std::int64_t x, std::int64_t y) {
  static std::mutex mutex;
  static Display* display = nullptr;
  std::lock_guard lock(mutex);
  const char* backend = std::getenv("GDK_BACKEND");
  if (backend != nullptr && std::string_view(backend) != "x11") return std::nullopt;
  if (display == nullptr) display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  if (x < 0 || y < 0 || x >= DisplayWidth(display, DefaultScreen(display)) ||
      y >= DisplayHeight(display, DefaultScreen(display))) {
    return std::nullopt;
  }
  const Window root = DefaultRootWindow(display);
  // Each step names the mapped child that holds the point and takes pointer
  // input there, topmost first, as the server picks the window for a click.
  XWindowPoint at{root, static_cast<int>(x), static_cast<int>(y)};
  for (int depth = 0; depth < 64; ++depth) {
    Window child = None;
    int local_x = 0;
    int local_y = 0;
    if (!XTranslateCoordinates(display, root, static_cast<Window>(at.window), static_cast<int>(x),
                               static_cast<int>(y), &local_x, &local_y, &child)) {
      break;
    }
    if (child == None) {
      at.x = local_x;
      at.y = local_y;
      break;
    }
    at.window = child;
  }
  // The last step's point is in the coordinates of the window it asked.
  if (at.window == root) return std::nullopt;
  return at;
}

std::optional<std::pair<double, double>> point_in_widget(GtkWidget* widget,
                                                         const XWindowPoint& at) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (!GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  GdkWindow* found = gdk_x11_window_lookup_for_display(display, static_cast<Window>(at.window));
  if (found == nullptr) return std::nullopt;
  gpointer owner = nullptr;
  gdk_window_get_user_data(found, &owner);
  if (owner == nullptr || !GTK_IS_WIDGET(owner)) return std::nullopt;
  // X pixels are device pixels; the toolkit counts in application pixels.
  const int scale = std::max(1, gdk_window_get_scale_factor(found));
  int x = 0;
  int y = 0;
  if (!gtk_widget_translate_coordinates(GTK_WIDGET(owner), widget, at.x / scale, at.y / scale, &x,
                                        &y)) {
    return std::nullopt;
  }
  return std::pair<double, double>{x, y};
}

}  // namespace ruzo::desktop::compat
