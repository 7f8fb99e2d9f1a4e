#!/usr/bin/env bash
# The demo: a whole deployment on this machine, in network namespaces (a fake control server, a site
# running unmodified wireguard-go behind the obfuscation shim, a host in the site's subnet with
# dnsmasq, and tavren-client started as a user starts it). It shows the daemon's status, pings
# through the tunnel and resolves a site name, then tears everything down (also on Ctrl-C).
# Needs root. DEMO_HOLD=1 keeps the deployment up until Ctrl-C.
set -u
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  exec sudo -E DEMO_HOLD="${DEMO_HOLD:-}" bash "$0" "$@"
fi
source tests/e2e/bed.sh
trap bed_down EXIT
trap 'exit 130' INT TERM

read -r -d '' SUMMARY_PY <<'PY'
import json, sys
s = json.load(sys.stdin)
tip = ((s.get("networkSettings") or {}).get("ipv4_addresses") or ["-"])[0]
print("  connected=%s registered=%s tunnel=%s txBytes=%s rxBytes=%s version=%s" % (
    s.get("connected"), s.get("registered"), tip, s.get("txBytes"), s.get("rxBytes"), s.get("version")))
for sid, p in sorted((s.get("peers") or {}).items()):
    print("  site %s %s: endpoint=%s connected=%s rtt=%.2fms relay=%s" % (
        sid, p.get("name", ""), p.get("endpoint", "-"), p.get("connected"), p.get("rtt", 0) / 1e6, p.get("isRelay")))
PY
summary() {  # the /status JSON as a few readable lines, then the JSON itself
  local body
  body=$(cat)
  echo "$body" | python3 -c "$SUMMARY_PY" 2>/dev/null
  echo "  $body"
}

bed_up || exit 1
echo "== waiting for the daemon to register with the control server"
if ! bed_wait 20 test -s "$BED_DIR/register.log"; then
  echo "the daemon did not register; its output:"
  tail -20 "$BED_DIR/client.out"
  exit 1
fi
echo "== waiting for the tunnel address $BED_TUNNEL_IP"
tun_up() { bed_in_client ip -o -4 addr show | grep -q "$BED_TUNNEL_IP/"; }
if ! bed_wait 20 tun_up; then
  echo "no tunnel interface came up; the daemon's log:"
  tail -20 "$BED_DIR/client.log" 2>/dev/null || tail -20 "$BED_DIR/client.out"
  exit 1
fi
bed_in_client ip -o -4 addr show | grep "$BED_TUNNEL_IP/"
bed_in_client ip route show | grep -v "$BED_CLIENT_LINK" | sed 's/^/  route: /'
echo "== ping through the tunnel: the site's server address and a host in its subnet"
bed_wait 15 bed_in_client ping -c1 -W1 $BED_SERVER_IP
bed_in_client ping -c3 -i0.2 -W1 $BED_SERVER_IP | tail -2
bed_in_client ping -c3 -i0.2 -W1 $BED_HOST_IP | tail -2
echo "== the DNS proxy resolves the site's name $BED_ALIAS"
bed_in_client dig +short +time=2 +tries=2 @100.97.0.1 $BED_ALIAS A
echo "== the daemon's status (curl --unix-socket $BED_DIR/tavren.sock http://localhost/status)"
echo "   (waiting up to 30 s for the peer monitor to mark site 1 connected)"
t0=$SECONDS
if bed_wait 30 sh -c "ip netns exec $BED_NS_C curl -s --unix-socket $BED_DIR/tavren.sock http://localhost/status | grep -q '\"peers\":{\"1\":{[^}]*\"connected\":true'"; then
  echo "   site 1 connected after $((SECONDS - t0)) s"
fi
bed_api http://localhost/status | summary
if [ -n "${DEMO_HOLD:-}" ]; then
  echo "== up; try: sudo ip netns exec $BED_NS_C ping $BED_HOST_IP   (Ctrl-C tears it down)"
  while kill -0 "$(cat "$BED_DIR/client.pid")" 2>/dev/null; do sleep 1; done
fi
echo "== tearing down"
