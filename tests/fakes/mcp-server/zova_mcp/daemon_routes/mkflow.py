"""Macro flows (`/mkflow/...`): a small in-memory store of flows and
collections, a recording that ends by itself, a replay that ends by itself,
and the target-window pick.

Pushes over the companion socket (when a client is registered):
`mkflow.recording` at every start and end of a recording and `mkflow.done`
at the end of every replay.

Start state, ZOVA_FAKE_MKFLOW_SEED:
    demo (default)  two flows and one collection that names them
    empty           nothing stored
    <path>          a JSON file {"flows": [...], "collections": [...]}

ZOVA_FAKE_MKFLOW_RECORD_S   seconds after which a recording ends by itself
                            (default 8; 0 or less: only a stop ends it)
ZOVA_FAKE_MKFLOW_RUN_S      seconds a replay runs (default 3)
ZOVA_FAKE_MKFLOW_RUN_OK     "false": every replay ends unsuccessfully
ZOVA_FAKE_MKFLOW_PICK (POST /mkflow/window/pick)
    window (default)  {"ok": true, "window": {"owner": "Editor", "name": "Report"}}
    name-only         {"ok": true, "window": {"owner": "", "name": "Notes"}}
    cancelled         {"ok": false, "error": "cancelled"}
    timeout           {"ok": false, "error": "timeout"}
    failed            {"ok": false, "error": "no window under the pointer"}
    no-error          {"ok": false}
ZOVA_FAKE_MKFLOW_PICK_MS    how long the pick waits before it answers (default 0)

A route scripted under `routes` of ZOVA_FAKE_SCRIPT overrides any of these.
"""

import json
import os
import threading
import time
import zipfile

from zova_mcp import _stub
from zova_mcp.daemon_routes import companion_chat

_lock = threading.Lock()
_flows = []  # [{"name", "display_name", "steps", "mode", "event_count"}]
_collections = []  # [{"id", "name", "description", "flows": [{"flow", "description"}]}]
_recording = None  # {"name", "mode", "started", "serial"}
_running = None  # {"flow", "serial"}
_window = None  # {"owner", "name"}
_serial = 0
_seeded = False

_DEMO_FLOWS = [
    {"name": "trace_20260101080000", "display_name": "打开日报", "steps": 6, "mode": "trace",
     "event_count": 42},
    {"name": "flow_20260102090000", "display_name": "", "steps": 3, "mode": "template",
     "event_count": 9},
]
_DEMO_COLLECTIONS = [
    {"id": "morning", "name": "早间例行", "description": "打开日报并整理窗口",
     "flows": [{"flow": "trace_20260101080000", "description": "打开日报"},
               {"flow": "flow_20260102090000", "description": "整理窗口"}]},
]


def _env_float(name, default):
    try:
        return float(os.environ.get(name, "").strip())
    except ValueError:
        return default


def _seed_locked():
    global _seeded
    if _seeded:
        return
    _seeded = True
    seed = os.environ.get("ZOVA_FAKE_MKFLOW_SEED", "").strip() or "demo"
    if seed == "demo":
        _flows.extend(json.loads(json.dumps(_DEMO_FLOWS)))
        _collections.extend(json.loads(json.dumps(_DEMO_COLLECTIONS)))
    elif seed != "empty":
        try:
            with open(seed, "r", encoding="utf-8") as f:
                doc = json.load(f)
        except (OSError, ValueError):
            return
        if isinstance(doc, dict):
            _flows.extend(f for f in doc.get("flows", []) if isinstance(f, dict))
            _collections.extend(c for c in doc.get("collections", []) if isinstance(c, dict))


def _push(message):
    companion_chat._push(message)


def _text(body, key):
    value = body.get(key) if isinstance(body, dict) else None
    return value if isinstance(value, str) else ""


def _find_flow(name):
    return next((f for f in _flows if f.get("name") == name), None)


