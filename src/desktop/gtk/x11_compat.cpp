#include "desktop/gtk/x11_compat.h"

#include <cstdlib>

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

void begin_move_drag(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0, y = 0;
  if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

}  // namespace ruzo::desktop::compat
