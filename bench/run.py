#!/usr/bin/env python3
"""The benchmark runner: builds Release and prints every figure a user feels,
each as the program's value, the bare baseline's value from the same run,
their ratio and the goal the ratio is held to.

    python3 bench/run.py [--build-dir build-bench] [--no-build] [--quick] [--smaps-dir DIR]

The bare baseline is bench/bare_webview.cpp: the same embedded page in plain
WebKitGTK windows (related views sharing one web process), a custom-scheme
call answered natively (the reads the screens make when they open with
the program's answers to them, so the pages draw the same screens; the
settings read of the queued-call rows by reading the program's settings
file, copied to its home, as the program must), and the companion socket
read on the event loop.
It does the least work a bare program needs and no less: its events go to
the page in whichever of its forms is fastest in the run (one script per
socket read, batches of at most 512 at default priority, or one call per
read of a fixed function given the batch as a string), and its windows are
the program's windows at the program's sizes, the capture preview fed by
the same stand-in daemon.

Both sides run at the same time under their own Xvfb, driven by
WebKitWebDriver; timed work alternates in small blocks between them (program
first, then bare first, in turn) so load drift on a shared machine and the
cost of following the other side's block cancel. The timed calls and events
run in five launch pairs (--launches), each a fresh start of both sides, and
show the median over the pairs; during them both sides run on the same four
CPUs (--cpus).

Figures: start-up (process start to the entry screen drawn), invoke round
trip p50 and p99 and the same for a call queued to the command thread (each
call timed on its own), calls per second with 50 in flight, events per
second from a socket server to a page listener (none lost, in order, with
the number of scripts each side used), the private dirty memory the program
and its web process keep 10 s after a 200,000-event flood, memory of six windows (PSS and
private, both sides read at the same moment, with the PSS and the number of
processes of each kind, the media each side's windows play and the elements
in each page; --smaps-dir keeps every process's smaps for a reading by
mapping), idle CPU of five windows and of six with the live capture preview,
the stripped binary and the web UI's script size, and typing: milliseconds
a character for ASCII and for 500 distinct CJK characters typed by the input
tool into an idle GTK entry (tests/automation/typing_target.c), each run
until the program has the text; the bare baseline of the ASCII row is a
plain XTest loop over the keys of the map that waits for nothing; and the
same ASCII text with a US and a Russian layout, the Russian group locked,
against the US layout alone; and the input tool's read of a move path as
long as a 1 MiB request body on standard input, against cat.

The load average is watched throughout: a row measured while it was above
the machine's cores is marked and a warning printed, since its figures are
not to be trusted.
"""

import argparse
import contextlib
import ctypes
import glob
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

import ruzo_e2e  # noqa: E402
from ruzo_e2e import Harness, wait_until  # noqa: E402

# The six windows of the memory figure; the bare side opens the same labels.
SIX = ("entry", "settings", "log-viewer", "capture-preview", "companion", "draw-overlay")
TOKEN = "bench-token"

ENTRY_DRAWN = """
    if (!document.querySelector('[data-testid="screen-entry"]')) return null;
    const paint = performance.getEntriesByName('first-contentful-paint')[0];
    return paint ? performance.timeOrigin + paint.startTime : null;
"""

PAGE_LOADED = "return document.readyState === 'complete';"

ENTRY_SHOWN = "return !!document.querySelector('[data-testid=\"screen-entry\"]');"

# Sequential calls, each timed on its own. The page clock is coarsened (to
# 1 ms in WebKitGTK): where it is, a call starts on a step of the clock and,
# once answered, the loop counts its spins until the next step; a spin rate
# measured on whole steps just before turns that count into the part of the
# last step the call did not use. Only the samples go back in one batch.
SINGLE_CALLS = """
    const [name, count, done] = arguments;
    const call = () => window.__RUZO__.invoke(name);
    const clock = () => performance.now();
    // Waits for the clock to step; answers the new reading and the spins.
    const edge = () => {
      const from = clock();
      let t, spins = 0;
      while ((t = clock()) === from) spins++;
      return [t, spins];
    };
    const clockStep = () => {
      let least = Infinity, last = clock();
      for (let i = 0; i < 100000; i++) {
        const t = clock();
        if (t !== last) { least = Math.min(least, t - last); last = t; }
      }
      return least;
    };
    // Spins over whole steps, the 12th of 15 in order: a spin the system
    // interrupted only counts fewer. The spin loop is warmed first: once
    // the engine has compiled it, it spins faster.
    const spinsPerStep = () => {
      const runs = [];
      for (let i = 0; i < 15; i++) { edge(); runs.push(edge()[1]); }
      runs.sort((a, b) => a - b);
      return runs[11];
    };
    (async () => {
      for (let i = 0; i < 25; i++) await call();  // warm-up
      const step = clockStep();
      const fine = step <= 0.02;
      let perStep = 0;
      if (!fine) for (let i = 0; i < 100; i++) edge();
      const samples = new Array(count);
      for (let i = 0; i < count; i++) {
        // Measured again every 50 calls: the machine's load moves it.
        if (!fine && i % 50 === 0) perStep = spinsPerStep();
        if (fine) {
          const t0 = clock();
          await call();
          samples[i] = clock() - t0;
        } else {
          const [t0] = edge();
          await call();
          const [t1, spins] = edge();
          samples[i] = (t1 - t0) - step * Math.min(1, spins / perStep);
        }
      }
      done({samples, step, perStep});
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

# The listener counts the scripts that brought the events too: the handler
# calls of one script run in one task, and a microtask queued by the first
# of them runs once that script's calls are over.
LISTEN = """
    const [event, done] = arguments;
    window.__bench = {count: 0, ordered: true, first: 0, last: 0, batches: 0, open: false};
    window.__RUZO__.listen(event, (e) => {
      const b = window.__bench;
      const now = performance.now();
      if (!b.open) {
        b.open = true;
        b.batches++;
        queueMicrotask(() => { b.open = false; });
      }
      if (b.count === 0) b.first = now;
      if (String(e.payload.text) !== String(b.count)) b.ordered = false;
      b.count++;
      b.last = now;
    }).then(() => done(true), (e) => done(String(e)));
"""

RESET_EVENTS = """
    Object.assign(window.__bench, {count: 0, ordered: true, first: 0, last: 0, batches: 0, open: false});
    return true;
"""
EVENTS_DONE = "return window.__bench.count >= arguments[0] ? window.__bench : null;"



def children(pid):
    """Children started by any of the process's threads."""
    out = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out.extend(int(p) for p in f.read().split())
    except OSError:
        pass
    return out


def tree(pid):
    out = [pid]
    for child in children(pid):
        out.extend(tree(child))
    return out


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0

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


def private_dirty_kib(pid):
    total = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Private_Dirty:"):
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


def web_process(root):
    """The pid of the root's web process (the one all its pages share)."""
    for pid in tree(root):
        if "WebKitWebProcess" in ruzo_e2e.process_cmdline(pid):
            return pid
    return None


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


class LoadWatch:
    """Samples the load average once a second for the whole run; a figure
    measured while it was above the machine's cores is not to be trusted."""

    def __init__(self):
        self.cores = os.cpu_count() or 1
        self.samples = []  # (monotonic time, 1-minute load)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped.is_set():
            self.samples.append((time.monotonic(), os.getloadavg()[0]))
            self.stopped.wait(1)

    def stop(self):
        self.stopped.set()
        self.thread.join()

    def peak(self, spans):
        """The highest load seen during any of the (start, end) spans."""
        seen = [load for t, load in list(self.samples) for a, b in spans if a - 1 <= t <= b + 1]
        return max(seen, default=os.getloadavg()[0])


