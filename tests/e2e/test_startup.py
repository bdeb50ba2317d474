"""End-to-end tests of start-up, the page bridge and the exit paths.

Each test is its own CTest test: `test_startup.py --program BINARY <name>`.
"""

import http.server
import json
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ruzo_e2e  # noqa: E402
from ruzo_e2e import Harness, HarnessError, wait_until  # noqa: E402

ENTRY_SIZE = (520, 880)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def entry_window_opens_centred(program, source_dir):
    with Harness(program, "entry", source_dir) as h:
        s = h.launch()
        s.switch_to_label("entry")
        s.find('[data-testid="screen-entry"]')
        geometry = s.execute_async(
            """
            const done = arguments[0];
            const w = window.__RUZO__.window;
            Promise.all([w.innerSize(), w.innerPosition(), w.scaleFactor(), w.isVisible(), w.isFocused()])
              .then(([size, pos, scale, visible, focused]) => done({size, pos, scale, visible, focused}),
                    (e) => done({error: String(e)}));
            """
        )
        check("error" not in geometry, f"window queries failed: {geometry}")
        scale = geometry["scale"]
        size = (geometry["size"]["width"] / scale, geometry["size"]["height"] / scale)
        check(size == ENTRY_SIZE, f"entry is {size}, expected {ENTRY_SIZE}")
        check(geometry["visible"], "entry is not visible")
        # Centred on the screen (Xvfb runs no window manager: no decorations).
        expected = ((h.SCREEN[0] - ENTRY_SIZE[0]) // 2, (h.SCREEN[1] - ENTRY_SIZE[1]) // 2)
        pos = (geometry["pos"]["x"], geometry["pos"]["y"])
        check(
            abs(pos[0] - expected[0]) <= 2 and abs(pos[1] - expected[1]) <= 2,
            f"entry at {pos}, expected about {expected}",
        )
        # The window system's own view: the title and the size of the X window.
        windows = wait_until(
            lambda: [w for w in h.x_windows() if w[0] == "Zavad"], 10, "an X window titled Zavad"
        )
        check(
            any((w[1], w[2]) == ENTRY_SIZE for w in windows),
            f"no 520x880 X window titled Zavad: {windows}",
        )


def invoke_resolves_with_the_record(program, source_dir):
    with Harness(program, "invoke", source_dir) as h:
        s = h.launch()
        s.switch_to_label("entry")
        answer = s.invoke("get_agent_setup_config")
        check(answer["ok"], f"get_agent_setup_config rejected: {answer}")
        record = answer["value"]
        for key in (
            "setup_completed",
            "agent_mode",
            "llm_base_url",
            "llm_api_key",
            "llm_model",
            "llm_vision",
            "codex_bin",
            "codex_model",
            "codex_timeout_sec",
        ):
            check(key in record, f"record lacks {key}: {record}")
        check(record["agent_mode"] == "dsh", f"agent_mode: {record['agent_mode']!r}")
        check(record["llm_vision"] is True, "llm_vision is not true")
        launched = s.invoke("is_companion_launched_cmd")
        check(launched == {"ok": True, "value": False}, f"is_companion_launched_cmd: {launched}")


def unknown_command_rejects(program, source_dir):
    with Harness(program, "unknown", source_dir) as h:
        s = h.launch()
        s.switch_to_label("entry")
        for name in ("x", "Get_agent_setup_config", "get_agent_setup_config "):
            answer = s.invoke(name)
            check(answer == {"ok": False, "error": f"Command {name} not found"}, f"{name!r}: {answer}")


CLOSE_OWN_WINDOW = """
    const done = arguments[0];
    window.__RUZO__.window.close().then(() => done({ok: true}), (e) => done({ok: false, error: String(e)}));
"""


def toast_page_cannot_close_its_window(program, source_dir):
    with Harness(program, "acl", source_dir) as h:
        s = h.launch()
        entry = s.switch_to_label("entry")
        # A toast closes itself after about seven seconds: when it is gone
        # before the check ran, open the next one.
        for attempt in range(1, 4):
            s.switch_to_window(entry)
            opened = s.invoke("show_task_toast", {"title": "t", "body": "b", "ok": True})
            check(opened["ok"], f"show_task_toast failed: {opened}")
            label = f"task-toast-{attempt}"
            try:
                s.switch_to_label(label, timeout=20)
                answer = s.execute_async(CLOSE_OWN_WINDOW)
                alive = s.execute("return !!window.__RUZO__;")
            except (ruzo_e2e.WebDriverError, HarnessError) as e:
                ruzo_e2e.log(f"{label} went away before the check ({e}); next toast")
                continue
            check(
                answer == {"ok": False, "error": "Command window:close not allowed by ACL"},
                f"{label}: window.close answered {answer}",
            )
            check(alive, f"{label} lost its page API")
            return
        raise AssertionError("no toast stayed long enough to be checked")


class OutsidePage(http.server.BaseHTTPRequestHandler):
    BODY = b"<!doctype html><title>outside</title><p id='outside'>outside</p>"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(self.BODY)))
        self.end_headers()
        self.wfile.write(self.BODY)

    def log_message(self, *args):
        pass