def _find_collection(key):
    return next((c for c in _collections
                 if (c.get("id") or c.get("name")) == key or c.get("name") == key), None)


def _collection_view(c):
    refs = c.get("flows") if isinstance(c.get("flows"), list) else []
    missing = sum(1 for r in refs if isinstance(r, dict) and _find_flow(r.get("flow")) is None)
    view = dict(c)
    view["flow_count"] = len(refs)
    view["missing"] = missing
    return view


# --- flows ---------------------------------------------------------------

def _list(body, request):
    with _lock:
        _seed_locked()
        return _stub.Reply(200, {"ok": True, "flows": [dict(f) for f in _flows]})


def _delete(body, request):
    name = _text(body, "flow")
    with _lock:
        _seed_locked()
        flow = _find_flow(name)
        if flow is None:
            return _stub.Reply(200, {"ok": False, "error": "flow not found: " + name})
        _flows.remove(flow)
    return _stub.Reply(200, {"ok": True})


def _read_package(path, member):
    """The JSON object stored as `member` in the zip at `path`, or None."""
    try:
        with zipfile.ZipFile(path) as z:
            doc = json.loads(z.read(member).decode("utf-8"))
    except (OSError, KeyError, ValueError, zipfile.BadZipFile):
        return None
    return doc if isinstance(doc, dict) else None


def _import(body, request):
    path = _text(body, "path")
    if not os.path.isfile(path):
        return _stub.Reply(200, {"ok": False, "error": "文件不存在：" + path})
    doc = _read_package(path, "flow.json") or {}
    name = doc.get("name") if isinstance(doc.get("name"), str) and doc.get("name") else \
        os.path.splitext(os.path.basename(path))[0]
    with _lock:
        _seed_locked()
        if _find_flow(name) is None:
            steps = doc.get("steps")
            display = doc.get("display_name")
            _flows.append({"name": name, "display_name": display if isinstance(display, str) else "",
                           "steps": steps if isinstance(steps, int) and steps > 0 else 1,
                           "mode": "trace", "event_count": 0})
    return _stub.Reply(200, {"ok": True, "name": name})


# --- replay --------------------------------------------------------------

def _start_run(flow):
    """Marks `flow` as running and ends the run by itself later; None when one runs."""
    global _running, _serial
    if _running is not None:
        return "another mkflow is running: " + _running["flow"]
    _serial += 1
    serial = _serial
    _running = {"flow": flow, "serial": serial}
    seconds = _env_float("ZOVA_FAKE_MKFLOW_RUN_S", 3.0)
    ok = os.environ.get("ZOVA_FAKE_MKFLOW_RUN_OK", "").strip().lower() != "false"
    message = "执行完成" if ok else "回放失败：窗口不存在"
    timer = threading.Timer(max(seconds, 0.0), _end_run, args=(serial, ok, message))
    timer.daemon = True
    timer.start()
    return None


def _end_run(serial, ok, message):
    global _running
    with _lock:
        if _running is None or _running["serial"] != serial:
            return
        flow = _running["flow"]
        _running = None
    _push({"type": "mkflow.done", "ok": ok, "flow": flow, "message": message})


def _execute(body, request):
    name = _text(body, "flow")
    with _lock:
        _seed_locked()
        if _find_flow(name) is None:
            return _stub.Reply(404, {"ok": False, "error": "flow not found: " + name})
        error = _start_run(name)
    if error:
        return _stub.Reply(409, {"ok": False, "error": error})
    return _stub.Reply(200, {"ok": True, "flow": name})


def _execute_status(body, request):
    with _lock:
        flow = _running["flow"] if _running else ""
    return _stub.Reply(200, {"ok": True, "running": bool(flow), "flow": flow})


def _cancel(body, request):
    with _lock:
        serial = _running["serial"] if _running else None
    if serial is not None:
        _end_run(serial, False, "已终止")
    return _stub.Reply(200, {"ok": True, "cancelled": serial is not None})


# --- recording -----------------------------------------------------------

