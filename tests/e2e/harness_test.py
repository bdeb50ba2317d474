"""What the harness makes of the program's leak check.

    harness_test.py --program PATH --source-dir DIR <case>

Cases:
  leak_report_fails_the_scenario: a scenario whose program wrote a leak
      report (or the line saying the check could not run) to its standard
      error fails with the report, from its first line to its summary; a
      clean standard error passes; a scenario that failed on its own keeps
      its own failure.
  program_runs_with_the_leak_check_on: the program's environment asks the
      sanitizer for the leak check, with the committed suppressions file.
  program_ended_by_the_harness_runs_its_leak_check: the program a scenario
      launched through WebKitWebDriver, ended when the harness closes,
      reaches its exit path and runs the check (a second SIGTERM, passed on
      by the wrapper, would end it before). Skipped (77) for a program built
      without the check.
  program_that_does_not_end_fails_the_scenario: a program the harness had
      to kill, after it did not end within the wait, fails a scenario that
      passed otherwise (its leak check never ran), and is only named beside
      the failure of one that failed on its own.
"""

import argparse
import mmap
import os
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ruzo_e2e  # noqa: E402
from ruzo_e2e import LeakReported, check  # noqa: E402

SKIPPED = 77
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


def fixture(name):
    with open(os.path.join(FIXTURES, name)) as f:
        return f.read()


def closed_with(program, source_dir, stderr, failure=None):
    """Closes a harness whose program left `stderr`, as a `with` block that
    raised `failure` (or none) would: what it raised, or None."""
    h = ruzo_e2e.Harness(program, "harness", source_dir)
    with open(os.path.join(h.run_dir, "program.stderr"), "w") as f:
        f.write(stderr)
    try:
        kind = type(failure) if failure is not None else None
        h.__exit__(kind, failure, None)
    except Exception as e:  # what the scenario would fail with
        return e
    return None


def leak_report_fails_the_scenario(program, source_dir):
    # (fixture, the lines the failure must show, a line it must not)
    cases = [
        ("leak-report.stderr",
         ["ERROR: LeakSanitizer: detected memory leaks", "Direct leak of 96 byte(s) in 1 object(s)",
          "ruzo::companion::keep_a_record() src/companion/records.cpp:5",
          "SUMMARY: AddressSanitizer: 96 byte(s) leaked in 1 allocation(s)."],
         "services stopped"),
        ("leak-check-failed.stderr",
         ["LeakSanitizer has encountered a fatal error.", "does not work under ptrace"],
         "services stopped"),
    ]
    for name, shown, not_shown in cases:
        raised = closed_with(program, source_dir, fixture(name))
        check(isinstance(raised, LeakReported), f"{name}: the scenario ended with {raised!r}")
        for line in shown:
            check(line in str(raised), f"{name}: the failure does not show {line!r}:\n{raised}")
        check(not_shown not in str(raised), f"{name}: the failure shows {not_shown!r}:\n{raised}")

    # Two runs of the program in one scenario, one report each: both shown.
    twice = fixture("leak-report.stderr") + fixture("clean.stderr") + fixture("leak-report.stderr")
    raised = closed_with(program, source_dir, twice)
    check(isinstance(raised, LeakReported) and str(raised).count("Direct leak of 96") == 2,
          f"two reports gave {raised!r}")

    raised = closed_with(program, source_dir, fixture("clean.stderr"))
    check(raised is None, f"a clean standard error failed the scenario: {raised!r}")

    # A scenario's own failure is what it fails with; the report is logged.
    own = AssertionError("the toast never closed")
    raised = closed_with(program, source_dir, fixture("leak-report.stderr"), own)
    check(raised is None, f"a failed scenario's own failure was replaced by {raised!r}")


def options(text):
    """A sanitizer option string as a dict; a later option overrides an earlier."""
    return dict(part.split("=", 1) for part in text.split(":") if "=" in part)


