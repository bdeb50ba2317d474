"""Runs one end-to-end scenario in a network, processes and a shared-memory folder of its own.

    isolated.py <scenario script> [its arguments...]
    isolated.py --exec <test program> [its arguments...]
    isolated.py --probe

The scenario (its display, bus, driver, stand-in services and the program)
runs in a private network namespace with only a loopback device, a private
PID namespace with its own /proc, and a private mount namespace whose
/dev/shm (and Xvfb's compiled-keymap folder) is a fresh tmpfs:

* no port it picks can be taken by another process of the machine (another
  scenario of the same `ctest -j`, a second test run, a program the
  developer has open);
* a process it looks for by command line or by port (the program's restart
  of its services, a test's kill by pattern) is one of its own: processes
  outside are not in its /proc, so a test run ends none of the user's
  processes, and scenarios that restart services can run side by side;
* nothing one scenario leaves in shared memory (a sound server's lock, say)
  is seen by the next.

All of it vanishes with the scenario: this file is the first process of
the PID namespace, reaps what is left to it, passes SIGTERM, SIGINT and
SIGHUP on to the scenario and exits with its status; when it ends, the
kernel ends every process left inside. `unshare --kill-child` ends it
when `unshare` itself is ended (CTest's timeout).

A user namespace makes this possible without privileges (as root none is
needed). Where the machine allows none, one line says so and the scenario
runs as before, in the machine's own network and processes; the harness
then picks all of a scenario's ports at once and checks that each stand-in
service answering is the scenario's own. Where a PID namespace alone is
refused, one line says that the scenario sees the machine's processes.
"""

import contextlib
import ctypes
import fcntl
import os
import signal
import socket
import struct
import subprocess
import sys

# How the harness learns which network it runs in.
NETWORK_VARIABLE = "RUZO_E2E_NETWORK"

SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
MS_NOSUID = 0x2
MS_NODEV = 0x4


# A PID namespace with a /proc of its own, whose first process (this file,
# with --inside-own-processes) ends with `unshare`.
PID_NAMESPACE_OPTIONS = ["--pid", "--fork", "--kill-child", "--mount-proc"]


def unshare_command(own_processes=True):
    command = ["unshare", "--net", "--mount", "--propagation", "private"]
    if own_processes:
        command += PID_NAMESPACE_OPTIONS
    if os.geteuid() != 0:
        # The capabilities the user namespace grants would be dropped at
        # the exec of a program run as the user's own uid: they are kept
        # for the set-up here (the loopback device, the private folders)
        # and dropped before the scenario starts.
        command[1:1] = ["--user", "--map-current-user", "--keep-caps"]
    return command


def namespaces_refused(own_processes=True):
    """None when private namespaces can be made here, else why not (one line)."""
    try:
        probe = subprocess.run(unshare_command(own_processes) + ["true"], capture_output=True, text=True,
                               timeout=30)
    except FileNotFoundError:
        return "unshare is not installed"
    except subprocess.TimeoutExpired:
        return "unshare did not answer"
    if probe.returncode == 0:
        return None
    lines = probe.stderr.strip().splitlines()
    return lines[-1] if lines else f"unshare ended with {probe.returncode}"


def bring_loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | IFF_UP))


def mount_private_tmpfs(folder):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
    if libc.mount(b"tmpfs", folder.encode(), b"tmpfs", MS_NOSUID | MS_NODEV, b"mode=1777") != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"cannot mount a private {folder}: {os.strerror(error)}")


# Xvfb compiles its keymap into a file named after its display alone
# (server-0.xkm) in this folder. Scenarios in namespaces of their own can
# run displays of the same number at once, and one's compiler then failed
# to write the file the other held ("Failed to activate virtual core
# keyboard"), so that display never started.
XKB_OUTPUT = "/var/lib/xkb"


def mount_private_folders():
    mount_private_tmpfs("/dev/shm")
    if os.path.isdir(XKB_OUTPUT):
        mount_private_tmpfs(XKB_OUTPUT)


