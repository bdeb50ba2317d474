"""End-to-end tests of the program windows: first-run setup to the companion,
task toasts, the draw overlay and the way back to the entry screen.

Each test is its own CTest test: `test_windows.py --program BINARY <name>`.
"""

import ctypes
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ruzo_e2e  # noqa: E402
from ruzo_e2e import Harness, HarnessError, wait_until  # noqa: E402

COMPANION_SIZE = (252, 308)
TOAST_SIZE = (400, 142)

SETUP_RECORD = {
    "setup_completed": True,
    "agent_mode": "dsh",
    "llm_base_url": "https://api.deepseek.com/v1",
    "llm_api_key": "sk-e2e",
    "llm_model": "deepseek-v4-flash",
    "llm_vision": True,
    "codex_bin": "",
    "codex_model": "",
    "codex_timeout_sec": 1800,
}


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def geometry(session):
    """Logical outer position and size, visibility of the current window."""
    answer = session.execute_async(
        """
        const done = arguments[0];
        const w = window.__RUZO__.window;
        Promise.all([w.outerPosition(), w.outerSize(), w.scaleFactor(), w.isVisible()])
          .then(([pos, size, scale, visible]) => done({
                  x: pos.x / scale, y: pos.y / scale,
                  width: size.width / scale, height: size.height / scale, visible}),
                (e) => done({error: String(e)}));
        """
    )
    check("error" not in answer, f"window queries failed: {answer}")
    return answer


def near(a, b, slack=2):
    return abs(a - b) <= slack


def ok(answer, what):
    check(answer["ok"], f"{what} rejected: {answer}")
    return answer["value"]


class InputShape:
    """Reads a top-level X window's input shape through libX11/libXext."""

    SHAPE_INPUT = 2

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xext = ctypes.CDLL("libXext.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.xext.XShapeGetRectangles.restype = ctypes.c_void_p
        self.xext.XShapeGetRectangles.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
        ]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise HarnessError("cannot open the X display")

    def rectangles(self, window_id):
        count = ctypes.c_int(0)
        ordering = ctypes.c_int(0)
        rects = self.xext.XShapeGetRectangles(
            self.dpy, window_id, self.SHAPE_INPUT, ctypes.byref(count), ctypes.byref(ordering)
        )
        if rects:
            self.x11.XFree(rects)
        return count.value

    def close(self):
        if self.dpy:
            self.x11.XCloseDisplay(self.dpy)
            self.dpy = None


def x_window_ids(h, width, height):
    """Ids of mapped top-level X windows of the given size."""
    out = h.xwininfo("-root", "-children")
    ids = []
    for line in out.splitlines():
        line = line.strip()
        if not line.startswith("0x"):
            continue
        if f" {width}x{height}+" not in line:
            continue
        ids.append(int(line.split()[0], 16))
    return ids


def daemon_listens(h):
    import socket

    try:
        with socket.create_connection(("127.0.0.1", h.ports["ZOVA_AGENT_DAEMON_PORT"]), timeout=1):
            return True
    except OSError:
        return False


def setup_to_companion(h, s):
    """Entry page: save the setup record, finish the setup; returns once the
    companion page answers."""
    s.switch_to_label("entry")
    s.find('[data-testid="screen-entry"]')
    # The start at setup brings the stand-in daemon up; the harness settings
    # are handed to it only once it listens.
    wait_until(lambda: daemon_listens(h), 60, "the stand-in daemon")
    message = ok(s.invoke("save_agent_setup_config", {"config": SETUP_RECORD}, timeout=120),
                 "save_agent_setup_config")
    if message != "配置已保存并同步到 DeepSeek Harness":
        # The program says on its console why the hand-over to the daemon failed.
        why = [line for line in h.program_stderr().splitlines() if "sync-llm" in line]
        raise AssertionError(f"save answered {message!r}; the program said {why}")
    ok(s.invoke("finish_setup", {}, timeout=120), "finish_setup")
    check(ok(s.invoke("is_companion_launched_cmd"), "is_companion_launched_cmd") is True,
          "the session is not launched")
    check(geometry(s)["visible"] is False, "entry is still visible after finish_setup")
    s.switch_to_label("companion")


