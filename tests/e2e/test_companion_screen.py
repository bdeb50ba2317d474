"""End-to-end tests of the companion screen in the real program: a typed
task through the stand-in daemon to its toast, "@" mentions of workspace
files, dragging the window by the avatar across a restart, the brush with
its drawing overlay, and the controls inside the window (and the window
inside the screen) in every state of the window.

Each test is its own CTest test: `test_companion_screen.py --program BINARY <name>`.
Screenshots go to the folder RUZO_E2E_SHOTS names, when it is set.
"""

import contextlib
import itertools
import json
import os
import signal
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ruzo_e2e  # noqa: E402
from ruzo_e2e import Harness, HarnessError, wait_until  # noqa: E402
from test_companion import (  # noqa: E402
    give_the_socket_a_token,
    harness_with_socket,
    listen_to,
    recorded,
    wait_for_socket_session,
)
from test_startup import window_id  # noqa: E402
from test_voice import hold  # noqa: E402
from test_windows import (  # noqa: E402
    COMPANION_SIZE,
    TOAST_SIZE,
    daemon_listens,
    geometry,
    near,
    ok,
    setup_to_companion,
    x_window_ids,
)

ENTER = "\ue007"
ESCAPE = "\ue00c"


# Pastes a small PNG named image.png into the chat input, as a clipboard does.
PASTE_AN_IMAGE = """
const done = arguments[0];
const canvas = document.createElement('canvas');
canvas.width = 64;
canvas.height = 40;
const g = canvas.getContext('2d');
g.fillStyle = '#38bdf8';
g.fillRect(0, 0, 64, 40);
canvas.toBlob((blob) => {
  const data = new DataTransfer();
  data.items.add(new File([blob], 'image.png', {type: 'image/png'}));
  const input = document.querySelector('[data-testid="chat-input"]');
  input.focus();
  const paste = new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true});
  input.dispatchEvent(paste);
  done(paste.defaultPrevented);
}, 'image/png');
"""


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def set_user_config(h, **sections):
    path = os.path.join(h.agent_home, "config.json")
    with open(path) as f:
        doc = json.load(f)
    doc.update(sections)
    with open(path, "w") as f:
        json.dump(doc, f, indent=2)


def watch_the_pill(s):
    """Keeps every state the mode pill shows in window.__e2ePill."""
    s.execute(
        """
        window.__e2ePill = [];
        const pill = () => document.querySelector('[data-testid="mode-pill"]');
        const note = () => {
          const p = pill();
          if (!p) return;
          const entry = p.getAttribute('data-mode') + '|' + p.textContent;
          const seen = window.__e2ePill;
          if (seen[seen.length - 1] !== entry) seen.push(entry);
        };
        new MutationObserver(note).observe(document.body, {subtree: true, childList: true,
                                                           characterData: true, attributes: true});
        note();
        return true;
        """
    )


