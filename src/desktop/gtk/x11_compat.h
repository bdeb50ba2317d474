#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace ruzo::desktop::compat {

// Display-server specifics in one place. All on the GTK thread, except
// where a function says otherwise.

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

// A point in the coordinates of one X window.
struct XWindowPoint {
  std::uint64_t window = 0;
  int x = 0;
  int y = 0;
};

// The display's deepest window at the screen's point (x, y) that pointer
// input would reach there (input shapes honoured), as the X server finds
// it, and the point in its coordinates; nothing off the screen or on a
// display that is not X11. Asks over a connection of its own, kept for
// later questions and opened anew when it breaks, so it never touches the
// toolkit's; an error of its own (a window destroyed while the walk passes
// through it) reaches no process-wide handler and has the walk asked again,
// a few times at most, then nothing. Any thread but the GTK one, which must
// not wait for the server's answer.
std::optional<XWindowPoint> x_window_at(std::int64_t x, std::int64_t y);

// The size of the display's screen in pixels (its root window's geometry,
// asked now, so a screen resized since the connection was made counts as
// it is), asked over the same connection as x_window_at; nothing on a
// display that is not X11 or cannot be reached. Any thread but the GTK
// one.
std::optional<std::pair<int, int>> x_screen_size();

// Where `at`, a point of an X window of this process, lies in `widget`'s
// coordinates (application pixels), from the toolkit's own table of
// windows; nothing for a window not in it.
std::optional<std::pair<double, double>> point_in_widget(GtkWidget* widget, const XWindowPoint& at);

}  // namespace ruzo::desktop::compat
