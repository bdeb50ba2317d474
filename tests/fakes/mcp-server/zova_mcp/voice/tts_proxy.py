"""Stand-in TTS proxy: `python3 -m zova_mcp.voice.tts_proxy`."""

import struct

from zova_mcp import _stub


def _silence_wav(samples=800, rate=8000):
    data = b"\x00\x00" * samples
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", len(data))
    return header + data


def _health(body, handler):
    return _stub.Reply(200, {"ok": True})


def _tts(body, handler):
    if not isinstance(body, dict) or not str(body.get("text", "")).strip():
        return _stub.Reply(400, {"ok": False, "error": "text required"})
    return _stub.Reply(200, raw=_silence_wav(), content_type="audio/wav")


DEFAULT_ROUTES = {
    "GET /health": _health,
    "POST /tts": _tts,
}


def main():
    port = _stub.port_from_env("TTS_PROXY_PORT", 8896)
    _stub.serve("tts", port, DEFAULT_ROUTES)


if __name__ == "__main__":
    main()
