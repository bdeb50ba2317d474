#!/usr/bin/env python3
"""The program under repeated companion-socket floods: how its memory and
its threads fare over time. Not a test: a measurement, read by a person.

    python3 bench/soak.py --binary build-rel/ruzo-vuzuz [--minutes 15]
        [--events 40000] [--pause 3] [--sample 30]

The program runs under the end-to-end harness with the stand-in socket
server, its entry page listening for the flooded event. Every `pause`
seconds the server writes `events` lines at once (about 1.5 MB for the
default count) and the page counts them (none lost, in order). Every
`sample` seconds one row is printed: minutes, floods so far, the program's
own private dirty and resident KiB, its threads alive, and the thread ids
seen so far (the tasks are listed four times a second: a thread that
lived for less than that may be missed, so the count is a lower bound). At
the end the names of the threads seen start and end are counted by name.
"""

import argparse
import collections
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import run  # noqa: E402


class TaskWatch:
    """Lists the process's threads four times a second."""

    def __init__(self, pid):
        self.pid = pid
        self.seen = {}  # tid -> name
        self.alive = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped.is_set():
            try:
                tasks = os.listdir(f"/proc/{self.pid}/task")
            except OSError:
                return
            self.alive = len(tasks)
            for tid in tasks:
                if tid not in self.seen:
                    try:
                        with open(f"/proc/{self.pid}/task/{tid}/comm") as f:
                            self.seen[tid] = f.read().strip()
                    except OSError:
                        self.seen[tid] = "?"
            self.stopped.wait(0.25)

    def stop(self):
        self.stopped.set()
        self.thread.join()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--minutes", type=float, default=15)
    parser.add_argument("--events", type=int, default=40000)
    parser.add_argument("--pause", type=float, default=3)
    parser.add_argument("--sample", type=float, default=30)
    args = parser.parse_args()

    server = run.SocketServer()
    try:
        with run.Side("program", os.path.abspath(args.binary), socket_server=server) as p:
            p.launch()
            p.entry_shown()
            run.wait_until(lambda: p.s.invoke("companion_socket_status").get("value") is True,
                           90, "the program's companion socket")
            answer = p.s.execute_async(run.LISTEN, "companion-voice-tts-start")
            if answer is not True:
                raise RuntimeError(f"listen failed: {answer}")
            pid = run.root_pid(p.h)
            watch = TaskWatch(pid)
            start = time.monotonic()
            next_sample = start
            floods = 0
            print("min  floods  private_dirty_kib  rss_kib  threads  tids_seen", flush=True)
            while True:
                now = time.monotonic()
                if now >= next_sample:
                    print(f"{(now - start) / 60:5.1f} {floods:6d} {run.private_dirty_kib(pid):18d} "
                          f"{run.rss_kib(pid):8d} {watch.alive:8d} {len(watch.seen):10d}",
                          flush=True)
                    next_sample += args.sample
                if now - start >= args.minutes * 60:
                    break
                run.burst(p, args.events)
                floods += 1
                time.sleep(args.pause)
            watch.stop()
            names = collections.Counter(watch.seen.values())
            print("thread names seen:", dict(names.most_common()), flush=True)
    finally:
        server.close()


if __name__ == "__main__":
    main()
