"""Route modules of the stand-in daemon.

Every module in this package is imported by `zova_mcp.daemon` at start. A
module may define `ROUTES` ({"GET /path": handler(body, request) -> Reply})
to add or replace HTTP routes, and `start()` to run something beside the
HTTP server (for example the companion socket) on a thread of its own.
"""
