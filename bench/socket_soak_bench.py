"""Soak of the companion socket into a listening page.

    python3 bench/socket_soak_bench.py --program BUILD-RELEASE/ruzo-vuzuz [--events 200000]

The stand-in daemon side of the companion socket (tests/fakes/
fake_socket_server.py) pushes the same burst of `voice.tts.start` lines twice
in one run:

1. to a plain client that only reads the socket and counts lines: the raw
   socket read rate, the baseline;
2. to the program (launched through the end-to-end harness under Xvfb),
   whose `entry` page listens for `companion-voice-tts-start` and counts the
   events it receives.

It prints events per second through the whole program against the raw read
rate, and the program's resident memory (its own process, then with its web
processes) before the flood, at the peak while it runs and 10 s after it
ended. Every event must arrive, in order. Use a Release build for meaningful
numbers. Not a CTest test.
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

import ruzo_e2e  # noqa: E402
from ruzo_e2e import Harness, wait_until  # noqa: E402

TOKEN = "soak-token"
TEMPLATE = '{"type":"voice.tts.start","text":"{n}"}'


class Control:
    """The fake server's control channel: one JSON object per line each way."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.reader = self.sock.makefile("rb")

    def call(self, command):
        self.sock.sendall((json.dumps(command) + "\n").encode())
        return json.loads(self.reader.readline())


def start_server():
    proc = subprocess.Popen(
        [sys.executable, os.path.join(SOURCE, "tests", "fakes", "fake_socket_server.py"),
         "--token", TOKEN],
        stdin=subprocess.PIPE,  # the server runs until its standard input closes
        stdout=subprocess.PIPE,
    )
    words = proc.stdout.readline().decode().split()
    if len(words) != 3 or words[0] != "PORT":
        proc.kill()
        raise RuntimeError(f"fake socket server did not start: {words}")
    return proc, int(words[1]), int(words[2])


def raw_rate(port, control, events, registered_before):
    """Lines per second for a client that only reads and counts."""
    sock = socket.create_connection(("127.0.0.1", port))
    reader = sock.makefile("rb")
    sock.sendall(json.dumps({"token": TOKEN, "type": "auth"}).encode() + b"\n")
    reader.readline()
    sock.sendall(json.dumps({"role": "companion", "type": "agent.register"}).encode() + b"\n")
    reader.readline()
    control.call({"cmd": "wait_registered", "count": registered_before + 1, "timeout": 10})
    burst = threading.Thread(
        target=lambda: control.call({"cmd": "burst", "count": events, "template": TEMPLATE})
    )
    start = time.perf_counter()
    burst.start()
    seen = 0
    last = b""
    while seen < events:
        data = reader.read1(1 << 20)
        if not data:
            break
        seen += data.count(b"\n")
        last = (last + data)[-200:]
    elapsed = time.perf_counter() - start
    burst.join()
    sock.close()
    if seen != events or f'"text":"{events - 1}"'.encode() not in last:
        raise RuntimeError(f"raw client saw {seen} of {events} lines")
    return events / elapsed


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def web_processes(pid):
    """WebKit's helper processes started by the program."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid != pid:
                continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if b"WebKit" in f.read():
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    return found


def memory(pid):
    own = rss_kib(pid)
    return own, own + sum(rss_kib(p) for p in web_processes(pid))


COUNT_EVENTS = """
const done = arguments[0];
window.__soak = {n: 0, ordered: true};
window.__RUZO__.listen('companion-voice-tts-start', (e) => {
  const s = window.__soak;
  const payload = e && e.payload !== undefined ? e.payload : e;
  if (String(payload.text) !== String(s.n)) s.ordered = false;
  s.n += 1;
}).then(() => done(true), (e) => done(String(e)));
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--events", type=int, default=200000)
    options = parser.parse_args()
    events = options.events

    server, port, control_port = start_server()
    try:
        control = Control(control_port)
        raw = raw_rate(port, control, events, 0)

        with Harness(options.program, "soak", SOURCE) as h:
            with open(os.path.join(h.agent_home, "config.json"), "w") as f:
                json.dump({"socket": {"host": "127.0.0.1", "port": port, "token": TOKEN}}, f)
            s = h.launch()
            s.switch_to_label("entry")
            s.find('[data-testid="screen-entry"]')
            answer = control.call({"cmd": "wait_registered", "count": 2, "timeout": 60})
            if not answer.get("ok"):
                raise RuntimeError(f"the program did not register: {answer}")
            listening = s.execute_async(COUNT_EVENTS)
            if listening is not True:
                raise RuntimeError(f"listen failed: {listening}")
            pid = h.program_pid()
            time.sleep(2)  # let start-up settle before the baseline figure
            before = memory(pid)

            peak = list(before)
            sampling = True

            def sample():
                while sampling:
                    own, total = memory(pid)
                    peak[0] = max(peak[0], own)
                    peak[1] = max(peak[1], total)
                    time.sleep(0.05)

            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
            start = time.perf_counter()
            burst = threading.Thread(
                target=lambda: control.call({"cmd": "burst", "count": events, "template": TEMPLATE})
            )
            burst.start()
            wait_until(
                lambda: s.execute("return window.__soak.n;") >= events,
                600,
                f"{events} events in the page",
                interval=0.1,
            )
            elapsed = time.perf_counter() - start
            burst.join()
            state = s.execute("return window.__soak;")
            time.sleep(10)
            sampling = False
            sampler.join()
            after = memory(pid)
            if state["n"] != events or not state["ordered"]:
                raise RuntimeError(f"the page saw {state}")
            if h.program_status() is not None:
                raise RuntimeError("the program ended during the soak")

        rate = events / elapsed
        print(f"events: {events}, all delivered in order")
        print(f"raw socket read rate: {raw:,.0f} lines/s")
        print(f"program to the page:  {rate:,.0f} events/s  ({rate / raw:.3f} of the raw rate)")
        print("memory (MiB)          program   with web processes")
        for label, (own, total) in (("before", before), ("peak", peak), ("10 s after", after)):
            print(f"  {label:<18} {own / 1024:8.1f}   {total / 1024:8.1f}")
        print(
            f"left after the flood: {(after[0] - before[0]) / 1024:+.1f} MiB program, "
            f"{(after[1] - before[1]) / 1024:+.1f} MiB with web processes"
        )
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
