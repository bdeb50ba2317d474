"""End-to-end tests of automation and devices: the input bridge driving the
real pointer and keyboard of the X display through the program's own input
tool, and the capture-preview window.

Each test is its own CTest test: `test_automation.py --program BINARY <name>`.
"""

import contextlib
import ctypes
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ruzo_e2e  # noqa: E402
from ruzo_e2e import Harness, HarnessError, wait_until  # noqa: E402
from test_companion import harness_with_socket, recorded  # noqa: E402
from test_windows import geometry, ok, setup_to_companion  # noqa: E402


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
        port = own_tool_serves_the_bridge(h, program)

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
        check(status == 503 and answer == {
            "ok": False, "error": "the text holds a NUL character, which cannot be typed"},
              f"a text holding a NUL answered {status} {answer}")


def program_tool(program):
    """The input tool built beside the program."""
    return os.path.join(os.path.dirname(os.path.abspath(program)), "cliclick")


def own_tool_serves_the_bridge(h, program):
    """Waits until the input bridge listens with the program's own tool (the
    `cliclick` built beside the program, not the recording stand-in); its port."""
    port = h.ports["ZOVA_AGENT_INPUT_PORT"]
    tool = program_tool(program)
    wait_until(lambda: f"[input] cliclick = {tool}" in h.program_stderr(), 60,
               "the input bridge finding the program's own tool")
    wait_until(lambda: f"[input] bridge http://127.0.0.1:{port}/input" in h.program_stderr(),
               60, "the input bridge listening")
    return port


class KeyboardMap:
    """The X server's keyboard map through libX11 (ctypes): which keycodes
    carry no symbol, and setting one keycode's symbols."""

    def __init__(self, display):
        self.xlib = ctypes.CDLL("libX11.so.6")
        x = self.xlib
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XDisplayKeycodes.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                       ctypes.POINTER(ctypes.c_int)]
        x.XGetKeyboardMapping.restype = ctypes.POINTER(ctypes.c_ulong)
        x.XGetKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int,
                                          ctypes.POINTER(ctypes.c_int)]
        x.XChangeKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                             ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
        x.XKeysymToKeycode.restype = ctypes.c_ubyte
        x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XkbGetState.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_void_p]
        x.XkbLockGroup.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]
        self.dpy = x.XOpenDisplay(display.encode())
        check(self.dpy, f"cannot open display {display}")

    def close(self):
        self.xlib.XCloseDisplay(self.dpy)

    def _rows(self):
        """The first keycode, the symbols per keycode and every keycode's
        symbols, in order."""
        low, high, per = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        self.xlib.XDisplayKeycodes(self.dpy, ctypes.byref(low), ctypes.byref(high))
        syms = self.xlib.XGetKeyboardMapping(self.dpy, low.value, high.value - low.value + 1,
                                             ctypes.byref(per))
        try:
            return low.value, per.value, [syms[i] for i in range((high.value - low.value + 1) * per.value)]
        finally:
            self.xlib.XFree(syms)

    def empty_codes(self):
        low, per, syms = self._rows()
        codes = range(low, low + len(syms) // per)
        return [code for code in codes if all(syms[(code - low) * per + k] == 0 for k in range(per))]

    def first_symbols(self, codes):
        """The symbol on the first level of each of `codes`, 0 for none."""
        low, per, syms = self._rows()
        return [syms[(code - low) * per] for code in codes]

    def whole(self):
        """Every keycode's symbols, in order."""
        return self._rows()[2]

    def focus_under_pointer(self, x, y):
        """The keyboard focus on whatever window is under the pointer, and
        the pointer at `x`, `y` of the root window."""
        x_lib = self.xlib
        x_lib.XDefaultRootWindow.restype = ctypes.c_ulong
        x_lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x_lib.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                         ctypes.c_ulong]
        x_lib.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                       ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                       ctypes.c_int, ctypes.c_int]
        root = x_lib.XDefaultRootWindow(self.dpy)
        pointer_root = 1
        x_lib.XSetInputFocus(self.dpy, pointer_root, pointer_root, 0)
        x_lib.XWarpPointer(self.dpy, 0, root, 0, 0, 0, 0, x, y)
        x_lib.XSync(self.dpy, 0)

    def set(self, code, sym):
        one = (ctypes.c_ulong * 1)(sym)
        self.xlib.XChangeKeyboardMapping(self.dpy, code, 1, one, 1)
        self.xlib.XSync(self.dpy, 0)

    def symbols_of(self, code):
        """Every symbol of keycode `code`: each group's first two levels in
        turn, as the core protocol lays them out."""
        low, per, syms = self._rows()
        return syms[(code - low) * per:(code - low + 1) * per]

    def keycode(self, sym):
        return self.xlib.XKeysymToKeycode(self.dpy, sym)

    def group(self):
        """The group the keyboard's keys go out in now (0 for the first)."""
        state = XkbState()
        check(self.xlib.XkbGetState(self.dpy, XKB_USE_CORE_KBD, ctypes.byref(state)) == 0,
              "cannot read the keyboard's state")
        return state.group

    def lock_group(self, group):
        check(self.xlib.XkbLockGroup(self.dpy, XKB_USE_CORE_KBD, group),
              f"the server took no lock of group {group + 1}")
        self.xlib.XSync(self.dpy, 0)

    def state(self):
        """The keyboard's groups and modifiers, base, latched and locked."""
        state = XkbState()
        check(self.xlib.XkbGetState(self.dpy, XKB_USE_CORE_KBD, ctypes.byref(state)) == 0,
              "cannot read the keyboard's state")
        return {name: getattr(state, name) for name in (
            "group", "base_group", "latched_group", "locked_group",
            "mods", "base_mods", "latched_mods", "locked_mods")}

    def latch_group(self, delta):
        """Adds `delta` to the latched group, as the server does with a latch."""
        self.xlib.XkbLatchGroup.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]
        check(self.xlib.XkbLatchGroup(self.dpy, XKB_USE_CORE_KBD, delta & 0xFFFF),
              f"the server took no latch of {delta}")
        self.xlib.XSync(self.dpy, 0)


XKB_USE_CORE_KBD = 0x100


class XkbState(ctypes.Structure):
    """Xlib's XkbStateRec."""
    _fields_ = [("group", ctypes.c_ubyte), ("locked_group", ctypes.c_ubyte),
                ("base_group", ctypes.c_ushort), ("latched_group", ctypes.c_ushort),
                ("mods", ctypes.c_ubyte), ("base_mods", ctypes.c_ubyte),
                ("latched_mods", ctypes.c_ubyte), ("locked_mods", ctypes.c_ubyte),
                ("compat_state", ctypes.c_ubyte), ("grab_mods", ctypes.c_ubyte),
                ("compat_grab_mods", ctypes.c_ubyte), ("lookup_mods", ctypes.c_ubyte),
                ("compat_lookup_mods", ctypes.c_ubyte), ("ptr_buttons", ctypes.c_ushort)]


ELEMENT_POINT = """
    const [selector, done] = arguments;
    const element = document.querySelector(selector);
    if (!element) { done({error: 'no ' + selector}); return; }
    const rect = element.getBoundingClientRect();
    const w = window.__RUZO__.window;
    Promise.all([w.innerPosition(), w.scaleFactor()]).then(([pos, scale]) => done({
        x: Math.round(pos.x + (rect.left + rect.width / 2) * scale),
        y: Math.round(pos.y + (rect.top + rect.height / 2) * scale),
        inside: rect.left >= 0 && rect.top >= 0 && rect.right <= innerWidth
                && rect.bottom <= innerHeight,
        enabled: !element.disabled}),
      (e) => done({error: String(e)}));
"""

# The screen point just inside the left edge of an element, halfway down:
# a click there puts a field's caret at the start of a line of its text.
ELEMENT_START_POINT = """
    const [selector, done] = arguments;
    const element = document.querySelector(selector);
    if (!element) { done({error: 'no ' + selector}); return; }
    const rect = element.getBoundingClientRect();
    const w = window.__RUZO__.window;
    Promise.all([w.innerPosition(), w.scaleFactor()]).then(([pos, scale]) => done({
        x: Math.round(pos.x + (rect.left + 3) * scale),
        y: Math.round(pos.y + (rect.top + rect.height / 2) * scale)}),
      (e) => done({error: String(e)}));
"""

CHAT_INPUT = '[data-testid="chat-input"]'

CHAT_INPUT_VALUE = "return document.querySelector('[data-testid=\"chat-input\"]').value;"
# Where the chat input's caret (or selection) is, in characters.
CARET = ("const input = document.querySelector('[data-testid=\"chat-input\"]');"
         "return [input.selectionStart, input.selectionEnd];")

CHAT_INPUT_FOCUSED = (
    "return document.hasFocus() &&"
    " document.activeElement === document.querySelector('[data-testid=\"chat-input\"]');")

# More distinct characters than a keyboard map leaves keycodes empty for.
CJK = ("的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过"
       "子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制")


