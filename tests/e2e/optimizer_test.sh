#!/usr/bin/env bash
# End-to-end: the route optimizer. Two sites claim 10.88.0.0/24 and each answers for 10.88.0.1. Site 1
# claimed it first, but the first link report moves it at once to the site whose link answered first
# (the other one is not connected yet), so the test follows whichever site carries it once both links
# are up. While both links are alike the range stays put; once its carrier is slow (its shim holds
# its answers back) the range moves to the other site's WireGuard peer, pings to it are still
# answered, and it does not move back when the first is fast again (the gain stays inside the
# margin). The slow link is the shim's 150 ms delay (SIGUSR1), as this kernel has no netem.
# Each step prints "ok", "FAIL" or "SKIP"; exit 77 = skipped.
set -u
BED_SITE2=1
BED_SHARED=1
source "$(dirname "$0")/bed.sh"

STEP_LOGS="client.out client.log control.out site2-wg.out"
source "$(dirname "$0")/steps.sh"

step "deployment with two sites claiming $BED_SHARED_RANGE"
bed_up || fatal "the bed did not come up"
bed_wait 20 test -s "$BED_DIR/register.log" || fatal "the daemon did not register within 20 s"
TUN=""
find_tun() { TUN=$(bed_in_client ip -o -4 addr show | awk -v a="$BED_TUNNEL_IP/" 'index($4,a)==1 {print $2; exit}'); [ -n "$TUN" ]; }
bed_wait 20 find_tun && find_tun || fatal "no interface carries $BED_TUNNEL_IP within 20 s"
both_up() { bed_api http://localhost/status | python3 -c '
import json, sys
p = json.load(sys.stdin).get("peers", {})
sys.exit(0 if all(p.get(k, {}).get("connected") for k in ("1", "2")) else 1)'; }
bed_wait 30 both_up || fatal "both sites not connected within 30 s: $(bed_api http://localhost/status)"
ok "$TUN"

# The site whose WireGuard peer carries the shared range (1 or 2; empty: none).
site1_pub=$(cat "$BED_DIR/site.pub")
site2_pub=$(cat "$BED_DIR/site2.pub")
owner() {
  local key
  key=$(bed_in_daemon wg show "$TUN" allowed-ips | awk -v r="$BED_SHARED_RANGE" '{for (i = 2; i <= NF; i++) if ($i == r) print $1}')
  [ "$key" = "$site1_pub" ] && echo 1
  [ "$key" = "$site2_pub" ] && echo 2
}
stays() {  # SITE SECONDS: the owner is SITE at every look for SECONDS
  local end=$((SECONDS + $2))
  while [ $SECONDS -lt $end ]; do [ "$(owner)" = "$1" ] || return 1; sleep 1; done
}

FIRST=$(owner)
case "$FIRST" in
  1) SECOND=2 FIRST_SHIM=site-shim ;;
  2) SECOND=1 FIRST_SHIM=site2-shim ;;
  *) fatal "no site carries $BED_SHARED_RANGE: $(bed_in_daemon wg show "$TUN" allowed-ips)" ;;
esac

step "alike links: the range stays with site $FIRST over two optimizer passes"
stays "$FIRST" 11 && ok || fail "the range moved to site $(owner)"

step "site $FIRST slow: the range moves to site $SECOND and still answers"
kill -USR1 "$(cat "$BED_DIR/$FIRST_SHIM.pid")" || fatal "no shim for site $FIRST to slow down"
moved() { [ "$(owner)" = "$SECOND" ]; }
if bed_wait 45 moved; then
  grep -q "Route optimizer: moving $BED_SHARED_RANGE from site $FIRST to site $SECOND" "$BED_DIR/client.log" ||
    fail "no move in the log"
  bed_wait 10 bed_in_client ping -c1 -W1 $BED_SHARED_IP && ok || fail "no answer from $BED_SHARED_IP after the move"
else
  fail "the range stayed with site $(owner) 45 s after site $FIRST became slow"
fi

step "site $FIRST fast again: inside the margin, the range stays with site $SECOND"
kill -USR1 "$(cat "$BED_DIR/$FIRST_SHIM.pid")"
stays "$SECOND" 11 && ok || fail "the range moved back to site $(owner)"

[ "$FAILED" = 0 ] && echo "PASS" || echo "FAILED"
exit $FAILED
