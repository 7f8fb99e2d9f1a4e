#!/usr/bin/env bash
# End-to-end: the daemon, started the way a user starts it, brings a tunnel up to a site (unmodified
# wireguard-go behind the obfuscation shim) in network namespaces, and leaves nothing behind.
# Each step prints "ok", "FAIL" (the test fails) or "SKIP" with its reason. Exit 77 = skipped
# (the daemon in this build has no tunnel road yet); CTest reports that as skipped, not passed.
set -u
BED_SITE2=${BED_SITE2-1}
source "$(dirname "$0")/bed.sh"

STEP_LOGS="client.out client.log control.out site-shim.out site-wg.out site2-shim.out site2-wg.out"
source "$(dirname "$0")/steps.sh"

step "deployment"
bed_up || fatal "the bed did not come up"
ok

step "registration"
if ! bed_wait 20 test -s "$BED_DIR/register.log"; then
  if grep -q "No orchestrator is built into this tavren-client" "$BED_DIR/client.out" "$BED_DIR/client.log" 2>/dev/null; then
    skip "this tavren-client has no tunnel road yet (\"No orchestrator is built\"); no step below can run"
    FAILED=0
    exit 77
  fi
  fatal "the daemon did not register with the control server within 20 s"
fi
ok

step "TUN interface with the tunnel address"
TUN=""
find_tun() { TUN=$(bed_in_client ip -o -4 addr show | awk -v a="$BED_TUNNEL_IP/" 'index($4,a)==1 {print $2; exit}'); [ -n "$TUN" ]; }
bed_wait 20 find_tun && find_tun || fatal "no interface carries $BED_TUNNEL_IP within 20 s"
ok "$TUN"

step "routes through $TUN"
bed_wait 10 sh -c "ip netns exec $BED_NS_C ip route show dev $TUN | grep -q '^$BED_SUBNET'" ||
  fail "no route to $BED_SUBNET on $TUN: $(bed_in_client ip route show | tr '\n' ';')"
bed_in_client ip route get $BED_SERVER_IP | grep -q "dev $TUN" || fail "$BED_SERVER_IP is not routed through $TUN"
[ "$FAILED" = 0 ] && ok

step "ping the site's server address"
bed_wait 20 bed_in_client ping -c1 -W1 $BED_SERVER_IP && ok || fail "no answer from $BED_SERVER_IP within 20 s"

step "ping the host in the site's subnet"
bed_wait 20 bed_in_client ping -c1 -W1 $BED_HOST_IP && ok || fail "no answer from $BED_HOST_IP within 20 s"

step "DNS proxy answers the site's alias"
PROXY=100.97.0.1
got=$(bed_in_client dig +short +time=2 +tries=2 @$PROXY $BED_ALIAS A 2>&1)
[ "$got" = "$BED_HOST_IP" ] && ok "$BED_ALIAS -> $got" || fail "dig @$PROXY $BED_ALIAS gave: $got"

step "wg show on the daemon's configuration socket"
show=$(bed_in_daemon wg show "$TUN" dump 2>&1)
site_pub=$(cat "$BED_DIR/site.pub")
hs=$(echo "$show" | awk -v k="$site_pub" '$1==k {print $5}')
if [ -z "$hs" ]; then
  fail "no peer $site_pub in: $show"
elif [ "$hs" = 0 ] || [ $(( $(date +%s) - hs )) -gt 180 ]; then
  fail "peer has no recent handshake (latest-handshake $hs)"
else
  ok "handshake $(( $(date +%s) - hs )) s ago"
fi

