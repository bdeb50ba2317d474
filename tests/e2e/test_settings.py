"""End-to-end tests of the settings window: the service status against the
stand-in services, the engine save, the IM form across timed reloads, the
WebUI plug-in tab and its phone-connection frame.

Each test is its own CTest test: `test_settings.py --program BINARY <name>`.
Screenshots of each tab are written to the run folder and, when
RUZO_E2E_SHOTS names a folder, copied there to be looked at.
"""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ruzo_e2e  # noqa: E402
from ruzo_e2e import Harness, by_test_id, wait_until  # noqa: E402
from ruzo_e2e import text_of_test_id as text_of  # noqa: E402

RELOAD_INTERVAL_S = 5.0
SETTINGS_TITLE = "Zavad 设置"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def screenshot(h, s, name, ready_test_id=None):
    """Saves the window's picture once the given part is shown and its images
    are loaded."""
    if ready_test_id is not None:
        by_test_id(s, ready_test_id)
    s.execute_async(
        """
        const done = arguments[0];
        Promise.all([...document.images].map((img) => img.complete ? null
          : new Promise((r) => { img.onload = img.onerror = r; }))).then(() => done(true));
        """
    )
    s.screenshot(os.path.join(h.run_dir, name))


def recorded(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def open_settings(h):
    """Opens the settings window from the tray and switches the session to it."""
    s = h.launch()
    s.switch_to_label("entry")
    h.tray_click("打开设置")
    s.switch_to_label("settings")
    s.find('[data-testid="screen-settings"]')
    return s


def status_rows(s):
    return s.execute(
        """
        return [...document.querySelectorAll('[data-testid="status-row"]')].map((row) => ({
          label: row.querySelector('.status-label').textContent,
          badge: row.querySelector('.badge') ? row.querySelector('.badge').className : null,
          value: row.lastElementChild.textContent,
        }));
        """
    )


def type_into(s, test_id, text):
    """Types into a field key by key, as a user does, replacing what it holds
    (selected first, so the first key replaces the old text at once)."""
    by_test_id(s, test_id)
    s.execute(
        "const input = document.querySelector(arguments[0]); input.focus(); input.select();",
        f'[data-testid="{test_id}"]',
    )
    keys = []
    for ch in text:
        keys += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
    s._cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": keys}]})


def paste_into(s, test_id, text):
    """Puts a whole text into a field at once, as a paste does."""
    s.execute(
        """
        const input = document.querySelector(arguments[0]);
        input.value = arguments[1];
        input.dispatchEvent(new Event('input', {bubbles: true}));
        """,
        f'[data-testid="{test_id}"]',
        text,
    )


# The status colours of the settings screen: green for a success, red for a failure.
OK_COLOUR = "rgb(21, 128, 61)"
ERR_COLOUR = "rgb(198, 40, 40)"


def colour_of(s, test_id):
    """The text colour the user sees on the element, or None when it is not shown."""
    return s.execute(
        "const e = document.querySelector(arguments[0]); return e ? getComputedStyle(e).color : null;",
        f'[data-testid="{test_id}"]',
    )


def alert_text(s):
    try:
        return s._cmd("GET", "/alert/text")
    except ruzo_e2e.WebDriverError:
        return None


def health_requests(record, service):
    return sum(
        1
        for r in recorded(record)
        if r.get("event") == "request" and r.get("service") == service and r.get("path") == "/health"
    )


def status_turns_healthy_and_engine_saves(program, source_dir):
    h = Harness(program, "settings", source_dir)
    record = os.path.join(h.root, "record.jsonl")
    h.extra_env["ZOVA_FAKE_RECORD"] = record
    with h:
        s = open_settings(h)
        check("加载中…" in (text_of(s, "service-status-card") or "") or status_rows(s),
              "the status card shows neither its rows nor 加载中…")

        def healthy():
            rows = status_rows(s)
            if len(rows) != 5:
                return None
            badges = {r["label"]: r["badge"] for r in rows}
            wanted = ["Edge TTS Proxy", "后台 Daemon", "Socket Bridge", "内置元搜索 (SearXNG 兼容)"]
            return rows if all(badges.get(label) == "badge ok" for label in wanted) else None

        rows = wait_until(healthy, 120, "the service status to turn healthy")
        values = {r["label"]: r["value"] for r in rows}
        check(values["后台 Daemon"] == "运行中", f"rows {rows}")
        check(values["Socket Bridge"] == f"127.0.0.1:{h.socket_port}", f"rows {rows}")
        check(values["Python"] != "", f"rows {rows}")
        screenshot(h, s, "settings-api.png", "service-status-card")

        # Codex with a timeout of 900 s; the save restarts the services,
        # reloads and then alerts the confirmation.
        s.click(by_test_id(s, "engine-card-codex"))
        type_into(s, "codex-timeout", "900")
        type_into(s, "codex-model", "gpt-5-codex")
        s.click(by_test_id(s, "engine-save"))
        # The notice is the settings page's own box, headed with the
        # window's title, with one "确定"; no box of the engine stands. The
        # save ends once Enter has answered it.
        saved = "Codex 配置已保存；任务将使用 Codex 当前登录态并自动连接Zavad MCP"
        box = wait_until(lambda: ruzo_e2e.page_box(s), 180, "the save's notice")
        ruzo_e2e.check_page_box(box, SETTINGS_TITLE, saved, ["确定"])
        check(alert_text(s) is None, f"the engine's alert stands: {alert_text(s)!r}")
        check(text_of(s, "engine-save") == "保存中…", "the save ended before the notice was answered")
        s.save_screenshot("settings-engine-saved-notice-page")
        h.screen_shot("settings-engine-saved-notice")
        s.press_key("\ue007")
        wait_until(lambda: ruzo_e2e.page_box(s) is None, 30, "the notice to close")
        with open(os.path.join(h.agent_home, "config.json"), encoding="utf-8") as f:
            doc = json.load(f)
        check(doc["agent"]["mode"] == "codex", f"config {doc}")
        check(doc["codex"]["timeout_sec"] == 900 and doc["codex"]["model"] == "gpt-5-codex", f"config {doc}")
        check(doc["setup"]["completed"] is False and doc["llm"]["vision"] is True, f"config {doc}")
        check(text_of(s, "settings-error") is None, f"error line {text_of(s, 'settings-error')!r}")
        wait_until(lambda: text_of(s, "engine-save") == "保存配置", 30, "the save to end")
        s.execute("document.querySelector('[data-testid=\"settings-engine-card\"]').scrollIntoView();")
        screenshot(h, s, "settings-api-codex.png", "codex-fields")


def im_text_survives_reloads(program, source_dir):
    h = Harness(program, "settings-im", source_dir)
    record = os.path.join(h.root, "record.jsonl")
    h.extra_env["ZOVA_FAKE_RECORD"] = record
    with h:
        s = open_settings(h)
        s.click(by_test_id(s, "settings-tab-im"))
        type_into(s, "im-telegram-token", "123456:typed-not-saved")
        paste_into(s, "im-telegram-chat-ids", "42, -100")
        s.click(by_test_id(s, "im-enabled"))

        # Two timed reloads later the typed values are still there.
        started = time.monotonic()
        before = health_requests(record, "tts")
        wait_until(
            lambda: time.monotonic() - started > 2 * RELOAD_INTERVAL_S + 1
            and health_requests(record, "tts") >= before + 2,
            60,
            "two timed reloads",
            interval=0.5,
        )
        token = s.execute("return document.querySelector('[data-testid=\"im-telegram-token\"]').value;")
        check(token == "123456:typed-not-saved", f"the typed token was replaced by a reload: {token!r}")
        check(s.execute("return document.querySelector('[data-testid=\"im-telegram-token\"]').type;")
              == "password", "the token is not in a password field")
        check(s.execute("return document.querySelector('[data-testid=\"im-telegram-chat-ids\"]').value;")
              == "42, -100", "the chat ids are not shown as typed")
        check("已启用" in (text_of(s, "im-tab-telegram") or ""), "the enabled badge is missing")
        check(text_of(s, "im-unsaved") == "未保存", "no unsaved-edit marker beside the save")
        check(s.execute("return document.querySelector('[data-testid=\"im-telegram-token\"]')"
                        ".getAttribute('autocomplete');") == "new-password", "the token field may be filled in")

        # The direct check reaches the stand-in daemon with this platform only.
        s.click(by_test_id(s, "im-check"))
        status = wait_until(lambda: text_of(s, "im-status"), 30, "the check's answer")
        check(status == "✅ Telegram 接入验证通过（stand-in）", f"check status {status!r}")
        check(colour_of(s, "im-status") == OK_COLOUR, f"check status colour {colour_of(s, 'im-status')}")
        checks = [r for r in recorded(record) if r.get("event") == "request"
                  and r.get("path", "").startswith("/im/test/")]
        check([c["path"] for c in checks] == ["/im/test/telegram"], f"checks {checks}")
        check(checks[0]["body"] == {"enabled": True, "token": "123456:typed-not-saved",
                                    "allowed_chat_ids": [42, -100]}, f"check body {checks[0]['body']}")
        s.execute("document.querySelector('[data-testid=\"im-status\"]').scrollIntoView({block: 'end'});")
        screenshot(h, s, "settings-im.png", "im-status")

        # Saved: the file holds it, and the form is loaded again.
        s.click(by_test_id(s, "im-save"))
        wait_until(lambda: text_of(s, "im-status") == "IM 配置已保存，重新启动Zavad后生效", 30, "the save")
        # A save that went through reads as a success and leaves nothing unsaved.
        check(colour_of(s, "im-status") == OK_COLOUR, f"save status colour {colour_of(s, 'im-status')}")
        wait_until(lambda: text_of(s, "im-unsaved") is None, 30, "the unsaved-edit marker to clear")
        s.execute("document.querySelector('[data-testid=\"im-status\"]').scrollIntoView({block: 'end'});")
        screenshot(h, s, "settings-im-saved.png", "im-status")
        with open(os.path.join(h.home, ".ruzo-vuzuz", "config.json"), encoding="utf-8") as f:
            doc = json.load(f)
        check(doc["im"]["telegram"]["token"] == "123456:typed-not-saved", f"im section {doc.get('im')}")

        s.click(by_test_id(s, "im-tab-lark"))
        screenshot(h, s, "settings-im-lark.png", "im-lark-mode")


def phone_frame_loads_and_cannot_call_commands(program, source_dir):
    with Harness(program, "settings-phone", source_dir) as h:
        s = open_settings(h)
        s.click(by_test_id(s, "settings-tab-webui"))
        s.click(by_test_id(s, "webui-subtab-generate"))
        screenshot(h, s, "settings-webui-generate.png", "webui-generate")
        s.click(by_test_id(s, "webui-subtab-remote"))
        # The settings open while the services start: until the daemon answers,
        # the card says it is connecting (a frame made then stayed blank for
        # good), and the pairing panel follows once it does.
        # Read, scrolled to and measured in one script: the line may go as
        # soon as the daemon answers, between two commands of the driver.
        waiting = seen_inside_window(s, "webui-remote-waiting", scroll=True)
        if waiting["present"]:
            check(waiting["text"] == "正在连接Zavad服务，连接后显示配对二维码…", f"waiting line {waiting!r}")
            check(waiting["inside"], f"webui-remote-waiting is not wholly inside the window: {waiting}")
            screenshot(h, s, "settings-webui-remote-waiting.png", "webui-remote")
        frame = by_test_id(s, "webui-remote-frame")
        src = s.execute("return document.querySelector('[data-testid=\"webui-remote-frame\"]').src;")
        check(src == f"http://127.0.0.1:{h.ports['ZOVA_AGENT_DAEMON_PORT']}/remote/panel", f"frame src {src}")
        s.switch_to_frame(frame)
        wait_until(
            lambda: s.execute("const e = document.getElementById('remote-panel-ready');"
                              " return e ? e.textContent : null;") == "ready",
            60,
            "the pairing panel",
        )
        result = s.execute_async(
            """
            const done = arguments[0];
            const api = typeof window.__RUZO__;
            fetch('ruzo-ipc://localhost/get_service_status', {method: 'POST', body: '{}'})
              .then(async (r) => done({api, status: r.status, body: await r.text()}),
                    (e) => done({api, error: String(e)}));
            """
        )
        check(result["api"] == "undefined", f"the phone frame sees __RUZO__: {result}")
        check(result.get("status") != 200, f"the phone frame's call was answered: {result}")
        if "status" in result:
            check(result["body"] == "Command get_service_status not allowed by ACL", f"refusal {result}")
        s.switch_to_parent_frame()
        check(s.execute("return window.__RUZO__.label;") == "settings", "lost the settings page")
        screenshot(h, s, "settings-webui-remote.png", "webui-remote")


def seen_inside_window(s, test_id, scroll=False):
    """Where the element stands against the window's viewport, and whether the
    user sees it whole: laid out, not hidden, every edge inside the window.
    With `scroll`, it is first scrolled into the middle of the view."""
    return s.execute(
        """
        const e = document.querySelector(arguments[0]);
        if (!e) return {present: false, inside: false};
        if (arguments[1]) e.scrollIntoView({block: 'center'});
        const r = e.getBoundingClientRect();
        const style = getComputedStyle(e);
        const inside = r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0
          && r.right <= window.innerWidth && r.bottom <= window.innerHeight
          && style.visibility !== 'hidden' && style.display !== 'none' && style.opacity !== '0';
        return {present: true, inside, rect: [r.left, r.top, r.right, r.bottom],
                viewport: [window.innerWidth, window.innerHeight], colour: style.color, text: e.textContent};
        """,
        f'[data-testid="{test_id}"]',
        scroll,
    )


def check_seen(s, *test_ids):
    for test_id in test_ids:
        seen = seen_inside_window(s, test_id)
        check(seen["inside"], f"{test_id} is not wholly inside the window: {seen}")


def check_window_on_screen(h, s):
    rect = s.window_rect()
    check(rect["x"] >= 0 and rect["y"] >= 0 and rect["x"] + rect["width"] <= h.SCREEN[0]
          and rect["y"] + rect["height"] <= h.SCREEN[1], f"the settings window leaves the screen: {rect}")


def scroll_to(s, test_id, block="center"):
    s.execute(f"document.querySelector(arguments[0]).scrollIntoView({{block: '{block}'}});",
              f'[data-testid="{test_id}"]')


def edge_status_reads(record):
    return sum(1 for r in recorded(record) if r.get("event") == "request" and r.get("path") == "/edge-models/status")


def wait_for_timed_reloads(record, count):
    """Waits until `count` more reloads of the settings screen have run to their last step."""
    before = edge_status_reads(record)
    wait_until(lambda: edge_status_reads(record) >= before + count, 30 + 10 * count,
               f"{count} timed reload(s)", interval=0.5)


def stored_config(h):
    with open(os.path.join(h.agent_home, "config.json"), encoding="utf-8") as f:
        return json.load(f)


# The card message of the dual-machine card is a grey line, whatever it says.
MUTED_COLOUR = "rgb(107, 112, 128)"


def dual_machine_is_switched_off_and_stays_off(program, source_dir):
    h = Harness(program, "settings-dual-off", source_dir)
    record = os.path.join(h.root, "record.jsonl")
    h.extra_env["ZOVA_FAKE_RECORD"] = record
    # The stored settings have the mode on: capture card and network HID.
    doc = stored_config(h)
    doc["capture"] = {"backend": "capture_card", "device_index": 0, "width": 1920, "height": 1080, "fps": 30,
                      "roi": []}
    doc["actuator"] = {"backend": "hid_net", "hid_host": "192.168.1.50", "hid_port": 8888,
                       "hid_serial_port": "/dev/tty.usbmodem12345", "screen_width": 1920, "screen_height": 1080}
    with open(os.path.join(h.agent_home, "config.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2)
    with h:
        s = open_settings(h)
        s.click(by_test_id(s, "settings-tab-mkflow"))
        wait_until(lambda: edge_status_reads(record) >= 1, 90, "the first reload to finish", interval=0.5)
        by_test_id(s, "dm-toggle")
        wait_until(lambda: s.execute("return document.querySelector('[data-testid=\"dm-toggle\"]').checked;"),
                   30, "the stored mode to show as on")
        check_window_on_screen(h, s)

        # On: the sections and the action row with the start button.
        scroll_to(s, "dm-save", "end")
        check(text_of(s, "dual-machine-card").count("已开启") == 1, "the switch does not read 已开启")
        check_seen(s, "dm-start-stop", "dm-save")
        check(text_of(s, "dm-start-stop") == "启动被控机", f"primary button {text_of(s, 'dm-start-stop')!r}")
        check(text_of(s, "dm-unsaved") is None, "an unsaved mark with nothing edited")
        screenshot(h, s, "settings-dual-on.png", "dm-hid-section")

        # Started, then unticked: the running capture can still be stopped,
        # beside the save of "off", over a timed reload.
        s.click(by_test_id(s, "dm-start-stop"))
        wait_until(lambda: text_of(s, "dm-start-stop") == "停止被控机", 30, "the controlled machine to start")
        scroll_to(s, "dual-machine-card", "start")
        s.click(s.find('[data-testid="dual-machine-card"] .dm-toggle .switch-label'))
        wait_until(lambda: s.execute("return !document.querySelector('[data-testid=\"dm-capture-section\"]');"),
                   10, "the sections to go")
        wait_for_timed_reloads(record, 1)
        check("已关闭" in text_of(s, "dual-machine-card"), "the switch does not read 已关闭")
        scroll_to(s, "dm-message", "end")
        check(text_of(s, "dm-start-stop") == "停止被控机", "no stop for the running capture with the switch off")
        check_seen(s, "dm-start-stop", "dm-save", "dm-unsaved", "dm-message")
        check(text_of(s, "dm-message") == "被控机已启动，采集卡设备运行中", f"message {text_of(s, 'dm-message')!r}")
        screenshot(h, s, "settings-dual-off-running.png", "dm-message")
        s.click(by_test_id(s, "dm-start-stop"))
        wait_until(lambda: text_of(s, "dm-message") == "被控机已停止，恢复本机截屏", 30, "the controlled machine to stop")
        check(text_of(s, "dm-start-stop") is None, "a start button with the switch off once the capture stopped")

        # Left unsaved over timed reloads: the switch stays off and the row
        # offers the save, with the unsaved mark and no start button.
        wait_for_timed_reloads(record, 2)
        check(not s.execute("return document.querySelector('[data-testid=\"dm-toggle\"]').checked;"),
              "a reload turned the unsaved switch back on")
        check("已关闭" in text_of(s, "dual-machine-card"), "the switch does not read 已关闭")
        check(text_of(s, "dm-save") == "保存双机配置", "no save button with the switch off: off cannot be stored")
        scroll_to(s, "dm-save", "end")
        check_seen(s, "dm-save", "dm-unsaved")
        check(text_of(s, "dm-unsaved") == "未保存", "no unsaved mark beside the save")
        check(text_of(s, "dm-start-stop") is None, "a start button with the switch off")
        screenshot(h, s, "settings-dual-off-unsaved.png", "dm-save")

        # Saved: the file says off, the message says so, and it stays off.
        s.click(by_test_id(s, "dm-save"))
        wait_until(lambda: text_of(s, "dm-message") == "已保存，重启服务后生效", 30, "the save")
        doc = stored_config(h)
        check(doc["capture"]["backend"] == "screen" and doc["actuator"]["backend"] == "software",
              f"stored {doc.get('capture')} {doc.get('actuator')}")
        wait_for_timed_reloads(record, 1)
        check(not s.execute("return document.querySelector('[data-testid=\"dm-toggle\"]').checked;"),
              "the saved switch came back on")
        check(text_of(s, "dm-actions") is None, "the action row stays with nothing to save or stop")
        scroll_to(s, "dm-message", "end")
        check_seen(s, "dm-message")
        check(colour_of(s, "dm-message") == MUTED_COLOUR, f"message colour {colour_of(s, 'dm-message')}")
        screenshot(h, s, "settings-dual-saved-off.png", "dm-message")

        # A new page reads the stored settings afresh: still off.
        s.execute("location.reload();")
        s.find('[data-testid="screen-settings"]')
        s.click(by_test_id(s, "settings-tab-mkflow"))
        before = edge_status_reads(record)
        wait_until(lambda: edge_status_reads(record) > before, 30, "the new page's reload", interval=0.5)
        wait_until(lambda: "已关闭" in (text_of(s, "dual-machine-card") or ""), 10, "the card after the page reload")
        check(not s.execute("return document.querySelector('[data-testid=\"dm-toggle\"]').checked;"),
              "the new page shows the mode on")
        check(stored_config(h)["capture"]["backend"] == "screen", "the stored mode changed")


def plugin_tab_names_the_stored_engine(program, source_dir):
    """The generate card names the engine the daemon generates with: the
    stored one, not a card clicked on the engine tab and left unsaved."""
    h = Harness(program, "settings-engine-name", source_dir)
    doc = stored_config(h)
    doc["agent"] = {**doc.get("agent", {}), "mode": "codex"}
    with open(os.path.join(h.agent_home, "config.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2)
    with h:
        s = open_settings(h)
        check_window_on_screen(h, s)
        s.click(by_test_id(s, "settings-tab-webui"))
        s.click(by_test_id(s, "webui-subtab-generate"))
        wait_until(lambda: text_of(s, "webui-engine") == "Codex", 30, "the stored engine on the plug-in tab")

        s.click(by_test_id(s, "settings-tab-api"))
        s.click(by_test_id(s, "engine-card-dsh"))
        wait_until(lambda: s.execute("return document.querySelector('[data-testid=\"engine-card-dsh\"]')"
                                     ".getAttribute('aria-selected') === 'true';"), 10, "the card click")
        s.click(by_test_id(s, "settings-tab-webui"))
        s.click(by_test_id(s, "webui-subtab-generate"))
        check(text_of(s, "webui-engine") == "Codex", f"engine {text_of(s, 'webui-engine')!r} after an unsaved click")
        scroll_to(s, "webui-generate", "center")
        check_seen(s, "webui-engine", "webui-generate-start")
        screenshot(h, s, "settings-webui-stored-engine.png", "webui-engine")
        check(stored_config(h)["agent"]["mode"] == "codex", "the unsaved click was stored")


def im_chat_ids_are_saved_as_typed(program, source_dir):
    h = Harness(program, "settings-im-ids", source_dir)
    record = os.path.join(h.root, "record.jsonl")
    h.extra_env["ZOVA_FAKE_RECORD"] = record
    with h:
        s = open_settings(h)
        check_window_on_screen(h, s)
        s.click(by_test_id(s, "settings-tab-im"))
        by_test_id(s, "im-telegram-chat-ids")

        # Typed key by key, a negative id stays as typed, sign first.
        type_into(s, "im-telegram-chat-ids", "-1001234567890, 42")
        value = s.execute("return document.querySelector('[data-testid=\"im-telegram-chat-ids\"]').value;")
        check(value == "-1001234567890, 42", f"the field shows {value!r}")
        scroll_to(s, "im-save", "end")
        check_seen(s, "im-telegram-chat-ids", "im-save", "im-unsaved")
        screenshot(h, s, "settings-im-negative-id.png", "im-unsaved")

        # A piece that is no chat id refuses the save and is named.
        type_into(s, "im-telegram-chat-ids", "-1001234567890, -100x")
        s.click(by_test_id(s, "im-save"))
        status = wait_until(lambda: text_of(s, "im-status"), 30, "the refusal")
        check(status == "保存失败：「-100x」不是有效的会话 ID（整数，可带负号）", f"status {status!r}")
        check(colour_of(s, "im-status") == ERR_COLOUR, f"refusal colour {colour_of(s, 'im-status')}")
        scroll_to(s, "im-status", "end")
        check_seen(s, "im-status", "im-save")
        check("im" not in stored_config(h), "a refused save wrote the file")
        screenshot(h, s, "settings-im-refused.png", "im-status")

        # Pieces JavaScript would read as some other number are no chat id
        # either: the save and the check both refuse, naming every one.
        odd = "「0x1A」「1e3」「1.5」「99999999999999999999」"
        type_into(s, "im-telegram-chat-ids", "-100, 0x1A, 1e3, 1.5, 99999999999999999999")
        s.click(by_test_id(s, "im-save"))
        wait_until(lambda: text_of(s, "im-status") == f"保存失败：{odd}不是有效的会话 ID（整数，可带负号）", 30,
                   "the save to refuse the odd pieces")
        check(colour_of(s, "im-status") == ERR_COLOUR, f"refusal colour {colour_of(s, 'im-status')}")
        s.click(by_test_id(s, "im-check"))
        wait_until(lambda: text_of(s, "im-status") == f"❌ 验证失败：{odd}不是有效的会话 ID（整数，可带负号）", 30,
                   "the check to refuse the odd pieces")
        check(colour_of(s, "im-status") == ERR_COLOUR, f"check refusal colour {colour_of(s, 'im-status')}")
        checks = [r for r in recorded(record) if r.get("event") == "request"
                  and r.get("path", "").startswith("/im/test/")]
        check(checks == [], f"a refused check reached the daemon: {checks}")
        check("im" not in stored_config(h), "a refused save wrote the file")
        value = s.execute("return document.querySelector('[data-testid=\"im-telegram-chat-ids\"]').value;")
        check(value == "-100, 0x1A, 1e3, 1.5, 99999999999999999999", f"the field shows {value!r}")
        scroll_to(s, "im-status", "end")
        check_seen(s, "im-telegram-chat-ids", "im-status", "im-save", "im-check", "im-unsaved")
        check_window_on_screen(h, s)
        screenshot(h, s, "settings-im-odd-pieces.png", "im-status")

        # Corrected and saved: the file holds the ids typed, the field shows them normalised.
        type_into(s, "im-telegram-chat-ids", "-1001234567890, 42")
        s.click(by_test_id(s, "im-save"))
        wait_until(lambda: text_of(s, "im-status") == "IM 配置已保存，重新启动Zavad后生效", 30, "the save")
        check(colour_of(s, "im-status") == OK_COLOUR, f"save colour {colour_of(s, 'im-status')}")
        ids = stored_config(h)["im"]["telegram"]["allowed_chat_ids"]
        check(ids == [-1001234567890, 42], f"stored ids {ids}")
        wait_until(lambda: s.execute("return document.querySelector('[data-testid=\"im-telegram-chat-ids\"]')"
                                     ".value;") == "-1001234567890,42", 30, "the field to show the stored ids")


PLUGIN_REPOSITORY_URL = "https://github.com/zavad-ai/zavad-webui-plugins.git"
REPO_LIST = [
    {"name": "demo-plugin", "display_name": "演示插件", "description": "用于测试的本地网页插件",
     "category": "work", "featured": True, "has_server": True},
    {"name": "song-writer", "display_name": "AI 写歌", "description": "作词作曲一条龙", "has_server": True},
    {"name": "gif-maker", "display_name": "GIF 动图", "description": "把视频片段剪成动图", "has_server": False},
    {"name": "rirur", "display_name": "Rirur", "description": "应用内嵌的示例插件", "bundled": True,
     "has_server": True},
]


def plugin_installs_and_starts_from_the_recommend_card(program, source_dir):
    h = Harness(program, "settings-webui", source_dir)
    try:
        # The plug-in repository is a local fixture: git, run with the test's
        # HOME, reads the address rewrite from the user's git settings.
        repo = os.path.join(h.root, "plugin-repo")
        maker = os.path.join(h.source_dir, "tests", "fakes", "webui-plugins", "make_plugin_repo.py")
        subprocess.run([sys.executable, maker, repo], check=True, timeout=60)
        with open(os.path.join(h.home, ".gitconfig"), "w", encoding="utf-8") as f:
            f.write(f'[url "file://{repo}"]\n\tinsteadOf = {PLUGIN_REPOSITORY_URL}\n')
        script = os.path.join(h.root, "script.json")
        with open(script, "w", encoding="utf-8") as f:
            json.dump({"daemon": {"routes": {"GET /webui-plugin/repo/list": {"body": {"plugins": REPO_LIST}}}}}, f)
        root = os.path.join(h.root, "plugins-root")
        h.extra_env.update({"RUZO_TEST_PLUGINS_ROOT": root, "ZOVA_FAKE_SCRIPT": script})
    except BaseException:
        h.close()
        raise
    with h:
        s = open_settings(h)
        # The scan asks the daemon once: the services start after the entry's
        # first paint, so the tab is opened once the daemon answers.
        wait_until(
            lambda: (lambda a: a.get("ok") and a["value"].get("daemon_healthy"))(s.invoke("get_service_status")),
            90,
            "the daemon to answer its health check",
            interval=0.5,
        )
        s.click(by_test_id(s, "settings-tab-webui"))
        # The first view of the recommend card scans the repository.
        by_test_id(s, "webui-card-demo-plugin", timeout=150)
        check(text_of(s, "webui-status") == f"扫描到 {len(REPO_LIST)} 个可用插件", f"{text_of(s, 'webui-status')!r}")
        screenshot(h, s, "settings-webui-recommend.png", "webui-group-work")

        s.click(by_test_id(s, "webui-card-demo-plugin"))
        status = wait_until(
            lambda: (lambda t: t if t and not t.startswith("⏳") and t != "" else None)(text_of(s, "webui-status")),
            180,
            "the installation and start",
        )
        check(status.startswith("✅ ") and "已启动" in status and status.endswith("，工作区已切换至插件目录"),
              f"status {status!r}")
        check(os.path.isfile(os.path.join(root, "demo-plugin", "server.py")), "the plug-in was not installed")
        wait_until(lambda: any(w[0] == "ZavadUI插件 · demo-plugin" for w in h.x_windows()), 30,
                   "the plug-in window")
        state = wait_until(
            lambda: (lambda t: t if t and "运行中" in t else None)(text_of(s, "webui-card-demo-plugin")),
            30,
            "the card to show the running plug-in",
        )
        check("● 运行中 · 点击打开" in state, f"card {state!r}")

        s.click(by_test_id(s, "webui-subtab-installed"))
        item = wait_until(lambda: text_of(s, "webui-installed-demo-plugin"), 30, "the installed entry")
        check("运行中 · 端口" in item and "演示插件" in item, f"installed entry {item!r}")
        screenshot(h, s, "settings-webui-installed.png", "webui-installed-demo-plugin")
        s.click(by_test_id(s, "webui-stop"))
        wait_until(lambda: text_of(s, "webui-status") == "✅ 插件「demo-plugin」已停止", 60, "the stop")
        wait_until(lambda: "已停止" in (text_of(s, "webui-installed-demo-plugin") or ""), 30, "the stopped entry")


TESTS = {
    "status_turns_healthy_and_engine_saves": status_turns_healthy_and_engine_saves,
    "im_text_survives_reloads": im_text_survives_reloads,
    "phone_frame_loads_and_cannot_call_commands": phone_frame_loads_and_cannot_call_commands,
    "plugin_installs_and_starts_from_the_recommend_card": plugin_installs_and_starts_from_the_recommend_card,
    "dual_machine_is_switched_off_and_stays_off": dual_machine_is_switched_off_and_stays_off,
    "im_chat_ids_are_saved_as_typed": im_chat_ids_are_saved_as_typed,
    "plugin_tab_names_the_stored_engine": plugin_tab_names_the_stored_engine,
}

if __name__ == "__main__":
    ruzo_e2e.main(TESTS)
