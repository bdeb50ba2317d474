"""End-to-end tests of the workspace, upload and runtime-log commands from the
log viewer's page: a real folder set as the workspace, listed and read; a
pasted image stored in the uploads folder and shown through the local-file
scheme; a runtime log listed and tailed.

Each test is its own CTest test: `test_workspace.py --program BINARY <name>`.
"""

import base64
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ruzo_e2e  # noqa: E402
from ruzo_e2e import Harness, check, refused  # noqa: E402
from ruzo_e2e import answered as ok  # noqa: E402


def png(width, height):
    """A small RGB PNG, built with the standard library."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    rows = b"".join(b"\x00" + bytes([40, 120, 200]) * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


def make_workspace(root):
    ws = os.path.join(root, "项目 ws")
    files = {
        "src/main.ts": "export const answer = 42;\n",
        "src/util/strings.ts": "export {}\n",
        "README.md": "# 演示\n" + "长" * 2000,
        "b.txt": "b\n",
        ".env": "SECRET=1\n",
        "node_modules/dep/index.js": "",
    }
    for rel, content in files.items():
        path = os.path.join(ws, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)
    os.makedirs(os.path.join(ws, "Docs"))
    outside = os.path.join(root, "outside")
    os.makedirs(outside)
    os.symlink(outside, os.path.join(ws, "escape"))
    return ws


def open_log_viewer(h):
    s = h.launch()
    s.switch_to_label("entry")
    ok(s.invoke("show_log_viewer_window_cmd"), "show_log_viewer_window_cmd")
    s.switch_to_label("log-viewer")
    return s


def workspace_files_and_pasted_image_from_the_log_viewer(program, source_dir):
    h = Harness(program, "workspace", source_dir)
    ws = make_workspace(h.root)
    with h:
        s = open_log_viewer(h)

        info = ok(s.invoke("set_cursor_workspace", {"workspace": "  " + ws + " "}),
                  "set_cursor_workspace")
        check(info == {"workspace": ws, "label": "项目 ws"}, f"workspace info {info}")

        top = ok(s.invoke("list_workspace_dir_entries", {}), "list_workspace_dir_entries")
        check([(e["name"], e["rel"], e["is_dir"]) for e in top] == [
            ("Docs", "Docs", True), ("escape", "escape", True), ("src", "src", True),
            ("b.txt", "b.txt", False), ("README.md", "README.md", False),
        ], f"top folder {top}")
        src = ok(s.invoke("list_workspace_dir_entries", {"relPath": "/src"}), "list src")
        check([e["rel"] for e in src] == ["src/util", "src/main.ts"], f"src folder {src}")
        check(refused(s.invoke("list_workspace_dir_entries", {"relPath": "escape"}), "escape")
              == "路径超出工作区", "a link leading out was listed")

        main = ok(s.invoke("read_workspace_file_content", {"relPath": "src/main.ts"}), "read")
        check(main == {"path": os.path.realpath(os.path.join(ws, "src", "main.ts")),
                       "rel": "src/main.ts", "content": "export const answer = 42;\n",
                       "truncated": False}, f"read answer {main}")
        readme = ok(s.invoke("read_workspace_file_content",
                             {"relPath": "README.md", "maxChars": 1000}), "read README")
        check(readme["truncated"] and readme["content"].endswith("\n\n…（内容已截断）"),
              f"cut README {readme['content'][-30:]!r}")
        check(len(readme["content"].encode()) <= 1026, "the cut text is over its bound")

        mentions = ok(s.invoke("list_workspace_mention_files", {"query": "SRC/", "limit": 16}),
                      "mention list")
        check([m["rel"] for m in mentions] == ["src/main.ts", "src/util/strings.ts"],
              f"mentions {mentions}")

        # A pasted image: stored in the workspace's uploads folder, then shown
        # from there through the local-file scheme.
        data = base64.b64encode(png(7, 5)).decode()
        image = ok(s.invoke("import_companion_image_data", {"name": "粘贴.PNG", "data": data}),
                   "import_companion_image_data")
        uploads = os.path.join(ws, ".ruzo-vuzuz", "uploads")
        check(image["name"] == "粘贴.PNG", f"image name {image}")
        check(os.path.dirname(image["path"]) == uploads and image["path"].endswith(".png"),
              f"image path {image}")
        with open(image["path"], "rb") as f:
            check(f.read() == png(7, 5), "the stored image differs from the pasted one")
        size = s.execute_async(
            """
            const [path, done] = arguments;
            const img = document.createElement('img');
            img.onload = () => done([img.naturalWidth, img.naturalHeight]);
            img.onerror = () => done('error');
            img.src = window.__RUZO__.convertFileSrc(path);
            document.body.appendChild(img);
            """,
            image["path"],
        )
        check(size == [7, 5], f"the stored image loaded as {size}")
        check(refused(s.invoke("import_companion_image_data",
                               {"name": "a.png", "data": "data:image/png;base64," + data}),
                      "data URL") == "invalid base64 image data", "a data URL was accepted")


def runtime_logs_from_the_log_viewer(program, source_dir):
    h = Harness(program, "runtime-logs", source_dir)
    logs = os.path.join(h.home, ".ruzo-vuzuz", "logs")
    os.makedirs(logs, exist_ok=True)
    with open(os.path.join(logs, "e2e.log"), "w", newline="") as f:
        f.write("".join(f"第 {i} 行\r\n" for i in range(1, 451)))
    with open(os.path.join(logs, "notes.md"), "w") as f:
        f.write("not a log\n")
    with open(os.path.join(h.root, "secret.log"), "w") as f:
        f.write("secret\n")
    os.symlink(os.path.join(h.root, "secret.log"), os.path.join(logs, "z-link.txt"))
    with h:
        s = open_log_viewer(h)
        listed = ok(s.invoke("list_runtime_logs"), "list_runtime_logs")
        names = [e["name"] for e in listed]
        check("e2e.log" in names and "notes.md" not in names, f"runtime logs {names}")
        entry = next(e for e in listed if e["name"] == "e2e.log")
        check(entry["path"] == os.path.join(logs, "e2e.log"), f"entry {entry}")

        tail = ok(s.invoke("read_runtime_log", {"path": entry["path"], "tailLines": 100}),
                  "read_runtime_log")
        expected = "\n".join(f"第 {i} 行" for i in range(351, 451))
        check(tail == {"name": "e2e.log", "content": expected, "truncated": True},
              f"tail {tail['content'][:40]!r} truncated {tail['truncated']}")
        error = refused(s.invoke("read_runtime_log", {"path": os.path.join(logs, "z-link.txt")}),
                        "a link leading out")
        check(error == "只能读取 ~/.ruzo-vuzuz/logs 下的日志", f"link out answered {error!r}")


TESTS = {
    "workspace_files_and_pasted_image_from_the_log_viewer":
        workspace_files_and_pasted_image_from_the_log_viewer,
    "runtime_logs_from_the_log_viewer": runtime_logs_from_the_log_viewer,
}

if __name__ == "__main__":
    ruzo_e2e.main(TESTS)