def outside_iframe_is_refused(program, source_dir):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), OutsidePage)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        with Harness(program, "iframe", source_dir) as h:
            s = h.launch()
            s.switch_to_label("entry")
            url = f"http://127.0.0.1:{server.server_address[1]}/outside.html"
            s.execute(
                """
                const f = document.createElement('iframe');
                f.id = 'outside-frame'; f.src = arguments[0];
                document.body.appendChild(f);
                """,
                url,
            )
            frame = s.find("#outside-frame")
            s.switch_to_frame(frame)
            s.find("#outside")
            result = s.execute_async(
                """
                const done = arguments[0];
                const api = typeof window.__RUZO__;
                fetch('ruzo-ipc://localhost/get_agent_setup_config', {method: 'POST', body: '{}'})
                  .then(async (r) => done({api, status: r.status, body: await r.text()}),
                        (e) => done({api, error: String(e)}));
                """
            )
            check(result["api"] == "undefined", f"the outside frame sees __RUZO__: {result}")
            check(result.get("status") != 200, f"the outside frame's call was answered: {result}")
            if "status" in result:
                check(
                    result["body"] == "Command get_agent_setup_config not allowed by ACL",
                    f"unexpected refusal: {result}",
                )
            s.switch_to_parent_frame()
            check(s.execute("return window.__RUZO__.label;") == "entry", "lost the entry page")
    finally:
        server.shutdown()
        server.server_close()


def local_storage_survives_a_restart(program, source_dir):
    with Harness(program, "storage", source_dir) as h:
        s = h.launch()
        s.switch_to_label("entry")
        s.execute("localStorage.setItem('ruzo-e2e', 'kept across runs'); return true;")
        s.fire_and_forget("app_exit")
        status = h.wait_for_exit(60)
        check(status == 0, f"first run ended with {status}")
        s.delete()
        h.sessions.clear()

        s = h.launch()
        s.switch_to_label("entry")
        value = wait_until(
            lambda: s.execute("return localStorage.getItem('ruzo-e2e');"), 10, "the stored value"
        )
        check(value == "kept across runs", f"second run read {value!r}")


def app_exit_ends_with_status_zero(program, source_dir):
    with Harness(program, "exit", source_dir) as h:
        s = h.launch()
        s.switch_to_label("entry")
        # Setup starts the services (the stand-in package): wait for a child.
        wait_until(
            lambda: any("zova_mcp" in cmdline for _, cmdline in h.program_processes()),
            30,
            "a service child to start",
        )
        s.fire_and_forget("app_exit")
        status = h.wait_for_exit(60)
        check(status == 0, f"app_exit ended the program with status {status}\n{h.program_stderr()}")
        # The services were stopped on the way out: nothing of ours is left.
        wait_until(lambda: not h.program_processes(), 15, "the service children to be gone")


