#!/usr/bin/env bash
# The connect path on the end-to-end bed as a timeline (root; everything inside network namespaces):
# from the connect message (the fake control's register hook stamps the time just before it goes out)
# through the daemon's steps (its own log, read with nanosecond timestamps from the local API's log
# ring), the kernel's view of the TUN interface, address and routes (ip -ts monitor in the daemon's
# namespace), the connect message on the daemon's loopback (tcpdump) and the handshake with the site,
# to the first answered echo of a ping loop that sends every 2 ms to the site's server address. Each
# gap is printed; for 1 site and for 100 sites (99 of them paper sites nobody answers for),
# BENCH_RUNS times each (default 3).
# Usage: sudo bench/startup/run.sh   (BENCH_SITES="1 100", BENCH_RUNS=3)
set -u
cd "$(dirname "$0")/../.." || exit 1
BENCH_NAME=bench/startup
source bench/bed_env.sh
RUNS=${BENCH_RUNS:-3}
SITES=${BENCH_SITES:-1 100}
MONITOR_PID=
PINGER_PID=
TCPDUMP_PID=

stop_run() {
  [ -n "$MONITOR_PID" ] && kill "$MONITOR_PID" 2>/dev/null && wait "$MONITOR_PID" 2>/dev/null
  [ -n "$PINGER_PID" ] && kill "$PINGER_PID" 2>/dev/null && wait "$PINGER_PID" 2>/dev/null
  [ -n "$TCPDUMP_PID" ] && kill "$TCPDUMP_PID" 2>/dev/null && wait "$TCPDUMP_PID" 2>/dev/null
  MONITOR_PID="" PINGER_PID="" TCPDUMP_PID=""
  bed_kill client; bed_kill mntns; bed_kill control
  [ -n "${BED_CONTROL_FD:-}" ] && { exec {BED_CONTROL_FD}>&-; } 2>/dev/null
  BED_CONTROL_FD=
  rm -f "$BED_DIR/control.in" "$BED_DIR/control.endpoint" "$BED_DIR/register.log" "$BED_DIR/logs.json" \
    "$BED_DIR/monitor.txt" "$BED_DIR/ping.out" "$BED_DIR/logs.later.json" "$BED_DIR/wire.txt"
  # The site forgets the daemon's key, so the next run starts with a fresh handshake.
  local k
  for k in $(bed_in_site wg show "$BED_WG_S" peers 2>/dev/null); do bed_in_site wg set "$BED_WG_S" peer "$k" remove; done
}
cleanup() { stop_run >/dev/null 2>&1; bed_down; }
trap cleanup EXIT
trap 'exit 130' INT TERM

# one_run SITES RUN: prints the timeline; appends the total to $BED_DIR/totals.<SITES>
one_run() {
  local n=$1
  BED_EXTRA_SITES=$((n - 1))
  ip -n "$BED_NS_C" -ts monitor link address route >"$BED_DIR/monitor.txt" 2>/dev/null &
  MONITOR_PID=$!
  ip netns exec "$BED_NS_C" python3 bench/startup/pinger.py $BED_SERVER_IP 30 >"$BED_DIR/ping.out" 2>&1 &
  PINGER_PID=$!
  bed_start_control || { echo "  the fake control did not start"; return 1; }
  # The control's messages on the daemon's loopback: when the connect message is on the wire.
  local port
  port=$(sed 's/.*://' "$BED_DIR/control.endpoint")
  ip netns exec "$BED_NS_C" tcpdump -i lo -tt -n -l -q "tcp src port $port" >"$BED_DIR/wire.txt" 2>/dev/null &
  TCPDUMP_PID=$!
  sleep 0.3
  bed_start_client
  wait "$PINGER_PID"
  PINGER_PID=
  # Read at once (the ring keeps the last 1,000 lines), and again once the rest of the sites are set
  # up; timeline.py joins the two by line id.
  bed_api "http://localhost/logs?limit=1000&level=all" >"$BED_DIR/logs.json" 2>/dev/null
  sleep "${BENCH_SETTLE:-1.5}"
  bed_api "http://localhost/logs?limit=1000&level=all" >"$BED_DIR/logs.later.json" 2>/dev/null
  kill "$MONITOR_PID" "$TCPDUMP_PID" 2>/dev/null; wait "$MONITOR_PID" "$TCPDUMP_PID" 2>/dev/null
  MONITOR_PID="" TCPDUMP_PID=""
  python3 bench/startup/timeline.py "$BED_DIR" "$(cat "$BED_DIR/site.pub")" $BED_SERVER_IP $BED_SUBNET $BED_TUNNEL_IP |
    tee "$BED_DIR/timeline.out" | grep -v '^total_ms'
  awk '/^total_ms/ {print $2}' "$BED_DIR/timeline.out" >>"$BED_DIR/totals.$n"
  # BED_KEEP=1 keeps every run's files
  mkdir -p "$BED_DIR/run-$n-$2" && cp "$BED_DIR"/{register.log,client.started,logs.json,logs.later.json,monitor.txt,ping.out,wire.txt,timeline.out} "$BED_DIR/run-$n-$2/" 2>/dev/null
}

bed_check_tools || exit 1
bed_up_network || exit 1
for n in $SITES; do
  for ((r = 1; r <= RUNS; r++)); do
    echo "== $n site(s), run $r"
    one_run "$n" "$r"
    stop_run >/dev/null 2>&1
    sleep 0.5
  done
done

echo
echo "== connect message -> first ping answered (ms; every run, then the median)"
for n in $SITES; do
  python3 - "$n" "$BED_DIR/totals.$n" <<'EOF'
import statistics, sys
vals = [v.strip() for v in open(sys.argv[2]) if v.strip()]
nums = [float(v) for v in vals if v != "n/a"]
med = "%.0f" % statistics.median(nums) if nums else "n/a"
print("%4s site(s): %-30s median %s" % (sys.argv[1], " ".join(vals), med))
EOF
done
