#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (build-fuzz) and runs each
# for FUZZ_SECONDS (default 300), FUZZ_JOBS targets side by side (default 1).
# FUZZ_TARGETS picks targets by name (default: every fuzz/*_fuzzer.cpp).
#
# Each run starts from the committed seeds (fuzz/corpus/<target>) and grows a
# working corpus of its own under build-fuzz/fuzz-work, never the committed
# one. A crash, a leak or a use of more than 512 MB stops that target's run;
# its input is kept under fuzz/crashes/ with a file beside it holding the
# one-line command that reproduces it. An input over 1 s (a hang) is kept the
# same way, but the run goes on (libFuzzer's fork mode, one job): on a
# loaded machine a slow moment is no hang, so each one is run again alone at
# the end and reported as a hang only when it is over 1 s again.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

build_dir="${FUZZ_BUILD_DIR:-build-fuzz}"
seconds="${FUZZ_SECONDS:-300}"
parallel="${FUZZ_JOBS:-1}"
work="${FUZZ_WORK_DIR:-$build_dir/fuzz-work}"
if [ -n "${FUZZ_TARGETS:-}" ]; then
  targets="$FUZZ_TARGETS"
else
  targets="$(cd fuzz && ls *_fuzzer.cpp | sed 's/\.cpp$//' | tr '\n' ' ')"
fi

# clang alone links no fuzzer: libFuzzer and the sanitizers' runtimes are a
# package of their own. One empty target linked up front says whether both
# are here, before the long build would fail at its first link.
probe="$(mktemp)"
if ! command -v clang++ >/dev/null ||
  ! printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' |
  clang++ -x c++ -fsanitize=fuzzer,address,undefined -o "$probe" - 2>/dev/null; then
  rm -f "$probe"
  echo "make fuzz needs clang++ and libFuzzer (./scripts/install-deps.sh --fuzz installs them)" >&2
  exit 1
fi
rm -f "$probe"

echo "== building the fuzz targets ($build_dir)"
# The web UI is not embedded by any target: no npm build here.
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DRUZO_BUILD_FUZZ=ON -DRUZO_WERROR=ON -DRUZO_BUILD_TESTS=OFF -DRUZO_BUILD_BENCH=OFF -DRUZO_BUILD_DESKTOP=OFF >/dev/null
cmake --build "$build_dir" --target ruzo_fuzz -j "${JOBS:-3}"

# The runs use copies, so a rebuild meanwhile never replaces a running binary.
run_id="$(date -u +%Y%m%dT%H%M%S)"
bin_dir="$work/bin-$run_id"
log_dir="$work/logs-$run_id"
mkdir -p "$bin_dir" "$log_dir" fuzz/crashes
for t in $targets; do
  cp "$build_dir/fuzz/$t" "$bin_dir/$t"
done

run_target() {
  local t="$1"
  local corpus="$work/corpus/$t"
  local log="$log_dir/$t.log"
  local dict=()
  mkdir -p "$corpus"
  [ -f "fuzz/dicts/$t.dict" ] && dict=(-dict="fuzz/dicts/$t.dict")
  local before_crashes
  before_crashes="$(ls fuzz/crashes 2>/dev/null | grep "^$t-" | grep -vc '\.repro$' || true)"
  local before_corpus
  before_corpus="$(ls "$corpus" | wc -l)"
  set +e
  # A smaller quarantine than ASan's 256 MB keeps the 512 MB limit about the
  # program's own memory.
  ASAN_OPTIONS="detect_leaks=1:quarantine_size_mb=64:${ASAN_OPTIONS:-}" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$bin_dir/$t" -fork=1 -ignore_timeouts=1 -ignore_crashes=0 -ignore_ooms=0 \
      -max_total_time="$seconds" -rss_limit_mb=512 -timeout=1 -detect_leaks=1 \
      -artifact_prefix="fuzz/crashes/$t-" "${dict[@]}" \
      "$corpus" "fuzz/corpus/$t" >"$log" 2>&1
  local status=$?
  set -e
  local execs cov new crashes
  execs="$(grep -aoE '^#[0-9]+: cov' "$log" | tail -1 | tr -dc '0-9')"
  cov="$(grep -aoE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)"
  # A slow input is a hang only when it is slow again on its own.
  for artifact in $(ls fuzz/crashes | grep "^$t-timeout-" | grep -v '\.' || true); do
    if "$bin_dir/$t" -timeout=1 -rss_limit_mb=512 "fuzz/crashes/$artifact" >/dev/null 2>&1; then
      mkdir -p fuzz/crashes/not-reproduced
      mv "fuzz/crashes/$artifact" fuzz/crashes/not-reproduced/
      echo "$t: fuzz/crashes/not-reproduced/$artifact was over 1 s only under load" >>"$log_dir/$t.slow"
    fi
  done
  new=$(( $(ls "$corpus" | wc -l) - before_corpus ))
  crashes=0
  for artifact in $(ls fuzz/crashes | grep "^$t-" | grep -v '\.repro$' || true); do
    local repro="fuzz/crashes/$artifact.repro"
    if [ ! -f "$repro" ]; then
      echo "$build_dir/fuzz/$t -rss_limit_mb=512 -timeout=1 fuzz/crashes/$artifact" >"$repro"
    fi
  done
  crashes=$(( $(ls fuzz/crashes | grep "^$t-" | grep -vc '\.repro$' || true) - before_crashes ))
  printf '%-26s exit %-3s executions %-10s %-22s new corpus %-6s crashes %s\n' \
    "$t" "$status" "${execs:-?}" "${cov:-cov: ?}" "$new" "$crashes" | tee "$log_dir/$t.summary"
}
export -f run_target
export work log_dir bin_dir seconds build_dir

echo "== fuzzing: ${seconds}s per target, $parallel at a time; logs in $log_dir"
printf '%s\n' $targets | xargs -P "$parallel" -I{} bash -c 'run_target {}' >/dev/null

echo "== summary"
cat "$log_dir"/*.summary
failed=0
cat "$log_dir"/*.slow 2>/dev/null || true
for t in $targets; do
  if ! grep -q 'crashes 0$' "$log_dir/$t.summary"; then
    failed=1
    for repro in fuzz/crashes/"$t"-*.repro; do
      [ -f "$repro" ] && echo "reproduce: $(cat "$repro")"
    done
  fi
done
exit $failed
