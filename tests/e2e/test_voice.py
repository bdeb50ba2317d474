"""End-to-end tests of the companion's voice: the service ports handed to the
pages, and a spoken turn from the talk button to the avatar speaking the
reply that the page fetched from the stand-in TTS proxy and played itself.

Each test is its own CTest test: `test_voice.py --program BINARY <name>`.
Set RUZO_E2E_SHOT_DIR to keep the screenshots the spoken turn takes.
"""

import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ruzo_e2e  # noqa: E402
from ruzo_e2e import Harness, wait_until  # noqa: E402
from test_companion import check, harness_with_socket, ok, recorded  # noqa: E402
from test_windows import setup_to_companion  # noqa: E402

HEARD = "今天天气怎么样"
REPLY = "好的，" + HEARD


def shoot(h, s, name):
    """A WebDriver screenshot of the current window, kept when asked for."""
    png = base64.b64decode(s._cmd("GET", "/screenshot"))
    folder = os.environ.get("RUZO_E2E_SHOT_DIR") or h.root
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name + ".png")
    with open(path, "wb") as f:
        f.write(png)
    return path


def hold(s, element):
    """Presses the pointer on `element`; answers the function that releases it."""
    mouse = {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}}
    s._cmd("POST", "/actions", {"actions": [dict(mouse, actions=[
        {"type": "pointerMove", "origin": {ruzo_e2e.ELEMENT_KEY: element}, "x": 0, "y": 0},
        {"type": "pointerDown", "button": 0},
    ])]})
    return lambda: s._cmd("POST", "/actions", {"actions": [dict(mouse, actions=[{"type": "pointerUp", "button": 0}])]})


# Watches the avatar's video and the page's Web Audio from inside the page.
PROBE = r"""
window.__voiceProbe = {clips: [], decoded: [], started: 0, ended: 0};
const probe = window.__voiceProbe;
const decode = AudioContext.prototype.decodeAudioData;
AudioContext.prototype.decodeAudioData = function (data, ...rest) {
  return decode.call(this, data, ...rest).then((buffer) => {
    probe.decoded.push(buffer.duration);
    return buffer;
  });
};
const start = AudioBufferSourceNode.prototype.start;
AudioBufferSourceNode.prototype.start = function (...args) {
  probe.started += 1;
  this.addEventListener('ended', () => { probe.ended += 1; });
  return start.apply(this, args);
};
setInterval(() => {
  const box = document.querySelector('[data-testid="video-avatar"]');
  const clip = box ? box.getAttribute('data-clip') : null;
  if (clip && probe.clips[probe.clips.length - 1] !== clip) probe.clips.push(clip);
}, 20);
return true;
"""

# The avatar's current frame: where the video stands and the alpha of its
# corner and of the character's middle, read through a canvas.
FRAME = r"""
const video = document.querySelector('[data-testid="avatar-video"]');
if (!video || video.readyState < 2) return null;
const canvas = document.createElement('canvas');
canvas.width = video.videoWidth;
canvas.height = video.videoHeight;
const ctx = canvas.getContext('2d');
ctx.drawImage(video, 0, 0);
const alpha = (x, y) => ctx.getImageData(x, y, 1, 1).data[3];
return {
  clip: document.querySelector('[data-testid="video-avatar"]').getAttribute('data-clip'),
  time: video.currentTime, paused: video.paused, width: video.videoWidth, height: video.videoHeight,
  corner: alpha(8, 8), middle: alpha(Math.floor(video.videoWidth / 2), Math.floor(video.videoHeight / 2)),
};
"""


def pages_get_the_service_ports(program, source_dir):
    with Harness(program, "voice-ports", source_dir) as h:
        s = h.launch()
        s.switch_to_label("entry")
        services = s.execute("""
            const api = window.__RUZO__;
            let replaced = true;
            try { api.services.daemon = 1; } catch (e) { }
            replaced = api.services.daemon === 1;
            return {services: api.services, frozen: Object.isFrozen(api.services), replaced};
        """)
        expected = {"daemon": h.ports["ZOVA_AGENT_DAEMON_PORT"], "tts": h.ports["TTS_PROXY_PORT"]}
        check(services["services"] == expected, f"services {services}, expected {expected}")
        check(services["frozen"] and not services["replaced"], f"the ports can be changed: {services}")


