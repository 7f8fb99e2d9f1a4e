#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz for a bounded time over its committed seeds, two at a time.
# New inputs go to a scratch corpus (the committed seeds stay as they are); a crash, a leak, a time-out
# or a sanitizer report fails the run and leaves the input in build/fuzz/artifacts/.
#   FUZZ_SECONDS (default 30) per target, FUZZ_JOBS (default 2) targets at once.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/fuzz/fuzz
seconds=${FUZZ_SECONDS:-30}
jobs=${FUZZ_JOBS:-2}
work=$(mktemp -d /tmp/tavren-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p build/fuzz/artifacts

run_one() {
  local t=$1
  mkdir -p "$work/$t"
  if "$bin/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/$t-" "$work/$t" "fuzz/corpus/$t" >"$work/$t.log" 2>&1; then
    echo "fuzz $t: ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz $t: FAILED"
    tail -n 60 "$work/$t.log"
    return 1
  fi
}

targets=()
for f in fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
status=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if ((${#pids[@]} >= jobs)); then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