def setup_shows_the_companion_in_its_corner(program, source_dir):
    with Harness(program, "setup", source_dir) as h:
        s = h.launch()
        setup_to_companion(h, s)
        g = geometry(s)
        check(g["visible"], "companion is not visible")
        check((round(g["width"]), round(g["height"])) == COMPANION_SIZE, f"companion size {g}")
        expected = (h.SCREEN[0] - COMPANION_SIZE[0] - 12, h.SCREEN[1] - COMPANION_SIZE[1] - 16)
        wait_until(
            lambda: near(geometry(s)["x"], expected[0]) and near(geometry(s)["y"], expected[1]),
            10, f"the companion at {expected}",
        )
        # Mode dsh: the harness page the stand-in daemon answers opens in dsh-web.
        s.switch_to_window_where(
            lambda w: w.title() == "DeepSeek Harness" and w.execute(
                "return !!document.getElementById('dsh-stand-in');"),
            30, "the DeepSeek Harness window",
        )
        check(s.execute("return typeof window.__RUZO__;") == "undefined",
              "the outside harness page sees the page API")


def task_toast_opens_then_passes_the_mouse_then_closes(program, source_dir):
    with Harness(program, "toast", source_dir) as h:
        s = h.launch()
        setup_to_companion(h, s)
        shape = InputShape(h.display)
        try:
            ok(s.invoke("show_task_toast", {"title": "任务完成", "body": "已整理桌面", "ok": True}),
               "show_task_toast")
            s.switch_to_label("task-toast-1", timeout=20)
            g = geometry(s)
            check((round(g["width"]), round(g["height"])) == TOAST_SIZE, f"toast size {g}")
            expected = (h.SCREEN[0] - TOAST_SIZE[0] - 20, 20)
            check(near(g["x"], expected[0]) and near(g["y"], expected[1]),
                  f"toast at ({g['x']}, {g['y']}), expected {expected}")
            ids = wait_until(lambda: x_window_ids(h, *TOAST_SIZE), 10, "the toast's X window")
            check(len(ids) == 1, f"toast X windows: {ids}")
            toast = ids[0]
            check(shape.rectangles(toast) > 0, "a fresh toast does not take the mouse")
            # It lets the mouse pass before it goes away.
            wait_until(lambda: shape.rectangles(toast) == 0, 15, "the toast to let the mouse pass",
                       interval=0.02)
        finally:
            shape.close()
        wait_until(lambda: not x_window_ids(h, *TOAST_SIZE), 10, "the toast to close")
        s.switch_to_label("companion")
        check(ok(s.invoke("is_companion_launched_cmd"), "is_companion_launched_cmd"),
              "the companion session ended with the toast")


def draw_overlay_covers_the_monitor_and_entry_comes_back(program, source_dir):
    with Harness(program, "draw", source_dir) as h:
        s = h.launch()
        setup_to_companion(h, s)
        ok(s.invoke("companion_draw_show"), "companion_draw_show")
        companion = s.current_handle()
        s.switch_to_label("draw-overlay")
        g = geometry(s)
        check(g["visible"], "the overlay is not visible")
        check(near(g["x"], 0) and near(g["y"], 0), f"overlay at ({g['x']}, {g['y']})")
        check(near(g["width"], h.SCREEN[0], 4) and near(g["height"], h.SCREEN[1], 40),
              f"overlay size {g['width']}x{g['height']} does not cover the monitor")
        s.switch_to_window(companion)
        check(geometry(s)["visible"], "the companion is hidden under the overlay")
        ok(s.invoke("companion_draw_hide"), "companion_draw_hide")
        s.switch_to_label("draw-overlay")
        check(geometry(s)["visible"] is False, "the overlay is still visible")

        s.switch_to_window(companion)
        ok(s.invoke("show_entry_window_cmd"), "show_entry_window_cmd")
        check(geometry(s)["visible"] is False, "the companion is still visible")
        check(ok(s.invoke("is_companion_launched_cmd"), "is_companion_launched_cmd") is False,
              "the session is still launched")
        s.switch_to_label("entry")
        check(geometry(s)["visible"], "entry did not come back")


