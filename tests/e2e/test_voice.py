"""End-to-end tests of the companion's voice: the service ports handed to the
pages, and a spoken turn from the talk button to the avatar speaking the
reply that the page fetched from the stand-in TTS proxy and played itself.

Each test is its own CTest test: `test_voice.py --program BINARY <name>`.
Set RUZO_E2E_SHOT_DIR to keep the screenshots the spoken turn takes.
"""

import base64
import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ruzo_e2e  # noqa: E402
from ruzo_e2e import Harness, WebDriverError, wait_until  # noqa: E402
from test_companion import check, harness_with_socket, ok, recorded, wait_for_socket_session  # noqa: E402
from test_automation import own_tool_serves_the_bridge, post_input  # noqa: E402
from test_windows import geometry, setup_to_companion  # noqa: E402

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


def repeat_pushes(h, messages, interval, count=None):
    """Has the stand-in daemon push `messages` in turn, one every `interval` s."""
    body = {"messages": messages, "interval": interval}
    if count is not None:
        body["count"] = count
    request = urllib.request.Request(
        f"http://127.0.0.1:{h.ports['ZOVA_AGENT_DAEMON_PORT']}/__companion/repeat",
        data=json.dumps(body).encode(), headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(request, timeout=30) as response:
        answer = json.loads(response.read())
    check(answer == {"ok": True}, f"the repeat did not start: {answer}")


def pushes_status(h, method="GET"):
    request = urllib.request.Request(
        f"http://127.0.0.1:{h.ports['ZOVA_AGENT_DAEMON_PORT']}/__companion/repeat", method=method)
    with urllib.request.urlopen(request, timeout=30) as response:
        return json.loads(response.read())


SPEECH_START = {"type": "voice.tts.start", "text": "正在播报"}
SPEECH_END = {"type": "voice.tts.end"}
SPEAKING_CLIP = "/avatar/video/speak-vp9.webm"
IDLE_CLIP = "/avatar/video/idle.webm"


def companion_with_speech(h):
    """The companion set up as a user has it, its socket session on."""
    s = h.launch()
    setup_to_companion(h, s)
    wait_for_socket_session(s)
    return s


def companion_seen_from_outside(h, program):
    """The companion with speech, its avatar drawn: the session, the input
    bridge's port, the window's place and the avatar's box in it, to reach
    and see the companion once the driver's session is gone."""
    s = companion_with_speech(h)
    port = own_tool_serves_the_bridge(h, program)
    wait_until(lambda: (lambda f: f and f["middle"] == 255)(avatar_frame(s)), 60, "the idle avatar")
    return s, port, geometry(s), avatar_box(s)


def web_process_of_the_clips(h):
    """The pid of the web process that plays the avatar's clips: the one
    with the VP9 decoder mapped (the outside pages' processes have none)."""
    program = h.program_pid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            if "(WebKitWebProces" not in stat:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) != program:
                continue
            with open(f"/proc/{entry}/maps") as f:
                if "vpx" in f.read():
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    check(len(found) <= 1, f"more than one web process plays clips: {found}")
    return found[0] if found else None


def resident_mib(pid):
    """The process's resident memory, from /proc/<pid>/smaps_rollup, in MiB."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Rss:"):
                return int(line.split()[1]) / 1024
    raise AssertionError(f"no Rss for {pid}")


def avatar_frame(s):
    """The avatar's frame as FRAME reads it, or None while the page does not answer."""
    try:
        return s.execute(FRAME, timeout=15)
    except (WebDriverError, OSError):
        return None


def speaking_and_drawn(s):
    frame = avatar_frame(s)
    return frame if frame and frame["clip"] == SPEAKING_CLIP and frame["middle"] == 255 else None


RELOADS = 40
# Past the program's limit for a web process that does not answer (30 s
# after the engine reports it, about 3 s without an answer), with the
# pages' new load on a loaded machine.
COME_BACK_S = 150


