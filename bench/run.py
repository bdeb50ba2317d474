#!/usr/bin/env python3
"""The benchmark runner: builds Release and prints every figure a user feels,
each as the program's value, the bare baseline's value from the same run, and
their ratio.

    python3 bench/run.py [--build-dir build-bench] [--no-build] [--quick]

The bare baseline is bench/bare_webview.cpp: the same embedded page in plain
WebKitGTK windows (related views sharing one web process), a custom-scheme
call answered natively, and a batched event loop. Both sides run at the same
time under their own Xvfb, driven by WebKitWebDriver; timed work alternates
in small blocks between them (program first, then bare first, in turn) so
load drift on a shared machine and the cost of following the other side's
block cancel. The timed calls and events run in five launch pairs
(--launches), each a fresh start of both sides, and show the median over
the pairs; during them both sides run on the same four CPUs (--cpus).

Figures: start-up (process start to the entry screen drawn), invoke round
trip p50 and p99, calls per second with 50 in flight, events per second from
a socket server to a page listener (none lost, in order), memory of six
windows (PSS and private, both sides read at the same moment), idle CPU over
60 s (the program with and without its service children), the stripped
binary and the web UI's script size.
"""

import argparse
import contextlib
import glob
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

import ruzo_e2e  # noqa: E402
from startup_bench import children, tree  # noqa: E402
from ruzo_e2e import Harness, wait_until  # noqa: E402

# The six windows of the memory figure; the bare side opens the same labels.
SIX = ("entry", "settings", "log-viewer", "capture-preview", "companion", "draw-overlay")
TOKEN = "bench-token"

ENTRY_DRAWN = """
    if (!document.querySelector('[data-testid="screen-entry"]')) return null;
    const paint = performance.getEntriesByName('first-contentful-paint')[0];
    return paint ? performance.timeOrigin + paint.startTime : null;
"""

# One block of sequential calls, timed in sub-blocks: the page clock is
# coarsened to 1 ms, so each sample is the mean of a sub-block long enough
# that a tick is a few per cent of it.
SEQUENTIAL = """
    const [name, blocks, per, done] = arguments;
    const call = () => window.__RUZO__.invoke(name);
    (async () => {
      for (let i = 0; i < per; i++) await call();  // warm-up
      const samples = [];
      for (let b = 0; b < blocks; b++) {
        const t0 = performance.now();
        for (let i = 0; i < per; i++) await call();
        samples.push((performance.now() - t0) / per);
      }
      done(samples);
    })().catch((e) => done({error: String(e)}));
"""

CONCURRENT = """
    const [name, total, inFlight, done] = arguments;
    const call = () => window.__RUZO__.invoke(name);
    (async () => {
      let started = 0;
      const lane = async () => { while (started < total) { started++; await call(); } };
      const t0 = performance.now();
      await Promise.all(Array.from({length: inFlight}, lane));
      done(total / ((performance.now() - t0) / 1000));
    })().catch((e) => done({error: String(e)}));
"""

LISTEN = """
    const [event, done] = arguments;
    window.__bench = {count: 0, ordered: true, first: 0, last: 0};
    window.__RUZO__.listen(event, (e) => {
      const b = window.__bench;
      const now = performance.now();
      if (b.count === 0) b.first = now;
      if (String(e.payload.text) !== String(b.count)) b.ordered = false;
      b.count++;
      b.last = now;
    }).then(() => done(true), (e) => done(String(e)));
"""

RESET_EVENTS = "window.__bench.count = 0; window.__bench.ordered = true; return true;"
EVENTS_DONE = "return window.__bench.count >= arguments[0] ? window.__bench : null;"


def median(values):
    return statistics.median(values)


