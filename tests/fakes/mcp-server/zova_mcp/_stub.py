"""Shared machinery of the stand-in services: scripting, recording, serving."""

import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_BODY = 16 * 1024 * 1024
# The program's pages call the services directly from this origin, as the real
# services allow; any other origin gets no CORS headers.
PAGE_ORIGIN = os.environ.get("ZOVA_FAKE_PAGE_ORIGIN", "ruzo://localhost")
_record_lock = threading.Lock()
# Answers which service this is and the test run that started it.
STAND_IN_PATH = "/__stand_in"

# Variables the shell prepares for its service children; recorded at start.
RECORDED_ENV = (
    "PATH", "TTS_PROXY_PORT", "EDGE_TTS_VOICE", "ZOVA_AGENT_DAEMON_PORT",
    "ZOVA_AGENT_MCP_DIR", "ZOVA_AGENT_NODE", "ZOVA_AGENT_FFMPEG", "ZOVA_AGENT_GIT",
    "GIT_EXEC_PATH", "GIT_TEMPLATE_DIR", "ZOVA_AGENT_CAPTURE_PORT", "ZOVA_AGENT_CAPTURE_URL",
    "ZOVA_AGENT_INPUT_PORT", "ZOVA_AGENT_INPUT_URL", "ZOVA_AGENT_CLICLICK", "ZOVA_AGENT_HOME",
)


def load_script(service):
    path = os.environ.get("ZOVA_FAKE_SCRIPT")
    if not path:
        return {}
    try:
        with open(path, "r", encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return {}
    section = doc.get(service) if isinstance(doc, dict) else None
    return section if isinstance(section, dict) else {}


def record(entry):
    path = os.environ.get("ZOVA_FAKE_RECORD")
    if not path:
        return
    line = json.dumps(entry, ensure_ascii=False, sort_keys=True) + "\n"
    with _record_lock:
        with open(path, "a", encoding="utf-8") as f:
            f.write(line)


def port_from_env(name, default):
    text = os.environ.get(name, "")
    try:
        value = int(text.strip())
    except ValueError:
        return default
    return value if 1 <= value <= 65535 else default


class Reply:
    """What a route answers: a status and a JSON value or raw bytes."""

    def __init__(self, status=200, body=None, raw=None, content_type="application/json"):
        self.status = status
        self.body = body
        self.raw = raw
        self.content_type = content_type


def make_handler(service, routes):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):  # keep test output quiet
            pass

        def _handle(self, method):
            path = self.path.split("?", 1)[0]
            if method == "GET" and path == STAND_IN_PATH:
                # Not recorded and never scripted: the test harness asks it to
                # tell its own stand-in from another server on the same port.
                self._send(Reply(200, {"service": service, "run": os.environ.get("RUZO_E2E_RUN_ID", "")}))
                return
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(min(length, MAX_BODY)) if length > 0 else b""
            try:
                body = json.loads(raw.decode("utf-8")) if raw else None
            except ValueError:
                body = raw.decode("utf-8", "replace")
            record({"event": "request", "service": service, "method": method,
                    "path": self.path, "body": body, "pid": os.getpid()})
            key = method + " " + path
            scripted = load_script(service).get("routes", {}).get(key)
            if isinstance(scripted, dict):
                if scripted.get("hang"):
                    time.sleep(float(scripted.get("hang_s", 30)))
                    return
                if "delay_ms" in scripted:
                    time.sleep(scripted["delay_ms"] / 1000.0)
                if "raw" in scripted:
                    self._send(Reply(scripted.get("status", 200), raw=str(scripted["raw"]).encode(),
                                     content_type="text/plain"))
                    return
                if "body" in scripted or "status" in scripted:
                    self._send(Reply(scripted.get("status", 200), body=scripted.get("body", {})))
                    return
            fn = routes.get(key)
            if fn is None:
                self._send(Reply(404, {"ok": False, "error": "not found"}))
                return
            self._send(fn(body, self))

        def _cors_headers(self):
            if self.headers.get("Origin") == PAGE_ORIGIN:
                self.send_header("Access-Control-Allow-Origin", PAGE_ORIGIN)
                self.send_header("Vary", "Origin")

        def _send(self, reply):
            data = reply.raw if reply.raw is not None else json.dumps(reply.body).encode("utf-8")
            try:
                self.send_response(reply.status)
                self._cors_headers()
                self.send_header("Content-Type", reply.content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            except OSError:
                pass

        def do_GET(self):
            self._handle("GET")

        def do_POST(self):
            self._handle("POST")

        def do_DELETE(self):
            self._handle("DELETE")

        def do_OPTIONS(self):
            # CORS preflight: allowed only for the program's page origin.
            try:
                self.send_response(204)
                self._cors_headers()
                if self.headers.get("Origin") == PAGE_ORIGIN:
                    self.send_header("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS")
                    self.send_header("Access-Control-Allow-Headers",
                                     self.headers.get("Access-Control-Request-Headers") or "Content-Type")
                    self.send_header("Access-Control-Max-Age", "600")
                self.send_header("Content-Length", "0")
                self.end_headers()
            except OSError:
                pass

    return Handler


def serve(service, port, routes):
    script = load_script(service)
    record({"event": "start", "service": service, "pid": os.getpid(), "argv": sys.argv,
            "cwd": os.getcwd(), "port": port,
            "env": {k: os.environ[k] for k in RECORDED_ENV if k in os.environ}})
    if "exit_at_start" in script:
        sys.exit(int(script["exit_at_start"]))
    delay = script.get("start_delay_ms")
    if delay:
        time.sleep(delay / 1000.0)
    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.allow_reuse_address = True
    server = ThreadingHTTPServer(("127.0.0.1", port), make_handler(service, routes))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
