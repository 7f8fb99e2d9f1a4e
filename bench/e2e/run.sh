#!/usr/bin/env bash
# The tunnel benchmark on the end-to-end bed (root; everything inside network namespaces):
#  - iperf3 through the whole daemon path (TUN, middle device, WireGuard, obfuscation, shim,
#    wireguard-go) and, on the same link in the same run, through a pair of plain wireguard-go devices;
#  - the time from the connect message (the register hook runs just before it goes out) to the
#    first successful ping of the site's server address;
#  - the daemon's resident memory with 1 site, and with 1 + BENCH_PAPER_SITES sites (default 99), each
#    with a breakdown from /proc/PID/smaps (bench/e2e/smaps_breakdown.py).
# Usage: sudo bench/e2e/run.sh   (BENCH_SECONDS=5 per iperf3 run; BENCH_MEMORY_ONLY=1 skips iperf3)
# BENCH_BEFORE=<build dir of an older commit>: that build's daemon runs the same steps right after this
# one's, on the same bed (the bed's control, shim and peers stay this build's), and the run ends with one
# table, figure | before | after | goal. About 1.5 min, 2.5 min with an older build.
# A thousand sites: bench/e2e/scale.sh; the connect path step by step: bench/startup/run.sh.
set -u
cd "$(dirname "$0")/../.."
BENCH_NAME=bench/e2e
source bench/bed_env.sh
SECS=${BENCH_SECONDS:-5}
PAPER=${BENCH_PAPER_SITES:-99}
BASE_C=wgbc$BED_SUFFIX
BASE_S=wgbs$BED_SUFFIX

cleanup() {
  bed_kill base-c; bed_kill base-s; bed_kill iperf
  rm -f /var/run/wireguard/$BASE_C.sock /var/run/wireguard/$BASE_S.sock
  bed_down
}
trap cleanup EXIT
trap 'exit 130' INT TERM

iperf_mbps() {  # ADDR [extra iperf3 args]: prints the receiver's bit rate in Mbit/s
  local addr=$1; shift
  bed_in_client iperf3 -c "$addr" -t "$SECS" -J "$@" 2>/dev/null |
    python3 -c 'import json,sys; j=json.load(sys.stdin); print("%.0f" % (j["end"]["sum_received"]["bits_per_second"]/1e6))' 2>/dev/null ||
    echo "n/a"
}

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$(cat "$BED_DIR/client.pid")/status" 2>/dev/null || echo "n/a"; }
breakdown() { python3 bench/e2e/smaps_breakdown.py "$(cat "$BED_DIR/client.pid")" 2>/dev/null || echo "  (no breakdown)"; }
MEMORY_ONLY=${BENCH_MEMORY_ONLY:-}
BEFORE_BIN=${BENCH_BEFORE:+$BENCH_BEFORE/daemon/tavren-client}
[ -z "$BEFORE_BIN" ] || [ -x "$BEFORE_BIN" ] || { echo "missing $BEFORE_BIN"; exit 1; }
mb() { case $1 in ''|n/a) echo n/a ;; *) awk -v k="$1" 'BEGIN { printf "%.1f MB", k / 1024 }' ;; esac; }
libs_of() {  # the libraries line of a breakdown -> "N.N MB" resident
  local kb
  kb=$(printf '%s\n' "$1" | awk '$1 == "libraries" {print $2; exit}')
  mb "$kb"
}

