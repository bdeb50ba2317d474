"""The daemon's side of the companion socket, and a chat that reports over it.

Socket: started beside the HTTP server when the user's `config.json`
(`$HOME/.ruzo-vuzuz/config.json`, section `socket`) names both a port
(1..65535) and a non-empty token. A fresh home, one whose configuration has
no `socket` section at all, gets one as from the real daemon: host
127.0.0.1, the default port 18765 (or a free port from the OS when that one
is taken, so a developer's running copy is untouched) and a fresh token,
written before the socket listens. A section that names a port without a
token is left alone and no socket is served (tests rely on that). It listens on 127.0.0.1 and speaks the line protocol the shell
expects: {"type": "auth", "token": T} -> {"type": "auth.ok"} (or an error
line and a close for a wrong token), then {"type": "agent.register", ...} ->
{"type": "agent.registered"}. The last registered connection receives the
pushes; every line a client sends is recorded (ZOVA_FAKE_RECORD) as
{"event": "socket", "line": ...}.

Chat:
POST /agent/chat   waits up to 10 s for a registered client, pushes
                   `agent.task.started` and one `task.progress` for a new
                   task "chat-{n}", and answers {"ok", "async": true,
                   "task_id"}.
GET  /agent/task   ?task_id=...: the first poll of a task answers "running"
                   with its step so far, every later one "done" with the
                   reply "收到：{text}" and the step; an unknown task
                   answers 404.

Burst (tests):
POST /__companion/burst  {"count": n, "size": bytes}: n `mkflow.done`
                   pushes, the n-th with the message "{n}:" followed by
                   `size` bytes, sent in one write on a thread of its own;
                   answers {"ok": true} at once ({"ok": false} without a
                   registered client). With "kind": "progress", n
                   `task.progress` pushes of task "burst-task" instead, the
                   n-th with the message "第 {n} 步" (each one agent-log
                   entry); `size` is not used then.
GET  /__companion/burst  {"done": bool, "ok": bool|null}: whether the
                   socket took the whole write (and whether it went well).

Repeat (tests):
POST /__companion/repeat {"messages": [...], "interval": s, "count": n}:
                   pushes the messages in turn, one every `interval`
                   seconds, `count` pushes in all (without `count`, until
                   stopped), on a thread of its own; a new repeat ends the
                   one before it. Answers {"ok": true} ({"ok": false}
                   without a registered client).
GET  /__companion/repeat {"sent": n, "done": bool}: pushes written so far.
DELETE /__companion/repeat: stops the repeat; answers its state.
"""

import json
import os
import secrets
import socket
import tempfile
import threading
from urllib.parse import parse_qs, urlsplit

from zova_mcp import _stub

REGISTER_WAIT_S = 10.0

_lock = threading.Condition()
_client = None  # the registered connection
_tasks = {}  # task id -> {"text", "polls"}
_next_task = 0


def _dumps(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


DEFAULT_SOCKET_PORT = 18765


def _config_path():
    home = os.environ.get("HOME", "")
    return os.path.join(home, ".ruzo-vuzuz", "config.json") if home.strip() else None


def _read_config(path):
    """The configuration document; {} for a missing file, None for one that does not parse."""
    try:
        with open(path, "r", encoding="utf-8") as f:
            doc = json.load(f)
    except FileNotFoundError:
        return {}
    except (OSError, ValueError):
        return None
    return doc if isinstance(doc, dict) else None


def _socket_settings():
    """(port, token) of the user's socket section, or None."""
    path = _config_path()
    doc = _read_config(path) if path else None
    section = doc.get("socket") if isinstance(doc, dict) else None
    if not isinstance(section, dict):
        return None
    port = section.get("port")
    token = section.get("token")
    if isinstance(port, int) and not isinstance(port, bool) and 1 <= port <= 65535 \
            and isinstance(token, str) and token:
        return port, token
    return None


_write_lock = threading.Lock()  # one write at a time, so lines never interleave


def _send(data):
    """Writes bytes to the registered client; False when there is none."""
    with _lock:
        conn = _client
    if conn is None:
        return False
    try:
        with _write_lock:
            conn.sendall(data)
        return True
    except OSError:
        return False


def _push(message):
    """Sends one line to the registered client; False when there is none."""
    return _send((_dumps(message) + "\n").encode("utf-8"))


def _serve_client(conn, token):
    global _client
    reader = conn.makefile("rb")
    try:
        def next_line():
            line = reader.readline()
            if not line:
                return None
            text = line.decode("utf-8", "replace").rstrip("\r\n")
            _stub.record({"event": "socket", "line": text, "pid": os.getpid()})
            return text

        line = next_line()
        try:
            auth = json.loads(line) if line is not None else None
        except ValueError:
            auth = None
        if not (isinstance(auth, dict) and auth.get("type") == "auth" and auth.get("token") == token):
            conn.sendall((_dumps({"type": "error", "message": "bad token"}) + "\n").encode())
            return
        conn.sendall((_dumps({"type": "auth.ok"}) + "\n").encode())
        if next_line() is None:
            return
        with _lock:
            conn.sendall((_dumps({"type": "agent.registered"}) + "\n").encode())
            _client = conn
            _lock.notify_all()
        while next_line() is not None:
            pass
    except OSError:
        pass
    finally:
        with _lock:
            if _client is conn:
                _client = None
            _lock.notify_all()
        try:
            conn.close()
        except OSError:
            pass


def _listener(port):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(8)
    return server


def _set_up_fresh_home():
    """For a configuration without a `socket` section: listens, writes the
    section with the port and a fresh token, and returns (server, token).
    None when the home already has a section or its file cannot be used."""
    path = _config_path()
    if path is None:
        return None
    doc = _read_config(path)
    if doc is None or "socket" in doc:
        return None
    try:
        server = _listener(DEFAULT_SOCKET_PORT)
    except OSError:
        server = _listener(0)
    token = secrets.token_hex(24)
    doc["socket"] = {"host": "127.0.0.1", "port": server.getsockname()[1], "token": token}
    folder = os.path.dirname(path)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    fd, temp = tempfile.mkstemp(prefix=".config.", dir=folder)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, indent=2)
    os.chmod(temp, 0o600)
    os.replace(temp, path)
    return server, token


