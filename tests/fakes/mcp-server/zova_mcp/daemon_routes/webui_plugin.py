"""Routes of the WebUI plug-ins: registration, open-window requests, the
plug-in repository's list and plug-in generation.

Open-window requests are queued by the test itself with the stand-in's own
route `POST /webui-plugin/open-window/request` (body: one item or a list of
items, passed on exactly as given); `GET /webui-plugin/open-window/poll`
answers {"items": [...]} with what is queued and empties the queue, waiting up
to one second for a request when none is queued.

ZOVA_FAKE_WEBUI_REPO (GET /webui-plugin/repo/list)
    list (default)  {"plugins": [...]} with the entries of REPO_PLUGINS
    empty           {"plugins": []}
    null            {"plugins": null}
    no-plugins      {"ok": true}
    not-object      ["demo-board"]
    http-500        status 500
    not-json        a body that is not JSON

ZOVA_FAKE_WEBUI_GENERATE (POST /webui-plugin/generate)
    ok (default)    writes a small plug-in into ZOVA_FAKE_PLUGINS_ROOT, else
                    RUZO_TEST_PLUGINS_ROOT (the program's test root, which
                    its service children inherit), when set, and answers
                    {ok, error, name, display_name}
    fail            {"ok": false, "error": "推理引擎未就绪"}
    no-error        status 500, {"ok": false}
    not-json        a body that is not JSON
A blank `requirements` answers {"ok": false, "error": "需求不能为空"}.

A `routes` entry of ZOVA_FAKE_SCRIPT still overrides any of them.
"""

import json
import os
import threading

from zova_mcp import _stub

REPO_PLUGINS = [
    {"name": "demo-board", "display_name": "项目看板", "description": "按待办/进行中/已完成分栏的任务看板",
     "category": "work", "featured": True, "bundled": False, "has_server": True},
    {"name": "rirur", "display_name": "Rirur", "description": "应用内嵌的示例插件",
     "category": "more", "featured": False, "bundled": True, "has_server": True},
    {"name": "song-writer", "display_name": "AI 写歌", "description": "作词作曲一条龙",
     "featured": False, "bundled": False, "has_server": True},
    {"name": "gif-maker", "display_name": "GIF 动图", "description": "把视频片段剪成动图",
     "category": "editing", "bundled": False, "has_server": False},
    {"name": "mahjong-coach", "display_name": "麻将陪练", "description": "春节牌桌不再输",
     "featured": True, "has_server": True},
]

_queue_lock = threading.Condition()
_queue = []


def _case(name, default):
    return os.environ.get(name, "").strip() or default


def _ok(body, request):
    return _stub.Reply(200, {"ok": True})


def _open_window_request(body, request):
    items = body if isinstance(body, list) else [body]
    with _queue_lock:
        _queue.extend(items)
        _queue_lock.notify_all()
    return _stub.Reply(200, {"ok": True, "queued": len(items)})


def _open_window_poll(body, request):
    with _queue_lock:
        if not _queue:
            _queue_lock.wait(timeout=1.0)
        items = list(_queue)
        del _queue[:]
    return _stub.Reply(200, {"items": items})


def _repo_list(body, request):
    case = _case("ZOVA_FAKE_WEBUI_REPO", "list")
    answers = {
        "list": lambda: _stub.Reply(200, {"plugins": REPO_PLUGINS, "repo": "stand-in"}),
        "empty": lambda: _stub.Reply(200, {"plugins": []}),
        "null": lambda: _stub.Reply(200, {"plugins": None}),
        "no-plugins": lambda: _stub.Reply(200, {"ok": True}),
        "not-object": lambda: _stub.Reply(200, ["demo-board"]),
        "http-500": lambda: _stub.Reply(500, {"error": "internal"}),
        "not-json": lambda: _stub.Reply(200, raw=b"<html>busy</html>", content_type="text/html"),
    }
    return answers.get(case, answers["list"])()


_GENERATED_SERVER = '''"""A plug-in written by the stand-in generator."""
import http.server
import sys

PORT = 0
for arg in sys.argv[1:]:
    if arg.startswith("--port="):
        PORT = int(arg.split("=", 1)[1])


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        body = "<!doctype html><meta charset='utf-8'><title>生成的插件</title><h1>生成的插件</h1>".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


http.server.HTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
'''


def _write_generated(root, display_name, requirements):
    name = "generated-plugin"
    suffix = 1
    while os.path.lexists(os.path.join(root, name)):
        suffix += 1
        name = "generated-plugin-%d" % suffix
    folder = os.path.join(root, name)
    os.makedirs(folder, mode=0o755)
    with open(os.path.join(folder, "plugin-name.md"), "w", encoding="utf-8") as f:
        f.write(display_name + "\n" + requirements.splitlines()[0][:80] + "\n")
    with open(os.path.join(folder, "server.py"), "w", encoding="utf-8") as f:
        f.write(_GENERATED_SERVER)
    return name


def _generate(body, request):
    requirements = body.get("requirements") if isinstance(body, dict) else None
    if not isinstance(requirements, str) or not requirements.strip():
        return _stub.Reply(200, {"ok": False, "error": "需求不能为空", "name": "", "display_name": ""})
    case = _case("ZOVA_FAKE_WEBUI_GENERATE", "ok")
    if case == "fail":
        return _stub.Reply(200, {"ok": False, "error": "推理引擎未就绪", "name": "", "display_name": ""})
    if case == "no-error":
        return _stub.Reply(500, {"ok": False})
    if case == "not-json":
        return _stub.Reply(200, raw=b"<html>busy</html>", content_type="text/html")
    display_name = "生成的插件"
    name = "generated-plugin"
    root = os.environ.get("ZOVA_FAKE_PLUGINS_ROOT") or os.environ.get("RUZO_TEST_PLUGINS_ROOT", "")
    if root:
        name = _write_generated(root, display_name, requirements.strip())
    return _stub.Reply(200, {"ok": True, "error": "", "name": name, "display_name": display_name})


ROUTES = {
    "POST /webui-plugin/register": _ok,
    "POST /webui-plugin/unregister": _ok,
    "POST /webui-plugin/open-window/request": _open_window_request,
    "GET /webui-plugin/open-window/poll": _open_window_poll,
    "GET /webui-plugin/repo/list": _repo_list,
    "POST /webui-plugin/generate": _generate,
}
