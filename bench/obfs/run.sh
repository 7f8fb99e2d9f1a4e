#!/usr/bin/env bash
# SM4-CTR throughput (ours against OpenSSL's EVP sm4-ctr, same buffers, same run) and the cost of one
# datagram's obfuscation round trip. Build first: cmake --preset bench && cmake --build --preset bench
# BENCH_BEFORE=<build dir of an older commit>: that build's SM4-CTR 16 KiB ratio is measured too, in
# three rounds alternating with this build's, and the run ends with one table, figure | before | after |
# goal (each ratio against OpenSSL in the same process, the median of the rounds). About 30 s, 45 s
# with an older build.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=${BIN:-build/bench/bench/obfs/obfs_bench}
BEFORE=${BENCH_BEFORE:+$BENCH_BEFORE/bench/obfs/obfs_bench}
[ -z "$BEFORE" ] || [ -x "$BEFORE" ] || { echo "missing $BEFORE" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
echo "load average at start: $LOAD_START ($(nproc) cores)"
"$BIN" --benchmark_min_time=0.3 --benchmark_out="$WORK/all.json" --benchmark_out_format=json "$@"
python3 - "$WORK/all.json" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type", "iteration") == "iteration"}
print("\nSM4-CTR throughput (MB/s = 10^6 bytes/s)")
print(f"{'buffer':>10} {'ours':>10} {'OpenSSL':>10} {'ratio':>7}")
for size in (1420, 16384, 1 << 20):
    o, s = runs.get(f"BM_CTR_Ours/{size}"), runs.get(f"BM_CTR_OpenSSL/{size}")
    if not o or not s:
        continue
    mo, ms = o["bytes_per_second"] / 1e6, s["bytes_per_second"] / 1e6
    print(f"{size:>10} {mo:>10.0f} {ms:>10.0f} {mo / ms:>6.2f}x")
ssl = runs.get("BM_CTR_OpenSSL/16384")
print("\nSM4-CTR per kernel, 16 KiB (ratio to OpenSSL's in this run)")
for name, b in runs.items():
    if name.startswith("BM_CTR_Kernel/") and "bytes_per_second" in b and ssl:
        mb = b["bytes_per_second"] / 1e6
        print(f"  {name.split('/')[1]:<12} {mb:8.0f} MB/s {mb / (ssl['bytes_per_second'] / 1e6):6.2f}x")
print("\nObfuscate + deobfuscate per datagram (ns)")
for name, b in runs.items():
    if name.startswith("BM_RoundTrip_Batch"):
        print(f"  {name + ' (per datagram)':<45} {b['ns_per_datagram'] * 1e9:8.1f} ns")
    elif name.startswith("BM_RoundTrip") or name.startswith("BM_Block"):
        print(f"  {name:<45} {b['cpu_time']:8.1f} {b['time_unit']}")
PY
[ -n "$BEFORE" ] || exit 0

FILTER='^BM_CTR_(Ours|OpenSSL)/16384$'
for round in 1 2 3; do
  "$BIN" --benchmark_filter="$FILTER" --benchmark_min_time=0.5 --benchmark_out="$WORK/after$round.json" \
    --benchmark_out_format=json >/dev/null 2>&1
  "$BEFORE" --benchmark_filter="$FILTER" --benchmark_min_time=0.5 --benchmark_out="$WORK/before$round.json" \
    --benchmark_out_format=json >/dev/null 2>&1
done
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)
python3 - "$WORK" <<'PY'
import json, statistics, sys
work = sys.argv[1]
def ratios(tag):
    out = []
    for r in (1, 2, 3):
        runs = {b["name"]: b for b in json.load(open(f"{work}/{tag}{r}.json"))["benchmarks"]}
        o, s = runs["BM_CTR_Ours/16384"]["bytes_per_second"], runs["BM_CTR_OpenSSL/16384"]["bytes_per_second"]
        out.append((o / s, o / 1e6))
    return sorted(out)[1]  # the median round
b, a = ratios("before"), ratios("after")
print()
print("| figure | before | after | goal |")
print("|---|---|---|---|")
print(f"| SM4-CTR 16 KiB / OpenSSL (median of 3 alternating rounds) | {b[0]:.2f}× ({b[1]:,.0f} MB/s) "
      f"| {a[0]:.2f}× ({a[1]:,.0f} MB/s) | ≥ 20× with GFNI |")
PY
echo "load average at start / end: $LOAD_START / $LOAD_END"
