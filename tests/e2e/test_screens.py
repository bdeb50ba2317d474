"""End-to-end tests of the entry screen, the macro-flow toolbar and the log
viewer, driven by clicks and typing in the real windows.

Each test is its own CTest test: `test_screens.py --program BINARY <name>`.
Set RUZO_E2E_SHOTS to a folder to keep screenshots of the screens.
"""

import base64
import json
import os
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ruzo_e2e  # noqa: E402
from ruzo_e2e import Harness, wait_until  # noqa: E402
from test_companion import harness_with_socket, ok, recorded  # noqa: E402
from test_windows import COMPANION_SIZE, check, geometry, near  # noqa: E402

CODEX_RECORD = {
    "setup_completed": False,
    "agent_mode": "codex",
    "llm_base_url": "https://api.deepseek.com/v1",
    "llm_api_key": "",
    "llm_model": "deepseek-v4-flash",
    "llm_vision": True,
    "codex_bin": "",
    "codex_model": "",
    "codex_timeout_sec": 1800,
}


def shot(session, name):
    """Keeps a screenshot of the current window when RUZO_E2E_SHOTS names a folder."""
    folder = os.environ.get("RUZO_E2E_SHOTS")
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    # Two animation frames: the last change has been painted.
    session.execute_async("const done = arguments[0];"
                          "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
    data = session._cmd("GET", "/screenshot")
    with open(os.path.join(folder, name + ".png"), "wb") as f:
        f.write(base64.b64decode(data))


def text_of(session, css):
    return session.execute("const el = document.querySelector(arguments[0]); return el ? el.textContent : null;", css)


def wait_text(session, css, expected, timeout, what):
    return wait_until(lambda: text_of(session, css) == expected, timeout, what)


def click(session, css):
    session.click(session.find(css))


def type_into(session, css, text):
    element = session.find(css)
    session.execute("document.querySelector(arguments[0]).value = '';", css)
    session.send_keys(element, text)


def config_json(h):
    with open(os.path.join(h.agent_home, "config.json"), encoding="utf-8") as f:
        return json.load(f)


def entry_screen_leads_to_the_companion(program, source_dir):
    h = Harness(program, "entry", source_dir)
    script = os.path.join(h.root, "script.json")
    with open(script, "w") as f:
        # A slow daemon start, so the page sees the services still coming up.
        json.dump({"daemon": {"start_delay_ms": 4000}}, f)
    h.extra_env["ZOVA_FAKE_SCRIPT"] = script
    with h:
        s = h.launch()
        s.switch_to_label("entry")
        start = '[data-testid="entry-start"]'
        s.find(start)
        check(text_of(s, start) == "服务启动中…", f"start button reads {text_of(s, start)!r} before the daemon is up")
        check(s.execute("return document.querySelector(arguments[0]).disabled;", start), "start enabled too early")
        shot(s, "entry-starting")
        wait_text(s, start, "开始使用", 90, "the start button to read 开始使用")
        shot(s, "entry-dsh")

        click(s, '[data-testid="entry-card-codex"]')
        type_into(s, '[data-testid="codex-bin"]', "/opt/codex/bin/codex")
        type_into(s, '[data-testid="codex-model"]', "gpt-5-codex")
        type_into(s, '[data-testid="codex-timeout"]', "900")
        shot(s, "entry-codex")
        click(s, start)

        def launched():
            answer = s.invoke("is_companion_launched_cmd")
            return answer.get("ok") and answer.get("value") is True

        wait_until(launched, 120, "the companion session to launch")
        wait_until(lambda: geometry(s)["visible"] is False, 10, "the entry window to hide")
        doc = config_json(h)
        check(doc.get("agent", {}).get("mode") == "codex", f"agent section {doc.get('agent')}")
        check(doc.get("codex") == {"bin": "/opt/codex/bin/codex", "model": "gpt-5-codex", "timeout_sec": 900},
              f"codex section {doc.get('codex')}")
        check(doc.get("llm", {}).get("vision") is True, f"llm section {doc.get('llm')}")

        s.switch_to_label("companion")
        expected = (h.SCREEN[0] - COMPANION_SIZE[0] - 12, h.SCREEN[1] - COMPANION_SIZE[1] - 16)
        wait_until(
            lambda: geometry(s)["visible"] and near(geometry(s)["x"], expected[0])
            and near(geometry(s)["y"], expected[1]),
            20, f"the companion shown at {expected}",
        )
        shot(s, "companion")


def setup_codex(h, s):
    """Saves a Codex setup record and launches the companion (no harness window)."""
    s.switch_to_label("entry")
    ok(s.invoke("save_agent_setup_config", {"config": CODEX_RECORD}, timeout=120), "save_agent_setup_config")
    ok(s.invoke("finish_setup", {"agentMode": "codex"}, timeout=120), "finish_setup")


def toolbar_records_a_flow(program, source_dir):
    h = harness_with_socket(program, "mkflow", source_dir)
    record = os.path.join(h.root, "daemon-record.jsonl")
    h.extra_env["ZOVA_FAKE_RECORD"] = record
    # Only the toolbar's stop ends this recording.
    h.extra_env["ZOVA_FAKE_MKFLOW_RECORD_S"] = "0"
    with h:
        s = h.launch()
        setup_codex(h, s)
        s.switch_to_label("companion")
        picker = '[data-testid="mkflow-picker"]'
        wait_until(lambda: s.execute("return document.querySelector(arguments[0])?.disabled === false;", picker),
                   60, "the flow lists to load")
        check(s.execute("return document.querySelector(arguments[0]).title;", picker)
              == "选择 mkflow：早间例行（合集 2条）", "the first collection is not selected")
        # The companion's pill shows the hint only while a task runs; the
        # toolbar keeps the status it handed on.
        status_of = 'return document.querySelector(\'[data-testid="mkflow-toolbar"]\').dataset.status;'
        click(s, '[data-testid="mkflow-record"]')
        wait_until(lambda: s.execute(status_of) == "正在录制轨迹（trace，连续回放）…", 30, "the recording status")
        shot(s, "companion-recording")
        click(s, '[data-testid="mkflow-record"]')

        def finished():
            text = s.execute(status_of) or ""
            return text if text.startswith("录制完成：") else None

        status = wait_until(finished, 30, "the end-of-recording status")
        starts = [r for r in recorded(record)
                  if r.get("event") == "request" and r.get("path") == "/mkflow/record/start"]
        check(len(starts) == 1, f"record starts {starts}")
        name = starts[0]["body"]["name"]
        check(status == "录制完成：" + name, f"status {status!r} for {name!r}")
        check(starts[0]["body"]["mode"] == "trace" and name.startswith("trace_") and len(name) == 20,
              f"record start body {starts[0]['body']}")
        wait_until(lambda: s.execute("return document.querySelector(arguments[0]).title;", picker)
                   .startswith("选择 mkflow：" + name), 10, "the new flow to be selected")
        shot(s, "companion-recorded")
        click(s, picker)
        s.find('[data-testid="mkflow-menu"]')
        shot(s, "companion-menu")


WORKSPACE_FILE = "notes/todo.md"
WORKSPACE_TEXT = "# 待办\n- 整理桌面 <b>不是标记</b>\n"


def log_viewer_lists_the_agent_log_and_opens_a_workspace_file(program, source_dir):
    h = harness_with_socket(program, "logs", source_dir)
    workspace = os.path.join(h.home, "project")
    os.makedirs(os.path.join(workspace, "notes"))
    with open(os.path.join(workspace, WORKSPACE_FILE), "w", encoding="utf-8") as f:
        f.write(WORKSPACE_TEXT)
    with h:
        s = h.launch()
        s.switch_to_label("entry")
        ok(s.invoke("set_cursor_workspace", {"workspace": workspace}), "set_cursor_workspace")
        wait_until(lambda: ok(s.invoke("companion_socket_status"), "companion_socket_status") is True,
                   90, "the companion socket session")
        ok(s.invoke("companion_send_message", {"text": f"读取 {WORKSPACE_FILE}（第 1 行）", "imagePaths": []},
                    timeout=120), "companion_send_message")
        ok(s.invoke("show_log_viewer_window_cmd"), "show_log_viewer_window_cmd")
        s.switch_to_label("log-viewer")

        entries = '[data-testid="log-viewer-entry"]'

        def the_entry():
            return s.execute(
                """
                const items = [...document.querySelectorAll(arguments[0])];
                const i = items.findIndex((el) => el.textContent.includes(arguments[1]));
                return i >= 0 ? i + 1 : 0;
                """,
                entries, "读取 " + WORKSPACE_FILE,
            )

        position = wait_until(the_entry, 30, "the chat's entry in the agent log")
        wait_until(lambda: s.execute("return !!document.querySelector('[data-testid=\"log-viewer-tree-folder\"]');"),
                   10, "the workspace tree")
        click(s, f"{entries}:nth-of-type({position})")
        wait_text(s, '[data-testid="log-viewer-content-title"]', WORKSPACE_FILE, 10, "the file's title")
        check(text_of(s, '[data-testid="log-viewer-content"]') == WORKSPACE_TEXT,
              f"content {text_of(s, '[data-testid=log-viewer-content]')!r}")
        check(s.execute("return document.querySelector('[data-testid=\"log-viewer-content\"] b') === null;"),
              "file text became markup")
        shot(s, "log-viewer")


# What the log viewer's agent-log pane shows: the count, the drawn rows' texts
# and whether each lies wholly inside the pane and the window, the pane's
# scroll state.
AGENT_LOG_PANE = """
    const pane = document.querySelector('[data-testid="log-viewer-entries"]');
    const box = pane.getBoundingClientRect();
    const rows = [...pane.querySelectorAll('[data-testid="log-viewer-entry"]')].map((row) => {
      const r = row.getBoundingClientRect();
      return {text: row.textContent, top: r.top, bottom: r.bottom,
              seen: r.bottom > box.top && r.top < box.bottom,
              inside: r.left >= box.left && r.right <= box.right && r.left >= 0
                      && r.right <= innerWidth};
    });
    return {count: document.querySelector('[data-testid="log-viewer-count"]').textContent,
            rows, top: box.top, bottom: box.bottom, inWindow: box.bottom <= innerHeight,
            atEnd: pane.scrollHeight - pane.scrollTop - pane.clientHeight <= 2,
            scrollTop: pane.scrollTop};
"""


def log_viewer_draws_the_rows_in_view_of_a_long_log(program, source_dir):
    """A long agent log (400 progress pushes; the viewer keeps the newest
    300) is drawn as the rows in view and a margin: at the end, the newest
    entry is the last row seen and lies inside the pane; scrolled to the top,
    the oldest kept entry is the first row seen; the page never holds all
    300 rows at once."""
    h = harness_with_socket(program, "logs-long", source_dir)
    with h:
        s = h.launch()
        s.switch_to_label("entry")
        wait_until(lambda: ok(s.invoke("companion_socket_status"), "companion_socket_status") is True,
                   90, "the companion socket session")
        ok(s.invoke("show_log_viewer_window_cmd"), "show_log_viewer_window_cmd")
        s.switch_to_label("log-viewer")
        s.find('[data-testid="log-viewer-entries"]')

        daemon = h.ports["ZOVA_AGENT_DAEMON_PORT"]
        request = urllib.request.Request(
            f"http://127.0.0.1:{daemon}/__companion/burst",
            data=json.dumps({"count": 400, "size": 0, "kind": "progress"}).encode(),
            headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(request, timeout=30) as r:
            started = json.loads(r.read())
        check(started == {"ok": True}, f"the pushes did not start: {started}")

        def seen_rows():
            pane = s.execute(AGENT_LOG_PANE)
            return pane, [row for row in pane["rows"] if row["seen"]]

        def at_the_end():
            pane, seen = seen_rows()
            done = pane["count"] == "300 条" and seen and "第 399 步" in seen[-1]["text"] and pane["atEnd"]
            return (pane, seen) if done else None

        pane, seen = wait_until(at_the_end, 60, "the newest entry at the end of the agent log")
        check(0 < len(pane["rows"]) < 300, f"{len(pane['rows'])} rows drawn of 300")
        check(pane["inWindow"], "the agent-log pane reaches past the window")
        check(all(row["inside"] for row in pane["rows"]), "a row is wider than the pane")
        check(seen[-1]["bottom"] <= pane["bottom"] + 1, f"the newest row ends below the pane: {seen[-1]}")
        shot(s, "log-viewer-long-end")

        s.execute("const pane = document.querySelector('[data-testid=\"log-viewer-entries\"]');"
                  "pane.scrollTop = 0; pane.dispatchEvent(new Event('scroll'));")

        def at_the_top():
            pane, seen = seen_rows()
            done = seen and "第 100 步" in seen[0]["text"] and pane["scrollTop"] == 0
            return (pane, seen) if done else None

        pane, seen = wait_until(at_the_top, 30, "the oldest kept entry at the top of the agent log")
        check(0 < len(pane["rows"]) < 300, f"{len(pane['rows'])} rows drawn of 300 at the top")
        check(seen[0]["top"] >= pane["top"] - 1, f"the oldest row starts above the pane: {seen[0]}")
        texts = [row["text"] for row in seen]
        check(all(f"第 {100 + i} 步" in text for i, text in enumerate(texts)),
              f"the rows seen at the top are not the oldest in order: {texts[:5]}")
        shot(s, "log-viewer-long-top")


if __name__ == "__main__":
    sys.exit(ruzo_e2e.main({
        "entry_screen_leads_to_the_companion": entry_screen_leads_to_the_companion,
        "toolbar_records_a_flow": toolbar_records_a_flow,
        "log_viewer_lists_the_agent_log_and_opens_a_workspace_file":
            log_viewer_lists_the_agent_log_and_opens_a_workspace_file,
        "log_viewer_draws_the_rows_in_view_of_a_long_log": log_viewer_draws_the_rows_in_view_of_a_long_log,
    }))