def spoken_turn_plays_and_acknowledges(program, source_dir):
    h = harness_with_socket(program, "voice-turn", source_dir)
    record = os.path.join(h.root, "record.jsonl")
    h.extra_env["ZOVA_FAKE_RECORD"] = record
    # The page's console goes to the driver's log when asked for.
    if os.environ.get("RUZO_E2E_CONSOLE") == "1":
        h.extra_env["RUZO_WEBVIEW_CONSOLE"] = "1"
    with h:
        s = h.launch()
        setup_to_companion(h, s)
        wait_until(lambda: ok(s.invoke("companion_socket_status"), "companion_socket_status") is True,
                   90, "the companion socket session")
        check(s.execute(PROBE) is True, "probe not installed")

        # The idle clip plays on a transparent ground.
        idle = wait_until(lambda: s.execute(FRAME), 30, "the idle clip")
        check(idle["clip"] == "/avatar/video/idle.webm", f"idle frame {idle}")
        check((idle["width"], idle["height"]) == (976, 1280), f"clip size {idle}")
        check(idle["corner"] == 0 and idle["middle"] == 255, f"the clip has no alpha: {idle}")
        shoot(h, s, "voice-idle")

        # The call starts with the greeting, spoken through the TTS proxy.
        s.click(s.find('[data-testid="phone-button"]'))
        talk = s.find('[data-testid="push-to-talk"]', timeout=60)
        wait_until(lambda: "/avatar/video/hello-vp9.webm" in s.execute("return window.__voiceProbe.clips;"),
                   60, "the greeting clip")
        wait_until(lambda: s.execute("return arguments[0].disabled === false && window.__voiceProbe.ended >= 1;",
                                     {ruzo_e2e.ELEMENT_KEY: talk}),
                   60, "the greeting to end and the talk button to be enabled")
        shoot(h, s, "voice-in-call")

        # Hold the talk button, speak, release.
        release = hold(s, talk)
        wait_until(lambda: s.execute("return arguments[0].classList.contains('active');", {ruzo_e2e.ELEMENT_KEY: talk}),
                   10, "the talk button to be held")
        shoot(h, s, "voice-holding")
        release()

        # The reply: pushed by the daemon, fetched and played by the page.
        def speaking_frame():
            frame = s.execute(FRAME)
            return frame if frame and frame["clip"] == "/avatar/video/speak-vp9.webm" else None

        first = wait_until(speaking_frame, 60, "the speak clip")
        shoot(h, s, "voice-speaking")
        later = wait_until(lambda: (lambda f: f if f and f["time"] != first["time"] else None)(speaking_frame()),
                           10, "the speak clip to advance")
        check(not later["paused"] and later["corner"] == 0, f"speak frame {later}")

        def acknowledged():
            lines = [json.loads(e["line"]) for e in recorded(record) if e.get("event") == "socket"]
            return [l for l in lines if l.get("type") == "voice.speak.done"]

        done = wait_until(acknowledged, 60, "the acknowledgement")
        check(done == [{"type": "voice.speak.done", "speak_id": "speak-1"}], f"acknowledgements {done}")
        back = wait_until(lambda: (lambda f: f if f and f["clip"] == "/avatar/video/idle.webm" else None)(s.execute(FRAME)),
                          30, "the idle clip after speaking")
        check(back["corner"] == 0, f"idle frame {back}")

        probe = s.execute("return window.__voiceProbe;")
        check(probe["started"] == 2 and probe["ended"] == 2, f"playbacks {probe}")
        check(len(probe["decoded"]) == 2 and min(probe["decoded"]) > 1.0, f"decoded audio {probe}")
        check(probe["clips"][-2:] == ["/avatar/video/speak-vp9.webm", "/avatar/video/idle.webm"], f"clips {probe}")

        requests = [e for e in recorded(record) if e.get("event") == "request"]
        by_path = lambda service, path: [e for e in requests if e["service"] == service and e["path"] == path]
        texts = [e["body"]["text"] for e in by_path("tts", "/tts")]
        # Each text went to the proxy once: the page played it, the shell's fall-back was never needed.
        check(texts == ["你好，我是Zavad，有什么可以帮你的吗？", REPLY], f"TTS requests {texts}")
        check(by_path("tts", "/tts")[1]["body"] == {"text": REPLY, "voice": "zh-CN-XiaoxiaoNeural",
                                                   "rate": "+10%", "pitch": "+2Hz"}, "TTS body")
        check([e["body"] for e in by_path("daemon", "/voice/utterance")] == [{"text": HEARD, "speak": True}],
              "utterance requests")
        check(len(by_path("daemon", "/voice/stt/start")) == 1, "stt starts")
        check(by_path("daemon", "/voice/start")[0]["body"] == {"background_listen": False}, "voice start body")
        pill = s.execute("const p = document.querySelector('.companion-status-pill'); return p ? p.textContent : null;")
        check(pill is None or "播报" not in pill, f"still speaking: {pill}")


TESTS = {
    "pages_get_the_service_ports": pages_get_the_service_ports,
    "spoken_turn_plays_and_acknowledges": spoken_turn_plays_and_acknowledges,
}

if __name__ == "__main__":
    ruzo_e2e.main(TESTS)