def text_beyond_the_spare_keys(spare):
    """500 characters: Chinese ones, more of them distinct than `spare`,
    among ASCII words with capitals, digits and a colon."""
    distinct = CJK[:spare + 12]
    check(len(distinct) > spare, f"{spare} spare keycodes: the text needs more characters")
    words = ("Mix: ", "ABC ", "x9 ", "(ok) ", "Zq, ")
    text = ""
    i = 0
    while len(text) < 500:
        text += distinct[i % len(distinct)]
        if i % 4 == 3:
            text += words[(i // 4) % len(words)]
        i += 1
    return text[:500]


def empty_the_field(s, port):
    """Empties the focused chat input with the bridge's keys."""
    for op in ({"op": "hotkey", "keys": ["ctrl", "a"]}, {"op": "key", "key": "backspace"}):
        status, answer = post_input(port, op)
        check(status == 200 and answer["ok"], f"{op} answered {status} {answer}")
    wait_until(lambda: s.execute(CHAT_INPUT_VALUE) == "", 20, "the chat input to be empty")


def type_into_the_field(s, port, text, expected):
    """Types `text` through the bridge and waits until the focused chat input
    holds `expected`."""
    status, answer = post_input(port, {"op": "type", "text": text})
    check(status == 200 and answer == {"ok": True, "length": len(text.encode())},
          f"type answered {status} {answer}")
    try:
        wait_until(lambda: s.execute(CHAT_INPUT_VALUE) == expected, 20, "the typed text in the field")
    except HarnessError:
        raise AssertionError(f"sent {text!r}, the field holds {s.execute(CHAT_INPUT_VALUE)!r}")


def field_receives(s, port, text):
    """The emptied chat input comes to hold exactly the text the bridge typed."""
    empty_the_field(s, port)
    type_into_the_field(s, port, text, text)


def companion_with_its_socket(h, program, window_manager):
    """Launches the program (under a window manager when asked) with its own
    input tool, sets up to the companion and waits for its socket session;
    answers the session and the input bridge's port."""
    if window_manager:
        h.start_window_manager()
    s = h.launch()
    port = own_tool_serves_the_bridge(h, program)
    setup_to_companion(h, s)
    wait_until(lambda: ok(s.invoke("companion_socket_status"), "companion_socket_status") is True,
               90, "the companion socket session")
    return s, port


def bridge_types_into_the_companion(program, source_dir, window_manager, shot):
    """Clicks into the companion's input through the bridge and has the bridge
    type Chinese, accented and mixed text into it, then a 500-character text
    of more distinct characters than the keyboard map has spare keycodes; with
    every spare keycode taken, a text outside the map is refused whole."""
    with harness_with_socket(program, shot, source_dir) as h:
        s, port = companion_with_its_socket(h, program, window_manager)

        def enabled_input():
            point = s.execute_async(ELEMENT_POINT, CHAT_INPUT)
            check("error" not in point, f"the chat input's place: {point}")
            return point if point["enabled"] else None

        point = wait_until(enabled_input, 30, "the chat input to be enabled")
        check(point["inside"], "the chat input is not inside the companion window")
        g = geometry(s)
        check(g["x"] >= 0 and g["y"] >= 0 and g["x"] + g["width"] <= h.SCREEN[0]
              and g["y"] + g["height"] <= h.SCREEN[1], f"the companion {g} is not inside the screen")
        check(0 <= point["x"] < h.SCREEN[0] and 0 <= point["y"] < h.SCREEN[1],
              f"the chat input at {point} is off the screen")
        status, answer = post_input(port, {"op": "click", "x": point["x"], "y": point["y"]})
        check(status == 200 and answer["ok"], f"click answered {status} {answer}")
        wait_until(lambda: s.execute(CHAT_INPUT_FOCUSED), 20, "the chat input to take the focus")

        keyboard = KeyboardMap(h.display)
        try:
            spare = keyboard.empty_codes()
            ruzo_e2e.log(f"{len(spare)} spare keycodes: {spare}")
            check(spare, "the X server leaves no keycode empty")
            for n, text in enumerate(("帮我整理桌面", "café 和 naïve ünïcödé 测试")):
                field_receives(s, port, text)
                s.screenshot(os.path.join(h.root, f"{shot}-{n + 1}.png"))
            h.screen_shot(f"{shot}-screen")
            long_text = text_beyond_the_spare_keys(len(spare))
            check(len(long_text) == 500 and len({c for c in long_text if ord(c) > 0x7F}) > len(spare),
                  "the long text does not need more keycodes than are spare")
            field_receives(s, port, long_text)
            check(keyboard.empty_codes() == spare, "the keyboard map was not put back")

            # Every spare keycode taken: nothing of a text outside the map is
            # typed, and the bridge answers the tool's reason.
            empty_the_field(s, port)
            for i, code in enumerate(spare):
                keyboard.set(code, 0x0100E000 + i)
            status, answer = post_input(port, {"op": "type", "text": "ab测c"})
            check(status == 503 and answer == {
                "ok": False,
                "error": 'cliclick failed: no spare keycode to type "测" with: '
                         'the keyboard map has no empty key'},
                f"typing without a spare keycode answered {status} {answer}")
            type_into_the_field(s, port, "ok", "ok")
        finally:
            keyboard.close()


def bridge_types_any_script_without_a_window_manager(program, source_dir):
    bridge_types_into_the_companion(program, source_dir, False, "typing-bare")


def bridge_types_any_script_under_a_window_manager(program, source_dir):
    bridge_types_into_the_companion(program, source_dir, True, "typing-openbox")


# 80 ASCII characters; no "@", which would open the mention list.
EIGHTY = "send the weekly summary to the team channel please, and file notes 0123456789 k."


def click_at(s, port, selector):
    """Clicks the middle of an element of the page through the bridge once it
    is enabled and inside the window."""
    def enabled():
        point = s.execute_async(ELEMENT_POINT, selector)
        check("error" not in point, f"the place of {selector}: {point}")
        return point if point["enabled"] else None

    point = wait_until(enabled, 30, f"{selector} to be enabled")
    check(point["inside"], f"{selector} is not inside the window")
    status, answer = post_input(port, {"op": "click", "x": point["x"], "y": point["y"]})
    check(status == 200 and answer["ok"], f"click on {selector} answered {status} {answer}")


def focus_the_chat_input(s, port):
    """Clicks the companion's chat input through the bridge and waits until
    it has the keyboard focus."""
    click_at(s, port, CHAT_INPUT)
    wait_until(lambda: s.execute(CHAT_INPUT_FOCUSED), 20, "the chat input to take the focus")


def click_right_after_typing(program, source_dir, window_manager, name):
    """Types 80 ASCII characters into the companion's input through the bridge
    and at once clicks its send button through the bridge, several times:
    the daemon is sent the whole text every time, as the click comes after
    the keys in the page even though the engine queues them apart."""
    check(len(EIGHTY) == 80, f"the text has {len(EIGHTY)} characters")
    h = harness_with_socket(program, name, source_dir)
    record = os.path.join(h.root, "daemon-record.jsonl")
    h.extra_env["ZOVA_FAKE_RECORD"] = record
    with h:
        s, port = companion_with_its_socket(h, program, window_manager)

        def chats():
            return [r["body"]["text"] for r in recorded(record)
                    if r.get("event") == "request" and r.get("path") == "/agent/chat"]

        sent = []
        for run in range(4):
            click_at(s, port, '[data-testid="chat-input"]')
            wait_until(lambda: s.execute(CHAT_INPUT_FOCUSED), 20, "the chat input to take the focus")
            check(s.execute(CHAT_INPUT_VALUE) == "", f"run {run}: the chat input is not empty")
            started = time.monotonic()
            status, answer = post_input(port, {"op": "type", "text": EIGHTY})
            ruzo_e2e.log(f"run {run}: type answered in {time.monotonic() - started:.3f} s")
            check(status == 200 and answer == {"ok": True, "length": 80},
                  f"run {run}: type answered {status} {answer}")
            click_at(s, port, '[data-testid="send-btn"]')
            wait_until(lambda: len(chats()) > len(sent), 60, f"run {run}: the chat request")
            sent = chats()
            ruzo_e2e.log(f"run {run}: the daemon got {sent[-1]!r}")
            if run == 0:
                s.screenshot(os.path.join(h.root, f"{name}.png"))
            # The send empties the field, so the next run starts from nothing.
            wait_until(lambda: s.execute(CHAT_INPUT_VALUE) == "", 30,
                       f"run {run}: the chat input to be emptied by the send")
        check(sent == [EIGHTY] * 4, f"the daemon got {sent}")


def click_right_after_typing_lands_after_the_text(program, source_dir):
    click_right_after_typing(program, source_dir, False, "type-then-click-bare")


def click_right_after_typing_lands_after_the_text_under_a_window_manager(program, source_dir):
    click_right_after_typing(program, source_dir, True, "type-then-click-openbox")


# Keeps the page's main thread busy 1.3 s of every 1.5 s, from at once, as a
# page in the middle of heavy work does; its key events wait in the engine
# meanwhile. Ends when window.__busyStop is set.
BUSY_PAGE = """
    window.__busyStop = false;
    const tick = () => {
      if (window.__busyStop) return;
      const end = Date.now() + 1300;
      while (Date.now() < end) {}
      setTimeout(tick, 200);
    };
    setTimeout(tick, 0);
"""

# Once the field has taken five keys the page's main thread is busy for
# `seconds`, then free again.
def stalling_page(seconds):
    return """
    const input = document.querySelector('[data-testid="chat-input"]');
    let keys = 0;
    input.addEventListener('keydown', () => {
      if (++keys !== 5) return;
      const end = Date.now() + %d;
      while (Date.now() < end) {}
    });
""" % (seconds * 1000)

# The field's text when a mouse button went down on it, noted by the page.
NOTE_AT_PRESS = """
    const input = document.querySelector('[data-testid="chat-input"]');
    window.__atPress = null;
    input.addEventListener('mousedown', () => {
      if (window.__atPress === null) window.__atPress = input.value;
    });
"""

KEYS_MISSING = re.compile(
    r"all 80 keys were typed; the page in window (\S+) had taken (\d+) of them when the wait "
    r"for them ended \((none taken for 2 s|20 s in all)\), and the other (\d+) may "
    r"still arrive: do not type them again")


def type_into_a_busy_page(program, source_dir):
    """Types 80 letters through the bridge into the companion's input while
    its page's main thread is busy 1.3 s of every 1.5 s, and clicks the field
    through the bridge the moment `type` answers: an ok answer means the
    click found every key in the field, else the answer is an error naming
    how many the page had taken. Then a page busy for 6 s after five keys,
    past the bridge's stall: answered ok with every key, as a page that
    does not answer is not stalled; and one hung for 24 s, past the
    bridge's limit: the error names the counts."""
    with harness_with_socket(program, "type-busy-page", source_dir) as h:
        s, port = companion_with_its_socket(h, program, False)
        focus_the_chat_input(s, port)
        point = s.execute_async(ELEMENT_POINT, CHAT_INPUT)
        outcomes = []
        for run in range(3):
            empty_the_field(s, port)
            s.execute(NOTE_AT_PRESS)
            s.execute(BUSY_PAGE)
            started = time.monotonic()
            status, answer = post_input(port, {"op": "type", "text": EIGHTY}, timeout=60)
            answered = time.monotonic() - started
            clicked, _ = post_input(port, {"op": "click", "x": point["x"], "y": point["y"]})
            check(clicked == 200, f"run {run}: the click answered {clicked}")
            wait_until(lambda: s.execute("return window.__atPress !== null;"), 30,
                       f"run {run}: the page to see the click")
            at_press = s.execute("return window.__atPress;")
            s.execute("window.__busyStop = true;")
            ruzo_e2e.log(f"run {run}: type answered {status} {answer} after {answered:.2f} s;"
                         f" {len(at_press)} of 80 in the field at the click")
            if status == 200:
                check(answer == {"ok": True, "length": 80}, f"run {run}: type answered {answer}")
                check(at_press == EIGHTY,
                      f"run {run}: type answered ok, the click found {at_press!r} in the field")
            else:
                check(status == 503 and answer["ok"] is False, f"run {run}: {status} {answer}")
                missing = KEYS_MISSING.fullmatch(answer["error"])
                check(missing is not None, f"run {run}: the error names no counts: {answer}")
                check(int(missing.group(2)) < 80
                      and int(missing.group(2)) + int(missing.group(4)) == 80,
                      f"run {run}: {answer}")
            outcomes.append(status)
            # Whatever the answer, the keys arrive in the end: the next run
            # starts from a field that takes no more.
            wait_until(lambda: s.execute(CHAT_INPUT_VALUE) == EIGHTY, 60,
                       f"run {run}: all 80 letters in the field")
        ruzo_e2e.log(f"answers into the busy page: {outcomes}")

        # Busy for 6 s, past the bridge's stall: a page that does not answer
        # is waited for, not taken for one that took no more.
        empty_the_field(s, port)
        s.execute(stalling_page(6))
        status, answer = post_input(port, {"op": "type", "text": EIGHTY}, timeout=60)
        ruzo_e2e.log(f"into the page busy for 6 s: {status} {answer}")
        check(status == 200 and answer == {"ok": True, "length": 80},
              f"typing into a page busy for 6 s answered {status} {answer}")
        check(s.execute(CHAT_INPUT_VALUE) == EIGHTY,
              f"answered ok with {s.execute(CHAT_INPUT_VALUE)!r} in the field")

        # Hung for 24 s, past the bridge's limit: the error names the counts.
        empty_the_field(s, port)
        s.execute(stalling_page(24))
        status, answer = post_input(port, {"op": "type", "text": EIGHTY}, timeout=60)
        ruzo_e2e.log(f"into the hung page: {status} {answer}")
        check(status == 503 and answer["ok"] is False,
              f"typing into a page that hangs answered {status} {answer}")
        missing = KEYS_MISSING.fullmatch(answer["error"])
        check(missing is not None and missing.group(1) == "companion"
              and int(missing.group(2)) <= 5
              and missing.group(3) == "20 s in all",
              f"the error does not name the page's counts: {answer}")
        wait_until(lambda: s.execute(CHAT_INPUT_VALUE) == EIGHTY, 60,
                   "all 80 letters in the field once the page is free")
        s.screenshot(os.path.join(h.root, "type-busy-page.png"))


# 120 characters of words, no "@" (the mention list) and no newline.
WORDS_120 = ("the quick brown fox jumps over the lazy dog while seven wizards quietly "
             "hex the jovial bumpkin and pack my box with gin.")


# BUSY_PAGE, which also notes when each busy stretch began and ended
# (window.__stretches, [begin, end] in ms of the wall clock). A loop
# started before, whose stop the page has not seen yet, ends at its next
# stretch, so no two loops keep the page busy together.
BUSY_PAGE_NOTING_STRETCHES = """
    window.__busyStop = false;
    window.__stretches = [];
    const loop = {};
    window.__busyLoop = loop;
    const tick = () => {
      if (window.__busyStop || window.__busyLoop !== loop) return;
      const stretch = [Date.now(), null];
      window.__stretches.push(stretch);
      const end = stretch[0] + 1300;
      while (Date.now() < end) {}
      stretch[1] = Date.now();
      setTimeout(tick, 200);
    };
    setTimeout(tick, 0);
"""


def clicks_on_a_busy_page_come_before_the_text(program, source_dir):
    """Clicks twice through the bridge, 0.15 s apart, just inside the left
    edge of the emptied companion input, whose page is busy 1.3 s of every
    1.5 s from just before, and types 120 characters of words once
    both clicks have answered, five times: every ok finds exactly the text
    in the field, as the clicks were taken before the keys after them (a
    click the page takes late would put the caret back at the start of the
    text, or select the word just typed, and the next characters would go
    there)."""
    check(len(WORDS_120) == 120, f"the text has {len(WORDS_120)} characters")
    with harness_with_socket(program, "click-busy-page", source_dir) as h:
        s, port = companion_with_its_socket(h, program, False)
        focus_the_chat_input(s, port)
        point = s.execute_async(ELEMENT_START_POINT, CHAT_INPUT)
        check("error" not in point, f"the chat input's place: {point}")
        oks = 0
        for run in range(5):
            empty_the_field(s, port)
            s.execute(BUSY_PAGE_NOTING_STRETCHES)
            clicks = []

            def click():
                clicks.append(post_input(port, {"op": "click", "x": point["x"], "y": point["y"]},
                                         timeout=60))

            first = threading.Thread(target=click)
            second = threading.Thread(target=click)
            started = time.monotonic()
            asked = time.time() * 1000
            first.start()
            time.sleep(0.15)
            second.start()
            first.join(90)
            second.join(90)
            clicked = time.monotonic() - started
            check(not first.is_alive() and not second.is_alive(), f"run {run}: a click hung")
            check([c[0] for c in clicks] == [200, 200], f"run {run}: the clicks answered {clicks}")
            status, answer = post_input(port, {"op": "type", "text": WORDS_120}, timeout=60)
            at_answer = s.execute(CHAT_INPUT_VALUE)
            stretches = s.execute("return window.__stretches;")
            s.execute("window.__busyStop = true;")
            ruzo_e2e.log(f"run {run}: clicks answered after {clicked:.2f} s; type answered "
                         f"{status} {answer}; the field held {at_answer!r}")
            # The case: the page was busy as the clicks came, within half a
            # second of the first being asked for, so the engine held them
            # while the bridge could already have typed.
            check(any(b <= asked + 500 and (e is None or e >= asked) for b, e in stretches),
                  f"run {run}: no busy stretch of {stretches} came within 0.5 s of the first "
                  f"click at {asked:.0f}: the case did not happen")
            if status == 200:
                oks += 1
                check(answer == {"ok": True, "length": 120}, f"run {run}: type answered {answer}")
                check(at_answer == WORDS_120,
                      f"run {run}: answered ok with {at_answer!r} in the field")
            else:
                check(status == 503 and KEYS_MISSING_ANY.fullmatch(answer["error"]) is not None,
                      f"run {run}: type answered {status} {answer}")
                wait_until(lambda: len(s.execute(CHAT_INPUT_VALUE)) >= len(WORDS_120), 60,
                           f"run {run}: the rest of the text in the field")
        check(oks > 0, "no run answered ok: the promise was never put to the test")
        s.screenshot(os.path.join(h.root, "click-busy-page.png"))


KEYS_MISSING_ANY = re.compile(
    r"all (\d+) keys were typed; the page in window companion had taken (\d+) of them when the "
    r"wait for them ended \((none taken for 2 s|20 s in all)\), and the other (\d+) may "
    r"still arrive: do not type them again")

LOADED_ANEW = re.compile(
    r"the page in window companion loaded anew after it had taken (\d+) of (\d+) keys; the "
    r"other (\d+) went to the new page or nowhere: look before typing them again")

# The field's length as the page goes, kept where the next page finds it.
NOTE_AT_PAGEHIDE = """
    sessionStorage.removeItem('heldAtPagehide');
    window.addEventListener('pagehide', () => {
      const input = document.querySelector('[data-testid="chat-input"]');
      sessionStorage.setItem('heldAtPagehide', String(input ? input.value.length : -1));
    });
"""

# The page loads itself anew 0.5 s from now, or as soon after as it is free.
RELOAD_SOON = "setTimeout(() => location.reload(), 500);"

# The page loads itself anew at the first Return it takes.
RELOAD_ON_RETURN = """
    window.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') location.reload();
    }, true);
"""

HELD_AT_PAGEHIDE = "return sessionStorage.getItem('heldAtPagehide');"


def chat_input_back(s, port):
    """Waits for the companion's page, loaded anew, to show its input again,
    then clicks into it."""
    wait_until(lambda: s.execute("return !!document.querySelector(" + repr(CHAT_INPUT) + ");"),
               60,
               "the page loaded anew to show its chat input")
    focus_the_chat_input(s, port)


def a_page_loaded_anew_mid_text(program, source_dir):
    """The companion's page, busy 1.3 s of every 1.5 s, loads itself anew
    0.5 s into a `type` of 80 letters: the bridge answers 503, naming the
    load and exactly how many keys the page had taken before it went. A
    text whose last key is the Return on which the page loads anew is
    answered ok: the page took every key."""
    letters = "abcdefghijklmnopqrstuvwxyz" * 3 + "ab"
    with harness_with_socket(program, "type-page-loaded-anew", source_dir) as h:
        s, port = companion_with_its_socket(h, program, False)
        focus_the_chat_input(s, port)
        empty_the_field(s, port)
        s.execute(NOTE_AT_PAGEHIDE)
        s.execute(BUSY_PAGE)
        s.execute(RELOAD_SOON)
        status, answer = post_input(port, {"op": "type", "text": letters}, timeout=60)
        chat_input_back(s, port)
        held = s.execute(HELD_AT_PAGEHIDE)
        ruzo_e2e.log(f"loaded anew mid-text: {status} {answer}; the old page held {held}")
        check(held is not None, "the page did not load anew")
        check(int(held) < 80, f"the old page took all 80 letters before it went ({status} "
                              f"{answer}): the case did not happen")
        check(status == 503 and answer["ok"] is False,
              f"loaded anew with {held} of 80 in the field, type answered {status} {answer}")
        loaded = LOADED_ANEW.fullmatch(answer["error"])
        check(loaded is not None, f"the error names no load: {answer}")
        check(int(loaded.group(1)) == int(held) and loaded.group(2) == "80"
              and int(loaded.group(3)) == 80 - int(held),
              f"the old page held {held} of 80, the error says {answer['error']!r}")

        # Return is the last key, and the page loads anew on it.
        empty_the_field(s, port)
        s.execute(NOTE_AT_PAGEHIDE)
        s.execute(RELOAD_ON_RETURN)
        s.execute(BUSY_PAGE)
        text = "hello there\n"
        status, answer = post_input(port, {"op": "type", "text": text}, timeout=60)
        chat_input_back(s, port)
        held = s.execute(HELD_AT_PAGEHIDE)
        ruzo_e2e.log(f"loaded anew on the last key: {status} {answer}; the old page held {held}")
        check(held is not None, "the page did not load anew on Return")
        check(status == 200 and answer == {"ok": True, "length": len(text)},
              f"a text ending in the Return that loads the page anew answered {status} {answer}")


# The page navigates to itself, as a form's submit or a script does, so the
# page the text goes to is one reached by a navigation. Marks the old page,
# whose mark the new one lacks.
NAVIGATE_TO_ITSELF = """
    window.__beforeTheNavigation = true;
    setTimeout(() => location.assign(location.href), 0);
"""

NAVIGATED = ("return window.__beforeTheNavigation !== true && !!document.querySelector("
             + repr(CHAT_INPUT) + ");")

# What the chat input held as the page went, and when (ms of the wall
# clock), kept where the next page finds it.
NOTE_GOING = """
    sessionStorage.removeItem('heldAtPagehide');
    window.addEventListener('pagehide', () => {
      const input = document.querySelector('[data-testid="chat-input"]');
      sessionStorage.setItem('heldAtPagehide', String(input ? input.value.length : -1));
      sessionStorage.setItem('wentAt', String(Date.now()));
    });
"""

# 0.3 s from now (the driver's answer to the script must not wait behind
# the busy stretch), BUSY_PAGE, and the page loads itself anew in its first
# free moment: as the bridge's first question of the text's count, or the
# text's keys, wait for the page.
BUSY_THEN_RELOAD = ("setTimeout(() => {" + BUSY_PAGE
                    + "setTimeout(() => location.reload(), 0); }, 300);")

# As BUSY_THEN_RELOAD, but the page replaces its document in place, with a
# field of its own that has no focus, noting first what the old document's
# field held and when, as NOTE_GOING does.
BUSY_THEN_REPLACE = ("setTimeout(() => {" + BUSY_PAGE + """
    setTimeout(() => {
      const input = document.querySelector('[data-testid="chat-input"]');
      sessionStorage.setItem('heldAtPagehide', String(input ? input.value.length : -1));
      sessionStorage.setItem('wentAt', String(Date.now()));
      document.open();
      document.write('<!DOCTYPE html><html><body><p>replaced</p><input id="after"></body></html>');
      document.close();
    }, 0);
}, 300);""")


def a_page_replaced_as_the_text_begins_answers_what_the_old_page_held(program, source_dir):
    """The companion's page, reached by a navigation to itself and busy 1.3 s
    of every 1.5 s, loads itself anew in its first free moment, as the
    bridge waits for its count before a `type` of 80 letters, eight times:
    the bridge never answers ok unless the old page took every letter, and
    a 503 names exactly what the old page held as it went (or, where the
    page went before the tool reached its first key, that nothing was
    typed). Then twice the
    same with the document replaced in place (document.open, write,
    close), which fires no pagehide: a 503 naming what the old document
    held."""
    with harness_with_socket(program, "page-replaced-as-text-begins", source_dir) as h:
        s, port = companion_with_its_socket(h, program, False)
        outcomes = []

        def one(run, replace):
            empty_the_field(s, port)
            s.execute(NOTE_GOING)
            s.execute(BUSY_THEN_REPLACE if replace else BUSY_THEN_RELOAD)
            sent = time.time() * 1000
            status, answer = post_input(port, {"op": "type", "text": EIGHTY}, timeout=60)
            if replace:
                wait_until(lambda: s.execute("return !!document.getElementById('after');"), 30,
                           f"run {run}: the document replaced")
            held = wait_until(lambda: s.execute(HELD_AT_PAGEHIDE), 30,
                              f"run {run}: what the old page held as it went")
            went = float(s.execute("return sessionStorage.getItem('wentAt');")) - sent
            ruzo_e2e.log(f"run {run} ({'replaced' if replace else 'reloaded'}): {status} "
                         f"{answer}; the old page held {held}, went {went:.0f} ms after the "
                         f"request was sent")
            outcomes.append((status, held, round(went)))
            # The case: the page went after the request came.
            check(went > 0, f"run {run}: the page went {-went:.0f} ms before the request was "
                            f"sent: the case did not happen")
            if status == 200:
                check(int(held) == 80 and answer == {"ok": True, "length": 80},
                      f"run {run}: answered {answer} with {held} of 80 in the old page's field")
                return
            check(status == 503 and answer["ok"] is False, f"run {run}: {status} {answer}")
            if answer["error"] == WENT_BEFORE_THE_FIRST_KEY:
                # The page went while the tool reached its turn: nothing typed.
                check(int(held) == 0, f"run {run}: nothing typed, the old page held {held}")
                return
            loaded = LOADED_ANEW_80.fullmatch(answer["error"])
            check(loaded is not None, f"run {run}: the error names no load: {answer}")
            check(int(loaded.group(1)) == int(held) and int(loaded.group(2)) == 80 - int(held),
                  f"run {run}: the old page held {held} of 80, the error says "
                  f"{answer['error']!r}")

        for run in range(8):
            s.execute(NAVIGATE_TO_ITSELF)
            wait_until(lambda: s.execute(NAVIGATED), 60, f"run {run}: the page navigated to")
            focus_the_chat_input(s, port)
            one(run, False)
            chat_input_back(s, port)
        for run in range(8, 10):
            focus_the_chat_input(s, port)
            one(run, True)
            s.execute("location.reload();")
            chat_input_back(s, port)
        ruzo_e2e.log(f"answers and what the old page held: {outcomes}")


WENT_BEFORE_THE_FIRST_KEY = (
    "the page in window companion loaded anew after the request came, before its first key; "
    "nothing was typed: look before typing again")

LOADED_ANEW_80 = re.compile(
    r"the page in window companion loaded anew after it had taken (\d+) of 80 keys; the "
    r"other (\d+) went to the new page or nowhere: look before typing them again")

# The page notes the trusted mouse presses and releases it takes, and as
# it goes (or as its document is replaced) how many it had taken and the
# chat input's length, with the wall clock's time, where the next page
# finds them.
NOTE_BUTTONS_GOING = """
    sessionStorage.removeItem('buttonsAtPagehide');
    sessionStorage.removeItem('heldAtPagehide');
    sessionStorage.removeItem('wentAt');
    window.__buttonsTaken = 0;
    for (const type of ['mousedown', 'mouseup']) {
      window.addEventListener(type, (event) => {
        if (event.isTrusted) window.__buttonsTaken += 1;
      }, true);
    }
    window.addEventListener('pagehide', () => {
      const input = document.querySelector('[data-testid="chat-input"]');
      sessionStorage.setItem('buttonsAtPagehide', String(window.__buttonsTaken));
      sessionStorage.setItem('heldAtPagehide', String(input ? input.value.length : -1));
      sessionStorage.setItem('wentAt', String(Date.now()));
    });
"""

BUTTONS_AT_PAGEHIDE = "return sessionStorage.getItem('buttonsAtPagehide');"
WENT_AT = "return sessionStorage.getItem('wentAt');"

CLICK_LOADED_ANEW = re.compile(
    r"the click at \d+,\d+ was sent; the page in window companion loaded anew (before it had "
    r"taken it; the click went to the new page or nowhere|, and whether it had taken it is "
    r"not known; the click went to the old page, the new page or nowhere): look before "
    r"clicking again")

WENT_BEFORE_THE_CLICK = (
    "the page in window companion loaded anew after the request came, before the click; "
    "nothing was clicked: look before clicking again")


def element_point(s, selector):
    """The screen point of the middle of an element of the page."""
    point = s.execute_async(ELEMENT_POINT, selector)
    check("error" not in point, f"the place of {selector}: {point}")
    return point["x"], point["y"]


def page_back(s):
    """Waits for the companion's page, loaded anew, to show its input."""
    wait_until(lambda: s.execute("return !!document.querySelector(" + repr(CHAT_INPUT) + ");"),
               60, "the page loaded anew to show its chat input")


def pointer_away(port):
    """Moves the pointer to the screen's corner, off the companion's page, so
    the next move onto the page is one the page sees arrive."""
    status, answer = post_input(port, {"op": "move", "x": 0, "y": 0})
    check(status == 200, f"moving the pointer away answered {status} {answer}")


def when_the_pointer_arrives(action, delay):
    """The page's script that runs `action` (a statement) `delay` ms after the
    pointer first moves over the chat input: the click's or drag's own move
    onto it, so the action falls around the press, whatever the bridge took
    before it."""
    return ("document.querySelector(%s).addEventListener('mousemove', () => "
            "setTimeout(() => { %s }, %d), {once: true});" % (repr(CHAT_INPUT), action, delay))


def judge_a_click_on_a_page_that_went(run, status, answer, buttons):
    """A click answered ok only where the old page took its press and
    release; otherwise a 503 that names the load."""
    if status == 200:
        check(int(buttons) >= 2, f"run {run}: the click answered ok {answer} while the old page "
                                 f"took {buttons} presses and releases")
        return "ok"
    check(status == 503 and answer["ok"] is False, f"run {run}: the click answered {status} "
                                                   f"{answer}")
    if answer["error"] == WENT_BEFORE_THE_CLICK:
        # What the old page took may be an earlier round's click that came
        # late (that round was answered that it went to the new page), so
        # the refusal is judged by its words alone.
        return "refused"
    check(CLICK_LOADED_ANEW.fullmatch(answer["error"]) is not None,
          f"run {run}: the click answered {answer}")
    return "loaded anew"


def a_click_into_a_page_that_loads_anew_as_it_goes(program, source_dir):
    """The companion's page, not busy, loads itself anew 0-100 ms after a
    click onto its chat input is asked for (ten rounds), then 0-490 ms after
    the click's own move of the pointer onto the input (eight rounds), so
    that beside load too the load commits around the press, also while the
    click is on its way into the window: the bridge answers ok only when the old page took the
    press and release, and otherwise a 503 that names the load."""
    with harness_with_socket(program, "click-page-loaded-anew", source_dir) as h:
        s, port = companion_with_its_socket(h, program, False)
        outcomes = []
        for run in range(18):
            page_back(s)
            x, y = element_point(s, CHAT_INPUT)
            s.execute(NOTE_BUTTONS_GOING)
            if run < 10:
                s.execute("setTimeout(() => location.reload(), %d);" % (run * 11))
            else:
                pointer_away(port)
                s.execute(when_the_pointer_arrives("location.reload();", (run - 10) * 70))
            sent = time.time() * 1000
            status, answer = post_input(port, {"op": "click", "x": x, "y": y}, timeout=60)
            buttons = wait_until(lambda: s.execute(BUTTONS_AT_PAGEHIDE), 30,
                                 f"run {run}: what the old page took as it went")
            went = float(s.execute(WENT_AT)) - sent
            ruzo_e2e.log(f"run {run}: {status} {answer}; the old page took {buttons} presses "
                         f"and releases, went {went:.0f} ms after the click was asked for")
            if went <= 0:
                # The page went before the click was asked for: its successor's.
                outcomes.append((status, buttons, round(went), "not the case"))
                continue
            outcomes.append((status, buttons, round(went),
                             judge_a_click_on_a_page_that_went(run, status, answer, buttons)))
        ruzo_e2e.log(f"answers, what the old page took and when it went: {outcomes}")
        check(any(o[3] != "not the case" for o in outcomes),
              f"in no round did the page go after the click was asked for: {outcomes}")


# 0.3 s from now BUSY_PAGE, noting the trusted presses and releases the
# page takes, and the page loads itself anew in its first free moment: as
# the bridge's question of the click's count, or the click, waits for it.
BUSY_THEN_RELOAD_NOTING_BUTTONS = (NOTE_BUTTONS_GOING + "setTimeout(() => {" + BUSY_PAGE
                                   + "setTimeout(() => location.reload(), 0); }, 300);")


def a_click_on_a_busy_page_loading_anew_after_a_navigation(program, source_dir):
    """The companion's page, reached by a navigation to itself and busy
    1.3 s of every 1.5 s, loads itself anew in its first free moment while
    a click onto its chat input waits for it, eight times: never ok unless
    the old page took the press and release."""
    with harness_with_socket(program, "click-busy-page-loaded-anew", source_dir) as h:
        s, port = companion_with_its_socket(h, program, False)
        outcomes = []
        focus_the_chat_input(s, port)
        for run in range(8):
            s.execute(NAVIGATE_TO_ITSELF)
            wait_until(lambda: s.execute(NAVIGATED), 60, f"run {run}: the page navigated to")
            x, y = element_point(s, CHAT_INPUT)
            s.execute(BUSY_THEN_RELOAD_NOTING_BUTTONS)
            status, answer = post_input(port, {"op": "click", "x": x, "y": y}, timeout=60)
            buttons = wait_until(lambda: s.execute(BUTTONS_AT_PAGEHIDE), 30,
                                 f"run {run}: what the old page took as it went")
            ruzo_e2e.log(f"run {run}: {status} {answer}; the old page took {buttons}")
            outcomes.append((status, buttons,
                             judge_a_click_on_a_page_that_went(run, status, answer, buttons)))
            # An ok call into the page loaded anew, as before each navigation.
            chat_input_back(s, port)
        ruzo_e2e.log(f"answers and what the old page took: {outcomes}")


# `delay` ms from now (or from the pointer's arrival over the chat input)
# the page replaces its document in place (open, write, close), noting first, where the replacement finds them, what the old
# document had taken: its trusted presses and releases (NOTE_BUTTONS_GOING
# counts them), its chat input's length, and when it went. The replacement
# is a field over the whole window that takes the focus, so a click or keys
# that come after are taken there, and a count of them would look like the
# old page's to a bridge that did not see it go.
def replace_the_document(delay, on_arrival=False):
    replace = """
      const input = document.querySelector('[data-testid="chat-input"]');
      sessionStorage.setItem('buttonsAtPagehide', String(window.__buttonsTaken));
      sessionStorage.setItem('heldAtPagehide', String(input ? input.value.length : -1));
      sessionStorage.setItem('wentAt', String(Date.now()));
      document.open();
      document.write('<!DOCTYPE html><html><body style="margin:0"><textarea id="after" '
          + 'style="box-sizing:border-box;width:100vw;height:100vh"></textarea></body></html>');
      document.close();
      document.getElementById('after').focus();"""
    if on_arrival:
        return NOTE_BUTTONS_GOING + when_the_pointer_arrives(replace, delay)
    return NOTE_BUTTONS_GOING + "setTimeout(() => { %s }, %d);" % (replace, delay)


REPLACED = "return !!document.getElementById('after');"
REPLACEMENT_HOLDS = "return document.getElementById('after').value;"


def a_document_replaced_in_place_takes_no_click_or_text_meant_for_the_old(program, source_dir):
    """The companion's page replaces its document in place (document.open,
    write, close) 0-490 ms after a click's move of the pointer onto its chat
    input (eight rounds), then 50-400 ms after a `type` of 80 letters into it
    is asked for (eight rounds); the replacement takes whatever comes after
    it. The bridge never answers ok
    unless the old document took the press and release, or every letter; a
    503 names what the old document held, or that the page went before the
    first click or key."""
    with harness_with_socket(program, "document-replaced-in-place", source_dir) as h:
        s, port = companion_with_its_socket(h, program, False)
        outcomes = []
        for run in range(16):
            clicking = run < 8
            delay = run * 70 if clicking else (run - 7) * 50
            page_back(s)
            if clicking:
                pointer_away(port)
            else:
                focus_the_chat_input(s, port)
                empty_the_field(s, port)
            x, y = element_point(s, CHAT_INPUT)
            s.execute(replace_the_document(delay, on_arrival=clicking))
            sent = time.time() * 1000
            body = ({"op": "click", "x": x, "y": y} if clicking
                    else {"op": "type", "text": EIGHTY})
            status, answer = post_input(port, body, timeout=60)
            wait_until(lambda: s.execute(REPLACED), 30, f"run {run}: the document replaced")
            went = float(s.execute(WENT_AT)) - sent
            buttons = int(s.execute(BUTTONS_AT_PAGEHIDE))
            held = int(s.execute(HELD_AT_PAGEHIDE))
            replacement = s.execute(REPLACEMENT_HOLDS)
            ruzo_e2e.log(f"run {run} ({'click' if clicking else 'type'}, {delay} ms): {status} "
                         f"{answer}; the old document took {buttons} presses and releases and "
                         f"held {held} letters, went {went:.0f} ms after the request was sent; "
                         f"the replacement holds {len(replacement)} letters")
            if went <= 0:
                outcomes.append((status, round(went), "not the case"))
            elif clicking:
                outcomes.append((status, round(went),
                                 judge_a_click_on_a_page_that_went(run, status, answer, buttons)))
            elif status == 200:
                check(held == 80 and answer == {"ok": True, "length": 80},
                      f"run {run}: answered {answer} with {held} of 80 in the old document")
                outcomes.append((status, round(went), "ok"))
            else:
                check(status == 503 and answer["ok"] is False, f"run {run}: {status} {answer}")
                if answer["error"] == WENT_BEFORE_THE_FIRST_KEY:
                    check(held == 0, f"run {run}: nothing typed, the old document held {held}")
                    outcomes.append((status, round(went), "refused"))
                else:
                    known = LOADED_ANEW_80.fullmatch(answer["error"])
                    unknown = LOADED_ANEW_NOT_KNOWN.fullmatch(answer["error"])
                    check(known is not None or (unknown is not None and unknown.group(2) == "80"),
                          f"run {run}: the error names no load: {answer}")
                    if known is not None:
                        check(int(known.group(1)) == held,
                              f"run {run}: the old document held {held}, the error says "
                              f"{answer['error']!r}")
                    else:
                        check(int(unknown.group(1)) <= held,
                              f"run {run}: the old document held {held}, the error says "
                              f"{answer['error']!r}")
                    outcomes.append((status, round(went), "loaded anew"))
            s.execute("location.reload();")
        ruzo_e2e.log(f"answers, when the document went and how they were judged: {outcomes}")
        check(any(o[2] != "not the case" for o in outcomes[:8])
              and any(o[2] != "not the case" for o in outcomes[8:]),
              f"the document never went after a click or a text was asked for: {outcomes}")


DRAG_LOADED_ANEW = re.compile(
    r"the drag from \d+,\d+ to \d+,\d+ was sent; the page in window companion loaded anew "
    r"(before it had taken it; the drag went to the new page or nowhere|after it had taken the "
    r"drag's press, before its release; the release went to the new page or nowhere|, and "
    r"whether it had taken it is not known; the drag went to the old page, the new page or "
    r"nowhere): look before dragging again")

WENT_BEFORE_THE_DRAG = (
    "the page in window companion loaded anew after the request came, before the drag; "
    "nothing was dragged: look before dragging again")


def a_drag_into_a_page_that_loads_anew_as_it_goes(program, source_dir):
    """The companion's page, not busy, loads itself anew 0-80 ms after a
    drag's move of the pointer onto its chat input, on the way to a drag
    across it, eight times: the bridge answers ok only
    when the old page took the drag's press and release, and otherwise a
    503 that names the load or says nothing was dragged."""
    with harness_with_socket(program, "drag-page-loaded-anew", source_dir) as h:
        s, port = companion_with_its_socket(h, program, False)
        outcomes = []
        for run in range(8):
            page_back(s)
            x, y = element_point(s, CHAT_INPUT)
            s.execute(NOTE_BUTTONS_GOING)
            pointer_away(port)
            s.execute(when_the_pointer_arrives("location.reload();",
                                               (0, 5, 10, 20, 30, 45, 60, 80)[run]))
            sent = time.time() * 1000
            status, answer = post_input(port, {"op": "drag", "x1": x - 40, "y1": y,
                                               "x2": x + 40, "y2": y}, timeout=60)
            buttons = int(wait_until(lambda: s.execute(BUTTONS_AT_PAGEHIDE), 30,
                                     f"run {run}: what the old page took as it went"))
            went = float(s.execute(WENT_AT)) - sent
            ruzo_e2e.log(f"run {run}: {status} {answer}; the old page took {buttons} presses "
                         f"and releases, went {went:.0f} ms after the drag was asked for")
            if went <= 0:
                outcomes.append((status, buttons, round(went), "not the case"))
                continue
            if status == 200:
                check(answer == {"ok": True} and buttons >= 2,
                      f"run {run}: the drag answered ok {answer} while the old page took "
                      f"{buttons} presses and releases")
                judged = "ok"
            else:
                check(status == 503 and answer["ok"] is False, f"run {run}: {status} {answer}")
                judged = ("refused" if answer["error"] == WENT_BEFORE_THE_DRAG else "loaded anew")
                check(judged == "refused" or DRAG_LOADED_ANEW.fullmatch(answer["error"]),
                      f"run {run}: the drag answered {answer}")
                if "after it had taken the drag's press" in answer["error"]:
                    check(buttons == 1, f"run {run}: the old page took {buttons}, the error "
                                        f"says {answer['error']!r}")
            outcomes.append((status, buttons, round(went), judged))
        ruzo_e2e.log(f"answers, what the old page took and when it went: {outcomes}")
        check(any(o[3] != "not the case" for o in outcomes),
              f"in no round did the page go after the drag was asked for: {outcomes}")


def a_call_queued_behind_another_is_not_sent_into_a_page_that_went(program, source_dir):
    """The companion's page, busy 1.3 s of every 1.5 s, loads itself anew
    1.5 s after a `type` of 80 letters is sent; 0.5 s after it, a second call
    waits behind it in the bridge: a `type` of "QUEUED" (four rounds), then a
    click (four rounds). Whenever the page went after the second call was
    sent, it is refused with nothing typed or clicked."""
    with harness_with_socket(program, "queued-call-page-loaded-anew", source_dir) as h:
        s, port = companion_with_its_socket(h, program, False)
        outcomes = []
        for run in range(8):
            clicking = run >= 4
            chat_input_back(s, port)
            empty_the_field(s, port)
            x, y = element_point(s, CHAT_INPUT)
            s.execute(NOTE_BUTTONS_GOING)
            s.execute(BUSY_PAGE)
            s.execute("setTimeout(() => location.reload(), 1500);")
            answers = {}

            def call(name, body):
                answers[name] = post_input(port, body, timeout=90)

            first = threading.Thread(target=call, args=("first", {"op": "type", "text": EIGHTY}))
            first.start()
            time.sleep(0.5)
            sent = time.time() * 1000
            second_body = ({"op": "click", "x": x, "y": y} if clicking
                           else {"op": "type", "text": "QUEUED"})
            call("second", second_body)
            first.join(90)
            check(not first.is_alive(), f"run {run}: the first call hung")
            wait_until(lambda: s.execute(WENT_AT), 30, f"run {run}: the page to load anew")
            went = float(s.execute(WENT_AT)) - sent
            held = s.execute(HELD_AT_PAGEHIDE)
            buttons = s.execute(BUTTONS_AT_PAGEHIDE)
            page_back(s)
            now_held = s.execute(CHAT_INPUT_VALUE)
            status, answer = answers["second"]
            ruzo_e2e.log(f"run {run}: first {answers['first']}; second {status} {answer}; the "
                         f"page went {went:.0f} ms after the second was sent, holding {held} "
                         f"letters and {buttons} presses and releases; the new page holds "
                         f"{now_held!r}")
            outcomes.append((status, round(went)))
            check("QUEUED" not in now_held, f"run {run}: the new page got {now_held!r}")
            if went <= 0:
                # The page went before the second call came: the case did not happen.
                continue
            if clicking:
                check(status == 503 and answer["error"] == WENT_BEFORE_THE_CLICK,
                      f"run {run}: the queued click answered {status} {answer}")
            else:
                check(status == 503 and answer["error"] == WENT_BEFORE_THE_FIRST_KEY,
                      f"run {run}: the queued type answered {status} {answer}")
                check(int(held) <= 80, f"run {run}: the old page held {held} letters")
        check(any(went > 0 for _, went in outcomes),
              f"in no round did the page go after the second call came: {outcomes}")
        ruzo_e2e.log(f"the second call's answers and when the page went: {outcomes}")


# A form of its own over the page, whose submit (a Return in its field)
# loads the page anew with the field's text in its address; what the field
# held as the page went is noted where the next page finds it.
FORM_OF_ITS_OWN = """
    sessionStorage.removeItem('heldAtPagehide');
    const form = document.createElement('form');
    form.method = 'get';
    form.style = 'position:fixed;left:10px;top:10px;z-index:99999;background:white';
    const field = document.createElement('input');
    field.name = 'q';
    field.id = 'probe';
    field.style = 'width:200px;height:30px';
    form.appendChild(field);
    document.body.appendChild(form);
    window.addEventListener('pagehide', () => {
      sessionStorage.setItem('heldAtPagehide', String(field.value.length));
    });
"""

LOADED_ANEW_NOT_KNOWN = re.compile(
    r"the page in window companion loaded anew after it had taken at least (\d+) of (\d+) "
    r"keys; how many more it took is not known, and the others went to the new page or "
    r"nowhere: look before typing them again")


def a_return_that_submits_a_busy_page_answers_what_it_took(program, source_dir):
    """On the companion's page, busy 1.3 s of every 1.5 s, 16 letters and a
    Return that submits a form of its own (eight rounds), then a text whose
    Return comes mid-text (eight rounds): ok only when the old page took
    every key; otherwise a 503 whose count is what the old page held, or
    one that says how many it held is not known, at least no more than it
    held; never a smaller count as if it were the whole."""
    with harness_with_socket(program, "return-submits-busy-page", source_dir) as h:
        s, port = companion_with_its_socket(h, program, False)
        outcomes = []
        for run in range(16):
            text = "abcdefghijklmnop\n" if run < 8 else "abcdefgh\nijklmnop"
            page_back(s)
            s.execute(FORM_OF_ITS_OWN)
            click_at(s, port, "#probe")
            wait_until(lambda: s.execute(
                "return document.activeElement === document.getElementById('probe');"), 20,
                f"run {run}: the form's field to take the focus")
            s.execute(BUSY_PAGE)
            status, answer = post_input(port, {"op": "type", "text": text}, timeout=60)
            held = wait_until(lambda: s.execute(HELD_AT_PAGEHIDE), 30,
                              f"run {run}: the form submitted")
            # Only the Return submits: the old page took it, and a key for
            # each letter its field held.
            took = int(held) + 1
            ruzo_e2e.log(f"run {run}: {text!r} answered {status} {answer}; the old page's field "
                         f"held {held}")
            outcomes.append((status, int(held)))
            if status == 200:
                check(took == 17 and answer == {"ok": True, "length": 17},
                      f"run {run}: answered {answer} while the old page took {took} of 17")
                continue
            check(status == 503 and answer["ok"] is False, f"run {run}: {status} {answer}")
            known = LOADED_ANEW.fullmatch(answer["error"])
            if known is not None:
                check(int(known.group(1)) == took and known.group(2) == "17",
                      f"run {run}: the old page took {took} of 17, the error says "
                      f"{answer['error']!r}")
                continue
            unknown = LOADED_ANEW_NOT_KNOWN.fullmatch(answer["error"])
            check(unknown is not None, f"run {run}: the error names no load: {answer}")
            check(int(unknown.group(1)) <= took,
                  f"run {run}: the old page took {took}, the error says {answer['error']!r}")
            check(took < 17, f"run {run}: the old page took every key, yet {answer}")
        ruzo_e2e.log(f"answers and what the old page's field held: {outcomes}")


# After the field has taken 20 keys, the page replaces its document in place
# in its next task, noting first what the field held.
REPLACE_AFTER_TWENTY = """
    sessionStorage.removeItem('heldAtPagehide');
    const input = document.querySelector('[data-testid="chat-input"]');
    let keys = 0;
    input.addEventListener('keydown', () => {
      if (++keys !== 20) return;
      setTimeout(() => {
        sessionStorage.setItem('heldAtPagehide', String(input.value.length));
        document.open();
        document.write('<!DOCTYPE html><html><body><p>replaced</p></body></html>');
        document.close();
      }, 0);
    });
"""


def a_document_replaced_mid_text_on_a_free_page_answers_what_it_held(program, source_dir):
    """The companion's page, not busy, replaces its document in place
    (document.open, write) once its field has taken 20 of a text's 80
    letters, three times: a 503 naming exactly what the old document held."""
    with harness_with_socket(program, "document-replaced-free-page", source_dir) as h:
        s, port = companion_with_its_socket(h, program, False)
        for run in range(3):
            chat_input_back(s, port)
            empty_the_field(s, port)
            s.execute(REPLACE_AFTER_TWENTY)
            status, answer = post_input(port, {"op": "type", "text": EIGHTY}, timeout=60)
            held = wait_until(lambda: s.execute(HELD_AT_PAGEHIDE), 30,
                              f"run {run}: the document replaced")
            ruzo_e2e.log(f"run {run}: {status} {answer}; the old document held {held}")
            check(int(held) < 80, f"run {run}: the old document took every letter")
            check(status == 503 and answer["ok"] is False, f"run {run}: {status} {answer}")
            loaded = LOADED_ANEW_80.fullmatch(answer["error"])
            check(loaded is not None, f"run {run}: the error names no count: {answer}")
            check(int(loaded.group(1)) == int(held),
                  f"run {run}: the old document held {held}, the error says {answer['error']!r}")
            s.execute("location.reload();")

# The page's main thread busy 3 s of every 3.2 s, noting its stretches as
# BUSY_PAGE_NOTING_STRETCHES does, and the page noting each trusted mouse
# press and release it takes, with the wall clock's time.
BUSY_FOR_SECONDS_NOTING_BUTTONS = """
    window.__busyStop = false;
    window.__stretches = [];
    window.__buttons = [];
    for (const type of ['mousedown', 'mouseup']) {
      window.addEventListener(type, (event) => {
        if (event.isTrusted) window.__buttons.push([type, Date.now()]);
      }, true);
    }
    const tick = () => {
      if (window.__busyStop) return;
      const stretch = [Date.now(), null];
      window.__stretches.push(stretch);
      const end = stretch[0] + 3000;
      while (Date.now() < end) {}
      stretch[1] = Date.now();
      setTimeout(tick, 200);
    };
    setTimeout(tick, 0);
"""

# The page hangs for 25 s as it takes the next mouse press (the program's
# own count has it by then), past the bridge's limit.
HANG_ON_THE_NEXT_PRESS = """
    window.addEventListener('mousedown', () => {
      const end = Date.now() + 25000;
      while (Date.now() < end) {}
    }, {once: true});
"""


def clicks_into_a_page_busy_for_seconds_are_answered_once_taken(program, source_dir):
    """Ten clicks through the bridge into the companion's input while its page
    is busy 3 s of every 3.2 s, far longer than the bridge waits for a page
    that answers and takes nothing: every click is answered ok, and only
    once the page's own log has its press and release; none is answered
    "had not taken it" for a click the page had taken. Then the page hangs
    for 25 s as it takes a click's press: the click fails at the bridge's
    limit of 20 s."""
    with harness_with_socket(program, "clicks-busy-for-seconds", source_dir) as h:
        s, port = companion_with_its_socket(h, program, False)
        focus_the_chat_input(s, port)
        point = s.execute_async(ELEMENT_POINT, CHAT_INPUT)
        check("error" not in point, f"the chat input's place: {point}")
        s.execute(BUSY_FOR_SECONDS_NOTING_BUTTONS)
        clicks = []
        for n in range(10):
            asked = time.time() * 1000
            status, answer = post_input(port, {"op": "click", "x": point["x"], "y": point["y"]},
                                        timeout=90)
            answered = time.time() * 1000
            clicks.append((asked, answered, status, answer))
            ruzo_e2e.log(f"click {n}: {status} {answer} after {(answered - asked) / 1000:.2f} s")
            # Past the double-click time, so each is a click of its own.
            time.sleep(0.6)
        buttons = s.execute("return window.__buttons;")
        stretches = s.execute("return window.__stretches;")
        s.execute("window.__busyStop = true;")
        downs = [t for kind, t in buttons if kind == "mousedown"]
        ups = [t for kind, t in buttons if kind == "mouseup"]
        check(len(downs) == 10 and len(ups) == 10,
              f"the page took {len(downs)} presses and {len(ups)} releases of 10 clicks")
        for n, (asked, answered, status, answer) in enumerate(clicks):
            taken = max(downs[n], ups[n])
            if status != 200:
                check(taken > answered, f"click {n}: answered {status} {answer}, the page had "
                                        f"taken it {answered - taken:.0f} ms before the answer")
            check(status == 200 and answer["ok"], f"click {n}: answered {status} {answer}")
            check(taken <= answered + 50,
                  f"click {n}: answered ok {taken - answered:.0f} ms before the page took it")
        # The case: clicks came while the page was busy for longer than the
        # bridge's stall, so it answered none of the questions meanwhile.
        busy = [n for n, (asked, _, _, _) in enumerate(clicks)
                if any(b <= asked and (e is None or e >= asked + 2000) for b, e in stretches)]
        ruzo_e2e.log(f"clicks asked for with 2 s or more of a busy stretch ahead: {busy}")
        check(busy, f"no click came 2 s or more before the end of a busy stretch: {stretches}")

        # Wait for the page's last stretch to end before it hangs.
        wait_until(lambda: s.execute("return true;"), 30, "the page to be free")
        s.execute(HANG_ON_THE_NEXT_PRESS)
        started = time.monotonic()
        status, answer = post_input(port, {"op": "click", "x": point["x"], "y": point["y"]},
                                    timeout=90)
        took = time.monotonic() - started
        ruzo_e2e.log(f"into the hung page: {status} {answer} after {took:.2f} s")
        check(status == 503 and answer == {
            "ok": False,
            "error": f"the click at {point['x']},{point['y']} was sent; the page in window "
                     "companion had not taken it when the wait for it ended (20 s in all), and "
                     "it may still arrive: do not click again"},
              f"a click into a page hung for 25 s answered {status} {answer}")
        wait_until(lambda: s.execute("return true;"), 60, "the page free again after its hang")


# A field of three lines of words in a fixed font over the companion's page,
# noting each trusted press's detail (1, 2, 3 for a triple click).
WORDS_FIELD = """
    const area = document.createElement('textarea');
    area.id = 'ruzo-words';
    area.value = 'alpha bravo charlie\\ndelta echo foxtrot\\ngolf hotel india';
    area.spellcheck = false;
    area.style.cssText = 'position:fixed;left:4px;top:4px;width:200px;height:62px;'
        + 'font:12px monospace;line-height:20px;padding:0;margin:0;border:0;'
        + 'white-space:pre;overflow:hidden;resize:none;z-index:2147483647;';
    document.body.appendChild(area);
    window.__details = [];
    area.addEventListener('mousedown', (event) => {
      if (event.isTrusted) window.__details.push(event.detail);
    }, true);
"""

# The screen points of the middle of "bravo" (line 0, columns 6 to 11) and of
# "echo" (line 1, columns 6 to 10) in WORDS_FIELD.
WORDS_FIELD_POINTS = """
    const done = arguments[0];
    const area = document.getElementById('ruzo-words');
    const rect = area.getBoundingClientRect();
    const context = document.createElement('canvas').getContext('2d');
    context.font = getComputedStyle(area).font;
    const column = context.measureText('m').width;
    const w = window.__RUZO__.window;
    Promise.all([w.innerPosition(), w.scaleFactor()]).then(([pos, scale]) => {
      const at = (line, middle) => ({
        x: Math.round(pos.x + (rect.left + middle * column) * scale),
        y: Math.round(pos.y + (rect.top + 20 * line + 10) * scale)});
      done({word: at(0, 8.5), line: at(1, 8), inside: rect.right <= innerWidth
            && rect.bottom <= innerHeight, width: innerWidth, height: innerHeight});
    }, (e) => done({error: String(e)}));
"""

SELECTED = ("const area = document.getElementById('ruzo-words');"
            "return [area.value.substring(area.selectionStart, area.selectionEnd),"
            " window.__details];")


def double_and_triple_clicks_on_a_busy_page_select_a_word_and_a_line(program, source_dir):
    """`clicks: 2` on a word and `clicks: 3` on a line of a field, five times
    each, while the companion's page is busy 1.3 s of every 1.5 s: the
    double click selects the word and the triple click the line every
    time, the page seeing presses of detail 1, 2 (and 3), as the request's
    clicks go out together and the page is waited for once, after them
    all."""
    h = harness_with_socket(program, "multi-clicks-busy-page", source_dir)
    # The display sees a request's clicks as far apart as the tool's runs
    # are: one run of the sanitizer build's tool took 0.3-0.5 s on a loaded
    # machine, near the toolkit's 0.4 s for a double click. A user's longer
    # double-click time keeps the case to what the bridge adds between the
    # clicks: a wait for the busy page there would be 1.3 s at the most.
    settings = os.path.join(h.home, ".config", "gtk-3.0")
    os.makedirs(settings, exist_ok=True)
    with open(os.path.join(settings, "settings.ini"), "w", encoding="utf-8") as f:
        f.write("[Settings]\ngtk-double-click-time=1100\n")
    with h:
        s, port = companion_with_its_socket(h, program, False)
        s.execute(WORDS_FIELD)
        points = s.execute_async(WORDS_FIELD_POINTS)
        check("error" not in points and points["inside"], f"the field's points: {points}")
        busy_at_a_click = 0
        for clicks, where, want in ((2, "word", ("bravo",)),
                                    (3, "line", ("delta echo foxtrot", "delta echo foxtrot\n"))):
            for run in range(5):
                s.execute("const area = document.getElementById('ruzo-words');"
                          "area.blur(); area.setSelectionRange(0, 0); window.__details = [];")
                # Past twice the double-click time since the last click, so
                # neither the toolkit nor the engine counts it on.
                time.sleep(2.5)
                s.execute(BUSY_PAGE_NOTING_STRETCHES)
                asked = time.time() * 1000
                status, answer = post_input(port, {"op": "click", "x": points[where]["x"],
                                                   "y": points[where]["y"], "clicks": clicks},
                                            timeout=60)
                selected, details = s.execute(SELECTED)
                stretches = s.execute("return window.__stretches;")
                s.execute("window.__busyStop = true;")
                ruzo_e2e.log(f"clicks {clicks} run {run}: {status} {answer}; selected "
                             f"{selected!r}, details {details}")
                check(status == 200 and answer["ok"] and answer["clicks"] == clicks,
                      f"clicks {clicks} run {run}: answered {status} {answer}")
                check(details == list(range(1, clicks + 1)),
                      f"clicks {clicks} run {run}: the page saw presses of detail {details}")
                check(selected in want,
                      f"clicks {clicks} run {run}: selected {selected!r}, not the {where}")
                if any(b <= asked + 300 and (e is None or e >= asked) for b, e in stretches):
                    busy_at_a_click += 1
        ruzo_e2e.log(f"requests that came as the page was busy: {busy_at_a_click} of 10")
        check(busy_at_a_click > 0, "the page was never busy as the clicks came: the case did "
                                   "not happen")


class XPropertyEvent(ctypes.Structure):
    """Xlib's XPropertyEvent."""
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("atom", ctypes.c_ulong),
                ("time", ctypes.c_ulong), ("state", ctypes.c_int)]


def x_library():
    """libX11 through ctypes, with the calls the grabbing clients below make."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XPending.argtypes = [ctypes.c_void_p]
    x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    x.XConnectionNumber.argtypes = [ctypes.c_void_p]
    x.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                ctypes.c_int, ctypes.c_ulong]
    x.XUngrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XGrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint,
                               ctypes.c_int, ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong,
                               ctypes.c_ulong]
    x.XUngrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XCreateSimpleWindow.restype = ctypes.c_ulong
    x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                      ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                      ctypes.c_ulong]
    x.XStoreName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_char_p]
    x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    return x


GRAB_SUCCESS = 0
GRAB_MODE_SYNC = 0
GRAB_MODE_ASYNC = 1


class FlappingKeyboardGrab:
    """Another X client that takes the keyboard by an active grab and lets
    it go every 50 ms, on a thread of its own (libX11 through ctypes). A
    round begins with the grab held, and held on until a run of the input
    tool has taken the typing turn (the root window's _RUZO_INPUT_TYPIST
    changes), so that run's turn comes while the grab stands; from there the
    grab is let go and taken again every 50 ms until the round ends."""

    PROPERTY_NOTIFY = 28
    PROPERTY_NEW_VALUE = 0
    PROPERTY_CHANGE_MASK = 1 << 22

    def __init__(self, display):
        x = self.xlib = x_library()
        self.dpy = x.XOpenDisplay(display.encode())
        check(self.dpy, f"cannot open display {display}")
        self.root = x.XDefaultRootWindow(self.dpy)
        self.turn = x.XInternAtom(self.dpy, b"_RUZO_INPUT_TYPIST", 0)
        x.XSelectInput(self.dpy, self.root, self.PROPERTY_CHANGE_MASK)
        x.XSync(self.dpy, 0)
        self.thread = None
        self.stop = threading.Event()
        self.turn_in_grab = False

    def _grab(self):
        taken = self.xlib.XGrabKeyboard(self.dpy, self.root, 0, GRAB_MODE_ASYNC, GRAB_MODE_ASYNC, 0)
        self.xlib.XSync(self.dpy, 0)
        return taken == GRAB_SUCCESS

    def _ungrab(self):
        self.xlib.XUngrabKeyboard(self.dpy, 0)
        self.xlib.XSync(self.dpy, 0)

    def _turn_taken(self):
        """Whether a PropertyNotify of the typing turn came; reads all that came."""
        seen = False
        event = (ctypes.c_char * 192)()
        while self.xlib.XPending(self.dpy) > 0:
            self.xlib.XNextEvent(self.dpy, event)
            notify = XPropertyEvent.from_buffer(event)
            if (notify.type == self.PROPERTY_NOTIFY and notify.atom == self.turn
                    and notify.state == self.PROPERTY_NEW_VALUE):
                seen = True
        return seen

    def begin(self):
        """Takes the grab and starts the round's thread."""
        check(self._grab(), "the keyboard grab did not take")
        self._turn_taken()  # what earlier runs did is no part of this round
        self.stop.clear()
        self.turn_in_grab = False
        self.thread = threading.Thread(target=self._flap)
        self.thread.start()

    def _flap(self):
        fd = self.xlib.XConnectionNumber(self.dpy)
        deadline = time.monotonic() + 120
        while not self.stop.is_set() and time.monotonic() < deadline:
            if self._turn_taken():
                self.turn_in_grab = True
                break
            select.select([fd], [], [], 0.02)
        held = True
        while not self.stop.is_set():
            # The grab's rhythm is the scenario, not a wait for something.
            time.sleep(0.05)
            if held:
                self._ungrab()
            else:
                self._grab()
            held = not held
        self._ungrab()

    def end(self):
        """Ends the round with the keyboard free; answers whether the run
        took its turn while the grab stood."""
        self.stop.set()
        self.thread.join()
        return self.turn_in_grab

    def close(self):
        if self.thread is not None and self.thread.is_alive():
            self.end()
        self.xlib.XCloseDisplay(self.dpy)


def bridge_waits_for_its_page_through_a_flapping_grab(program, source_dir):
    """Another client takes and lets go a keyboard grab every 50 ms while
    the bridge types 80 letters into the companion's focused input, its page
    busy 1.3 s of every 1.5 s; each run takes its typing turn while the grab
    stands, when the toolkit holds no window of ours active. Ten rounds,
    each its own text: an ok answer finds the whole text in the field, read
    in one script right after the answer; an error names the counts and
    the field holds a start of the round's text, never another round's."""
    with harness_with_socket(program, "type-flapping-grab", source_dir) as h:
        s, port = companion_with_its_socket(h, program, False)
        focus_the_chat_input(s, port)
        grab = FlappingKeyboardGrab(h.display)
        outcomes = []
        try:
            for run in range(10):
                head = f"round {run} "
                text = head + EIGHTY[len(head):]
                check(len(text) == 80, f"run {run}: the text has {len(text)} characters")
                s.execute("window.__busyStop = true;")
                empty_the_field(s, port)
                s.execute(BUSY_PAGE)
                grab.begin()
                try:
                    started = time.monotonic()
                    status, answer = post_input(port, {"op": "type", "text": text}, timeout=60)
                    answered = time.monotonic() - started
                    at_answer = s.execute(CHAT_INPUT_VALUE)
                finally:
                    turn_in_grab = grab.end()
                s.execute("window.__busyStop = true;")
                ruzo_e2e.log(f"run {run}: type answered {status} {answer} after {answered:.2f} s;"
                             f" {len(at_answer)} of 80 in the field at the answer")
                check(turn_in_grab, f"run {run}: the run did not take its turn while the grab stood")
                if status == 200:
                    check(answer == {"ok": True, "length": 80}, f"run {run}: type answered {answer}")
                    check(at_answer == text,
                          f"run {run}: type answered ok with {at_answer!r} in the field")
                else:
                    check(status == 503 and answer["ok"] is False, f"run {run}: {status} {answer}")
                    missing = KEYS_MISSING.fullmatch(answer["error"])
                    check(missing is not None, f"run {run}: the error names no counts: {answer}")
                    check(text.startswith(at_answer),
                          f"run {run}: the field held {at_answer!r} at the answer")
                outcomes.append(status)
                # Whatever the answer, the keys arrive in the end: the next
                # round starts from a field that takes no more.
                wait_until(lambda: s.execute(CHAT_INPUT_VALUE) == text, 60,
                           f"run {run}: the round's text in the field")
        finally:
            grab.close()
        ruzo_e2e.log(f"answers through the flapping grab: {outcomes}")
        check(200 in outcomes, f"no round answered ok: {outcomes}")


class XKeyEvent(ctypes.Structure):
    """The head of Xlib's XKeyEvent, as far as the keycode."""
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("root", ctypes.c_ulong), ("subwindow", ctypes.c_ulong),
                ("time", ctypes.c_ulong), ("x", ctypes.c_int), ("y", ctypes.c_int),
                ("x_root", ctypes.c_int), ("y_root", ctypes.c_int), ("state", ctypes.c_uint),
                ("keycode", ctypes.c_uint), ("same_screen", ctypes.c_int)]


