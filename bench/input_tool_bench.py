#!/usr/bin/env python3
"""What typing costs with the program's own input tool (`cliclick`).

    python3 bench/input_tool_bench.py --tool BUILD-RELEASE/cliclick [--runs 7]

Under its own Xvfb it runs the tool with one `t:` word at a time, as the
input bridge does, and prints the time per character of each text next to
the baseline of the same run, 500 ASCII characters (keys of the keyboard
map, typed without remapping):

* 500 Chinese characters, 12 of them distinct: keycodes lent once, one
  catch-up before they are given back;
* 500 Chinese characters, all distinct: the spare keycodes lent again for
  every stretch, each time after a catch-up;
* 6 Chinese characters: the fixed part of a short text;
* an é and 499 ASCII characters: the catch-up counts only the characters
  up to the last one on a lent keycode.

A run's time is its wall time less that of a run of the single word `p`
(process start and display connection); the median of --runs is shown.
Use a Release build for meaningful numbers. Not a CTest test.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

from ruzo_e2e import Harness  # noqa: E402
from test_automation import CJK, KeyboardMap  # noqa: E402


def timed(tool, env, words):
    start = time.monotonic()
    subprocess.run([tool, "-w", "1", *words], env=env, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--runs", type=int, default=7)
    options = parser.parse_args()
    tool = os.path.abspath(options.tool)

    # Only the display of the harness is used: no program, no driver.
    h = Harness(tool, "input-bench")
    try:
        h.start_display()
        env = h.env(automation=False)
        keyboard = KeyboardMap(h.display)
        spare = len(keyboard.empty_codes())
        keyboard.close()
        texts = [
            ("500 ASCII characters (baseline)", ("abcdefghij" * 50)),
            ("500 Chinese, 12 distinct", (CJK[:12] * 42)[:500]),
            ("500 Chinese, all distinct", "".join(chr(0x4E00 + i) for i in range(500))),
            ("6 Chinese", "帮我整理桌面"),
            ("500 ASCII after one é", "é" + "abcdefghij" * 49 + "abcdefghi"),
        ]
        print(f"{spare} spare keycodes on the X server; median of {options.runs} runs")
        results = {}
        for _ in range(options.runs):
            start_up = timed(tool, env, ["p"])
            for name, text in texts:
                results.setdefault(name, []).append(timed(tool, env, ["t:" + text]) - start_up)
        baseline = statistics.median(results[texts[0][0]]) / len(texts[0][1])
        for name, text in texts:
            total = statistics.median(results[name])
            per_character = total / len(text)
            print(f"{name:34} {total * 1000:8.1f} ms  {per_character * 1000:7.3f} ms/char"
                  f"  x{per_character / baseline:6.1f}")
        load = os.getloadavg()[0]
        if load > os.cpu_count():
            print(f"warning: load average {load:.1f} above {os.cpu_count()} cores", file=sys.stderr)
    finally:
        h.close()


if __name__ == "__main__":
    main()
