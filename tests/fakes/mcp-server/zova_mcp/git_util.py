"""Stand-in for the bundled-git repair of the daemon package."""

import os
import sys
import time

from zova_mcp import _stub


def repair_bundled_git_if_needed(force=False):
    mode = os.environ.get("ZOVA_FAKE_GIT_REPAIR", "ok")
    mcp_dir = os.environ.get("ZOVA_AGENT_MCP_DIR", "")
    _stub.record({"event": "git_repair", "force": bool(force), "mode": mode, "mcp_dir": mcp_dir,
                  "cwd": os.getcwd()})
    if mode == "fail":
        sys.exit(3)
    if mode == "hang":
        time.sleep(3600)
    if mode == "slow":
        time.sleep(float(os.environ.get("ZOVA_FAKE_GIT_REPAIR_S", "1")))
    if mode == "fix" and mcp_dir:
        os.makedirs(os.path.join(mcp_dir, "bin"), exist_ok=True)
        helper_dir = os.path.join(mcp_dir, "libexec", "git-core")
        os.makedirs(helper_dir, exist_ok=True)
        with open(os.path.join(mcp_dir, "bin", "git.bin"), "wb") as f:
            f.write(b"#!/bin/sh\nexit 0\n" + b"#" * 100001)
        with open(os.path.join(helper_dir, "git-remote-https"), "wb") as f:
            f.write(b"#!/bin/sh\nexit 0\n")
    return True
