"""End-to-end harness: the real program under Xvfb, driven by WebKitWebDriver.

Everything a test starts lives in one `Harness` (a context manager):

* an Xvfb server on a display it picks itself (`-displayfd`), no TCP;
* a private D-Bus session bus (WebKit and the tray talk to one);
* WebKitWebDriver on a free port, which launches our binary through a small
  wrapper script that records the program's pid, standard error and exit
  status in the run folder;
* an isolated HOME, ZOVA_AGENT_HOME and XDG folders in a temporary folder,
  free ports for every service the program may start, RUZO_AUTOMATION=1.

CTest runs each scenario through `isolated.py`, which gives it a network and
a /dev/shm of its own, so no port picked here can be taken by another
process of the machine. Where that is not possible (and when a script is
run by hand) the scenario shares the machine's network: all of its ports are
then picked at once, so they at least differ from each other. In both cases
a watcher asks every stand-in service that answers on the scenario's ports
for the scenario's token, and a stranger's answer fails the scenario with a
message naming the port clash, before a mute 404 can.

`Harness.close()` stops all of it, including any process that still carries
the run's private token in its environment (the program and its children).

`WebDriver` and `Session` are a minimal W3C WebDriver client over
http.client: only what the tests need. Python 3 standard library only.
"""

import contextlib
import ctypes
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
DEFAULT_TIMEOUT = 30.0
# Starting the display, the bus, the driver and the program under the
# sanitizers takes a few seconds alone and ten times that on a machine
# loaded with twice its processors' work; these waits end as soon as the
# thing is up, so the deadline only bounds a start that hangs.
START_TIMEOUT = 120.0


class HarnessError(Exception):
    pass


class PortClash(HarnessError):
    """Another process answers on a port the scenario gave its stand-ins."""


class LeakReported(HarnessError):
    """The program's leak check reported memory of ours left unreachable."""


# Every clash seen in this process, for the failure line of `main`.
PORT_CLASHES = []


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.status = status
        self.error = error
        self.message = message


def log(*parts):
    print("[e2e]", *parts, file=sys.stderr, flush=True)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def answered(answer, what):
    """The value of a Session.invoke answer that must have resolved."""
    check(answer["ok"], f"{what} rejected: {answer}")
    return answer["value"]


def refused(answer, what):
    """The error text of a Session.invoke answer that must have rejected."""
    check(not answer["ok"], f"{what} answered {answer}")
    return answer["error"]


def free_port():
    """A port the OS reports free on 127.0.0.1 right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_ports(count):
    """`count` different ports free on 127.0.0.1: each stays bound until all
    are known, so the OS cannot hand one out twice."""
    held = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            held.append(s)
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


def stand_in_answer(port, timeout=5):
    """Who answers on 127.0.0.1:`port`: None when nothing does (yet), else
    (run token or None, what was answered). The stand-ins answer
    `/__stand_in` with the run token their environment carries."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", "/__stand_in")
        response = conn.getresponse()
        raw = response.read(300)
    except (OSError, http.client.HTTPException):
        # Nothing listens yet, or a stand-in is starting or ending.
        return None
    finally:
        conn.close()
    try:
        doc = json.loads(raw)
    except ValueError:
        doc = None
    run = doc.get("run") if isinstance(doc, dict) else None
    return run, f"{response.status} {response.reason} {raw[:120].decode(errors='replace')!r}"


def wait_until(condition, timeout=DEFAULT_TIMEOUT, what="condition", interval=0.05):
    """Polls `condition` until it returns a truthy value or the deadline passes."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except PortClash:
            raise
        except Exception as e:  # the condition may fail until the thing is up
            last_error = e
        if time.monotonic() >= deadline:
            detail = f" (last error: {last_error})" if last_error else ""
            raise HarnessError(f"timed out after {timeout:.0f}s waiting for {what}{detail}")
        time.sleep(interval)


def by_test_id(session, test_id, timeout=30):
    """The element with that data-testid, waited for."""
    return session.find(f'[data-testid="{test_id}"]', timeout=timeout)


def text_of_test_id(session, test_id):
    """The text of the element with that data-testid, or None when there is none."""
    return session.execute(
        "const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
        f'[data-testid="{test_id}"]',
    )


# What the page's own question box shows, where it stands in the page's
# view, whether a user can see each part (nothing else is drawn over its
# middle), and whether the screen behind it is inert and the focus inside.
PAGE_BOX = """
    const box = document.querySelector('[data-testid="page-dialog"]');
    if (!box) return null;
    const place = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
    const seen = (e) => {
      const r = e.getBoundingClientRect();
      const top = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
      return r.width > 0 && r.height > 0 && !!top && (top === e || e.contains(top));
    };
    const title = box.querySelector('[data-testid="page-dialog-title"]');
    const text = box.querySelector('[data-testid="page-dialog-text"]');
    return {
      title: title.textContent, text: text.textContent,
      textScrolls: text.scrollHeight > text.clientHeight && getComputedStyle(text).overflowY === 'auto',
      parts: [['box', place(box), true], ['title', place(title), seen(title)]].concat(
        Array.from(box.querySelectorAll('button')).map((b) => [b.textContent, place(b), seen(b)])),
      buttons: Array.from(box.querySelectorAll('button')).map((b) => b.textContent),
      view: [innerWidth, innerHeight],
      inert: document.getElementById('root').hasAttribute('inert'),
      focused: box.contains(document.activeElement),
    };
"""


def page_box(s):
    """The question box standing in the current window's page, or None."""
    return s.execute(PAGE_BOX)


