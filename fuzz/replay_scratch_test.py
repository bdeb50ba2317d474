"""A fuzz replay leaves no scratch folder behind, however it ends.

    replay_scratch_test.py <replay binary> <corpus folder>

The replay's folder in /dev/shm is named after the replay's pid
(ruzo-fuzz-<pid>-*). Cases: the replay returns; it is stopped (SIGTERM, as
CTest's timeout or a Ctrl-C) while reading an input; the process feeding the
inputs crashes; the replay is killed outright, in which case the next replay
removes the folder it left.
"""

import glob
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

SHM = "/dev/shm" if os.access("/dev/shm", os.W_OK) else tempfile.gettempdir()
DEADLINE_S = 120


def folders_of(pid):
    return glob.glob(os.path.join(SHM, f"ruzo-fuzz-{pid}-*"))


def unnamed_folders():
    """Scratch folders whose name carries no pid."""
    return {f for f in glob.glob(os.path.join(SHM, "ruzo-fuzz-*"))
            if not re.match(r"ruzo-fuzz-\d+-", os.path.basename(f))}


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def wait_for(condition, what):
    deadline = time.monotonic() + DEADLINE_S
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def blocked_replay(binary, fifo):
    """A replay whose input is a pipe nobody writes: it waits in the read,
    its scratch folder made."""
    replay = subprocess.Popen([binary, fifo], stderr=subprocess.DEVNULL)
    wait_for(lambda: folders_of(replay.pid) and children_of(replay.pid), "the replay's folder and child")
    return replay


def main():
    binary, corpus = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="ruzo-replay-test-")
    fifo = os.path.join(work, "input")
    os.mkfifo(fifo)
    try:
        before = unnamed_folders()
        returned = subprocess.Popen([binary, corpus], stderr=subprocess.DEVNULL)
        check(returned.wait(timeout=DEADLINE_S) == 0, "the replay of the corpus failed")
        left = folders_of(returned.pid) + sorted(unnamed_folders() - before)
        check(not left, f"a replay that returned left {left}")

        stopped = blocked_replay(binary, fifo)
        stopped.send_signal(signal.SIGTERM)
        check(stopped.wait(timeout=DEADLINE_S) == -signal.SIGTERM,
              f"a stopped replay ended with {stopped.returncode}, not by its SIGTERM")
        check(not folders_of(stopped.pid), f"a stopped replay left {folders_of(stopped.pid)}")

        crashed = blocked_replay(binary, fifo)
        for child in children_of(crashed.pid):
            os.kill(child, signal.SIGABRT)
        check(crashed.wait(timeout=DEADLINE_S) == -signal.SIGABRT,
              f"a replay whose child crashed ended with {crashed.returncode}")
        check(not folders_of(crashed.pid), f"a crashed replay left {folders_of(crashed.pid)}")

        killed = blocked_replay(binary, fifo)
        child = children_of(killed.pid)
        killed.kill()
        killed.wait(timeout=DEADLINE_S)
        left = folders_of(killed.pid)
        check(left, "a replay killed outright left no folder: this case proves nothing")
        # Its child goes with it and the next replay removes what it left.
        wait_for(lambda: not any(os.path.exists(f"/proc/{c}") for c in child), "the killed replay's child to end")
        after = subprocess.Popen([binary, corpus], stderr=subprocess.DEVNULL)
        check(after.wait(timeout=DEADLINE_S) == 0, "the replay after the killed one failed")
        check(not any(os.path.exists(f) for f in left), f"the next replay kept the killed one's {left}")
    finally:
        os.unlink(fifo)
        os.rmdir(work)
    print("replay scratch folders: all removed")


if __name__ == "__main__":
    main()
