"""End-to-end tests of what hostile frames and pages cannot do to the program.

Each test is its own CTest test: `test_hardening.py --program BINARY <name>`.
"""

import http.server
import json
import os
import struct
import sys
import threading
import urllib.parse
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ruzo_e2e  # noqa: E402
from ruzo_e2e import (  # noqa: E402
    ALERT_FROM, PROMPT_FROM, Harness, HarnessError, WebDriverError, check_notices_in_view, frame_notices, wait_until)
from test_automation import click_at, own_tool_serves_the_bridge, post_input  # noqa: E402
from test_startup import OutsidePage  # noqa: E402
from test_windows import geometry  # noqa: E402


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def png_bytes(width, height):
    """A small valid PNG of one grey colour."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    rows = b"".join(b"\x00" + b"\x80" * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(rows))
        + chunk(b"IEND", b"")
    )


# Loads each address as an <img> and as a <script> and reports what happened.
PROBE = """
const [urls, done] = arguments;
function load(tag, url) {
  return new Promise((resolve) => {
    const el = document.createElement(tag);
    const timer = setTimeout(() => resolve('no answer'), 10000);
    el.onload = () => { clearTimeout(timer); resolve(tag === 'img' ? 'loaded ' + el.naturalWidth + 'x' + el.naturalHeight : 'loaded'); };
    el.onerror = () => { clearTimeout(timer); resolve('error'); };
    el.src = url;
    document.body.appendChild(el);
  });
}
Promise.all(urls.flatMap((u) => [load('img', u), load('script', u)])).then(done);
"""


def outside_frame_cannot_probe_local_files(program, source_dir):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), OutsidePage)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        with Harness(program, "localfiles", source_dir) as h:
            uploads = os.path.join(h.agent_home, "uploads")
            os.makedirs(uploads, exist_ok=True)
            present = os.path.join(uploads, "probe.png")
            with open(present, "wb") as f:
                f.write(png_bytes(7, 5))
            missing = os.path.join(uploads, "missing.png")

            s = h.launch()
            s.switch_to_label("entry")
            # Our own page reaches the file through the address it is given.
            own = s.execute_async(
                "const [p, done] = arguments;"
                + "const i = new Image(); i.onload = () => done(i.naturalWidth + 'x' + i.naturalHeight);"
                + "i.onerror = () => done('error'); i.src = window.__RUZO__.convertFileSrc(p);",
                present,
            )
            check(own == "7x5", f"our page could not show the file: {own!r}")
            key_url = s.execute("return window.__RUZO__.convertFileSrc(arguments[0]);", present)

            url = f"http://127.0.0.1:{server.server_address[1]}/outside.html"
            s.execute(
                """
                const f = document.createElement('iframe');
                f.id = 'outside-frame'; f.src = arguments[0];
                document.body.appendChild(f);
                """,
                url,
            )
            s.switch_to_frame(s.find("#outside-frame"))
            s.find("#outside")
            plain = [
                "ruzo-asset://localhost/" + present.replace("/", "%2F"),
                "ruzo-asset://localhost/" + missing.replace("/", "%2F"),
            ]
            results = s.execute_async(PROBE, plain)
            check(all(r == "error" for r in results), f"the outside frame loaded a local file: {results}")
            # The present and the missing file look the same from outside.
            check(results[0:2] == results[2:4], f"present and missing differ: {results}")
            # A guessed key does no better than none.
            guessed = key_url.replace(key_url.split("/")[3], "0" * 32)
            check(
                s.execute_async(PROBE, [guessed]) == ["error", "error"],
                "a guessed key was served",
            )
            s.switch_to_parent_frame()
            check(s.execute("return window.__RUZO__.label;") == "entry", "lost the entry page")
    finally:
        server.shutdown()
        server.server_close()


def window_geometry_out_of_range_is_refused(program, source_dir):
    with Harness(program, "geometry", source_dir) as h:
        s = h.launch()
        s.switch_to_label("entry")
        cases = [
            ("setSize", {"type": "Logical", "width": 520, "height": 1e10}, False),
            ("setSize", {"type": "Physical", "width": 40000, "height": 600}, False),
            ("setPosition", {"type": "Physical", "x": 0, "y": -1e9}, False),
            ("setPosition", {"type": "Logical", "x": 1e300, "y": 0}, False),
            ("setSize", {"type": "Logical", "width": 640, "height": 900}, True),
            ("setPosition", {"type": "Logical", "x": 40, "y": 30}, True),
        ]
        for op, value, accepted in cases:
            answer = s.execute_async(
                """
                const [op, value, done] = arguments;
                const name = op === 'setSize' ? 'window:set_size' : 'window:set_position';
                window.__RUZO__.invoke(name, value).then(() => done({ok: true}),
                                                          (e) => done({ok: false, error: String(e)}));
                """,
                op,
                value,
            )
            check(answer["ok"] == accepted, f"{op} {value}: {answer}")
            if not accepted:
                check("32767 device pixels" in answer["error"], f"{op} {value}: {answer}")
        # The window system applies a size after the call that asks for it has
        # been answered, later still on a busy machine: the size is waited for.
        seen = {}

        def sized():
            seen["size"] = s.execute_async(
                "const done = arguments[0]; window.__RUZO__.window.innerSize().then(done, (e) => done(String(e)));"
            )
            seen["scale"] = s.execute_async(
                "const done = arguments[0]; window.__RUZO__.window.scaleFactor().then(done, (e) => done(String(e)));"
            )
            size, scale = seen["size"], seen["scale"]
            return (round(size["width"] / scale), round(size["height"] / scale)) == (640, 900)

        try:
            wait_until(sized, 30, "the window to take the size asked for")
        except ruzo_e2e.HarnessError:
            check(False, f"the window is {seen.get('size')} at scale {seen.get('scale')}")
        check(h.program_status() is None, "the program ended")


# What an outside page asks, markup and all: the program shows it as text.
QUESTION_TEXT = "<b>外部页面的提问</b> & 请输入口令"
# A command any window of ours may call, answered from the program's own data.
QUICK_COMMAND = "list_installed_webui_plugins"


class AskingPage(http.server.BaseHTTPRequestHandler):
    """An outside page that says it asks (GET /asking), asks the
    engine's question with QUESTION_TEXT (a prompt at /prompt, an alert
    anywhere else), and reports the answer (GET /answered?<JSON>). The
    server's `seen` list holds what it reported."""

    PAGE = """<!doctype html><meta charset='utf-8'><title>asking</title><p id='asking'>asking</p>
<script>
const text = %s;
// Sent as the question is asked, so the server sees it while the question stands.
fetch('/asking');
const answer = location.pathname === '/prompt' ? prompt(text, '默认') : alert(text);
fetch('/answered?' + encodeURIComponent(JSON.stringify(answer === undefined ? 'closed' : answer)));
</script>"""

    # Asks nothing by itself: askOnce and askEvery are called in the frame
    # by the test. Each question of askEvery is reported (GET /asked?<n>)
    # just before it is asked.
    QUIET_PAGE = """<!doctype html><meta charset='utf-8'><title>quiet</title><p id='quiet'>quiet</p>
<script>
window.askOnce = (text) => setTimeout(() => alert(text), 0);
window.askEvery = (ms) => {
  let n = 0;
  setInterval(() => { n += 1; fetch('/asked?' + n); alert('第' + n + '次提问'); }, ms);
};
</script>"""

    def do_GET(self):
        path = urllib.parse.unquote(self.path)
        if path.startswith(("/asking", "/answered", "/asked")):
            self.server.seen.append(path)
            body, kind = b"ok", "text/plain"
        elif path.startswith("/quiet"):
            body, kind = self.QUIET_PAGE.encode(), "text/html; charset=utf-8"
        else:
            body, kind = (self.PAGE % json.dumps(QUESTION_TEXT)).encode(), "text/html; charset=utf-8"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def asking_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AskingPage)
    server.seen = []
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def answers_at_once(s, what):
    """Calls a quick command in the current window; it must be answered, and
    soon: while a question held the shared web process it never was."""
    try:
        answer = s.invoke(QUICK_COMMAND, timeout=20)
    except (OSError, WebDriverError) as e:
        raise AssertionError(f"{what}: {QUICK_COMMAND} had no answer in 20 s ({e})")
    check(answer["ok"], f"{what}: {QUICK_COMMAND} answered {answer}")


