"""End-to-end test of a first run, the way a newcomer's `make run` goes: a
home without any configuration, the stand-in services started by the program
itself. The stand-in daemon writes the companion socket's settings with a
fresh token, the program's socket manager picks them up on its next try, and
a typed task is answered, logged once and shown whole in the log viewer.

`test_fresh_home.py --program BINARY <name>`; RUZO_E2E_SHOTS names a folder
for the screenshot.
"""

import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ruzo_e2e  # noqa: E402
from ruzo_e2e import Harness, check, wait_until  # noqa: E402

# Long enough that the log viewer's column needs many lines for it.
TASK = "整理今天的会议记录，" * 24


def ok(answer, what):
    check(answer["ok"], f"{what} rejected: {answer}")
    return answer["value"]


def shot(h, session, name):
    session.execute_async("const done = arguments[0];"
                          "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
    data = base64.b64decode(session._cmd("GET", "/screenshot"))
    for folder in filter(None, (h.run_dir, os.environ.get("RUZO_E2E_SHOTS"))):
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name + ".png"), "wb") as f:
            f.write(data)


def fresh_home_connects_the_socket_and_answers_a_typed_task(program, source_dir):
    h = Harness(program, "fresh-home", source_dir)
    # A newcomer's home: no configuration at all.
    os.unlink(os.path.join(h.agent_home, "config.json"))
    with h:
        s = h.launch()
        s.switch_to_label("entry")
        wait_until(lambda: ok(s.invoke("companion_socket_status"), "companion_socket_status") is True,
                   120, "the companion socket session")
        with open(os.path.join(h.agent_home, "config.json"), encoding="utf-8") as f:
            section = json.load(f)["socket"]
        check(section["host"] == "127.0.0.1" and len(section["token"]) >= 32, f"socket section {section}")

        reply = ok(s.invoke("companion_send_message", {"text": TASK, "imagePaths": []}, timeout=120),
                   "companion_send_message")
        check(reply["ok"] is True and reply["reply"] == "收到：" + TASK, f"reply {reply!r}")

        # One start and one tool step, although the push, both polls and the
        # chat command each report them.
        def settled_log():
            entries = ok(s.invoke("get_agent_log_entries", {"limit": 50}), "get_agent_log_entries")
            steps = [(e["step"], e["message"]) for e in entries if e["task_id"] == reply["task_id"]]
            return steps if len(steps) >= 2 else None

        steps = wait_until(settled_log, 30, "the task in the agent log")
        check(steps == [("started", "[text] " + TASK.strip()), ("tool", "调用 stand_in.echo " + TASK)],
              f"agent log {steps}")

        ok(s.invoke("show_log_viewer_window_cmd"), "show_log_viewer_window_cmd")
        s.switch_to_label("log-viewer")
        wait_until(lambda: s.execute(
            "return document.querySelectorAll('[data-testid=\"log-viewer-entry\"]').length;") == 2,
            30, "the two entries")
        # The long start message is shown whole: nothing of it is cut off.
        box = s.execute(
            """
            const message = document.querySelector('[data-testid="log-viewer-entry"] > span:nth-child(2)');
            const pane = document.querySelector('[data-testid="log-viewer-entries"]').getBoundingClientRect();
            return {text: message.textContent, scroll: message.scrollHeight, client: message.clientHeight,
                    paneRight: pane.right, width: innerWidth, lines: message.clientHeight / 18};
            """
        )
        check(box["text"] == "[text] " + TASK.strip(), f"message {box['text']!r}")
        check(box["scroll"] <= box["client"] + 1 and box["lines"] > 4, f"message box {box}")
        check(box["paneRight"] <= box["width"], f"the agent log leaves the window: {box}")
        shot(h, s, "log-viewer-fresh-home")


if __name__ == "__main__":
    sys.exit(ruzo_e2e.main({
        "fresh_home_connects_the_socket_and_answers_a_typed_task":
            fresh_home_connects_the_socket_and_answers_a_typed_task,
    }))