def program_runs_with_the_leak_check_on(program, source_dir):
    for name in ("ASAN_OPTIONS", "LSAN_OPTIONS"):
        os.environ.pop(name, None)
    h = ruzo_e2e.Harness(program, "harness", source_dir)
    try:
        env = h.env()
    finally:
        h.close()
    asan = options(env.get("ASAN_OPTIONS", ""))
    check(asan.get("detect_leaks") == "1", f"ASAN_OPTIONS={env.get('ASAN_OPTIONS')!r}")
    suppressions = options(env.get("LSAN_OPTIONS", "")).get("suppressions")
    check(suppressions == os.path.join(source_dir, "tests", "lsan-suppressions.txt"),
          f"LSAN_OPTIONS={env.get('LSAN_OPTIONS')!r}")
    check(os.path.isfile(suppressions), f"{suppressions} is missing")


def checks_leaks(program):
    """Whether the program was built with the leak check (the sanitizer
    build names its entry point among the program's symbols)."""
    with open(program, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as image:
        return image.find(b"__lsan_do_leak_check") >= 0


def program_ended_by_the_harness_runs_its_leak_check(program, source_dir):
    if not checks_leaks(program):
        ruzo_e2e.log("the program is built without the leak check")
        sys.exit(SKIPPED)
    h = ruzo_e2e.Harness(program, "harness-end", source_dir, keep=True)
    # The check lists the suppressions it used: fontconfig's caches are
    # there in every run that drew a line of text, so the list shows that
    # the check ran.
    h.extra_env["LSAN_OPTIONS"] = h.env()["LSAN_OPTIONS"] + ":print_suppressions=1"
    try:
        with h:
            s = h.launch()
            s.switch_to_label("entry")
            s.find('[data-testid="screen-entry"]')
        stderr = h.program_stderr()
    finally:
        shutil.rmtree(h.root, ignore_errors=True)
    check("Suppressions used:" in stderr and "libfontconfig.so" in stderr,
          f"the program ended without its leak check:\n{stderr[-3000:]}")


# A program that will not end when asked.
STUBBORN = "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); print('ready', flush=True); time.sleep(600)"


def program_that_does_not_end_fails_the_scenario(program, source_dir):
    ruzo_e2e.END_TIMEOUT = 1.0
    expected = "the program did not end within 1 s; its leak check did not run"
    for failure in (None, AssertionError("the scenario's own failure")):
        h = ruzo_e2e.Harness(sys.executable, "harness-stubborn", source_dir)
        with open(os.path.join(h.run_dir, "program.stderr"), "w"):
            pass
        stubborn = subprocess.Popen([sys.executable, "-c", STUBBORN], stdout=subprocess.PIPE, text=True,
                                    env=dict(os.environ, RUZO_E2E_RUN_ID=h.token))
        try:
            check(stubborn.stdout.readline().strip() == "ready", "the stubborn program did not start")
            raised = None
            try:
                h.__exit__(type(failure) if failure else None, failure, None)
            except Exception as e:
                raised = e
            check(stubborn.wait(timeout=60) == -signal.SIGKILL, "the harness did not kill the program")
            if failure is None:
                check(isinstance(raised, ruzo_e2e.HarnessError) and str(raised) == expected,
                      f"a scenario whose program was killed ended with {raised!r}")
            else:
                check(raised is None, f"closing added {raised!r} to the scenario's own failure")
        finally:
            stubborn.kill()
            stubborn.wait()
            stubborn.stdout.close()


TESTS = {
    "program_that_does_not_end_fails_the_scenario": program_that_does_not_end_fails_the_scenario,
    "leak_report_fails_the_scenario": leak_report_fails_the_scenario,
    "program_runs_with_the_leak_check_on": program_runs_with_the_leak_check_on,
    "program_ended_by_the_harness_runs_its_leak_check": program_ended_by_the_harness_runs_its_leak_check,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("test", choices=sorted(TESTS))
    args = parser.parse_args()
    TESTS[args.test](args.program, os.path.abspath(args.source_dir))
    ruzo_e2e.log(f"passed {args.test}")


if __name__ == "__main__":
    main()