def outside_frame_question_holds_no_window(program, source_dir):
    """A frame of another origin inside the entry page calls prompt(): a
    command from the settings window is answered at once, the frame gets
    null, and the entry page shows the frame's text, as text, in its own
    box as a notice."""
    server = asking_server()
    try:
        with Harness(program, "frame-question", source_dir) as h:
            s = h.launch()
            entry = s.switch_to_label("entry")
            h.tray_click("打开设置")
            settings = s.switch_to_label("settings")
            s.find('[data-testid="screen-settings"]')

            # From here on the entry window is not touched until the frame
            # has had its answer: a driver command there would answer an
            # engine's box standing in it.
            s.switch_to_window(entry)
            s.execute(
                """
                const f = document.createElement('iframe');
                f.id = 'asking-frame'; f.src = arguments[0];
                f.style.cssText = 'position:fixed;right:8px;bottom:8px;width:200px;height:80px';
                document.body.appendChild(f);
                """,
                f"http://127.0.0.1:{server.server_address[1]}/prompt",
            )
            s.switch_to_window(settings)
            wait_until(lambda: "/asking" in server.seen, 30, "the frame to ask")
            answers_at_once(s, "the settings window while the entry's frame asks")
            answered = wait_until(lambda: [p for p in server.seen if p.startswith("/answered")], 30,
                                  "the frame's answer")
            check(answered == ["/answered?null"], f"the frame's prompt answered {answered}")

            s.switch_to_window(entry)
            shown = wait_until(lambda: (lambda n: n if n["notices"] else None)(frame_notices(s)), 30,
                               "the notice in the entry page")
            check_notices_in_view(shown, [(PROMPT_FROM, QUESTION_TEXT)], muted=False)
            check(ruzo_e2e.page_box(s) is None, "the frame's question stands as a box of the page's own")
            check(s.execute("return document.querySelector('[data-testid=\"frame-notices\"] b') === null;"),
                  "the frame's markup was drawn as markup")
            s.screenshot(os.path.join(h.run_dir, "frame-question-notice-page.png"))
            h.screen_shot("frame-question-notice")
            s.click(ruzo_e2e.by_test_id(s, "frame-notice-close"))
            wait_until(lambda: not frame_notices(s)["notices"], 30, "the notice to go")
            check(s.execute("return window.__RUZO__.label;") == "entry", "lost the entry page")
    finally:
        server.shutdown()
        server.server_close()


