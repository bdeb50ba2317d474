"""End-to-end tests of the companion conversation: a page's chat message goes
to the stand-in daemon, whose pushes over the companion socket come back to
the page as events, and whose final answer resolves the page's call.

Each test is its own CTest test: `test_companion.py --program BINARY <name>`.
"""

import json
import os
import sys
import urllib.request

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


def harness_with_socket(program, name, source_dir):
    """A harness whose stand-in daemon serves the companion socket (pushes reach the pages)."""
    h = Harness(program, name, source_dir)
    try:
        give_the_socket_a_token(h)
    except BaseException:
        h.close()
        raise
    return h


def recorded(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def wait_for_socket_session(session):
    """The start at setup brings the stand-in daemon up; the socket manager
    connects and registers once it listens."""
    wait_until(
        lambda: ok(session.invoke("companion_socket_status"), "companion_socket_status") is True,
        90,
        "the companion socket session",
    )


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
    h = harness_with_socket(program, "companion", source_dir)
    # The driver hands its environment to the program: set before it starts.
    record = os.path.join(h.root, "daemon-record.jsonl")
    h.extra_env["ZOVA_FAKE_RECORD"] = record
    with h:
        s = h.launch()
        s.switch_to_label("entry")

        wait_for_socket_session(s)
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


BURST_COUNT = 600
BURST_SIZE = 70 * 1024  # each payload over the size a page is handed inline
BURST_HOLD_S = 60  # how long the page stays busy at most while the burst is written


def burst_of_large_pushes_reaches_the_page_in_order(program, source_dir):
    """600 pushes of 70 KiB in one write of the daemon, first while the page
    is busy, then again while it is idle: each is too large to go to the
    page inline, so all of them wait for the page to fetch them. All of them
    reach the listening page, in order, none lost on the way; the second
    burst finds the shell as ready as the first did (together they are more
    than the shell lets the pages hold)."""
    h = harness_with_socket(program, "companion-burst", source_dir)
    with h:
        s = h.launch()
        s.switch_to_label("entry")
        wait_for_socket_session(s)
        # The page keeps each push's number and length, and counts the
        # bridge's complaints about a payload it could not fetch.
        answer = s.execute_async(
            """
            const done = arguments[0];
            window.__e2eBurst = [];
            window.__e2eFetchFailures = 0;
            const error = console.error.bind(console);
            console.error = (...parts) => {
              if (String(parts[0]).includes('event payload')) window.__e2eFetchFailures++;
              error(...parts);
            };
            window.__RUZO__.listen('companion-mkflow-done', (e) => {
              const message = e.payload && e.payload.message;
              window.__e2eBurst.push(typeof message === 'string'
                ? [message.slice(0, message.indexOf(':')), message.length] : null);
            }).then(() => done(true), (e) => done(String(e)));
            """
        )
        check(answer is True, f"listen failed: {answer}")

        burst_url = f"http://127.0.0.1:{h.ports['ZOVA_AGENT_DAEMON_PORT']}/__companion/burst"

        def write_over():
            with urllib.request.urlopen(burst_url, timeout=30) as response:
                status = json.loads(response.read())
            return status if status["done"] else None

        for burst, busy in ((1, True), (2, False)):
            request = urllib.request.Request(
                burst_url,
                data=json.dumps({"count": BURST_COUNT, "size": BURST_SIZE}).encode(),
                headers={"Content-Type": "application/json"},
                method="POST",
            )
            with urllib.request.urlopen(request, timeout=30) as response:
                started = json.loads(response.read())
            check(started == {"ok": True}, f"burst {burst} did not start: {started}")

            if busy:
                # The page is busy (as one drawing a large update would be)
                # until the daemon's write is over: the pushes pile up in the
                # shell meanwhile. The wait is bounded, since the shell may
                # hold the daemon back until pages take what they were handed.
                s.set_script_timeout(BURST_HOLD_S + 30)
                written = s.execute_async(
                    """
                    const [url, limit, done] = arguments;
                    const end = performance.now() + limit * 1000;
                    let state = null;
                    while (performance.now() < end) {
                      const request = new XMLHttpRequest();
                      request.open('GET', url, false);
                      request.send();
                      state = JSON.parse(request.responseText);
                      if (state.done) break;
                      for (const pause = performance.now() + 20; performance.now() < pause;) {}
                    }
                    done(state);
                    """,
                    burst_url,
                    BURST_HOLD_S,
                    timeout=BURST_HOLD_S + 40,
                )
                ruzo_e2e.log(f"the page was busy until the write was {written}")

            total = burst * BURST_COUNT

            def settled():
                state = s.execute(
                    "return [window.__e2eBurst.length, window.__e2eFetchFailures];")
                return state if state[0] + state[1] >= total else None

            count, failures = wait_until(settled, 120, f"burst {burst} on the page")
            got = s.execute("return window.__e2eBurst;")[total - BURST_COUNT:]
            numbers = [item[0] if item else None for item in got]
            missing = sorted(set(range(BURST_COUNT)) - {int(n) for n in numbers if n})
            check(failures == 0 and count == total,
                  f"burst {burst}: {count - total + BURST_COUNT} of {BURST_COUNT} pushes "
                  f"arrived, {failures} payloads gone, {len(missing)} missing "
                  f"(first {missing[:10]})")
            expected = [[str(n), len(str(n)) + 1 + BURST_SIZE] for n in range(BURST_COUNT)]
            check(got == expected,
                  f"burst {burst}: pushes out of order or cut: first {numbers[:20]}")
            status = wait_until(write_over, 30, f"the end of the daemon's write {burst}")
            check(status["ok"] is True, f"the daemon's write {burst} failed: {status}")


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
    "burst_of_large_pushes_reaches_the_page_in_order":
        burst_of_large_pushes_reaches_the_page_in_order,
}

if __name__ == "__main__":
    ruzo_e2e.main(TESTS)
