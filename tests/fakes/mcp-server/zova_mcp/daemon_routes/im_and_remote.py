"""Routes of the IM platform check and the phone-pairing panel.

POST /im/test/{platform}   platform one of telegram, lark, dingtalk, whatsapp;
                           the body is that platform's settings object. The
                           check passes when the fields the platform needs
                           are filled in: {"ok": true, "message": ...};
                           otherwise {"ok": false, "error": ...}. A body that
                           is not an object answers 400.
GET  /remote/panel         a small pairing page (HTML) for the settings
                           screen's embedded frame. Its element
                           #remote-panel-ready holds "ready" once loaded.

Both answer cross-origin requests from the page origin like every route.
"""

from zova_mcp import _stub

# platform -> (display name, [(field, label)] that must be non-empty)
_REQUIRED = {
    "telegram": ("Telegram", [("token", "Bot Token")]),
    "lark": ("飞书", [("app_id", "App ID"), ("app_secret", "App Secret")]),
    "dingtalk": ("钉钉", [("app_key", "AppKey"), ("app_secret", "AppSecret")]),
    "whatsapp": ("WhatsApp", [("graph_token", "Graph Access Token"), ("phone_number_id", "Phone Number ID")]),
}


def _check(platform):
    title, required = _REQUIRED[platform]

    def handler(body, request):
        if not isinstance(body, dict):
            return _stub.Reply(400, {"ok": False, "error": "请求体必须是 JSON 对象"})
        for field, label in required:
            value = body.get(field)
            if not isinstance(value, str) or not value.strip():
                return _stub.Reply(200, {"ok": False, "error": "%s 不能为空" % label})
        return _stub.Reply(200, {"ok": True, "message": "%s 接入验证通过（stand-in）" % title})

    return handler


_PANEL = """<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>手机连接Zavad</title>
<style>
  body { margin: 0; font-family: -apple-system, 'Noto Sans CJK SC', sans-serif; background: #f3f3f7;
         color: #1f2330; display: flex; align-items: center; justify-content: center; height: 100vh; }
  .panel { display: flex; gap: 28px; align-items: center; background: #fff; border-radius: 16px;
           padding: 24px 28px; box-shadow: 0 2px 10px rgba(20,20,40,.08); }
  .qr { width: 168px; height: 168px; }
  h1 { font-size: 17px; margin: 0 0 8px; }
  p { margin: 4px 0; color: #6b7080; font-size: 13px; }
  .code { font-family: monospace; font-size: 20px; letter-spacing: 4px; color: #4f46e5; margin-top: 12px; }
</style></head>
<body><div class="panel">
<svg class="qr" viewBox="0 0 21 21" shape-rendering="crispEdges" aria-label="配对二维码">
  <rect width="21" height="21" fill="#fff"/>
  <g fill="#1f2330">
    <path d="M0 0h7v7H0zM1 1v5h5V1zM2 2h3v3H2z"/><path d="M14 0h7v7h-7zM15 1v5h5V1zM16 2h3v3h-3z"/>
    <path d="M0 14h7v7H0zM1 15v5h5v-5zM2 16h3v3H2z"/>
    <path d="M8 0h1v2H8zM10 1h2v1h-2zM9 3h3v1H9zM8 5h1v3H8zM10 6h1v2h-1zM12 8h2v1h-2zM0 8h2v1H0zM3 9h3v1H3z"/>
    <path d="M8 10h2v2H8zM11 10h1v3h-1zM14 9h1v2h-1zM16 8h3v1h-3zM19 10h2v1h-2zM15 12h3v1h-3zM13 14h2v2h-2z"/>
    <path d="M9 14h2v1H9zM8 16h1v3H8zM10 17h3v1h-3zM16 15h1v3h-1zM18 14h3v1h-3zM19 17h1v4h-1zM14 19h4v1h-4zM10 20h2v1h-2z"/>
  </g>
</svg>
<div><h1>手机扫码连接Zavad</h1>
<p>在手机浏览器中打开扫描结果，即可向Zavad派发任务。</p>
<p>配对码</p><div class="code">482 913</div>
<p id="remote-panel-ready" hidden>ready</p></div>
</div></body></html>
"""


def _panel(body, request):
    return _stub.Reply(200, raw=_PANEL.encode("utf-8"), content_type="text/html; charset=utf-8")


ROUTES = {"POST /im/test/" + platform: _check(platform) for platform in _REQUIRED}
ROUTES["GET /remote/panel"] = _panel