class RootKeyGrab:
    """Another X client holding a key combination by a passive grab on the
    root window, as desktops bind their shortcuts (libX11 through ctypes);
    it counts the presses the grab takes."""

    KEY_PRESS = 2
    CONTROL = 1 << 2
    MOD1 = 1 << 3

    def __init__(self, display, keysym, modifiers):
        x = self.xlib = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XKeysymToKeycode.restype = ctypes.c_ubyte
        x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong,
                               ctypes.c_int, ctypes.c_int, ctypes.c_int]
        x.XUngrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.dpy = x.XOpenDisplay(display.encode())
        check(self.dpy, f"cannot open display {display}")
        self.root = x.XDefaultRootWindow(self.dpy)
        self.code = x.XKeysymToKeycode(self.dpy, keysym)
        check(self.code != 0, f"no key for keysym {keysym:#x}")
        self.modifiers = modifiers
        self.presses = 0
        x.XGrabKey(self.dpy, self.code, modifiers, self.root, 0, 1, 1)
        x.XSync(self.dpy, 0)

    def count_presses(self):
        """Reads what has come; answers the presses the grab took so far."""
        event = (ctypes.c_char * 192)()
        while self.xlib.XPending(self.dpy) > 0:
            self.xlib.XNextEvent(self.dpy, event)
            key = XKeyEvent.from_buffer(event)
            if key.type == self.KEY_PRESS and key.keycode == self.code:
                self.presses += 1
        return self.presses

    def close(self):
        self.xlib.XUngrabKey(self.dpy, self.code, self.modifiers, self.root)
        self.xlib.XSync(self.dpy, 0)
        self.xlib.XCloseDisplay(self.dpy)


