"""End-to-end tests of the service status and restart commands.

Each test is its own CTest test: `test_services.py --program BINARY <name>`.
The program starts the stand-in daemon and TTS proxy itself; the tests stop
or silence them and look at what the pages are told.
"""

import contextlib
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ruzo_e2e  # noqa: E402
from ruzo_e2e import Harness, HarnessError, wait_until  # noqa: E402

STATUS_KEYS = [
    "tts_running",
    "tts_healthy",
    "daemon_running",
    "daemon_healthy",
    "cursor_relay_running",
    "cursor_online",
    "socket_running",
    "socket_host",
    "socket_port",
    "socket_token",
    "mcp_python",
    "config_path",
    "searxng",
]


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def raw_status(s, timeout=60):
    """get_service_status with the answer's own key order kept: the page
    hands back the JSON text of the record as it arrived."""
    answer = s.execute_async(
        """
        const done = arguments[0];
        window.__RUZO__.invoke('get_service_status', {}).then(
          (value) => done({ok: true, keys: Object.keys(value), text: JSON.stringify(value)}),
          (error) => done({ok: false, error: String(error)}));
        """,
        timeout=timeout,
    )
    check(answer["ok"], f"get_service_status rejected: {answer}")
    return answer["keys"], json.loads(answer["text"])


def daemon_pids(h):
    return [pid for pid, cmdline in h.program_processes() if "zova_mcp.daemon" in cmdline]


def wait_healthy(s):
    return wait_until(
        lambda: (lambda st: st if st["daemon_healthy"] and st["tts_healthy"] else None)(raw_status(s)[1]),
        90,
        "the stand-in services to answer their health checks",
        interval=0.5,
    )


def service_status_follows_the_daemon(program, source_dir):
    with Harness(program, "status", source_dir) as h:
        s = h.launch()
        s.switch_to_label("entry")
        wait_healthy(s)
        keys, status = raw_status(s)
        check(keys == STATUS_KEYS, f"keys out of their declared order: {keys}")
        expected = {
            "tts_running": True,
            "tts_healthy": True,
            "daemon_running": True,
            "daemon_healthy": True,
            "cursor_relay_running": False,
            "cursor_online": False,
            "socket_running": True,
            "socket_host": "127.0.0.1",
            "socket_port": h.socket_port,
            "socket_token": "",
            "config_path": os.path.join(h.agent_home, "config.json"),
            "searxng": {"ok": True, "running": True},
        }
        for key, value in expected.items():
            check(status[key] == value, f"healthy {key} is {status[key]!r}, expected {value!r}")
        check(status["mcp_python"], "mcp_python is empty")

        # The daemon gone: the same record, now saying so. The supervisor may
        # bring it back after a while, so the first answer that shows it gone
        # is the one looked at.
        pids = daemon_pids(h)
        check(pids, "no stand-in daemon runs")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        down = wait_until(
            lambda: (lambda st: st if not st[1]["daemon_healthy"] else None)(raw_status(s)),
            30,
            "the status to show the daemon stopped",
            interval=0.1,
        )
        keys, status = down
        check(keys == STATUS_KEYS, f"keys out of their declared order when stopped: {keys}")
        for key in ("daemon_running", "socket_running", "cursor_online", "cursor_relay_running"):
            check(status[key] is False, f"stopped {key} is {status[key]!r}")
        check(status["searxng"] == {"ok": False, "running": False}, f"searxng: {status['searxng']!r}")
        check(status["tts_healthy"] is True, "the TTS proxy should still answer")


def status_wait_holds_no_other_window(program, source_dir):
    h = Harness(program, "statuswait", source_dir)
    # The driver hands its environment to the program: set before it starts.
    script = os.path.join(h.root, "fake-script.json")
    h.extra_env["ZOVA_FAKE_SCRIPT"] = script
    with h:
        s = h.launch()
        # The second window is open and its page loaded before the wait begins.
        h.tray_click("打开设置")
        s.switch_to_label("settings")
        s.switch_to_label("entry")
        wait_healthy(s)
        # From now on the daemon accepts its health requests and never answers.
        with open(script, "w") as f:
            json.dump({"daemon": {"routes": {"GET /health": {"hang": True, "hang_s": 60}}}}, f)
        s.execute(
            """
            window.__statusDone = false;
            window.__RUZO__.invoke('get_service_status', {}).then(
              (value) => { window.__statusDone = true; window.__status = value; },
              (error) => { window.__statusDone = true; window.__status = String(error); });
            return true;
            """
        )
        s.switch_to_label("settings")
        for name in ("get_agent_setup_config", "is_companion_launched_cmd", "get_im_config"):
            answer = s.invoke(name, timeout=30)
            check(answer["ok"], f"{name} while the status call waits: {answer}")
        s.switch_to_label("entry")
        check(
            s.execute("return window.__statusDone;") is False,
            "the status call ended before the other window's calls were answered",
        )
        # The waiting call still ends, bounded by the health checks' limits.
        wait_until(lambda: s.execute("return window.__statusDone;"), 60, "the status call to end")
        status = s.execute("return window.__status;")
        check(isinstance(status, dict) and "daemon_healthy" in status, f"status answer: {status!r}")


