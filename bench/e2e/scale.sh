#!/usr/bin/env bash
# Many sites on the end-to-end bed (root; everything inside network namespaces): the daemon with the
# bed's real site alone, then with the real site and BENCH_SCALE_SITES - 1 paper sites (default 1,000
# sites in all; fresh keys, endpoints nobody answers on the client's link), in the same run. For each:
# connect message -> first ping answered, the daemon's threads, RSS (with the smaps breakdown) and
# CPU, and the tunnel's RTT and loss to the real site (its server address and a host of its subnet)
# after the start-up work has settled.
# With the single site it then pushes one large control message (BENCH_LARGE_MB, default 20 MB: a
# list of small objects, of a type the daemon has no handler for, so only reading, inflating and
# parsing it cost memory) and reports RSS before, 1 s and 5 s after it.
# Usage: sudo bench/e2e/scale.sh   (BENCH_SCALE_SITES=1000, BENCH_SETTLE=5 s, BENCH_PINGS=300,
#                                   BENCH_LARGE_MB=20)
set -u
cd "$(dirname "$0")/../.." || exit 1
BENCH_NAME=bench/e2e/scale
source bench/bed_env.sh
MANY=${BENCH_SCALE_SITES:-1000}
SETTLE=${BENCH_SETTLE:-5}
PINGS=${BENCH_PINGS:-300}
LARGE_MB=${BENCH_LARGE_MB:-20}

# The paper sites of this benchmark: as the bed's own, but every site gets a subnet and an endpoint of
# its own (the bed's formula repeats them past 250 and 150 sites, which would make a thousand sites
# claim the same ranges), and the keys are made once for every run.
bed_extra_sites() {
  local i
  for ((i = 2; i <= ${BED_EXTRA_SITES:-0} + 1; i++)); do
    printf ',\n {"siteId":%d,"name":"paper%d","endpoint":"192.168.77.%d:%d","publicKey":"%s","serverIP":"100.96.%d.%d/32","serverPort":51820,"remoteSubnets":["10.%d.%d.0/24"]}' \
      $i $i $((100 + i % 150)) $((51820 + i / 150)) "${PAPER_KEYS[i]}" $((1 + i / 250)) $((i % 250 + 1)) \
      $((78 + i / 250)) $((i % 250))
  done
}

cleanup() {
  bed_kill client; bed_kill mntns
  bed_down
}
trap cleanup EXIT
trap 'exit 130' INT TERM

pid() { cat "$BED_DIR/client.pid"; }
threads() { ls "/proc/$(pid)/task" 2>/dev/null | wc -l; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$(pid)/status" 2>/dev/null || echo n/a; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$(pid)/stat" 2>/dev/null || echo 0; }

# ping_stats ADDR: "<loss %> <min>/<avg>/<max>/<mdev> ms" of PINGS echoes 10 ms apart through the tunnel
ping_stats() {
  bed_in_client ping -n -q -c "$PINGS" -i 0.01 -W 1 "$1" 2>&1 |
    awk '/packet loss/ {for (i = 1; i <= NF; i++) if ($i ~ /%$/) loss = $i}
         /^rtt|^round-trip/ {split($0, a, " = "); split(a[2], b, " "); rtt = b[1]}
         END {printf "%s loss, rtt min/avg/max/mdev %s ms\n", (loss == "" ? "?" : loss), (rtt == "" ? "n/a" : rtt)}'
}

