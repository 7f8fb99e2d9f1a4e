#!/usr/bin/env bash
# The probe stack's filter handler on packets it leaves to the system and on replies it takes, beside
# a plain copy of the same packet measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/../.."
build/bench/bench/probe_stack/bench_probe_stack --benchmark_min_time=0.2 "$@"