def start():
    fresh = _set_up_fresh_home()
    if fresh is not None:
        server, token = fresh
    else:
        settings = _socket_settings()
        if settings is None:
            return
        port, token = settings
        server = _listener(port)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=_serve_client, args=(conn, token), daemon=True).start()


def _step(text):
    return {"step": "tool", "message": "调用 stand_in.echo " + text}


def _chat(body, request):
    global _next_task
    text = body.get("text") if isinstance(body, dict) else None
    if not isinstance(text, str):
        return _stub.Reply(400, {"ok": False, "error": "text required"})
    with _lock:
        _next_task += 1
        task_id = "chat-%d" % _next_task
        _tasks[task_id] = {"text": text, "polls": 0}
        _lock.wait_for(lambda: _client is not None, REGISTER_WAIT_S)
    _push({"type": "agent.task.started", "task_id": task_id, "text": text, "channel": "text"})
    step = _step(text)
    _push({"type": "task.progress", "task_id": task_id, "step": step["step"],
           "message": step["message"]})
    return _stub.Reply(200, {"ok": True, "async": True, "task_id": task_id})


def _task(body, request):
    query = parse_qs(urlsplit(request.path).query)
    task_id = (query.get("task_id") or [""])[0]
    with _lock:
        task = _tasks.get(task_id)
        if task is not None:
            task["polls"] += 1
            polls = task["polls"]
    if task is None:
        return _stub.Reply(404, {"ok": False, "error": "unknown task"})
    steps = [_step(task["text"])]
    if polls == 1:
        return _stub.Reply(200, {"status": "running", "task_id": task_id, "steps": steps})
    return _stub.Reply(200, {"status": "done", "ok": True, "reply": "收到：" + task["text"],
                             "task_id": task_id, "steps": steps})


_burst_state = {"done": True, "ok": None}  # the last burst's write


def _burst(body, request):
    count = body.get("count") if isinstance(body, dict) else None
    size = body.get("size") if isinstance(body, dict) else None
    if not isinstance(count, int) or not isinstance(size, int) or count < 0 or size < 0:
        return _stub.Reply(400, {"ok": False, "error": "count and size required"})
    with _lock:
        if _client is None:
            return _stub.Reply(200, {"ok": False, "error": "no registered client"})
        _burst_state.update(done=False, ok=None)
    if body.get("kind") == "progress":
        pushes = ({"type": "task.progress", "task_id": "burst-task", "step": "tool",
                   "message": "第 %d 步" % n} for n in range(count))
    else:
        padding = "x" * size
        pushes = ({"type": "mkflow.done", "ok": True, "flow": "burst",
                   "message": "%d:%s" % (n, padding)} for n in range(count))
    data = "".join(_dumps(push) + "\n" for push in pushes).encode("utf-8")

    def write():
        sent = _send(data)
        with _lock:
            _burst_state.update(done=True, ok=sent)

    threading.Thread(target=write, daemon=True).start()
    return _stub.Reply(200, {"ok": True})


def _burst_status(body, request):
    with _lock:
        return _stub.Reply(200, dict(_burst_state))


_repeat_state = {"sent": 0, "done": True, "run": 0}  # the last repeat


def _repeat(body, request):
    messages = body.get("messages") if isinstance(body, dict) else None
    interval = body.get("interval") if isinstance(body, dict) else None
    count = body.get("count") if isinstance(body, dict) else None
    if not isinstance(messages, list) or not messages or not all(isinstance(m, dict) for m in messages) \
            or not isinstance(interval, (int, float)) or interval <= 0 \
            or not (count is None or isinstance(count, int) and count >= 0):
        return _stub.Reply(400, {"ok": False, "error": "messages, interval and count required"})
    with _lock:
        if _client is None:
            return _stub.Reply(200, {"ok": False, "error": "no registered client"})
        _repeat_state["run"] += 1
        run = _repeat_state["run"]
        _repeat_state.update(sent=0, done=False)
        _lock.notify_all()

    def current():
        return _repeat_state["run"] == run

    def repeat():
        n = 0
        while count is None or n < count:
            with _lock:
                if not current():
                    return
            _push(messages[n % len(messages)])
            n += 1
            with _lock:
                if not current():
                    return
                _repeat_state["sent"] = n
                # Woken early only by a stop or a newer repeat.
                _lock.wait_for(lambda: not current(), interval)
        with _lock:
            if current():
                _repeat_state["done"] = True

    threading.Thread(target=repeat, daemon=True).start()
    return _stub.Reply(200, {"ok": True})


def _repeat_status(body, request):
    with _lock:
        return _stub.Reply(200, {"sent": _repeat_state["sent"], "done": _repeat_state["done"]})


def _repeat_stop(body, request):
    with _lock:
        _repeat_state["run"] += 1
        _repeat_state["done"] = True
        _lock.notify_all()
        return _stub.Reply(200, {"sent": _repeat_state["sent"], "done": True})


ROUTES = {
    "POST /__companion/repeat": _repeat,
    "GET /__companion/repeat": _repeat_status,
    "DELETE /__companion/repeat": _repeat_stop,
    "POST /__companion/burst": _burst,
    "GET /__companion/burst": _burst_status,
    "POST /agent/chat": _chat,
    "GET /agent/task": _task,
}