def typed_task_reaches_the_daemon_and_its_toast_closes(program, source_dir):
    h = Harness(program, "companion-task", source_dir)
    try:
        give_the_socket_a_token(h)
        workspace = os.path.join(h.root, "project")
        os.makedirs(os.path.join(workspace, "src"))
        for rel in ("src/app.ts", "src/util.ts", "README.md"):
            with open(os.path.join(workspace, rel), "w") as f:
                f.write("// e2e\n")
        set_user_config(h, cursor={"workspace": workspace})
    except BaseException:
        h.close()
        raise
    record = os.path.join(h.root, "daemon-record.jsonl")
    h.extra_env["ZOVA_FAKE_RECORD"] = record
    with h:
        s = h.launch()
        setup_to_companion(h, s)
        wait_until(lambda: ok(s.invoke("companion_socket_status"), "companion_socket_status") is True,
                   90, "the companion socket session")
        field = s.find('[data-testid="chat-input"]')
        s.save_screenshot("companion-idle")
        label = s.execute("return document.querySelector('.workspace-btn-label').textContent;")
        check(label == "project", f"the workspace bar shows {label!r}: {ok(s.invoke('get_cursor_workspace'), 'get_cursor_workspace')}")

        # "@" lists the workspace's files. The list shows as soon as "@" is
        # typed and narrows as the rest comes, so it is read once it has
        # narrowed to "src" (or the wait ends).
        s.send_keys(field, "看看 @src")

        def mention_labels():
            return s.execute(
                "return [...document.querySelectorAll('.mention-item .mention-label')].map(e => e.textContent);"
            )

        with contextlib.suppress(HarnessError):
            wait_until(lambda: mention_labels() == ["src/app.ts", "src/util.ts"], 20, "the mention list for '@src'")
        entries = mention_labels()
        check(entries == ["src/app.ts", "src/util.ts"], f"mention list {entries}")
        s.save_screenshot("companion-mentions")
        s.send_keys(field, ENTER)
        value = s.execute("return document.querySelector('[data-testid=\"chat-input\"]').value;")
        check(value == "看看 @src/app.ts ", f"chosen mention gave {value!r}")
        s.execute(
            "const i = document.querySelector('[data-testid=\"chat-input\"]');"
            "i.value = ''; i.dispatchEvent(new Event('input', {bubbles: true})); return true;"
        )

        # A typed task: Enter sends it; progress shows in the pill.
        watch_the_pill(s)
        text = "整理 桌面"
        s.send_keys(field, text)
        wait_until(lambda: s.execute("return document.querySelector('[data-testid=\"chat-input\"]').value;") == text,
                   10, "the typed text")
        s.send_keys(field, ENTER)

        def chat_request():
            chats = [r for r in recorded(record) if r.get("event") == "request" and r.get("path") == "/agent/chat"]
            return chats or None

        chats = wait_until(chat_request, 30, "the daemon to receive the task")
        # The shell leaves out empty path lists.
        check(chats[0]["body"] == {"text": text, "async": True},
              f"chat body {chats[0]['body']!r}")
        progress = "调用 stand_in.echo " + text
        shown = wait_until(
            lambda: [p for p in s.execute("return window.__e2ePill;") if p.startswith("executing|执行中调用")] or None,
            30, "the progress in the pill",
        )
        check(shown[0] == "executing|执行中" + progress[:14] + "…", f"pill showed {shown}")
        s.save_screenshot("companion-executing")
        wait_until(lambda: any(p.startswith("completed|") for p in s.execute("return window.__e2ePill;")),
                   30, "the task to complete")
        check(s.execute("return document.querySelector('[data-testid=\"chat-input\"]').value;") == "",
              "the sent text stayed in the field")

        # Its answer comes back as a toast that closes itself.
        companion = s.current_handle()
        s.switch_to_label("task-toast-1", timeout=20)
        s.find(".task-toast.visible")
        title = s.execute("return document.querySelector('.task-toast-title').textContent;")
        body = s.execute("return document.querySelector('.task-toast-body').textContent;")
        check(title == "Zavad · 任务完成", f"toast title {title!r}")
        check(body == "收到：" + text, f"toast body {body!r}")
        s.save_screenshot("task-toast")
        wait_until(lambda: not x_window_ids(h, *TOAST_SIZE), 20, "the toast to close itself")
        s.switch_to_window(companion)
        wait_until(lambda: any(p.startswith("resting|") for p in s.execute("return window.__e2ePill;")[-1:]),
                   10, "the pill to rest again")

        # A pasted screenshot is stored, mentioned and shown as a thumbnail
        # through the local-file scheme.
        pasted = s.execute_async(PASTE_AN_IMAGE)
        check(pasted is True, f"the paste was not taken: {pasted}")
        wait_until(lambda: s.execute("return document.querySelector('[data-testid=\"chat-input\"]').value;")
                   == "@image.png ", 10, "the pasted image's mention")
        button = s.find('[data-testid="image-upload-btn"]')
        s.perform([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                    "actions": [{"type": "pointerMove", "origin": {ruzo_e2e.ELEMENT_KEY: button}, "x": 0, "y": 0}]}])
        thumb = wait_until(lambda: s.execute(
            "const i = document.querySelector('.workspace-image-thumb');"
            "return i && i.complete && i.naturalWidth > 0 ? i.src : null;"), 10, "the thumbnail")
        check(thumb.startswith("ruzo-asset://") and "uploads" in thumb, f"thumbnail from {thumb}")
        s.save_screenshot("companion-images")


def avatar_drag_moves_the_window_and_the_place_survives_a_restart(program, source_dir):
    with Harness(program, "companion-drag", source_dir) as h:
        s = h.launch()
        setup_to_companion(h, s)
        corner = (h.SCREEN[0] - COMPANION_SIZE[0] - 12, h.SCREEN[1] - COMPANION_SIZE[1] - 16)
        wait_until(lambda: near(geometry(s)["x"], corner[0]) and near(geometry(s)["y"], corner[1]),
                   10, "the companion in its corner")
        avatar = s.find('[data-testid="avatar"]')
        # One move, inside the window's view: the driver places the pointer
        # in view coordinates, so later moves would count the window's own move.
        s.drag(avatar, [(-60, -45)])
        target = (corner[0] - 60, corner[1] - 45)
        wait_until(lambda: near(geometry(s)["x"], target[0], 6) and near(geometry(s)["y"], target[1], 6),
                   10, f"the companion dragged to {target} (is {geometry(s)})")
        moved = geometry(s)
        stored = wait_until(
            lambda: s.execute("return localStorage.getItem('ruzo-vuzuz.companion-position');"),
            10, "the stored position")
        check(json.loads(stored) == {"x": round(moved["x"]), "y": round(moved["y"])},
              f"stored {stored}, window at {moved}")
        s.save_screenshot("companion-dragged")

        # Expanded over the work area, then back to its size at the same place.
        s.click(s.find('[data-testid="expand-btn"]'))
        # The new size and the new place may reach the window in two steps.
        centred_y = (h.SCREEN[1] - 864) / 2
        big = wait_until(lambda: (lambda g: g if g["height"] > 800 and near(g["y"], centred_y, 2) else None)(
            geometry(s)), 10, "the expanded window, centred")
        check(near(big["width"], round(864 * 120 / 163), 2), f"expanded to {big}")
        s.save_screenshot("companion-expanded")
        s.click(s.find('[data-testid="expand-btn"]'))
        wait_until(lambda: (round(geometry(s)["width"]), round(geometry(s)["height"])) == COMPANION_SIZE
                   and near(geometry(s)["x"], moved["x"]) and near(geometry(s)["y"], moved["y"])
                   and not s.execute("return !!document.querySelector('.companion-expanded');"),
                   10, f"the companion back at its size and place (is {geometry(s)})")
        # A close request from the window system still only hides it.
        h.x_close(wait_until(lambda: window_id(h, "Zavad", COMPANION_SIZE), 10, "the companion X window"))
        wait_until(lambda: geometry(s)["visible"] is False, 10, "the companion to hide on a close request")

        s.fire_and_forget("app_exit")
        check(h.wait_for_exit(60) == 0, "the first run did not end cleanly")
        s.delete()
        h.sessions.clear()

        s = h.launch()
        s.switch_to_label("entry")
        ok(s.invoke("finish_setup", {}, timeout=120), "finish_setup")
        s.switch_to_label("companion")
        wait_until(lambda: near(geometry(s)["x"], moved["x"], 2) and near(geometry(s)["y"], moved["y"], 2),
                   15, f"the companion back at {moved} (is {geometry(s)})")


