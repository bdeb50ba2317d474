#pragma once

#include <gtk/gtk.h>

#include <cstdint>

namespace ruzo::desktop::compat {

// Display-server specifics in one place. All on the GTK thread.

// Forces the X11 backend unless the environment already chose one:
// absolute positions, keep-above and input shapes need it.
void prefer_x11_backend();

// Pointer input passes through the window (empty input shape) or not.
// Applied again on realize when the window has no GdkWindow yet.
void apply_click_through(GtkWidget* window, bool ignore);

// Raises `top` above `below` and ties it there while `below` is mapped:
// `top` becomes transient for `below`, which window managers keep above
// its parent, in the parent's layer too (a bare X server only needs the
// restack). The tie is dropped when `below` is unmapped.
void keep_above(GtkWindow* top, GtkWindow* below);

// The frame's top-left and size in application pixels.
void frame_extents(GtkWidget* window, GdkRectangle* out);

// Starts a move drag with the pointer where it is now.
void begin_move_drag(GtkWindow* window);

// Whether the X window `x_window` is one of `window`'s own: its GdkWindow
// or a native window inside it (the web view's, a child of theirs). Asks
// the toolkit's own table of windows, not the X server, so it never waits;
// false on a display that is not X11.
bool holds_x_window(GtkWidget* window, std::uint64_t x_window);

}  // namespace ruzo::desktop::compat
