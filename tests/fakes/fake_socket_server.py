#!/usr/bin/env python3
"""Stand-in for the daemon's side of the companion socket (standard library only).

Listens on 127.0.0.1 (a free port unless --port is given) and speaks the
line-oriented JSON protocol: it expects {"token": ..., "type": "auth"} and answers
{"type": "auth.ok"} when the token matches (else {"type": "error", ...} and
closes), then expects {"type": "agent.register", ...} and answers
{"type": "agent.registered"}. Lines given with --after-register are sent in the
same write as the registration reply, so they share its TCP segment. Every line
a client sends (handshake included) is recorded.

On start it prints one line to standard output and flushes it:
    PORT <socket port> <control port>

Control side channel: a second TCP port on 127.0.0.1; send one JSON object per
line, receive one JSON object per line:
    {"cmd": "wait_registered", "count": n, "timeout": s}
        -> {"ok": bool, "registered": k}  (k registrations so far)
    {"cmd": "push", "data": "raw text"}
        -> {"ok": bool}  raw bytes (UTF-8) to the registered client
    {"cmd": "push_bytes", "hex": "..."}  -> the same with raw bytes
    {"cmd": "burst", "count": n, "template": "...{n}..."}
        -> {"ok": bool}  n lines, "{n}" replaced by 0..n-1, written in large chunks
    {"cmd": "received", "count": n, "timeout": s}
        -> {"ok": bool, "lines": [...]}  waits until n lines were recorded
    {"cmd": "drop"}  -> {"ok": true}  closes the registered client's connection
    {"cmd": "stats"} -> {"ok": true, "connections": c, "registered": k}
    {"cmd": "set", "auth_reply": obj|null, "register_reply": obj|null,
     "after_register": [lines]}  -> {"ok": true}  applies to later connections

Options: --token T (default "test-token"), --auth-reply JSON and
--register-reply JSON (answer with this object instead), --after-register LINE
(repeatable), --port N.
"""

import argparse
import json
import socket
import sys
import threading
import time


class State:
    def __init__(self, args):
        self.lock = threading.Condition()
        self.token = args.token
        self.auth_reply = json.loads(args.auth_reply) if args.auth_reply else None
        self.register_reply = json.loads(args.register_reply) if args.register_reply else None
        self.after_register = list(args.after_register or [])
        self.lines = []
        self.connections = 0
        self.registered = 0
        self.client = None  # the registered connection

    def record(self, line):
        with self.lock:
            self.lines.append(line)
            self.lock.notify_all()


def send_all(conn, data):
    try:
        conn.sendall(data)
        return True
    except OSError:
        return False


def dumps(obj):
    return json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def serve_client(state, conn):
    reader = conn.makefile("rb")
    try:
        line = reader.readline()
        if not line:
            return
        text = line.decode("utf-8", "replace").rstrip("\r\n")
        state.record(text)
        try:
            auth = json.loads(text)
        except ValueError:
            auth = None
        with state.lock:
            auth_reply = state.auth_reply
            register_reply = state.register_reply
            after = list(state.after_register)
        if auth_reply is None:
            good = isinstance(auth, dict) and auth.get("type") == "auth" and auth.get("token") == state.token
            auth_reply = {"type": "auth.ok"} if good else {"type": "error", "message": "bad token"}
        send_all(conn, (dumps(auth_reply) + "\n").encode())
        if auth_reply.get("type") != "auth.ok":
            return
        line = reader.readline()
        if not line:
            return
        text = line.decode("utf-8", "replace").rstrip("\r\n")
        state.record(text)
        reply = register_reply if register_reply is not None else {"type": "agent.registered"}
        payload = dumps(reply) + "\n" + "".join(item + "\n" for item in after)
        # The reply goes out before the connection is published: a push a
        # test sends once it sees the registration must not overtake it.
        send_all(conn, payload.encode())
        with state.lock:
            if reply.get("type") == "agent.registered":
                state.client = conn
                state.registered += 1
            state.lock.notify_all()
        while True:
            line = reader.readline()
            if not line:
                return
            state.record(line.decode("utf-8", "replace").rstrip("\r\n"))
    except OSError:
        pass
    finally:
        with state.lock:
            if state.client is conn:
                state.client = None
            state.lock.notify_all()
        try:
            conn.close()
        except OSError:
            pass