# The baseline: two plain wireguard-go devices over the same veth link.
baseline_up() {
  (umask 077; wg genkey >"$BED_DIR/bc.key"; wg genkey >"$BED_DIR/bs.key")
  bed_start_bg base-c ip netns exec "$BED_NS_C" wireguard-go -f "$BASE_C"
  bed_start_bg base-s ip netns exec "$BED_NS_S" wireguard-go -f "$BASE_S"
  bed_wait 10 test -S /var/run/wireguard/$BASE_C.sock || return 1
  bed_wait 10 test -S /var/run/wireguard/$BASE_S.sock || return 1
  bed_in_client wg set $BASE_C private-key "$BED_DIR/bc.key" listen-port 51830 \
    peer "$(wg pubkey <"$BED_DIR/bs.key")" endpoint $BED_SITE_LINK:51831 allowed-ips 100.98.0.1/32
  bed_in_site wg set $BASE_S private-key "$BED_DIR/bs.key" listen-port 51831 \
    peer "$(wg pubkey <"$BED_DIR/bc.key")" allowed-ips 100.98.0.2/32
  bed_in_client ip addr add 100.98.0.2/32 peer 100.98.0.1/32 dev $BASE_C
  bed_in_site ip addr add 100.98.0.1/32 peer 100.98.0.2/32 dev $BASE_S
  bed_in_client ip link set $BASE_C up mtu 1420
  bed_in_site ip link set $BASE_S up mtu 1420
  bed_wait 10 bed_in_client ping -c1 -W1 100.98.0.1
}

run_daemon() {  # starts the bed's control and daemon; measures connect -> first ping
  bed_start_control || return 1
  bed_start_client
  bed_wait 20 test -s "$BED_DIR/register.log" || { echo "daemon did not register: $(tail -3 "$BED_DIR/client.out")"; return 1; }
  local t0 t1
  t0=$(awk 'NR==1 {print $1}' "$BED_DIR/register.log")
  local end=$((SECONDS + 30))
  until bed_in_client ping -c1 -W0.2 -q $BED_SERVER_IP >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && { echo "no ping through the tunnel within 30 s"; return 1; }
  done
  t1=$(date +%s.%N)
  CONNECT_MS=$(python3 -c "print('%.0f' % ((float('$t1') - float('$t0')) * 1000))")
}

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
echo "load average at start: $LOAD_START ($(nproc) cores)"
bed_check_tools || exit 1
command -v iperf3 >/dev/null || { echo "missing iperf3"; exit 1; }
bed_up_network || exit 1
bed_start_bg iperf ip netns exec "$BED_NS_S" iperf3 -s
bed_wait 5 sh -c "ip netns exec $BED_NS_S ss -ltn | grep -q :5201"

RAW=n/a; BASE=n/a; BASE_R=n/a
[ -z "$MEMORY_ONLY" ] && echo "== link without a tunnel (veth)" && RAW=$(iperf_mbps $BED_SITE_LINK)
[ -z "$MEMORY_ONLY" ] && echo "== pair of plain wireguard-go devices"
if [ -n "$MEMORY_ONLY" ]; then
  :
elif baseline_up; then
  BASE=$(iperf_mbps 100.98.0.1); BASE_R=$(iperf_mbps 100.98.0.1 -R)
else
  BASE=n/a; BASE_R=n/a
fi

# daemon_runs TAG: the daemon ($BED_CLIENT_BIN) with 1 site (connect time, idle memory, iperf3 both
# ways, memory after), then with 1 + PAPER sites; the figures go into variables ending in _TAG.
daemon_runs() {
  local tag=$1
  local connect1=n/a connect100=n/a daemon=n/a daemon_r=n/a rss1=n/a rss1_idle=n/a rss100=n/a bd1="" bd100=""
  BED_EXTRA_SITES=0
  CONNECT_MS=n/a
  if run_daemon; then
    connect1=$CONNECT_MS
    sleep 2  # past the start-up work, as for the paper sites below
    rss1_idle=$(rss_kb)
    bd1=$(breakdown)
    if [ -z "$MEMORY_ONLY" ]; then
      daemon=$(iperf_mbps $BED_SERVER_IP); daemon_r=$(iperf_mbps $BED_SERVER_IP -R)
    fi
    rss1=$(rss_kb)
    bench_daemon_down
    echo "== tavren-client$2 with $((PAPER + 1)) sites"
    BED_EXTRA_SITES=$PAPER
    CONNECT_MS=n/a
    if run_daemon; then
      connect100=$CONNECT_MS
      sleep 2  # let the per-site work of the paper sites settle before reading the memory
      rss100=$(rss_kb)
      bd100=$(breakdown)
    fi
  fi
  bench_daemon_down
  BED_EXTRA_SITES=0
  printf -v "CONNECT_MS_$tag" %s "$connect1"; printf -v "CONNECT100_MS_$tag" %s "$connect100"
  printf -v "DAEMON_$tag" %s "$daemon"; printf -v "DAEMON_R_$tag" %s "$daemon_r"
  printf -v "RSS1_$tag" %s "$rss1"; printf -v "RSS1_IDLE_$tag" %s "$rss1_idle"; printf -v "RSS100_$tag" %s "$rss100"
  printf -v "BREAKDOWN1_$tag" %s "$bd1"; printf -v "BREAKDOWN100_$tag" %s "$bd100"
}

