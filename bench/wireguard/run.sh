#!/usr/bin/env bash
# Throughput of a pair of our userspace WireGuard devices against a pair of wireguard-go devices,
# measured in the same run with iperf3 (TCP) through each tunnel, each pair in network namespaces
# of its own joined by a veth pair; then the resident memory of an idle device with 100 peers.
# Needs root. Uses build/bench/platform/wireguard/tavren-wg (cmake --preset bench && cmake --build
# --preset bench), or TAVREN_WG=<path>. DURATION (seconds per iperf3 run, default 10).
set -euo pipefail
umask 077
cd "$(dirname "$0")/../.."
TAVREN_WG=${TAVREN_WG:-build/bench/platform/wireguard/tavren-wg}
[ -x "$TAVREN_WG" ] || TAVREN_WG=build/release/platform/wireguard/tavren-wg
DURATION=${DURATION:-10}
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
[ -x "$TAVREN_WG" ] || { echo "tavren-wg not built" >&2; exit 1; }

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

# pair <tag> <impl-cmd> : two namespaces, a veth, one device in each, configured and up.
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
  ip netns exec "$b" env WG_PROCESS_FOREGROUND=1 $impl -f "$ib" >"$WORK/$ib.log" 2>&1 &
  PIDS+=($!)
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
  ip netns exec "$b" iperf3 -s -D -1 -B 10.204.0.2 >/dev/null
  sleep 0.3
  ip netns exec "$a" iperf3 -c 10.204.0.2 -t "$DURATION" -J >"$WORK/$tag.json"
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("%.0f" % (d["end"]["sum_received"]["bits_per_second"]/1e6))' "$WORK/$tag.json" >"$WORK/$tag.mbps"
}

# Not in subshells: the cleanup must see every namespace and process.
pair t "$TAVREN_WG"
pair g wireguard-go
ours=$(cat "$WORK/t.mbps")
theirs=$(cat "$WORK/g.mbps")
echo "iperf3 TCP through a pair of tavren-wg devices:   ${ours} Mbit/s"
echo "iperf3 TCP through a pair of wireguard-go devices: ${theirs} Mbit/s"
python3 -c "print('ratio tavren-wg / wireguard-go: %.2f' % ($ours / $theirs))"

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
