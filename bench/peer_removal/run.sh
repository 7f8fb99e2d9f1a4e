#!/usr/bin/env bash
# Site removals during a run of 1,000 sites that never answer (BENCH_SITES, BENCH_SETTLE_S,
# BENCH_REMOVALS): the removal's wall time and the longest wait of a reader of the peer manager.
set -euo pipefail
cd "$(dirname "$0")/../.."
build/bench/bench/peer_removal/bench_peer_removal "$@"