AFTER_BIN=$BED_CLIENT_BIN
echo "== tavren-client with 1 site"
daemon_runs after ""
if [ -n "$BEFORE_BIN" ]; then
  echo "== tavren-client before with 1 site"
  BED_CLIENT_BIN=$BEFORE_BIN
  daemon_runs before " before"
  BED_CLIENT_BIN=$AFTER_BIN
fi
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)

cat <<EOF

== results ($SECS s per iperf3 run, TCP, one stream)
veth link, no tunnel:                      ${RAW} Mbit/s
plain wireguard-go pair:                   ${BASE} Mbit/s up, ${BASE_R} Mbit/s down
tavren-client -> shim -> wireguard-go:     ${DAEMON_after} Mbit/s up, ${DAEMON_R_after} Mbit/s down
connect message -> first ping (1 site):    ${CONNECT_MS_after} ms
connect message -> first ping ($((PAPER + 1)) sites): ${CONNECT100_MS_after} ms
daemon RSS, 1 site, idle / after iperf3:   ${RSS1_IDLE_after} / ${RSS1_after} kB
daemon RSS, $((PAPER + 1)) sites:                  ${RSS100_after} kB

daemon memory, 1 site, idle:
${BREAKDOWN1_after:-  n/a}
daemon memory, $((PAPER + 1)) sites:
${BREAKDOWN100_after:-  n/a}
EOF
[ -n "$BEFORE_BIN" ] || exit 0

cat <<EOF

daemon before, memory, 1 site, idle:
${BREAKDOWN1_before:-  n/a}
daemon before, memory, $((PAPER + 1)) sites:
${BREAKDOWN100_before:-  n/a}

| figure | before | after | goal |
|---|---|---|---|
| daemon RSS idle, 1 site | $(mb "$RSS1_IDLE_before") | $(mb "$RSS1_IDLE_after") | ≤ 12 MB |
| daemon RSS idle, $((PAPER + 1)) sites | $(mb "$RSS100_before") | $(mb "$RSS100_after") | ≤ 14 MB |
| shared libraries of the RSS, 1 site idle | $(libs_of "$BREAKDOWN1_before") | $(libs_of "$BREAKDOWN1_after") | - |
| daemon RSS after iperf3, 1 site | $(mb "$RSS1_before") | $(mb "$RSS1_after") | - |
| iperf3 through the daemon, up / down (wireguard-go pair $BASE / $BASE_R Mbit/s) | $DAEMON_before / $DAEMON_R_before Mbit/s | $DAEMON_after / $DAEMON_R_after Mbit/s | - |
| connect message -> first ping, 1 / $((PAPER + 1)) sites | $CONNECT_MS_before / $CONNECT100_MS_before ms | $CONNECT_MS_after / $CONNECT100_MS_after ms | - |
EOF
echo "load average at start / end: $LOAD_START / $LOAD_END"