def _record_start(body, request):
    global _recording, _serial
    name = _text(body, "name") or time.strftime("trace_%Y%m%d%H%M%S", time.gmtime())
    mode = _text(body, "mode") or "trace"
    with _lock:
        _seed_locked()
        if _recording is not None:
            return _stub.Reply(409, {"ok": False, "error": "already recording"})
        _serial += 1
        serial = _serial
        _recording = {"name": name, "mode": mode, "started": time.monotonic(), "serial": serial}
    _push({"type": "mkflow.recording", "active": True, "name": name, "mode": mode,
           "already_stopped": False})
    seconds = _env_float("ZOVA_FAKE_MKFLOW_RECORD_S", 8.0)
    if seconds > 0:
        timer = threading.Timer(seconds, _end_recording, args=(serial,))
        timer.daemon = True
        timer.start()
    return _stub.Reply(200, {"ok": True, "name": name, "mode": mode})


def _end_recording(serial):
    """Stores the recording of `serial`; the stored flow, or None when it already ended."""
    global _recording
    with _lock:
        if _recording is None or (serial is not None and _recording["serial"] != serial):
            return None
        rec = _recording
        _recording = None
        seconds = time.monotonic() - rec["started"]
        flow = {"name": rec["name"], "display_name": "", "steps": max(1, int(seconds) + 1),
                "mode": rec["mode"], "event_count": max(1, int(seconds * 7))}
        _flows.append(flow)
    _push({"type": "mkflow.recording", "active": False, "name": rec["name"], "mode": rec["mode"],
           "already_stopped": False})
    return flow


def _record_stop(body, request):
    flow = _end_recording(None)
    if flow is None:
        return _stub.Reply(200, {"ok": False, "error": "no recording in progress",
                                 "already_stopped": True})
    return _stub.Reply(200, {"ok": True, "name": flow["name"], "steps": flow["steps"]})


def _record_status(body, request):
    with _lock:
        rec = dict(_recording) if _recording else None
    if rec is None:
        return _stub.Reply(200, {"ok": True, "active": False})
    return _stub.Reply(200, {"ok": True, "active": True, "name": rec["name"], "mode": rec["mode"]})


# --- target window -------------------------------------------------------

_PICKS = {
    "window": {"ok": True, "window": {"owner": "Editor", "name": "Report"}},
    "name-only": {"ok": True, "window": {"owner": "", "name": "Notes"}},
    "cancelled": {"ok": False, "error": "cancelled"},
    "timeout": {"ok": False, "error": "timeout"},
    "failed": {"ok": False, "error": "no window under the pointer"},
    "no-error": {"ok": False},
}


def _window_pick(body, request):
    global _window
    wait_ms = _env_float("ZOVA_FAKE_MKFLOW_PICK_MS", 0.0)
    if wait_ms > 0:
        time.sleep(wait_ms / 1000.0)
    case = os.environ.get("ZOVA_FAKE_MKFLOW_PICK", "").strip() or "window"
    answer = _PICKS.get(case, _PICKS["window"])
    if answer.get("ok"):
        with _lock:
            _window = dict(answer["window"])
    return _stub.Reply(200, answer)


def _window_clear(body, request):
    global _window
    with _lock:
        _window = None
    return _stub.Reply(200, {"ok": True})


def _window_status(body, request):
    with _lock:
        window = dict(_window) if _window else None
    return _stub.Reply(200, {"ok": True, "window": window} if window else {"ok": True})


# --- collections ---------------------------------------------------------

def _collection_list(body, request):
    with _lock:
        _seed_locked()
        return _stub.Reply(200, {"ok": True,
                                 "collections": [_collection_view(c) for c in _collections]})