def brush_opens_the_overlay_a_stroke_draws_and_escape_closes_it(program, source_dir):
    with Harness(program, "companion-brush", source_dir) as h:
        s = h.launch()
        setup_to_companion(h, s)
        companion = s.current_handle()
        brush = s.find('[data-testid="brush-btn"]')
        s.click(brush)
        wait_until(lambda: s.execute(
            "return document.querySelector('[data-testid=\"brush-btn\"]').getAttribute('aria-label');") == "关闭画笔",
            10, "the brush to turn on")
        s.save_screenshot("companion-brush-on")

        s.switch_to_label("draw-overlay")
        check(geometry(s)["visible"], "the overlay is not shown")
        canvas = s.find('[data-testid="draw-overlay"]')
        s.drag(canvas, [(-300, -120), (-200, 80), (150, 160), (260, -40)])
        painted = s.execute(
            """
            const c = document.querySelector('canvas');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let orange = 0;
            for (let i = 0; i < d.length; i += 4) {
              if (d[i + 3] > 200 && d[i] > 230 && d[i + 1] > 90 && d[i + 1] < 140 && d[i + 2] < 60) orange++;
            }
            return orange;
            """
        )
        check(painted > 500, f"the stroke painted {painted} orange pixels")
        s.save_screenshot("draw-overlay")

        s.press_key(ESCAPE)
        wait_until(lambda: geometry(s)["visible"] is False, 10, "the overlay to hide on Escape")
        s.switch_to_window(companion)
        wait_until(lambda: s.execute(
            "return document.querySelector('[data-testid=\"brush-btn\"]').getAttribute('aria-label');") == "画笔标注",
            10, "the brush button to turn off")
        check(not s.execute(
            "return document.querySelector('[data-testid=\"brush-btn\"]').classList.contains('active');"),
            "the brush button still looks active")


# Where the controls the user always needs lie in the page, against the view.
CONTROL_BOXES = """
const box = (css) => {
  const e = document.querySelector(css);
  if (!e) return null;
  const r = e.getBoundingClientRect();
  return {left: r.left, top: r.top, right: r.right, bottom: r.bottom};
};
return {
  view: [innerWidth, innerHeight],
  boxes: {
    'input bar': box('.input-bar'),
    'send button': box('[data-testid="send-btn"]'),
    'phone button': box('[data-testid="phone-button"]'),
    'workspace bar': box('.workspace-bar'),
    'image list': box('.workspace-image-panel'),
  },
  optional: ['image list'],
  // The field's hint, when it shows, against the room the field gives it.
  hint: (() => {
    const i = document.querySelector('[data-testid="chat-input"]');
    if (!i || i.value !== '') return null;
    // The web view does not resolve the hint's own style; its rule says it.
    const field = getComputedStyle(i);
    const rule = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules])
      .find((r) => r.selectorText === '.chat-input::placeholder');
    const g = document.createElement('canvas').getContext('2d');
    g.font = `${(rule && rule.style.fontSize) || field.fontSize} ${field.fontFamily}`;
    const spacing = parseFloat(rule && rule.style.letterSpacing) || 0;
    const room = i.clientWidth - parseFloat(field.paddingLeft) - parseFloat(field.paddingRight);
    return {text: i.placeholder, width: g.measureText(i.placeholder).width + spacing * [...i.placeholder].length, room};
  })(),
  label: (() => {
    const l = document.querySelector('.workspace-btn-label');
    return l && {text: l.textContent, needs: l.scrollWidth, has: l.clientWidth};
  })(),
};
"""


