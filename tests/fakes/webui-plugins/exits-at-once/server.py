"""Stand-in plug-in that records its start and exits at once."""

import json
import os
import sys

path = os.environ.get("ZOVA_FAKE_RECORD")
if path:
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps({"event": "plugin-start", "plugin": os.path.basename(os.getcwd()),
                            "argv": sys.argv, "cwd": os.getcwd(), "pid": os.getpid(),
                            "pgid": os.getpgid(0)}, sort_keys=True) + "\n")
sys.exit(3)