# A field of the entry page to type into, low in the window, where the
# notices along its top leave it in view.
ADD_FIELD = """
    const field = document.createElement('input');
    field.id = 'typed-field';
    field.style.cssText = 'position:fixed;left:16px;bottom:140px;width:300px;height:28px;font-size:14px';
    document.body.appendChild(field);
"""

# 176 letters and spaces: a space or an Enter is what answers a box whose
# button holds the focus.
TYPED = ("type on while a frame keeps asking " * 6)[:176]


def notices_and_field(s):
    return frame_notices(s, "#typed-field")


def add_quiet_frame(s, server):
    """An outside frame in the current page that asks when the test calls
    askOnce or askEvery in it; its element."""
    s.execute(
        """
        const f = document.createElement('iframe');
        f.id = 'quiet-frame'; f.src = arguments[0];
        f.style.cssText = 'position:fixed;right:8px;bottom:8px;width:200px;height:80px';
        document.body.appendChild(f);
        """,
        f"http://127.0.0.1:{server.server_address[1]}/quiet",
    )
    frame = s.find("#quiet-frame")
    s.switch_to_frame(frame)
    s.find("#quiet")
    s.switch_to_parent_frame()
    return frame


def in_frame(s, frame, script, *args):
    s.switch_to_frame(frame)
    try:
        s.execute(script, *args)
    finally:
        s.switch_to_parent_frame()


def field_with_focus(s, port):
    """Adds the field to the entry page and clicks it through the bridge."""
    s.execute(ADD_FIELD)
    click_at(s, port, "#typed-field")
    wait_until(lambda: notices_and_field(s)["field"]["focused"], 20, "the field to take the focus")


