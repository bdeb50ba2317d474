"""Stand-in plug-in that records its start and never listens; with a file
`exit-at-once` in its folder it exits with status 3 instead."""

import json
import os
import sys
import time

path = os.environ.get("ZOVA_FAKE_RECORD")
if path:
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps({"event": "plugin-start", "plugin": os.path.basename(os.getcwd()),
                            "argv": sys.argv, "cwd": os.getcwd(), "pid": os.getpid(),
                            "pgid": os.getpgid(0)}, sort_keys=True) + "\n")
if os.path.exists("exit-at-once"):
    sys.exit(3)
while True:
    time.sleep(60)
