#!/usr/bin/env bash
# Failover timings on the end-to-end bed with a relay (root; everything inside network namespaces),
# with the daemon's default intervals and no on-demand probes:
#  - from blocking the site's direct path in the client's namespace to the first ping of the host
#    behind the site answered through the relay stand-in;
#  - from unblocking it to WireGuard pointing at the direct endpoint again, with a ping answered.
# The path loop has settled first (BENCH_SETTLE seconds, default 60), so its interval has backed off
# to 30 s as in a long-running daemon.
# Usage: sudo bench/e2e/failover.sh
set -u
cd "$(dirname "$0")/../.."
export BED_RELAY=1
BENCH_NAME=bench/e2e/failover
source bench/bed_env.sh
SETTLE=${BENCH_SETTLE:-60}
trap bed_down EXIT
trap 'exit 130' INT TERM

bed_up || exit 1
bed_wait 20 test -s "$BED_DIR/register.log" || { echo "no registration"; exit 1; }
TUN=""
find_tun() { TUN=$(bed_in_client ip -o -4 addr show | awk -v a="$BED_TUNNEL_IP/" 'index($4,a)==1 {print $2; exit}'); [ -n "$TUN" ]; }
bed_wait 20 find_tun && find_tun || { echo "no tunnel interface"; exit 1; }
ping_host() { bed_in_client ping -c1 -W1 $BED_HOST_IP >/dev/null 2>&1; }
wg_endpoint() { bed_in_daemon wg show "$TUN" endpoints 2>/dev/null | awk '{print $2}'; }
bed_wait 20 ping_host || { echo "no ping over the direct path"; exit 1; }
sleep "$SETTLE"

bed_in_client nft -f - <<NFT
table ip tvbench {
  chain out { type filter hook output priority 0; policy accept; ip daddr $BED_SITE_LINK drop; }
}
NFT
T0=$(date +%s.%N)
bed_wait 180 sh -c "[ \"\$(ip netns exec $BED_NS_C true; nsenter -t $(cat "$BED_DIR/client.pid") -m -n wg show $TUN endpoints | awk '{print \$2}')\" = $BED_RELAY_IP:$BED_RELAY_PORT ]" ||
  { echo "not relayed within 180 s"; exit 1; }
bed_wait 30 ping_host || { echo "no ping through the relay"; exit 1; }
T1=$(date +%s.%N)
bed_in_client nft delete table ip tvbench
T2=$(date +%s.%N)
bed_wait 180 sh -c "[ \"\$(nsenter -t $(cat "$BED_DIR/client.pid") -m -n wg show $TUN endpoints | awk '{print \$2}')\" = $BED_SITE_LINK:$BED_SITE_PORT ]" ||
  { echo "not direct again within 180 s"; exit 1; }
bed_wait 30 ping_host || { echo "no ping over the direct path"; exit 1; }
T3=$(date +%s.%N)
python3 -c "print('failover: blocked -> first ping through the relay: %.1f s' % ($T1 - $T0)); print('failover: unblocked -> direct again with a ping: %.1f s' % ($T3 - $T2))"
