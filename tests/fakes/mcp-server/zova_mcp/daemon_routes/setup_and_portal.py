"""Routes of the first-run setup, DeepSeek Harness and the model relay portal.

Each route answers one of the cases the shell tells apart, chosen by an
environment variable of the stand-in (a `routes` entry of ZOVA_FAKE_SCRIPT
still overrides any of them):

ZOVA_FAKE_DSH_SYNC (POST /dsh/sync-llm)
    ok (default)   {"ok": true}
    restart        {"ok": true, "restart_required": true}
    fail           {"ok": false, "error": "harness rejected the key"}
    fail-empty     {"ok": false, "error": ""}
    ok-text        {"ok": "true"}
    not-object     ["ok"]
    http-500       status 500
    not-json       a body that is not JSON

ZOVA_FAKE_DSH_START (POST /dsh/start)
    page (default) ready, `url` of the small page below (GET /dsh/page)
    port           ready, `port` only (the stand-in's own port)
    bare           ready, neither `url` nor `port`
    not-ready      {"ready": false, "error": "harness failed to start"}
    no-error       {"ready": false}
    null           JSON null
    http-500       status 500

ZOVA_FAKE_PORTAL_LOGIN (POST /activation/portal-login)
    token (default) {"token": "stand-in-portal-token"}
    quote          a token holding ' " and \\
    error          {"error": "portal account locked"}
    no-token       {"token": 5}
    not-object     "token"
    http-500       status 500
"""

import os

from zova_mcp import _stub

_PAGE = ("<!doctype html><html><head><meta charset='utf-8'><title>DeepSeek Harness</title>"
         "</head><body><h1 id='dsh-stand-in'>DeepSeek Harness stand-in</h1></body></html>")


def _case(name, default):
    return os.environ.get(name, "").strip() or default


def _own_port(request):
    return request.server.server_address[1]


def _sync_llm(body, request):
    case = _case("ZOVA_FAKE_DSH_SYNC", "ok")
    answers = {
        "ok": _stub.Reply(200, {"ok": True}),
        "restart": _stub.Reply(200, {"ok": True, "restart_required": True}),
        "fail": _stub.Reply(200, {"ok": False, "error": "harness rejected the key"}),
        "fail-empty": _stub.Reply(200, {"ok": False, "error": ""}),
        "ok-text": _stub.Reply(200, {"ok": "true"}),
        "not-object": _stub.Reply(200, ["ok"]),
        "http-500": _stub.Reply(500, {"error": "internal"}),
        "not-json": _stub.Reply(200, raw=b"<html>busy</html>", content_type="text/html"),
    }
    return answers.get(case, answers["ok"])


def _dsh_start(body, request):
    case = _case("ZOVA_FAKE_DSH_START", "page")
    port = _own_port(request)
    answers = {
        "page": _stub.Reply(200, {"ready": True, "url": "http://127.0.0.1:%d/dsh/page" % port}),
        "port": _stub.Reply(200, {"ready": True, "port": port}),
        "bare": _stub.Reply(200, {"ready": True}),
        "not-ready": _stub.Reply(200, {"ready": False, "error": "harness failed to start"}),
        "no-error": _stub.Reply(200, {"ready": False}),
        "null": _stub.Reply(200, None),
        "http-500": _stub.Reply(500, {"error": "internal"}),
    }
    return answers.get(case, answers["page"])


def _dsh_page(body, request):
    return _stub.Reply(200, raw=_PAGE.encode("utf-8"), content_type="text/html; charset=utf-8")


def _portal_login(body, request):
    case = _case("ZOVA_FAKE_PORTAL_LOGIN", "token")
    answers = {
        "token": _stub.Reply(200, {"token": "stand-in-portal-token"}),
        "quote": _stub.Reply(200, {"token": "it's \"quoted\" \\ here"}),
        "error": _stub.Reply(200, {"error": "portal account locked"}),
        "no-token": _stub.Reply(200, {"token": 5}),
        "not-object": _stub.Reply(200, "token"),
        "http-500": _stub.Reply(500, {"error": "internal"}),
    }
    return answers.get(case, answers["token"])


ROUTES = {
    "POST /dsh/sync-llm": _sync_llm,
    "POST /dsh/start": _dsh_start,
    "GET /dsh/page": _dsh_page,
    "POST /activation/portal-login": _portal_login,
}