def _collection_save(body, request):
    global _serial
    doc = body.get("collection") if isinstance(body, dict) else None
    if not isinstance(doc, dict) or not isinstance(doc.get("name"), str) or not doc["name"].strip():
        return _stub.Reply(200, {"ok": False, "error": "合集名称不能为空"})
    refs = [r for r in doc.get("flows", []) if isinstance(r, dict) and isinstance(r.get("flow"), str)]
    with _lock:
        _seed_locked()
        cid = doc.get("id") if isinstance(doc.get("id"), str) and doc.get("id") else None
        existing = _find_collection(cid) if cid else None
        if existing is None:
            _serial += 1
            cid = cid or "collection-%d" % _serial
            existing = {"id": cid}
            _collections.append(existing)
        existing.update({"name": doc["name"], "description": doc.get("description", "") or "",
                         "flows": [{"flow": r["flow"], "description": r.get("description", "") or ""}
                                   for r in refs]})
    return _stub.Reply(200, {"ok": True, "id": cid})


def _collection_delete(body, request):
    key = _text(body, "id")
    with _lock:
        _seed_locked()
        found = _find_collection(key)
        if found is None:
            return _stub.Reply(200, {"ok": False, "error": "collection not found: " + key})
        _collections.remove(found)
    return _stub.Reply(200, {"ok": True})


def _collection_run(body, request):
    key = _text(body, "id")
    with _lock:
        _seed_locked()
        found = _find_collection(key)
        if found is None:
            return _stub.Reply(404, {"ok": False, "error": "collection not found: " + key})
        error = _start_run(found["name"])
    if error:
        return _stub.Reply(409, {"ok": False, "error": error})
    return _stub.Reply(200, {"ok": True, "id": key, "mode": _text(body, "mode")})


def _collection_export(body, request):
    key = _text(body, "id")
    dest = _text(body, "dest")
    with _lock:
        _seed_locked()
        found = _find_collection(key)
        found = _collection_view(found) if found else None
    if found is None:
        return _stub.Reply(200, {"ok": False, "error": "collection not found: " + key})
    if not dest:
        return _stub.Reply(200, {"ok": False, "error": "missing dest"})
    try:
        with zipfile.ZipFile(dest, "w") as z:
            z.writestr("collection.json", json.dumps(found, ensure_ascii=False))
    except OSError as exc:
        return _stub.Reply(200, {"ok": False, "error": str(exc)})
    return _stub.Reply(200, {"ok": True, "path": dest})


def _collection_import(body, request):
    global _serial
    path = _text(body, "path")
    if not os.path.isfile(path):
        return _stub.Reply(200, {"ok": False, "error": "文件不存在：" + path})
    doc = _read_package(path, "collection.json")
    if doc is None or not isinstance(doc.get("name"), str) or not doc["name"]:
        return _stub.Reply(200, {"ok": False, "error": "不是有效的合集包"})
    with _lock:
        _seed_locked()
        _serial += 1
        _collections.append({"id": "collection-%d" % _serial, "name": doc["name"],
                             "description": doc.get("description", "") or "",
                             "flows": [r for r in doc.get("flows", []) if isinstance(r, dict)]})
    return _stub.Reply(200, {"ok": True, "name": doc["name"]})


ROUTES = {
    "GET /mkflow/list": _list,
    "POST /mkflow/delete": _delete,
    "POST /mkflow/import": _import,
    "POST /mkflow/execute": _execute,
    "GET /mkflow/execute/status": _execute_status,
    "POST /mkflow/cancel": _cancel,
    "POST /mkflow/record/start": _record_start,
    "POST /mkflow/record/stop": _record_stop,
    "GET /mkflow/record/status": _record_status,
    "POST /mkflow/window/pick": _window_pick,
    "POST /mkflow/window/clear": _window_clear,
    "GET /mkflow/window/status": _window_status,
    "GET /mkflow/collection/list": _collection_list,
    "POST /mkflow/collection/save": _collection_save,
    "POST /mkflow/collection/run": _collection_run,
    "POST /mkflow/collection/delete": _collection_delete,
    "POST /mkflow/collection/import": _collection_import,
    "POST /mkflow/collection/export": _collection_export,
}
