"""End-to-end tests of the WebUI plug-ins: a plug-in installed from a folder
through the page, started into its own window (an outside page that cannot
call the program), then stopped; a plug-in killed from outside that the settings page starts again;
an uninstall asked for in the settings page's own box, which holds no other
window; and a plug-in
window opened on the daemon's request through the open-window poll.

Each test is its own CTest test: `test_plugins.py --program BINARY <name>`.
"""

import contextlib
import http.server
import json
import os
import re
import shutil
import signal
import sys
import threading
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ruzo_e2e  # noqa: E402
from ruzo_e2e import Harness, by_test_id, wait_until  # noqa: E402
from ruzo_e2e import text_of_test_id as text_of  # noqa: E402

PLUGIN_WINDOW_SIZE = (1280, 860)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def read_record(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def process_alive(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("State:"):
                    return "Z" not in line
    except OSError:
        return False
    return False


def http_answers(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=2) as r:
            return r.status == 200
    except OSError:
        return False


def plugin_window(h, name):
    """The X window of a plug-in: (name, width, height, x, y) or None."""
    title = f"ZavadUI插件 · {name}"
    for window in h.x_windows():
        if window[0] == title:
            return window
    return None


def switch_to_page_at(s, port):
    prefix = f"http://127.0.0.1:{port}/"
    return s.switch_to_window_where(
        lambda s: s._cmd("GET", "/url").startswith(prefix), 30, f"the page at {prefix}"
    )


def harness(program, name, source_dir):
    """A harness whose plug-ins record their starts; the environment is set
    before the driver (which starts the program) is."""
    h = Harness(program, name, source_dir)
    h.record = os.path.join(h.root, "record.jsonl")
    h.extra_env["ZOVA_FAKE_RECORD"] = h.record
    return h


def fixture_source(h):
    source = os.path.join(h.root, "work", "demo-plugin")
    shutil.copytree(os.path.join(h.source_dir, "tests", "fakes", "webui-plugins", "demo-plugin"), source)
    return source


def plugin_from_folder_runs_in_its_window_and_stops(program, source_dir):
    with harness(program, "plugin", source_dir) as h:
        root, record, source = h.plugins_root, h.record, fixture_source(h)
        s = h.launch()
        entry = s.switch_to_label("entry")

        installed = s.invoke("install_webui_plugin_from_directory", {"path": source})
        check(installed["ok"], f"install failed: {installed}")
        check(installed["value"]["name"] == "demo-plugin", f"installed as {installed}")
        check(os.path.isfile(os.path.join(root, "demo-plugin", "server.py")), "no copy in the root")

        started = s.invoke("start_webui_plugin", {"name": "demo-plugin"}, timeout=60)
        check(started["ok"], f"start failed: {started}")
        port = started["value"]["port"]
        check(started["value"]["url"] == f"http://127.0.0.1:{port}", f"start answered {started}")
        starts = [r for r in read_record(record) if r.get("event") == "plugin-start"]
        check(len(starts) == 1, f"plug-in starts: {starts}")
        pid = starts[0]["pid"]
        check(starts[0]["cwd"] == os.path.join(root, "demo-plugin"), f"plug-in ran in {starts[0]}")

        window = wait_until(lambda: plugin_window(h, "demo-plugin"), 30, "the plug-in window")
        check(window[1:3] == PLUGIN_WINDOW_SIZE, f"plug-in window size {window}")
        switch_to_page_at(s, port)
        try:
            s.find("#plugin-title", timeout=10)
        except ruzo_e2e.HarnessError:
            # A plug-in slower than the start's bounded wait leaves the web
            # view's page for a refused connection; once it answers, a
            # reload shows its page.
            wait_until(lambda: http_answers(port), 60, "the plug-in's server")
            ruzo_e2e.log("the plug-in answered after its window opened; reloading")
            s._cmd("POST", "/refresh", {})
            s.find("#plugin-title")
        check(s.execute("return typeof window.__RUZO__;") == "undefined", "the plug-in sees __RUZO__")
        result = wait_until(
            lambda: (lambda t: t if t != "检查中…" else None)(s.text(s.find("#ipc-result"))),
            30,
            "the plug-in's command attempt",
        )
        ruzo_e2e.log(f"the plug-in's command attempt: {result!r}")
        check(result.startswith("api=undefined"), f"the plug-in sees the page API: {result}")
        check(" status=200" not in result, f"the plug-in's command was answered: {result}")
        s.screenshot(os.path.join(h.run_dir, "plugin-window.png"))

        # Opened again for a server on another port (as after a respawn
        # there): the same one window, now showing that server's page.
        s.switch_to_window(entry)
        other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        threading.Thread(target=other.serve_forever, daemon=True).start()
        try:
            other_port = other.server_address[1]
            again = s.invoke("open_webui_plugin_window", {"name": "demo-plugin", "port": other_port})
            check(again["ok"], f"open answered {again}")
            titles = [w for w in h.x_windows() if w[0] == "ZavadUI插件 · demo-plugin"]
            check(len(titles) == 1, f"plug-in windows: {titles}")
            switch_to_page_at(s, other_port)
            s.find("#polled", timeout=10)
            s.screenshot(os.path.join(h.run_dir, "plugin-window-moved.png"))
        finally:
            other.shutdown()
            other.server_close()
        s.switch_to_window(entry)

        listed = s.invoke("list_installed_webui_plugins")
        check(listed["ok"], f"list failed: {listed}")
        plugins = listed["value"]["plugins"]
        check(
            [(p["name"], p["display_name"], p["running"], p["port"]) for p in plugins]
            == [("demo-plugin", "演示插件", True, port)],
            f"listed {plugins}",
        )

        stopped = s.invoke("stop_webui_plugin", {"name": "demo-plugin"})
        check(stopped["ok"], f"stop failed: {stopped}")
        check(stopped["value"]["message"] == "插件「demo-plugin」已停止", f"stop answered {stopped}")
        check(not process_alive(pid), f"plug-in process {pid} still runs")
        status = s.invoke("get_webui_plugin_status", {"name": "demo-plugin"})
        check(status["ok"] and status["value"]["running"] is False, f"status {status}")


def plugin_starts(path):
    return [r for r in read_record(path) if r.get("event") == "plugin-start"]


def inside_window(s, test_id):
    """Whether the element is wholly inside the page's viewport."""
    return s.execute(
        """
        const r = document.querySelector(arguments[0]).getBoundingClientRect();
        return r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0
          && r.right <= innerWidth && r.bottom <= innerHeight;
        """,
        f'[data-testid="{test_id}"]',
    )


def entry_card_point(h, s, test_id):
    """The middle of an element of the entry page (the current window) on the
    screen, from its place in the page and the X window's place; and the
    entry's X window id."""
    by_test_id(s, test_id)
    left, top, width, height = s.execute(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
        " return [r.left, r.top, r.width, r.height];", f'[data-testid="{test_id}"]')
    window = wait_until(lambda: next((w for w in h.x_tree() if w[1] == "Zavad" and w[2:4] == (520, 880)), None),
                        30, "the entry window")
    return (window[4] + left + width / 2, window[5] + top + height / 2), window[0]


def show_installed_from_folder(h, s, source):
    """Installs the plug-in at `source`, opens the settings from the tray and
    shows its installed list; answers the test id of the plug-in's entry,
    shown stopped."""
    s.switch_to_label("entry")
    installed = s.invoke("install_webui_plugin_from_directory", {"path": source})
    check(installed["ok"], f"install failed: {installed}")
    h.tray_click("打开设置")
    s.switch_to_label("settings")
    s.find('[data-testid="screen-settings"]')
    s.click(by_test_id(s, "settings-tab-webui"))
    s.click(by_test_id(s, "webui-subtab-installed"))
    item = "webui-installed-demo-plugin"
    wait_until(lambda: "已停止" in (text_of(s, item) or ""), 30, "the stopped entry")
    return item


def plugin_killed_from_outside_starts_again_from_the_page(program, source_dir):
    """A plug-in whose process group is killed from outside reads stopped in
    the settings page, and its start button spawns it again on a live port."""
    with harness(program, "plugin-killed", source_dir) as h:
        record, source = h.record, fixture_source(h)
        try:
            s = h.launch()
            item = show_installed_from_folder(h, s, source)

            s.click(by_test_id(s, "webui-start"))
            first = wait_until(lambda: plugin_starts(record)[:1], 60, "the first start")[0]
            shown = wait_until(
                lambda: re.search(r"运行中 · 端口 (\d+)", text_of(s, item) or ""), 60, "the running entry"
            )
            check(shown.group(1) == first["argv"][-1].split("=")[1], f"entry {shown.group(0)} for {first}")
            wait_until(lambda: plugin_window(h, "demo-plugin"), 30, "the plug-in window")
            s.switch_to_label("settings")
            started_line = wait_until(lambda: text_of(s, "webui-status"), 30, "the start's status line")
            check(started_line.startswith("✅ 插件「demo-plugin」已启动"), f"status {started_line!r}")

            # Killed from outside, with everything it started.
            os.killpg(first["pid"], signal.SIGKILL)
            wait_until(lambda: not process_alive(first["pid"]), 30, "the killed plug-in to end")
            s.switch_to_label("settings")
            s.click(by_test_id(s, "webui-refresh"))
            wait_until(lambda: "已停止" in (text_of(s, item) or ""), 30, "the killed plug-in to read stopped")
            # The listing now says stopped: the start's line no longer stands beside it.
            wait_until(lambda: not (text_of(s, "webui-status") or ""), 10, "the start's line to go")
            check(inside_window(s, "webui-start"), "the start button is not inside the window")
            s.screenshot(os.path.join(h.run_dir, "plugin-killed-stopped.png"))
            status = s.invoke("get_webui_plugin_status", {"name": "demo-plugin"})
            check(status["ok"] and status["value"]["running"] is False, f"status after the kill {status}")

            s.click(by_test_id(s, "webui-start"))
            starts = wait_until(lambda: (lambda r: r if len(r) >= 2 else None)(plugin_starts(record)), 60, "the second start")
            second = starts[1]
            check(second["pid"] != first["pid"], f"the same process twice: {starts}")
            check(process_alive(second["pid"]), f"the new plug-in process {second['pid']} is not running")
            new_port = int(second["argv"][-1].split("=")[1])
            wait_until(lambda: http_answers(new_port), 60, "the new plug-in's server")
            text = wait_until(
                lambda: (lambda t: t if t and f"运行中 · 端口 {new_port}" in t else None)(text_of(s, item)),
                60,
                "the entry to show the new process",
            )
            check("停止" in text and "一键启动" not in text, f"entry {text!r}")
            status_line = text_of(s, "webui-status") or ""
            check(status_line.startswith("✅ 插件「demo-plugin」已启动并打开桌面窗口"), f"status {status_line!r}")
            check(inside_window(s, "webui-stop"), "the stop button is not inside the window")
            s.screenshot(os.path.join(h.run_dir, "plugin-killed-started-again.png"))
            status = s.invoke("get_webui_plugin_status", {"name": "demo-plugin"})
            check(status["ok"] and status["value"]["running"] is True and status["value"]["port"] == new_port,
                  f"status after the second start {status}")

            # The plug-in's one window now shows the live server.
            check(plugin_window(h, "demo-plugin") is not None, "the plug-in window is gone")
            switch_to_page_at(s, new_port)
            s._cmd("POST", "/refresh", {})
            check(s.text(s.find("#plugin-port")) == str(new_port), "the window does not show the new server")
            s.screenshot(os.path.join(h.run_dir, "plugin-killed-window.png"))

            s.switch_to_label("settings")
            stopped = s.invoke("stop_webui_plugin", {"name": "demo-plugin"})
            check(stopped["ok"], f"stop failed: {stopped}")
            check(not process_alive(second["pid"]), f"plug-in process {second['pid']} still runs")
        finally:
            # Plug-in processes outlive the program: none may outlive the test.
            for start in plugin_starts(record):
                try:
                    os.killpg(start["pid"], signal.SIGKILL)
                except OSError:
                    pass


SETTINGS_TITLE = "Zavad 设置"


def ask_to_uninstall(s):
    """Presses the entry's uninstall button; answers the box that stands."""
    s.click(by_test_id(s, "webui-uninstall"))
    return wait_until(lambda: ruzo_e2e.page_box(s), 30, "the uninstall's question")


def answer_page_box(s, label):
    """Presses one of the standing box's buttons and waits for the box to go."""
    s.click(by_test_id(s, "page-dialog-ok" if label == "确定" else "page-dialog-cancel"))
    wait_until(lambda: ruzo_e2e.page_box(s) is None, 30, "the box to go")


def alert_text(s):
    """The text of the engine's own script dialog in the current window, or None."""
    try:
        return s._cmd("GET", "/alert/text")
    except ruzo_e2e.WebDriverError:
        return None


SMALL_WINDOW = (320, 160)
UNINSTALL_QUESTION = "确定卸载插件「demo-plugin」？此操作将删除插件文件，不可恢复。"


def uninstall_is_confirmed_in_the_programs_own_box(program, source_dir):
    """The uninstall's confirmation is a box of the settings page, headed
    with the window's title, with "取消" and "确定", inside the window at its
    usual and at its smallest size; another window takes a click while it
    stands. "取消" leaves the plug-in installed, "确定" uninstalls it, and
    closing the window while the box stands closes it and uninstalls
    nothing. A prompt of a script injected into the page is answered null
    at once, holding no window, and its text stands in the page's own box
    as a notice that says where it came from; no engine box stands."""
    h = harness(program, "plugin-uninstall", source_dir)
    with h:
        h.start_window_manager()
        source = fixture_source(h)
        folder = os.path.join(h.plugins_root, "demo-plugin")
        s = h.launch()
        item = show_installed_from_folder(h, s, source)
        settings = s.current_handle()
        # Where the entry window's Codex card is on the screen, its page laid
        # out long since: not under the settings window.
        entry = s.switch_to_label("entry")
        codex_card, entry_window = entry_card_point(h, s, "entry-card-codex")
        s.switch_to_window(settings)
        settings_window, _, width, height, x, y = next(w for w in h.x_tree() if w[1] == SETTINGS_TITLE)
        check(not (x <= codex_card[0] <= x + width and y <= codex_card[1] <= y + height),
              f"the settings window {(x, y, width, height)} covers the entry's card at {codex_card}")

        h.screen_shot("plugin-uninstall-before")
        box = ask_to_uninstall(s)
        ruzo_e2e.check_page_box(box, SETTINGS_TITLE, UNINSTALL_QUESTION, ["取消", "确定"])
        check(h.x_dialog(SETTINGS_TITLE) is None, "a dialog window stands over the settings window")
        s.screenshot(os.path.join(h.root, "plugin-uninstall-confirm-page.png"))
        h.screen_shot("plugin-uninstall-confirm")
        # The box holds its own page only: a click on the entry window is
        # taken while it stands.
        h.x_click(*codex_card)
        s.switch_to_window(entry)
        wait_until(lambda: s.execute("return document.querySelector('[data-testid=\"entry-card-codex\"]')"
                                     ".getAttribute('aria-selected');") == "true",
                   30, "the click on the entry window to take")
        wait_until(lambda: h.x_active_window() == entry_window, 10, "the entry window to take the click")
        s.switch_to_window(settings)
        check(ruzo_e2e.page_box(s) is not None, "the box went when another window took a click")

        # The settings window has no minimum size; in a small one (320 x 160)
        # the box keeps inside, its heading and buttons in view and its text
        # scrolling within it.
        rect = s._cmd("POST", "/window/rect", {"width": SMALL_WINDOW[0], "height": SMALL_WINDOW[1]})
        ruzo_e2e.log(f"the settings window made small: {rect}")
        wait_until(lambda: ruzo_e2e.page_box(s)["view"][1] < height, 30, "the page to shrink with the window")
        small = ruzo_e2e.page_box(s)
        ruzo_e2e.check_page_box(small, SETTINGS_TITLE, UNINSTALL_QUESTION, ["取消", "确定"])
        check(small["textScrolls"], "the question's text does not scroll in the small window")
        s.screenshot(os.path.join(h.root, "plugin-uninstall-confirm-small-page.png"))
        h.screen_shot("plugin-uninstall-confirm-small")
        s._cmd("POST", "/window/rect", {"width": width, "height": height})

        # "取消": nothing is uninstalled.
        answer_page_box(s, "取消")
        check(os.path.isdir(folder), "cancelling uninstalled the plug-in")
        check("演示插件" in (text_of(s, item) or ""), "cancelling took the entry away")
        check("卸载" not in (text_of(s, "webui-status") or ""),
              f"status after cancelling {text_of(s, 'webui-status')!r}")
        check(s.invoke("list_installed_webui_plugins")["value"]["plugins"], "the plug-in is no longer listed")

        # A prompt of a script injected into the page: answered null at
        # once, its text shown beside the page as a notice, which stops
        # nothing; no engine box and no dialog window stands.
        s.execute("window.__answer = 'unanswered';"
                  " setTimeout(() => { window.__answer = prompt('插件名称', 'demo'); }, 0);")
        got = wait_until(lambda: (lambda v: (v,) if v != "unanswered" else None)(
            s.execute("return window.__answer;")), 30, "the prompt's answer")[0]
        check(got is None, f"the injected prompt answered {got!r}, not null")
        notice = wait_until(lambda: (lambda n: n if n["notices"] else None)(ruzo_e2e.frame_notices(s)), 30,
                            "the injected prompt's notice")
        ruzo_e2e.check_notices_in_view(notice, [(ruzo_e2e.PROMPT_FROM, "插件名称")], muted=False)
        check(ruzo_e2e.page_box(s) is None, "the injected prompt stands as a box of the page's own")
        check(alert_text(s) is None, "an engine box stands for the injected prompt")
        check(h.x_dialog(SETTINGS_TITLE) is None, "the prompt stands as a dialog window")
        h.screen_shot("injected-prompt-notice")
        s.click(by_test_id(s, "frame-notice-close"))
        wait_until(lambda: not ruzo_e2e.frame_notices(s)["notices"], 30, "the notice to be closed")

        # "确定": uninstalled, and the page says so.
        ask_to_uninstall(s)
        answer_page_box(s, "确定")
        wait_until(lambda: text_of(s, "webui-status") == "✅ 插件「demo-plugin」已卸载", 30, "the uninstall")
        check(not os.path.exists(folder), "the plug-in's folder is still there")
        wait_until(lambda: text_of(s, item) is None, 30, "the entry to go")
        h.screen_shot("plugin-uninstalled")

        # Closing the window while its box stands closes it; nothing is
        # uninstalled.
        s.switch_to_label("entry")
        installed = s.invoke("install_webui_plugin_from_directory", {"path": source})
        check(installed["ok"], f"install again failed: {installed}")
        s.switch_to_window(settings)
        s.click(by_test_id(s, "webui-refresh"))
        wait_until(lambda: "已停止" in (text_of(s, item) or ""), 30, "the entry again")
        ask_to_uninstall(s)
        h.x_close(settings_window)
        wait_until(lambda: not any(w[1] == SETTINGS_TITLE for w in h.x_tree()), 30,
                   "the settings window to close")
        check(os.path.isdir(folder), "closing the window uninstalled the plug-in")
        s.switch_to_label("entry")
        check(s.invoke("list_installed_webui_plugins")["value"]["plugins"], "the plug-in is no longer listed")


def uninstall_question_holds_no_other_window(program, source_dir):
    """While the settings window's uninstall question stands, under a window
    manager, the companion takes text typed through the input bridge at once
    and a push of the daemon's socket reaches it; the question still stands
    after, and Escape answers it "取消", which keeps the plug-in."""
    from test_automation import CHAT_INPUT, CHAT_INPUT_FOCUSED, CHAT_INPUT_VALUE, ELEMENT_POINT  # noqa: E402
    from test_automation import own_tool_serves_the_bridge, post_input  # noqa: E402
    from test_companion import give_the_socket_a_token, wait_for_socket_session  # noqa: E402
    from test_windows import setup_to_companion  # noqa: E402

    h = harness(program, "plugin-question-others", source_dir)
    give_the_socket_a_token(h)
    with h:
        h.start_window_manager()
        source = fixture_source(h)
        folder = os.path.join(h.plugins_root, "demo-plugin")
        s = h.launch()
        bridge = own_tool_serves_the_bridge(h, program)
        setup_to_companion(h, s)
        wait_for_socket_session(s)
        companion = s.current_handle()
        listening = s.execute_async(
            "const done = arguments[0]; window.__e2ePushes = [];"
            " window.__RUZO__.listen('companion-mkflow-done',"
            "   (e) => window.__e2ePushes.push(e.payload && e.payload.message))"
            " .then(() => done(true), (e) => done(String(e)));")
        check(listening is True, f"listen failed: {listening}")

        show_installed_from_folder(h, s, source)
        settings = s.current_handle()
        ask_to_uninstall(s)

        # Text typed into the companion through the bridge shows there while
        # the question stands.
        s.switch_to_window(companion)
        point = wait_until(lambda: (lambda p: p if p.get("enabled") else None)(s.execute_async(ELEMENT_POINT, CHAT_INPUT)),
                           30, "the chat input to be enabled")
        status, answer = post_input(bridge, {"op": "click", "x": point["x"], "y": point["y"]})
        check(status == 200 and answer["ok"], f"click answered {status} {answer}")
        wait_until(lambda: s.execute(CHAT_INPUT_FOCUSED), 20, "the chat input to take the focus")
        text = "帮我整理桌面 tidy"
        status, answer = post_input(bridge, {"op": "type", "text": text})
        check(status == 200 and answer["ok"], f"type answered {status} {answer}")
        wait_until(lambda: s.execute(CHAT_INPUT_VALUE) == text, 20, "the typed text in the companion")

        # A push of the daemon reaches the companion while it stands.
        daemon = h.ports["ZOVA_AGENT_DAEMON_PORT"]
        request = urllib.request.Request(
            f"http://127.0.0.1:{daemon}/__companion/burst",
            data=json.dumps({"count": 1, "size": 4}).encode(),
            headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(request, timeout=30) as r:
            started = json.loads(r.read())
        check(started == {"ok": True}, f"the push did not start: {started}")
        wait_until(lambda: s.execute("return window.__e2ePushes;") == ["0:xxxx"], 20,
                   "the push in the companion")
        h.screen_shot("question-holds-no-other-window")

        # The question still stands; Escape answers it "取消".
        s.switch_to_window(settings)
        ruzo_e2e.check_page_box(ruzo_e2e.page_box(s), SETTINGS_TITLE, UNINSTALL_QUESTION, ["取消", "确定"])
        h.screen_shot("question-still-stands")
        s.press_key("\ue00c")
        wait_until(lambda: ruzo_e2e.page_box(s) is None, 30, "the box to go")
        check(os.path.isdir(folder), "cancelling uninstalled the plug-in")
        check("卸载" not in (text_of(s, "webui-status") or ""),
              f"status after Escape {text_of(s, 'webui-status')!r}")


class Page(http.server.BaseHTTPRequestHandler):
    BODY = (
        "<!doctype html><meta charset='utf-8'><title>polled</title>"
        "<h1 id='polled'>按请求打开的插件</h1>"
    ).encode("utf-8")

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(self.BODY)))
        self.end_headers()
        self.wfile.write(self.BODY)

    def log_message(self, *args):
        pass


def daemon_opens_a_plugin_window(program, source_dir):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        with harness(program, "plugin-poll", source_dir) as h:
            s = h.launch()
            s.switch_to_label("entry")
            daemon_port = h.ports["ZOVA_AGENT_DAEMON_PORT"]

            def daemon_up():
                with urllib.request.urlopen(f"http://127.0.0.1:{daemon_port}/health", timeout=2) as r:
                    return r.status == 200

            wait_until(daemon_up, 60, "the stand-in daemon")
            port = server.server_address[1]
            items = [
                {"name": "skipped", "port": 0},
                {"name": "", "port": port},
                {"name": "polled", "port": port},
            ]
            request = urllib.request.Request(
                f"http://127.0.0.1:{daemon_port}/webui-plugin/open-window/request",
                data=json.dumps(items).encode("utf-8"),
                headers={"Content-Type": "application/json"},
                method="POST",
            )
            with urllib.request.urlopen(request, timeout=10) as r:
                check(r.status == 200, "the request was not queued")
            window = wait_until(lambda: plugin_window(h, "polled"), 30, "the requested window")
            check(window[1:3] == PLUGIN_WINDOW_SIZE, f"requested window size {window}")
            switch_to_page_at(s, port)
            s.find("#polled")
            check(plugin_window(h, "skipped") is None, "a request with port 0 opened a window")
            check(plugin_window(h, "") is None, "a request without a name opened a window")
    finally:
        server.shutdown()
        server.server_close()


TESTS = {
    "plugin_from_folder_runs_in_its_window_and_stops": plugin_from_folder_runs_in_its_window_and_stops,
    "daemon_opens_a_plugin_window": daemon_opens_a_plugin_window,
    "plugin_killed_from_outside_starts_again_from_the_page": plugin_killed_from_outside_starts_again_from_the_page,
    "uninstall_is_confirmed_in_the_programs_own_box": uninstall_is_confirmed_in_the_programs_own_box,
    "uninstall_question_holds_no_other_window": uninstall_question_holds_no_other_window,
}

if __name__ == "__main__":
    ruzo_e2e.main(TESTS)
