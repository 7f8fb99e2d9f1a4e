#!/usr/bin/env bash
# SM4-CTR throughput (ours against OpenSSL's EVP sm4-ctr, same buffers, same run) and the cost of one
# datagram's obfuscation round trip. Build first: cmake --preset bench && cmake --build --preset bench
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=build/bench/bench/obfs/obfs_bench
OUT=$(mktemp --suffix=.json)
trap 'rm -f "$OUT"' EXIT
"$BIN" --benchmark_min_time=0.3 --benchmark_out="$OUT" --benchmark_out_format=json "$@"
python3 - "$OUT" <<'PY'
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