class Spans:
    """When each figure was measured: {figure: [(start, end), ...]}."""

    def __init__(self):
        self.spans = {}

    @contextlib.contextmanager
    def measuring(self, *figures):
        start = time.monotonic()
        try:
            yield
        finally:
            end = time.monotonic()
            for figure in figures:
                self.spans.setdefault(figure, []).append((start, end))


MCP_DIR = os.path.join(SOURCE, "tests", "fakes", "mcp-server")
# The program's windows drawn without decorations on a transparent
# background; the bare side draws its windows of these labels the same way.
CLEAR_LABELS = ("companion", "draw-overlay")
# The capture preview's size in the program (the bare side opens its preview
# at this size; the runner warns when the program's differs).
PREVIEW_SIZE = (960, 540)


class Side:
    def __init__(self, name, binary, windows=("entry",), socket_server=None, daemon=False,
                 answers=None):
        self.name = name
        self.program = name == "program"
        self.h = Harness(binary, f"bench-{name}", SOURCE)
        # Both sides paint as the engine chooses, as on a user's machine:
        # CPU painting, which the scenarios use under Xvfb, costs the web
        # process bursts of seconds of CPU now and then and would blur the
        # figures.
        self.h.paint_on_cpu = False
        self.server = socket_server
        if self.program and socket_server:
            path = os.path.join(self.h.agent_home, "config.json")
            with open(path, "w") as f:
                json.dump({"socket": {"host": "127.0.0.1", "port": socket_server.port,
                                      "token": TOKEN}}, f)
        self.windows = list(windows)
        self.daemon = daemon and not self.program
        self.daemon_proc = None
        self.answers = answers
        self.s = None

    def __enter__(self):
        self.h.__enter__()
        if self.daemon:
            # The program starts the stand-in daemon as its own service; the
            # bare side gets the same one, started here, so its pages that
            # fetch from the daemon (the capture preview) have one to reach.
            self.daemon_proc = subprocess.Popen(
                [sys.executable, "-m", "zova_mcp.daemon"], cwd=MCP_DIR, env=self.h.env(),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            port = self.h.ports["ZOVA_AGENT_DAEMON_PORT"]

            def listens():
                with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=1):
                    return True
                return False

            wait_until(listens, 60, "the bare side's stand-in daemon")
        return self

    def __exit__(self, *exc):
        self.h.__exit__(*exc)
        if self.daemon_proc:
            self.daemon_proc.kill()
            self.daemon_proc.wait()

    def launch(self):
        args = []
        if not self.program:
            args = ["--windows", ",".join(self.windows)]
            if self.server:
                args += ["--socket", str(self.server.port), "--token", TOKEN]
            if self.daemon:
                args += ["--daemon", str(self.h.ports["ZOVA_AGENT_DAEMON_PORT"])]
            if self.answers:
                path = os.path.join(self.h.root, "answers.json")
                with open(path, "w") as f:
                    json.dump(self.answers, f)
                args += ["--answers", path]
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

    def entry_shown(self):
        """The entry screen is in its page (drawn or not: a hidden window's
        page never paints)."""
        wait_until(lambda: self.s.execute(ENTRY_SHOWN), 90, "the entry screen")

    def call_name(self, queued=False):
        # The program's cheapest command (a state read answered on the GTK
        # thread), or with `queued` a settings read that runs on the command
        # thread; the bare side answers any other name at once, and a
        # settings read by reading its settings file (the program's copied
        # in) as the program must, but where the call arrives.
        if not self.program:
            return "bench_read_settings" if queued else "bench_noop"
        return "get_im_config" if queued else "is_companion_launched_cmd"

    def pids(self):
        """(ours, service children): the bare side's service is its daemon."""
        if self.program:
            return split_tree(self.h)
        services = tree(self.daemon_proc.pid) if self.daemon_proc else []
        return tree(root_pid(self.h)), services

    def kept(self):
        """(own process, web process) private dirty KiB: the memory each holds
        for itself, without the file pages of libraries it first touched."""
        root = root_pid(self.h)
        web = web_process(root)
        return private_dirty_kib(root), private_dirty_kib(web) if web else 0

    def rss(self):
        """(own process, web process) resident KiB."""
        root = root_pid(self.h)
        web = web_process(root)
        return rss_kib(root), rss_kib(web) if web else 0


def start_up(program, bare, runs):
    """Seconds from process start to the entry screen's first paint. One
    launch of each side first goes unmeasured (the first launch after a
    build reads its files from disk), and the sides take turns at going
    first, as in the other timed figures."""
    results = {"program": [], "bare": []}
    sides = (("program", program), ("bare", bare))
    for n in range(-1, runs):
        for name, binary in abba(*sides, max(n, 0)):
            with Side(name, binary) as side:
                side.launch()
                drawn_epoch_ms = side.entry_drawn()
                # The page's clock is the wall clock; /proc gives the boot clock.
                offset = time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)
                started = start_seconds(root_pid(side.h)) + offset
                if n >= 0:
                    results[name].append(drawn_epoch_ms / 1000 - started)
    return results["program"], results["bare"]


def abba(p, b, n):
    """The order of the two sides in round n: program first in even rounds,
    bare first in odd ones, so whatever the first block of a pair gains or
    loses falls on both sides alike."""
    return (p, b) if n % 2 == 0 else (b, p)


def single_calls(p, b, rounds, per, queued=False):
    """Milliseconds of single sequential calls, `per` a block, blocks alternating."""
    samples = {"program": [], "bare": []}
    steps = set()
    for n in range(rounds):
        for side in abba(p, b, n):
            got = side.s.execute_async(SINGLE_CALLS, side.call_name(queued), per, timeout=300)
            if "error" in got:
                raise RuntimeError(f"{side.name} invoke failed: {got}")
            samples[side.name].extend(got["samples"])
            steps.add(got["step"])
    return samples, steps


def concurrency(p, b, rounds, total):
    rates = {"program": [], "bare": []}
    for n in range(rounds):
        for side in abba(p, b, n):
            got = side.s.execute_async(CONCURRENT, side.call_name(), total, 50, timeout=300)
            if isinstance(got, dict):
                raise RuntimeError(f"{side.name} concurrent calls failed: {got}")
            rates[side.name].append(got)
    return median(rates["program"]), median(rates["bare"])


EVENT_TEMPLATE = '{"type":"voice.tts.start","text":"{n}"}'


def listen_for_events(p, b):
    for side, event in ((p, "companion-voice-tts-start"), (b, "voice.tts.start")):
        if side.program:
            wait_until(lambda: side.s.invoke("companion_socket_status").get("value") is True,
                       90, "the program's companion socket")
        side.server.call({"cmd": "wait_registered", "count": 1, "timeout": 60})
        answer = side.s.execute_async(LISTEN, event)
        if answer is not True:
            raise RuntimeError(f"{side.name} listen failed: {answer}")


