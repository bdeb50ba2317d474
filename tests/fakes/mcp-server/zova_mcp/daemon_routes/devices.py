"""Routes of the dual-machine mode, the edge models and the HID actions the
capture-preview page sends: a small, stateful stand-in of the daemon's
devices so the settings screens and the preview have something to show.

ZOVA_FAKE_CAPTURE_TEST (POST /capture/test)
    frame (default) status 200, a small PNG frame
    empty           status 200, no body
    no-device       status 500, text "no device"
    gbk             status 500, "设备忙" encoded in GBK, charset=gbk

A `routes` entry of ZOVA_FAKE_SCRIPT still overrides any route.
"""

import os
import struct
import threading
import zlib

from zova_mcp import _stub

_lock = threading.Lock()
_state = {
    "running": False,
    "capture": None,
    "download_progress": 0,
    "downloading": False,
    "enabled": False,
    "hid_actions": [],
}

_DEVICES = [
    {"index": 0, "name": "USB3.0 Capture (stand-in)", "width": 1920, "height": 1080},
    {"index": 1, "name": "HDMI Grabber (stand-in)", "width": 1280, "height": 720},
]


def _png(width, height, band=None):
    """A small gradient frame, so a preview shows something recognisable; a
    bright band at column `band` makes successive preview frames differ."""
    rows = []
    for y in range(height):
        row = bytearray([0])
        for x in range(width):
            if band is not None and band <= x < band + 12:
                row += bytes([255, 255, 255])
            else:
                row += bytes([(x * 255) // max(width - 1, 1), (y * 255) // max(height - 1, 1), 160])
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))


_frame = []
_MODEL_BYTES = 48 * 1024 * 1024


def _frame_bytes():
    # Built on first use: the stand-in starts quickly and most runs never ask.
    with _lock:
        if not _frame:
            _frame.append(_png(320, 180))
        return _frame[0]


def _capture_status(body, request):
    with _lock:
        return _stub.Reply(200, {"ok": True, "running": _state["running"],
                                 "backend": "capture_card" if _state["running"] else "screen",
                                 "capture": _state["capture"]})


def _capture_devices(body, request):
    return _stub.Reply(200, {"ok": True, "devices": _DEVICES})


def _capture_start(body, request):
    with _lock:
        _state["running"] = True
        _state["capture"] = body if isinstance(body, dict) else None
    return _stub.Reply(200, {"ok": True, "running": True})


def _capture_stop(body, request):
    with _lock:
        _state["running"] = False
    return _stub.Reply(200, {"ok": True, "running": False})


def _capture_test(body, request):
    case = os.environ.get("ZOVA_FAKE_CAPTURE_TEST", "").strip() or "frame"
    if case == "empty":
        return _stub.Reply(200, raw=b"", content_type="image/png")
    if case == "no-device":
        return _stub.Reply(500, raw=b"no device", content_type="text/plain")
    if case == "gbk":
        return _stub.Reply(500, raw="设备忙".encode("gbk"), content_type="text/plain; charset=gbk")
    return _stub.Reply(200, raw=_frame_bytes(), content_type="image/png")


_PREVIEW_FRAMES = 16
_preview_frames = []


def _capture_preview(body, request):
    # A band moves across from frame to frame, as a live screen would change.
    with _lock:
        if not _preview_frames:
            _preview_frames.extend(_png(320, 180, band=n * 20) for n in range(_PREVIEW_FRAMES))
        _state["preview_count"] = _state.get("preview_count", 0) + 1
        frame = _preview_frames[_state["preview_count"] % _PREVIEW_FRAMES]
    return _stub.Reply(200, raw=frame, content_type="image/png")


def _actuator_test(body, request):
    backend = body.get("backend") if isinstance(body, dict) else None
    if backend not in ("hid_net", "hid_serial"):
        return _stub.Reply(200, {"ok": False, "error": "unknown backend: %s" % backend})
    return _stub.Reply(200, {"ok": True, "backend": backend})


def _edge_status(body, request):
    # The fields the settings card reads: both models present once the
    # stand-in download has finished, their runtimes always available.
    with _lock:
        ready = _state["download_progress"] >= 100
        issues = [] if ready else ["1.5B 文本模型未下载", "4B 视觉模型未下载"]
        return _stub.Reply(200, {"ok": True, "gguf_ready": ready, "vision_ready": ready,
                                 "gguf_runtime": True, "vision_runtime": True,
                                 "enabled": _state["enabled"], "vision_optional": False,
                                 "issues": issues})


def _edge_download(body, request):
    with _lock:
        _state["downloading"] = True
        _state["download_progress"] = 0
    return _stub.Reply(200, {"ok": True, "started": True})


def _edge_download_status(body, request):
    # Each question moves the stand-in download along by a quarter.
    with _lock:
        if _state["downloading"]:
            _state["download_progress"] = min(100, _state["download_progress"] + 25)
            _state["downloading"] = _state["download_progress"] < 100
        progress = _state["download_progress"]
        if _state["downloading"]:
            phase = "downloading"
        elif progress >= 100:
            phase = "done"
        else:
            phase = "idle"
        done = _MODEL_BYTES * progress // 100
        return _stub.Reply(200, {"ok": True, "downloading": _state["downloading"],
                                 "progress": progress, "phase": phase, "total": _MODEL_BYTES,
                                 "done": done, "percent": progress})


def _edge_enable(body, request):
    with _lock:
        if _state["download_progress"] < 100:
            return _stub.Reply(200, {"ok": False, "error": "models not downloaded"})
        _state["enabled"] = True
    return _stub.Reply(200, {"ok": True, "enabled": True})


def _hid_action(kind):
    def handler(body, request):
        with _lock:
            _state["hid_actions"].append({"kind": kind, "body": body})
        return _stub.Reply(200, {"ok": True})
    return handler


ROUTES = {
    "GET /capture/status": _capture_status,
    "GET /capture/devices": _capture_devices,
    "POST /capture/start": _capture_start,
    "POST /capture/stop": _capture_stop,
    "POST /capture/test": _capture_test,
    "GET /capture/preview": _capture_preview,
    "POST /actuator/test": _actuator_test,
    "GET /edge-models/status": _edge_status,
    "GET /edge-models/download/status": _edge_download_status,
    "POST /edge-models/download": _edge_download,
    "POST /edge-models/enable": _edge_enable,
    "POST /automation/hid-click": _hid_action("click"),
    "POST /automation/hid-scroll": _hid_action("scroll"),
    "POST /automation/hid-key": _hid_action("key"),
}