def check_page_box(box, title, text, buttons):
    """What a user sees of the page's own box: the window's title as its
    heading, the text, the buttons in order, every part inside the window
    and in view; the screen behind inert and the focus inside the box."""
    check(box is not None, "no question box stands in the page")
    check((box["title"], box["text"], box["buttons"]) == (title, text, buttons),
          f"the box shows {box['title']!r}, {box['text']!r}, {box['buttons']}")
    width, height = box["view"]
    for name, (left, top, right, bottom), seen in box["parts"]:
        check(0 <= left and 0 <= top and right <= width and bottom <= height,
              f"{name} at {(left, top, right, bottom)} is not inside the {width}x{height} window")
        check(seen, f"{name} is covered")
    check(box["inert"] and box["focused"], f"inert behind: {box['inert']}, focus inside: {box['focused']}")


# The first lines of a frame's notices, and the line that ends them.
ALERT_FROM = "本页中的外部框架或脚本显示了以下消息："
PROMPT_FROM = "本页中的外部框架或脚本请求输入，已自动取消："
MUTED_TEXT = "本页中的外部框架或脚本提问过于频繁，此后的提问将自动取消，不再显示。"

# What the page shows of its frames' notices, where, and whether a user can
# see each part (inside the view, nothing drawn over its middle, no text cut
# off); whether anything of the page is inert or a box of the page's own
# stands, and the state of a field.
FRAME_NOTICES = """
    const view = (e) => {
      const r = e.getBoundingClientRect();
      const top = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
      return {
        inside: r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0
                && r.right <= innerWidth && r.bottom <= innerHeight,
        seen: !!top && (top === e || e.contains(top)),
        whole: e.scrollHeight <= e.clientHeight + 1 && e.scrollWidth <= e.clientWidth + 1,
        fontPx: parseFloat(getComputedStyle(e).fontSize),
      };
    };
    const part = (e, id) => e.querySelector('[data-testid="' + id + '"]');
    const notices = Array.from(document.querySelectorAll('[data-testid="frame-notice"]'));
    const muted = document.querySelector('[data-testid="frame-questions-muted"]');
    const field = arguments[0] ? document.querySelector(arguments[0]) : null;
    return {
      notices: notices.map((n) => ({
        from: part(n, 'frame-notice-from').textContent,
        text: part(n, 'frame-notice-text').textContent,
        button: part(n, 'frame-notice-close').textContent,
        parts: [view(part(n, 'frame-notice-from')), view(part(n, 'frame-notice-close'))],
      })),
      muted: muted && {
        text: part(muted, 'frame-questions-muted-text').textContent,
        button: part(muted, 'frame-questions-muted-close').textContent,
        parts: [view(part(muted, 'frame-questions-muted-text')), view(part(muted, 'frame-questions-muted-close'))],
      },
      inert: !!document.querySelector('[inert]'),
      box: !!document.querySelector('[data-testid="page-dialog"]'),
      field: field && {focused: document.hasFocus() && document.activeElement === field,
                       value: field.value, view: view(field)},
    };
"""


def frame_notices(s, field=None):
    """The frame notices standing in the current window's page, the line
    ending them, whether a box of the page's own stands, and the field
    `field` selects (its focus, text and place)."""
    return s.execute(FRAME_NOTICES, field)


def check_notices_in_view(shown, notices, muted):
    """The notices (first line, text) and, when `muted`, the line ending
    them stand in the page, each inside the window, in view, its text whole
    and no smaller than 12 px, each with its own 关闭; no box of the page's
    own stands and nothing of the page is inert."""
    check(not shown["box"] and not shown["inert"],
          f"a frame's question stands as a box of the page's own: inert {shown['inert']}, box {shown['box']}")
    check([(n["from"], n["text"]) for n in shown["notices"]] == notices,
          f"the page shows the notices {shown['notices']}")
    check(all(n["button"] == "关闭" for n in shown["notices"]), f"notices: {shown['notices']}")
    if muted:
        check(shown["muted"] is not None and shown["muted"]["text"] == MUTED_TEXT
              and shown["muted"]["button"] == "关闭", f"the line ending the notices: {shown['muted']}")
    else:
        check(shown["muted"] is None, f"a line ends the notices: {shown['muted']}")
    parts = [p for n in shown["notices"] for p in n["parts"]] + (shown["muted"]["parts"] if muted else [])
    for place in parts:
        check(place["inside"] and place["seen"] and place["whole"] and place["fontPx"] >= 12,
              f"a part of a notice is not readable in the window: {place} ({shown})")


def read_line_from_fd(fd, timeout, what):
    """Reads one line from a pipe, bounded by a deadline."""
    deadline = time.monotonic() + timeout
    data = b""
    while b"\n" not in data:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise HarnessError(f"timed out waiting for {what}")
        ready, _, _ = select.select([fd], [], [], remaining)
        if not ready:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            raise HarnessError(f"{what}: pipe closed before a line arrived")
        data += chunk
    return data.split(b"\n", 1)[0].decode().strip()


# The sanitizer's leak check names itself in every line it opens with: a
# report of leaks, and the line saying it could not run.
LEAK_MARK = "LeakSanitizer"
# How long the program and its children are given to end once asked. The
# sanitizer build checks the whole heap for leaks on the way out, a few
# seconds on a quiet machine and many more beside a load; the wait ends as
# soon as they are gone and only bounds a program that will not end.
END_TIMEOUT = 120.0


def leak_reports(stderr):
    """The leak check's reports in a program's standard error: each from the
    line that names the check to its SUMMARY line (or to the end of the
    text, when the check could not finish). A clean run gives []."""
    reports = []
    current = None
    for line in stderr.splitlines():
        if current is None:
            if LEAK_MARK in line:
                current = [line]
            continue
        current.append(line)
        if line.startswith("SUMMARY:"):
            reports.append("\n".join(current))
            current = None
    if current is not None:
        reports.append("\n".join(current))
    return reports


