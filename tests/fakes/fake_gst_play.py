#!/usr/bin/env python3
"""Stand-in for `gst-play-1.0` (standard library only).

Tests link it as `gst-play-1.0` into a folder put first on PATH. Each run
appends one JSON line to the file named by FAKE_PLAYER_RECORD:
{"argv": [...], "files": [{"path", "exists", "size"}]} for every argument that
is not an option, then exits with FAKE_PLAYER_EXIT (default 0).
"""

import json
import os
import sys


def main():
    files = []
    for arg in sys.argv[1:]:
        if arg.startswith("--"):
            continue
        exists = os.path.isfile(arg)
        files.append({"path": arg, "exists": exists, "size": os.path.getsize(arg) if exists else -1})
    record = os.environ.get("FAKE_PLAYER_RECORD")
    if record:
        with open(record, "a", encoding="utf-8") as out:
            out.write(json.dumps({"argv": sys.argv[1:], "files": files}) + "\n")
    sys.exit(int(os.environ.get("FAKE_PLAYER_EXIT", "0")))


if __name__ == "__main__":
    main()