def brush_screen_point(s):
    """Screen point (physical pixels) of the centre of the companion's brush
    button; the companion's page must be the current one."""
    answer = s.execute_async(
        """
        const done = arguments[0];
        const rect = document.querySelector('[data-testid="brush-btn"]').getBoundingClientRect();
        const w = window.__RUZO__.window;
        Promise.all([w.innerPosition(), w.scaleFactor()]).then(([pos, scale]) => done({
            x: pos.x + (rect.left + rect.width / 2) * scale,
            y: pos.y + (rect.top + rect.height / 2) * scale,
            inside: rect.left >= 0 && rect.top >= 0 && rect.right <= innerWidth
                    && rect.bottom <= innerHeight}),
          (e) => done({error: String(e)}));
        """
    )
    check("error" not in answer, f"brush position failed: {answer}")
    check(answer["inside"], "the brush button is not inside the companion window")
    return answer["x"], answer["y"]


def brush_active(s):
    return s.execute(
        "return document.querySelector('[data-testid=\"brush-btn\"]')"
        ".getAttribute('aria-pressed') === 'true';")


def brush_stays_within_reach_over_the_overlay(h, s, shot):
    """Clicks the brush through the X server (the click lands on the top
    window at that point): on, the overlay covers the screen and the
    companion lies above it; a second click on the brush ends drawing."""
    setup_to_companion(h, s)
    companion = s.current_handle()
    x, y = brush_screen_point(s)
    h.x_click(x, y)
    wait_until(lambda: brush_active(s), 20, "the brush to turn on")
    s.switch_to_label("draw-overlay")
    wait_until(lambda: geometry(s)["visible"], 10, "the overlay to show")
    s.switch_to_window(companion)
    # The overlay takes the keyboard...
    wait_until(lambda: not s.execute("return document.hasFocus();"), 10,
               "the overlay to take the focus")
    h.screen_shot(shot)
    # ...and the companion's brush still takes the mouse.
    h.x_click(x, y)
    wait_until(lambda: not brush_active(s), 20, "the brush to turn off by a click")
    s.switch_to_label("draw-overlay")
    wait_until(lambda: geometry(s)["visible"] is False, 10, "the overlay to hide")


def brush_reaches_through_the_overlay_without_a_window_manager(program, source_dir):
    with Harness(program, "brush-bare", source_dir) as h:
        s = h.launch()
        brush_stays_within_reach_over_the_overlay(h, s, "draw-overlay-bare")


def brush_reaches_through_the_overlay_under_a_window_manager(program, source_dir):
    with Harness(program, "brush-wm", source_dir) as h:
        h.start_window_manager()
        s = h.launch()
        brush_stays_within_reach_over_the_overlay(h, s, "draw-overlay-openbox")


TESTS = {
    "brush_reaches_through_the_overlay_without_a_window_manager":
        brush_reaches_through_the_overlay_without_a_window_manager,
    "brush_reaches_through_the_overlay_under_a_window_manager":
        brush_reaches_through_the_overlay_under_a_window_manager,
    "setup_shows_the_companion_in_its_corner": setup_shows_the_companion_in_its_corner,
    "task_toast_opens_then_passes_the_mouse_then_closes":
        task_toast_opens_then_passes_the_mouse_then_closes,
    "draw_overlay_covers_the_monitor_and_entry_comes_back":
        draw_overlay_covers_the_monitor_and_entry_comes_back,
}

if __name__ == "__main__":
    try:
        ruzo_e2e.main(TESTS)
    except (AssertionError, HarnessError) as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
