#!/usr/bin/env bash
# Style and static checks of the C++ tree; `make test` runs them first and fails on any violation.
#   format: every C++ file keeps the layout of .clang-format (the whole tree: a few CPU-seconds).
#   names:  no identifier is spelled snake_case_ (data members are camelBack_), in the whole tree.
#   tidy:   the sources of the folders in TIDY_SCOPE pass the checks of .clang-tidy: checks that find
#           real faults (use after move, dangling views, swapped arguments, ...) and the member naming rule.
# Usage: scripts/lint.sh [format|names|tidy|all]   (default all)
#   LINT_JOBS sets the parallelism (default: the number of cores);
#   LINT_TIDY_SCOPE=all runs clang-tidy over every daemon and platform source instead (about 17 CPU-minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
jobs=${LINT_JOBS:-$(nproc)}

# Why this scope: clang-tidy parses each source as a compiler does, and a source of daemon/client or
# daemon/internal/peers pulls in most of the tree's headers (about 10 CPU-seconds each): all 155 daemon and
# platform sources cost about 17 CPU-minutes, while `make test` has about 5 to spare. The folders below cost
# about 2 CPU-minutes together and hold the concurrent data path, where a use after move, a dangling view
# or a lost wake-up does the most harm and is the hardest to catch in a test: the WireGuard device with its
# per-queue senders, receivers and handshake workers, the TUN queues, the user-space IP stack, the UDP
# socket groups of the shared bind, and the contexts, task groups and clocks every thread runs on. Left out
# for cost: the pure decoders and helpers (platform/base, daemon/internal/obfs, dns, ...), which unit tests
# and the fuzz targets cover, and the orchestrator. `LINT_TIDY_SCOPE=all scripts/lint.sh tidy` checks all.
TIDY_SCOPE=(platform/wireguard platform/tun platform/netstack platform/async daemon/internal/bind)

cxx_files() {
  find platform daemon desktop tests bench fuzz \
    \( -path desktop/frontend -o -name build \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print | sort
}

check_format() {
  # Many files per clang-format run (its start-up costs more than checking a file). Without -Werror it
  # reports every file that differs and fails only on a real error (a bad .clang-format, a missing file).
  local out bad
  out=$(cxx_files | xargs -P "$jobs" -n 60 clang-format --dry-run 2>&1) || {
    echo "$out" | grep -v clang-format-violations | head -n 20 || true
    echo "lint: clang-format failed" >&2
    return 1
  }
  bad=$(echo "$out" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: .*clang-format-violations.*/\1/p' | sort -u)
  if [ -n "$bad" ]; then
    echo "$bad"
    echo "lint: these $(echo "$bad" | wc -l) files differ from .clang-format (fix: clang-format -i <file>)" >&2
    return 1
  fi
  echo "lint: clang-format clean ($(cxx_files | wc -l) files)"
}

check_names() {
  cxx_files | python3 scripts/lint_names.py || {
    echo "lint: identifiers spelled snake_case_ (data members are camelBack_)" >&2
    return 1
  }
  echo "lint: member names clean"
}

check_tidy() {
  # A compile database of its own, configured (not built) with clang, which clang-tidy parses like.
  local db=build/tidy
  mkdir -p "$db"
  cmake -S . -B "$db" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVREN_PCH=OFF -DTAVREN_UNITY=OFF -DTAVREN_BUILD_TESTS=OFF \
    >"$db/configure.log" 2>&1 || { cat "$db/configure.log"; return 1; }
  local scope=("${TIDY_SCOPE[@]}")
  [ "${LINT_TIDY_SCOPE:-}" = all ] && scope=(platform daemon)
  local files
  files=$(python3 -c '
import json, os, sys
root = os.getcwd() + "/"
scope = tuple(root + d + "/" for d in sys.argv[2:])
for e in json.load(open(sys.argv[1])):
    f = e["file"]
    if f.startswith(scope) and not f.endswith("_test.cpp"):
        print(f)' "$db/compile_commands.json" "${scope[@]}" | sort -u)
  local log=$db/clang-tidy.log
  if ! echo "$files" | xargs -P "$jobs" -n 2 clang-tidy -p "$db" --quiet >"$log" 2>&1; then
    grep -E -A4 '(warning|error):' "$log" | head -n 120 || true
    echo "lint: clang-tidy found faults (all of them: $log)" >&2
    return 1
  fi
  echo "lint: clang-tidy clean ($(echo "$files" | wc -l) files: ${scope[*]})"
}

case $what in
  format) check_format ;;
  names) check_names ;;
  tidy) check_tidy ;;
  all) check_format && check_names && check_tidy ;;
  *) echo "usage: $0 [format|names|tidy|all]" >&2; exit 2 ;;
esac
