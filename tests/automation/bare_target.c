/* A bare Xlib program for the typing tests, as a terminal is to the tool:
 * one window that takes the keyboard focus when it maps, lists no
 * _NET_WM_PING, and looks every key up when it handles it, in the keyboard
 * map as Xlib has it then. Like the toolkits, it writes its process id (in
 * its own PID namespace's numbering) and its host's name on its window. It
 * speaks the same lines as typing_target on standard input and output
 * ("text", "clear", and "ready" with the window's X id once it has the
 * focus). */

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static char g_text[65536];
static size_t g_length;

static void append_utf8(unsigned long cp) {
  char out[4];
  size_t n = 0;
  if (cp < 0x80) {
    out[n++] = (char)cp;
  } else if (cp < 0x800) {
    out[n++] = (char)(0xC0 | (cp >> 6));
    out[n++] = (char)(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out[n++] = (char)(0xE0 | (cp >> 12));
    out[n++] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[n++] = (char)(0x80 | (cp & 0x3F));
  } else {
    out[n++] = (char)(0xF0 | (cp >> 18));
    out[n++] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[n++] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[n++] = (char)(0x80 | (cp & 0x3F));
  }
  if (g_length + n < sizeof g_text) {
    memcpy(g_text + g_length, out, n);
    g_length += n;
  }
}

static void handle_key(XKeyEvent* key) {
  KeySym sym = XLookupKeysym(key, (key->state & ShiftMask) != 0 ? 1 : 0);
  if (sym == NoSymbol) sym = XLookupKeysym(key, 0);
  if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) {
    append_utf8(sym);
  } else if ((sym & 0xFF000000UL) == 0x01000000UL) {
    append_utf8(sym & 0x00FFFFFFUL);
  } else if (sym == XK_Return) {
    append_utf8('\n');
  } else if (sym == XK_Tab) {
    append_utf8('\t');
  }
  /* Anything else is a modifier, or a keycode that stands for nothing now. */
}

/* Answers the command lines complete in `line`; keeps a partial one. */
static void handle_commands(char* line, size_t* used) {
  char* end = NULL;
  while ((end = memchr(line, '\n', *used)) != NULL) {
    *end = '\0';
    if (strcmp(line, "text") == 0) {
      printf("text ");
      for (size_t i = 0; i < g_length; ++i) printf("%02x", (unsigned char)g_text[i]);
      printf("\n");
    } else if (strcmp(line, "clear") == 0) {
      g_length = 0;
      printf("ok\n");
    } else {
      printf("unknown command\n");
    }
    fflush(stdout);
    const size_t taken = (size_t)(end - line) + 1;
    memmove(line, end + 1, *used - taken);
    *used -= taken;
  }
}

int main(void) {
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) return 1;
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 400, 100, 0, 0, 0);
  XSelectInput(display, window, KeyPressMask | StructureNotifyMask | FocusChangeMask);
  const long pid = (long)getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, (const unsigned char*)&pid, 1);
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) == 0) {
    XTextProperty machine = {(unsigned char*)host, XA_STRING, 8, strlen(host)};
    XSetWMClientMachine(display, window, &machine);
  }
  XMapWindow(display, window);
  char line[4096];
  size_t used = 0;
  int ready = 0;
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && !ready) {
        /* Without a window manager nobody gives the window the focus. */
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
      } else if (event.type == FocusIn && !ready) {
        ready = 1;
        printf("ready 0x%lx\n", (unsigned long)window);
        fflush(stdout);
      } else if (event.type == KeyPress) {
        handle_key(&event.xkey);
      }
    }
    struct pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      const ssize_t got = read(0, line + used, sizeof line - 1 - used);
      if (got <= 0) break;
      used += (size_t)got;
      handle_commands(line, &used);
    }
    if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) break;
  }
  XCloseDisplay(display);
  return 0;
}
