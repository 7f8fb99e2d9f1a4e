#!/usr/bin/env bash
# End-to-end: the paths of a site. The daemon punches holes to a relay stand-in that opens every
# datagram; the site's LAN endpoint is preferred while it answers; when it falls silent the daemon
# falls back to the public endpoint; when that falls silent too it asks for a relay, and traffic
# flows through the relay stand-in; when the public endpoint answers again the site is unrelayed.
# Paths fall silent at the far side (the site drops what comes in, the client's sends succeed) and
# the daemon's own path loop notices, with its default intervals: no on-demand probes. Exit 77 =
# skipped.
set -u
export BED_RELAY=1 BED_LAN=1
source "$(dirname "$0")/bed.sh"

STEP_LOGS="client.log control.out relay.out control.jsonl relay.jsonl"
source "$(dirname "$0")/steps.sh"

command -v nft >/dev/null || { echo "SKIP: nft is not installed"; exit 77; }

source "$(dirname "$0")/paths.sh"
sent_count() { grep -c "\"type\":\"$1\"" "$BED_DIR/control.jsonl" 2>/dev/null || true; }

step "deployment with relay and LAN endpoint"
bed_up || fatal "the bed did not come up"
paths_setup || fatal "nft tables could not be made"
bed_wait 20 test -s "$BED_DIR/register.log" || fatal "the daemon did not register within 20 s"
bed_wait 20 paths_find_tun && paths_find_tun || fatal "no interface carries $BED_TUNNEL_IP within 20 s"
ok "$TUN"

step "hole punch: the relay opens the daemon's datagrams, 1-2-4 s apart"
bed_wait 20 sh -c "[ \$(wc -l <'$BED_DIR/relay.jsonl') -ge 4 ]" || fatal "fewer than 4 hole-punch datagrams within 20 s"
CLIENT_KEY=$(awk '{print $2}' "$BED_DIR/register.log" | tail -1)
python3 - "$BED_DIR/relay.jsonl" "$BED_CLIENT_ID" "$CLIENT_KEY" <<'EOF' && ok || fail "see above"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()][:4]
for l in lines:
    assert "error" not in l, l
    assert l["clientId"] == sys.argv[2], l
    assert l["publicKey"] == sys.argv[3], (l, sys.argv[3])
    assert l["token"].startswith("token-"), l
gaps = [b["at"] - a["at"] for a, b in zip(lines, lines[1:])]
print("gaps", ["%.2f" % g for g in gaps])
for got, want in zip(gaps, [1, 2, 4]):
    assert want * 0.7 <= got <= want * 1.6, gaps
EOF

step "the LAN endpoint is preferred"
paths_wait 20 lan_in_use || fail "WireGuard endpoint $(wg_endpoint), isLocal $(peer_field isLocal)"
bed_wait 20 ping_host || fail "no ping answer from $BED_HOST_IP over the LAN endpoint"
[ "$(sent_count client/wg/local)" -ge 1 ] || fail "no client/wg/local was sent"
[ "$FAILED" = 0 ] && ok

# Three failed checks of the LAN endpoint, a few seconds apart while the loop's interval is short.
step "LAN endpoint silent: back to the public endpoint"
T0=$(date +%s.%N)
silence $BED_SITE_LAN
paths_wait 60 direct_in_use || fail "WireGuard endpoint $(wg_endpoint), isLocal $(peer_field isLocal)"
bed_wait 20 ping_host || fail "no ping answer over the public endpoint"
T1=$(date +%s.%N)
[ "$(sent_count client/wg/unlocal)" -ge 1 ] || fail "no client/wg/unlocal was sent"
[ "$FAILED" = 0 ] && ok "$(python3 -c "print('%.1f s' % ($T1 - $T0))")"

# Three failed checks of 2 s each, 2 and 3 s apart, then the relay answer and a handshake through it.
step "public endpoint silent too: relayed through the stand-in"
T0=$(date +%s.%N)
TESTS0=$(silenced_tests)
silence $BED_SITE_LINK
paths_wait 60 relayed || fail "WireGuard endpoint $(wg_endpoint), isRelay $(peer_field isRelay)"
bed_wait 20 ping_host || fail "no ping answer through the relay"
T1=$(date +%s.%N)
[ "$(sent_count client/wg/relay)" -ge 1 ] || fail "no client/wg/relay was sent"
grep -q "to site" "$BED_DIR/relay.out" || fail "the relay stand-in forwarded nothing to the site"
[ "$(silenced_tests)" -ge $((TESTS0 + 3)) ] ||
  fail "$(($(silenced_tests) - TESTS0)) path tests reached the site: the sends did not go out"
! grep -qi "operation not permitted" "$BED_DIR/client.log" || fail "sends were refused, not lost"
[ "$FAILED" = 0 ] && ok "$(python3 -c "print('%.1f s' % ($T1 - $T0))")"

step "public endpoint answers again: unrelayed"
T0=$(date +%s.%N)
unsilence $BED_SITE_LINK
paths_wait 60 direct_in_use || fail "WireGuard endpoint $(wg_endpoint)"
paths_wait 20 not_relayed || fail "isRelay is still $(peer_field isRelay)"
[ "$(sent_count client/wg/unrelay)" -ge 1 ] || fail "no client/wg/unrelay was sent"
bed_wait 20 ping_host || fail "no ping answer over the direct path"
T1=$(date +%s.%N)
[ "$FAILED" = 0 ] && ok "$(python3 -c "print('%.1f s' % ($T1 - $T0))")"

exit $FAILED
