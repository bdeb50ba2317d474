"""Stand-in plug-in: serves one page on 127.0.0.1 at --port=N. With a file
`spawn-child` in its folder it first starts `sleep 600` as a child of its own
(its pid recorded as `child_pid`)."""

import http.server
import subprocess
import json
import os
import sys

PAGE = """<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>演示插件</title>
<style>
  body { font-family: sans-serif; margin: 0; background: #f5f6fa; color: #1f2330; }
  header { background: #4f46e5; color: #fff; padding: 28px 40px; }
  main { padding: 28px 40px; }
  .card { background: #fff; border-radius: 12px; padding: 20px 24px; box-shadow: 0 1px 4px rgba(0,0,0,.08); }
  code { background: #eef; padding: 2px 6px; border-radius: 4px; }
</style></head>
<body>
<header><h1 id="plugin-title">演示插件</h1><p>一个在本机端口上运行的插件页面。</p></header>
<main><div class="card">
  <p>插件端口：<code id="plugin-port">%(port)d</code></p>
  <p>调用程序命令：<code id="ipc-result">检查中…</code></p>
</div></main>
<script>
  const out = document.getElementById('ipc-result');
  const api = typeof window.__RUZO__;
  fetch('ruzo-ipc://localhost/app_exit', {method: 'POST', body: '{}'})
    .then(async (r) => { out.textContent = 'api=' + api + ' status=' + r.status + ' ' + await r.text(); },
          (e) => { out.textContent = 'api=' + api + ' refused: ' + e; });
</script>
</body></html>
"""


def record(entry):
    path = os.environ.get("ZOVA_FAKE_RECORD")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False, sort_keys=True) + "\n")


def port_argument():
    for arg in sys.argv[1:]:
        if arg.startswith("--port="):
            return int(arg.split("=", 1)[1])
    raise SystemExit("missing --port=N")


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        body = (PAGE % {"port": self.server.server_address[1]}).encode("utf-8")
        self.send_response(200 if self.path in ("/", "/index.html") else 404)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    port = port_argument()
    entry = {"event": "plugin-start", "plugin": os.path.basename(os.getcwd()), "argv": sys.argv,
             "cwd": os.getcwd(), "pid": os.getpid(), "pgid": os.getpgid(0),
             "ffmpeg": os.environ.get("ZOVA_AGENT_FFMPEG")}
    if os.path.exists("spawn-child"):
        entry["child_pid"] = subprocess.Popen(["sleep", "600"]).pid
    record(entry)
    http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()


if __name__ == "__main__":
    main()
