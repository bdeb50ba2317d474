"""End-to-end tests of what hostile frames and pages cannot do to the program.

Each test is its own CTest test: `test_hardening.py --program BINARY <name>`.
"""

import http.server
import os
import struct
import sys
import threading
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ruzo_e2e  # noqa: E402
from ruzo_e2e import Harness, HarnessError  # noqa: E402
from test_startup import OutsidePage  # noqa: E402


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def png_bytes(width, height):
    """A small valid PNG of one grey colour."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    rows = b"".join(b"\x00" + b"\x80" * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(rows))
        + chunk(b"IEND", b"")
    )


# Loads each address as an <img> and as a <script> and reports what happened.
PROBE = """
const [urls, done] = arguments;
function load(tag, url) {
  return new Promise((resolve) => {
    const el = document.createElement(tag);
    const timer = setTimeout(() => resolve('no answer'), 10000);
    el.onload = () => { clearTimeout(timer); resolve(tag === 'img' ? 'loaded ' + el.naturalWidth + 'x' + el.naturalHeight : 'loaded'); };
    el.onerror = () => { clearTimeout(timer); resolve('error'); };
    el.src = url;
    document.body.appendChild(el);
  });
}
Promise.all(urls.flatMap((u) => [load('img', u), load('script', u)])).then(done);
"""


def outside_frame_cannot_probe_local_files(program, source_dir):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), OutsidePage)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        with Harness(program, "localfiles", source_dir) as h:
            uploads = os.path.join(h.agent_home, "uploads")
            os.makedirs(uploads, exist_ok=True)
            present = os.path.join(uploads, "probe.png")
            with open(present, "wb") as f:
                f.write(png_bytes(7, 5))
            missing = os.path.join(uploads, "missing.png")

            s = h.launch()
            s.switch_to_label("entry")
            # Our own page reaches the file through the address it is given.
            own = s.execute_async(
                "const [p, done] = arguments;"
                + "const i = new Image(); i.onload = () => done(i.naturalWidth + 'x' + i.naturalHeight);"
                + "i.onerror = () => done('error'); i.src = window.__RUZO__.convertFileSrc(p);",
                present,
            )
            check(own == "7x5", f"our page could not show the file: {own!r}")
            key_url = s.execute("return window.__RUZO__.convertFileSrc(arguments[0]);", present)

            url = f"http://127.0.0.1:{server.server_address[1]}/outside.html"
            s.execute(
                """
                const f = document.createElement('iframe');
                f.id = 'outside-frame'; f.src = arguments[0];
                document.body.appendChild(f);
                """,
                url,
            )
            s.switch_to_frame(s.find("#outside-frame"))
            s.find("#outside")
            plain = [
                "ruzo-asset://localhost/" + present.replace("/", "%2F"),
                "ruzo-asset://localhost/" + missing.replace("/", "%2F"),
            ]
            results = s.execute_async(PROBE, plain)
            check(all(r == "error" for r in results), f"the outside frame loaded a local file: {results}")
            # The present and the missing file look the same from outside.
            check(results[0:2] == results[2:4], f"present and missing differ: {results}")
            # A guessed key does no better than none.
            guessed = key_url.replace(key_url.split("/")[3], "0" * 32)
            check(
                s.execute_async(PROBE, [guessed]) == ["error", "error"],
                "a guessed key was served",
            )
            s.switch_to_parent_frame()
            check(s.execute("return window.__RUZO__.label;") == "entry", "lost the entry page")
    finally:
        server.shutdown()
        server.server_close()


def window_geometry_out_of_range_is_refused(program, source_dir):
    with Harness(program, "geometry", source_dir) as h:
        s = h.launch()
        s.switch_to_label("entry")
        cases = [
            ("setSize", {"type": "Logical", "width": 520, "height": 1e10}, False),
            ("setSize", {"type": "Physical", "width": 40000, "height": 600}, False),
            ("setPosition", {"type": "Physical", "x": 0, "y": -1e9}, False),
            ("setPosition", {"type": "Logical", "x": 1e300, "y": 0}, False),
            ("setSize", {"type": "Logical", "width": 640, "height": 900}, True),
            ("setPosition", {"type": "Logical", "x": 40, "y": 30}, True),
        ]
        for op, value, accepted in cases:
            answer = s.execute_async(
                """
                const [op, value, done] = arguments;
                const name = op === 'setSize' ? 'window:set_size' : 'window:set_position';
                window.__RUZO__.invoke(name, value).then(() => done({ok: true}),
                                                          (e) => done({ok: false, error: String(e)}));
                """,
                op,
                value,
            )
            check(answer["ok"] == accepted, f"{op} {value}: {answer}")
            if not accepted:
                check("32767 device pixels" in answer["error"], f"{op} {value}: {answer}")
        size = s.execute_async(
            "const done = arguments[0]; window.__RUZO__.window.innerSize().then(done, (e) => done(String(e)));"
        )
        scale = s.execute_async(
            "const done = arguments[0]; window.__RUZO__.window.scaleFactor().then(done, (e) => done(String(e)));"
        )
        check(
            (round(size["width"] / scale), round(size["height"] / scale)) == (640, 900),
            f"the window is {size} at scale {scale}",
        )
        check(h.program_status() is None, "the program ended")


TESTS = {
    "outside_frame_cannot_probe_local_files": outside_frame_cannot_probe_local_files,
    "window_geometry_out_of_range_is_refused": window_geometry_out_of_range_is_refused,
}

if __name__ == "__main__":
    try:
        ruzo_e2e.main(TESTS)
    except (AssertionError, HarnessError) as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