def burst(side, count):
    """Sends `count` events to the side's page; answers the page's tally once
    all are in, after checking none was lost or reordered."""
    side.s.execute(RESET_EVENTS)
    side.server.send({"cmd": "burst", "count": count, "template": EVENT_TEMPLATE})
    state = wait_until(lambda: side.s.execute(EVENTS_DONE, count), 600,
                       f"{side.name} events", interval=0.05)
    side.server.reply()
    if state["count"] != count or not state["ordered"]:
        raise RuntimeError(f"{side.name} events lost or out of order: {state}")
    return state


FLOOD = 200000


def flood(p, b):
    """What each side's own process and web process keep 10 s after a
    200,000-event flood: {side: ((own, web) private dirty, (own, web)
    resident)} in KiB. The bare side takes the flood in its leanest form,
    the batch passed to a fixed function."""
    b.s.invoke("bench_events_argument")
    kept = {}
    for side in (p, b):
        before = side.kept(), side.rss()
        burst(side, FLOOD)
        time.sleep(10)
        after = side.kept(), side.rss()
        kept[side.name] = tuple(tuple(x - y for x, y in zip(a, c)) for a, c in zip(after, before))
    return kept


# The bare side's ways of handing the page its events: one script per socket
# read, a queue evaluated in scripts of at most 512 at default priority, and
# one call per read of a fixed function given the batch as a string.
BARE_FORMS = (("per-read", "bench_events_per_read"), ("capped", "bench_events_capped"),
              ("argument", "bench_events_argument"))


def events(p, b, rounds, count):
    """Events per second to the page, and scripts used, for the program and
    each of the bare side's forms: {"program" | form: ([rates], [batches])}."""
    forms = (("program", p, None),) + tuple((name, b, switch) for name, switch in BARE_FORMS)
    out = {name: ([], []) for name, _, _ in forms}
    for n in range(rounds):
        shift = n % len(forms)
        for name, side, switch in forms[shift:] + forms[:shift]:
            if switch:
                side.s.invoke(switch)
            state = burst(side, count)
            out[name][0].append((count - 1) / ((state["last"] - state["first"]) / 1000))
            out[name][1].append(state["batches"])
    return out


TIMED_ROWS = (
    # key, label, unit, format, goal (the highest or lowest ratio allowed)
    ("p50", "invoke round trip p50", "ms", "{:.3f}", ("<=", 1.25)),
    ("p99", "invoke round trip p99", "ms", "{:.3f}", ("<=", 1.5)),
    # A call that takes the command thread, as most commands do: two thread
    # hops more and a settings read.
    ("queued-p50", "queued command p50 (command thread)", "ms", "{:.3f}", ("<=", 1.25)),
    ("queued-p99", "queued command p99 (command thread)", "ms", "{:.3f}", ("<=", 1.5)),
    ("concurrent", "concurrent calls, 50 in flight", "calls/s", "{:.0f}", (">=", 0.8)),
    ("events", "socket events to a page, in order", "events/s", "{:.0f}", (">=", 0.5)),
)


def timed_figures(program, bare, want, quick, cpus, spans):
    """One launch pair: {figure: (program, bare)} for the timed figures, and
    the details (clock steps, scripts per burst and rate of every event
    form, the faster bare form, resident sizes after the flood)."""
    got = {}
    detail = {}
    p_server, b_server = SocketServer(), SocketServer()
    # Both sides share one fixed set of CPUs (one side works at a time):
    # where the scheduler happens to put each side's threads otherwise
    # moves a bare-against-bare comparison by up to a quarter.
    everywhere = os.sched_getaffinity(0)
    if cpus > 0:
        os.sched_setaffinity(0, sorted(everywhere)[:cpus])
    try:
        with Side("program", program, socket_server=p_server) as p, \
             Side("bare", bare, socket_server=b_server) as b:
            # The bare side starts first: any edge of the first launch goes
            # to the baseline.
            for side in (b, p):
                side.launch()
                side.entry_drawn()
            # Timing starts once the program's start-up work is over
            # (services up, the companion socket registered).
            wait_until(lambda: p.s.invoke("companion_socket_status").get("value") is True,
                       90, "the program's companion socket")
            # The bare side's settings read reads the same file as the
            # program's; written before the pause, it is settled by the
            # time it is read (a file changed in the last 2 s is always
            # read from the disk, on both sides).
            shutil.copyfile(os.path.join(p.h.agent_home, "config.json"),
                            os.path.join(b.h.agent_home, "config.json"))
            if want("invoke"):
                answers = [side.s.invoke(side.call_name(queued=True)) for side in (p, b)]
                if not answers[0].get("ok") or answers[0] != answers[1]:
                    raise RuntimeError(f"the settings reads differ: program {answers[0]}, "
                                       f"bare {answers[1]}")
            time.sleep(3)
            if want("invoke"):
                rounds, per = (4, 250) if quick else (10, 500)
                with spans.measuring("p50", "p99"):
                    samples, steps = single_calls(p, b, rounds, per)
                for q in (50, 99):
                    got[f"p{q}"] = (percentile(samples["program"], q), percentile(samples["bare"], q))
                with spans.measuring("queued-p50", "queued-p99"):
                    samples, more = single_calls(p, b, rounds, per, queued=True)
                for q in (50, 99):
                    got[f"queued-p{q}"] = (percentile(samples["program"], q),
                                           percentile(samples["bare"], q))
                detail["clock"] = steps | more
            if want("concurrent"):
                with spans.measuring("concurrent"):
                    got["concurrent"] = concurrency(p, b, 6 if quick else 12, 2000)
            if want("events") or want("flood"):
                listen_for_events(p, b)
            if want("flood"):
                # Before the rate bursts: what one flood leaves behind.
                with spans.measuring("flood-own", "flood-web"):
                    kept = flood(p, b)
                got["flood-own"] = (kept["program"][0][0], kept["bare"][0][0])
                got["flood-web"] = (kept["program"][0][1], kept["bare"][0][1])
                detail["flood-rss"] = (kept["program"][1], kept["bare"][1])
            if want("events"):
                with spans.measuring("events"):
                    rates = events(p, b, 4, 50000 if quick else FLOOD)
                best = {name: median(rates[name][0]) for name in rates}
                form = max((name for name, _ in BARE_FORMS), key=lambda name: best[name])
                got["events"] = (best["program"], best[form])
                detail["events"] = {name: (best[name], median(rates[name][1])) for name in rates}
                detail["events-form"] = form
    finally:
        os.sched_setaffinity(0, everywhere)
        p_server.close()
        b_server.close()
    return got, detail


# ---- The log viewer under a stream of agent-log pushes ----------------------------------

LOG_BURST = 3000
# The burst comes as a task's progress does, in a stream: LOG_CHUNKS pushes of
# equal size, one every LOG_CHUNK_GAP_S (3,000 events over 3 s). All at once,
# the pushes would land between two reads of the viewer and show nothing of
# how often it reads while events stream.
LOG_CHUNKS = 30
LOG_CHUNK_GAP_S = 0.1
# A progress push: the program logs it and sends it to every page as
# `companion-task-progress` and `companion-agent-log`.
PROGRESS_TEMPLATE = ('{"type":"task.progress","task_id":"bench-task","step":"tool",'
                     '"message":"调用 workspace_read_file 第 {n} 步"}')
# The web process counts as quiet when it used less than this share of a core
# over a second. A burst's CPU is counted until it is quiet again: the reads
# the log viewer makes after a burst, and what they draw, belong to the burst.
QUIET_SHARE = 0.05

