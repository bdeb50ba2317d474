"""End-to-end tests of the service status and restart commands.

Each test is its own CTest test: `test_services.py --program BINARY <name>`.
The program starts the stand-in daemon and TTS proxy itself; the tests stop
or silence them and look at what the pages are told.
"""

import json
import os
import signal
import sys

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


TESTS = {
    "service_status_follows_the_daemon": service_status_follows_the_daemon,
    "status_wait_holds_no_other_window": status_wait_holds_no_other_window,
    "restart_brings_a_killed_daemon_back": restart_brings_a_killed_daemon_back,
}

if __name__ == "__main__":
    try:
        ruzo_e2e.main(TESTS)
    except (AssertionError, HarnessError) as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