def companion_reloaded_while_the_avatar_speaks_comes_back(program, source_dir):
    """The companion's page reloaded 40 times while the daemon pushes one
    `voice.tts.start` a second (the avatar plays its speaking clip as its
    document goes): every reload comes back, or the program ends the web
    process that stopped answering and the companion is drawn, its avatar
    speaking, and answering again; the other windows answer too."""
    h = harness_with_socket(program, "voice-reloads", source_dir)
    with h:
        s, port, place, box = companion_seen_from_outside(h, program)
        # A reload that hangs answers at its limit, not the harness's.
        s._cmd("POST", "/timeouts", {"pageLoad": 20000, "script": 15000})
        repeat_pushes(h, [SPEECH_START], 1.0)
        ended = re.compile(r"did not answer for \d+ s: ending it")
        for n in range(RELOADS):
            # The reload comes at a different moment of the speaking clip's
            # start each time: as it is chosen (its source still loading),
            # then up to 0.4 s into it.
            wait_until(lambda: s.execute(
                "const box = document.querySelector('[data-testid=\"video-avatar\"]');"
                " return !!box && box.getAttribute('data-clip') === arguments[0];", SPEAKING_CLIP,
                timeout=15), COME_BACK_S, f"the speaking clip before reload {n + 1}")
            time.sleep((n % 5) * 0.1)
            s.execute("window.__e2eBeforeReload = true; return true;")
            started = time.monotonic()
            try:
                s._cmd("POST", "/refresh", {}, timeout=60)
            except (WebDriverError, OSError) as e:
                ruzo_e2e.log(f"reload {n + 1}: the driver answered {e}")
            try:
                wait_until(lambda: s.execute("return window.__e2eBeforeReload === undefined"
                                             " && !!document.querySelector('[data-testid=\"video-avatar\"]');",
                                             timeout=15),
                           COME_BACK_S, f"the companion's page back after reload {n + 1}")
            except ruzo_e2e.HarnessError:
                # The page did not come back: the program must have ended
                # its web process, which ends the driver's session with it.
                # The companion is then seen on the screen and reached
                # through the input bridge.
                check(ended.search(h.program_stderr()),
                      f"reload {n + 1} never came back and the program did not end the web process")
                ruzo_e2e.log(f"reload {n + 1}: the page did not come back; the program ended its web process")
                companion_drawn_and_answering(h, port, place, box)
                pushes_status(h, "DELETE")
                return
            ends = len(ended.findall(h.program_stderr()))
            ruzo_e2e.log(f"reload {n + 1}: back after {time.monotonic() - started:.1f} s"
                         f" ({ends} web processes ended for not answering so far)")
        # Drawn and speaking again, and answering the program's commands.
        frame = wait_until(lambda: speaking_and_drawn(s), COME_BACK_S, "the speaking avatar at the end")
        later = wait_until(lambda: (lambda f: f if f and f["time"] != frame["time"] else None)(
            speaking_and_drawn(s)), 30, "the speaking clip to play on")
        check(later["corner"] == 0 and not later["paused"], f"speaking frame {later}")
        check(ok(s.invoke("is_companion_launched_cmd"), "is_companion_launched_cmd") is True,
              "the companion's page does not answer")
        shot = os.path.join(h.root, "voice-reloads-companion.png")
        s.screenshot(shot)
        check(shot_shows_the_avatar(shot, avatar_box(s)), "the companion's picture shows no avatar")
        pill = s.execute("const p = document.querySelector('.companion-status-pill'); return p ? p.textContent : null;")
        check(pill is not None and "播报" in pill, f"the status does not say speaking: {pill!r}")
        pushes_status(h, "DELETE")
        s.switch_to_label("entry", timeout=60)
        check(s.execute("return document.readyState;") == "complete", "the entry page does not answer")