# In the companion: counts the agent-log events of a burst and, as soon as the
# last one is in, times a cheap command from there to its answer (what a
# click in the companion waits for right after the burst).
LOG_LISTEN = """
    const [done] = arguments;
    window.__benchLog = {count: 0, want: 0, answered: null};
    window.__RUZO__.listen('companion-agent-log', () => {
      const b = window.__benchLog;
      b.count++;
      if (b.count !== b.want) return;
      const t0 = performance.now();
      window.__RUZO__.invoke('is_companion_launched_cmd').then(
        () => { b.answered = (performance.now() - t0) / 1000; },
        (e) => { b.answered = String(e); });
    }).then(() => done(true), (e) => done(String(e)));
"""
LOG_ARM = "Object.assign(window.__benchLog, {count: 0, want: arguments[0], answered: null}); return true;"
# In a list: an answer of 0 s is an answer too.
LOG_ANSWERED = "const a = window.__benchLog.answered; return a === null ? null : [a];"
# The viewer has drawn its first read (any count; its page is up).
VIEWER_DRAWN = """
    const el = document.querySelector('[data-testid="log-viewer-count"]');
    return el ? el.textContent : null;
"""
LOG_VIEWER_TITLE = "Zavad 日志"


def companion_shown(p):
    """Finishes the setup as a user does, which shows the companion."""
    import test_windows  # the end-to-end tests' setup record and daemon wait

    wait_until(lambda: test_windows.daemon_listens(p.h), 60, "the stand-in daemon")
    record = dict(test_windows.SETUP_RECORD, agent_mode="codex")
    for name, args in (("save_agent_setup_config", {"config": record}), ("finish_setup", {})):
        answer = p.s.invoke(name, args, timeout=120)
        if not answer.get("ok"):
            raise RuntimeError(f"{name} answered {answer}")
    p.s.switch_to_label("companion")


def viewer_windows(p):
    return [w[0] for w in p.h.x_windows(with_ids=True) if w[1] == LOG_VIEWER_TITLE]


def open_viewer(p):
    answer = p.s.invoke("show_log_viewer_window_cmd")
    if not answer.get("ok"):
        raise RuntimeError(f"show_log_viewer_window_cmd answered {answer}")
    p.s.switch_to_label("log-viewer")
    wait_until(lambda: p.s.execute(VIEWER_DRAWN), 60, "the log viewer's agent log")
    p.s.switch_to_label("companion")


def close_viewer(p):
    """Closes the log viewer as its title bar's close button does."""
    for window in viewer_windows(p):
        p.h.x_close(window)
    wait_until(lambda: not viewer_windows(p), 30, "the log viewer to close")


def stream_progress(server):
    """Sends LOG_BURST progress pushes in LOG_CHUNKS, one every LOG_CHUNK_GAP_S."""
    per = LOG_BURST // LOG_CHUNKS
    start = time.monotonic()
    for chunk in range(LOG_CHUNKS):
        delay = start + chunk * LOG_CHUNK_GAP_S - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        template = PROGRESS_TEMPLATE.replace("{n}", f"{chunk}.{{n}}")
        server.call({"cmd": "burst", "count": per, "template": template})


def wait_quiet(pid, what, timeout=30):
    """Waits until the process used less than QUIET_SHARE of a core over a second."""
    tick = os.sysconf("SC_CLK_TCK")

    def quiet():
        before = cpu_ticks(pid)
        time.sleep(1)
        return (cpu_ticks(pid) - before) / tick < QUIET_SHARE

    wait_until(quiet, timeout, what, interval=0)


def log_viewer_burst(program, rounds, cpus, spans):
    """For the log viewer closed and open, in turns: the web process's CPU
    seconds for a burst of LOG_BURST agent-log pushes and the seconds a
    cheap command from the companion took to answer right after it. Each
    burst starts with the web process quiet (opening and drawing the viewer
    is not the burst's cost) and is counted until it is quiet again (the
    second of quiet that ends the count is counted too, on both sides).
    Answers {"closed" | "open": ([cpu], [answer])}."""
    out = {"closed": ([], []), "open": ([], [])}
    server = SocketServer()
    everywhere = os.sched_getaffinity(0)
    if cpus > 0:
        os.sched_setaffinity(0, sorted(everywhere)[:cpus])
    try:
        with Side("program", program, socket_server=server) as p:
            p.launch()
            p.entry_drawn()
            wait_until(lambda: p.s.invoke("companion_socket_status").get("value") is True,
                       90, "the program's companion socket")
            server.call({"cmd": "wait_registered", "count": 1, "timeout": 60})
            companion_shown(p)
            answer = p.s.execute_async(LOG_LISTEN)
            if answer is not True:
                raise RuntimeError(f"listening in the companion failed: {answer}")
            web = web_process(root_pid(p.h))
            tick = os.sysconf("SC_CLK_TCK")
            # A first burst unmeasured: the log holds its newest 500 from then
            # on, as it does in a session that has run a while.
            for n in range(-1, rounds):
                for state in abba("closed", "open", max(n, 0)):
                    if state == "open":
                        open_viewer(p)
                    wait_quiet(web, f"the web process to idle before the burst ({state})")
                    p.s.execute(LOG_ARM, LOG_BURST)
                    with spans.measuring("logviewer"):
                        before = cpu_ticks(web)
                        stream_progress(server)
                        answered = wait_until(lambda: p.s.execute(LOG_ANSWERED), 120,
                                              f"the burst and the command ({state})", interval=0.1)[0]
                        wait_quiet(web, f"the web process to idle after the burst ({state})")
                        used = (cpu_ticks(web) - before) / tick
                    if not isinstance(answered, (int, float)):
                        raise RuntimeError(f"the command after the burst failed: {answered}")
                    if n >= 0:
                        out[state][0].append(used)
                        out[state][1].append(answered)
                    if state == "open":
                        close_viewer(p)
    finally:
        os.sched_setaffinity(0, everywhere)
        server.close()
    return out


# The order open_five opens the program's windows in after the entry window;
# the bare side opens the same ones in the same order, one at a time.
OPEN_ORDER = ("companion", "settings", "log-viewer", "draw-overlay")


def open_five(p):
    """The program's windows but the capture preview, opened the ways a user
    opens them: the setup finished on Codex (entry hidden, the companion
    shown; no outside harness window), settings from the tray, the log
    viewer and the drawing overlay (OPEN_ORDER)."""
    companion_shown(p)
    p.h.tray_click("打开设置")
    for name in ("show_log_viewer_window_cmd", "companion_draw_show"):
        answer = p.s.invoke(name)
        if not answer.get("ok"):
            print(f"  note: {name} answered {answer}", file=sys.stderr)


# What the six windows' pages read when they open and while they idle,
# with the arguments they read it with. The bare side answers these with
# the program's answers, so its pages draw the program's screens (the
# settings page of a finished Codex setup, the services up, and so on)
# rather than the empty ones a `null` draws.
SCREEN_READS = {
    "get_agent_setup_config": {}, "get_service_status": {}, "edge_models_status": {},
    "get_capture_status": {}, "get_dual_machine_config": {}, "get_im_config": {},
    "list_installed_webui_plugins": {}, "get_mkflow_config": {}, "mkflow_list": {},
    "mkflow_collection_list": {}, "mkflow_execute_status": {}, "mkflow_record_status": {},
    "mkflow_window_status": {}, "is_companion_launched_cmd": {}, "get_cursor_workspace": {},
    "companion_relay_status": {}, "get_agent_log_entries": {"limit": 300},
    "list_runtime_logs": {}, "list_workspace_dir_entries": {"relPath": ""},
}


