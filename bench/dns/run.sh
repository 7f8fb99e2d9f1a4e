#!/usr/bin/env bash
# DNS proxy throughput against dnsmasq, in one run inside a network namespace of its own: dnsperf asks
# the proxy (local answers from its records, through a TUN device and the middle device) and dnsmasq
# (the same names from a hosts file, over the namespace's loopback) for the same names, and reports
# queries per second, latency and the ratio. Needs root; builds nothing (run `make bench` or configure
# the bench preset first).
#
#   bench/dns/run.sh [seconds per run, default 10] [names, default 1000]
#
# DNSPERF_THREADS (default 2): dnsperf's threads. Each run also prints dnsperf's own CPU use: near
# 100 % per thread means the load generator, not the server, set the figure.
#
# BENCH_BEFORE=<build dir of an older commit>: that build's harness is measured too, in two rounds of
# this build's proxy, the older one and dnsmasq one after another; the run ends with one table,
# figure | before | after | goal (q/s averaged over the rounds). About 45 s, 75 s with an older build.
set -euo pipefail
cd "$(dirname "$0")/../.."
SECONDS_PER_RUN=${1:-10}
NAMES=${2:-1000}
DNSPERF_THREADS=${DNSPERF_THREADS:-2}
HARNESS=${HARNESS:-build/bench/bench/dns/dns_proxy_harness}
[ -x "$HARNESS" ] || { echo "missing $HARNESS: cmake --preset bench && cmake --build --preset bench" >&2; exit 1; }
HARNESS_BEFORE=${BENCH_BEFORE:+$BENCH_BEFORE/bench/dns/dns_proxy_harness}
[ -z "$HARNESS_BEFORE" ] || [ -x "$HARNESS_BEFORE" ] || { echo "missing $HARNESS_BEFORE" >&2; exit 1; }
for tool in dnsperf dnsmasq ip; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done