def percentile(values, p):
    ordered = sorted(values)
    k = (len(ordered) - 1) * p / 100
    lo = int(k)
    hi = min(lo + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (k - lo)


# ---- Processes --------------------------------------------------------------------------


def smaps(pid):
    """(PSS, private) in KiB."""
    pss = private = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key == "Pss":
                    pss = int(rest.split()[0])
                elif key in ("Private_Clean", "Private_Dirty"):
                    private += int(rest.split()[0])
    except OSError:
        pass
    return pss, private


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime
    except (OSError, IndexError, ValueError):
        return 0


def start_seconds(pid):
    """The process's start on the boot-time clock."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[19]) / os.sysconf("SC_CLK_TCK")


def root_pid(h):
    with open(os.path.join(h.run_dir, "program.pid")) as f:
        return int(f.read().strip())


def split_tree(h):
    """(ours, service children) pids: every child that is no WebKit process
    is a service (the stand-in daemon, the TTS proxy) with its own tree."""
    root = root_pid(h)
    services = set()
    for child in children(root):
        if "WebKit" not in ruzo_e2e.process_cmdline(child):
            services.update(tree(child))
    ours = [p for p in tree(root) if p not in services]
    return ours, sorted(services)


# ---- The two sides ---------------------------------------------------------------------


class SocketServer:
    """The stand-in daemon side of the companion socket, one per side."""

    def __init__(self):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE, "tests", "fakes", "fake_socket_server.py"),
             "--token", TOKEN],
            stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        self.port, control = int(line[1]), int(line[2])
        self.control = socket.create_connection(("127.0.0.1", control))
        self.reader = self.control.makefile("r")

    def call(self, command):
        self.control.sendall((json.dumps(command) + "\n").encode())
        return json.loads(self.reader.readline())

    def send(self, command):
        self.control.sendall((json.dumps(command) + "\n").encode())

    def reply(self):
        return json.loads(self.reader.readline())

    def close(self):
        with contextlib.suppress(Exception):
            self.control.close()
        self.proc.kill()
        self.proc.wait()


class Side:
    def __init__(self, name, binary, labels, socket_server=None):
        self.name = name
        self.program = name == "program"
        self.h = Harness(binary, f"bench-{name}", SOURCE)
        self.server = socket_server
        if self.program and socket_server:
            path = os.path.join(self.h.agent_home, "config.json")
            with open(path, "w") as f:
                json.dump({"socket": {"host": "127.0.0.1", "port": socket_server.port,
                                      "token": TOKEN}}, f)
        self.labels = labels
        self.s = None

    def __enter__(self):
        self.h.__enter__()
        return self

    def __exit__(self, *exc):
        self.h.__exit__(*exc)

    def launch(self):
        args = []
        if not self.program:
            args = ["--labels", ",".join(self.labels)]
            if self.server:
                args += ["--socket", str(self.server.port), "--token", TOKEN]
        for name in ("program.status", "program.pid"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(self.h.run_dir, name))
        self.s = self.h.driver.new_session(self.h.wrapper, args=args)
        self.h.sessions.append(self.s)
        self.s.set_script_timeout(300)
        self.s.switch_to_label("entry")
        return self.s

    def entry_drawn(self):
        return wait_until(lambda: self.s.execute(ENTRY_DRAWN), 90, "the entry screen", interval=0.02)

    def call_name(self, queued=False):
        # The program's cheapest command (a state read answered on the GTK
        # thread), or with `queued` a settings read that runs on the command
        # thread; the bare side answers any name at once.
        if not self.program:
            return "bench_noop"
        return "get_im_config" if queued else "is_companion_launched_cmd"


def start_up(program, bare, runs):
    """Seconds from process start to the entry screen's first paint."""
    results = {"program": [], "bare": []}
    for _ in range(runs):
        for name, binary in (("program", program), ("bare", bare)):
            with Side(name, binary, ["entry"]) as side:
                side.launch()
                drawn_epoch_ms = side.entry_drawn()
                # The page's clock is the wall clock; /proc gives the boot clock.
                offset = time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)
                started = start_seconds(root_pid(side.h)) + offset
                results[name].append(drawn_epoch_ms / 1000 - started)
    return median(results["program"]), median(results["bare"])


def abba(p, b, n):
    """The order of the two sides in round n: program first in even rounds,
    bare first in odd ones, so whatever the first block of a pair gains or
    loses falls on both sides alike."""
    return (p, b) if n % 2 == 0 else (b, p)