def stop_process(proc, name, timeout=10.0):
    """SIGTERM, wait, then SIGKILL; always reaps the child."""
    if proc is None or proc.poll() is not None:
        return
    with contextlib.suppress(ProcessLookupError):
        proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        log(f"{name} ignored SIGTERM; killing it")
        with contextlib.suppress(ProcessLookupError):
            proc.kill()
        proc.wait(timeout=timeout)


def process_cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def pids_with_token(token):
    """Pids of our own user's processes whose environment carries the run token."""
    needle = f"RUZO_E2E_RUN_ID={token}".encode()
    me = os.getpid()
    uid = os.getuid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == me:
            continue
        try:
            if os.stat(f"/proc/{entry}").st_uid != uid:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


class Session:
    """One W3C WebDriver session: the program that WebKitWebDriver launched."""

    def __init__(self, driver, session_id):
        self.driver = driver
        self.id = session_id

    def _cmd(self, method, path, body=None, timeout=DEFAULT_TIMEOUT):
        return self.driver.request(method, f"/session/{self.id}{path}", body, timeout)

    # Windows
    def window_handles(self):
        return self._cmd("GET", "/window/handles")

    def current_handle(self):
        return self._cmd("GET", "/window")

    def switch_to_window(self, handle):
        self._cmd("POST", "/window", {"handle": handle})

    def title(self):
        return self._cmd("GET", "/title")

    def window_rect(self):
        return self._cmd("GET", "/window/rect")

    def switch_to_window_where(self, predicate, timeout=DEFAULT_TIMEOUT, what="window"):
        """Switches to the first window for which `predicate(session)` holds."""

        def probe():
            for handle in self.window_handles():
                self.switch_to_window(handle)
                if predicate(self):
                    return handle
            return None

        return wait_until(probe, timeout, what)

    def switch_to_label(self, label, timeout=DEFAULT_TIMEOUT):
        """Switches to the program window whose page reports this label."""
        return self.switch_to_window_where(
            lambda s: s.execute("return window.__RUZO__ ? window.__RUZO__.label : null;") == label,
            timeout,
            f"window labelled {label!r}",
        )

    # Frames
    def switch_to_frame(self, element):
        self._cmd("POST", "/frame", {"id": {ELEMENT_KEY: element}})

    def switch_to_parent_frame(self):
        self._cmd("POST", "/frame/parent", {})

    # Elements
    def find(self, css, timeout=DEFAULT_TIMEOUT):
        """Waits for an element matching the CSS selector and returns its id."""

        def probe():
            found = self._cmd("POST", "/elements", {"using": "css selector", "value": css})
            return found[0][ELEMENT_KEY] if found else None

        return wait_until(probe, timeout, f"element {css!r}")

    def click(self, element):
        self._cmd("POST", f"/element/{element}/click", {})

    def send_keys(self, element, text):
        self._cmd("POST", f"/element/{element}/value", {"text": text})

    def text(self, element):
        return self._cmd("GET", f"/element/{element}/text")

    def save_screenshot(self, name):
        """Writes what the current window's web view shows as `name`.png into
        the folder RUZO_E2E_SHOTS names, when it names one; answers the path."""
        folder = os.environ.get("RUZO_E2E_SHOTS")
        if not folder:
            return None
        import base64

        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name + ".png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(self._cmd("GET", "/screenshot")))
        log("screenshot", path)
        return path

    # Input devices
    def perform(self, actions):
        """W3C input actions (pointer and key sources), then releases them."""
        self._cmd("POST", "/actions", {"actions": actions})
        self._cmd("DELETE", "/actions")

    def drag(self, element, steps):
        """Presses the primary button on the element's centre, moves by each
        (dx, dy) in turn and releases: a real drag through the web view."""
        # The pause gives a page that reads its window's place on the press
        # (the companion's drag) time to answer, even on a loaded machine.
        moves = [{"type": "pointerMove", "origin": {ELEMENT_KEY: element}, "x": 0, "y": 0},
                 {"type": "pointerDown", "button": 0},
                 {"type": "pause", "duration": 1500}]
        for dx, dy in steps:
            moves.append({"type": "pointerMove", "origin": "pointer", "x": dx, "y": dy, "duration": 50})
        moves.append({"type": "pointerUp", "button": 0})
        self.perform([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                       "actions": moves}])

    def press_key(self, key):
        """One key press and release, to whatever has the focus."""
        self.perform([{"type": "key", "id": "keyboard",
                       "actions": [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}])

    # Scripts
    def execute(self, script, *args, timeout=DEFAULT_TIMEOUT):
        return self._cmd("POST", "/execute/sync", {"script": script, "args": list(args)}, timeout)

    def execute_async(self, script, *args, timeout=DEFAULT_TIMEOUT):
        return self._cmd("POST", "/execute/async", {"script": script, "args": list(args)}, timeout)

    def set_script_timeout(self, seconds):
        self._cmd("POST", "/timeouts", {"script": int(seconds * 1000)})

    def invoke(self, name, args=None, timeout=DEFAULT_TIMEOUT):
        """Calls window.__RUZO__.invoke in the current page.

        Returns {"ok": True, "value": ...} or {"ok": False, "error": "<text>"}.
        """
        script = """
            const [name, args, done] = arguments;
            if (!window.__RUZO__) { done({ok: false, error: '__RUZO__ missing'}); return; }
            window.__RUZO__.invoke(name, args).then(
              (value) => done({ok: true, value: value === undefined ? null : value}),
              (error) => done({ok: false, error: typeof error === 'string' ? error : String(error)}));
        """
        return self.execute_async(script, name, args if args is not None else {}, timeout=timeout)

    def fire_and_forget(self, name, args=None):
        """Starts an invoke whose answer may never come (app_exit).

        The call is made just after the script has answered, and an error
        of the script itself is ignored: the program may be gone already.
        """
        with contextlib.suppress(WebDriverError, OSError):
            self.execute(
                """
                const [name, args] = arguments;
                setTimeout(() => window.__RUZO__.invoke(name, args).catch(() => {}), 50);
                return true;
                """,
                name,
                args if args is not None else {},
            )

    def screenshot(self, path):
        """Writes the current window's picture (PNG) to `path`, after two
        animation frames so that it shows the page as it is now."""
        import base64

        self.execute_async(
            "const done = arguments[0];"
            " requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"
        )
        with open(path, "wb") as f:
            f.write(base64.b64decode(self._cmd("GET", "/screenshot")))
        shots = os.environ.get("RUZO_E2E_SHOTS")
        if shots:
            os.makedirs(shots, exist_ok=True)
            shutil.copy(path, os.path.join(shots, os.path.basename(path)))
        log(f"screenshot: {path}")

    def delete(self):
        with contextlib.suppress(Exception):
            self.driver.request("DELETE", f"/session/{self.id}", None, 20)


class WebDriver:
    """A tiny W3C WebDriver client for WebKitWebDriver on 127.0.0.1."""

    def __init__(self, port, guard=None):
        self.port = port
        # Called before every command: raises when the scenario cannot go on.
        self.guard = guard

    def request(self, method, path, body=None, timeout=DEFAULT_TIMEOUT):
        if self.guard:
            self.guard()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            payload = None if body is None else json.dumps(body).encode()
            headers = {"Content-Type": "application/json; charset=utf-8"} if payload is not None else {}
            conn.request(method, path, body=payload, headers=headers)
            response = conn.getresponse()
            raw = response.read()
        finally:
            conn.close()
        try:
            data = json.loads(raw) if raw else {}
        except ValueError:
            raise WebDriverError(response.status, "bad answer", raw[:200].decode(errors="replace"))
        value = data.get("value") if isinstance(data, dict) else None
        if response.status != 200:
            if isinstance(value, dict):
                raise WebDriverError(response.status, value.get("error"), value.get("message"))
            raise WebDriverError(response.status, "error", str(data))
        return value

    def ready(self):
        if self.guard:
            self.guard()
        try:
            return bool(self.request("GET", "/status", timeout=2).get("ready"))
        except (OSError, WebDriverError):
            return False

    def new_session(self, binary, args=(), timeout=90):
        caps = {
            "capabilities": {
                "alwaysMatch": {
                    "webkitgtk:browserOptions": {"binary": binary, "args": list(args)},
                }
            }
        }
        value = self.request("POST", "/session", caps, timeout)
        return Session(self, value["sessionId"])


WRAPPER = """#!/bin/sh
# Launched by WebKitWebDriver: runs the program, keeps its pid, standard
# error and exit status in the run folder, and passes signals on.
run="$RUZO_E2E_RUN_DIR"
"$RUZO_E2E_PROGRAM" "$@" 2>>"$run/program.stderr" &
child=$!
echo "$child" > "$run/program.pid"
trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
while :; do
  wait "$child"
  status=$?
  # wait returns early (status > 128) when a trapped signal arrives.
  if ! kill -0 "$child" 2>/dev/null; then break; fi
done
echo "$status" > "$run/program.status.tmp" && mv "$run/program.status.tmp" "$run/program.status"
exit "$status"
"""


class Harness:
    """Xvfb + D-Bus + WebKitWebDriver + an isolated home for one test."""

    SCREEN = (1920, 1080)

    def __init__(self, program, name="e2e", source_dir=None, keep=False):
        self.program = os.path.abspath(program)
        if not os.access(self.program, os.X_OK):
            raise HarnessError(f"program not found or not executable: {self.program}")
        self.source_dir = source_dir or os.environ.get("RUZO_SOURCE_DIR") or os.path.abspath(
            os.path.join(os.path.dirname(__file__), "..", "..")
        )
        self.token = uuid.uuid4().hex
        self.root = tempfile.mkdtemp(prefix=f"ruzo-{name}-")
        self.keep = keep or os.environ.get("RUZO_E2E_KEEP") == "1"
        self.home = os.path.join(self.root, "home")
        self.agent_home = os.path.join(self.home, ".ruzo-vuzuz")
        self.run_dir = os.path.join(self.root, "run")
        self.plugins_root = os.path.join(self.root, "plugins-root")
        self.runtime_dir = os.path.join(self.root, "xdg-runtime")
        for d in (self.home, self.run_dir, self.runtime_dir):
            os.makedirs(d, mode=0o700, exist_ok=True)
        # "private" when isolated.py gave the scenario a network of its own.
        self.network = os.environ.get("RUZO_E2E_NETWORK", "shared")
        names = ("ZOVA_AGENT_DAEMON_PORT", "TTS_PROXY_PORT", "ZOVA_AGENT_INPUT_PORT",
                 "ZOVA_AGENT_CAPTURE_PORT", "ZOVA_AGENT_DSH_WEB_PORT")
        *service_ports, self.socket_port, self.driver_port = free_ports(len(names) + 2)
        self.ports = dict(zip(names, service_ports))
        self.port_clash = None
        self._watch_stop = threading.Event()
        self._watcher = None
        self.display = None
        self.xvfb = None
        self.dbus = None
        self.dbus_address = None
        self.driver_proc = None
        # The benchmark runner turns this off to measure the engine's own
        # painting path, the one a user's machine takes.
        self.paint_on_cpu = True
        self.driver = None
        self.window_manager = None
        self.sessions = []
        self.extra_env = {}
        # The program's widgets on the accessibility bus; set before the
        # harness starts.
        self.accessibility = False
        self._write_user_config()
        # The leak reports the program's runs left in their standard error,
        # read when the harness closes.
        self.leaks = []
        # Why the program's end was not seen, when the harness had to kill it.
        self.unended = None
        self.wrapper = os.path.join(self.root, "ruzo-wrapper.sh")
        with open(self.wrapper, "w") as f:
            f.write(WRAPPER)
        os.chmod(self.wrapper, 0o755)

    # Set-up ------------------------------------------------------------
    def _write_user_config(self):
        # The companion socket's port lives in the user's config.json only:
        # point it at a free port so a developer's running daemon is untouched.
        os.makedirs(self.agent_home, mode=0o700, exist_ok=True)
        path = os.path.join(self.agent_home, "config.json")
        with open(path, "w") as f:
            json.dump({"socket": {"host": "127.0.0.1", "port": self.socket_port}}, f, indent=2)

    def leak_suppressions(self):
        """The suppressions of the leak check: what the libraries keep for
        the process's life on purpose."""
        return os.path.join(self.source_dir, "tests", "lsan-suppressions.txt")

    def env(self, automation=True):
        env = {
            k: v
            for k, v in os.environ.items()
            if not k.startswith(("ZOVA_AGENT_", "RUZO_", "WAYLAND_", "DBUS_", "XDG_"))
            and k not in ("DISPLAY", "HOME", "USERPROFILE", "TTS_PROXY_PORT", "EDGE_TTS_VOICE")
        }
        env.update(
            {
                "HOME": self.home,
                "ZOVA_AGENT_HOME": self.agent_home,
                "XDG_RUNTIME_DIR": self.runtime_dir,
                "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
                "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
                "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
                "GDK_BACKEND": "x11",
                "LIBGL_ALWAYS_SOFTWARE": "1",
                "RUZO_E2E_RUN_ID": self.token,
                "RUZO_E2E_RUN_DIR": self.run_dir,
                "RUZO_E2E_PROGRAM": self.program,
                # The plug-ins root follows the passwd entry, not HOME: a test
                # run keeps its plug-ins in its own folder.
                "RUZO_TEST_PLUGINS_ROOT": self.plugins_root,
                # The sanitizer build checks for leaks as the program ends;
                # what the libraries keep or lose inside themselves is
                # suppressed, so any report left is a leak of ours.
                "ASAN_OPTIONS": "detect_leaks=1:" + os.environ.get("ASAN_OPTIONS", ""),
                "LSAN_OPTIONS": f"suppressions={self.leak_suppressions()}:print_suppressions=0:"
                + os.environ.get("LSAN_OPTIONS", ""),
            }
        )
        if self.paint_on_cpu:
            # Xvfb has no GPU: the engine's GPU painting threads would draw
            # through Mesa's software rasterizer, which crashed the web
            # process under load (a segfault in swrast_dri.so on a
            # SkiaGPUWorker thread, and WebDriver deletes the session with
            # the page). Scenarios have pages painted on the CPU instead.
            env["WEBKIT_SKIA_ENABLE_CPU_RENDERING"] = "1"
        env.update({k: str(v) for k, v in self.ports.items()})
        mcp_dir = os.path.join(self.source_dir, "tests", "fakes", "mcp-server")
        if os.path.isdir(mcp_dir):
            env["ZOVA_AGENT_MCP_DIR"] = mcp_dir
        if self.display:
            env["DISPLAY"] = self.display
        if self.dbus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.dbus_address
        if automation:
            env["RUZO_AUTOMATION"] = "1"
        if not self.accessibility:
            env["NO_AT_BRIDGE"] = "1"
        env.update(self.extra_env)
        return env

    def start_display(self):
        read_fd, write_fd = os.pipe()
        try:
            self.xvfb = subprocess.Popen(
                [
                    "Xvfb",
                    "-displayfd",
                    str(write_fd),
                    "-nolisten",
                    "tcp",
                    "-screen",
                    "0",
                    f"{self.SCREEN[0]}x{self.SCREEN[1]}x24",
                    "-noreset",
                ],
                pass_fds=(write_fd,),
                stdout=subprocess.DEVNULL,
                stderr=open(os.path.join(self.root, "xvfb.log"), "wb"),
                start_new_session=True,
            )
            os.close(write_fd)
            write_fd = None
            self.display = ":" + read_line_from_fd(read_fd, START_TIMEOUT, "Xvfb's display number")
        finally:
            if write_fd is not None:
                os.close(write_fd)
            os.close(read_fd)
        log("Xvfb on", self.display)

    def start_bus(self):
        self.dbus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE,
            stderr=open(os.path.join(self.root, "dbus.log"), "wb"),
            env=self.env(),
            start_new_session=True,
        )
        self.dbus_address = read_line_from_fd(self.dbus.stdout.fileno(), START_TIMEOUT, "the D-Bus address")

    def start_window_manager(self):
        """Runs openbox on the display, for tests of what a window manager
        makes of our windows (stacking layers, focus on click); returns once
        it has taken the screen."""
        self.window_manager = subprocess.Popen(
            ["openbox", "--sm-disable"],
            stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.root, "openbox.log"), "wb"),
            env=self.env(),
            start_new_session=True,
        )

        def managed():
            if self.window_manager.poll() is not None:
                raise HarnessError("openbox ended at start")
            out = subprocess.run(
                ["xprop", "-root", "-display", self.display, "_NET_SUPPORTING_WM_CHECK"],
                capture_output=True, text=True, timeout=10,
            ).stdout
            return "window id" in out

        wait_until(managed, 30, "openbox to manage the screen")

    def x_click(self, x, y):
        """A real primary-button click at screen point (x, y) through XTEST:
        it lands on whatever window the X server finds on top there."""
        xlib = ctypes.CDLL("libX11.so.6")
        xtst = ctypes.CDLL("libXtst.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                              ctypes.c_int, ctypes.c_ulong]
        xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                              ctypes.c_ulong]
        display = xlib.XOpenDisplay(self.display.encode())
        if not display:
            raise HarnessError("cannot open the X display")
        try:
            xtst.XTestFakeMotionEvent(display, -1, int(x), int(y), 0)
            xlib.XSync(display, 0)
            xtst.XTestFakeButtonEvent(display, 1, 1, 0)
            xlib.XSync(display, 0)
            xtst.XTestFakeButtonEvent(display, 1, 0, 0)
            xlib.XSync(display, 0)
        finally:
            xlib.XCloseDisplay(display)

    def screen_shot(self, name):
        """The whole screen as `name`.png in the folder RUZO_E2E_SHOTS names,
        when it names one (what a user sees: every window, in its stacking)."""
        folder = os.environ.get("RUZO_E2E_SHOTS")
        if not folder:
            return None
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name + ".png")
        subprocess.run(
            ["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
             f"{self.SCREEN[0]}x{self.SCREEN[1]}", "-i", self.display, "-frames:v", "1", path],
            check=True, timeout=30, env=self.env(),
        )
        log("screenshot", path)
        return path

    def start_driver(self):
        for attempt in range(3):
            port = self.driver_port if attempt == 0 else free_port()
            self.driver_proc = subprocess.Popen(
                ["WebKitWebDriver", f"--port={port}"],
                stdout=open(os.path.join(self.root, "webdriver.log"), "ab"),
                stderr=subprocess.STDOUT,
                env=self.env(),
                start_new_session=True,
            )
            self.driver = WebDriver(port, guard=self.check_no_port_clash)
            try:
                wait_until(
                    lambda: self.driver_proc.poll() is not None or self.driver.ready(),
                    START_TIMEOUT,
                    "WebKitWebDriver",
                )
            except HarnessError:
                pass
            if self.driver_proc.poll() is None and self.driver.ready():
                return
            stop_process(self.driver_proc, "WebKitWebDriver")
        raise HarnessError("WebKitWebDriver did not start")

    # The stand-ins' ports ----------------------------------------------------
    STAND_INS = {"daemon": "ZOVA_AGENT_DAEMON_PORT", "tts": "TTS_PROXY_PORT"}

    def _clash_text(self, service, answer):
        variable = self.STAND_INS[service]
        return (f"port clash: 127.0.0.1:{self.ports[variable]} ({variable}) is answered by another process, "
                f"not this scenario's stand-in {service} (it answered {answer[1]}); "
                f"the scenario runs in the machine's {self.network} network")

    def _clashed(self, service, answer):
        if not self.port_clash:
            self.port_clash = self._clash_text(service, answer)
            PORT_CLASHES.append(self.port_clash)

    def check_no_port_clash(self):
        """Raises PortClash once the watcher has seen a stranger on a stand-in's port."""
        if self.port_clash:
            raise PortClash(self.port_clash)

    def own_stand_in(self, service, timeout=DEFAULT_TIMEOUT):
        """Waits until the stand-in `service` ("daemon", "tts") answers on its
        port and proves it is this scenario's; raises PortClash when another
        process answers there."""

        def proven():
            answer = stand_in_answer(self.ports[self.STAND_INS[service]])
            if answer is None:
                return False
            if answer[0] != self.token:
                self._clashed(service, answer)
                raise PortClash(self.port_clash)
            return True

        wait_until(proven, timeout, f"the stand-in {service} to answer")

    def _watch_stand_ins(self):
        waiting = dict(self.STAND_INS)
        while waiting and not self._watch_stop.wait(0.2):
            for service in list(waiting):
                answer = stand_in_answer(self.ports[waiting[service]], timeout=2)
                if answer is None:
                    continue
                if answer[0] == self.token:
                    del waiting[service]
                    continue
                self._clashed(service, answer)
                log(self.port_clash)
                return

    def __enter__(self):
        self._watcher = threading.Thread(target=self._watch_stand_ins, name="stand-in watcher", daemon=True)
        self._watcher.start()
        try:
            self.start_display()
            self.start_bus()
            self.start_driver()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, kind, value, trace):
        if kind is not None:
            self.log_what_went_wrong()
        self.close()
        if self.unended:
            if kind is None:
                raise HarnessError(self.unended)
            log(self.unended)
        if self.leaks:
            report = "\n".join(self.leaks)
            if kind is None:
                raise LeakReported(f"the program reported a leak:\n{report}")
            log("the program also reported a leak:\n" + report)
        return False

    def log_what_went_wrong(self, lines=60):
        """On a failed scenario: whether the program still runs, and the ends
        of its standard error and of WebKitWebDriver's log, before the run
        folder goes."""
        def tail(path):
            try:
                with open(path, errors="replace") as f:
                    return "".join(f.readlines()[-lines:])
            except FileNotFoundError:
                return "(none)"

        status = self.program_status()
        log("program:", "still running" if status is None else f"ended with status {status}")
        log("program stderr (end):\n" + tail(os.path.join(self.run_dir, "program.stderr")))
        log("webdriver log (end):\n" + tail(os.path.join(self.root, "webdriver.log")))

    # The program ---------------------------------------------------------
    def launch(self, timeout=START_TIMEOUT * 1.5):
        """Starts the program through WebKitWebDriver and returns the session."""
        for name in ("program.status", "program.pid"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(self.run_dir, name))
        try:
            session = self.driver.new_session(self.wrapper, timeout=timeout)
        except Exception:
            log("program stderr:\n" + self.program_stderr())
            raise
        self.sessions.append(session)
        session.set_script_timeout(60)
        return session

    def program_status(self):
        """The exit status of the last program run, or None while it runs."""
        try:
            with open(os.path.join(self.run_dir, "program.status")) as f:
                return int(f.read().strip())
        except (FileNotFoundError, ValueError):
            return None

    def wait_for_exit(self, timeout=60):
        return wait_until(
            lambda: (self.program_status(),) if self.program_status() is not None else None,
            timeout,
            "the program to exit",
        )[0]

    def program_stderr(self):
        try:
            with open(os.path.join(self.run_dir, "program.stderr"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def service_log(self):
        try:
            with open(os.path.join(self.agent_home, "logs", "service.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start_direct(self, extra_env=None):
        """Starts the program without WebDriver; standard error goes to the run folder."""
        env = self.env(automation=False)
        env.update(extra_env or {})
        return subprocess.Popen(
            [self.program],
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.run_dir, "program.stderr"), "ab"),
            start_new_session=True,
        )

    def run_direct(self, extra_env=None, timeout=60):
        """Runs the program without WebDriver and returns (status, stderr)."""
        env = self.env(automation=False)
        env.update(extra_env or {})
        proc = subprocess.Popen(
            [self.program],
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        try:
            _, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            stop_process(proc, "program")
            raise HarnessError("the program did not end")
        # Kept beside the other runs' for the leak check's reports.
        with open(os.path.join(self.run_dir, "program.stderr"), "ab") as f:
            f.write(err)
        return proc.returncode, err.decode(errors="replace")

    def program_processes(self):
        """The program and its service children still running: [(pid, cmdline)]."""
        found = []
        for pid in pids_with_token(self.token):
            cmdline = process_cmdline(pid)
            if self.program in cmdline or "zova_mcp" in cmdline:
                found.append((pid, cmdline))
        return found

    # The tray menu, as the indicator exports it on the session bus -----------
    TRAY_MENU_PATH = "/org/ayatana/NotificationItem/com_ruzovuzuz_desktop/Menu"

    def _gdbus(self, *args):
        result = subprocess.run(
            ["gdbus", "call", "--session", *args],
            env=self.env(),
            capture_output=True,
            text=True,
            timeout=10,
        )
        if result.returncode != 0:
            raise HarnessError(f"gdbus {' '.join(args)}: {result.stderr.strip()}")
        return result.stdout

    def _bus_name_of(self, pid):
        names = self._gdbus(
            "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
            "--method", "org.freedesktop.DBus.ListNames",
        )
        for name in re.findall(r"'(:[0-9.]+)'", names):
            try:
                owner = self._gdbus(
                    "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                    "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name,
                )
            except HarnessError:
                continue
            if f"uint32 {pid}," in owner:
                try:
                    self._gdbus("--dest", name, "--object-path", self.TRAY_MENU_PATH,
                                "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
                    return name
                except HarnessError:
                    continue
        return None

    def program_pid(self):
        with open(os.path.join(self.run_dir, "program.pid")) as f:
            return int(f.read().strip())

    def tray_menu(self, pid=None, timeout=30):
        """The tray's entries in order: [{"id", "label", "enabled", "separator",
        "visible"}]; the icon's activation is an entry never shown."""
        pid = pid or self.program_pid()
        name = wait_until(lambda: self._bus_name_of(pid), timeout, "the tray menu on the bus")
        layout = self._gdbus("--dest", name, "--object-path", self.TRAY_MENU_PATH,
                             "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
        items = []
        for item_id, props in re.findall(r"<\((\d+), \{(.*?)\}, @av \[\]\)>", layout):
            label = re.search(r"'label': <'(.*?)'>", props)
            items.append({
                "id": int(item_id),
                "label": label.group(1) if label else "",
                "enabled": "'enabled': <false>" not in props,
                "separator": "'type': <'separator'>" in props,
                "visible": "'visible': <false>" not in props,
            })
        return items

    def tray_click(self, label, pid=None):
        """Chooses the tray item with this label, as a click in the menu does."""
        pid = pid or self.program_pid()
        item = next(i for i in self.tray_menu(pid) if i["label"] == label and i["visible"])
        self._tray_event(pid, item["id"])

    def tray_activate(self, pid=None):
        """A click on the icon itself (the indicator's activation)."""
        pid = pid or self.program_pid()
        item = next(i for i in self.tray_menu(pid) if not i["visible"])
        self._tray_event(pid, item["id"])

    def _tray_event(self, pid, item_id):
        name = self._bus_name_of(pid)
        self._gdbus("--dest", name, "--object-path", self.TRAY_MENU_PATH,
                    "--method", "com.canonical.dbusmenu.Event", "--", str(item_id), "clicked", "<0>", "0")

    def x_close(self, window_id):
        """Asks an X window to close, as a title bar's close button does."""
        import ctypes

        xlib = ctypes.cdll.LoadLibrary("libX11.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XInternAtom.restype = ctypes.c_ulong
        xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        xlib.XFlush.argtypes = [ctypes.c_void_p]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [
                ("type", ctypes.c_int),
                ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5),
                ("pad", ctypes.c_long * 16),  # XEvent is 24 longs
            ]

        display = xlib.XOpenDisplay(self.display.encode())
        if not display:
            raise HarnessError(f"cannot open display {self.display}")
        try:
            event = ClientMessage()
            event.type = 33  # ClientMessage
            event.window = window_id
            event.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
            event.format = 32
            event.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            xlib.XSendEvent(display, window_id, 0, 0, ctypes.byref(event))
            xlib.XFlush(display)
        finally:
            xlib.XCloseDisplay(display)

    def xwininfo(self, *args):
        """What xwininfo prints about the display's windows."""
        return subprocess.run(["xwininfo", *args, "-display", self.display],
                              capture_output=True, text=True, timeout=10).stdout

    def x_windows(self, with_ids=False):
        """Top-level X windows with a name: [(name, width, height, x, y)]
        (with the window id first when `with_ids`)."""
        out = self.xwininfo("-root", "-children")
        windows = []
        for line in out.splitlines():
            line = line.strip()
            if not line.startswith("0x") or '"' not in line:
                continue
            name = line.split('"')[1]
            geometry = line.rsplit(None, 2)[-2]  # WxH+X+Y
            try:
                size, x, y = geometry.split("+")[0], geometry.split("+")[1], geometry.split("+")[2]
                width, height = (int(v) for v in size.split("x"))
                entry = (name, width, height, int(x), int(y))
                windows.append((int(line.split()[0], 16),) + entry if with_ids else entry)
            except (IndexError, ValueError):
                continue
        return windows

    def x_tree(self):
        """Every named X window at any depth (a window manager's frames hold
        the program's windows): [(id, name, width, height, x, y)], the
        position on the screen."""
        out = self.xwininfo("-root", "-tree")
        windows = []
        for line in out.splitlines():
            m = re.match(r'\s*(0x[0-9a-f]+) "(.*)": .*?(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$',
                         line)
            if m:
                windows.append((int(m.group(1), 16), m.group(2), int(m.group(3)), int(m.group(4)),
                                int(m.group(5)), int(m.group(6))))
        return windows

    def x_property(self, window_id, name):
        """The text xprop gives for one property of a window ("" when unset)."""
        out = subprocess.run(
            ["xprop", "-display", self.display, "-id", hex(window_id), name],
            capture_output=True, text=True, timeout=10,
        ).stdout.strip()
        return "" if "not found" in out or "no such atom" in out else out

    def x_active_window(self):
        """The window the window manager made active (_NET_ACTIVE_WINDOW), or None."""
        out = subprocess.run(["xprop", "-display", self.display, "-root", "_NET_ACTIVE_WINDOW"],
                             capture_output=True, text=True, timeout=10).stdout
        m = re.search(r"window id # (0x[0-9a-f]+)", out)
        return int(m.group(1), 16) if m else None

    def x_dialog(self, title):
        """The X window of a dialog titled `title` that stands over another
        window of the program (WM_TRANSIENT_FOR names it), or None:
        {"window", "parent" (x_tree rows), "state" (its _NET_WM_STATE)}."""
        windows = self.x_tree()
        for window in windows:
            if window[1] != title:
                continue
            owner = re.search(r"window id # (0x[0-9a-f]+)", self.x_property(window[0], "WM_TRANSIENT_FOR"))
            parent = owner and next((w for w in windows if w[0] == int(owner.group(1), 16)), None)
            if parent:
                return {"window": window, "parent": parent,
                        "state": self.x_property(window[0], "_NET_WM_STATE")}
        return None

    # Tear-down -----------------------------------------------------------
    def close(self):
        self._watch_stop.set()
        for session in self.sessions:
            session.delete()
        self.sessions = []
        stop_process(self.driver_proc, "WebKitWebDriver")
        stop_process(self.window_manager, "openbox")
        # The program first, alone: its first SIGTERM starts its exit path
        # (where the sanitizer build checks for leaks), and a second one,
        # which the wrapper passes on when it is signalled too, would end it
        # at once before that path ran.
        def programs():
            return [pid for pid in pids_with_token(self.token)
                    if process_cmdline(pid).split(" ")[0] == self.program]

        for pid in programs():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGTERM)
        try:
            wait_until(lambda: not programs(), END_TIMEOUT, "the program to end")
        except HarnessError:
            # Killed below, it never reaches its leak check: the scenario
            # cannot pass as leak-free.
            self.unended = f"the program did not end within {END_TIMEOUT:g} s; its leak check did not run"
        # Whatever else still carries our token (its service children, the
        # wrapper, a program that would not end).
        for pid in pids_with_token(self.token):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGTERM)
        with contextlib.suppress(HarnessError):
            wait_until(lambda: not pids_with_token(self.token), END_TIMEOUT, "the program's processes to end")
        for pid in pids_with_token(self.token):
            log(f"killing {pid} ({process_cmdline(pid)[:120]}): it did not end when asked")
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        self.leaks = leak_reports(self.program_stderr())
        stop_process(self.dbus, "dbus-daemon")
        stop_process(self.xvfb, "Xvfb")
        if self.dbus is not None and self.dbus.stdout:
            self.dbus.stdout.close()
        if self.keep:
            log("kept run folder", self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)


def main(tests):
    """Command line of a test file: `<file> --program PATH <test-name>`."""
    import argparse

    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--source-dir")
    parser.add_argument("test", choices=sorted(tests))
    options = parser.parse_args()
    try:
        tests[options.test](options.program, options.source_dir)
    except Exception as e:
        log(f"FAILED {options.test}: {type(e).__name__}: {e}")
        if not isinstance(e, PortClash):
            for clash in PORT_CLASHES:
                log(f"FAILED {options.test} after a {clash}")
        raise
    log(f"passed {options.test}")