step "/status shows the site"
connected_site() { bed_api http://localhost/status | grep -q '"connected":true'; }
status=$(bed_api http://localhost/status)
if ! echo "$status" | grep -q '"peers"'; then
  fail "no \"peers\" in /status: $status"
elif bed_wait 30 sh -c "ip netns exec $BED_NS_C curl -s --unix-socket $BED_DIR/tavren.sock http://localhost/status | grep -q '\"peers\":{\"1\":{[^}]*\"connected\":true'"; then
  ok "site 1 connected"
else
  fail "site 1 present but not connected within 30 s: $(bed_api http://localhost/status)"
fi

step "client/wg/peer/remove removes the peer, its routes and names"
bed_push '{"type":"client/wg/peer/remove","data":{"siteId":1,"remoteSubnets":["'$BED_SUBNET'"]}}'
if bed_wait 10 sh -c "! ip netns exec $BED_NS_C ip route show dev $TUN | grep -q '^$BED_SUBNET'"; then
  left=$(bed_in_daemon wg show "$TUN" peers)
  got=$(bed_in_client dig +short +time=1 +tries=1 @$PROXY $BED_ALIAS A 2>&1)
  if [ -n "$left" ]; then fail "peer still configured: $left"
  elif [ "$got" = "$BED_HOST_IP" ]; then fail "$BED_ALIAS still resolves to $got"
  else ok; fi
else
  fail "route to $BED_SUBNET still on $TUN 10 s after the remove message"
fi

resolves() { [ "$(bed_in_client dig +short +time=1 +tries=1 @$PROXY "$1" A 2>/dev/null)" = "$2" ]; }

step "client/wg/peer/add of a second site brings it up"
bed_push '{"type":"client/wg/peer/add","data":'"$(bed_site2_json)"'}'
if ! bed_wait 20 bed_in_client ping -c1 -W1 $BED_SITE2_HOST; then
  fail "no answer from $BED_SITE2_HOST behind site 2 within 20 s"
elif ! resolves app.site2.test $BED_SITE2_HOST; then
  fail "app.site2.test does not resolve to $BED_SITE2_HOST"
else ok; fi

step "client/wg/peer/data/add adds a subnet and an alias"
bed_push '{"type":"client/wg/peer/data/add","data":{"siteId":2,"remoteSubnets":["'$BED_SITE2_EXTRA_SUBNET'"],"aliases":[{"alias":"db.site2.test","aliasAddress":"'$BED_SITE2_EXTRA_HOST'"}]}}'
if ! bed_wait 20 bed_in_client ping -c1 -W1 $BED_SITE2_EXTRA_HOST; then
  fail "no answer from $BED_SITE2_EXTRA_HOST within 20 s"
elif ! bed_wait 5 resolves db.site2.test $BED_SITE2_EXTRA_HOST; then
  fail "db.site2.test does not resolve to $BED_SITE2_EXTRA_HOST"
else ok; fi

step "hostile payloads change nothing and the daemon goes on"
bed_push '{"type":"client/wg/peer/add","data":{"siteId":5,"publicKey":"'"$(cat "$BED_DIR/site2.pub")"'","endpoint":"192.168.76.2:51820\nAllowedIPs=0.0.0.0/0","serverIP":"100.96.0.5/32"}}'
bed_push '{"type":"client/wg/peer/data/add","data":{"siteId":2,"remoteSubnets":["0.0.0.0/0\nx","0.0.0.0/0"],"aliases":[{"alias":"bad\nname","aliasAddress":"10.77.3.11"}]}}'
bed_push '{"type":"client/sync","data":{"sites":"nope"}}'
bed_push '{"type":"client/wg/peer/update","data":{"siteId":"2","endpoint":7}}'
if ! bed_wait 10 bed_in_client ping -c1 -W1 $BED_SITE2_EXTRA_HOST; then
  fail "site 2 stopped answering after the hostile messages"
elif bed_in_client ip route show | grep -qE '^(default|0\.0\.0\.0)'.*"dev $TUN"; then
  fail "a default route went through $TUN: $(bed_in_client ip route show dev $TUN | tr '\n' ';')"
elif bed_in_daemon wg show "$TUN" allowed-ips | grep -q '0\.0\.0\.0/0'; then
  fail "0.0.0.0/0 reached the WireGuard device"
else ok; fi

step "client/sync without the second site removes it"
bed_push '{"type":"client/sync","data":{"sites":[]}}'
if ! bed_wait 10 sh -c "! ip netns exec $BED_NS_C ip route show dev $TUN | grep -qE '^($BED_SITE2_SUBNET|$BED_SITE2_EXTRA_SUBNET)'"; then
  fail "routes of site 2 still on $TUN: $(bed_in_client ip route show dev $TUN | tr '\n' ';')"
elif [ -n "$(bed_in_daemon wg show "$TUN" peers)" ]; then
  fail "peer still configured: $(bed_in_daemon wg show "$TUN" peers)"
elif resolves db.site2.test $BED_SITE2_EXTRA_HOST; then
  fail "db.site2.test still resolves"
else ok; fi

step "a lookup of a key-less site's name sets the site up on demand"
bed_push '{"type":"client/sync","data":{"sites":[{"siteId":2,"name":"site2","aliases":[{"alias":"app.site2.test","aliasAddress":"'$BED_SITE2_HOST'"}]}]}}'
asked() { grep '"type":"client/wg/server/peer/init"' "$BED_DIR/control.jsonl" | grep -q '"siteId":2'; }
added() { grep '"type":"client/wg/server/peer/add"' "$BED_DIR/control.jsonl" | grep -q '"siteId":2'; }
if ! bed_wait 10 resolves app.site2.test $BED_SITE2_HOST; then
  fail "app.site2.test of the key-less site does not resolve"
elif ! bed_wait 10 asked; then
  fail "no client/wg/server/peer/init after the lookup"
elif ! bed_wait 10 added; then
  fail "no client/wg/server/peer/add after the handshake"
elif ! bed_wait 20 bed_in_client ping -c1 -W1 $BED_SITE2_HOST; then
  fail "no answer from $BED_SITE2_HOST after the on-demand setup"
else ok; fi

step "/disconnect leaves no address, route or peer"
bed_api -X POST http://localhost/disconnect >/dev/null || fail "POST /disconnect failed"
gone() { ! bed_in_client ip -o addr show | grep -q "$BED_TUNNEL_IP/" && ! bed_in_client ip route show | grep -q "dev $TUN "; }
peers_left() { bed_in_daemon wg show all peers 2>/dev/null | grep -q .; }
if bed_wait 10 gone; then
  peers_left && fail "peers still configured: $(bed_in_daemon wg show all peers)" || ok
else fail "left behind: $(bed_in_client ip -o addr show | grep "$BED_TUNNEL_IP"; bed_in_client ip route show | grep "dev $TUN")"
fi

step "SIGTERM ends the daemon cleanly"
pid=$(cat "$BED_DIR/client.pid")
kill -TERM "$pid"
bed_wait 10 sh -c "! kill -0 $pid" && ok || fail "still running 10 s after SIGTERM"
bed_in_client ip link show "$TUN" >/dev/null 2>&1 && fail "$TUN still exists after exit"

step "no secret in any log or output"
# The control server issues tokens named "token-<n>".
leaks=$(grep -rlE -e "$BED_SECRET" -e '\btoken-[0-9]+\b' "$BED_DIR" --include='*.out' --include='*.log' 2>/dev/null)
[ -z "$leaks" ] && ok || fail "the secret or a token appears in: $leaks"

step "no sanitizer report (a sanitizer build of the daemon)"
reports=$(grep -lE 'ERROR: (Address|Leak|Thread)Sanitizer|runtime error:' "$BED_DIR/client.out" 2>/dev/null)
[ -z "$reports" ] && ok || fail "see $reports"

[ "$FAILED" = 0 ] && echo "PASS" || echo "FAILED"
exit $FAILED