def invoke_latency(p, b, rounds, blocks, per, queued=False):
    samples = {"program": [], "bare": []}
    for n in range(rounds):
        for side in abba(p, b, n):
            got = side.s.execute_async(SEQUENTIAL, side.call_name(queued), blocks, per, timeout=300)
            if isinstance(got, dict):
                raise RuntimeError(f"{side.name} invoke failed: {got}")
            samples[side.name].extend(got)
    return samples


def concurrency(p, b, rounds, total):
    rates = {"program": [], "bare": []}
    for n in range(rounds):
        for side in abba(p, b, n):
            got = side.s.execute_async(CONCURRENT, side.call_name(), total, 50, timeout=300)
            if isinstance(got, dict):
                raise RuntimeError(f"{side.name} concurrent calls failed: {got}")
            rates[side.name].append(got)
    return median(rates["program"]), median(rates["bare"])


def events(p, b, rounds, count):
    for side, event in ((p, "companion-voice-tts-start"), (b, "voice.tts.start")):
        if side.program:
            wait_until(lambda: side.s.invoke("companion_socket_status").get("value") is True,
                       90, "the program's companion socket")
        side.server.call({"cmd": "wait_registered", "count": 1, "timeout": 60})
        answer = side.s.execute_async(LISTEN, event)
        if answer is not True:
            raise RuntimeError(f"{side.name} listen failed: {answer}")
    rates = {"program": [], "bare": []}
    template = '{"type":"voice.tts.start","text":"{n}"}'
    for n in range(rounds):
        for side in abba(p, b, n):
            side.s.execute(RESET_EVENTS)
            side.server.send({"cmd": "burst", "count": count, "template": template})
            state = wait_until(lambda: side.s.execute(EVENTS_DONE, count), 300,
                               f"{side.name} events", interval=0.05)
            side.server.reply()
            if state["count"] != count or not state["ordered"]:
                raise RuntimeError(f"{side.name} events lost or out of order: {state}")
            rates[side.name].append((count - 1) / ((state["last"] - state["first"]) / 1000))
    return median(rates["program"]), median(rates["bare"])


TIMED_ROWS = (
    ("p50", "invoke round trip p50", "ms", "{:.3f}", "<= 1.25x"),
    ("p99", "invoke round trip p99", "ms", "{:.3f}", "<= 1.5x"),
    # A call that takes the command thread: two thread hops and a config
    # file read more (no goal, for reference).
    ("queued", "  p50 of a settings read (command thread)", "ms", "{:.3f}", ""),
    ("concurrent", "concurrent calls, 50 in flight", "calls/s", "{:.0f}", ">= 0.8x"),
    ("events", "socket events to a page, in order", "events/s", "{:.0f}", ">= 0.5x"),
)