def restart_brings_a_killed_daemon_back(program, source_dir):
    with Harness(program, "restart", source_dir) as h:
        s = h.launch()
        s.switch_to_label("entry")
        wait_healthy(s)
        old = daemon_pids(h)
        check(old, "no stand-in daemon runs")
        for pid in old:
            os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not set(old) & set(daemon_pids(h)), 15, "the killed daemon to be gone")
        answer = s.invoke("restart_services", timeout=180)
        check(answer["ok"], f"restart_services rejected: {answer}")
        check(answer["value"] is None, f"restart_services answered {answer['value']!r}")
        new = daemon_pids(h)
        check(new and not set(new) & set(old), f"daemon pids before {old}, after {new}")
        _, status = raw_status(s)
        check(status["daemon_healthy"] and status["daemon_running"], f"after the restart: {status}")


# From the process-group signal until the program and every stand-in are
# gone: one health check the exit may wait for (2 s), the stop's request to
# the daemon (5 s at most) and room for a loaded machine. A start that went
# on waiting for its health checks, or a restart of the services that died
# with the signal, takes longer than this.
CTRL_C_DEADLINE_S = 10
STARTED_LINES = ("started daemon pid=", "started tts proxy pid=")
HANGING_HEALTH = {"daemon": {"routes": {"GET /health": {"hang": True, "hang_s": 60}}}}