def accept_clients(state, server):
    while True:
        conn, _ = server.accept()
        with state.lock:
            state.connections += 1
        threading.Thread(target=serve_client, args=(state, conn), daemon=True).start()


def current_client(state):
    with state.lock:
        return state.client


def handle_command(state, cmd):
    name = cmd.get("cmd")
    if name == "wait_registered":
        deadline = time.monotonic() + float(cmd.get("timeout", 10))
        count = int(cmd.get("count", 1))
        with state.lock:
            while state.registered < count and time.monotonic() < deadline:
                state.lock.wait(0.05)
            return {"ok": state.registered >= count, "registered": state.registered}
    if name in ("push", "push_bytes", "burst"):
        conn = current_client(state)
        if conn is None:
            return {"ok": False, "error": "no registered client"}
        if name == "push":
            return {"ok": send_all(conn, cmd.get("data", "").encode("utf-8"))}
        if name == "push_bytes":
            return {"ok": send_all(conn, bytes.fromhex(cmd.get("hex", "")))}
        template = cmd.get("template", "")
        chunk = []
        ok = True
        for n in range(int(cmd.get("count", 0))):
            chunk.append(template.replace("{n}", str(n)) + "\n")
            if len(chunk) >= 512:
                ok = ok and send_all(conn, "".join(chunk).encode())
                chunk = []
        if chunk:
            ok = ok and send_all(conn, "".join(chunk).encode())
        return {"ok": ok}
    if name == "received":
        deadline = time.monotonic() + float(cmd.get("timeout", 10))
        count = int(cmd.get("count", 0))
        with state.lock:
            while len(state.lines) < count and time.monotonic() < deadline:
                state.lock.wait(0.05)
            return {"ok": len(state.lines) >= count, "lines": list(state.lines)}
    if name == "drop":
        conn = current_client(state)
        if conn is not None:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        return {"ok": True}
    if name == "stats":
        with state.lock:
            return {"ok": True, "connections": state.connections, "registered": state.registered}
    if name == "set":
        with state.lock:
            if "auth_reply" in cmd:
                state.auth_reply = cmd["auth_reply"]
            if "register_reply" in cmd:
                state.register_reply = cmd["register_reply"]
            if "after_register" in cmd:
                state.after_register = list(cmd["after_register"])
        return {"ok": True}
    return {"ok": False, "error": "unknown command"}


def serve_control(state, conn):
    reader = conn.makefile("rb")
    try:
        for line in reader:
            if not line.strip():
                continue
            try:
                reply = handle_command(state, json.loads(line))
            except (ValueError, TypeError) as error:
                reply = {"ok": False, "error": str(error)}
            conn.sendall((json.dumps(reply) + "\n").encode())
    except OSError:
        pass
    finally:
        conn.close()


def accept_control(state, server):
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve_control, args=(state, conn), daemon=True).start()


def listen(port):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(16)
    return server


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--token", default="test-token")
    parser.add_argument("--auth-reply")
    parser.add_argument("--register-reply")
    parser.add_argument("--after-register", action="append")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    state = State(args)
    server = listen(args.port)
    control = listen(0)
    threading.Thread(target=accept_clients, args=(state, server), daemon=True).start()
    threading.Thread(target=accept_control, args=(state, control), daemon=True).start()
    print("PORT %d %d" % (server.getsockname()[1], control.getsockname()[1]), flush=True)
    try:
        # Ends when the test closes our standard input (or kills us).
        sys.stdin.read()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