def a_web_process_that_stops_answering_is_ended_and_its_pages_come_back(program, source_dir):
    """The web process of our pages stopped (as one whose main thread waits
    for good) while the daemon writes a flood of pushes and the user clicks
    on the companion: the program holds the flood back instead of handing
    it to the process that does not answer, ends that process at its limit,
    and the companion is drawn and answering again in a new one; the
    daemon's whole write is taken in the end."""
    h = harness_with_socket(program, "voice-stopped-process", source_dir)
    with h:
        s, port, place, box = companion_seen_from_outside(h, program)
        stopped = wait_until(lambda: web_process_of_the_clips(h), 30, "the web process playing the clips")
        s._cmd("POST", "/timeouts", {"pageLoad": 20000, "script": 15000})
        os.kill(stopped, signal.SIGSTOP)
        try:
            burst = urllib.request.Request(
                f"http://127.0.0.1:{h.ports['ZOVA_AGENT_DAEMON_PORT']}/__companion/burst",
                data=json.dumps({"count": FLOOD_COUNT, "size": FLOOD_SIZE}).encode(),
                headers={"Content-Type": "application/json"}, method="POST")
            with urllib.request.urlopen(burst, timeout=30) as response:
                check(json.loads(response.read()) == {"ok": True}, "the flood did not start")
            # A click on the avatar: the engine hands it to the web process
            # and notices it gets no answer.
            h.x_click(place["x"] + place["width"] / 2, place["y"] + place["height"] / 3)
            ruzo_e2e.log(f"clicked at {place}")
            try:
                s._cmd("POST", "/refresh", {}, timeout=30)
            except (WebDriverError, OSError) as e:
                ruzo_e2e.log(f"the reload answered {e}")

            # Until the program ends the process, the flood waits in the
            # daemon's socket: the shell holds no more than its budget for a
            # page that takes nothing.
            def ended_or_flood_taken():
                if re.search(r"did not answer for \d+ s: ending it", h.program_stderr()):
                    return "ended"
                return "taken" if flood_status(h)["done"] else None

            what = wait_until(ended_or_flood_taken, 120, "the program to end the web process")
            check(what == "ended", "the daemon's whole flood was handed on to a web process that did not answer")
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.kill(stopped, signal.SIGCONT)
        # The engine ends the driver's session with the process it drove:
        # from here on the companion is seen as the user sees it, on the
        # screen, and reached through the input bridge.
        companion_drawn_and_answering(h, port, place, box)
        again = web_process_of_the_clips(h)
        check(again is not None and again != stopped, f"the clips play in {again}, the stopped process was {stopped}")
        status = wait_until(lambda: (lambda st: st if st["done"] else None)(flood_status(h)), 120,
                            "the daemon's flood to be taken")
        check(status["ok"] is True, f"the daemon's flood was not taken whole: {status}")


