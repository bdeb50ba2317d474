"""Stand-in TTS proxy: `python3 -m zova_mcp.voice.tts_proxy`.

POST /tts {text, voice, rate, pitch} answers the whole speech of the text as
MP3, as the real proxy does: spoken by espeak-ng (Mandarin voice) and encoded
by ffmpeg at request time. Without those tools, or when they fail, it answers
503 with a JSON error. The program's pages call it from their own origin;
_stub answers their CORS requests.
"""

import shutil
import subprocess

from zova_mcp import _stub

SYNTH_TIMEOUT_S = 30


def _health(body, handler):
    return _stub.Reply(200, {"ok": True})


def synthesize_mp3(text):
    """MP3 bytes of `text`; raises RuntimeError when it cannot be made."""
    espeak = shutil.which("espeak-ng")
    ffmpeg = shutil.which("ffmpeg")
    if not espeak or not ffmpeg:
        raise RuntimeError("espeak-ng and ffmpeg are needed to speak")
    # The text goes in on standard input, never as an argument, so no text can
    # be taken for an option.
    wav = subprocess.run(
        [espeak, "-v", "cmn", "-s", "175", "--stdin", "--stdout"],
        input=text.encode("utf-8"), capture_output=True, timeout=SYNTH_TIMEOUT_S, check=False)
    if wav.returncode != 0 or not wav.stdout:
        raise RuntimeError("espeak-ng failed: " + wav.stderr.decode("utf-8", "replace").strip())
    mp3 = subprocess.run(
        [ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "wav", "-i", "pipe:0",
         "-codec:a", "libmp3lame", "-b:a", "64k", "-ar", "22050", "-f", "mp3", "pipe:1"],
        input=wav.stdout, capture_output=True, timeout=SYNTH_TIMEOUT_S, check=False)
    if mp3.returncode != 0 or not mp3.stdout:
        raise RuntimeError("ffmpeg failed: " + mp3.stderr.decode("utf-8", "replace").strip())
    return mp3.stdout


def _tts(body, handler):
    text = body.get("text") if isinstance(body, dict) else None
    if not isinstance(text, str) or not text.strip():
        return _stub.Reply(400, {"ok": False, "error": "text required"})
    try:
        audio = synthesize_mp3(text)
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        return _stub.Reply(503, {"ok": False, "error": str(e)})
    return _stub.Reply(200, raw=audio, content_type="audio/mpeg")


DEFAULT_ROUTES = {
    "GET /health": _health,
    "POST /tts": _tts,
}


def main():
    port = _stub.port_from_env("TTS_PROXY_PORT", 8896)
    _stub.serve("tts", port, DEFAULT_ROUTES)


if __name__ == "__main__":
    main()
