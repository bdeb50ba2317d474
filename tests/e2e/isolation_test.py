"""What keeps one end-to-end scenario from meeting another process's port.

    isolation_test.py --program PATH --source-dir DIR <case>

Cases:
  outside_port_is_free_inside: a port held outside by a server answering 404
      is free in a scenario's own network, where the stand-in daemon takes
      it and the harness finds it is the scenario's own; the /dev/shm there
      is the scenario's own. Skipped (77) where no private network can be
      made.
  stranger_on_a_stand_in_port_is_a_port_clash: in the machine's own network,
      a stranger answering on the daemon's port is named as a port clash,
      both by the harness's wait for the stand-in and by its watcher (after
      which every driver command fails with it); the ports of one scenario
      differ.
  restart_inside_ends_no_process_outside: while processes of the machine
      (as a copy of the program the user has open would run) carry the
      services' command lines, a scenario whose program restarts its
      services ends its own and none of them. Skipped (77) where scenarios
      get no processes of their own.
"""

import argparse
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ruzo_e2e  # noqa: E402
from ruzo_e2e import PortClash, check, log, stand_in_answer, wait_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SKIPPED = 77


class NotFound(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def stranger():
    """A server answering 404 on a port of the machine's own network."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NotFound)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def stand_in_daemon(source_dir, port, token, extra_env=None):
    """The stand-in daemon with a home of its own, `home` on the process
    object, for the caller to remove once the daemon has ended."""
    home = tempfile.mkdtemp(prefix="ruzo-isolation-home-")
    env = dict(os.environ, ZOVA_AGENT_DAEMON_PORT=str(port), RUZO_E2E_RUN_ID=token, HOME=home)
    env.update(extra_env or {})
    daemon = subprocess.Popen([sys.executable, "-m", "zova_mcp.daemon"], env=env,
                              cwd=os.path.join(source_dir, "tests", "fakes", "mcp-server"),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    daemon.home = home
    return daemon


# Runs inside the scenario's network: the stand-in takes the port held
# outside and the harness finds it is the scenario's own; /dev/shm starts
# empty. (In the machine's own network this part could meet a stranger.)
INSIDE = """
import os, shutil, sys
sys.path.insert(0, {here!r})
import isolation_test as t
import ruzo_e2e
from ruzo_e2e import check
port, token = {port}, {token!r}
check(os.environ.get("RUZO_E2E_NETWORK") == "private", "not in a private network")
check(os.listdir("/dev/shm") == [], f"/dev/shm inside holds {{os.listdir('/dev/shm')}}")
open("/dev/shm/ruzo-isolation-" + token, "w").close()
h = ruzo_e2e.Harness({program!r}, "isolation", {source!r})
h.ports["ZOVA_AGENT_DAEMON_PORT"] = port
daemon = t.stand_in_daemon({source!r}, port, h.token)
try:
    h.own_stand_in("daemon", timeout=120)
    check(h.port_clash is None, f"the scenario's own stand-in was taken for a stranger: {{h.port_clash}}")
finally:
    daemon.kill()
    daemon.wait()
    shutil.rmtree(daemon.home, ignore_errors=True)
    h.close()
"""


def outside_port_is_free_inside(program, source_dir):
    held = stranger()
    port = held.server_address[1]
    token = uuid.uuid4().hex
    try:
        with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
            f.write(INSIDE.format(here=HERE, port=port, token=token, program=program, source=source_dir))
        run = subprocess.run([sys.executable, os.path.join(HERE, "isolated.py"), f.name],
                             capture_output=True, text=True, timeout=120)
        if "no private network" in run.stderr:
            log(run.stderr.strip())
            sys.exit(SKIPPED)
        check(run.returncode == 0, f"inside the scenario's network: {run.stderr[-3000:]}")
        outside = stand_in_answer(port)
        check(outside is not None and outside[1].startswith("404"),
              f"outside, the stranger's port answered {outside}")
        check(not os.path.exists("/dev/shm/ruzo-isolation-" + token), "the scenario's /dev/shm is the machine's")
    finally:
        held.shutdown()
        held.server_close()
        os.unlink(f.name)


def stranger_on_a_stand_in_port_is_a_port_clash(program, source_dir):
    ports = ruzo_e2e.free_ports(200)
    check(len(set(ports)) == len(ports), "free_ports handed out one port twice")

    held = stranger()
    h = ruzo_e2e.Harness(program, "isolation", source_dir)
    try:
        port = held.server_address[1]
        h.ports["ZOVA_AGENT_DAEMON_PORT"] = port
        expected = f"port clash: 127.0.0.1:{port} (ZOVA_AGENT_DAEMON_PORT) is answered by another process"
        try:
            h.own_stand_in("daemon", timeout=30)
            raise AssertionError("a stranger's 404 passed for the stand-in daemon")
        except PortClash as e:
            check(str(e).startswith(expected) and "404" in str(e), f"the clash reads {e}")

        # The watcher sees it by itself, and every later command then fails
        # with it at once, also inside a wait.
        h.port_clash = None
        watcher = threading.Thread(target=h._watch_stand_ins, daemon=True)
        watcher.start()
        wait_until(lambda: h.port_clash, 30, "the watcher to see the stranger")
        check(h.port_clash.startswith(expected), f"the watcher says {h.port_clash}")
        driver = ruzo_e2e.WebDriver(h.driver_port, guard=h.check_no_port_clash)
        try:
            wait_until(lambda: driver.request("GET", "/status"), 30, "a driver command")
            raise AssertionError("a driver command went on after the clash")
        except PortClash as e:
            check(str(e).startswith(expected), f"the command failed with {e}")

    finally:
        h._watch_stop.set()
        h.close()
        held.shutdown()
        held.server_close()


# What a copy of the program the user has open runs, by the command lines
# the program's restart ends.
OUTSIDE_SERVICES = ("zova_mcp.daemon", "zova_mcp.voice.tts_proxy")


def restart_inside_ends_no_process_outside(program, source_dir):
    sys.path.insert(0, HERE)
    import isolated

    why = isolated.namespaces_refused()
    if why is not None:
        log(f"scenarios get no processes of their own here ({why})")
        sys.exit(SKIPPED)
    outside = [subprocess.Popen([sys.executable, "-c", "import time; time.sleep(3600)", "-m", name])
               for name in OUTSIDE_SERVICES]
    try:
        run = subprocess.run([sys.executable, os.path.join(HERE, "isolated.py"), os.path.join(HERE, "test_services.py"),
                              "--program", program, "--source-dir", source_dir,
                              "restart_brings_a_killed_daemon_back"],
                             capture_output=True, text=True, timeout=540)
        check(run.returncode == 0, f"the restarting scenario failed: {run.stderr[-3000:]}")
        check("passed restart_brings_a_killed_daemon_back" in run.stderr + run.stdout,
              "the restarting scenario did not run")
        for proc, name in zip(outside, OUTSIDE_SERVICES):
            check(proc.poll() is None, f"the scenario's restart ended a process outside it ({name}):"
                  f" it exited with {proc.returncode}")
    finally:
        for proc in outside:
            proc.kill()
            proc.wait()


CASES = {f.__name__: f for f in (outside_port_is_free_inside, stranger_on_a_stand_in_port_is_a_port_clash,
                                 restart_inside_ends_no_process_outside)}


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    options = parser.parse_args()
    CASES[options.case](options.program, options.source_dir)
    log(f"passed {options.case}")
