#!/usr/bin/env bash
# Middle device passes, the exit-node NAT rewrite and the user-space stack, each beside a plain
# baseline measured in the same run (direct write to the device, plain copy).
set -euo pipefail
cd "$(dirname "$0")/../.."
build/bench/bench/packet_path/bench_packet_path --benchmark_min_time=0.2 "$@"
