"""Stand-in agent daemon: `python3 -m zova_mcp.daemon`."""

import importlib
import pkgutil
import threading

from zova_mcp import _stub, daemon_routes

HEALTHY = {
    "ok": True,
    "agent": {"cursor_online": False, "mode": "dsh"},
    "socket": {"running": True},
    "searxng": {"ok": True, "running": True},
}


def _health(body, handler):
    return _stub.Reply(200, HEALTHY)


def _ok(body, handler):
    return _stub.Reply(200, {"ok": True})


DEFAULT_ROUTES = {
    "GET /health": _health,
    "POST /dsh/stop": _ok,
    "POST /dsh/start": _ok,
    "POST /dsh/sync-llm": _ok,
}


def collect_routes():
    """The default routes plus those of every module in daemon_routes."""
    routes = dict(DEFAULT_ROUTES)
    starters = []
    for info in sorted(pkgutil.iter_modules(daemon_routes.__path__), key=lambda m: m.name):
        module = importlib.import_module("zova_mcp.daemon_routes." + info.name)
        routes.update(getattr(module, "ROUTES", {}))
        if callable(getattr(module, "start", None)):
            starters.append(module.start)
    return routes, starters


def main():
    port = _stub.port_from_env("ZOVA_AGENT_DAEMON_PORT", 18766)
    routes, starters = collect_routes()
    for start in starters:
        threading.Thread(target=start, daemon=True).start()
    _stub.serve("daemon", port, routes)


if __name__ == "__main__":
    main()