def companion_x_rect(h, s):
    """The companion's top-level X window as the X server has it: (x, y, width, height)."""
    g = geometry(s)
    size = (round(g["width"]), round(g["height"]))
    found = [w for w in h.x_windows() if w[0] == "Zavad" and (w[1], w[2]) == size]
    check(len(found) == 1, f"the companion X window of {size}: {h.x_windows()}")
    return found[0][3], found[0][4], found[0][1], found[0][2]


def work_area(s):
    area = s.execute_async(
        """
        const done = arguments[0];
        window.__RUZO__.window.currentMonitor().then(
          (m) => done(m && [m.workArea.position.x / m.scaleFactor, m.workArea.position.y / m.scaleFactor,
                            m.workArea.size.width / m.scaleFactor, m.workArea.size.height / m.scaleFactor]),
          (e) => done(String(e)));
        """
    )
    check(isinstance(area, list), f"the work area: {area}")
    return area


def check_all_inside(h, s, state):
    """The input bar, the send and phone buttons and the workspace bar lie
    wholly inside the window, and the window inside its monitor's work area."""
    seen = s.execute(CONTROL_BOXES)
    width, height = seen["view"]
    for name, b in seen["boxes"].items():
        if b is None and name in seen["optional"]:
            continue
        check(b is not None, f"{state}: no {name}")
        check(b["left"] >= 0 and b["top"] >= 0 and b["right"] <= width and b["bottom"] <= height,
              f"{state}: the {name} {b} is not inside the {width}x{height} window")
    hint = seen["hint"]
    check(hint is None or hint["width"] <= hint["room"], f"{state}: the field's hint is cut: {hint}")
    label = seen["label"]
    check(label["needs"] <= label["has"], f"{state}: the workspace label is cut: {label}")
    x, y, w, hh = companion_x_rect(h, s)
    ax, ay, aw, ah = work_area(s)
    check(x >= ax and y >= ay and x + w <= ax + aw and y + hh <= ay + ah,
          f"{state}: the window {w}x{hh}+{x}+{y} is not inside the work area {aw}x{ah}+{ax}+{ay}")
    s.save_screenshot("companion-inside-" + state)
    return x, y, w, hh


def script_daemon(path, routes):
    """The stand-in daemon reads its script on every request."""
    with open(path, "w") as f:
        json.dump({"daemon": {"routes": routes}}, f)


def hold_until_the_call_error(s, talk, timeout=60):
    """Holds the talk button until the call's error line shows; answers the
    function that lets go. The greeting may speak in several clips: a hold
    begun in the pause between two of them ends its listening when the next
    clip starts (the button is disabled while Zavad speaks) and is not
    started again, so a user, and this test, presses once more."""
    deadline = time.monotonic() + timeout
    for presses in itertools.count(1):
        wait_until(lambda: s.execute("return arguments[0].disabled === false;", {ruzo_e2e.ELEMENT_KEY: talk}),
                   max(1, deadline - time.monotonic()), "the talk button to be enabled")
        release = hold(s, talk)
        try:
            wait_until(lambda: s.execute("return !!document.querySelector('.companion-call-error');")
                       or s.execute("return arguments[0].disabled;", {ruzo_e2e.ELEMENT_KEY: talk}),
                       max(1, deadline - time.monotonic()), "the call error line in the call")
        except HarnessError:
            release()
            raise
        if s.execute("return !!document.querySelector('.companion-call-error');"):
            if presses > 1:
                ruzo_e2e.log(f"the talk button took {presses} presses: Zavad spoke again under the first")
            return release
        release()