def broken_context_ends_with_101(program, source_dir):
    with Harness(program, "context", source_dir) as h:
        status, err = h.run_direct({"RUZO_TEST_BREAK_CONTEXT": "1"}, timeout=60)
        check(status == 101, f"status {status}, stderr:\n{err}")
        lines = [line for line in err.splitlines() if "application context" in line]
        check(len(lines) == 1, f"expected one line about the context, got: {err!r}")
        check(not h.x_windows() or all(w[0] != "Zavad" for w in h.x_windows()), "a window appeared")


def wait_for_entry_and_services(h):
    wait_until(lambda: any(w[0] == "Zavad" for w in h.x_windows()), 60, "the entry window")
    wait_until(
        lambda: any("zova_mcp" in cmdline for _, cmdline in h.program_processes()),
        30,
        "a service child to start",
    )


def exit_signals_end_normally(program, source_dir):
    with Harness(program, "signals", source_dir) as h:
        for sig in (signal.SIGTERM, signal.SIGINT):
            proc = h.start_direct()
            try:
                wait_for_entry_and_services(h)
                proc.send_signal(sig)
                status = proc.wait(timeout=60)
            finally:
                ruzo_e2e.stop_process(proc, "program")
            check(status == 0, f"{sig.name} ended the program with {status}\n{h.program_stderr()}")
            wait_until(lambda: not h.program_processes(), 15, "the service children to be gone")


def failing_service_start_keeps_the_program_up(program, source_dir):
    with Harness(program, "nostart", source_dir) as h:
        script = os.path.join(h.root, "fake-script.json")
        with open(script, "w") as f:
            json.dump({"daemon": {"exit_at_start": 3}}, f)
        proc = h.start_direct({"ZOVA_FAKE_SCRIPT": script})
        try:
            wait_until(lambda: any(w[0] == "Zavad" for w in h.x_windows()), 60, "the entry window")
            log = wait_until(
                lambda: h.service_log() if "service start warning: " in h.service_log() else None,
                90,
                "the service start warning",
            )
            check(proc.poll() is None, f"the program ended: {proc.returncode}")
            line = next(l for l in log.splitlines() if l.startswith("service start warning: "))
            check(len(line) > len("service start warning: "), f"no error text: {line!r}")
            check(any(w[0] == "Zavad" for w in h.x_windows()), "the entry window went away")
            proc.send_signal(signal.SIGTERM)
            check(proc.wait(timeout=60) == 0, "SIGTERM did not end the program normally")
        finally:
            ruzo_e2e.stop_process(proc, "program")


def process_start_epoch(pid):
    """When the process started, in seconds on the wall clock."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    booted = time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)
    return booted + int(fields[19]) / os.sysconf("SC_CLK_TCK")


PAGE_LOADED_EPOCH_MS = """
    const nav = performance.getEntriesByType('navigation')[0];
    return nav && nav.loadEventEnd > 0 ? performance.timeOrigin + nav.loadEventEnd : null;