def screen_answers(p, entry_record):
    """The program's answers to SCREEN_READS, as they stand with its
    windows open; a read it refuses is left out (the bare answers null).
    The entry page read its setup record at launch, before the setup was
    saved: `entry_record` is that answer, for the entry window alone."""
    answers = {"entry/get_agent_setup_config": entry_record}
    for name, args in SCREEN_READS.items():
        answer = p.s.invoke(name, args)
        if answer.get("ok"):
            answers[name] = answer.get("value")
        else:
            print(f"  note: {name} answered {answer}", file=sys.stderr)
    return answers


PAGE_ELEMENTS = "return document.querySelectorAll('*').length;"


def per_window(side, script):
    """{label: what `script` answers} over the side's windows."""
    found = {}
    for handle in side.s.window_handles():
        side.s.switch_to_window(handle)
        label = side.s.execute("return window.__RUZO__ ? window.__RUZO__.label : null;")
        found[label] = side.s.execute(script)
    side.s.switch_to_label("entry")
    return found


# A hidden window has no frame to report but its page keeps the size it
# was laid out at: the page's viewport is the window's inner size.
WINDOW_STATE = """
    return {label: window.__RUZO__ ? window.__RUZO__.label : null,
            width: window.innerWidth, height: window.innerHeight,
            hidden: document.visibilityState === 'hidden'};
"""


def window_specs(side):
    """The side's windows as the bare side's --windows items:
    `label:WxH[:hidden][:clear]`, at the sizes they have now."""
    specs = {}
    for handle in side.s.window_handles():
        side.s.switch_to_window(handle)
        state = side.s.execute(WINDOW_STATE)
        spec = f"{state['label']}:{state['width']}x{state['height']}"
        if state["hidden"]:
            spec += ":hidden"
        if state["label"] in CLEAR_LABELS:
            spec += ":clear"
        specs[state["label"]] = spec
    side.s.switch_to_label("entry")
    return specs


def window_count(side):
    return len(side.s.window_handles())


def process_kind(pid, root):
    if pid == root:
        return "own"
    line = ruzo_e2e.process_cmdline(pid)
    for kind in ("WebProcess", "NetworkProcess", "GPUProcess"):
        if f"WebKit{kind}" in line:
            return kind[:-len("Process")].lower()
    return "other"


def memory(p, b, smaps_dir=None):
    """Both sides read at the same moment: [(pss, private, {kind: (pss, processes)})
    program, ... bare]. With `smaps_dir`, each process's full smaps is kept
    there as `<side>-<kind>-<pid>.smaps` for a reading by mapping."""
    sides = []
    for side in (p, b):
        ours, _ = side.pids()
        root = root_pid(side.h)
        pss = private = 0
        kinds = {}
        for pid in ours:
            a, c = smaps(pid)
            pss += a
            private += c
            kind = process_kind(pid, root)
            total, count = kinds.get(kind, (0, 0))
            kinds[kind] = (total + a, count + 1)
            if smaps_dir:
                with contextlib.suppress(OSError):
                    shutil.copyfile(f"/proc/{pid}/smaps",
                                    os.path.join(smaps_dir, f"{side.name}-{kind}-{pid}.smaps"))
        sides.append((pss, private, kinds))
    return sides


def six_windows(program, bare, table, spans, seconds, idle, smaps_dir):
    """One launch pair of six windows: the program's opened the ways a user
    opens them, the bare side's the same, in the same order and states.
    With `idle`, the idle CPU rows of five windows and of six are added to
    the table. Answers {side: (pss, private, kinds)} read with six windows
    open, and "media": (program's, bare's) playing media."""
    with Side("program", program) as p:
        p.launch()
        p.entry_drawn()
        entry_record = p.s.invoke("get_agent_setup_config").get("value")
        # The program's windows first: the bare side opens the same
        # ones at the sizes and in the states they have.
        open_five(p)
        wait_until(lambda: window_count(p) >= 5, 60, "five program windows")
        time.sleep(2)
        specs = window_specs(p)
        preview = f"capture-preview:{PREVIEW_SIZE[0]}x{PREVIEW_SIZE[1]}:later"
        # The entry window leads (its page is the one the driver opens);
        # the others follow one at a time, each once the one before has
        # loaded, as the program's were opened: what the engine keeps
        # for a window depends on how it came, so the history matches too.
        order = ["entry"] + [label for label in OPEN_ORDER if label in specs]
        later = [specs[label] + ":later" for label in order[1:]]
        answers = screen_answers(p, entry_record)
        with Side("bare", bare, [specs["entry"]] + later + [preview], daemon=True,
                  answers=answers) as b:
            b.launch()
            b.entry_shown()
            for count, label in enumerate(order[1:], start=2):
                b.s.invoke("bench_open_later")
                wait_until(lambda: window_count(b) >= count, 60, f"the bare side's {label} window")
                b.s.switch_to_label(label)
                wait_until(lambda: b.s.execute(PAGE_LOADED), 60, f"the bare side's {label} page")
            b.s.switch_to_label("entry")
            time.sleep(5)  # both sides settle before reading
            five = None
            if idle:
                table.note("windows: " + ", ".join(specs[label] for label in order))
                with spans.measuring("idle-five"):
                    five = idle_cpu(p, b, seconds)
                table.ratio(f"idle CPU over {seconds} s, five windows", five["program"][0],
                            five["bare"][0], "cpu s", "{:.2f}", ("<=", 2), spans.spans["idle-five"])
                table.ratio("  the same with services", sum(five["program"]), sum(five["bare"]),
                            "cpu s", "{:.2f}", None, spans.spans["idle-five"])
            for side, call in ((p, "open_capture_preview"), (b, "bench_open_later")):
                answer = side.s.invoke(call)
                if not answer.get("ok"):
                    print(f"  note: {call} answered {answer}", file=sys.stderr)
            wait_until(lambda: window_count(p) >= 6 and window_count(b) >= 6, 60, "six windows")
            shown = window_specs(p)["capture-preview"].split(":")[1]
            if shown != f"{PREVIEW_SIZE[0]}x{PREVIEW_SIZE[1]}":
                print(f"  warning: the program's capture preview is {shown}, the bare side's "
                      f"{PREVIEW_SIZE[0]}x{PREVIEW_SIZE[1]}", file=sys.stderr)
            time.sleep(5)
            with spans.measuring("memory"):
                program_reading, bare_reading = memory(p, b, smaps_dir)
            reading = {"program": program_reading, "bare": bare_reading,
                       "media": (playing_media(p), playing_media(b)),
                       "elements": (per_window(p, PAGE_ELEMENTS), per_window(b, PAGE_ELEMENTS))}
            if idle:
                with spans.measuring("idle-six"):
                    six = idle_cpu(p, b, seconds)
                table.ratio(f"idle CPU over {seconds} s, six, live preview", six["program"][0],
                            six["bare"][0], "cpu s", "{:.2f}", ("<=", 1.5), spans.spans["idle-six"])
                table.ratio("  the live preview's own (six less five)",
                            six["program"][0] - five["program"][0],
                            six["bare"][0] - five["bare"][0], "cpu s", "{:.2f}", None,
                            spans.spans["idle-six"] + spans.spans["idle-five"])
                table.ratio("  six with services", sum(six["program"]), sum(six["bare"]),
                            "cpu s", "{:.2f}", None, spans.spans["idle-six"])
                table.note(f"preview frames/s shown: program {preview_rate(p)}, bare {preview_rate(b)}")
            return reading


