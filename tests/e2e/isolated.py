"""Runs one end-to-end scenario in a network and a shared-memory folder of its own.

    isolated.py <scenario script> [its arguments...]
    isolated.py --exec <test program> [its arguments...]

The scenario (its display, bus, driver, stand-in services and the program)
runs in a private network namespace with only a loopback device, and a
private mount namespace whose /dev/shm (and Xvfb's compiled-keymap folder)
is a fresh tmpfs: no port it picks
can be taken by another process of the machine (another scenario of the
same `ctest -j`, a second test run, a program the developer has open), and
nothing one scenario leaves in shared memory (a sound server's lock, say)
is seen by the next. Both vanish with the scenario's last process.

A user namespace makes this possible without privileges (as root none is
needed). Where the machine allows none, one line says so and the scenario
runs as before, in the machine's own network; the harness then picks all of
a scenario's ports at once and checks that each stand-in service answering
is the scenario's own.

The process keeps its pid from here to the scenario (`unshare` execs the
command, this file execs the scenario), so CTest's timeout still ends it.
"""

import ctypes
import fcntl
import os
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


def unshare_command():
    command = ["unshare", "--net", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        command[1:1] = ["--user", "--map-current-user"]
    return command


def namespaces_refused():
    """None when private namespaces can be made here, else why not (one line)."""
    try:
        probe = subprocess.run(unshare_command() + ["true"], capture_output=True, text=True, timeout=30)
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


def run_scenario(argv):
    # `--exec PROGRAM ...`: a test program of its own (the C++ suites, whose
    # stand-in servers pick ports as the scenarios' do), not a script.
    if argv and argv[0] == "--exec":
        os.execv(argv[1], argv[1:])
    os.execv(sys.executable, [sys.executable] + argv)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--inside":
        bring_loopback_up()
        mount_private_folders()
        os.environ[NETWORK_VARIABLE] = "private"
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
        os.execvp("unshare", unshare_command() + ["--", sys.executable, os.path.abspath(__file__), "--inside"]
                  + sys.argv[1:])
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