# run_daemon SITES: starts the control and the daemon; leaves CONNECT_MS and the figures in R_*.
run_daemon() {
  local n=$1
  BED_EXTRA_SITES=$((n - 1))
  CONNECT_MS=n/a
  bed_start_control || return 1
  bed_start_client
  bed_wait 60 test -s "$BED_DIR/register.log" || { echo "  the daemon did not register: $(tail -3 "$BED_DIR/client.out")"; return 1; }
  local t0 t1 end=$((SECONDS + 60))
  t0=$(awk 'NR==1 {print $1}' "$BED_DIR/register.log")
  until bed_in_client ping -c1 -W0.2 -q $BED_SERVER_IP >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && { echo "  no ping through the tunnel within 60 s"; break; }
  done
  t1=$(date +%s.%N)
  [ $SECONDS -lt $end ] && CONNECT_MS=$(python3 -c "print('%.0f' % ((float('$t1') - float('$t0')) * 1000))")
  R_THREADS_EARLY=$(threads)
  sleep "$SETTLE"
  local c0 c1 w0 w1
  R_THREADS=$(threads)
  R_RSS=$(rss_kb)
  c0=$(cpu_ticks); w0=$(date +%s.%N)
  R_PING_SERVER=$(ping_stats $BED_SERVER_IP)
  R_PING_HOST=$(ping_stats $BED_HOST_IP)
  c1=$(cpu_ticks); w1=$(date +%s.%N)
  R_CPU=$(python3 -c "print('%.1f' % (100.0 * ($c1 - $c0) / $(getconf CLK_TCK) / ($w1 - $w0)))")
  R_THREADS_LATE=$(threads)
  R_RSS_LATE=$(rss_kb)
  R_BREAKDOWN=$(python3 bench/e2e/smaps_breakdown.py "$(pid)" 2>/dev/null || echo "  (no breakdown)")
}

# large_message: pushes one LARGE_MB control message to the running daemon; leaves the figures in R_LARGE.
large_message() {
  local before after1 after5
  before=$(rss_kb)
  python3 -c "
import json, sys
n = $LARGE_MB * 1024 * 1024 // 64
items = [{'id': i, 'name': 'item%08d' % i, 'on': True} for i in range(n)]
sys.stdout.write(json.dumps({'type': 'bench/large', 'data': {'items': items}}, separators=(',', ':')) + '\n')
" >&"$BED_CONTROL_FD"
  sleep 1
  after1=$(rss_kb)
  sleep 4
  after5=$(rss_kb)
  R_LARGE="one ${LARGE_MB} MB control message: RSS before / 1 s after / 5 s after:  $before / $after1 / $after5 kB"
}

stop_daemon() {
  bed_kill client; bed_kill mntns; bed_kill control
  [ -n "${BED_CONTROL_FD:-}" ] && { exec {BED_CONTROL_FD}>&-; } 2>/dev/null
  BED_CONTROL_FD=
  rm -f "$BED_DIR/control.in" "$BED_DIR/control.endpoint" "$BED_DIR/register.log"
  local k
  for k in $(bed_in_site wg show "$BED_WG_S" peers 2>/dev/null); do bed_in_site wg set "$BED_WG_S" peer "$k" remove; done
}

report() {  # LABEL
  cat <<EOF
== $1
connect message -> first ping answered:  $CONNECT_MS ms
threads at first ping / settled / after the pings:  ${R_THREADS_EARLY:-n/a} / ${R_THREADS:-n/a} / ${R_THREADS_LATE:-n/a}
RSS settled / after the pings:  ${R_RSS:-n/a} / ${R_RSS_LATE:-n/a} kB
daemon CPU while pinging:  ${R_CPU:-n/a} % of one core
tunnel to the site's server $BED_SERVER_IP:  ${R_PING_SERVER:-n/a}
tunnel to the site's host $BED_HOST_IP:  ${R_PING_HOST:-n/a}
${R_LARGE:+$R_LARGE
}${R_BREAKDOWN:-  (no breakdown)}
EOF
}

bed_check_tools || exit 1
bed_up_network || exit 1
PAPER_KEYS=()
for ((i = 2; i <= MANY; i++)); do PAPER_KEYS[i]=$(wg genkey | wg pubkey); done

echo "== ($PINGS echoes 10 ms apart per address, $SETTLE s after the first ping)"
for n in 1 "$MANY"; do
  R_THREADS_EARLY='' R_THREADS='' R_THREADS_LATE='' R_RSS='' R_RSS_LATE='' R_CPU='' R_PING_SERVER='' R_PING_HOST='' R_BREAKDOWN=''
  R_LARGE=''
  if run_daemon "$n"; then
    [ "$n" = 1 ] && [ "$LARGE_MB" -gt 0 ] && large_message
    report "tavren-client with $n site(s)"
  else
    report "tavren-client with $n site(s) (failed)"
  fi
  stop_daemon
done
