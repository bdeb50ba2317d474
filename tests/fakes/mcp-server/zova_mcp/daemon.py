"""Stand-in agent daemon: `python3 -m zova_mcp.daemon`."""

from zova_mcp import _stub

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


# Routes later stand-ins extend (companion socket, /agent, /voice, ...).
DEFAULT_ROUTES = {
    "GET /health": _health,
    "POST /dsh/stop": _ok,
    "POST /dsh/start": _ok,
    "POST /dsh/sync-llm": _ok,
}


def main():
    port = _stub.port_from_env("ZOVA_AGENT_DAEMON_PORT", 18766)
    _stub.serve("daemon", port, DEFAULT_ROUTES)


if __name__ == "__main__":
    main()
