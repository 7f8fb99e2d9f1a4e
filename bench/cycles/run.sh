#!/usr/bin/env bash
# Resident memory of the daemon across connect/disconnect cycles on the end-to-end bed (root;
# everything inside network namespaces): /disconnect, /connect with the same credentials, wait until
# "/status" says registered; the daemon's VmRSS is printed after selected cycles. Memory that a run
# leaves behind shows as growth that goes on after the first cycles.
# Usage: sudo bench/cycles/run.sh   (BENCH_CYCLES=100)
set -u
cd "$(dirname "$0")/../.."
BENCH_NAME=bench/cycles
source bench/bed_env.sh
CYCLES=${BENCH_CYCLES:-100}
trap 'bed_down >/dev/null 2>&1' EXIT
trap 'exit 130' INT TERM

bed_up || exit 1
registered() { bed_api http://localhost/status | grep -q '"registered":true'; }
bed_wait 30 registered || { echo "bench/cycles: the daemon never registered"; exit 1; }
rss() { awk '/^VmRSS/ {print $2}' "/proc/$(cat "$BED_DIR/client.pid")/status"; }
endpoint=$(cat "$BED_DIR/control.endpoint")
body="{\"id\":\"$BED_CLIENT_ID\",\"secret\":\"$BED_SECRET\",\"endpoint\":\"$endpoint\"}"
echo "cycles: before the first cycle  VmRSS $(rss) kB"
for ((i = 1; i <= CYCLES; i++)); do
  bed_api -X POST http://localhost/disconnect >/dev/null
  bed_api -X POST -H 'Content-Type: application/json' -d "$body" http://localhost/connect >/dev/null
  sleep 0.2
  bed_wait 30 registered || { echo "bench/cycles: cycle $i never registered"; exit 1; }
  case $i in 1 | 10 | 25 | 50 | 75 | 100 | 200 | 500) echo "cycles: after cycle $i  VmRSS $(rss) kB" ;; esac
done