def idle_cpu(p, b, seconds):
    """CPU seconds over `seconds` of idling: {side: (ours, services)}."""
    def read():
        out = {}
        for side in (p, b):
            ours, services = side.pids()
            out[side.name] = (sum(cpu_ticks(x) for x in ours), sum(cpu_ticks(x) for x in services))
        return out
    before = read()
    time.sleep(seconds)
    after = read()
    tick = os.sysconf("SC_CLK_TCK")
    return {name: tuple((a - c) / tick for a, c in zip(after[name], before[name])) for name in after}


PREVIEW_RATE = """
    const el = document.querySelector('[data-testid="capture-preview-fps"]');
    return el ? parseFloat(el.textContent) : null;
"""


def preview_rate(side):
    side.s.switch_to_label("capture-preview")
    rate = side.s.execute(PREVIEW_RATE)
    side.s.switch_to_label("entry")
    return rate


# Each playing media element of a page (a decoder and its frames in the web
# process): the memory figure is like for like only where both sides play
# the same ones.
PLAYING_MEDIA = """
    return Array.from(document.querySelectorAll('video, audio'))
        .filter((m) => !m.paused && m.readyState >= HTMLMediaElement.HAVE_CURRENT_DATA)
        .map((m) => `${m.tagName.toLowerCase()} ${m.videoWidth || 0}x${m.videoHeight || 0}`);
"""


def playing_media(side):
    """{label: [playing media]} over the side's windows that play any."""
    return {label: found for label, found in per_window(side, PLAYING_MEDIA).items() if found}


def media_text(playing):
    return "; ".join(f"{label} {', '.join(items)}" for label, items in sorted(playing.items())) or "none"


def stripped_size(path):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "stripped")
        subprocess.run(["strip", "-o", out, path], check=True)
        return os.path.getsize(out)


def ui_script_size(build_dir):
    files = glob.glob(os.path.join(build_dir, "src", "context", "ui-dist", "**", "*.js"), recursive=True)
    return sum(os.path.getsize(f) for f in files), len(files)


# ---- Output -----------------------------------------------------------------------------


class Table:
    """The printed rows: each with its goal, whether it was met, and a mark
    when the machine was loaded above its cores while it was measured."""

    def __init__(self, watch):
        self.watch = watch
        self.loaded = []
        self.missed = []
        print(f"{'figure':<46} {'program':>11} {'bare':>11} {'unit':<9} {'ratio':>7}  {'goal':<10} ")

    def _mark(self, name, spans):
        if not spans:
            return " "
        peak = self.watch.peak(spans)
        if peak > self.watch.cores:
            self.loaded.append((name.strip(), peak))
            return "!"
        return " "

    @staticmethod
    def _verdict(value, goal):
        if not goal:
            return ""
        op, limit = goal
        ok = value <= limit if op == "<=" else value >= limit
        return "met" if ok else "MISSED"

    def _row(self, name, program, bare, unit, fmt, ratio_text, goal_text, verdict, spans):
        if verdict == "MISSED":
            self.missed.append(name.strip())
        print(f"{self._mark(name, spans)}{name:<45} {fmt.format(program):>11} {fmt.format(bare):>11} "
              f"{unit:<9} {ratio_text:>7}  {goal_text:<10} {verdict}")

    def ratio(self, name, program, bare, unit, fmt="{:.2f}", goal=None, spans=None):
        """A row held to a ratio of the program's value to the bare side's."""
        ratio = program / bare if bare else float("nan")
        self._row(name, program, bare, unit, fmt, f"{ratio:6.2f}x",
                  f"{goal[0]} {goal[1]}x" if goal else "", self._verdict(ratio, goal), spans)

    def absolute(self, name, program, bare, unit, fmt="{:.2f}", goal=None, spans=None):
        """A row held to a limit on the program's own value (no ratio)."""
        self._row(name, program, bare, unit, fmt, "-",
                  f"{goal[0]} {goal[1]} {unit}" if goal else "", self._verdict(program, goal), spans)

    @staticmethod
    def note(text):
        print(f"   {text}")


class KeyboardGroups:
    """Locks a group of the keyboard on an X display (libX11 through ctypes)."""

    def __init__(self, display):
        self.xlib = ctypes.CDLL("libX11.so.6")
        self.xlib.XOpenDisplay.restype = ctypes.c_void_p
        self.xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xlib.XkbLockGroup.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]
        self.dpy = self.xlib.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")

    def lock(self, group):
        use_core_keyboard = 0x100
        if not self.xlib.XkbLockGroup(self.dpy, use_core_keyboard, group):
            raise RuntimeError(f"the X server took no lock of group {group + 1}")
        self.xlib.XSync(self.dpy, 0)

    def close(self):
        self.xlib.XCloseDisplay(self.dpy)


def typing(build_dir, table, spans, runs):
    """The typing rows, on an Xvfb of their own. Every run is timed from
    its start until the program holds the whole text: for the tool, its
    end (it answers once the program has the keys; the text is checked
    then); the bare loop waits for nothing, so after it ends the program's
    text is read every 2 ms until it is whole."""
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp",
                             "-screen", "0", "1280x1024x24"], pass_fds=(write_fd,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    target = None
    try:
        display = ":" + ruzo_e2e.read_line_from_fd(read_fd, 30, "Xvfb's display number")
        env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                   GTK_IM_MODULE="gtk-im-context-simple")
        target = subprocess.Popen([os.path.join(build_dir, "typing_target")], env=env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                  encoding="utf-8")
        if not target.stdout.readline().startswith("ready"):
            raise RuntimeError("the typing target did not start")

        def ask(command):
            target.stdin.write(command + "\n")
            target.stdin.flush()
            return target.stdout.readline().strip()

        def text():
            return bytes.fromhex(ask("text")[5:]).decode("utf-8")

        def timed(argv, sent, wait_for_text):
            ask("clear")
            t0 = time.perf_counter()
            subprocess.run(argv, env=env, check=True)
            if wait_for_text:
                wait_until(lambda: text() == sent, 30, "the typed text to arrive", interval=0.002)
            seconds = time.perf_counter() - t0
            if not wait_for_text and text() != sent:
                raise RuntimeError("the input tool answered before the program had the text")
            return seconds * 1000 / len(sent)

        tool = os.path.join(build_dir, "cliclick")
        bare = os.path.join(build_dir, "bench", "bare_xtest_typing")
        ascii_text = ("The quick brown fox jumps over 13 lazy dogs; (ok) [x] {y} ~^ #42 "
                      * 8)[:500]
        cjk_text = "".join(chr(0x4E00 + i) for i in range(500))
        word = lambda t: "t:" + t.replace(":", "\\:")  # noqa: E731
        with spans.measuring("typing"):
            own, base, cjk = [], [], []
            for _ in range(runs):
                own.append(timed([tool, "-w", "1", word(ascii_text)], ascii_text, False))
                base.append(timed([bare, ascii_text], ascii_text, True))
                cjk.append(timed([tool, "-w", "1", word(cjk_text)], cjk_text, False))
        table.ratio("typing ASCII into a GTK entry", median(own), median(base), "ms/char",
                    "{:.3f}", None, spans.spans["typing"])
        table.absolute("typing 500 distinct CJK into a GTK entry", median(cjk), float("nan"),
                       "ms/char", "{:.3f}", None, spans.spans["typing"])
        table.note(f"median of {runs} runs of 500 characters each; one run of 500 CJK took "
                   f"{median(cjk) * 500:.0f} ms, of ASCII {median(own) * 500:.0f} ms")

        # The same ASCII text with a Russian layout beside the US one and its
        # group locked, as a layout switcher leaves it, against the US layout
        # alone: each run in turn, the layout set outside the timing.
        keyboard = KeyboardGroups(display)

        def layout(layouts, group):
            subprocess.run(["setxkbmap", "-display", display, "-layout", layouts], check=True,
                           timeout=60, stdin=subprocess.DEVNULL)
            keyboard.lock(group)

        with spans.measuring("typing-group"):
            us, ru = [], []
            try:
                for _ in range(runs):
                    layout("us", 0)
                    us.append(timed([tool, "-w", "1", word(ascii_text)], ascii_text, False))
                    layout("us,ru", 1)
                    ru.append(timed([tool, "-w", "1", word(ascii_text)], ascii_text, False))
            finally:
                layout("us", 0)
                keyboard.close()
        table.ratio("typing ASCII, us,ru with ru locked, against us", median(ru), median(us),
                    "ms/char", "{:.3f}", ("<=", 1.2), spans.spans["typing-group"])
    finally:
        if target is not None:
            target.kill()
            target.wait()
        xvfb.terminate()
        xvfb.wait()
        os.close(read_fd)