def service_log_bytes(h):
    try:
        with open(os.path.join(h.agent_home, "logs", "service.log"), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def recorded(record, event, service):
    """The stand-ins' recorded events of one kind, in order."""
    try:
        with open(record, encoding="utf-8") as f:
            lines = [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []
    return [e for e in lines if e.get("event") == event and e.get("service") == service]


def serves(h, port):
    """The scenario's own stand-in answers on `port`. Asked on a path the
    stand-ins never record, so every recorded health request is the
    program's."""
    answer = ruzo_e2e.stand_in_answer(port, timeout=2)
    return answer is not None and answer[0] == h.token


def ctrl_c_ends_the_program_and_its_services(program, source_dir):
    """The terminal's Ctrl+C: SIGINT to the whole process group, so the
    stand-in services die with it, as they do under a terminal. The program
    must start nothing after it and be gone, services included, within
    seconds: once the services are up, while the start waits for the
    daemon's health, and in the middle of a restart of the services (its
    stop, which a start follows)."""
    h = Harness(program, "ctrlc", source_dir)
    script = os.path.join(h.root, "fake-script.json")
    record = os.path.join(h.root, "fake-record.jsonl")
    h.extra_env["ZOVA_FAKE_SCRIPT"] = script
    h.extra_env["ZOVA_FAKE_RECORD"] = record
    daemon_port = h.ports["ZOVA_AGENT_DAEMON_PORT"]
    tts_port = h.ports["TTS_PROXY_PORT"]

    def write_script(doc):
        with open(script, "w") as f:
            json.dump(doc, f)

    def health_asked(pid=None):
        return [
            e
            for e in recorded(record, "request", "daemon")
            if e["path"] == "/health" and (pid is None or e["pid"] == pid)
        ]

    def services_up(proc):
        write_script({})
        # Both serve and the program has been answered healthy: asked, and
        # the daemon has served another request since.
        wait_until(lambda: health_asked(), 90, "the program to ask for the daemon's health")
        wait_until(lambda: serves(h, daemon_port) and serves(h, tts_port), 90, "both stand-in services")

    def health_wait_of_the_start(proc):
        # The daemon is started and asked for its health, which never comes.
        write_script(HANGING_HEALTH)
        daemons = wait_until(lambda: recorded(record, "start", "daemon"), 90, "the daemon to start")
        wait_until(lambda: health_asked(daemons[-1]["pid"]), 30, "the start's health check")

    def middle_of_a_restart(proc):
        services_up(proc)
        # The restart's stop asks the daemon to stop the harness and waits
        # for an answer that does not come; the signal ends the daemon and
        # with it that wait, and the restart would go on to its start.
        write_script({"daemon": {"routes": {"POST /dsh/stop": {"hang": True, "hang_s": 60}}}})
        h.tray_click("重启服务", pid=proc.pid)
        wait_until(
            lambda: any(e["path"] == "/dsh/stop" for e in recorded(record, "request", "daemon")),
            60,
            "the restart's stop request",
        )

    failures = []
    with h:
        for name, reach in (
            ("the services up", services_up),
            ("the start waiting for the daemon's health", health_wait_of_the_start),
            ("a restart stopping the services", middle_of_a_restart),
        ):
            with contextlib.suppress(FileNotFoundError):
                os.remove(record)
            proc = h.start_direct()
            try:
                reach(proc)
                check(proc.poll() is None, f"{name}: the program ended before the signal: {proc.returncode}")
                before = len(service_log_bytes(h))
                os.killpg(proc.pid, signal.SIGINT)
                signalled = time.monotonic()
                status = proc.wait(timeout=120)
                try:
                    wait_until(lambda: not h.program_processes(), 120, "the program's processes to end")
                finally:
                    took = time.monotonic() - signalled
                after = service_log_bytes(h)[before:].decode(errors="replace")
            finally:
                ruzo_e2e.stop_process(proc, "program")
            ruzo_e2e.log(f"{name}: everything ended {took:.1f} s after the signal")
            # Every round runs, so that one failure does not hide another.
            started = [l for l in after.splitlines() if l.startswith(STARTED_LINES)]
            if status != 0:
                failures.append(f"{name}: Ctrl+C ended the program with {status}")
            if started:
                failures.append(f"{name}: services started after the signal: {started}")
            if took > CTRL_C_DEADLINE_S:
                failures.append(f"{name}: the program and its services took {took:.1f} s to end")
            if status != 0 or started or took > CTRL_C_DEADLINE_S:
                failures.append(f"  the service log after the signal:\n{after}")
    check(not failures, "\n".join(failures))


# The instants of a user's Ctrl+C, in seconds after the input bridge says it
# listens (setup has begun; the web process is still starting): every tenth
# of a second of the first half second, then every 0.3 s through the
# services' start, which here repairs the bundled git before each service.
CTRL_C_OFFSETS_S = [0.1 * i for i in range(6)] + [0.5 + 0.3 * i for i in range(1, 25)]
BRIDGE_LINE = "[input] bridge http://127.0.0.1:"
# What a crash of the program or of the engine under it leaves on its
# standard error.
CRASH_MARKS = ("readPIDFromPeer", "panic: ", "AddressSanitizer", "runtime error:")


def boot_seconds():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def started_at(pid):
    """When the process started, in seconds on the boot clock (the kernel
    keeps it in clock ticks); None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[19]) / os.sysconf("SC_CLK_TCK")


def ancestors_and_self(pid):
    """The process and its parents, up to the first that is gone."""
    found = set()
    while pid > 1 and pid not in found:
        found.add(pid)
        try:
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            break
    return found


def file_tail(path, start):
    try:
        with open(path, "rb") as f:
            f.seek(start)
            return f.read().decode(errors="replace")
    except FileNotFoundError:
        return ""


def ctrl_c_at_instants_of_the_start(program, source_dir, offsets):
    """The terminal's Ctrl+C (SIGINT to the whole process group: the
    program, the engine's helpers and the stand-in services) at each of
    `offsets` after the bridge line, one program per instant. Each time the
    program ends as Ctrl+C ends it (status 0, no crash of its own or of the
    engine), no process of the run starts after the signal (a git repair, a
    service, a web process, a fork of the program: every process of the run
    is watched until all are gone), and everything has ended within
    seconds."""
    h = Harness(program, "ctrlc-start", source_dir)
    # The stand-in package has no usable git: each service's start repairs
    # it first, slowly here, so that some signals come during a repair.
    h.extra_env["ZOVA_FAKE_GIT_REPAIR"] = "slow"
    # The sanitizer build's leak check at the exit runs a tracer process of
    # its own, which would count as a process started after the signal;
    # the other scenarios check for leaks.
    h.extra_env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    stderr_path = os.path.join(h.run_dir, "program.stderr")
    failures = []
    longest = 0.0
    with h:
        for offset in offsets:
            name = f"Ctrl+C {offset:.1f} s after the bridge line"
            stderr_from = os.path.getsize(stderr_path) if os.path.exists(stderr_path) else 0
            proc = h.start_direct()
            seen = {}
            # The program and the processes it started, once seen: those the
            # bus starts for it (the accessibility bus) are not its own, and
            # neither are the harness's display, bus and window manager.
            ours = set()

            def run_processes():
                alive = []
                for pid in ruzo_e2e.pids_with_token(h.token):
                    if pid in ours or proc.pid in ancestors_and_self(pid):
                        ours.add(pid)
                        alive.append(pid)
                return alive

            try:
                wait_until(
                    lambda: BRIDGE_LINE in file_tail(stderr_path, stderr_from),
                    120,
                    "the input bridge's line",
                    interval=0.01,
                )
                # The instant of the user's key press, not a wait for an answer.
                time.sleep(offset)
                before = set(run_processes())
                os.killpg(proc.pid, signal.SIGINT)
                # Read once the signal has certainly been sent: a process
                # the kernel started later was started after it. (Read
                # before the kill, a pause of this test's between the two
                # counted the program's last starts before it as after.)
                signalled = boot_seconds()
                # Every process of the run, until all are gone: one that is
                # not among those before the signal and started after it was
                # started by the exit.
                deadline = time.monotonic() + 120
                while True:
                    running = run_processes()
                    for pid in running:
                        if pid not in seen:
                            seen[pid] = (started_at(pid), ruzo_e2e.process_cmdline(pid))
                    if (proc.poll() is not None and not running) or time.monotonic() > deadline:
                        break
                    time.sleep(0.01)
                took = boot_seconds() - signalled
                left = run_processes()
                status = proc.wait(timeout=60)
            finally:
                ruzo_e2e.stop_process(proc, "program")
            longest = max(longest, took)
            ruzo_e2e.log(f"{name}: status {status}, everything ended {took:.1f} s after the signal")
            said = file_tail(stderr_path, stderr_from)
            started = [
                f"{cmdline!r} {at - signalled:.2f} s after the signal"
                for pid, (at, cmdline) in seen.items()
                if pid not in before and at is not None and at > signalled
            ]
            crashes = [l for l in said.splitlines() if any(m in l for m in CRASH_MARKS)]
            if status != 0:
                failures.append(f"{name}: the program ended with {status}")
            if crashes:
                failures.append(f"{name}: {crashes}")
            if started:
                failures.append(f"{name}: started after the signal: {started}")
            if left:
                failures.append(f"{name}: still running: {[ruzo_e2e.process_cmdline(p) for p in left]}")
            elif took > CTRL_C_DEADLINE_S:
                failures.append(f"{name}: everything ended only {took:.1f} s after the signal")
            if status != 0 or crashes or started or left:
                failures.append(f"  its standard error:\n{said[-4000:]}")
    ruzo_e2e.log(f"{len(offsets)} rounds; the longest end took {longest:.1f} s")
    check(not failures, "\n".join(failures))


# The thirty instants in two scenarios, each within its time limit on a
# loaded machine: the first half second and the early start, then the rest
# of the services' start.
def ctrl_c_early_in_the_start(program, source_dir):
    ctrl_c_at_instants_of_the_start(program, source_dir, CTRL_C_OFFSETS_S[:15])


def ctrl_c_late_in_the_start(program, source_dir):
    ctrl_c_at_instants_of_the_start(program, source_dir, CTRL_C_OFFSETS_S[15:])


TESTS = {
    "service_status_follows_the_daemon": service_status_follows_the_daemon,
    "status_wait_holds_no_other_window": status_wait_holds_no_other_window,
    "restart_brings_a_killed_daemon_back": restart_brings_a_killed_daemon_back,
    "ctrl_c_ends_the_program_and_its_services": ctrl_c_ends_the_program_and_its_services,
    "ctrl_c_early_in_the_start": ctrl_c_early_in_the_start,
    "ctrl_c_late_in_the_start": ctrl_c_late_in_the_start,
}

if __name__ == "__main__":
    try:
        ruzo_e2e.main(TESTS)
    except (AssertionError, HarnessError) as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
