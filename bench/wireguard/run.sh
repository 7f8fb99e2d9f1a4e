#!/usr/bin/env bash
# Throughput and CPU cost of a pair of our userspace WireGuard devices against a pair of wireguard-go
# devices and against the plain veth link under both, all measured in the same run with iperf3 (TCP,
# one stream and 4 parallel streams). Each pair lives in network namespaces of its own joined by a
# veth pair; the veth baseline is iperf3 over that same veth pair between the same namespaces.
# CPU cost: user+system CPU seconds of both device processes (from /proc/PID/stat, all threads) per
# GB the receiver got, each end and both together. Then the resident memory of an idle device with
# 100 peers.
# Needs root. Uses build/bench/platform/wireguard/tavren-wg (cmake --preset bench && cmake --build
# --preset bench), or TAVREN_WG=<path>. DURATION (seconds per iperf3 run, default 10).
# TAVREN_WG_BEFORE=<path>: another build (an older commit) measured as a fourth pair in the same run,
# so that a change is compared on one machine under one load. TAVREN_WG_QUEUES is passed to both.
# BENCH_BEFORE=<build dir of an older commit> (the convention of every bench) implies
# TAVREN_WG_BEFORE=$BENCH_BEFORE/platform/wireguard/tavren-wg; with an older build the run ends with
# one table, figure | before | after | goal. The load average at the start and the end is printed:
# only ratios within one run count. About 2 min (DURATION=10), 3 min with an older build.
set -euo pipefail
umask 077
cd "$(dirname "$0")/../.."
TAVREN_WG=${TAVREN_WG:-build/bench/platform/wireguard/tavren-wg}
[ -x "$TAVREN_WG" ] || TAVREN_WG=build/release/platform/wireguard/tavren-wg
DURATION=${DURATION:-10}
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
[ -x "$TAVREN_WG" ] || { echo "tavren-wg not built" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "missing iperf3" >&2; exit 1; }

ID=$$
WORK=$(mktemp -d /tmp/wgbench.XXXXXX)
NSES=()
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for n in "${NSES[@]}"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
TICKS=$(getconf CLK_TCK)
PORT=5301  # each iperf3 run gets a one-off server on a port of its own

# user+system CPU ticks of a process and all its threads
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# pair <tag> <impl-cmd> : two namespaces, a veth, one device in each, configured and up.
# Leaves NS_A_<tag>, NS_B_<tag>, PID_A_<tag>, PID_B_<tag>.
pair() {
  local tag=$1 impl=$2
  local a=wbA${tag}$ID b=wbB${tag}$ID ia=w${tag}a$((ID % 10000)) ib=w${tag}b$((ID % 10000))
  NSES+=("$a" "$b")
  ip netns add "$a"
  ip netns add "$b"
  ip link add v${tag}a$ID netns "$a" type veth peer name v${tag}b$ID netns "$b"
  ip -n "$a" addr add 10.203.0.1/24 dev v${tag}a$ID
  ip -n "$b" addr add 10.203.0.2/24 dev v${tag}b$ID
  for n in "$a" "$b"; do ip -n "$n" link set lo up; done
  ip -n "$a" link set v${tag}a$ID up
  ip -n "$b" link set v${tag}b$ID up
  ip netns exec "$a" env WG_PROCESS_FOREGROUND=1 $impl -f "$ia" >"$WORK/$ia.log" 2>&1 &
  PIDS+=($!)
  printf -v "PID_A_$tag" %s $!
  ip netns exec "$b" env WG_PROCESS_FOREGROUND=1 $impl -f "$ib" >"$WORK/$ib.log" 2>&1 &
  PIDS+=($!)
  printf -v "PID_B_$tag" %s $!
  printf -v "NS_A_$tag" %s "$a"
  printf -v "NS_B_$tag" %s "$b"
  for _ in $(seq 50); do
    [ -S /var/run/wireguard/$ia.sock ] && [ -S /var/run/wireguard/$ib.sock ] && break
    sleep 0.1
  done
  wg genkey >"$WORK/$tag.ka"
  wg genkey >"$WORK/$tag.kb"
  local pa pb
  pa=$(wg pubkey <"$WORK/$tag.ka")
  pb=$(wg pubkey <"$WORK/$tag.kb")
  ip netns exec "$a" wg set "$ia" private-key "$WORK/$tag.ka" listen-port 51820 peer "$pb" \
    endpoint 10.203.0.2:51820 allowed-ips 10.204.0.2/32
  ip netns exec "$b" wg set "$ib" private-key "$WORK/$tag.kb" listen-port 51820 peer "$pa" \
    endpoint 10.203.0.1:51820 allowed-ips 10.204.0.1/32
  ip -n "$a" addr add 10.204.0.1/24 dev "$ia"
  ip -n "$b" addr add 10.204.0.2/24 dev "$ib"
  ip -n "$a" link set "$ia" mtu 1420 up
  ip -n "$b" link set "$ib" mtu 1420 up
  ip netns exec "$a" ping -c 2 -W 2 10.204.0.2 >/dev/null
}