# Counts, in the page, the Ctrl+Alt+T presses that reach it; once
# window.__stallAtCtrl is set, the page's main thread is busy for a second
# at every Ctrl press, so the T after it waits in the engine meanwhile.
COUNT_COMBO = """
    window.__combo = 0;
    window.__stallAtCtrl = false;
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Control' && window.__stallAtCtrl) {
        const end = Date.now() + 1000;
        while (Date.now() < end) {}
      }
      if (e.ctrlKey && e.altKey && e.key.toLowerCase() === 't') window.__combo += 1;
    }, true);
"""


def desktop_shortcut_taken_by_a_grab(program, source_dir):
    """With the companion's chat input focused, another client holds
    Ctrl+Alt+T by a passive grab on the root window: the bridge's hotkey
    answers ok, the grab got the press and the page did not. Without the
    grab, into a page that is busy for a second at the Ctrl, the same hotkey
    answers ok only once the page has taken the T behind it."""
    with harness_with_socket(program, "hotkey-grabbed", source_dir) as h:
        s, port = companion_with_its_socket(h, program, False)
        focus_the_chat_input(s, port)
        s.execute(COUNT_COMBO)
        combo = {"op": "hotkey", "keys": ["ctrl", "alt", "t"]}
        grab = RootKeyGrab(h.display, ord("t"), RootKeyGrab.CONTROL | RootKeyGrab.MOD1)
        try:
            for run in range(3):
                status, answer = post_input(port, combo)
                ruzo_e2e.log(f"run {run}: the grabbed hotkey answered {status} {answer}")
                check(status == 200 and answer == {"ok": True},
                      f"run {run}: the grabbed hotkey answered {status} {answer}")
                wait_until(lambda: grab.count_presses() == run + 1, 20,
                           f"run {run}: the grab to get the press")
        finally:
            grab.close()
        check(s.execute("return window.__combo;") == 0, "the page got a press the grab took")
        check(s.execute(CHAT_INPUT_FOCUSED), "the chat input lost the focus")

        s.execute("window.__stallAtCtrl = true;")
        try:
            for run in range(2):
                status, answer = post_input(port, combo, timeout=60)
                at_answer = s.execute("return window.__combo;")
                ruzo_e2e.log(f"run {run}: the hotkey without a grab answered {status} {answer};"
                             f" the page had {at_answer}")
                check(status == 200 and answer == {"ok": True},
                      f"run {run}: the hotkey without a grab answered {status} {answer}")
                check(at_answer == run + 1,
                      f"run {run}: answered ok with {at_answer} presses in the page")
        finally:
            s.execute("window.__stallAtCtrl = false;")
        s.screenshot(os.path.join(h.root, "hotkey-grabbed.png"))


