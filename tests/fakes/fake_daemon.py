#!/usr/bin/env python3
"""Stand-in for the agent daemon's HTTP API, for tests and for trying the
program without the real daemon. Python 3 standard library only.

Start:
    python3 tests/fakes/fake_daemon.py [--port 0] [--port-file FILE] [--script FILE]

It listens on 127.0.0.1 (port 0 = a free port from the OS), prints
"PORT <n>" on its first stdout line and, with --port-file, writes the port
number to FILE (written to a temporary name and renamed, so a reader never
sees a partial number). It runs until killed (SIGTERM/SIGINT end it cleanly).

Scripted answers
----------------
Every answer is scripted per route. A route is matched on the method and the
path without its query ("*" as method matches any). Each route holds a list
of answers used in turn; the last one repeats. An answer is a JSON object:

    {"method": "POST", "path": "/agent/chat",
     "status": 200,                 # default 200
     "reason": "OK",                # optional; "" sends a status line without reason
     "json": {...},                 # body as JSON (compact), Content-Type application/json
     "body": "raw text",            # or a raw body (UTF-8), sent as it is
     "content_type": "text/plain",  # optional, with "body"
     "headers": {"X-A": "b"},       # optional extra headers
     "delay": 0.5,                  # seconds to wait before the status line
     "chunk_delay": 0.2,            # seconds between body chunks (a slow body)
     "chunk_size": 1,               # bytes per chunk when chunk_delay is set
     "no_length": false}            # true: no Content-Length, body ends at close

Routes that nothing scripted answer 404 with {"error": "not scripted"}.

Control routes (never recorded):
    POST /__script    body {"routes": [answer, ...], "replace": true|false}
                      replace (default false) drops all scripted routes first;
                      answers for the same method and path append to its list.
    GET  /__requests  every recorded request so far, in arrival order:
                      [{"method", "path" (with query), "headers", "body"}]
    POST /__reset     forgets scripts and recorded requests.

--script FILE loads the same {"routes": [...]} object at start.

Extending
---------
Other stand-ins (health answers of a real-looking daemon, the companion
socket server) plug in without touching the HTTP core:
  * `DEFAULT_ROUTES` (list of answers) is loaded at start before --script;
  * `register_handler(method, path, fn)` installs a Python handler
    fn(handler, body_bytes) -> answer dict, consulted before scripted answers;
  * `EXTRA_STARTERS` holds callables run with the parsed arguments after the
    HTTP server starts (e.g. to start a socket server on its own thread);
    add command-line options to `build_arg_parser`.
"""

import argparse
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

MAX_BODY = 16 * 1024 * 1024

DEFAULT_ROUTES = []
EXTRA_STARTERS = []

_lock = threading.Lock()
_scripts = {}  # (METHOD, path) -> {"answers": [...], "next": int}
_handlers = {}  # (METHOD, path) -> fn(handler, body) -> answer
_requests = []


def register_handler(method, path, fn):
    with _lock:
        _handlers[(method.upper(), path)] = fn


def add_routes(routes, replace=False):
    with _lock:
        if replace:
            _scripts.clear()
        for answer in routes:
            key = (str(answer.get("method", "*")).upper(), answer["path"])
            entry = _scripts.setdefault(key, {"answers": [], "next": 0})
            entry["answers"].append(answer)


def reset():
    with _lock:
        _scripts.clear()
        _requests.clear()


def _pick(method, path):
    with _lock:
        for key in ((method, path), ("*", path)):
            if key in _handlers:
                return _handlers[key]
            entry = _scripts.get(key)
            if entry:
                answers = entry["answers"]
                answer = answers[min(entry["next"], len(answers) - 1)]
                entry["next"] += 1
                return answer
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    server_version = "FakeDaemon/1"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(length) if length > 0 else b""

    def _send(self, answer):
        status = int(answer.get("status", 200))
        if "json" in answer:
            body = json.dumps(answer["json"], ensure_ascii=False, separators=(",", ":")).encode("utf-8")
            content_type = "application/json"
        else:
            body = str(answer.get("body", "")).encode("utf-8")
            content_type = answer.get("content_type", "text/plain; charset=utf-8")
        delay = float(answer.get("delay", 0))
        if delay > 0:
            time.sleep(delay)
        reason = answer.get("reason")
        if reason is None:
            self.send_response(status)
        else:
            # Written by hand so that an empty reason gives "HTTP/1.1 599\r\n".
            self.log_request(status)
            line = "%s %d%s\r\n" % (self.protocol_version, status, (" " + reason) if reason else "")
            self._headers_buffer = [line.encode("latin-1", "strict")]
            self.send_header("Server", self.version_string())
            self.send_header("Date", self.date_time_string())
        self.send_header("Content-Type", content_type)
        if not answer.get("no_length"):
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        for name, value in (answer.get("headers") or {}).items():
            self.send_header(name, str(value))
        self.end_headers()
        self.close_connection = True
        chunk_delay = float(answer.get("chunk_delay", 0))
        if chunk_delay > 0:
            size = max(1, int(answer.get("chunk_size", 1)))
            for start in range(0, len(body), size):
                self.wfile.write(body[start:start + size])
                self.wfile.flush()
                time.sleep(chunk_delay)
        else:
            self.wfile.write(body)
        self.wfile.flush()

    def _control(self, method, path, body):
        if method == "POST" and path == "/__script":
            payload = json.loads(body.decode("utf-8") or "{}")
            add_routes(payload.get("routes", []), bool(payload.get("replace", False)))
            return {"json": {"ok": True}}
        if method == "GET" and path == "/__requests":
            with _lock:
                return {"json": list(_requests)}
        if method == "POST" and path == "/__reset":
            reset()
            return {"json": {"ok": True}}
        return None

    def _handle(self):
        method = self.command.upper()
        try:
            body = self._read_body()
        except ValueError:
            self._send({"status": 413, "json": {"error": "body too large"}})
            return
        path = urlsplit(self.path).path
        if path.startswith("/__"):
            answer = self._control(method, path, body)
            if answer is not None:
                self._send(answer)
                return
        with _lock:
            _requests.append({
                "method": method,
                "path": self.path,
                "headers": {k: v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            })
        answer = _pick(method, path)
        if callable(answer):
            answer = answer(self, body)
        if answer is None:
            answer = {"status": 404, "json": {"error": "not scripted"}}
        try:
            self._send(answer)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up (deadline tests)

    do_GET = _handle
    do_POST = _handle
    do_PUT = _handle
    do_DELETE = _handle


def build_arg_parser():
    parser = argparse.ArgumentParser(description="Stand-in agent daemon (HTTP API)")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--script")
    return parser


def write_port_file(path, port):
    temp = path + ".tmp"
    with open(temp, "w", encoding="utf-8") as f:
        f.write(str(port))
    os.replace(temp, path)


def main(argv=None):
    args = build_arg_parser().parse_args(argv)
    add_routes(DEFAULT_ROUTES)
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            add_routes(json.load(f).get("routes", []))
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    port = server.server_address[1]

    def stop(_signum, _frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    for starter in EXTRA_STARTERS:
        starter(args)
    print("PORT %d" % port, flush=True)
    if args.port_file:
        write_port_file(args.port_file, port)
    server.serve_forever(poll_interval=0.05)
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