NS=tvdnsbench$$
TUN=tvb$$
WORK=$(mktemp -d)
HARNESS_PID=""
DNSMASQ_PID=""
cleanup() {
  [ -n "$HARNESS_PID" ] && kill "$HARNESS_PID" 2>/dev/null && wait "$HARNESS_PID" 2>/dev/null || true
  [ -n "$DNSMASQ_PID" ] && kill "$DNSMASQ_PID" 2>/dev/null && wait "$DNSMASQ_PID" 2>/dev/null || true
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The same names for both servers.
for i in $(seq 1 "$NAMES"); do
  echo "10.50.$((i / 250)).$((i % 250 + 1)) host$i.bench.corp"
done > "$WORK/hosts"
awk '{print $2 " A"}' "$WORK/hosts" > "$WORK/queries"

ip netns add "$NS"
ip -n "$NS" link set lo up
ip -n "$NS" addr add 10.77.0.1/32 dev lo

ip netns exec "$NS" dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --addn-hosts="$WORK/hosts" \
  --bind-interfaces --listen-address=10.77.0.1 --port=53 --user=root --pid-file --cache-size=10000 \
  --log-facility=/dev/null &
DNSMASQ_PID=$!

start_harness() {  # harness binary, then extra environment for it, e.g. malloc tunables
  local bin=$1
  shift
  ip netns exec "$NS" env "$@" "$bin" --tun "$TUN" --records "$WORK/hosts" --upstream 10.77.0.1 \
    > "$WORK/harness.out" 2> "$WORK/harness.log" &
  HARNESS_PID=$!
  for _ in $(seq 1 100); do grep -q '^ready' "$WORK/harness.out" 2>/dev/null && break; sleep 0.05; done
  grep -q '^ready' "$WORK/harness.out" || { echo "harness did not start" >&2; cat "$WORK/harness.log" >&2; exit 1; }
  ip -n "$NS" addr add 100.64.0.2/32 dev "$TUN"
  ip -n "$NS" link set "$TUN" up
  ip -n "$NS" route add 100.90.128.0/24 dev "$TUN"
}
stop_harness() {
  kill "$HARNESS_PID"; wait "$HARNESS_PID" 2>/dev/null || true; HARNESS_PID=""
  DROPPED="$DROPPED $(awk '/dropped queries/ {print $3}' "$WORK/harness.out")"
}
DROPPED=""
: > "$WORK/gen.cpu"
for _ in $(seq 1 100); do
  ip netns exec "$NS" dig +short +time=1 +tries=1 @10.77.0.1 host1.bench.corp >/dev/null 2>&1 && break
  sleep 0.05
done

perf() {  # server -> "qps avg_latency_ms lost p99_latency_ms" (-v: one line per answer, with its latency)
  local TIMEFORMAT=%P  # dnsperf's CPU (user + system) as a share of one core; appended to gen.cpu
  { time ip netns exec "$NS" dnsperf -v -s "$1" -d "$WORK/queries" -l "$SECONDS_PER_RUN" -c 8 -T "$DNSPERF_THREADS" \
    -q 256 -t 2 > "$WORK/perf.out" 2>&1 || true; } 2> "$WORK/perf.cpu"
  printf ' %.0f%%' "$(cat "$WORK/perf.cpu")" >> "$WORK/gen.cpu"  # perf runs in a subshell: a file, not a variable
  P99=$(awk '/^> / {print $NF}' "$WORK/perf.out" | sort -g | awk '{v[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.3f", v[i]*1000}')
  awk -v p99="$P99" '/Queries per second:/ {q=$4} /Average Latency/ {l=$4*1000} /Queries lost:/ {lost=$3}
       END {printf "%s %.3f %s %s\n", q, l, lost, p99}' "$WORK/perf.out"
}

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
echo "load average at start: $LOAD_START ($(nproc) cores)"
start_harness "$HARNESS"
read -r PQPS PLAT PLOST PP99 < <(perf 100.90.128.1)
stop_harness
# The same with glibc malloc keeping its heap instead of growing and trimming it around every batch
# of packet buffers: shows what the allocator costs on the packet path.
start_harness "$HARNESS" GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456:glibc.malloc.top_pad=67108864
read -r TQPS TLAT TLOST TP99 < <(perf 100.90.128.1)
stop_harness
read -r DQPS DLAT DLOST DP99 < <(perf 10.77.0.1)

echo "dns proxy (local answers, via TUN):          ${PQPS} q/s, avg latency ${PLAT} ms, p99 ${PP99} ms, lost ${PLOST}"
echo "dns proxy (same, malloc heap kept):          ${TQPS} q/s, avg latency ${TLAT} ms, p99 ${TP99} ms, lost ${TLOST}"
echo "dnsmasq   (same names from hosts, loopback): ${DQPS} q/s, avg latency ${DLAT} ms, p99 ${DP99} ms, lost ${DLOST}"
awk -v p="$PQPS" -v t="$TQPS" -v d="$DQPS" 'BEGIN { if (d > 0) printf "ratio proxy/dnsmasq: %.2f (malloc heap kept: %.2f)\n", p / d, t / d }'
echo "queries dropped by the proxy:$DROPPED"
echo "dnsperf CPU ($DNSPERF_THREADS threads) in the runs above:$(cat "$WORK/gen.cpu")"
[ -n "$HARNESS_BEFORE" ] || exit 0

# Before and after side by side, two rounds: each measures this build, the older one and dnsmasq
# within half a minute, so a change in the machine's load reaches all three alike.
AFTER_Q=$PQPS; BEFORE_Q=""; MASQ_Q=$DQPS; AFTER_P99=$PP99; BEFORE_P99=""
measure_before() {
  start_harness "$HARNESS_BEFORE"
  read -r q _ _ p99 < <(perf 100.90.128.1)
  stop_harness
  BEFORE_Q="$BEFORE_Q $q"; BEFORE_P99="$BEFORE_P99 $p99"
}
measure_before  # the first round's other two runs are the ones above
start_harness "$HARNESS"
read -r q _ _ p99 < <(perf 100.90.128.1)
stop_harness
AFTER_Q="$AFTER_Q $q"; AFTER_P99="$AFTER_P99 $p99"
measure_before
read -r q _ _ _ < <(perf 10.77.0.1)
MASQ_Q="$MASQ_Q $q"
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)
python3 - "$AFTER_Q" "$BEFORE_Q" "$MASQ_Q" "$AFTER_P99" "$BEFORE_P99" <<'PY'
import sys
def mean(text):
    v = [float(x) for x in text.split() if x not in ("", "n/a")]
    return sum(v) / len(v) if v else float("nan")
a, b, d, ap, bp = (mean(t) for t in sys.argv[1:6])
print()
print("| figure | before | after | goal |")
print("|---|---|---|---|")
print(f"| DNS proxy / dnsmasq (dnsperf, local answers; dnsmasq {d:,.0f} q/s) | {b / d:.2f}× ({b:,.0f} q/s) "
      f"| {a / d:.2f}× ({a:,.0f} q/s) | ≥ 2× |")
print(f"| DNS proxy p99 latency | {bp:.3f} ms | {ap:.3f} ms | - |")
PY
echo "queries dropped by the proxy (every run):$DROPPED"
echo "dnsperf CPU ($DNSPERF_THREADS threads) in every run, in order:$(cat "$WORK/gen.cpu")"
echo "load average at start / end: $LOAD_START / $LOAD_END"