class FreezingPointerGrab:
    """Another X client that grabs the pointer with the keyboard in
    synchronous mode, which freezes the keyboard: keys wait in the server
    until the grab ends, then go where the focus is then. It has a small
    window of its own, which counts the key presses it gets (libX11 through
    ctypes)."""

    KEY_PRESS = 2
    MAP_NOTIFY = 19
    KEY_PRESS_MASK = 1 << 0
    BUTTON_PRESS_MASK = 1 << 2
    STRUCTURE_NOTIFY_MASK = 1 << 17
    REVERT_TO_POINTER_ROOT = 1

    def __init__(self, display, x, y):
        lib = self.xlib = x_library()
        self.dpy = lib.XOpenDisplay(display.encode())
        check(self.dpy, f"cannot open display {display}")
        self.root = lib.XDefaultRootWindow(self.dpy)
        self.window = lib.XCreateSimpleWindow(self.dpy, self.root, x, y, 40, 40, 0, 0, 0)
        lib.XStoreName(self.dpy, self.window, b"the freezing client")
        lib.XSelectInput(self.dpy, self.window, self.KEY_PRESS_MASK | self.STRUCTURE_NOTIFY_MASK)
        lib.XMapWindow(self.dpy, self.window)
        lib.XSync(self.dpy, 0)
        self.presses = 0
        self.mapped = False
        wait_until(lambda: self._read() or self.mapped, 20, "the freezing client's window mapped")

    def _read(self):
        """Reads what has come: key presses counted, the map noted."""
        event = (ctypes.c_char * 192)()
        while self.xlib.XPending(self.dpy) > 0:
            self.xlib.XNextEvent(self.dpy, event)
            kind = ctypes.c_int.from_buffer(event).value
            if kind == self.KEY_PRESS:
                self.presses += 1
            elif kind == self.MAP_NOTIFY:
                self.mapped = True
        return False

    def freeze(self):
        taken = self.xlib.XGrabPointer(self.dpy, self.root, 0, self.BUTTON_PRESS_MASK,
                                       GRAB_MODE_ASYNC, GRAB_MODE_SYNC, 0, 0, 0)
        self.xlib.XSync(self.dpy, 0)
        check(taken == GRAB_SUCCESS, f"the pointer grab did not take ({taken})")

    def take_focus(self):
        self.xlib.XSetInputFocus(self.dpy, self.window, self.REVERT_TO_POINTER_ROOT, 0)
        self.xlib.XSync(self.dpy, 0)

    def release(self):
        """Lets go; the keys the freeze held are handed out as the server
        handles the release, so they have all come once it has answered."""
        self.xlib.XUngrabPointer(self.dpy, 0)
        self.xlib.XSync(self.dpy, 0)

    def key_presses(self):
        self.xlib.XSync(self.dpy, 0)
        self._read()
        return self.presses

    def close(self):
        self.xlib.XUngrabPointer(self.dpy, 0)
        self.xlib.XCloseDisplay(self.dpy)


FROZEN_BEFORE = "cliclick failed: the keyboard is frozen by another program's grab; nothing was typed"
FROZEN_AFTER = re.compile(
    r"cliclick failed: the keyboard is frozen by another program's grab after (\d+) of (\d+) "
    r"characters; nothing more was typed")