# measure <name> <ns-a> <ns-b> <server-addr> <pid-a|-> <pid-b|-> [iperf3 args]: iperf3 from ns-a to a
# one-off server in ns-b; writes "<Mbit/s> <GB received> <CPU s of a> <CPU s of b>" to $WORK/<name>.
measure() {
  local name=$1 a=$2 b=$3 addr=$4 pa=$5 pb=$6
  shift 6
  PORT=$((PORT + 1))
  ip netns exec "$b" iperf3 -s -D -1 -B "$addr" -p "$PORT" >/dev/null
  sleep 0.3
  local ca0=0 cb0=0 ca1=0 cb1=0
  [ "$pa" = - ] || ca0=$(cpu_ticks "$pa")
  [ "$pb" = - ] || cb0=$(cpu_ticks "$pb")
  ip netns exec "$a" iperf3 -c "$addr" -p "$PORT" -t "$DURATION" -J "$@" >"$WORK/$name.json"
  [ "$pa" = - ] || ca1=$(cpu_ticks "$pa")
  [ "$pb" = - ] || cb1=$(cpu_ticks "$pb")
  python3 - "$WORK/$name.json" $((ca1 - ca0)) $((cb1 - cb0)) "$TICKS" >"$WORK/$name" <<'EOF'
import json, sys
d = json.load(open(sys.argv[1]))["end"]["sum_received"]
ticks = float(sys.argv[4])
print("%.0f %.3f %.2f %.2f" % (d["bits_per_second"] / 1e6, d["bytes"] / 1e9,
                               int(sys.argv[2]) / ticks, int(sys.argv[3]) / ticks))
EOF
}

BEFORE=${TAVREN_WG_BEFORE:-}
[ -n "$BEFORE" ] || [ -z "${BENCH_BEFORE:-}" ] || BEFORE=$BENCH_BEFORE/platform/wireguard/tavren-wg
[ -z "$BEFORE" ] || [ -x "$BEFORE" ] || { echo "TAVREN_WG_BEFORE is not executable" >&2; exit 1; }
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
echo "load average at start: $LOAD_START ($(nproc) cores)"
# Not in subshells: the cleanup must see every namespace and process.
pair t "$TAVREN_WG"
pair g wireguard-go
[ -z "$BEFORE" ] || pair b "$BEFORE"
for p in 1 4; do
  measure veth$p "$NS_A_t" "$NS_B_t" 10.203.0.2 - - -P $p
  measure t$p "$NS_A_t" "$NS_B_t" 10.204.0.2 "$PID_A_t" "$PID_B_t" -P $p
  [ -z "$BEFORE" ] || measure b$p "$NS_A_b" "$NS_B_b" 10.204.0.2 "$PID_A_b" "$PID_B_b" -P $p
  measure g$p "$NS_A_g" "$NS_B_g" 10.204.0.2 "$PID_A_g" "$PID_B_g" -P $p
done
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)
echo "load average at end: $LOAD_END"

python3 - "$WORK" <<'EOF'
import os, sys
work = sys.argv[1]
before = os.path.exists(f"{work}/b1")
def load(name):
    mbps, gb, ca, cb = open(f"{work}/{name}").read().split()
    return float(mbps), float(gb), float(ca), float(cb)
print("iperf3 TCP, in one run (CPU: user+system seconds of the device processes per GB received)")
print("%-28s %11s %9s %16s %16s %10s" % ("path", "Mbit/s", "% veth", "CPU s/GB sender", "CPU s/GB recv", "s/GB both"))
for p in (1, 4):
    veth = load(f"veth{p}")[0]
    rows = [(f"veth{p}", "veth, no tunnel"), (f"t{p}", "tavren-wg pair")]
    if before:
        rows.append((f"b{p}", "tavren-wg before"))
    rows.append((f"g{p}", "wireguard-go pair"))
    for name, label in rows:
        mbps, gb, ca, cb = load(name)
        label = f"{label}, {p} stream{'s' if p > 1 else ''}"
        if name.startswith("veth"):
            print("%-28s %11.0f %8.0f%% %16s %16s %10s" % (label, mbps, 100.0, "-", "-", "-"))
        else:
            print("%-28s %11.0f %8.1f%% %16.2f %16.2f %10.2f" % (label, mbps, 100 * mbps / veth, ca / gb, cb / gb, (ca + cb) / gb))
