"""Keeps binding and freeing ports on 127.0.0.1, answering 404 on each.

    python3 scripts/load_ports.py [--held N] [--hold-s S]

What a busy shared machine does to a test run: other programs open and close
servers all the time, on ports the OS hands out as it hands them to the
tests. N ports (1000) are held at once, each for S seconds (2) before it is
freed and another one taken, and every connection to one of them is answered
"404 Not Found", as a stranger's web server would. Runs until killed.
"""

import argparse
import collections
import resource
import selectors
import socket
import time

ANSWER = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--held", type=int, default=1000)
    parser.add_argument("--hold-s", type=float, default=2.0)
    options = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = options.held + 256
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    held = min(options.held, min(want, hard) - 256)

    selector = selectors.DefaultSelector()
    listeners = collections.deque()  # (freed at, socket), oldest first
    step = options.hold_s / max(held, 1)
    next_take = time.monotonic()
    while True:
        now = time.monotonic()
        while listeners and listeners[0][0] <= now:
            _, old = listeners.popleft()
            selector.unregister(old)
            old.close()
        while len(listeners) < held and next_take <= now:
            server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                server.bind(("127.0.0.1", 0))
                server.listen(16)
            except OSError:
                server.close()
                break
            server.setblocking(False)
            selector.register(server, selectors.EVENT_READ)
            listeners.append((now + options.hold_s, server))
            next_take += step
        next_take = max(next_take, now - 1)
        for key, _ in selector.select(timeout=0.01):
            try:
                conn, _ = key.fileobj.accept()
            except OSError:
                continue
            try:
                conn.settimeout(0.2)
                conn.recv(4096)
                conn.sendall(ANSWER)
            except OSError:
                pass
            finally:
                conn.close()


if __name__ == "__main__":
    main()