def controls_stay_inside_the_window_in_every_state(program, source_dir):
    h = Harness(program, "companion-inside", source_dir)
    script = os.path.join(h.root, "script.json")
    script_daemon(script, {})
    h.extra_env["ZOVA_FAKE_SCRIPT"] = script
    with h:
        s = h.launch()
        setup_to_companion(h, s)
        width, height = COMPANION_SIZE
        corner = (h.SCREEN[0] - width - 12, h.SCREEN[1] - height - 16)
        wait_until(lambda: near(geometry(s)["x"], corner[0]) and near(geometry(s)["y"], corner[1]),
                   10, "the companion in its corner")
        bottom = corner[1] + height
        # The avatar video has come, so the page is laid out as the user sees it.
        wait_until(lambda: s.execute("const v = document.querySelector('video'); return !!v && v.readyState >= 2;"),
                   30, "the avatar clip")
        check_all_inside(h, s, "collapsed-default-corner")

        # An attached image's list, opened by hovering its button, which is not
        # the last control of the bar in the agent mode dsh.
        check(s.execute_async(PASTE_AN_IMAGE) is True, "the paste was not taken")
        wait_until(lambda: s.execute("return document.querySelector('[data-testid=\"chat-input\"]').value;")
                   == "@image.png ", 10, "the pasted image's mention")
        s.execute("const i = document.querySelector('[data-testid=\"chat-input\"]');"
                  "i.value = ''; i.dispatchEvent(new Event('input', {bubbles: true})); return true;")
        button = s.find('[data-testid="image-upload-btn"]')
        s.perform([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                    "actions": [{"type": "pointerMove", "origin": {ruzo_e2e.ELEMENT_KEY: button}, "x": 0, "y": 0}]}])
        s.find(".workspace-image-panel")
        check_all_inside(h, s, "image-list")
        avatar = s.find('[data-testid="avatar"]')
        s.perform([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                    "actions": [{"type": "pointerMove", "origin": {ruzo_e2e.ELEMENT_KEY: avatar}, "x": 0, "y": 0}]}])
        wait_until(lambda: s.execute("return !document.querySelector('.workspace-image-panel');"), 10,
                   "the image list to close")

        # The "/" list: a flow name too long for the list keeps its step count in sight.
        field = s.find('[data-testid="chat-input"]')
        s.send_keys(field, "/")
        notes = wait_until(lambda: s.execute(
            """
            const items = [...document.querySelectorAll('.mention-item')];
            if (items.length < 3) return null;
            return items.map((item) => {
              const note = item.querySelector('.mention-meta');
              const label = item.querySelector('.mention-label');
              const n = note.getBoundingClientRect();
              const seen = note.parentElement.getBoundingClientRect();
              return {label: label.textContent, note: note.textContent, cut: label.scrollWidth > label.clientWidth,
                      shown: n.width > 0 && n.left >= seen.left && n.right <= seen.right};
            });
            """), 20, "the slash list")
        check(any(n["cut"] for n in notes), f"no flow name long enough to be cut: {notes}")
        check(all(n["shown"] for n in notes), f"a note is hidden: {notes}")
        s.save_screenshot("companion-slash-list")
        s.send_keys(field, ESCAPE)
        s.execute("const i = document.querySelector('[data-testid=\"chat-input\"]');"
                  "i.value = ''; i.dispatchEvent(new Event('input', {bubbles: true})); return true;")

        # The toolbar's texts show on the pill at rest; a failure in red until the next action.
        def pill_detail():
            return s.execute(
                "const d = document.querySelector('[data-testid=\"mode-detail\"]');"
                "const p = document.querySelector('[data-testid=\"mode-pill\"]');"
                "return d && {text: d.title, failed: d.classList.contains('is-failed'), mode: p.dataset.mode};")

        def record_button_ready():
            return s.execute("return !document.querySelector('[data-testid=\"mkflow-record\"]').disabled;")

        script_daemon(script, {"POST /mkflow/record/start": {"status": 500, "body": {"error": "busy"}}})
        wait_until(record_button_ready, 20, "the record button")
        s.click(s.find('[data-testid="mkflow-record"]'))
        shown = wait_until(lambda: (lambda d: d if d and d["failed"] else None)(pill_detail()), 20,
                           "the refused recording on the pill")
        check(shown["mode"] == "resting" and shown["text"].startswith("Daemon HTTP /mkflow/record/start 500"),
              f"the pill showed {shown}")
        s.save_screenshot("companion-toolbar-failure")
        script_daemon(script, {})
        wait_until(record_button_ready, 20, "the record button")
        s.click(s.find('[data-testid="mkflow-record"]'))
        shown = wait_until(lambda: (lambda d: d if d and not d["failed"] else None)(pill_detail()), 20,
                           "the recording on the pill")
        check(shown == {"text": "正在录制轨迹（trace，连续回放）…", "failed": False, "mode": "resting"},
              f"the pill showed {shown}")
        s.save_screenshot("companion-toolbar-recording")
        wait_until(record_button_ready, 20, "the stop button")
        s.click(s.find('[data-testid="mkflow-record"]'))
        shown = wait_until(lambda: (lambda d: d if d and d["text"].startswith("录制完成：") else None)(pill_detail()),
                           20, "the stored recording on the pill")
        check(shown["mode"] == "resting", f"the pill showed {shown}")

        s.click(s.find('[data-testid="expand-btn"]'))
        wait_until(lambda: geometry(s)["height"] > 800, 10, "the expanded window")
        check_all_inside(h, s, "expanded")
        s.click(s.find('[data-testid="expand-btn"]'))
        wait_until(lambda: round(geometry(s)["height"]) == height
                   and not s.execute("return !!document.querySelector('.companion-expanded');"),
                   10, "the collapsed window")

        # A call that cannot start: its two-line hint shows outside a call, and
        # the window grows upwards from the corner.
        script_daemon(script, {"POST /voice/start": {"status": 500, "body": {"error": "down"}}})
        s.click(s.find('[data-testid="phone-button"]'))
        hint = wait_until(lambda: s.execute(
            "const e = document.querySelector('.companion-call-error'); return e && e.textContent;"),
            60, "the call error line")
        check(hint == "后台服务未启动，请重启应用或托盘「重启服务」", f"call error {hint!r}")
        wait_until(lambda: round(geometry(s)["height"]) == 348, 10, f"the taller window (is {geometry(s)})")
        x, y, _, hh = check_all_inside(h, s, "failed-call-start")
        check((x, y + hh) == (corner[0], bottom), f"the grown window {x},{y}+{hh} left its bottom edge {bottom}")

        # The call starts: the line goes, the window takes its height back.
        script_daemon(script, {})
        s.click(s.find('[data-testid="phone-button"]'))
        talk = s.find('[data-testid="push-to-talk"]', timeout=60)
        wait_until(lambda: round(geometry(s)["height"]) == height, 10, f"the shorter window (is {geometry(s)})")
        x, y, _, hh = check_all_inside(h, s, "in-call")
        check((x, y + hh) == (corner[0], bottom), f"the window {x},{y}+{hh} left its bottom edge {bottom}")
        wait_until(lambda: s.execute("return arguments[0].disabled === false;", {ruzo_e2e.ELEMENT_KEY: talk}),
                   60, "the talk button to be enabled after the greeting")

        # Recognition fails during the call: the error line shows in the call.
        script_daemon(script, {"POST /voice/stt/start": {"status": 500, "body": {"error": "no microphone"}}})
        release = hold_until_the_call_error(s, talk)
        release()
        wait_until(lambda: round(geometry(s)["height"]) == 348, 10, f"the taller window (is {geometry(s)})")
        check_all_inside(h, s, "call-error")

        s.click(s.find('[data-testid="expand-btn"]'))
        wait_until(lambda: geometry(s)["height"] > 800, 10, "the expanded window in the call")
        check(not s.execute("return !!document.querySelector('.companion-call-error');"),
              "the call error line shows in the expanded window")
        check_all_inside(h, s, "expanded-in-call")


