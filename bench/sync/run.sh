#!/usr/bin/env bash
# A "client/sync" of 1,000 sites against a run of 1,000: one changed, one removed, one added; then a
# sync that changes nothing. Prints wall and CPU time of each.
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=${BIN:-build/bench/bench/sync/bench_sync}
"$BIN" --gtest_brief=1