def frame_notices_take_no_keys(program, source_dir):
    """An outside frame in the entry page asks once: its notice stands beside
    the page, which stays usable, and the field being typed in keeps the
    focus, also when the notice is closed by its own button. In the page
    loaded anew, the frame asks every 400 ms while the input bridge types
    176 letters and spaces into the field: they all reach the field; the
    third notice brings the line saying no more are shown, and none is,
    however long the frame goes on."""
    server = asking_server()
    try:
        with Harness(program, "frame-notices", source_dir) as h:
            s = h.launch()
            s.switch_to_label("entry")
            port = own_tool_serves_the_bridge(h, program)
            field_with_focus(s, port)
            frame = add_quiet_frame(s, server)
            in_frame(s, frame, "askOnce(arguments[0]);", QUESTION_TEXT)
            # Whatever shows the frame's question: a box of the page's own would fail below.
            shown = wait_until(lambda: (lambda n: n if n["notices"] or n["box"] else None)(notices_and_field(s)),
                               30, "the frame's notice")
            check_notices_in_view(shown, [(ALERT_FROM, QUESTION_TEXT)], muted=False)
            check(shown["field"]["focused"], "the frame's notice took the focus from the field")
            check(shown["field"]["view"]["seen"], f"the notice covers the field: {shown['field']}")
            s.screenshot(os.path.join(h.run_dir, "frame-notice-over-field-page.png"))
            h.screen_shot("frame-notice-over-field")
            s.click(ruzo_e2e.by_test_id(s, "frame-notice-close"))
            wait_until(lambda: not notices_and_field(s)["notices"], 30, "the notice to be closed")
            check(notices_and_field(s)["field"]["focused"], "closing the notice took the focus from the field")

            # A page of its own life: what the frame asked before counts no more.
            s._cmd("POST", "/refresh", {})
            s.find('[data-testid="screen-entry"]')
            field_with_focus(s, port)
            frame = add_quiet_frame(s, server)
            in_frame(s, frame, "askEvery(400);")
            # The typing starts as the first notice shows: the next ones come while it goes on.
            wait_until(lambda: (lambda n: n["notices"] or n["box"])(notices_and_field(s)), 30,
                       "the frame's first question to show")
            status, answer = post_input(port, {"op": "type", "text": TYPED}, timeout=60)
            check(status == 200 and answer == {"ok": True, "length": 176}, f"type answered {status} {answer}")
            at_answer = notices_and_field(s)
            ruzo_e2e.log(f"when type answered: {len(at_answer['notices'])} notices,"
                         f" muted {at_answer['muted'] is not None}, {len(at_answer['field']['value'])} letters")
            try:
                wait_until(lambda: notices_and_field(s)["field"]["value"] == TYPED, 30, "the typed text in the field")
            except HarnessError:
                raise AssertionError(f"typed {TYPED!r}, the field holds {notices_and_field(s)['field']['value']!r}")
            shown = wait_until(lambda: (lambda n: n if n["muted"] else None)(notices_and_field(s)), 30,
                               "the line ending the notices")
            asked = [f"第{n}次提问" for n in (1, 2, 3)]
            check_notices_in_view(shown, [(ALERT_FROM, text) for text in asked], muted=True)
            check(shown["field"]["focused"] and shown["field"]["view"]["seen"],
                  f"the field lost the focus or is covered: {shown['field']}")
            g = geometry(s)
            check(g["visible"] and g["x"] >= 0 and g["y"] >= 0 and g["x"] + g["width"] <= h.SCREEN[0]
                  and g["y"] + g["height"] <= h.SCREEN[1], f"the entry window {g} is not inside the screen")
            s.screenshot(os.path.join(h.run_dir, "frame-notices-muted-page.png"))
            h.screen_shot("frame-notices-muted")

            # The frame asks on; the page shows nothing more of it.
            since = len([p for p in server.seen if p.startswith("/asked")])
            wait_until(lambda: len([p for p in server.seen if p.startswith("/asked")]) >= since + 5, 30,
                       "five more questions of the frame")
            later = notices_and_field(s)
            check([n["text"] for n in later["notices"]] == asked and later["muted"] is not None,
                  f"the frame's later questions changed the notices: {later}")
            check(later["field"]["focused"] and later["field"]["value"] == TYPED,
                  f"the field after the frame asked on: {later['field']}")
    finally:
        server.shutdown()
        server.server_close()


def outside_window_question_holds_only_itself(program, source_dir):
    """An outside page in a window of its own (a plug-in's) calls alert():
    its window runs in a web process of its own, so while the engine's box
    stands there unanswered a command from the entry window is answered at
    once and the entry page shows nothing of it."""
    server = asking_server()
    try:
        with Harness(program, "window-question", source_dir) as h:
            s = h.launch()
            s.switch_to_label("entry")
            before = set(s.window_handles())
            opened = s.invoke("open_webui_plugin_window",
                              {"name": "asking", "port": server.server_address[1]})
            check(opened["ok"], f"open answered {opened}")
            wait_until(lambda: "/asking" in server.seen, 30, "the outside window to ask")
            answers_at_once(s, "the entry window while the outside window asks")
            check(ruzo_e2e.page_box(s) is None, "the entry page shows the outside window's question")

            # Nothing answered the outside window's question: it still stands,
            # in the engine's own box inside that window. (The driver cannot
            # reach a window whose process waits on a question, so the box is
            # seen on the screen.)
            check(not [p for p in server.seen if p.startswith("/answered")],
                  f"the outside window's alert was answered: {server.seen}")
            check(len(set(s.window_handles()) - before) == 1, "no outside window")
            h.screen_shot("outside-window-question")
    finally:
        server.shutdown()
        server.server_close()


TESTS = {
    "outside_frame_cannot_probe_local_files": outside_frame_cannot_probe_local_files,
    "window_geometry_out_of_range_is_refused": window_geometry_out_of_range_is_refused,
    "outside_frame_question_holds_no_window": outside_frame_question_holds_no_window,
    "outside_window_question_holds_only_itself": outside_window_question_holds_only_itself,
    "frame_notices_take_no_keys": frame_notices_take_no_keys,
}

if __name__ == "__main__":
    try:
        ruzo_e2e.main(TESTS)
    except (AssertionError, HarnessError) as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
