"""End-to-end tests of the companion conversation: a page's chat message goes
to the stand-in daemon, whose pushes over the companion socket come back to
the page as events, and whose final answer resolves the page's call.

Each test is its own CTest test: `test_companion.py --program BINARY <name>`.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ruzo_e2e  # noqa: E402
from ruzo_e2e import Harness, wait_until  # noqa: E402

SOCKET_TOKEN = "e2e-companion-token"
EVENTS = (
    "companion-task",
    "companion-agent-started",
    "companion-task-progress",
    "companion-agent-log",
)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def ok(answer, what):
    check(answer["ok"], f"{what} rejected: {answer}")
    return answer["value"]


def give_the_socket_a_token(h):
    """The harness points the socket at a free port; the stand-in daemon
    serves it only once the user's settings carry a token too."""
    path = os.path.join(h.agent_home, "config.json")
    with open(path) as f:
        doc = json.load(f)
    doc["socket"]["token"] = SOCKET_TOKEN
    with open(path, "w") as f:
        json.dump(doc, f, indent=2)


def recorded(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def listen_to(session, names):
    """Registers page listeners that keep every event in window.__e2eEvents."""
    answer = session.execute_async(
        """
        const [names, done] = arguments;
        window.__e2eEvents = [];
        Promise.all(names.map((name) => window.__RUZO__.listen(name, (e) => {
          window.__e2eEvents.push({event: e.event, payload: e.payload});
        }))).then(() => done(true), (e) => done(String(e)));
        """,
        list(names),
    )
    check(answer is True, f"listen failed: {answer}")


def chat_progress_and_reply_reach_the_page(program, source_dir):
    h = Harness(program, "companion", source_dir)
    try:
        give_the_socket_a_token(h)
    except BaseException:
        h.close()
        raise
    # The driver hands its environment to the program: set before it starts.
    record = os.path.join(h.root, "daemon-record.jsonl")
    h.extra_env["ZOVA_FAKE_RECORD"] = record
    with h:
        s = h.launch()
        s.switch_to_label("entry")

        # The start at setup brings the stand-in daemon up; the socket manager
        # connects and registers once it listens.
        wait_until(
            lambda: ok(s.invoke("companion_socket_status"), "companion_socket_status") is True,
            90,
            "the companion socket session",
        )
        listen_to(s, EVENTS)

        text = " 打开 记事本 "
        reply = ok(
            s.invoke(
                "companion_send_message",
                {"text": text, "imagePaths": [" /tmp/shot.png ", " "]},
                timeout=120,
            ),
            "companion_send_message",
        )
        step = {"step": "tool", "message": "调用 stand_in.echo " + text}
        check(
            reply == {"ok": True, "reply": "收到：" + text, "steps": [step], "task_id": "chat-1"},
            f"reply {reply!r}",
        )

        # The pushes were made before the daemon answered the chat; they reach
        # the page through the socket's reader, on their own path.
        def progress_arrived():
            events = s.execute("return window.__e2eEvents;")
            return events if any(e["event"] == "companion-agent-log" for e in events) else None

        events = wait_until(progress_arrived, 30, "the progress events")
        names = [e["event"] for e in events]
        check(names == list(EVENTS), f"events {names}")
        check(events[0]["payload"] == text, f"companion-task payload {events[0]['payload']!r}")
        check(
            events[1]["payload"] == {"task_id": "chat-1", "text": text, "channel": "text"},
            f"companion-agent-started payload {events[1]['payload']!r}",
        )
        progress = {"task_id": "chat-1", "step": "tool", "message": step["message"]}
        check(events[2]["payload"] == progress, f"progress payload {events[2]['payload']!r}")
        check(events[3]["payload"] == progress, f"agent-log payload {events[3]['payload']!r}")

        # What the daemon was sent.
        chats = [r for r in recorded(record)
                 if r.get("event") == "request" and r.get("path") == "/agent/chat"]
        check(len(chats) == 1, f"chat requests {chats}")
        check(chats[0]["body"] == {"text": text, "async": True, "image_paths": ["/tmp/shot.png"]},
              f"chat body {chats[0]['body']!r}")
        polls = [r["path"] for r in recorded(record)
                 if r.get("event") == "request" and r.get("path", "").startswith("/agent/task")]
        check(polls == ["/agent/task?task_id=chat-1"] * 2, f"polls {polls}")

        # The log viewer's source: the start and the progress, reported by the
        # socket's reader and again by the chat and both of its polls, each
        # logged once.
        entries = ok(s.invoke("get_agent_log_entries", {"limit": 50}), "get_agent_log_entries")
        messages = sorted((e["step"], e["message"]) for e in entries)
        # The start as the first report gave it: the push carries the text
        # untrimmed, the chat command trimmed.
        check([m[0] for m in messages] == ["started", "tool"], f"log {messages}")
        check(messages[0][1] in ("[text] 打开 记事本", "[text] " + text), f"log {messages}")
        check(messages[1] == ("tool", step["message"]), f"log {messages}")


def spoken_reply_plays_through_the_shell(program, source_dir):
    h = Harness(program, "companion-tts", source_dir)
    # The player is the stand-in, first on the program's search path.
    bin_dir = os.path.join(h.root, "bin")
    os.makedirs(bin_dir)
    os.symlink(os.path.join(h.source_dir, "tests", "fakes", "fake_gst_play.py"),
               os.path.join(bin_dir, "gst-play-1.0"))
    played = os.path.join(h.root, "player-record.jsonl")
    h.extra_env["PATH"] = bin_dir + os.pathsep + os.environ.get("PATH", "")
    h.extra_env["FAKE_PLAYER_RECORD"] = played
    with h:
        s = h.launch()
        s.switch_to_label("entry")
        # The command makes sure the TTS proxy runs (waiting for the start at
        # setup), fetches the audio, plays it and removes the file.
        answer = ok(s.invoke("tts_speak", {"text": "你好"}, timeout=150), "tts_speak")
        runs = recorded(played)
        check(len(runs) == 1, f"player runs {runs}")
        check(runs[0]["argv"][0] == "--quiet", f"player argv {runs[0]['argv']}")
        audio = runs[0]["files"]
        check(len(audio) == 1 and audio[0]["exists"], f"player files {audio}")
        check(answer == "spoken %d bytes" % audio[0]["size"], f"tts_speak answered {answer!r}")
        check(os.path.basename(audio[0]["path"]).startswith("zova-tts-"), f"audio {audio}")
        check(not os.path.exists(audio[0]["path"]), "the audio file was left behind")


TESTS = {
    "chat_progress_and_reply_reach_the_page": chat_progress_and_reply_reach_the_page,
    "spoken_reply_plays_through_the_shell": spoken_reply_plays_through_the_shell,
}

if __name__ == "__main__":
    ruzo_e2e.main(TESTS)