def timed_figures(program, bare, want, quick, cpus):
    """One launch pair: {figure: (program, bare)} for the timed figures."""
    got = {}
    p_server, b_server = SocketServer(), SocketServer()
    # Both sides share one fixed set of CPUs (one side works at a time):
    # where the scheduler happens to put each side's threads otherwise
    # moves a bare-against-bare comparison by up to a quarter.
    everywhere = os.sched_getaffinity(0)
    if cpus > 0:
        os.sched_setaffinity(0, sorted(everywhere)[:cpus])
    try:
        with Side("program", program, ["entry"], p_server) as p, \
             Side("bare", bare, ["entry"], b_server) as b:
            # The bare side starts first: any edge of the first launch goes
            # to the baseline.
            for side in (b, p):
                side.launch()
                side.entry_drawn()
            # Timing starts once the program's start-up work is over
            # (services up, the companion socket registered).
            wait_until(lambda: p.s.invoke("companion_socket_status").get("value") is True,
                       90, "the program's companion socket")
            time.sleep(3)
            if want("invoke"):
                rounds = 4 if quick else 10
                samples = invoke_latency(p, b, rounds, 20, 25)
                for q in (50, 99):
                    got[f"p{q}"] = (percentile(samples["program"], q), percentile(samples["bare"], q))
                samples = invoke_latency(p, b, rounds // 2, 20, 25, queued=True)
                got["queued"] = (percentile(samples["program"], 50), percentile(samples["bare"], 50))
            if want("concurrent"):
                got["concurrent"] = concurrency(p, b, 6 if quick else 12, 2000)
            if want("events"):
                got["events"] = events(p, b, 2, 50000 if quick else 200000)
    finally:
        os.sched_setaffinity(0, everywhere)
        p_server.close()
        b_server.close()
    return got


def open_six(p, preview=True):
    """The program's six windows, opened the ways a user opens them: the
    setup finished on Codex (entry hidden, the companion shown; no outside
    harness window), settings from the tray, the log viewer, the capture
    preview (unless `preview` is false) and the drawing overlay."""
    import test_windows  # the end-to-end tests' setup record and daemon wait

    wait_until(lambda: test_windows.daemon_listens(p.h), 60, "the stand-in daemon")
    record = dict(test_windows.SETUP_RECORD, agent_mode="codex")
    for name, args in (("save_agent_setup_config", {"config": record}), ("finish_setup", {})):
        answer = p.s.invoke(name, args, timeout=120)
        if not answer.get("ok"):
            raise RuntimeError(f"{name} answered {answer}")
    p.s.switch_to_label("companion")
    p.h.tray_click("打开设置")
    names = ["show_log_viewer_window_cmd", "companion_draw_show"]
    if preview:
        names.insert(1, "open_capture_preview")
    for name in names:
        answer = p.s.invoke(name)
        if not answer.get("ok"):
            print(f"  note: {name} answered {answer}", file=sys.stderr)


def window_count(side):
    return len(side.s.window_handles())


def memory(p, b):
    """Both sides read at the same moment: ((pss, private) program, (pss, private) bare)."""
    ours, _ = split_tree(p.h)
    bare = tree(root_pid(b.h))
    sides = []
    for pids in (ours, bare):
        pss = private = 0
        for pid in pids:
            a, c = smaps(pid)
            pss += a
            private += c
        sides.append((pss, private))
    return sides


def idle_cpu(p, b, seconds):
    """CPU seconds over `seconds` of idling: program (ours), program services, bare."""
    def read():
        ours, services = split_tree(p.h)
        bare = tree(root_pid(b.h))
        return (sum(cpu_ticks(x) for x in ours), sum(cpu_ticks(x) for x in services),
                sum(cpu_ticks(x) for x in bare))
    before = read()
    time.sleep(seconds)
    after = read()
    tick = os.sysconf("SC_CLK_TCK")
    return [(a - c) / tick for a, c in zip(after, before)]


def stripped_size(path):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "stripped")
        subprocess.run(["strip", "-o", out, path], check=True)
        return os.path.getsize(out)


def ui_script_size(build_dir):
    files = glob.glob(os.path.join(build_dir, "src", "context", "ui-dist", "**", "*.js"), recursive=True)
    return sum(os.path.getsize(f) for f in files), len(files)


# ---- Output -----------------------------------------------------------------------------


def row(name, program, bare, unit, fmt="{:.2f}", goal=""):
    ratio = program / bare if bare else float("nan")
    print(f"{name:<44} {fmt.format(program):>12} {fmt.format(bare):>12} {unit:<10} {ratio:6.2f}x  {goal}")