# What a user sees of the companion while its daemon goes away: the pill,
# whether the field and the send button take input, where they lie.
COMPANION_FACE = """
const pill = document.querySelector('[data-testid="mode-pill"]');
const detail = document.querySelector('[data-testid="mode-detail"]');
const field = document.querySelector('[data-testid="chat-input"]');
const send = document.querySelector('[data-testid="send-btn"]');
const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
return {
  mode: pill.getAttribute('data-mode'),
  pill: pill.textContent,
  detail: detail ? detail.textContent : null,
  detailColour: detail ? getComputedStyle(detail).color : null,
  detailCut: detail ? detail.scrollWidth > detail.clientWidth + 1 : null,
  fieldDisabled: field.disabled,
  sendDisabled: send.disabled,
  boxes: {field: box(field), send: box(send), pill: box(pill)},
  view: [innerWidth, innerHeight],
};
"""


def daemon_lost_mid_task_frees_the_companion(program, source_dir):
    """The stand-in daemon streams the progress of a task of its own, then is
    killed: the companion leaves 执行中 and says why, its field and send
    button take input again, and once the program has brought the daemon
    back a task typed into the field reaches the new daemon."""
    h = harness_with_socket(program, "companion-daemon-lost", source_dir)
    record = os.path.join(h.root, "daemon-record.jsonl")
    h.extra_env["ZOVA_FAKE_RECORD"] = record
    with h:
        s = h.launch()
        setup_to_companion(h, s)
        wait_for_socket_session(s)
        daemon = [pid for pid, cmdline in h.program_processes() if "zova_mcp.daemon" in cmdline]
        check(len(daemon) == 1, f"stand-in daemons {daemon}")

        # A task the daemon runs on its own: progress, and no end.
        burst = urllib.request.Request(
            f"http://127.0.0.1:{h.ports['ZOVA_AGENT_DAEMON_PORT']}/__companion/burst",
            data=json.dumps({"count": 5, "size": 0, "kind": "progress"}).encode(),
            headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(burst, timeout=30) as response:
            check(json.loads(response.read()) == {"ok": True}, "the burst did not start")
        running = wait_until(
            lambda: (lambda f: f if f["detail"] == "第 4 步" else None)(s.execute(COMPANION_FACE)),
            30, "the task's progress on the pill")
        check(running["mode"] == "executing" and running["pill"] == "执行中第 4 步", f"while running: {running}")
        check(running["fieldDisabled"] and running["sendDisabled"], f"inputs while running: {running}")
        s.save_screenshot("companion-daemon-task-running")
        h.screen_shot("companion-daemon-task-running-screen")

        os.kill(daemon[0], signal.SIGKILL)
        lost = wait_until(
            lambda: (lambda f: f if f["mode"] != "executing" else None)(s.execute(COMPANION_FACE)),
            30, "the companion to leave 执行中")
        check(lost["mode"] == "resting" and lost["pill"] == "休息Daemon 连接已断开", f"after the daemon went: {lost}")
        check(lost["detailColour"] == "rgb(252, 165, 165)",
              f"the lost connection is not told in the failure colour: {lost['detailColour']}")
        check(not lost["fieldDisabled"] and not lost["sendDisabled"], f"inputs after the daemon went: {lost}")
        width, height = lost["view"]
        for name, (left, top, right, bottom) in lost["boxes"].items():
            check(0 <= left and 0 <= top and right <= width and bottom <= height,
                  f"{name} at {(left, top, right, bottom)} is not inside the {width}x{height} window")
        g = geometry(s)
        check(0 <= g["x"] and 0 <= g["y"] and g["x"] + g["width"] <= h.SCREEN[0]
              and g["y"] + g["height"] <= h.SCREEN[1], f"the companion is off the screen: {g}")
        s.save_screenshot("companion-daemon-lost")
        h.screen_shot("companion-daemon-lost-screen")

        # The field takes text again at once.
        field = s.find('[data-testid="chat-input"]')
        text = "再来一次"
        s.send_keys(field, text)
        wait_until(lambda: s.execute("return document.querySelector('[data-testid=\"chat-input\"]').value;") == text,
                   10, "the field to take the text")

        # The program's watchdog brings the daemon back and the socket
        # registers anew; the typed task then reaches the new daemon.
        wait_until(lambda: [pid for pid, cmdline in h.program_processes()
                            if "zova_mcp.daemon" in cmdline and pid != daemon[0]] or None,
                   90, "the program to start the daemon again", interval=0.5)
        wait_until(lambda: ok(s.invoke("companion_socket_status"), "companion_socket_status") is True,
                   90, "the companion socket session after the restart", interval=0.5)
        s.send_keys(field, ENTER)

        def chat_request():
            chats = [r for r in recorded(record) if r.get("event") == "request" and r.get("path") == "/agent/chat"]
            return chats or None

        chats = wait_until(chat_request, 30, "the new daemon to receive the task")
        check([c["body"] for c in chats] == [{"text": text, "async": True}], f"chat requests {chats}")
        done = wait_until(
            lambda: (lambda f: f if f["mode"] in ("completed", "resting") and f["detail"] is None else None)(
                s.execute(COMPANION_FACE)),
            60, "the new task to end")
        check(not done["fieldDisabled"], f"inputs after the new task: {done}")
        s.save_screenshot("companion-daemon-back")


# The toast's card and its body as laid out: whether the card lies inside
# the window and the body shows all of its text.
TOAST_FACE = """
const card = document.querySelector('.task-toast');
const body = document.querySelector('.task-toast-body');
const r = card.getBoundingClientRect();
return {
  title: document.querySelector('.task-toast-title').textContent,
  body: body.textContent,
  card: [r.left, r.top, r.right, r.bottom],
  view: [innerWidth, innerHeight],
  bodyCut: body.scrollHeight > body.clientHeight + 1 || body.scrollWidth > body.clientWidth + 1,
  // The card slides in: it is measured once it has come to rest.
  settled: card.getAnimations().length === 0,
};
"""

RESTART_TOAST_BODY = "发送任务失败：服务正在重启。文字已留在输入框，重启完成后可再次发送。"


def task_sent_during_a_restart_keeps_its_text(program, source_dir):
    """Tray 重启服务, then a task typed and sent while the daemon is down for
    the restart: the companion says the services restart, the text stays in
    the field, the toast says why in the user's words and wholly inside its
    window; once the services are back the same text reaches the daemon."""
    h = harness_with_socket(program, "companion-restart-send", source_dir)
    script = os.path.join(h.root, "script.json")
    script_daemon(script, {})
    h.extra_env["ZOVA_FAKE_SCRIPT"] = script
    record = os.path.join(h.root, "daemon-record.jsonl")
    h.extra_env["ZOVA_FAKE_RECORD"] = record
    with h:
        s = h.launch()
        setup_to_companion(h, s)
        wait_for_socket_session(s)
        listen_to(s, ["companion-services-restarting"])
        daemon = [pid for pid, cmdline in h.program_processes() if "zova_mcp.daemon" in cmdline]
        check(len(daemon) == 1, f"stand-in daemons {daemon}")

        # The daemon the restart starts takes its time to listen, so the
        # restart lasts while the task is typed and sent.
        with open(script, "w") as f:
            json.dump({"daemon": {"start_delay_ms": 8000}}, f)
        h.tray_click("重启服务")
        restarting = wait_until(
            lambda: (lambda f: f if f["detail"] == "服务正在重启…" else None)(s.execute(COMPANION_FACE)),
            30, "the companion to say the services restart")
        check(restarting["mode"] == "resting" and restarting["pill"] == "休息服务正在重启…",
              f"while restarting: {restarting}")
        check(restarting["detailColour"] != "rgb(252, 165, 165)", f"a restart told as a failure: {restarting}")
        check(restarting["detailCut"] is False, f"the pill cuts the restart's words: {restarting}")
        wait_until(lambda: not any(pid == daemon[0] for pid, _ in h.program_processes()), 30,
                   "the old daemon to be gone", interval=0.2)

        field = s.find('[data-testid="chat-input"]')
        text = "整理 桌面"
        s.send_keys(field, text)
        wait_until(lambda: s.execute("return document.querySelector('[data-testid=\"chat-input\"]').value;") == text,
                   10, "the typed text")
        s.send_keys(field, ENTER)
        companion = s.current_handle()
        s.switch_to_label("task-toast-1", timeout=30)
        s.find(".task-toast.visible")
        toast = wait_until(lambda: (lambda f: f if f["settled"] else None)(s.execute(TOAST_FACE)), 10,
                           "the toast to come to rest")
        check(toast["title"] == "Zavad · 任务失败" and toast["body"] == RESTART_TOAST_BODY, f"the toast: {toast}")
        left, top, right, bottom = toast["card"]
        width, height = toast["view"]
        check(0 <= left and 0 <= top and right <= width and bottom <= height,
              f"the toast card {toast['card']} is not inside the {width}x{height} window")
        check(not toast["bodyCut"], f"the toast's text is cut: {toast}")
        rect = s.window_rect()
        check(0 <= rect["x"] and 0 <= rect["y"] and rect["x"] + rect["width"] <= h.SCREEN[0]
              and rect["y"] + rect["height"] <= h.SCREEN[1], f"the toast window is off the screen: {rect}")
        s.save_screenshot("task-toast-send-failed-restarting")

        s.switch_to_window(companion)
        kept = s.execute(COMPANION_FACE)
        value = s.execute("return document.querySelector('[data-testid=\"chat-input\"]').value;")
        check(value == text, f"the field holds {value!r} after the failed send")
        check(kept["pill"] == "休息服务正在重启…" and not kept["fieldDisabled"] and not kept["sendDisabled"],
              f"after the failed send: {kept}")
        width, height = kept["view"]
        for name, (left, top, right, bottom) in kept["boxes"].items():
            check(0 <= left and 0 <= top and right <= width and bottom <= height,
                  f"{name} at {(left, top, right, bottom)} is not inside the {width}x{height} window")
        s.save_screenshot("companion-restarting-text-kept")
        h.screen_shot("companion-restarting-text-kept-screen")

        # The restart ends: the pill rests, and the same text is sent again.
        wait_until(lambda: s.execute(COMPANION_FACE)["detail"] is None, 60, "the restart to end")
        events = [e["payload"] for e in s.execute("return window.__e2eEvents;")]
        check(events == [{"restarting": True}, {"restarting": False}], f"restart events {events}")
        script_daemon(script, {})
        # The stand-in serves the companion socket before its slow start
        # ends, and on a busy machine the restart may give up waiting for it
        # first: the task goes once the daemon itself listens.
        wait_for_socket_session(s)
        wait_until(lambda: daemon_listens(h), 60, "the new daemon to listen", interval=0.2)
        # What the page says on its console, should the send go wrong.
        s.execute("window.__e2eConsole = []; for (const k of ['warn', 'error']) {"
                  " const f = console[k]; console[k] = (...a) => { window.__e2eConsole.push(a.map(String).join(' '));"
                  " f.apply(console, a); }; } return true;")
        s.send_keys(field, ENTER)

        def chat_request():
            chats = [r for r in recorded(record) if r.get("event") == "request" and r.get("path") == "/agent/chat"]
            return chats or None

        try:
            chats = wait_until(chat_request, 30, "the new daemon to receive the task")
        except HarnessError:
            ruzo_e2e.log("the companion after the second send:", s.execute(COMPANION_FACE),
                         s.execute("return document.querySelector('[data-testid=\"chat-input\"]').value;"),
                         "; the daemon's last records:", recorded(record)[-5:],
                         "; the page's console:", s.execute("return window.__e2eConsole;"),
                         "; the focus:", s.execute("return document.activeElement && document.activeElement.outerHTML.slice(0, 80);"),
                         "; windows:", len(s.window_handles()))
            raise
        check([c["body"] for c in chats] == [{"text": text, "async": True}], f"chat requests {chats}")
        wait_until(lambda: s.execute("return document.querySelector('[data-testid=\"chat-input\"]').value;") == "",
                   10, "the sent text to leave the field")


TESTS = {
    "typed_task_reaches_the_daemon_and_its_toast_closes": typed_task_reaches_the_daemon_and_its_toast_closes,
    "avatar_drag_moves_the_window_and_the_place_survives_a_restart":
        avatar_drag_moves_the_window_and_the_place_survives_a_restart,
    "brush_opens_the_overlay_a_stroke_draws_and_escape_closes_it":
        brush_opens_the_overlay_a_stroke_draws_and_escape_closes_it,
    "controls_stay_inside_the_window_in_every_state": controls_stay_inside_the_window_in_every_state,
    "daemon_lost_mid_task_frees_the_companion": daemon_lost_mid_task_frees_the_companion,
    "task_sent_during_a_restart_keeps_its_text": task_sent_during_a_restart_keeps_its_text,
}

if __name__ == "__main__":
    try:
        ruzo_e2e.main(TESTS)
    except (AssertionError, HarnessError) as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