PR_CAP_AMBIENT = 47
PR_CAP_AMBIENT_CLEAR_ALL = 4


def drop_kept_capabilities():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0)


def run_scenario(argv):
    drop_kept_capabilities()
    # `--exec PROGRAM ...`: a test program of its own (the C++ suites, whose
    # stand-in servers pick ports as the scenarios' do), not a script.
    if argv and argv[0] == "--exec":
        os.execv(argv[1], argv[1:])
    os.execv(sys.executable, [sys.executable] + argv)


PASSED_ON = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def run_as_first_process(argv):
    """The first process of the PID namespace: starts the scenario, passes
    the ending signals on to it (the kernel gives this process none it has
    no handler for), reaps every process left to it, and exits with the
    scenario's status once the scenario has ended."""
    sys.stdout.flush()
    sys.stderr.flush()
    scenario = os.fork()
    if scenario == 0:
        for signo in PASSED_ON:
            signal.signal(signo, signal.SIG_DFL)
        run_scenario(argv)

    def pass_on(signo, _frame):
        with contextlib.suppress(ProcessLookupError):
            os.kill(scenario, signo)

    for signo in PASSED_ON:
        signal.signal(signo, pass_on)
    while True:
        try:
            pid, status = os.wait()
        except ChildProcessError:
            sys.exit(1)
        if pid != scenario:
            continue
        sys.stdout.flush()
        sys.stderr.flush()
        if os.WIFSIGNALED(status):
            os._exit(128 + os.WTERMSIG(status))
        os._exit(os.waitstatus_to_exitcode(status))


def main():
    # `--probe`: whether scenarios here get processes of their own (exit 0),
    # else why not (exit 1); the build asks once, to run side by side only
    # the tests that kill by command line or port where they can.
    if sys.argv[1:] == ["--probe"]:
        why = namespaces_refused()
        if why is not None:
            print(why)
        sys.exit(0 if why is None else 1)
    if len(sys.argv) >= 2 and sys.argv[1] in ("--inside", "--inside-own-processes"):
        bring_loopback_up()
        mount_private_folders()
        os.environ[NETWORK_VARIABLE] = "private"
        if sys.argv[1] == "--inside-own-processes":
            run_as_first_process(sys.argv[2:])
        run_scenario(sys.argv[2:])
    if len(sys.argv) < 2:
        print(f"usage: {sys.argv[0]} <scenario script> [arguments...]", file=sys.stderr)
        sys.exit(2)
    if os.environ.get(NETWORK_VARIABLE) == "shared":
        why = f"{NETWORK_VARIABLE}=shared asks for none"
    else:
        why = namespaces_refused()
    if why is None:
        sys.stdout.flush()
        os.execvp("unshare", unshare_command() + ["--", sys.executable, os.path.abspath(__file__),
                                                  "--inside-own-processes"] + sys.argv[1:])
    if os.environ.get(NETWORK_VARIABLE) != "shared" and namespaces_refused(own_processes=False) is None:
        name = os.path.basename(sys.argv[2] if sys.argv[1] == "--exec" else sys.argv[1])
        print(f"[tests] no private processes for {name} ({why}): it sees the machine's processes, and a"
              " restart or kill by command line there can reach processes outside it", file=sys.stderr,
              flush=True)
        os.execvp("unshare", unshare_command(own_processes=False)
                  + ["--", sys.executable, os.path.abspath(__file__), "--inside"] + sys.argv[1:])
    if sys.argv[1] == "--exec":
        print(f"[tests] no private network for {os.path.basename(sys.argv[2])} ({why}):"
              " it shares the machine's network", file=sys.stderr, flush=True)
    else:
        print(f"[e2e] no private network for this scenario ({why}): it shares the machine's network,"
              " its ports picked at once", file=sys.stderr, flush=True)
    os.environ[NETWORK_VARIABLE] = "shared"
    run_scenario(sys.argv[1:])


if __name__ == "__main__":
    main()