for p in (1, 4):
    t, g = load(f"t{p}"), load(f"g{p}")
    print("tavren-wg / wireguard-go, %d stream%s: throughput %.2fx, CPU per GB %.2fx" %
          (p, "s" if p > 1 else "", t[0] / g[0], ((t[2] + t[3]) / t[1]) / ((g[2] + g[3]) / g[1])))
    if before:
        b = load(f"b{p}")
        print("tavren-wg / before, %d stream%s: throughput %.2fx, CPU per GB %.2fx" %
              (p, "s" if p > 1 else "", t[0] / b[0], ((t[2] + t[3]) / t[1]) / ((b[2] + b[3]) / b[1])))
EOF

# Resident memory of an idle device with 100 peers (and wireguard-go's for comparison).
idle() {
  local impl=$1 tag=$2
  local n=wbI${tag}$ID ifc=w${tag}i$((ID % 10000))
  NSES+=("$n")
  ip netns add "$n"
  ip netns exec "$n" env WG_PROCESS_FOREGROUND=1 $impl -f "$ifc" >"$WORK/$ifc.log" 2>&1 &
  local pid=$!
  PIDS+=($pid)
  for _ in $(seq 50); do [ -S /var/run/wireguard/$ifc.sock ] && break; sleep 0.1; done
  wg genkey >"$WORK/$tag.idle"
  local args=()
  for i in $(seq 1 100); do
    args+=(peer "$(wg genkey | wg pubkey)" endpoint "10.205.$((i / 250)).$((i % 250 + 1)):51820" allowed-ips "10.206.$i.0/24")
  done
  ip netns exec "$n" wg set "$ifc" private-key "$WORK/$tag.idle" listen-port 51820 "${args[@]}"
  ip -n "$n" link set "$ifc" up
  sleep 1
  # The process running the device (the namespace wrapper execs into it).
  awk '/VmRSS/ {print $2}' /proc/$pid/status >"$WORK/$tag.rss"
}
idle "$TAVREN_WG" t
idle wireguard-go g
echo "idle device with 100 peers, resident memory: tavren-wg $(cat "$WORK/t.rss") kB, wireguard-go $(cat "$WORK/g.rss") kB"
[ -n "$BEFORE" ] || exit 0
idle "$BEFORE" b
echo "idle device with 100 peers, resident memory: tavren-wg before $(cat "$WORK/b.rss") kB"

python3 - "$WORK" <<'EOF'
import sys
work = sys.argv[1]
def load(name):
    mbps, gb, ca, cb = open(f"{work}/{name}").read().split()
    return float(mbps), float(gb), float(ca), float(cb)
def row(figure, before, after, goal):
    print("| %s | %s | %s | %s |" % (figure, before, after, goal))
print()
print("| figure | before | after | goal |")
print("|---|---|---|---|")
for p, goal_veth in ((1, "≥ 40 %"), (4, "≥ 50 %")):
    veth, b, t, g = load(f"veth{p}"), load(f"b{p}"), load(f"t{p}"), load(f"g{p}")
    s = "1 stream" if p == 1 else f"{p} streams"
    row(f"iperf3 TCP through a device pair, {s}: % of veth ({veth[0]:,.0f} Mbit/s)",
        f"{b[0]:,.0f} Mbit/s = {100 * b[0] / veth[0]:.1f} %", f"{t[0]:,.0f} Mbit/s = {100 * t[0] / veth[0]:.1f} %",
        goal_veth)
    row(f"same, {s}: × wireguard-go pair ({g[0]:,.0f} Mbit/s)", f"{b[0] / g[0]:.2f}×", f"{t[0] / g[0]:.2f}×",
        "≥ 5×" if p == 1 else "-")
for p in (1, 4):
    b, t, g = load(f"b{p}"), load(f"t{p}"), load(f"g{p}")
    s = "1 stream" if p == 1 else f"{p} streams"
    row(f"CPU s per GB, both ends, {s} (wireguard-go {(g[2] + g[3]) / g[1]:.1f})",
        f"{(b[2] + b[3]) / b[1]:.2f}", f"{(t[2] + t[3]) / t[1]:.2f}", "≤ 4 s")
rss = {k: int(open(f"{work}/{k}.rss").read()) for k in ("b", "t", "g")}
row(f"idle device RSS, 100 peers (wireguard-go {rss['g'] / 1024:.1f} MB)", f"{rss['b'] / 1024:.1f} MB",
    f"{rss['t'] / 1024:.1f} MB", "-")
EOF
echo "load average at start / end: $LOAD_START / $LOAD_END"