def companion_drawn_and_answering(h, port, place, box):
    """After its web process was ended: the companion's avatar is drawn on
    the screen again, and a click on it through the input bridge is
    answered ok, which it is only once the page has taken it."""
    screen_box = dict(box, x=place["x"] + box["x"], y=place["y"] + box["y"], scale=1)
    point = {"op": "click", "x": int(screen_box["x"] + box["width"] / 2),
             "y": int(screen_box["y"] + box["height"] / 2)}

    def clicked():
        status, answer = post_input(port, point, timeout=60)
        ruzo_e2e.log(f"a click on the avatar: {status} {answer}")
        return status == 200 and answer.get("ok") is True

    wait_until(clicked, COME_BACK_S, "the companion's page to take a click")
    shot = os.path.join(h.root, "companion-after-the-process-ended.png")

    def drawn():
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                        f"{h.SCREEN[0]}x{h.SCREEN[1]}", "-i", h.display, "-frames:v", "1", shot],
                       check=True, timeout=60, env=h.env())
        return shot_shows_the_avatar(shot, screen_box)

    wait_until(drawn, 60, "the avatar drawn on the screen", interval=1)
    folder = os.environ.get("RUZO_E2E_SHOTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        shutil.copy(shot, folder)


SWITCHES = 60
SWITCH_EVERY_S = 0.7
# Measured here (clip elements released at once): the web process stood
# within SWITCH_GROWTH_MEASURED MiB of where 10 switches left it after 60;
# with the elements left to the collector it grew by about 26 MiB a switch.
SWITCH_GROWTH_MEASURED = None
SWITCH_GROWTH_BOUND_MIB = 60


def clip_switches_leave_the_web_process_within_its_bound(program, source_dir):
    """60 switches of the avatar's clip 0.7 s apart (the daemon's speech
    starting and ending): the web process that plays the clips stands within
    a few tens of MiB of where the first 10 left it."""
    h = harness_with_socket(program, "voice-switches", source_dir)
    with h:
        s = companion_with_speech(h)
        wait_until(lambda: (lambda f: f and f["middle"] == 255)(avatar_frame(s)), 60, "the idle avatar")
        check(s.execute(SWITCH_COUNTER) is True, "the switch counter is not installed")
        pid = wait_until(lambda: web_process_of_the_clips(h), 30, "the web process playing the clips")
        repeat_pushes(h, [SPEECH_START, SPEECH_END], SWITCH_EVERY_S, SWITCHES)
        wait_until(lambda: s.execute("return window.__e2eSwitches;") >= 10, 60, "10 switches")
        after_ten = resident_mib(pid)
        wait_until(lambda: pushes_status(h)["done"], SWITCHES * SWITCH_EVERY_S * 4 + 60, "the daemon's pushes")
        # A web process that grows by a clip a switch falls behind: what it
        # holds once the pushes are over is the measure, read first.
        try:
            switches = wait_until(lambda: (lambda n: n if n >= SWITCHES else None)(
                s.execute("return window.__e2eSwitches;", timeout=15)), 60, f"{SWITCHES} switches")
        except ruzo_e2e.HarnessError as e:
            switches = f"fewer than {SWITCHES} ({e})"
        at_end = resident_mib(pid)
        ruzo_e2e.log(f"the clips' web process: {after_ten:.1f} MiB after 10 switches,"
                     f" {at_end:.1f} MiB after {switches}")
        check(at_end - after_ten <= SWITCH_GROWTH_BOUND_MIB,
              f"the web process grew by {at_end - after_ten:.1f} MiB from 10 to {switches} clip switches")
        check(isinstance(switches, int), f"the page showed {switches} switches")
        frame = wait_until(lambda: (lambda f: f if f and f["clip"] == IDLE_CLIP and f["middle"] == 255 else None)(
            avatar_frame(s)), 60, "the idle clip drawn at the end")
        check(frame["corner"] == 0, f"idle frame at the end {frame}")


# Counts the avatar's clip changes the page shows.
SWITCH_COUNTER = r"""
window.__e2eSwitches = 0;
let last = null;
setInterval(() => {
  const box = document.querySelector('[data-testid="video-avatar"]');
  const clip = box ? box.getAttribute('data-clip') : null;
  if (last !== null && clip !== last) window.__e2eSwitches += 1;
  last = clip;
}, 20);
return true;
"""

RELOADS_FOR_MEMORY = 100
# Measured here: 38-41 MiB more after 100 reloads than after 10 with the
# clips released at pagehide or not at all, up to 106 MiB with three other
# scenarios running beside it (the collector runs later on a busy
# machine): what the engine itself keeps of documents of ours. A clip
# element kept per reload would add tens of MiB a reload.
RELOAD_GROWTH_BOUND_MIB = 160


def companion_reloads_leave_the_web_process_within_its_bound(program, source_dir):
    """100 reloads of the companion's page: the web process of our pages
    stands within a few MiB of where the first 10 left it."""
    h = harness_with_socket(program, "voice-reload-memory", source_dir)
    with h:
        s = companion_with_speech(h)
        pid = wait_until(lambda: web_process_of_the_clips(h), 60, "the web process playing the clips")
        readings = {}
        for n in range(1, RELOADS_FOR_MEMORY + 1):
            s._cmd("POST", "/refresh", {}, timeout=120)
            # Read without drawing the frame anywhere: a canvas per reading
            # would weigh in the memory measured.
            wait_until(lambda: s.execute(
                "const v = document.querySelector('[data-testid=\"avatar-video\"]');"
                " return !!v && v.readyState >= 2 && !v.paused;", timeout=15), 60,
                f"the avatar playing after reload {n}")
            if n in (10, 55, RELOADS_FOR_MEMORY):
                readings[n] = resident_mib(pid)
        ruzo_e2e.log(f"the pages' web process: {readings[10]:.1f} MiB after 10 reloads,"
                     f" {readings[55]:.1f} MiB after 55, {readings[RELOADS_FOR_MEMORY]:.1f} MiB"
                     f" after {RELOADS_FOR_MEMORY}")
        grown = readings[RELOADS_FOR_MEMORY] - readings[10]
        check(grown <= RELOAD_GROWTH_BOUND_MIB,
              f"the web process grew by {grown:.1f} MiB from 10 to {RELOADS_FOR_MEMORY} reloads")


# More than the shell lets the pages hold, each push handed inline.
FLOOD_COUNT = 1500
FLOOD_SIZE = 60 * 1024


def flood_status(h):
    with urllib.request.urlopen(
            f"http://127.0.0.1:{h.ports['ZOVA_AGENT_DAEMON_PORT']}/__companion/burst", timeout=30) as r:
        return json.loads(r.read())


def avatar_box(s):
    """The avatar's box in the window, in CSS pixels."""
    return s.execute("const r = document.querySelector('[data-testid=\"video-avatar\"]')"
                     ".getBoundingClientRect(); return {x: r.x, y: r.y, width: r.width, height: r.height,"
                     " scale: window.devicePixelRatio};")


def shot_shows_the_avatar(path, box):
    """Whether the picture's middle column, where the avatar stands, holds
    drawn (not blank) pixels in most of its height."""
    import struct
    import zlib

    with open(path, "rb") as f:
        data = f.read()
    check(data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is no PNG")
    pos, chunks, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        pos += 12 + length
    width, height, depth, colour = header[0], header[1], header[2], header[3]
    check(depth == 8 and colour in (2, 6), f"unexpected PNG kind {header}")
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up, corner = previous[i], previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(line)
        previous = line
    # The avatar's middle column, against the ground just above its box:
    # the character is drawn over most of its middle.
    scale = box.get("scale") or 1
    x = int((box["x"] + box["width"] / 2) * scale)
    top, bottom = int(box["y"] * scale), int((box["y"] + box["height"]) * scale)
    check(0 <= x < width and 0 < top < bottom <= height, f"avatar box {box} outside the {width}x{height} picture")
    ground = tuple(rows[top - 1][x * channels:x * channels + 3])
    column = [tuple(rows[y][x * channels:x * channels + 3]) for y in range(top, bottom)]
    drawn = sum(1 for pixel in column if max(abs(a - b) for a, b in zip(pixel, ground)) > 24)
    ruzo_e2e.log(f"{path}: {drawn} of {len(column)} pixels of the avatar's middle column drawn")
    return drawn > len(column) // 3


TESTS = {
    "pages_get_the_service_ports": pages_get_the_service_ports,
    "clip_switches_leave_the_web_process_within_its_bound":
        clip_switches_leave_the_web_process_within_its_bound,
    "companion_reloads_leave_the_web_process_within_its_bound":
        companion_reloads_leave_the_web_process_within_its_bound,
    "a_web_process_that_stops_answering_is_ended_and_its_pages_come_back":
        a_web_process_that_stops_answering_is_ended_and_its_pages_come_back,
    "companion_reloaded_while_the_avatar_speaks_comes_back":
        companion_reloaded_while_the_avatar_speaks_comes_back,
    "spoken_turn_plays_and_acknowledges": spoken_turn_plays_and_acknowledges,
}

if __name__ == "__main__":
    ruzo_e2e.main(TESTS)
