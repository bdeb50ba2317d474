"""The daemon's voice routes, as the companion's voice call uses them.

POST /voice/start        {background_listen} -> {"ok": true}
POST /voice/stop         -> {"ok": true}
POST /voice/stt/start    {language, continuous} -> {"ok": true}
POST /voice/stt/stop     -> {"ok": true, "text": the heard text}; the text is
                         "今天天气怎么样" unless the script's daemon section
                         names "heard" (an empty text stands for silence:
                         {"ok": false, "error": "NO_SPEECH"}).
POST /voice/utterance    {text, speak, image_paths?} -> the agent reply
                         {"ok", "reply": "好的，" + text, "task_id": "voice-{n}"};
                         shortly after answering, the daemon speaks the reply
                         through the companion: it pushes `voice.speak`
                         {text, final, interrupt, utterance_id, speak_id
                         "speak-{n}"} on the companion socket, whose
                         acknowledgement (`voice.speak.done`) the socket
                         server records.
GET  /voice/tts/status   -> {"active": false} (the stand-in never speaks itself)
POST /voice/tts/stop     -> {"ok": true}
"""

import threading

from zova_mcp import _stub
from zova_mcp.daemon_routes import companion_chat

DEFAULT_HEARD = "今天天气怎么样"
SPEAK_DELAY_S = 0.3

_lock = threading.Lock()
_next_turn = 0


def _ok(body, request):
    return _stub.Reply(200, {"ok": True})


def _stt_stop(body, request):
    heard = _stub.load_script("daemon").get("heard", DEFAULT_HEARD)
    if not isinstance(heard, str) or not heard.strip():
        return _stub.Reply(200, {"ok": False, "error": "NO_SPEECH", "message": ""})
    return _stub.Reply(200, {"ok": True, "text": heard})


def _speak_later(text, turn_id, speak_id):
    companion_chat._push({"type": "voice.speak", "text": text, "final": True, "interrupt": False,
                          "utterance_id": turn_id, "speak_id": speak_id})


def _utterance(body, request):
    global _next_turn
    text = body.get("text") if isinstance(body, dict) else None
    if not isinstance(text, str) or not text.strip():
        return _stub.Reply(400, {"ok": False, "error": "text required"})
    with _lock:
        _next_turn += 1
        turn = _next_turn
    turn_id = "voice-%d" % turn
    reply = "好的，" + text.strip()
    if body.get("speak") is True:
        timer = threading.Timer(SPEAK_DELAY_S, _speak_later, (reply, turn_id, "speak-%d" % turn))
        timer.daemon = True
        timer.start()
    return _stub.Reply(200, {"ok": True, "reply": reply, "steps": [], "task_id": turn_id})


def _tts_status(body, request):
    return _stub.Reply(200, {"active": False})


ROUTES = {
    "POST /voice/start": _ok,
    "POST /voice/stop": _ok,
    "POST /voice/stt/start": _ok,
    "POST /voice/stt/stop": _stt_stop,
    "POST /voice/utterance": _utterance,
    "GET /voice/tts/status": _tts_status,
    "POST /voice/tts/stop": _ok,
}
