#!/usr/bin/env bash
# A busy machine beside a test run, to show the tests do not depend on it.
#
#   scripts/load-beside.sh start [BURNERS]   # default: twice the processors
#   scripts/load-beside.sh status
#   scripts/load-beside.sh stop
#
# start runs BURNERS CPU burners (busy shell loops) and scripts/load_ports.py,
# which keeps binding and freeing ports on 127.0.0.1 and answers 404 on them
# (LOAD_PORTS_HELD ports at once, 1000; LOAD_PORTS_HOLD_S seconds each, 2).
# A program under test that frees its service port kills whatever listens
# there, so the port churner is started again whenever it ends. Their pids
# (the churner's as its process group) go to LOAD_BESIDE_PIDS
# (/tmp/ruzo-load-beside.<uid>.pids); stop ends exactly those processes.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
pids_file="${LOAD_BESIDE_PIDS:-/tmp/ruzo-load-beside.$(id -u).pids}"

alive() {
  [ -f "$pids_file" ] || return 0
  while read -r pid; do
    if kill -0 -- "$pid" 2>/dev/null; then echo "$pid"; fi
  done <"$pids_file"
}

case "${1:-}" in
  start)
    if [ -n "$(alive)" ]; then
      echo "load-beside: already running (pids in $pids_file); stop it first" >&2
      exit 1
    fi
    burners="${2:-$((2 * $(nproc)))}"
    : >"$pids_file"
    for _ in $(seq "$burners"); do
      sh -c 'while :; do :; done' </dev/null >/dev/null 2>&1 &
      echo $! >>"$pids_file"
    done
    setsid sh -c 'while :; do python3 "$0" --held "$1" --hold-s "$2"; sleep 1; done' \
      "$here/load_ports.py" "${LOAD_PORTS_HELD:-1000}" "${LOAD_PORTS_HOLD_S:-2}" \
      </dev/null >/dev/null 2>"$pids_file.ports.log" &
    echo "-$!" >>"$pids_file"
    echo "load-beside: $burners CPU burners and a port churner started (pids in $pids_file)"
    ;;
  status)
    running="$(alive | wc -l)"
    echo "load-beside: $running processes running; $(cut -d' ' -f1-3 /proc/loadavg) load"
    ;;
  stop)
    for pid in $(alive); do kill -- "$pid" 2>/dev/null || true; done
    rm -f "$pids_file"
    echo "load-beside: stopped"
    ;;
  *)
    sed -n '2,13p' "$0" >&2
    exit 2
    ;;
esac
