/* A small GTK 3 program that is not ours, for the typing tests and the
 * typing bench: one entry that takes the keyboard focus when its window
 * maps. It reads commands on standard input, one a line, and answers each
 * with one line:
 *
 *   text   the entry's text, as "text " and its UTF-8 bytes in hex
 *   clear  empties the entry; answers "ok"
 *   keys   the key presses it has taken, modifiers aside, as "keys N"
 *   focus-outs  how often the entry has lost the focus since it was
 *          ready, as "focus-outs N" (a grab that takes the keyboard counts)
 *   selection  the entry's selected characters as "selection START END"
 *          (character offsets), "selection none" when none is
 *
 * Once the entry has the focus it prints "ready" and the window's X id.
 *
 *   --busy          the main loop blocks for 350 ms every 20 key presses,
 *                   as a program busy with its own work does
 *   --stall-at N    the main loop blocks for --stall-ms (default 8000) at
 *                   the Nth key press, as a hung program does
 *   --key-ms N      the main loop blocks for N ms at every key press, as a
 *                   slow program does
 *   --title T       the window's title (the program's name by default)
 *   --at X,Y        where the window goes on a screen without a window
 *                   manager
 *
 * GTK answers the window manager's ping from its main loop, so it answers
 * late whenever the loop blocks. */

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static GtkWidget* g_window;
static GtkWidget* g_entry;
static gboolean g_busy;
static guint g_stall_at;
static guint g_stall_ms = 8000;
static guint g_key_ms;
static guint g_keys;
static guint g_focus_outs;
static gboolean g_ready;

static gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  (void)widget;
  (void)data;
  if (event->is_modifier) return FALSE;
  ++g_keys;
  if (g_busy && g_keys % 20 == 0) g_usleep(350 * 1000);
  if (g_key_ms != 0) g_usleep((gulong)g_key_ms * 1000);
  if (g_stall_at != 0 && g_keys == g_stall_at) g_usleep((gulong)g_stall_ms * 1000);
  return FALSE;
}

static gboolean on_focus_out(GtkWidget* widget, GdkEventFocus* event, gpointer data) {
  (void)widget;
  (void)event;
  (void)data;
  if (g_ready) ++g_focus_outs;
  return FALSE;
}

static gboolean on_focus_in(GtkWidget* widget, GdkEventFocus* event, gpointer data) {
  (void)event;
  (void)data;
  if (!g_ready && gtk_widget_has_focus(g_entry)) {
    g_ready = TRUE;
    printf("ready 0x%lx\n", (unsigned long)GDK_WINDOW_XID(gtk_widget_get_window(widget)));
    fflush(stdout);
  }
  return FALSE;
}

static gboolean on_map(GtkWidget* widget, GdkEvent* event, gpointer data) {
  (void)event;
  (void)data;
  /* Without a window manager nobody gives the window the focus. */
  gdk_window_focus(gtk_widget_get_window(widget), GDK_CURRENT_TIME);
  return FALSE;
}

static gboolean on_command(GIOChannel* channel, GIOCondition condition, gpointer data) {
  (void)condition;
  (void)data;
  gchar* line = NULL;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, NULL, NULL);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return FALSE;
  }
  if (line == NULL) return TRUE;
  g_strchomp(line);
  if (strcmp(line, "text") == 0) {
    const gchar* text = gtk_entry_get_text(GTK_ENTRY(g_entry));
    printf("text ");
    for (const guchar* p = (const guchar*)text; *p != 0; ++p) printf("%02x", *p);
    printf("\n");
  } else if (strcmp(line, "keys") == 0) {
    printf("keys %u\n", g_keys);
  } else if (strcmp(line, "focus-outs") == 0) {
    printf("focus-outs %u\n", g_focus_outs);
  } else if (strcmp(line, "selection") == 0) {
    gint start = 0;
    gint end = 0;
    if (gtk_editable_get_selection_bounds(GTK_EDITABLE(g_entry), &start, &end)) {
      printf("selection %d %d\n", start, end);
    } else {
      printf("selection none\n");
    }
  } else if (strcmp(line, "clear") == 0) {
    gtk_entry_set_text(GTK_ENTRY(g_entry), "");
    printf("ok\n");
  } else {
    printf("unknown command\n");
  }
  fflush(stdout);
  g_free(line);
  return TRUE;
}

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  const char* title = NULL;
  gboolean placed = FALSE;
  int x = 0;
  int y = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--busy") == 0) {
      g_busy = TRUE;
    } else if (strcmp(argv[i], "--stall-at") == 0 && i + 1 < argc) {
      g_stall_at = (guint)strtoul(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--stall-ms") == 0 && i + 1 < argc) {
      g_stall_ms = (guint)strtoul(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--key-ms") == 0 && i + 1 < argc) {
      g_key_ms = (guint)strtoul(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--title") == 0 && i + 1 < argc) {
      title = argv[++i];
    } else if (strcmp(argv[i], "--at") == 0 && i + 1 < argc) {
      placed = TRUE;
      if (sscanf(argv[++i], "%d,%d", &x, &y) != 2) {
        fprintf(stderr, "--at wants X,Y\n");
        return 2;
      }
    } else {
      fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(g_window), 600, 60);
  if (title != NULL) gtk_window_set_title(GTK_WINDOW(g_window), title);
  if (placed) gtk_window_move(GTK_WINDOW(g_window), x, y);
  g_entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(g_window), g_entry);
  g_signal_connect(g_window, "key-press-event", G_CALLBACK(on_key), NULL);
  /* After GTK's own handler, which makes the window active. */
  g_signal_connect_after(g_window, "focus-in-event", G_CALLBACK(on_focus_in), NULL);
  g_signal_connect(g_entry, "focus-out-event", G_CALLBACK(on_focus_out), NULL);
  g_signal_connect(g_window, "map-event", G_CALLBACK(on_map), NULL);
  g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_command, NULL);
  gtk_widget_show_all(g_window);
  gtk_widget_grab_focus(g_entry);
  gtk_main();
  return 0;
}