def words_frame(build_dir, table, spans, runs):
    """A move path as long as a 1 MiB request body holds, handed to the input
    tool on standard input as the bridge hands it (-i), its last word a text
    the tool refuses before it opens the display: the run's whole time is
    its start and the frame's read. The bare side is cat reading the same
    bytes into /dev/null."""
    words = []
    size = 0
    while size < (1 << 20):
        words.append(f"m:{len(words) % 640},{len(words) % 480}")
        size += len(words[-1]) + 4
    words.append("t:\x01")
    frame = (f"{len(words)}\n" + "".join(f"{len(w)}\n{w}" for w in words) + "go\n").encode()
    tool = os.path.join(build_dir, "cliclick")

    def timed(argv, refused):
        t0 = time.perf_counter()
        run = subprocess.run(argv, input=frame, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, timeout=120)
        seconds = time.perf_counter() - t0
        if refused and (run.returncode != 1 or b"not framed" in run.stderr
                        or b"standard input" in run.stderr):
            raise RuntimeError("the input tool did not read the frame whole: "
                               + run.stderr.decode(errors="replace").strip())
        return seconds * 1000

    with spans.measuring("words-frame"):
        own, base = [], []
        for _ in range(runs):
            own.append(timed([tool, "-d", "60000", "-i"], True))
            base.append(timed(["cat"], False))
    table.absolute("input tool reads a 1 MiB body's move path", median(own), median(base), "ms",
                   "{:.1f}", ("<=", 1000), spans.spans["words-frame"])
    table.note(f"median of {runs} runs; {len(words) - 1} moves, a frame of "
               f"{len(frame) / (1 << 20):.2f} MiB; the bare side is cat")


