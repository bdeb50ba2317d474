"""End-to-end tests of automation and devices: the input bridge driving the
real pointer of the X display through the program's own input tool, and the
capture-preview window.

Each test is its own CTest test: `test_automation.py --program BINARY <name>`.
"""

import ctypes
import json
import os
import socket
import sys
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ruzo_e2e  # noqa: E402
from ruzo_e2e import Harness, wait_until  # noqa: E402


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def post_input(port, body, timeout=30):
    """POSTs one operation to the input bridge; (status, JSON answer)."""
    request = urllib.request.Request(
        f"http://127.0.0.1:{port}/input",
        data=json.dumps(body).encode("utf-8"),
        headers={"Content-Type": "application/json"},
        method="POST",
    )
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, json.loads(answer.read().decode("utf-8"))
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read().decode("utf-8"))


def raw_exchange(port, request, timeout=30):
    """Sends raw request bytes to a bridge; (status, JSON answer)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as conn:
        conn.sendall(request)
        received = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            received += chunk
    head, _, body = received.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), json.loads(body.decode("utf-8"))


def x_pointer(display):
    """The pointer position as the X server reports it, read independently
    of the program (libX11 through ctypes)."""
    xlib = ctypes.cdll.LoadLibrary("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = xlib.XOpenDisplay(display.encode())
    check(dpy, f"cannot open display {display}")
    try:
        root = xlib.XDefaultRootWindow(dpy)
        root_ret, child = ctypes.c_ulong(), ctypes.c_ulong()
        x, y, wx, wy = ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        mask = ctypes.c_uint()
        xlib.XQueryPointer(dpy, root, ctypes.byref(root_ret), ctypes.byref(child), ctypes.byref(x),
                           ctypes.byref(y), ctypes.byref(wx), ctypes.byref(wy), ctypes.byref(mask))
        return x.value, y.value
    finally:
        xlib.XCloseDisplay(dpy)


def input_bridge_moves_the_pointer(program, source_dir):
    with Harness(program, "input", source_dir) as h:
        s = h.launch()
        s.switch_to_label("entry")
        port = h.ports["ZOVA_AGENT_INPUT_PORT"]
        tool = os.path.join(os.path.dirname(os.path.abspath(program)), "cliclick")
        wait_until(lambda: f"[input] cliclick = {tool}" in h.program_stderr(), 60,
                   "the input bridge finding the program's own tool")
        wait_until(lambda: f"[input] bridge http://127.0.0.1:{port}/input" in h.program_stderr(),
                   60, "the input bridge listening")

        for target in ((321, 234), (1500, 900)):
            status, answer = post_input(port, {"op": "move", "x": target[0], "y": target[1],
                                               "path": [{"x": 10, "y": 10}]})
            check(status == 200 and answer == {"ok": True, "x": target[0], "y": target[1]},
                  f"move answered {status} {answer}")
            check(x_pointer(h.display) == target,
                  f"the X pointer is at {x_pointer(h.display)}, not {target}")
            status, answer = post_input(port, {"op": "position"})
            check(status == 200 and answer == {"ok": True, "x": target[0], "y": target[1]},
                  f"position answered {status} {answer}")

        # A page of ours cannot reach the bridge: its requests carry an Origin.
        refused = s.execute_async(
            """
            const [port, done] = arguments;
            fetch(`http://127.0.0.1:${port}/input`, {method: 'POST', mode: 'no-cors',
                  body: JSON.stringify({op: 'move', x: 5, y: 5})})
              .then(() => done('sent'), (e) => done('failed: ' + e));
            """,
            port,
        )
        ruzo_e2e.log(f"page fetch: {refused}")
        status, answer = post_input(port, {"op": "position"})
        check(answer == {"ok": True, "x": 1500, "y": 900},
              f"a page's request moved the pointer: {answer}")

        # Bytes that are not UTF-8 before the Origin or Host line hide neither.
        move = json.dumps({"op": "move", "x": 7, "y": 7}).encode()
        for hidden in (b"Origin: https://evil.example", b"Host: evil.example:%d" % port):
            host = b"" if hidden.startswith(b"Host") else b"Host: 127.0.0.1:%d\r\n" % port
            request = (b"POST /input HTTP/1.1\r\n" + host + b"Accept: " + b"\xff" * 128 +
                       b"\r\n" + hidden + b"\r\nContent-Length: %d\r\n\r\n" % len(move) + move)
            status, answer = raw_exchange(port, request)
            check(status == 403 and answer == {"ok": False, "error": "forbidden"},
                  f"a request with {hidden!r} after junk answered {status} {answer}")
        check(x_pointer(h.display) == (1500, 900),
              f"a refused request moved the pointer to {x_pointer(h.display)}")

        # A NUL inside a text is refused whole: nothing is typed, no success.
        status, answer = post_input(port, {"op": "type", "text": "a\u0000b"})
        check(status == 503 and answer == {"ok": False,
                                           "error": "cliclick spawn: argument 3 holds a NUL byte"},
              f"a text holding a NUL answered {status} {answer}")


# A built-in operation from the page: the capture preview holds no right to any.
OUTER_POSITION = """
    const done = arguments[0];
    window.__RUZO__.window.outerPosition().then(
      (p) => done({ok: true, value: p}), (e) => done({ok: false, error: String(e)}));
"""


def capture_preview_is_one_window(program, source_dir):
    with Harness(program, "preview", source_dir) as h:
        s = h.launch()
        entry = s.switch_to_label("entry")
        for _ in range(2):
            s.switch_to_window(entry)
            opened = s.invoke("open_capture_preview")
            check(opened == {"ok": True, "value": None}, f"open_capture_preview: {opened}")
        title = "采集卡画面 — 双机模式"
        wait_until(lambda: any(w[0] == title for w in h.x_windows()), 30,
                   "the capture-preview window")
        previews = [w for w in h.x_windows() if w[0] == title]
        check(len(previews) == 1, f"windows after two calls: {h.x_windows()}")

        s.switch_to_label("capture-preview")
        config = s.invoke("get_dual_machine_config")
        check(config["ok"] and config["value"]["capture"]["width"] == 1920,
              f"a program command from the preview: {config}")
        builtin = s.execute_async(OUTER_POSITION)
        check(
            builtin == {"ok": False, "error": "Command window:outer_position not allowed by ACL"},
            f"a built-in operation from the preview answered {builtin}",
        )
        rect = s.window_rect()
        ruzo_e2e.log(f"capture-preview window: {rect}")
        check(abs(rect["width"] - 960) <= 2, f"preview width {rect}")
        # The stand-in daemon's frames are on display before the picture.
        wait_until(
            lambda: s.execute(
                "const i = document.querySelector('[data-testid=\"capture-preview-img\"]');"
                " return !!(i && i.complete && i.naturalWidth > 0);"),
            30, "a capture frame on display")
        s.screenshot(os.path.join(h.root, "capture-preview.png"))


TESTS = {
    "input_bridge_moves_the_pointer": input_bridge_moves_the_pointer,
    "capture_preview_is_one_window": capture_preview_is_one_window,
}

if __name__ == "__main__":
    ruzo_e2e.main(TESTS)