def frozen_keyboard_takes_no_text(program, source_dir):
    """Another client grabs the pointer with the keyboard in synchronous
    mode, freezing it, before a text or mid-text, and lets go once the
    bridge has answered, after moving the focus to a window of its own or
    not. The bridge never answers ok without the text in the companion's
    input; the refusal names the frozen keyboard and how far the text got;
    no key goes to the other client, and a text typed afterwards finds
    exactly the refused text's start before it in the field."""
    with harness_with_socket(program, "type-frozen-keyboard", source_dir) as h:
        s, port = companion_with_its_socket(h, program, False)
        g = geometry(s)
        windows = h.x_windows(with_ids=True)
        companion = [w[0] for w in windows if w[1] == "Zavad" and all(
            abs(a - b) <= 2 for a, b in zip(w[2:], (g["width"], g["height"], g["x"], g["y"])))]
        check(len(companion) == 1, f"the companion {g} among {windows}")
        # The other client's window lies clear of the companion.
        corner = (0, 0) if g["x"] > 60 or g["y"] > 60 else (h.SCREEN[0] - 50, 0)
        other = FreezingPointerGrab(h.display, *corner)
        keyboard = KeyboardMap(h.display)
        try:
            spare = keyboard.empty_codes()
            long_text = text_beyond_the_spare_keys(len(spare))
            cases = (
                ("before a text", False, False),
                ("before a text, the focus taken before the release", False, True),
                ("mid-text", True, False),
                ("mid-text, the focus taken before the release", True, True),
            )
            for name, mid_text, take_focus in cases:
                x_set_focus(h.display, companion[0])
                focus_the_chat_input(s, port)
                empty_the_field(s, port)
                text = long_text if mid_text else EIGHTY
                result = {}

                def call():
                    result["answer"] = post_input(port, {"op": "type", "text": text}, timeout=90)
                    result["at_answer"] = s.execute(CHAT_INPUT_VALUE)

                caller = threading.Thread(target=call)
                if not mid_text:
                    other.freeze()
                    caller.start()
                else:
                    caller.start()
                    pid = h.program_pid()
                    try:
                        # A second lending of the spare keycodes comes after
                        # the keys typed with the first: the text is under way.
                        empty = keyboard.first_symbols(spare)
                        first = wait_until(lambda: (lambda now: now if now != empty else None)(
                            keyboard.first_symbols(spare)), 30, f"{name}: the first lending",
                            interval=0.001)
                        wait_until(lambda: keyboard.first_symbols(spare) not in (empty, first), 30,
                                   f"{name}: the second lending", interval=0.001)
                        # The run waits for the held program's answer to its
                        # next ping; the keyboard freezes meanwhile.
                        os.kill(pid, signal.SIGSTOP)
                        other.freeze()
                    finally:
                        os.kill(pid, signal.SIGCONT)
                caller.join(120)
                check(not caller.is_alive(), f"{name}: the bridge call did not answer")
                if take_focus:
                    other.take_focus()
                other.release()
                status, answer = result["answer"]
                at_answer = result["at_answer"]
                presses = other.key_presses()
                ruzo_e2e.log(f"{name}: type answered {status} {answer}; {len(at_answer)} of "
                             f"{len(text)} in the field at the answer; {presses} presses at "
                             "the other client")
                if status == 200:
                    check(at_answer == text, f"{name}: answered ok with {at_answer!r} in the field")
                check(presses == 0, f"{name}: {presses} key presses went to the other client")
                check(status == 503 and answer["ok"] is False, f"{name}: {status} {answer}")
                error = answer["error"].strip()
                if mid_text:
                    stopped = FROZEN_AFTER.fullmatch(error)
                    check(stopped is not None, f"{name}: the refusal names no frozen keyboard: "
                                               f"{answer}")
                    typed = int(stopped.group(1))
                    check(0 < typed < len(text) and int(stopped.group(2)) == len(text),
                          f"{name}: the refusal does not say the text was under way: {answer}")
                else:
                    check(error == FROZEN_BEFORE,
                          f"{name}: the refusal names no frozen keyboard: {answer}")
                    typed = 0
                # Keys reach the page in order: a text typed now arrives
                # right behind what the refused one had typed, and nothing
                # of the rest comes later.
                x_set_focus(h.display, companion[0])
                # A click at the start of a line of the text, then at once
                # a text: the click's answer came once the page had taken
                # it, so the text goes where the click put the caret,
                # inside the refused text's start where the field holds
                # some; a click taken after a key would split the text.
                held = text[:typed]
                start = s.execute_async(ELEMENT_START_POINT, CHAT_INPUT)
                status, answer = post_input(port, {"op": "click", "x": start["x"],
                                                   "y": start["y"]})
                check(status == 200 and answer["ok"], f"{name}: the click answered {status} "
                                                      f"{answer}")
                status, answer = post_input(port, {"op": "type", "text": "ok"})
                check(status == 200 and answer == {"ok": True, "length": 2},
                      f"{name}: the text after answered {status} {answer}")
                value = s.execute(CHAT_INPUT_VALUE)
                caret = s.execute(CARET)
                at = caret[0] - 2
                ruzo_e2e.log(f"{name}: the text after went in at {at} of {len(held)}")
                check(caret[0] == caret[1] and at >= 0 and value == held[:at] + "ok" + held[at:],
                      f"{name}: the field holds {value!r}, the caret at {caret}")
                check(not held or at < len(held),
                      f"{name}: the text after went in at the end, not where the click was")
                check(s.execute(CHAT_INPUT_FOCUSED), f"{name}: the chat input has not the focus")
            s.screenshot(os.path.join(h.root, "type-frozen-keyboard.png"))
        finally:
            keyboard.close()
            other.close()


# How long a keycode the tool left lent, that no run needs, stays lent
# (GIVE_BACK_WAIT, src/automation/input_tool/lent_keycodes.h), and what a
# loaded machine adds before the waiter has given it back.
GIVE_BACK_WAIT_S = 60
GIVE_BACK_SLACK_S = 45


def quit_from_the_tray(h):
    """Quits the program from its tray menu and wants it ended with 0."""
    h.tray_click("退出")
    status = h.wait_for_exit(60)
    check(status == 0, f"the tray's quit ended the program with {status}")


def wait_for_the_map_given_back(keys, before, since, what):
    """Waits until the keyboard map is `before` again, within the give-back
    wait (and its slack) counted from `since`, a time.monotonic()."""
    wait_until(lambda: keys.whole() == before,
               max(since + GIVE_BACK_WAIT_S + GIVE_BACK_SLACK_S - time.monotonic(), 1), what)


def type_into_xterm(h, port, keys):
    """Starts xterm with the keyboard focus, reading its keys into a file,
    and types a text into it through the bridge: xterm takes no ping, so
    the tool leaves the keycodes it lent there held for a terminal that
    may read its keys late. Answers xterm's process and when the text was
    typed, once xterm has read it all."""
    typed = os.path.join(h.root, "typed")
    ready = os.path.join(h.root, "xterm-ready")
    term = subprocess.Popen(
        ["xterm", "-u8", "-geometry", "120x20+0+0", "-e", "sh", "-c",
         f"stty -echo; : > '{ready}'; exec cat > '{typed}'"],
        env=dict(os.environ, DISPLAY=h.display, LC_ALL="C.UTF-8"),
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: os.path.exists(ready), 30, "xterm to start its shell")
        keys.focus_under_pointer(100, 100)
        text = CJK[:12] + "\n"
        status, answer = post_input(port, {"op": "type", "text": text}, timeout=60)
        check(status == 200 and answer == {"ok": True, "length": len(text.encode())},
              f"type into xterm answered {status} {answer}")

        def in_file():
            with open(typed, encoding="utf-8", errors="replace") as f:
                return f.read()

        typed_at = time.monotonic()
        wait_until(lambda: in_file() == text, 30, "the text in xterm")
        return term, typed_at
    except BaseException:
        ruzo_e2e.stop_process(term, "xterm")
        raise


def lent_keys_come_back_after_the_program_exits(program, source_dir):
    """The program's last text goes into xterm, which takes no ping, so the
    tool leaves the keycodes it lent there held for a terminal that may
    read its keys late. With no run after it and the program gone, the
    keyboard map comes back to what it was before the program started
    within the give-back wait."""
    with Harness(program, "lent-back", source_dir) as h:
        keys = KeyboardMap(h.display)
        term = None
        try:
            before = keys.whole()
            s = h.launch()
            s.switch_to_label("entry")
            port = own_tool_serves_the_bridge(h, program)
            term, typed_at = type_into_xterm(h, port, keys)
            quit_from_the_tray(h)
            wait_for_the_map_given_back(keys, before, typed_at,
                                        "the keyboard map as it was before the program started")
        finally:
            if term is not None:
                ruzo_e2e.stop_process(term, "xterm")
            keys.close()


def waiters_of_the_tool(program):
    """The pids of the tool's waiters that give lent keycodes back: the
    program's tool started again as "cliclick --give-back-lent"."""
    tool = os.path.realpath(program_tool(program))

    def is_waiter(pid):
        with contextlib.suppress(OSError):
            return (ruzo_e2e.process_cmdline(pid) == "cliclick --give-back-lent"
                    and os.readlink(f"/proc/{pid}/exe") == tool)
        return False

    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit() and is_waiter(entry)]


def lent_keys_whose_waiter_was_killed_come_back_after_the_exit(program, source_dir):
    """The keycodes the tool lent to xterm stay held on the tool's record,
    and the waiter the run left to give them back is killed (SIGKILL): no
    process would give them back. The program then quits from its tray,
    and its exit hands them on: the keyboard map comes back to what it was
    before the program started within the give-back wait."""
    with Harness(program, "lent-waiterless", source_dir) as h:
        keys = KeyboardMap(h.display)
        term = None
        try:
            before = keys.whole()
            s = h.launch()
            s.switch_to_label("entry")
            port = own_tool_serves_the_bridge(h, program)
            term, typed_at = type_into_xterm(h, port, keys)
            waiters = wait_until(lambda: waiters_of_the_tool(program), 30,
                                 "the waiter the run left for its held keycodes")
            check(len(waiters) == 1, f"{len(waiters)} waiters give the keycodes back")
            os.kill(waiters[0], signal.SIGKILL)
            wait_until(lambda: not waiters_of_the_tool(program), 30, "the killed waiter to go")
            check(keys.whole() != before, "the keycodes lent to xterm were given back at once")
            quit_from_the_tray(h)
            wait_for_the_map_given_back(keys, before, typed_at,
                                        "the keyboard map as it was before the program started")
        finally:
            if term is not None:
                ruzo_e2e.stop_process(term, "xterm")
            keys.close()


class OutsideEntry:
    """build-test's typing_target: one GTK entry of a program that is not
    ours, holding the keyboard focus once it said "ready"; it answers
    "keys" with the key presses it has taken (tests/automation/typing_target.c).
    It leads a process group of its own: in the scenario's group, once
    stopped, the kernel would continue it as soon as that group is
    orphaned (its launcher ending first), before the scenario means it to
    go on."""

    def __init__(self, program, display, options=()):
        path = os.path.join(os.path.dirname(os.path.abspath(program)), "typing_target")
        check(os.access(path, os.X_OK), f"{path} is not built (the typing_target target)")
        self.proc = subprocess.Popen(
            [path, *options],
            env=dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                     GTK_IM_MODULE="gtk-im-context-simple", ASAN_OPTIONS="detect_leaks=0"),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            process_group=0)
        said = ruzo_e2e.read_line_from_fd(self.proc.stdout.fileno(), 30, "the outside entry")
        check(said.startswith("ready "), f"the outside entry said {said!r}")

    @property
    def pid(self):
        return self.proc.pid

    def keys(self):
        self.proc.stdin.write(b"keys\n")
        self.proc.stdin.flush()
        said = ruzo_e2e.read_line_from_fd(self.proc.stdout.fileno(), 30, "the entry's key count")
        check(said.startswith("keys "), f"the outside entry answered {said!r}")
        return int(said[5:])

    def close(self):
        with contextlib.suppress(ProcessLookupError):
            os.kill(self.proc.pid, signal.SIGCONT)
        ruzo_e2e.stop_process(self.proc, "the outside entry")


