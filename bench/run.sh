#!/usr/bin/env bash
# Runs every benchmark: each folder's run.sh, in name order. Binaries are in build/bench.
set -euo pipefail
cd "$(dirname "$0")/.."
for s in bench/*/run.sh; do
  [ -e "$s" ] || continue
  echo "=== $s"
  bash "$s"
done
