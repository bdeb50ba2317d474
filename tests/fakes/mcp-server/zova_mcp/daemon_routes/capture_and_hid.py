"""Routes of the dual-machine mode as the settings screen and the capture
preview see them: the capture card (status, devices, test image, start and
stop, a live preview whose frames change), the HID test and the HID actions
the preview forwards, and the edge models with a scripted download.

GET  /capture/preview     a 640 x 360 PNG; every answer shows the next of a
                          cycle of frames (a bright band moves across)
POST /automation/hid-click, /automation/hid-scroll, /automation/hid-key
                          {"ok": true}; the requests are recorded like all
                          others (ZOVA_FAKE_RECORD)
GET  /capture/status      {"backend": "capture_card"} while started, else "screen"
GET  /capture/devices     two devices
POST /capture/test        a PNG frame (status 200)
POST /capture/start|stop  starts or stops the capture
POST /actuator/test       ok for "hid_net" and "hid_serial", else an error

ZOVA_FAKE_EDGE_DOWNLOAD (the answers of GET /edge-models/download/status
after POST /edge-models/download)
    complete (default)  downloading in four steps, extracting, done; the
                        models are ready afterwards
    error               two downloading steps, then phase "error"
    idle                phase "idle" for ever (a download that never began)

A route scripted under `routes` of ZOVA_FAKE_SCRIPT overrides any of these.
"""

import os
import struct
import threading
import zlib

from zova_mcp import _stub

_lock = threading.Lock()
_state = {"capturing": False, "frame": 0, "download_step": None, "models_ready": False,
          "enabled": False}

_WIDTH, _HEIGHT = 640, 360
_FRAME_COUNT = 16
_MODEL_BYTES = 1_572_864 * 700


def _png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))


def _frame(n):
    """Frame n of the cycle: a desktop-like gradient, a title bar and a moving band."""
    band_left = (n * _WIDTH // _FRAME_COUNT) % _WIDTH
    body = bytearray()
    bar = bytearray()
    for x in range(_WIDTH):
        if band_left <= x < band_left + 48:
            body += bytes((250, 204, 21))
        else:
            body += bytes((30 + x * 60 // _WIDTH, 64 + x * 80 // _WIDTH, 140))
        bar += bytes((226, 232, 240)) if x < _WIDTH - 90 else bytes((239, 68, 68))
    title_row = b"\x00" + bytes(bar)
    body_row = b"\x00" + bytes(body)
    return _png(_WIDTH, _HEIGHT, [title_row] * 28 + [body_row] * (_HEIGHT - 28))


_frames = []


def _next_frame():
    with _lock:
        if not _frames:
            _frames.extend(_frame(n) for n in range(_FRAME_COUNT))
        frame = _frames[_state["frame"] % _FRAME_COUNT]
        _state["frame"] += 1
    return frame


def _preview(body, request):
    return _stub.Reply(200, raw=_next_frame(), content_type="image/png")


def _hid(body, request):
    return _stub.Reply(200, {"ok": True})


# --- capture card ----------------------------------------------------------

def _capture_status(body, request):
    with _lock:
        backend = "capture_card" if _state["capturing"] else "screen"
    return _stub.Reply(200, {"ok": True, "backend": backend})


def _capture_devices(body, request):
    return _stub.Reply(200, {"ok": True, "devices": [
        {"index": 0, "width": 1920, "height": 1080},
        {"index": 1, "width": 1280, "height": 720},
    ]})


def _capture_test(body, request):
    return _stub.Reply(200, raw=_next_frame(), content_type="image/png")


def _capture_start(body, request):
    with _lock:
        _state["capturing"] = True
    return _stub.Reply(200, {"ok": True})


def _capture_stop(body, request):
    with _lock:
        _state["capturing"] = False
    return _stub.Reply(200, {"ok": True})


def _actuator_test(body, request):
    backend = body.get("backend") if isinstance(body, dict) else None
    if backend == "hid_net":
        return _stub.Reply(200, {"ok": True, "message": "已连接 Pico W %s:%s" % (
            body.get("hid_host"), body.get("hid_port"))})
    if backend == "hid_serial":
        return _stub.Reply(200, {"ok": True})
    return _stub.Reply(200, {"ok": False, "error": "不支持的 HID 后端：%s" % backend})


# --- edge models -------------------------------------------------------------

def _edge_status(body, request):
    with _lock:
        ready = _state["models_ready"]
        enabled = _state["enabled"]
    issues = [] if ready else ["1.5B 文本模型未下载", "4B 视觉模型未下载"]
    return _stub.Reply(200, {"ok": ready, "gguf_ready": ready, "vision_ready": ready,
                             "gguf_runtime": True, "vision_runtime": True, "enabled": enabled,
                             "vision_optional": False, "issues": issues})


def _edge_download(body, request):
    with _lock:
        _state["download_step"] = 0
    return _stub.Reply(200, {"ok": True})


def _download_answer(step, script):
    if script == "idle" or step is None:
        return {"phase": "idle"}
    if script == "error" and step >= 2:
        return {"phase": "error", "error": "模型服务器拒绝连接"}
    if step < 4:
        done = _MODEL_BYTES * step // 4
        return {"phase": "downloading", "total": _MODEL_BYTES, "done": done,
                "percent": done * 100 // _MODEL_BYTES, "message": "正在下载 1.5B 文本模型"}
    if step == 4:
        return {"phase": "extracting", "total": _MODEL_BYTES, "done": _MODEL_BYTES, "percent": 100,
                "message": "正在解压"}
    return {"phase": "done", "total": _MODEL_BYTES, "done": _MODEL_BYTES, "percent": 100,
            "message": "下载完成"}


def _edge_download_status(body, request):
    script = os.environ.get("ZOVA_FAKE_EDGE_DOWNLOAD", "").strip() or "complete"
    with _lock:
        step = _state["download_step"]
        answer = _download_answer(step, script)
        if step is not None:
            _state["download_step"] = step + 1
        if answer["phase"] == "done":
            _state["models_ready"] = True
            _state["download_step"] = None
    return _stub.Reply(200, dict(answer, ok=True))


def _edge_enable(body, request):
    with _lock:
        if not _state["models_ready"]:
            return _stub.Reply(200, {"ok": False, "error": "模型尚未下载"})
        _state["enabled"] = True
    return _stub.Reply(200, {"ok": True})


ROUTES = {
    "GET /capture/preview": _preview,
    "POST /automation/hid-click": _hid,
    "POST /automation/hid-scroll": _hid,
    "POST /automation/hid-key": _hid,
    "GET /capture/status": _capture_status,
    "GET /capture/devices": _capture_devices,
    "POST /capture/test": _capture_test,
    "POST /capture/start": _capture_start,
    "POST /capture/stop": _capture_stop,
    "POST /actuator/test": _actuator_test,
    "GET /edge-models/status": _edge_status,
    "POST /edge-models/download": _edge_download,
    "GET /edge-models/download/status": _edge_download_status,
    "POST /edge-models/enable": _edge_enable,
}