def parent_of(pid):
    """The parent process of `pid`; None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            # The name in parentheses may hold spaces: the fields after it.
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def bridge_run_of_the_tool(program, program_pid):
    """The pid of the program's run of its tool with command words (a child
    of the program started with the tool, not its hand-on run), or None.
    The bridge gives its own tool the words on standard input, so its
    command line does not tell the run."""
    tool = program_tool(program)
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or parent_of(entry) != program_pid:
            continue
        words = ruzo_e2e.process_cmdline(entry).split(" ")
        if words[0] == tool and "--hand-on-lent" not in words:
            return int(entry)
    return None


# Long enough to be mid-text for seconds into an entry that takes 20 ms a
# key; more distinct characters than the map has empty keycodes.
LONG_TEXT = (CJK * 3)[:200]

NO_ANSWER = re.compile(
    r"the program holding the keyboard focus \(window 0x[0-9a-f]+\) did not answer within 5 s;"
    r" typing stopped after (\d+) of 200 characters, and its lent keys come back about a minute"
    r" later")

# A run that needs a keycode lent anew while the entry is stopped does not
# wait for a ping: it stops there, naming the stopped program.
STOPPED_RECEIVER = re.compile(
    r"typing stopped after (\d+) of 200 characters: the program that gets the keys \(pid \d+\)"
    r" is stopped; it reads the \1 typed when it goes on")


def type_meanwhile(port, text, act):
    """Sends a `type` of `text` through the bridge and does `act` while the
    call runs; answers the call's (status, answer) once it has answered,
    and what `act` gave."""
    result = {}

    def call():
        result["answer"] = post_input(port, {"op": "type", "text": text}, timeout=60)

    caller = threading.Thread(target=call)
    caller.start()
    try:
        acted = act()
    finally:
        caller.join(60)
    check(not caller.is_alive(), "the type call did not answer")
    return result["answer"], acted


def lent_keys_of_a_program_that_stopped_answering_come_back_after_the_exit(program, source_dir):
    """An outside GTK program is stopped (SIGSTOP) in the middle of a `type`
    for longer than the ping limit: the call answers that it did not
    answer, or that it is stopped (when the run needed a keycode lent anew
    first), and the keycodes lent for it stay lent. The program then quits
    from its tray: the keyboard map comes back to what it was before the
    program started within the give-back wait."""
    with Harness(program, "lent-unanswered", source_dir) as h:
        keys = KeyboardMap(h.display)
        entry = None
        try:
            before = keys.whole()
            s = h.launch()
            s.switch_to_label("entry")
            port = own_tool_serves_the_bridge(h, program)
            entry = OutsideEntry(program, h.display, ["--key-ms", "20"])

            def stop_the_entry():
                wait_until(lambda: entry.keys() >= 5, 30, "the entry to take the text's first keys")
                os.kill(entry.pid, signal.SIGSTOP)

            (status, answer), _ = type_meanwhile(port, LONG_TEXT, stop_the_entry)
            answered = time.monotonic()
            ruzo_e2e.log(f"the type into the stopped entry answered {status} {answer}")
            said = (NO_ANSWER.search(answer.get("error", ""))
                    or STOPPED_RECEIVER.search(answer.get("error", "")))
            check(status == 503 and said and int(said[1]) < len(LONG_TEXT),
                  f"the type into the stopped entry answered {status} {answer}")
            check(keys.whole() != before, "the keycodes lent for the stopped entry were given back"
                  " while it had not read its keys")
            os.kill(entry.pid, signal.SIGCONT)
            quit_from_the_tray(h)
            wait_for_the_map_given_back(keys, before, answered,
                                        "the keyboard map as it was before the program started")
        finally:
            if entry is not None:
                entry.close()
            keys.close()


def lent_keys_of_a_killed_bridge_run_come_back(program, source_dir):
    """The bridge's run of the tool is killed (SIGKILL) in the middle of a
    text into an outside GTK program: it could leave its lent keycodes no
    hold and no waiter. The bridge, which sees its run ended by a signal,
    hands them on; with no later run, and the program still up, the
    keyboard map comes back within the give-back wait."""
    with Harness(program, "lent-killed", source_dir) as h:
        keys = KeyboardMap(h.display)
        entry = None
        try:
            before = keys.whole()
            s = h.launch()
            s.switch_to_label("entry")
            port = own_tool_serves_the_bridge(h, program)
            entry = OutsideEntry(program, h.display, ["--key-ms", "20"])

            def kill_the_run():
                tool = wait_until(lambda: bridge_run_of_the_tool(program, h.program_pid()), 30,
                                  "the bridge's run of the tool")
                wait_until(lambda: keys.whole() != before, 30, "the run to lend a keycode")
                os.kill(tool, signal.SIGKILL)
                return time.monotonic()

            (status, answer), killed = type_meanwhile(port, LONG_TEXT, kill_the_run)
            ruzo_e2e.log(f"the type whose run was killed answered {status} {answer}")
            check(status == 503 and "the tool was killed by SIGKILL" in answer.get("error", ""),
                  f"the type whose run was killed answered {status} {answer}")
            taken = entry.keys()
            check(taken < len(LONG_TEXT), f"the run was killed after all its keys ({taken})")
            check(keys.whole() != before, "the killed run's keycodes were given back at once")
            wait_for_the_map_given_back(keys, before, killed,
                                        "the keyboard map as it was before the run")
            check(h.program_status() is None, "the program ended")
        finally:
            if entry is not None:
                entry.close()
            keys.close()


# 150 characters the map holds, typed by a run of the tool that is
# not the bridge's; no "@", which would open the mention list.
OTHER_TYPIST = ("the other typist writes this line while the bridge waits for its turn "
                "and none of it may count as the bridge's own keys in the page at all, not one...")


def direct_run_beside_a_bridge_call(program, source_dir):
    """A run of the tool started by another program types into the
    companion's focused chat input while a bridge `type` call waits for the
    typing turn: the call answers ok only once its own text is in the field,
    after the other run's."""
    check(len(OTHER_TYPIST) == 150, f"the other text has {len(OTHER_TYPIST)} characters")
    with harness_with_socket(program, "typist-beside", source_dir) as h:
        s, port = companion_with_its_socket(h, program, False)
        focus_the_chat_input(s, port)
        tool = program_tool(program)
        env = dict(os.environ, DISPLAY=h.display)
        for run in range(3):
            empty_the_field(s, port)
            own = f"bridge text {run}: " + "0123456789" * 4
            other = subprocess.Popen([tool, "-n", "-w", "1", "t:" + OTHER_TYPIST], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
            try:
                # The other run holds the typing turn and sends nothing until
                # it is answered.
                said = ruzo_e2e.read_line_from_fd(other.stdout.fileno(), 30,
                                                   "the other run's turn")
                # The turn names the receiver the run found: the companion.
                check(re.fullmatch(r"turn 0x[0-9a-f]+", said) is not None,
                      f"run {run}: the other run said {said!r}")
                result = {}

                def call():
                    result["answer"] = post_input(port, {"op": "type", "text": own}, timeout=60)

                caller = threading.Thread(target=call)
                caller.start()
                # The bridge's run of the tool is under way (it waits for the
                # turn) before the other run's first key.
                wait_until(lambda: bridge_run_of_the_tool(program, h.program_pid()), 30,
                           f"run {run}: the bridge's run of the tool")
                other.stdin.write(b"go\n")
                other.stdin.close()
                caller.join(90)
                check(not caller.is_alive(), f"run {run}: the bridge call did not answer")
                in_field = s.execute(CHAT_INPUT_VALUE)
                check(other.wait(60) == 0, f"run {run}: the other run failed: "
                      f"{other.stderr.read().decode(errors='replace')}")
            finally:
                ruzo_e2e.stop_process(other, "the other run")
            status, answer = result["answer"]
            ruzo_e2e.log(f"run {run}: type answered {status} {answer}; the field held"
                         f" {len(in_field)} characters at the answer")
            check(status == 200 and answer == {"ok": True, "length": len(own)},
                  f"run {run}: type answered {status} {answer}")
            check(in_field == OTHER_TYPIST + own,
                  f"run {run}: answered ok with {in_field!r} in the field")
        s.screenshot(os.path.join(h.root, "typist-beside.png"))


# A field of the entry page to type into, and whether it has the focus.
ENTRY_FIELD = """
    const field = document.createElement('input');
    field.id = 'typed-field';
    field.style.cssText = 'position:fixed;left:16px;bottom:140px;width:400px;height:28px';
    document.body.appendChild(field);
"""
ENTRY_FIELD_FOCUSED = ("return document.hasFocus() &&"
                       " document.activeElement === document.getElementById('typed-field');")
ENTRY_FIELD_VALUE = "return document.getElementById('typed-field').value;"

# A text holding one of the patterns a service restart ends processes by
# (src/services/service_manager.cpp, default_restart_patterns), and a
# colon, which its word writes escaped.
RESTART_PATTERN = "zova_mcp.daemon"
HOLDING_THE_PATTERN = ("note: the zova_mcp.daemon restarts by itself at nine, "
                       "so this line is typed while it does")
# What another run types first, holding the typing turn meanwhile.
BEFORE_IT = "first, "


def process_start(pid):
    """When `pid` started (clock ticks since boot), to tell it from a later
    process of the same id; None once it is gone or has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return None if fields[0] == "Z" else int(fields[19])


def has_a_socket(pid):
    """Whether `pid` holds a socket: the tool's only one is its connection to
    the X server, which it opens after it has read its words (from its
    standard input, as the bridge gives them)."""
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
                   for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


def text_holding_a_restart_pattern_survives_a_restart(program, source_dir):
    """A text holding a pattern the service restart ends processes by is sent
    through the bridge into a field of the entry page, and the services are
    restarted from the page while the bridge's run of the tool is under
    way: held at its typing turn by another run until the restart's scan
    of command lines has ended a process of the test's that carries the
    pattern. The run is not killed by the restart: the text arrives whole
    with ok, or the answer says how far it got."""
    with Harness(program, "type-restart", source_dir) as h:
        s = h.launch()
        s.switch_to_label("entry")
        port = own_tool_serves_the_bridge(h, program)
        wait_until(lambda: ok(s.invoke("get_service_status"), "get_service_status")["daemon_healthy"],
                   90, "the stand-in daemon to answer")
        s.execute(ENTRY_FIELD)
        click_at(s, port, "#typed-field")
        wait_until(lambda: s.execute(ENTRY_FIELD_FOCUSED), 20, "the field to take the focus")
        tool = program_tool(program)
        # A process of ours that the restart's scan ends: it shows the scan ran.
        carrier = subprocess.Popen(
            [sys.executable, "-c", "import time; time.sleep(600)", RESTART_PATTERN],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        other = subprocess.Popen([tool, "-n", "-w", "1", "t:" + BEFORE_IT],
                                 env=dict(os.environ, DISPLAY=h.display), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        result = {}
        caller = None
        restarter = None
        try:
            said = ruzo_e2e.read_line_from_fd(other.stdout.fileno(), 30, "the other run's turn")
            check(re.fullmatch(r"turn 0x[0-9a-f]+", said) is not None, f"the other run said {said!r}")

            def call():
                result["answer"] = post_input(port, {"op": "type", "text": HOLDING_THE_PATTERN},
                                              timeout=60)

            caller = threading.Thread(target=call)
            caller.start()
            run = wait_until(lambda: bridge_run_of_the_tool(program, h.program_pid()), 30,
                             "the bridge's run of the tool")
            found = time.monotonic()
            wait_until(lambda: has_a_socket(run), 30, "the bridge's run to reach the X server")
            started = process_start(run)
            check(started is not None, "the bridge's run ended before the restart")
            shown = ruzo_e2e.process_cmdline(run)
            ruzo_e2e.log(f"the bridge's run {run} waits for its turn; its command line: {shown!r}")
            # The page's command, not the tray's: the tray's item is looked up
            # over the bus with a dozen short processes, seconds of the run's
            # own time limit on a loaded machine.
            restarter = threading.Thread(target=lambda: result.__setitem__(
                "restart", s.invoke("restart_services", timeout=180)))
            restarter.start()
            wait_until(lambda: carrier.poll() is not None, 60,
                       "the restart to end the process carrying its pattern")
            check(carrier.returncode == -signal.SIGKILL,
                  f"the process carrying the pattern ended with {carrier.returncode}")
            # The scan that ended the carrier has passed the run by now.
            alive = process_start(run) == started
            ruzo_e2e.log(f"the restart's scan was over {time.monotonic() - found:.2f} s after the"
                         f" bridge's run was seen; the run was {'' if alive else 'not '}alive")
            other.stdin.write(b"go\n")
            other.stdin.close()
            caller.join(90)
            check(not caller.is_alive(), "the bridge call did not answer")
            check(other.wait(60) == 0,
                  f"the other run failed: {other.stderr.read().decode(errors='replace')}")
        finally:
            ruzo_e2e.stop_process(other, "the other run")
            ruzo_e2e.stop_process(carrier, "the process carrying the pattern")
            for thread in (caller, restarter):
                if thread is not None:
                    thread.join(180)
        restart = result.get("restart", {"ok": False, "error": "no answer"})
        check(ok(restart, "restart_services") is None, f"the restart answered {restart}")
        status, answer = result["answer"]
        ruzo_e2e.log(f"type answered {status} {answer}; the field holds {s.execute(ENTRY_FIELD_VALUE)!r}")
        error = answer.get("error", "")
        check("killed by" not in error, f"the restart killed the bridge's run: {status} {answer}")
        check(alive, "the bridge's run had ended when the restart's scan was over: the case did not"
                     f" happen ({status} {answer})")
        check(RESTART_PATTERN not in shown,
              f"the run's command line held its text as the restart began: {shown!r}")
        if status == 200:
            check(answer == {"ok": True, "length": len(HOLDING_THE_PATTERN.encode())},
                  f"type answered {answer}")
            wait_until(lambda: s.execute(ENTRY_FIELD_VALUE) == BEFORE_IT + HOLDING_THE_PATTERN, 20,
                       "the whole text in the field")
        else:
            check(status == 503 and re.search(r"\d+ of \d+|all \d+ (characters|keys)", error),
                  f"type failed without saying how far it got: {status} {answer}")
        # The services come back before the program is asked to end.
        wait_until(lambda: ok(s.invoke("get_service_status"), "get_service_status")["daemon_healthy"],
                   90, "the stand-in daemon to answer after the restart")


# Counts, in the page, the key presses that reach it.
COUNT_KEYS = """
    window.__keys = 0;
    document.addEventListener('keydown', () => { window.__keys += 1; }, true);
"""

FOCUS_MOVED = re.compile(
    r'cliclick failed: the keyboard focus moved from "([^"]*)" \(window 0x[0-9a-f]+\) to '
    r'"([^"]*)" \(window 0x[0-9a-f]+\) after (\d+) of (\d+) characters; nothing more was typed')


def x_set_focus(display, window):
    """Gives `window` the keyboard focus, as another X client (libX11
    through ctypes)."""
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = xlib.XOpenDisplay(display.encode())
    check(dpy, f"cannot open display {display}")
    try:
        xlib.XSetInputFocus(dpy, window, 1, 0)  # RevertToPointerRoot, CurrentTime
        xlib.XSync(dpy, 0)
    finally:
        xlib.XCloseDisplay(dpy)


def focus_moved_between_our_windows_mid_text(program, source_dir):
    """The keyboard focus moves from the companion to the log viewer (two
    windows of the program, one X client) while the bridge types 500
    characters into the companion's input: the call fails naming both
    windows and how far the text got, the field holds exactly that much,
    and the log viewer took none of the keys. The program is held still
    from the run's second lending of keycodes until the focus has moved, so
    the run is mid-text then however fast it types."""
    with harness_with_socket(program, "type-focus-to-log-viewer", source_dir) as h:
        s, port = companion_with_its_socket(h, program, False)
        # The log viewer is there before the text, its page counting keys.
        ok(s.invoke("show_log_viewer_window_cmd"), "show_log_viewer_window_cmd")
        s.switch_to_label("log-viewer")
        s.execute(COUNT_KEYS)
        s.switch_to_label("companion")
        # The entry window has the companion's title: the companion is the
        # one in the companion's place.
        g = geometry(s)
        windows = h.x_windows(with_ids=True)
        companion = [w[0] for w in windows if w[1] == "Zavad" and all(
            abs(a - b) <= 2 for a, b in zip(w[2:], (g["width"], g["height"], g["x"], g["y"])))]
        viewer = [w[0] for w in windows if w[1] == "Zavad 日志"]
        check(len(companion) == 1 and len(viewer) == 1, f"the windows {g} among {windows}")
        x_set_focus(h.display, companion[0])
        focus_the_chat_input(s, port)
        empty_the_field(s, port)

        keyboard = KeyboardMap(h.display)
        try:
            spare = keyboard.empty_codes()
            text = text_beyond_the_spare_keys(len(spare))
            result = {}

            def call():
                result["answer"] = post_input(port, {"op": "type", "text": text}, timeout=90)

            caller = threading.Thread(target=call)
            caller.start()
            pid = h.program_pid()
            try:
                # A second lending of the spare keycodes comes after the
                # keys typed with the first: the text is under way.
                empty = keyboard.first_symbols(spare)
                first = wait_until(lambda: (lambda now: now if now != empty else None)(
                    keyboard.first_symbols(spare)), 30, "the run's first lent keycodes",
                    interval=0.001)
                wait_until(lambda: keyboard.first_symbols(spare) not in (empty, first), 30,
                           "the run's second lending", interval=0.001)
                # The run waits for the held program's answer to its next
                # ping; the focus moves meanwhile.
                os.kill(pid, signal.SIGSTOP)
                x_set_focus(h.display, viewer[0])
            finally:
                os.kill(pid, signal.SIGCONT)
            caller.join(120)
            check(not caller.is_alive(), "the bridge call did not answer")
        finally:
            keyboard.close()
        status, answer = result["answer"]
        ruzo_e2e.log(f"type answered {status} {answer}")
        check(status == 503 and answer["ok"] is False, f"type answered {status} {answer}")
        moved = FOCUS_MOVED.match(answer["error"])
        check(moved is not None, f"the error does not name both windows: {answer}")
        check((moved.group(1), moved.group(2)) == ("Zavad", "Zavad 日志"),
              f"the windows named: {moved.group(1)!r}, {moved.group(2)!r}")
        typed = int(moved.group(3))
        check(0 < typed < 500 and moved.group(4) == "500", f"the run stopped: {answer}")
        wait_until(lambda: s.execute(CHAT_INPUT_VALUE) == text[:typed], 30,
                   f"the first {typed} characters in the field")
        s.switch_to_label("log-viewer")
        check(s.execute("return window.__keys;") == 0, "the log viewer took keys of the text")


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


# Counts, in the page, the key presses other than modifiers that reach it.
COUNT_PAGE_KEYS = """
    window.__keys = 0;
    const modifiers = ['Shift', 'Control', 'Alt', 'AltGraph', 'Meta', 'Super'];
    document.addEventListener('keydown', (e) => {
      if (!modifiers.includes(e.key)) window.__keys += 1;
    }, true);
"""

# Keys the chat input and the page leave unhandled, so the engine hands
# each back to the window once the page has seen it.
UNHANDLED_KEYS = [
    {"op": "hotkey", "keys": ["ctrl", "alt", "t"]},
    {"op": "hotkey", "keys": ["ctrl", "alt", "y"]},
    {"op": "key", "key": "f8"},
    {"op": "hotkey", "keys": ["ctrl", "alt", "u"]},
    {"op": "hotkey", "keys": ["shift", "f9"]},
]


def unhandled_keys_into_a_busy_page(program, source_dir):
    """Hotkeys and keys the page leaves unhandled, sent one after another
    into the companion's chat input while its page's main thread is busy
    1.3 s of every 1.5 s: every call answers ok, with its key in the page,
    none waiting for a key that was never sent."""
    with harness_with_socket(program, "unhandled-keys", source_dir) as h:
        s, port = companion_with_its_socket(h, program, False)
        focus_the_chat_input(s, port)
        s.execute(COUNT_PAGE_KEYS)
        s.execute(BUSY_PAGE)
        try:
            for run in range(20):
                op = UNHANDLED_KEYS[run % len(UNHANDLED_KEYS)]
                started = time.monotonic()
                status, answer = post_input(port, op, timeout=60)
                answered = time.monotonic() - started
                in_page = s.execute("return window.__keys;")
                ruzo_e2e.log(f"run {run}: {op} answered {status} {answer} after {answered:.2f} s;"
                             f" the page had {in_page} keys")
                check(status == 200 and answer["ok"] is True,
                      f"run {run}: {op} answered {status} {answer}")
                check(in_page == run + 1, f"run {run}: answered ok with {in_page} keys in the page")
        finally:
            s.execute("window.__busyStop = true;")
        check(s.execute(CHAT_INPUT_FOCUSED), "the chat input lost the focus")


def several_direct_runs_beside_bridge_calls(program, source_dir):
    """Three runs of the tool started by another program and three bridge
    `type` calls, all at once, type into the companion's focused chat input:
    each call answers ok only once its own text is in the field, whatever
    runs had the typing turn before it and whose keys are still on their
    way into the page."""
    with harness_with_socket(program, "typists-beside", source_dir) as h:
        s, port = companion_with_its_socket(h, program, False)
        focus_the_chat_input(s, port)
        tool = program_tool(program)
        env = dict(os.environ, DISPLAY=h.display)
        session = threading.Lock()
        for run in range(3):
            empty_the_field(s, port)
            others = [f" other typist {i} of round {run} writes a longer line of its own, "
                      + "abcdefghijklmnopqrstuvwxyz" * 3 for i in range(3)]
            owns = [f" bridge call {i} of round {run} " + "0123456789" * 3 for i in range(3)]
            results = {}

            def call(i):
                answer = post_input(port, {"op": "type", "text": owns[i]}, timeout=90)
                with session:
                    results[i] = (answer, s.execute(CHAT_INPUT_VALUE))

            callers = [threading.Thread(target=call, args=(i,)) for i in range(3)]
            typists = []
            try:
                for i in range(3):
                    typists.append(subprocess.Popen(
                        [tool, "-w", "1", "t:" + others[i]], env=env, stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
                    callers[i].start()
                for caller in callers:
                    caller.join(180)
                check(not any(c.is_alive() for c in callers), f"run {run}: a call did not answer")
                for i, typist in enumerate(typists):
                    check(typist.wait(60) == 0, f"run {run}: other typist {i} failed: "
                          f"{typist.stderr.read().decode(errors='replace')}")
            finally:
                for i, typist in enumerate(typists):
                    ruzo_e2e.stop_process(typist, f"other typist {i}")
            everything = others + owns
            wait_until(lambda: len(s.execute(CHAT_INPUT_VALUE)) == sum(map(len, everything)), 60,
                       f"run {run}: every text in the field")
            final = s.execute(CHAT_INPUT_VALUE)
            for text in everything:
                check(final.count(text) == 1, f"run {run}: {text!r} is not once in {final!r}")
            for i in range(3):
                (status, answer), in_field = results[i]
                ruzo_e2e.log(f"run {run}: call {i} answered {status} {answer} with"
                             f" {len(in_field)} characters in the field")
                check(status == 200 and answer == {"ok": True, "length": len(owns[i])},
                      f"run {run}: call {i} answered {status} {answer}")
                check(owns[i] in in_field,
                      f"run {run}: call {i} answered ok with {in_field!r} in the field")
        s.screenshot(os.path.join(h.root, "typists-beside.png"))


XK_A = 0x61
XK_CYRILLIC_EF = 0x6C6
XK_MODE_SWITCH = 0xFF7E


class ModeSwitchHeld:
    """The key carrying Mode_switch held down by an X client of the test's
    own (XTest, on a connection of its own), as a finger on it would, until
    release()."""

    def __init__(self, display):
        x = self.xlib = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XKeysymToKeycode.restype = ctypes.c_ubyte
        x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        self.dpy = x.XOpenDisplay(display.encode())
        check(self.dpy, f"cannot open display {display}")
        self.code = x.XKeysymToKeycode(self.dpy, XK_MODE_SWITCH)
        if self.code == 0:
            x.XCloseDisplay(self.dpy)
            raise AssertionError("no key of the keyboard map carries Mode_switch")
        self.xtst.XTestFakeKeyEvent(self.dpy, self.code, 1, 0)
        x.XSync(self.dpy, 0)

    def release(self):
        self.xtst.XTestFakeKeyEvent(self.dpy, self.code, 0, 0)
        self.xlib.XSync(self.dpy, 0)
        self.xlib.XCloseDisplay(self.dpy)


# Letters on keys the second layout gives Cyrillic letters on, characters
# outside the map, and a space, which both layouts have.
SECOND_GROUP_TEXT = "abc测试 xyz"


def second_group_locked(keyboard, display):
    keyboard.lock_group(1)
    return lambda: keyboard.lock_group(0)


def mode_switch_held(keyboard, display):
    return ModeSwitchHeld(display).release


# How the keyboard comes to its second group; each answers how it leaves it.
SECOND_GROUP_ROWS = [
    ("the second group locked, as a layout switch does", second_group_locked),
    ("Mode_switch held by another client", mode_switch_held),
]


def bridge_types_exact_in_the_keyboards_second_group(program, source_dir):
    """With a US and a Russian layout and the keyboard in the Russian one
    (locked, or by Mode_switch held by another client), the bridge types
    Latin letters, Chinese characters and a space into the companion's chat
    input: the answer is ok with exactly that text in the field at the
    answer, or, if the tool refuses, the error names the group and nothing
    of the text reaches the field."""
    with harness_with_socket(program, "type-second-group", source_dir) as h:
        s, port = companion_with_its_socket(h, program, False)
        focus_the_chat_input(s, port)
        # Xvfb loads its default layout again when its last client leaves:
        # this connection stays open until the scenario ends.
        keyboard = KeyboardMap(h.display)
        try:
            subprocess.run(["setxkbmap", "-display", h.display, "-layout", "us,ru"], check=True,
                           timeout=60, stdin=subprocess.DEVNULL)
            a = keyboard.keycode(XK_A)
            wait_until(lambda: keyboard.symbols_of(a)[2:3] == [XK_CYRILLIC_EF], 30,
                       "the Russian layout as the keyboard's second group")
            for name, enter in SECOND_GROUP_ROWS:
                empty_the_field(s, port)
                leave = enter(keyboard, h.display)
                try:
                    wait_until(lambda: keyboard.group() == 1, 20,
                               f"{name}: the keyboard in its second group")
                    status, answer = post_input(port, {"op": "type", "text": SECOND_GROUP_TEXT},
                                                timeout=90)
                    at_answer = s.execute(CHAT_INPUT_VALUE)
                    still = keyboard.group()
                finally:
                    leave()
                wait_until(lambda: keyboard.group() == 0, 20,
                           f"{name}: the keyboard back in its first group")
                ruzo_e2e.log(f"{name}: type answered {status} {answer}; the field held"
                             f" {at_answer!r}")
                check(still == 1, f"{name}: the keyboard left its second group during the text")
                if status == 200:
                    check(answer == {"ok": True, "length": len(SECOND_GROUP_TEXT.encode())},
                          f"{name}: type answered {answer}")
                    check(at_answer == SECOND_GROUP_TEXT,
                          f"{name}: type answered ok with {at_answer!r} in the field")
                else:
                    check(status == 503 and answer["ok"] is False
                          and "group 2" in answer["error"],
                          f"{name}: type answered {status} {answer}")
                    check(at_answer == "", f"{name}: refused with {at_answer!r} in the field")
                    # Keys reach the page in order: a text typed after the
                    # refusal arrives alone when none of the refused one was sent.
                    type_into_the_field(s, port, "ok", "ok")
            s.screenshot(os.path.join(h.root, "type-second-group.png"))
        finally:
            keyboard.close()


class MapChanges:
    """Every change of the keyboard map from the object's start, as the
    server announces it (XkbMapNotify) on a connection of its own."""

    class Notice(ctypes.Structure):
        """Xlib's XkbMapNotifyEvent, as far as the changed keys go."""
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("time", ctypes.c_ulong), ("xkb_type", ctypes.c_int),
                    ("device", ctypes.c_int), ("changed", ctypes.c_uint), ("flags", ctypes.c_uint),
                    ("first_type", ctypes.c_int), ("num_types", ctypes.c_int),
                    ("min_key_code", ctypes.c_ubyte), ("max_key_code", ctypes.c_ubyte),
                    ("first_key_sym", ctypes.c_ubyte), ("first_key_act", ctypes.c_ubyte),
                    ("first_key_behavior", ctypes.c_ubyte), ("first_key_explicit", ctypes.c_ubyte),
                    ("first_modmap_key", ctypes.c_ubyte), ("first_vmodmap_key", ctypes.c_ubyte),
                    ("num_key_syms", ctypes.c_int)]

    def __init__(self, display):
        self.watcher = KeyboardMap(display)
        x = self.watcher.xlib
        x.XkbQueryExtension.argtypes = [ctypes.c_void_p] + [ctypes.POINTER(ctypes.c_int)] * 5
        x.XkbSelectEvents.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_ulong,
                                      ctypes.c_ulong]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        opcode, event, error = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        major, minor = ctypes.c_int(1), ctypes.c_int(0)
        check(x.XkbQueryExtension(self.watcher.dpy, ctypes.byref(opcode), ctypes.byref(event),
                                  ctypes.byref(error), ctypes.byref(major), ctypes.byref(minor)),
              "the X server has no keyboard extension")
        self.event = event.value
        map_notify = 1 << 1
        x.XkbSelectEvents(self.watcher.dpy, XKB_USE_CORE_KBD, map_notify, map_notify)
        x.XSync(self.watcher.dpy, 0)

    def before_marker(self, keyboard, marker):
        """The keycodes of the changes announced before the scenario's own
        change of `marker` (made here and taken back); fails when that change
        is never announced, so the watch would prove nothing."""
        keyboard.set(marker, XK_A)
        keyboard.set(marker, 0)
        x = self.watcher.xlib
        buffer = ctypes.create_string_buffer(192)
        changed = []
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            while x.XPending(self.watcher.dpy):
                x.XNextEvent(self.watcher.dpy, buffer)
                notice = MapChanges.Notice.from_buffer(buffer)
                if notice.type != self.event or notice.xkb_type != 1 or notice.num_key_syms == 0:
                    continue
                if notice.first_key_sym == marker and notice.num_key_syms == 1:
                    return changed
                changed += range(notice.first_key_sym, notice.first_key_sym + notice.num_key_syms)
            time.sleep(0.002)
        raise AssertionError("the scenario's own change of the keyboard map was never announced")

    def close(self):
        self.watcher.close()