"""


def services_start_once_the_entry_page_loaded(program, source_dir):
    # The services' interpreters would compete with the entry's web process
    # for the processor: they start only after its page has loaded.
    with Harness(program, "afterload", source_dir) as h:
        s = h.launch()
        s.switch_to_label("entry")
        s.find('[data-testid="screen-entry"]')
        loaded_ms = wait_until(lambda: s.execute(PAGE_LOADED_EPOCH_MS), 60, "the entry page's load")

        def both_services():
            found = h.program_processes()
            names = ("zova_mcp.daemon", "zova_mcp.voice.tts_proxy")
            return found if all(any(n in c for _, c in found) for n in names) else None

        services = [(pid, c) for pid, c in wait_until(both_services, 90, "both services") if "zova_mcp" in c]
        first_pid, first = min(services, key=lambda p: process_start_epoch(p[0]))
        started_ms = process_start_epoch(first_pid) * 1000
        check(
            started_ms >= loaded_ms,
            f"{first!r} started {loaded_ms - started_ms:.0f} ms before the entry page had loaded",
        )


def missing_mcp_folder_stops_before_any_window(program, source_dir):
    with Harness(program, "nomcp", source_dir) as h:
        missing = os.path.join(h.root, "no-such-mcp-server")
        status, err = h.run_direct({"ZOVA_AGENT_MCP_DIR": missing}, timeout=60)
        check(status not in (0, 101), f"status {status}, stderr:\n{err}")
        panics = [l for l in h.service_log().splitlines() if l.startswith("panic: ")]
        check(len(panics) == 1, f"service log: {h.service_log()!r}")
        check('failed to init ServiceManager: "' in panics[0], f"panic line: {panics[0]!r}")
        check(not any(w[0] == "Zavad" for w in h.x_windows()), "a window appeared")
        check(not h.program_processes(), "a service child was started")


def no_display_says_so_in_one_line(program, source_dir):
    """Started where no X display opens, the program says so in one line and
    ends with status 1: no report of where in its source it stopped."""
    with Harness(program, "nodisplay", source_dir) as h:
        status, err = h.run_direct({"DISPLAY": ""}, timeout=60)
        check(status == 1, f"status {status}, stderr:\n{err}")
        lines = [l for l in err.splitlines() if "X display" in l or "DISPLAY is" in l]
        check(
            lines
            == [
                "[ruzo-vuzuz] needs an X display and could not open one: DISPLAY is not set; "
                "exit status 1"
            ],
            f"expected one line about the display, got: {err!r}",
        )
        check("panic" not in err and ".cpp:" not in err, f"a fault's report: {err!r}")
        check(not h.program_processes(), "a service child was started")


# One look at the tray menu runs a handful of gdbus calls, each a process
# of its own: on a loaded machine a single look can take longer than the
# program needs to change the menu, so the wait allows several looks.
TRAY_WAIT_S = 60

TRAY_ITEMS = [
    ("进入界面", False),
    ("打开设置", False),
    ("显示助手", False),
    ("", True),
    ("重启服务", False),
    ("", True),
    ("退出", False),
]


def close_until_hidden(h, s, window, label):
    """Sends the window system's close request until `label` is hidden. The
    companion's page raises its window once at start when the session is
    launched; a close that lands before that raise is undone by it, so the
    request is sent again (a close request only hides the companion)."""
    for attempt in range(3):
        h.x_close(window)
        try:
            wait_until(lambda: is_visible(s, label) is False, 5, f"{label} to be hidden")
            return
        except HarnessError:
            if attempt == 2:
                raise


def tray_follows_the_session_and_quits(program, source_dir):
    with Harness(program, "tray", source_dir) as h:
        s = h.launch()
        s.switch_to_label("entry")

        def companion_item_enabled():
            items = [i for i in h.tray_menu() if i["visible"]]
            check(
                [(i["label"], i["separator"]) for i in items] == TRAY_ITEMS,
                f"tray items: {items}",
            )
            return next(i for i in items if i["label"] == "显示助手")["enabled"]

        check(companion_item_enabled() is False, "显示助手 is enabled before launch")
        # Before launch a click on the icon brings the entry window back.
        entry = wait_until(lambda: window_id(h, "Zavad", ENTRY_SIZE), 30, "the entry X window")
        h.x_close(entry)
        wait_until(lambda: is_visible(s, "entry") is False, 15, "entry to be hidden")
        h.tray_activate()
        wait_until(lambda: is_visible(s, "entry") is True, 15, "the icon to show entry")

        answer = s.invoke("finish_setup", {}, timeout=120)
        check(answer["ok"], f"finish_setup: {answer}")
        wait_until(companion_item_enabled, TRAY_WAIT_S, "显示助手 to be enabled after finish_setup")
        # After launch the same click shows the companion.
        companion = wait_until(lambda: window_id(h, "Zavad", (252, 308)), 30, "the companion X window")
        close_until_hidden(h, s, companion, "companion")
        h.tray_activate()
        wait_until(lambda: is_visible(s, "companion") is True, 15, "the icon to show the companion")
        s.switch_to_label("companion")
        answer = s.invoke("show_entry_window_cmd")
        check(answer["ok"], f"show_entry_window_cmd: {answer}")
        wait_until(lambda: not companion_item_enabled(), TRAY_WAIT_S, "显示助手 to be disabled again")

        h.tray_click("退出")
        status = h.wait_for_exit(60)
        check(status == 0, f"the tray's quit ended the program with {status}")
        wait_until(lambda: not h.program_processes(), 15, "the service children to be gone")


def window_id(h, name, size):
    found = [w[0] for w in h.x_windows(with_ids=True) if w[1] == name and (w[2], w[3]) == size]
    return found[0] if found else None


def is_visible(s, label):
    s.switch_to_label(label)
    return s.execute_async(
        "const done = arguments[0]; window.__RUZO__.window.isVisible().then(done, (e) => done(String(e)));"
    )


def close_requests_follow_the_policy(program, source_dir):
    with Harness(program, "close", source_dir) as h:
        s = h.launch()
        s.switch_to_label("entry")
        entry = wait_until(lambda: window_id(h, "Zavad", ENTRY_SIZE), 30, "the entry X window")

        # Before launch, closing entry only hides it.
        h.x_close(entry)
        wait_until(lambda: is_visible(s, "entry") is False, 15, "entry to be hidden")
        check(h.program_status() is None, "the program ended")

        # Any other window closes for good.
        h.tray_click("打开设置")
        settings = wait_until(lambda: window_id(h, "Zavad 设置", (760, 640)), 30, "the settings window")
        h.x_close(settings)
        wait_until(lambda: window_id(h, "Zavad 设置", (760, 640)) is None, 15, "settings to close")

        # The companion only hides, and after launch entry closes for good.
        s.switch_to_label("entry")
        answer = s.invoke("finish_setup", {}, timeout=120)
        check(answer["ok"], f"finish_setup: {answer}")
        companion = wait_until(lambda: window_id(h, "Zavad", (252, 308)), 30, "the companion X window")
        check(is_visible(s, "companion") is True, "the companion is not shown")
        close_until_hidden(h, s, companion, "companion")
        h.x_close(entry)
        wait_until(lambda: window_id(h, "Zavad", ENTRY_SIZE) is None, 15, "entry to close for good")

        s.switch_to_label("companion")
        s.fire_and_forget("app_exit")
        check(h.wait_for_exit(60) == 0, "app_exit did not end the program with status 0")


TESTS = {
    "close_requests_follow_the_policy": close_requests_follow_the_policy,
    "tray_follows_the_session_and_quits": tray_follows_the_session_and_quits,
    "missing_mcp_folder_stops_before_any_window": missing_mcp_folder_stops_before_any_window,
    "no_display_says_so_in_one_line": no_display_says_so_in_one_line,
    "exit_signals_end_normally": exit_signals_end_normally,
    "failing_service_start_keeps_the_program_up": failing_service_start_keeps_the_program_up,
    "entry_window_opens_centred": entry_window_opens_centred,
    "invoke_resolves_with_the_record": invoke_resolves_with_the_record,
    "unknown_command_rejects": unknown_command_rejects,
    "toast_page_cannot_close_its_window": toast_page_cannot_close_its_window,
    "outside_iframe_is_refused": outside_iframe_is_refused,
    "local_storage_survives_a_restart": local_storage_survives_a_restart,
    "app_exit_ends_with_status_zero": app_exit_ends_with_status_zero,
    "broken_context_ends_with_101": broken_context_ends_with_101,
    "services_start_once_the_entry_page_loaded": services_start_once_the_entry_page_loaded,
}

if __name__ == "__main__":
    try:
        ruzo_e2e.main(TESTS)
    except (AssertionError, HarnessError) as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
