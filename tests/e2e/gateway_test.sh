#!/usr/bin/env bash
# End-to-end: the relay gateway offered with the connect message. The daemon reaches the gateway
# (wireguard-go behind the obfuscation shim in a namespace of its own) as one more WireGuard peer;
# traffic to the gateway's tunnel address leaves with the daemon's second tunnel address as source
# (seen by tcpdump in the gateway's namespace), the gateway's alias resolves through the DNS proxy,
# and "client/wg/relay/disconnect" takes address, peer, route and name away again.
# Each step prints "ok", "FAIL" or "SKIP"; exit 77 = skipped.
set -u
BED_GATEWAY=1
source "$(dirname "$0")/bed.sh"

STEP_LOGS="client.out client.log control.out gw-shim.out gw-wg.out tcpdump.out"
steps_cleanup() { [ -n "${DUMP_PID:-}" ] && kill "$DUMP_PID" 2>/dev/null; return 0; }
source "$(dirname "$0")/steps.sh"
command -v tcpdump >/dev/null || { echo "SKIP: tcpdump is not installed"; exit 77; }

step "deployment with a relay gateway"
bed_up || fatal "the bed did not come up"
bed_wait 20 test -s "$BED_DIR/register.log" || fatal "the daemon did not register within 20 s"
TUN=""
find_tun() { TUN=$(bed_in_client ip -o -4 addr show | awk -v a="$BED_TUNNEL_IP/" 'index($4,a)==1 {print $2; exit}'); [ -n "$TUN" ]; }
bed_wait 20 find_tun && find_tun || fatal "no interface carries $BED_TUNNEL_IP within 20 s"
ok "$TUN"

step "secondary address, peer and route of the gateway"
gw_pub=$(cat "$BED_DIR/gw.pub")
bed_wait 10 sh -c "ip netns exec $BED_NS_C ip -o addr show dev $TUN | grep -q ' $BED_GW_TUNNEL_IP/'" ||
  fail "no $BED_GW_TUNNEL_IP on $TUN: $(bed_in_client ip -o addr show dev $TUN)"
bed_in_daemon wg show "$TUN" allowed-ips | grep -q "^$gw_pub	$BED_GW_IP/32$" ||
  fail "no gateway peer with $BED_GW_IP/32: $(bed_in_daemon wg show "$TUN" allowed-ips)"
bed_in_client ip route get $BED_GW_IP | grep -q "dev $TUN" || fail "$BED_GW_IP is not routed through $TUN"
[ "$FAILED" = 0 ] && ok

step "ping the gateway: it sees the secondary tunnel address as source"
ip netns exec "$BED_NS_G" tcpdump -l -n -i "$BED_WG_G" -c 1 "icmp[icmptype] = icmp-echo and src $BED_GW_TUNNEL_IP" \
  >"$BED_DIR/tcpdump.out" 2>&1 &
DUMP_PID=$!
bed_wait 5 grep -q "listening on" "$BED_DIR/tcpdump.out"
if bed_wait 20 bed_in_client ping -c1 -W1 $BED_GW_IP; then
  bed_wait 5 grep -q "$BED_GW_TUNNEL_IP > $BED_GW_IP: ICMP echo request" "$BED_DIR/tcpdump.out" && ok ||
    fail "tcpdump saw no echo request from $BED_GW_TUNNEL_IP: $(cat "$BED_DIR/tcpdump.out")"
else
  fail "no answer from $BED_GW_IP within 20 s"
fi
kill "$DUMP_PID" 2>/dev/null; wait "$DUMP_PID" 2>/dev/null; DUMP_PID=""

step "the gateway's alias resolves through the DNS proxy"
PROXY=100.97.0.1
got=$(bed_in_client dig +short +time=2 +tries=2 @$PROXY $BED_GW_ALIAS A 2>&1)
[ "$got" = "$BED_GW_IP" ] && ok "$BED_GW_ALIAS -> $got" || fail "dig @$PROXY $BED_GW_ALIAS gave: $got"

step "/status reports the relay watch"
bed_wait 15 sh -c "ip netns exec $BED_NS_C curl -s --unix-socket $BED_DIR/tavren.sock http://localhost/status | grep -q '\"relay\":{\"connected\":true'" &&
  ok || fail "no connected relay in /status: $(bed_api http://localhost/status)"

step "client/wg/relay/disconnect removes address, peer, route and name"
bed_push '{"type":"client/wg/relay/disconnect","data":{}}'
gone() { ! bed_in_client ip -o addr show dev "$TUN" | grep -q " $BED_GW_TUNNEL_IP/"; }
if bed_wait 10 gone; then
  peers=$(bed_in_daemon wg show "$TUN" peers)
  got=$(bed_in_client dig +short +time=1 +tries=1 @$PROXY $BED_GW_ALIAS A 2>&1)
  if echo "$peers" | grep -qF "$gw_pub"; then fail "gateway peer still configured"
  elif bed_in_client ip route show dev "$TUN" | grep -q "^$BED_GW_IP "; then fail "route to $BED_GW_IP still on $TUN"
  elif [ "$got" = "$BED_GW_IP" ]; then fail "$BED_GW_ALIAS still resolves to $got"
  elif ! bed_in_client ip -o addr show dev "$TUN" | grep -q " $BED_TUNNEL_IP/"; then fail "the primary address went too"
  else ok; fi
else
  fail "$BED_GW_TUNNEL_IP still on $TUN 10 s after the disconnect message"
fi

step "no sanitizer report (a sanitizer build of the daemon)"
reports=$(grep -lE 'ERROR: (Address|Leak|Thread)Sanitizer|runtime error:' "$BED_DIR/client.out" 2>/dev/null)
[ -z "$reports" ] && ok || fail "see $reports"

[ "$FAILED" = 0 ] && echo "PASS" || echo "FAILED"
exit $FAILED
