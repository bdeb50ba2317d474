#include "desktop/gtk/x11_compat.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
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

namespace {

// The connection the window-at-point question asks on, apart from the
// toolkit's. It speaks XCB rather than Xlib: an error of one request (a
// window destroyed while the walk passes through it) comes back with that
// request's reply, where Xlib would hand it to the process-wide error
// handler (the toolkit's, from a thread that is not the toolkit's), and a
// broken connection is one more answer, where Xlib's I/O error handler ends
// the process. Guarded by its mutex.
struct PointConnection {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = XCB_NONE;
  int width = 0;
  int height = 0;

  // Connected, or connected anew when the last connection broke (the
  // server restarted, or the display went away); false when it cannot be.
  bool ready() {
    if (connection != nullptr && xcb_connection_has_error(connection) == 0) return true;
    close();
    int screen_number = 0;
    connection = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(connection) != 0) {
      close();
      return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) {
      close();
      return false;
    }
    root = screens.data->root;
    width = screens.data->width_in_pixels;
    height = screens.data->height_in_pixels;
    return true;
  }

  void close() {
    if (connection != nullptr) xcb_disconnect(connection);
    connection = nullptr;
  }
};

enum class Walk { Found, Off, Failed };

// One walk from the root down to the deepest window at (x, y): each step
// names the mapped child that holds the point and takes pointer input
// there, topmost first, as the server picks the window for a click.
Walk walk_to_point(PointConnection& point, int x, int y, XWindowPoint& at) {
  at = XWindowPoint{point.root, x, y};
  for (int depth = 0; depth < 64; ++depth) {
    xcb_generic_error_t* error = nullptr;
    xcb_translate_coordinates_reply_t* reply = xcb_translate_coordinates_reply(
        point.connection,
        xcb_translate_coordinates(point.connection, point.root,
                                  static_cast<xcb_window_t>(at.window), static_cast<int16_t>(x),
                                  static_cast<int16_t>(y)),
        &error);
    if (reply == nullptr) {
      std::free(error);
      return Walk::Failed;
    }
    const xcb_window_t child = reply->child;
    const int local_x = reply->dst_x;
    const int local_y = reply->dst_y;
    std::free(reply);
    if (child == XCB_NONE) {
      at.x = local_x;
      at.y = local_y;
      break;
    }
    at.window = child;
  }
  // The last step's point is in the coordinates of the window it asked.
  return at.window == point.root ? Walk::Off : Walk::Found;
}

// The connection of x_window_at and x_screen_size, and its mutex.
std::mutex g_point_mutex;
PointConnection g_point;

}  // namespace

std::optional<XWindowPoint> x_window_at(std::int64_t x, std::int64_t y) {
  std::lock_guard lock(g_point_mutex);
  PointConnection& point = g_point;
  const char* backend = std::getenv("GDK_BACKEND");
  if (backend != nullptr && std::string_view(backend) != "x11") return std::nullopt;
  // A walk that met a window going away, or a connection that broke under
  // it, is asked again from the root: the windows there now decide.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!point.ready()) return std::nullopt;
    if (x < 0 || y < 0 || x >= point.width || y >= point.height) return std::nullopt;
    XWindowPoint at;
    switch (walk_to_point(point, static_cast<int>(x), static_cast<int>(y), at)) {
      case Walk::Found:
        return at;
      case Walk::Off:
        return std::nullopt;
      case Walk::Failed:
        break;
    }
  }
  return std::nullopt;
}

std::optional<std::pair<int, int>> x_screen_size() {
  std::lock_guard lock(g_point_mutex);
  const char* backend = std::getenv("GDK_BACKEND");
  if (backend != nullptr && std::string_view(backend) != "x11") return std::nullopt;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!g_point.ready()) return std::nullopt;
    xcb_generic_error_t* error = nullptr;
    xcb_get_geometry_reply_t* reply = xcb_get_geometry_reply(
        g_point.connection, xcb_get_geometry(g_point.connection, g_point.root), &error);
    if (reply == nullptr) {
      // A connection that broke under the question is made anew once.
      std::free(error);
      continue;
    }
    const std::pair<int, int> size{reply->width, reply->height};
    std::free(reply);
    return size;
  }
  return std::nullopt;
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