def build(build_dir):
    env = dict(os.environ, CMAKE_CXX_COMPILER_LAUNCHER="ccache", CCACHE_BASEDIR=os.path.dirname(SOURCE))
    subprocess.run(["cmake", "-S", SOURCE, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DRUZO_BUILD_TESTS=OFF", "-DRUZO_BUILD_BENCH=ON"],
                   check=True, env=env, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", os.environ.get("JOBS", "4"),
                    "--target", "ruzo-vuzuz", "bare_webview"], check=True, env=env)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build-bench"))
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--quick", action="store_true", help="fewer rounds, 10 s idle (a smoke run)")
    parser.add_argument("--cpus", type=int, default=4,
                        help="CPUs both sides share during the timed calls and events (0: all)")
    parser.add_argument("--launches", type=int, default=5,
                        help="launch pairs for the timed figures (median shown)")
    parser.add_argument("--only", default="", help="comma list: startup,invoke,concurrent,events,memory,idle,size")
    options = parser.parse_args()
    only = set(filter(None, options.only.split(",")))
    want = lambda part: not only or part in only  # noqa: E731

    build_dir = os.path.abspath(options.build_dir)
    if not options.no_build:
        build(build_dir)
    program = os.path.join(build_dir, "ruzo-vuzuz")
    bare = os.path.join(build_dir, "bench", "bare_webview")
    quick = options.quick

    load = os.getloadavg()
    print(f"machine: {os.cpu_count()} cores, load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} at the start")
    print(f"{'figure':<44} {'program':>12} {'bare':>12} {'unit':<10} {'ratio':>7}  goal")

    if want("startup"):
        p_start, b_start = start_up(program, bare, 3 if quick else 5)
        row("start-up: process start to entry drawn", p_start * 1000, b_start * 1000, "ms", "{:.0f}", "<= 1.15x")

    if want("invoke") or want("concurrent") or want("events"):
        # Each launch pair gives every timed figure once; a row shows the
        # median over the launches (a pair whose threads landed badly for
        # one side is outvoted).
        launches = [timed_figures(program, bare, want, quick, options.cpus)
                    for _ in range(options.launches)]
        for key, label, unit, fmt, goal in TIMED_ROWS:
            if key not in launches[0]:
                continue
            p_value = median([got[key][0] for got in launches])
            b_value = median([got[key][1] for got in launches])
            row(label, p_value, b_value, unit, fmt, goal)
        print(f"  (median of {len(launches)} launch pairs; per pair: " +
              ", ".join(f"{key} {got[key][0] / got[key][1]:.2f}x" for got in launches for key in
                        ("p50", "concurrent", "events") if key in got) + ")")

    if want("memory") or want("idle"):
        with Side("program", program, ["entry"]) as p, Side("bare", bare, list(SIX)) as b:
            for side in (p, b):
                side.launch()
                side.entry_drawn()
            seconds = 10 if quick else 60
            # The capture preview is a live view: it fetches and paints the
            # daemon's frames all the time (the bare side's finds no daemon
            # and stays blank). Idle CPU is read first with the other five
            # program windows (the bare side has all six throughout), then
            # with the preview open too.
            open_six(p, preview=False)
            wait_until(lambda: window_count(p) >= 5, 60, "five program windows")
            time.sleep(5)  # both sides settle before reading
            if want("idle"):
                ours, services, bare_cpu = idle_cpu(p, b, seconds)
                row(f"idle CPU over {seconds} s, five windows, no preview", ours, bare_cpu, "cpu s")
                row(f"  the same with services", ours + services, bare_cpu, "cpu s")
            answer = p.s.invoke("open_capture_preview")
            if not answer.get("ok"):
                print(f"  note: open_capture_preview answered {answer}", file=sys.stderr)
            wait_until(lambda: window_count(p) >= 6, 60, "six program windows")
            time.sleep(5)
            print(f"  windows: program {window_count(p)}, bare {window_count(b)}")
            if want("memory"):
                (pp, ppriv), (bp, bpriv) = memory(p, b)
                row("memory, six windows: PSS", pp / 1024, bp / 1024, "MiB", "{:.1f}")
                row("memory, six windows: private", ppriv / 1024, bpriv / 1024, "MiB", "{:.1f}")
            if want("idle"):
                ours, services, bare_cpu = idle_cpu(p, b, seconds)
                row(f"idle CPU over {seconds} s, six windows, live preview", ours, bare_cpu, "cpu s")
                row(f"  the same with services", ours + services, bare_cpu, "cpu s")

    if want("size"):
        row("stripped binary", stripped_size(program) / 1e6, stripped_size(bare) / 1e6, "MB")
        size, files = ui_script_size(build_dir)
        print(f"{'web UI script (' + str(files) + ' files, no baseline)':<44} {size / 1e3:>12.0f} {'-':>12} {'kB':<10}")
    load = os.getloadavg()
    print(f"machine: load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} at the end")


if __name__ == "__main__":
    main()
