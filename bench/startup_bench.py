"""Start-up benchmarks: the program against a bare WebKitGTK window.

    python3 bench/startup_bench.py --program BUILD/ruzo-vuzuz --bare BUILD/bench/bare_webview

Both are launched the same way (WebKitWebDriver under Xvfb, through the
end-to-end harness) and measured in one run, alternating, so the printed
ratios compare like with like on this machine:

1. start to `entry` page loaded (the page's load event and its screen
   rendered) against the bare window's load of the same embedded page;
2. the round trip of a trivial command through `__RUZO__.invoke` against a
   bare fetch on the page scheme in the same window;
3. proportional resident memory of the program with `entry` open (its own
   process and its web processes; the service children are reported apart)
   against the bare window's.

Use a build without sanitizers for meaningful numbers. Not a CTest test.
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import ruzo_e2e  # noqa: E402
from ruzo_e2e import Harness, wait_until  # noqa: E402

LOADED = """
    return document.readyState === 'complete' &&
           location.href.startsWith('ruzo://localhost/') &&
           (!window.__RUZO__ || !!document.querySelector('[data-testid="screen-entry"]'));
"""

ROUND_TRIPS = """
    const [count, done] = arguments;
    // The page's clock is coarse: time a whole sequential series and divide.
    const mean = async (fn) => {
      for (let i = 0; i < 20; i++) await fn();  // warm-up
      const t0 = performance.now();
      for (let i = 0; i < count; i++) await fn();
      return (performance.now() - t0) / count;
    };
    (async () => {
      const invoke = await mean(() => window.__RUZO__.invoke('is_companion_launched_cmd'));
      const fetchMs = await mean(() => fetch('ruzo://localhost/__bench_missing').then((r) => r.text()));
      done({invoke, fetch: fetchMs});
    })().catch((e) => done({error: String(e)}));
"""


def children(pid):
    """Children started by any of the process's threads."""
    out = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out.extend(int(p) for p in f.read().split())
    except OSError:
        pass
    return out


def tree(pid):
    out = [pid]
    for child in children(pid):
        out.extend(tree(child))
    return out


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def memory(h):
    """(our processes, service children) in KiB of proportional set size."""
    with open(os.path.join(h.run_dir, "program.pid")) as f:
        root = int(f.read().strip())
    service_pids = set()
    for pid in tree(root):
        if "zova_mcp" in ruzo_e2e.process_cmdline(pid):
            service_pids.update(tree(pid))
    ours = sum(pss_kib(pid) for pid in tree(root) if pid not in service_pids)
    services = sum(pss_kib(pid) for pid in service_pids)
    return ours, services


def measure(binary, source_dir, program):
    """One launch: (seconds to loaded, memory, round trips or None)."""
    with Harness(binary, "bench", source_dir) as h:
        t0 = time.monotonic()
        s = h.launch()
        if program:
            s.switch_to_label("entry")
        wait_until(lambda: s.execute(LOADED), 60, "the page to load", interval=0.01)
        loaded = time.monotonic() - t0
        time.sleep(2)  # let the page settle before reading memory
        mem = memory(h)
        trips = s.execute_async(ROUND_TRIPS, 500, timeout=120) if program else None
        return loaded, mem, trips


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--source-dir")
    parser.add_argument("--runs", type=int, default=3)
    options = parser.parse_args()

    program_runs, bare_runs = [], []
    for _ in range(options.runs):
        program_runs.append(measure(options.program, options.source_dir, True))
        bare_runs.append(measure(options.bare, options.source_dir, False))

    def median(values):
        return statistics.median(values)

    p_load = median(r[0] for r in program_runs)
    b_load = median(r[0] for r in bare_runs)
    p_mem = median(r[1][0] for r in program_runs)
    services = median(r[1][1] for r in program_runs)
    b_mem = median(r[1][0] for r in bare_runs)
    invoke = median(r[2]["invoke"] for r in program_runs)
    fetch = median(r[2]["fetch"] for r in program_runs)

    print(f"start to entry loaded: program {p_load * 1000:.0f} ms, bare window {b_load * 1000:.0f} ms, "
          f"ratio {p_load / b_load:.2f}")
    print(f"page round trip (mean of 500): invoke {invoke:.3f} ms, page-scheme fetch {fetch:.3f} ms, "
          f"ratio {invoke / fetch:.2f}")
    print(f"memory (PSS): program {p_mem / 1024:.1f} MiB, bare window {b_mem / 1024:.1f} MiB, "
          f"ratio {p_mem / b_mem:.2f} (service children apart: {services / 1024:.1f} MiB)")


if __name__ == "__main__":
    main()
