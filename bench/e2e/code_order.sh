#!/usr/bin/env bash
# Writes daemon/idle_code_order.txt: the functions of tavren-client that run while it starts, connects
# and idles on the end-to-end bed (root; network namespaces), with 1 site and with 1 + 99 sites. The
# release and bench links put these functions first and side by side, so the pages the daemon keeps
# resident hold code it runs instead of every function that happens to sit next to one. The list only
# orders code: a function missing from it (new, renamed) still links, just further away, so a stale
# list costs memory, never correctness; rerun this after larger changes to the daemon.
# Needs valgrind (callgrind records every function that runs).
# Usage: sudo bench/e2e/code_order.sh   (the daemon of build/bench, or of BED_BUILD)
set -u
cd "$(dirname "$0")/../.." || exit 1
BENCH_NAME=bench/e2e/code_order
source bench/bed_env.sh
command -v valgrind >/dev/null || { echo "missing valgrind"; exit 1; }
OUT=daemon/idle_code_order.txt
DAEMON=$BED_CLIENT_BIN

trap 'bed_kill client; bed_kill control; bed_down' EXIT
trap 'exit 130' INT TERM
bed_up_network || exit 1
# The daemon starts under callgrind (about 20 times slower, so the waits below are long).
cat >"$BED_DIR/under-callgrind.sh" <<WRAP
#!/bin/sh
exec valgrind -q --tool=callgrind --demangle=no --callgrind-out-file="$BED_DIR/callgrind.out.\$\$" "$DAEMON" "\$@"
WRAP
chmod 755 "$BED_DIR/under-callgrind.sh"
BED_CLIENT_BIN=$BED_DIR/under-callgrind.sh

one_run() {  # EXTRA_SITES
  BED_EXTRA_SITES=$1
  bed_start_control || return 1
  bed_start_client
  bed_wait 60 test -s "$BED_DIR/register.log" || { echo "no registration: $(tail -3 "$BED_DIR/client.out")"; return 1; }
  local end=$((SECONDS + 90))
  until bed_in_client ping -c1 -W0.5 -q $BED_SERVER_IP >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && { echo "no ping through the tunnel within 90 s"; return 1; }
  done
  sleep 10  # idle: the periodic work (pings, peer checks, timers) runs at least once
  bench_daemon_down
}
one_run 0 || exit 1
one_run 99 || exit 1

# Every function callgrind saw, kept if the daemon defines it, in name order (which also keeps a
# component's functions together).
python3 - "$DAEMON" "$OUT" "$BED_DIR"/callgrind.out.* <<'PY'
import re, subprocess, sys
daemon, out, runs = sys.argv[1], sys.argv[2], sys.argv[3:]
seen = set()
for path in runs:
    with open(path, errors="replace") as f:
        for line in f:
            m = re.match(r"^c?fn=\(\d+\) (\S+)", line)
            if m:
                seen.add(m.group(1))
nm = subprocess.run(["nm", "--defined-only", daemon], capture_output=True, text=True, check=True).stdout
defined = {p[2] for p in (l.split() for l in nm.splitlines()) if len(p) == 3 and p[1] in "tTwW"}
names = sorted(seen & defined)
if len(names) < 500:
    sys.exit(f"only {len(names)} functions recorded; not writing {out}")
with open(out, "w") as f:
    f.write("".join(n + "\n" for n in names))
print(f"{out}: {len(names)} functions from {len(runs)} runs")
PY