# 400 characters of a Latin shell line, and a text of Cyrillic and Latin,
# every character on some key of a US and Russian map.
LATIN_SHELL_TEXT = ("cd /tmp && ls -la | grep \"x\" > out.txt; echo $HOME/'Docs' #42 {a,b} [C-Z]* "
                    "~user %PATH% @host:8080 `pwd` (Y=7) ! " * 5)[:400]
CYRILLIC_AND_LATIN_TEXT = ("Привет, мир! cd /tmp && ls; Ёжик ЖУК №5 (ok) - "
                           "echo \"Съешь же ещё этих булок\" | wc -w")


def second_group_latched(keyboard, display):
    keyboard.latch_group(1)
    return lambda: keyboard.latch_group(-keyboard.state()["latched_group"])


def first_group_locked(keyboard, display):
    keyboard.lock_group(0)
    return lambda: None


# The text, how the keyboard comes to the group it is in, and that group.
OTHER_GROUP_ROWS = [
    ("Latin, the second group locked", LATIN_SHELL_TEXT, second_group_locked, 1),
    ("Latin, the second group latched", LATIN_SHELL_TEXT, second_group_latched, 1),
    ("Latin, Mode_switch held by another client", LATIN_SHELL_TEXT, mode_switch_held, 1),
    ("Cyrillic and Latin, the first group locked", CYRILLIC_AND_LATIN_TEXT, first_group_locked, 0),
]


def bridge_types_another_groups_characters_on_its_keys_latched(program, source_dir):
    """With a US and a Russian layout, the bridge types 400 Latin characters
    of a shell line into the companion's chat input with the Russian group
    locked, latched, or set by Mode_switch held by another client, and
    Cyrillic with Latin with the US group locked: ok with exactly that text
    in the field, the keyboard map never changed during the call (no
    keycode lent), and the keyboard's state after it as before it."""
    with harness_with_socket(program, "type-latched-group", source_dir) as h:
        s, port = companion_with_its_socket(h, program, False)
        focus_the_chat_input(s, port)
        # Xvfb loads its default layout again when its last client leaves:
        # this connection stays open until the scenario ends.
        keyboard = KeyboardMap(h.display)
        try:
            subprocess.run(["setxkbmap", "-display", h.display, "-layout", "us,ru"], check=True,
                           timeout=60, stdin=subprocess.DEVNULL)
            a = keyboard.keycode(XK_A)
            wait_until(lambda: keyboard.symbols_of(a)[2:3] == [XK_CYRILLIC_EF], 30,
                       "the Russian layout as the keyboard's second group")
            marker = keyboard.empty_codes()[0]
            for name, text, enter, group in OTHER_GROUP_ROWS:
                empty_the_field(s, port)
                leave = enter(keyboard, h.display)
                changes = MapChanges(h.display)
                try:
                    wait_until(lambda: keyboard.group() == group, 20,
                               f"{name}: the keyboard in group {group + 1}")
                    before = keyboard.state()
                    status, answer = post_input(port, {"op": "type", "text": text}, timeout=90)
                    after = keyboard.state()
                    at_answer = s.execute(CHAT_INPUT_VALUE)
                    changed = changes.before_marker(keyboard, marker)
                finally:
                    changes.close()
                    leave()
                wait_until(lambda: keyboard.group() == 0, 20,
                           f"{name}: the keyboard back in its first group")
                ruzo_e2e.log(f"{name}: type answered {status} {answer}; {len(changed)} keycodes"
                             f" changed; state {before} then {after}")
                check(status == 200 and answer == {"ok": True, "length": len(text.encode())},
                      f"{name}: type answered {status} {answer}")
                check(at_answer == text, f"{name}: type answered ok with {at_answer!r} in the field")
                check(changed == [], f"{name}: the call changed keycodes {changed}: it lent them")
                check(after == before, f"{name}: the keyboard's state {before} became {after}")
            s.screenshot(os.path.join(h.root, "type-latched-group.png"))
        finally:
            keyboard.close()


TESTS = {
    "input_bridge_moves_the_pointer": input_bridge_moves_the_pointer,
    "bridge_types_any_script_without_a_window_manager":
        bridge_types_any_script_without_a_window_manager,
    "bridge_types_any_script_under_a_window_manager":
        bridge_types_any_script_under_a_window_manager,
    "capture_preview_is_one_window": capture_preview_is_one_window,
    "a_desktop_shortcut_taken_by_a_grab_answers_ok": desktop_shortcut_taken_by_a_grab,
    "a_frozen_keyboard_takes_no_text_and_no_ok": frozen_keyboard_takes_no_text,
    "a_direct_run_beside_a_bridge_call_counts_only_the_calls_keys":
        direct_run_beside_a_bridge_call,
    "a_text_holding_a_restart_pattern_survives_a_restart":
        text_holding_a_restart_pattern_survives_a_restart,
    "a_focus_moved_between_our_windows_mid_text_fails_naming_both":
        focus_moved_between_our_windows_mid_text,
    "lent_keys_come_back_after_the_program_exits": lent_keys_come_back_after_the_program_exits,
    "lent_keys_of_a_program_that_stopped_answering_come_back_after_the_exit":
        lent_keys_of_a_program_that_stopped_answering_come_back_after_the_exit,
    "lent_keys_whose_waiter_was_killed_come_back_after_the_exit":
        lent_keys_whose_waiter_was_killed_come_back_after_the_exit,
    "lent_keys_of_a_killed_bridge_run_come_back": lent_keys_of_a_killed_bridge_run_come_back,
    "unhandled_keys_into_a_busy_page_answer_ok_each_once": unhandled_keys_into_a_busy_page,
    "several_direct_runs_beside_bridge_calls_each_answer_with_its_own_text":
        several_direct_runs_beside_bridge_calls,
    "type_into_a_busy_page_answers_ok_only_with_every_key": type_into_a_busy_page,
    "a_flapping_grab_ends_no_wait_for_our_page_early":
        bridge_waits_for_its_page_through_a_flapping_grab,
    "bridge_types_exact_in_the_keyboards_second_group":
        bridge_types_exact_in_the_keyboards_second_group,
    "bridge_types_another_groups_characters_on_its_keys_latched":
        bridge_types_another_groups_characters_on_its_keys_latched,
    "clicks_on_a_busy_page_are_taken_before_the_text_after_them":
        clicks_on_a_busy_page_come_before_the_text,
    "a_page_loaded_anew_mid_text_fails_naming_what_it_took": a_page_loaded_anew_mid_text,
    "a_page_replaced_as_the_text_begins_answers_what_the_old_page_held":
        a_page_replaced_as_the_text_begins_answers_what_the_old_page_held,
    "a_click_into_a_page_that_loads_anew_as_it_goes_is_ok_only_when_taken":
        a_click_into_a_page_that_loads_anew_as_it_goes,
    "a_click_on_a_busy_page_loading_anew_after_a_navigation_is_ok_only_when_taken":
        a_click_on_a_busy_page_loading_anew_after_a_navigation,
    "a_document_replaced_in_place_takes_no_click_or_text_meant_for_the_old":
        a_document_replaced_in_place_takes_no_click_or_text_meant_for_the_old,
    "a_drag_into_a_page_that_loads_anew_as_it_goes_is_ok_only_when_taken":
        a_drag_into_a_page_that_loads_anew_as_it_goes,
    "a_call_queued_behind_another_is_not_sent_into_a_page_that_went":
        a_call_queued_behind_another_is_not_sent_into_a_page_that_went,
    "a_return_that_submits_a_busy_page_answers_what_it_took":
        a_return_that_submits_a_busy_page_answers_what_it_took,
    "a_document_replaced_mid_text_on_a_free_page_answers_what_it_held":
        a_document_replaced_mid_text_on_a_free_page_answers_what_it_held,
    "clicks_into_a_page_busy_for_seconds_are_answered_once_taken":
        clicks_into_a_page_busy_for_seconds_are_answered_once_taken,
    "double_and_triple_clicks_on_a_busy_page_select_a_word_and_a_line":
        double_and_triple_clicks_on_a_busy_page_select_a_word_and_a_line,
    "click_right_after_typing_lands_after_the_text": click_right_after_typing_lands_after_the_text,
    "click_right_after_typing_lands_after_the_text_under_a_window_manager":
        click_right_after_typing_lands_after_the_text_under_a_window_manager,
}

if __name__ == "__main__":
    ruzo_e2e.main(TESTS)