def build(build_dir, jobs):
    # ccache speeds rebuilds where it is installed; nothing installs it, so
    # the build must not depend on it.
    launcher = "ccache" if shutil.which("ccache") else ""
    env = dict(os.environ, CCACHE_BASEDIR=os.path.dirname(SOURCE))
    subprocess.run(["cmake", "-S", SOURCE, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DRUZO_BUILD_TESTS=OFF", "-DRUZO_BUILD_BENCH=ON", "-DRUZO_WERROR=ON",
                    f"-DCMAKE_CXX_COMPILER_LAUNCHER={launcher}",
                    f"-DCMAKE_C_COMPILER_LAUNCHER={launcher}"],
                   check=True, env=env, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(jobs),
                    "--target", "ruzo-vuzuz", "bare_webview", "ruzo_input_tool", "typing_target",
                    "bare_xtest_typing"], check=True, env=env)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build-bench"))
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--jobs", type=int, default=int(os.environ.get("JOBS", "3")),
                        help="parallel compile jobs of the build (JOBS; default 3)")
    parser.add_argument("--quick", action="store_true",
                        help="fewer rounds and calls, 10 s idle, 50,000-event rate bursts (a smoke run)")
    parser.add_argument("--cpus", type=int, default=4,
                        help="CPUs both sides share during the timed calls and events (0: all)")
    parser.add_argument("--launches", type=int, default=None,
                        help="launch pairs for the timed figures (median shown; 5, or 2 with --quick)")
    parser.add_argument("--only", default="",
                        help="comma list: startup,invoke,concurrent,events,flood,logviewer,memory,idle,size,typing")
    parser.add_argument("--smaps-dir", default=None,
                        help="keep every process's smaps at the memory reading in this directory")
    options = parser.parse_args()
    if options.smaps_dir:
        os.makedirs(options.smaps_dir, exist_ok=True)
    only = set(filter(None, options.only.split(",")))
    want = lambda part: not only or part in only  # noqa: E731

    build_dir = os.path.abspath(options.build_dir)
    if not options.no_build:
        build(build_dir, options.jobs)
    program = os.path.join(build_dir, "ruzo-vuzuz")
    bare = os.path.join(build_dir, "bench", "bare_webview")
    quick = options.quick
    launch_count = options.launches or (2 if quick else 5)

    watch = LoadWatch()
    spans = Spans()
    load = os.getloadavg()
    print(f"machine: {watch.cores} cores, load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} at the start")
    table = Table(watch)

    if want("startup"):
        with spans.measuring("startup"):
            p_runs, b_runs = start_up(program, bare, 3 if quick else 5)
        # A single launch swings by a tenth either way on a quiet machine:
        # the row is the median launch of each side, the pairs are below.
        ratios = [a / c for a, c in zip(p_runs, b_runs)]
        table.ratio("start-up, median of the launches", median(p_runs) * 1000,
                    median(b_runs) * 1000, "ms", "{:.0f}", ("<=", 1.15), spans.spans["startup"])
        table.note("per launch pair: " + ", ".join(f"{r:.2f}x" for r in ratios) +
                   f"; the worst pair {max(ratios):.2f}x")

    if any(want(part) for part in ("invoke", "concurrent", "events", "flood")):
        # Each launch pair gives every timed figure once; a row shows the
        # median over the launches (a pair whose threads landed badly for
        # one side is outvoted).
        launches = [timed_figures(program, bare, want, quick, options.cpus, spans)
                    for _ in range(launch_count)]
        figures = [got for got, _ in launches]
        details = [detail for _, detail in launches]
        for key, label, unit, fmt, goal in TIMED_ROWS:
            if key not in figures[0]:
                continue
            p_value = median([got[key][0] for got in figures])
            b_value = median([got[key][1] for got in figures])
            table.ratio(label, p_value, b_value, unit, fmt, goal, spans.spans.get(key))
            if key == "queued-p99":
                table.note("the queued call is get_im_config; the bare side answers it by reading "
                           "the same settings file (the program's, copied in) through the same "
                           "reader, on its event loop")
            if key == "events":
                forms = [detail["events"] for detail in details]
                table.note("scripts per burst (median): " + ", ".join(
                    f"{name} {median([f[name][1] for f in forms]):.0f} at "
                    f"{median([f[name][0] for f in forms]):.0f}/s"
                    for name in ("program",) + tuple(name for name, _ in BARE_FORMS)) +
                    "; the bare row is the faster form: " +
                    ", ".join(detail["events-form"] for detail in details))
        if "flood-own" in figures[0]:
            for key, label in (("flood-own", "kept 10 s after a 200,000-event flood: own"),
                               ("flood-web", "  the same: web process")):
                p_value = median([got[key][0] for got in figures]) / 1024
                b_value = median([got[key][1] for got in figures]) / 1024
                table.absolute(label, p_value, b_value, "MiB", "{:+.1f}", ("<=", 10),
                               spans.spans.get(key))
            rss = [detail["flood-rss"] for detail in details]
            table.note("private dirty memory; resident (with library pages first touched), own / web: "
                       f"program {median([r[0][0] for r in rss]) / 1024:+.1f} / "
                       f"{median([r[0][1] for r in rss]) / 1024:+.1f} MiB, "
                       f"bare {median([r[1][0] for r in rss]) / 1024:+.1f} / "
                       f"{median([r[1][1] for r in rss]) / 1024:+.1f} MiB")
        table.note(f"median of {len(figures)} launch pairs; per pair: " +
                   ", ".join(f"{key} {got[key][0] / got[key][1]:.2f}x" for got in figures for key in
                             ("p50", "queued-p50", "events") if key in got))
        steps = set().union(*(detail.get("clock", set()) for detail in details))
        if steps:
            table.note("page clock step: " + ", ".join(f"{step:g} ms" for step in sorted(steps)) +
                       (" (calls timed from the step and the spins to the next)"
                        if max(steps) > 0.02 else ""))

    if want("logviewer"):
        # One launch; the viewer closed and open in turns, the median of each.
        burst = log_viewer_burst(program, 2 if quick else 4, options.cpus, spans)
        closed_cpu, closed_answer = burst["closed"]
        open_cpu, open_answer = burst["open"]
        table.note(f"{LOG_BURST:,} agent-log pushes over {LOG_CHUNKS * LOG_CHUNK_GAP_S:g} s, the log "
                   "viewer open (program column) and closed (bare column):")
        table.ratio("log viewer: web process CPU for the burst", median(open_cpu), median(closed_cpu),
                    "cpu s", "{:.2f}", ("<=", 1.5), spans.spans["logviewer"])
        table.absolute("  a command from the companion after it", median(open_answer),
                       median(closed_answer), "s", "{:.3f}", ("<=", 0.5), spans.spans["logviewer"])
        table.note("per burst, open / closed: cpu " +
                   ", ".join(f"{a:.2f} / {c:.2f}" for a, c in zip(open_cpu, closed_cpu)) +
                   " s; command " + ", ".join(f"{a:.3f} / {c:.3f}" for a, c in zip(open_answer, closed_answer)) + " s")

    if want("memory") or want("idle"):
        seconds = 10 if quick else 60
        # Memory is read in three launch pairs (one with --quick): a single
        # launch of either side swings by some 4%, which is about the margin.
        launches = 1 if quick else 3
        readings = [six_windows(program, bare, table, spans, seconds, want("idle"),
                                options.smaps_dir)]
        tries = 0
        failed = []
        while len(readings) < launches:
            tries += 1
            try:
                readings.append(six_windows(program, bare, table, spans, seconds, False, None))
            except ruzo_e2e.WebDriverError as error:
                # A page of either side seen to crash or hang is said so; the
                # pair is launched again, at most twice.
                failed.append(str(error))
                print(f"  warning: memory launch pair {tries + 1} failed ({error}); "
                      "launching another", file=sys.stderr)
                if tries >= launches + 1:
                    raise
        if want("memory"):
            pss = [(r["program"][0], r["bare"][0]) for r in readings]
            private = [(r["program"][1], r["bare"][1]) for r in readings]
            for name, pairs in (("PSS", pss), ("private", private)):
                table.ratio(f"memory, six windows: {name}", median([a for a, _ in pairs]) / 1024,
                            median([c for _, c in pairs]) / 1024, "MiB", "{:.1f}", ("<=", 1.1),
                            spans.spans["memory"])
            if launches > 1:
                table.note(f"median of {launches} launch pairs; per pair: " + ", ".join(
                    f"PSS {a / c:.2f}x, private {e / g:.2f}x"
                    for (a, c), (e, g) in zip(pss, private)))
            first = readings[0]
            # A window whose page landed in a web process of its own
            # shows here as a second web process.
            pkinds, bkinds = first["program"][2], first["bare"][2]
            table.note(("PSS by process in the first pair" if launches > 1 else "PSS by process") +
                       ", program / bare: " + ", ".join(
                f"{kind} {pkinds.get(kind, (0, 0))[0] / 1024:.0f} / "
                f"{bkinds.get(kind, (0, 0))[0] / 1024:.0f} MiB "
                f"({pkinds.get(kind, (0, 0))[1]} / {bkinds.get(kind, (0, 0))[1]})"
                for kind in sorted(set(pkinds) | set(bkinds))) + " (processes)")
            if failed:
                table.note(f"{len(failed)} launch pair(s) failed and were launched again: " +
                           "; ".join(failed))
            p_elements, b_elements = first["elements"]
            table.note("page elements, program / bare: " + ", ".join(
                f"{label} {p_elements.get(label, 0)} / {b_elements.get(label, 0)}"
                for label in SIX))
            p_media, b_media = first["media"]
            table.note(f"media playing, program: {media_text(p_media)}; bare: {media_text(b_media)}")
            if any(r["media"][0] != r["media"][1] for r in readings):
                print("  warning: the sides play different media; the memory rows are not like "
                      "for like", file=sys.stderr)
            if any(abs(r["elements"][0].get(label, 0) - r["elements"][1].get(label, 0)) >
                   r["elements"][0].get(label, 0) / 10 for r in readings for label in SIX):
                print("  warning: the sides' pages differ in size by more than a tenth; the "
                      "memory rows may not be like for like", file=sys.stderr)

    if want("size"):
        table.ratio("stripped binary", stripped_size(program) / 1e6, stripped_size(bare) / 1e6, "MB")
        size, files = ui_script_size(build_dir)
        print(f" {'web UI script (' + str(files) + ' files, no baseline)':<45} {size / 1e3:>11.0f} "
              f"{'-':>11} {'kB':<9}")
    if want("typing"):
        typing(build_dir, table, spans, 3 if quick else 7)
        words_frame(build_dir, table, spans, 3 if quick else 7)
    watch.stop()
    load = os.getloadavg()
    print(f"machine: load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} at the end")
    if table.loaded:
        print(f"warning: the load average was above the {watch.cores} cores while these rows (!) were "
              "measured; their figures are not to be trusted: " +
              ", ".join(f"{name} ({peak:.1f})" for name, peak in table.loaded))
    if table.missed:
        print("goals missed: " + ", ".join(table.missed))


if __name__ == "__main__":
    main()
