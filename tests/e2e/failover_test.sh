#!/usr/bin/env bash
# End-to-end: the paths of a site. The daemon punches holes to a relay stand-in that opens every
# datagram; the site's LAN endpoint is preferred while it answers; taking it away falls back to the
# public endpoint; blocking that inside the client's namespace makes the daemon ask for a relay,
# and traffic flows through the relay stand-in; unblocking brings the site back to its direct path.
# On-demand probes (/probe) drive the path checks, so the steps take seconds rather than the path
# loop's backed-off interval. Exit 77 = skipped.
set -u
export BED_RELAY=1 BED_LAN=1
source "$(dirname "$0")/bed.sh"

STEP_LOGS="client.log control.out relay.out control.jsonl relay.jsonl"
source "$(dirname "$0")/steps.sh"

command -v nft >/dev/null || { echo "SKIP: nft is not installed"; exit 77; }

# Blocked addresses: a set in the client namespace whose members the client cannot send to.
block_setup() {
  bed_in_client nft -f - <<EOF
table ip tvblock {
  set blocked { type ipv4_addr; }
  chain out { type filter hook output priority 0; policy accept; ip daddr @blocked drop; }
}
EOF
}
block() { bed_in_client nft add element ip tvblock blocked "{ $1 }"; }
unblock() { bed_in_client nft delete element ip tvblock blocked "{ $1 }"; }

peer_field() {
  bed_api http://localhost/status 2>/dev/null |
    python3 -c 'import json,sys; p=json.load(sys.stdin).get("peers",{}).get("1",{}); print(str(p.get(sys.argv[1])).lower())' "$1"
}
wg_endpoint() { bed_in_daemon wg show "$TUN" endpoints 2>/dev/null | awk '{print $2}'; }
sent_count() { grep -c "\"type\":\"$1\"" "$BED_DIR/control.jsonl" 2>/dev/null || true; }
probe() { bed_api "http://localhost/probe" >/dev/null 2>&1; }
ping_host() { bed_in_client ping -c1 -W1 $BED_HOST_IP >/dev/null 2>&1; }

# Probes until CHECK succeeds or SECONDS pass.
probe_until() {
  local deadline=$1; shift
  local end=$((SECONDS + deadline))
  until "$@"; do
    [ $SECONDS -ge $end ] && return 1
    probe
    sleep 0.2
  done
}

step "deployment with relay and LAN endpoint"
bed_up || fatal "the bed did not come up"
block_setup || fatal "nft table could not be made"
bed_wait 20 test -s "$BED_DIR/register.log" || fatal "the daemon did not register within 20 s"
TUN=""
find_tun() { TUN=$(bed_in_client ip -o -4 addr show | awk -v a="$BED_TUNNEL_IP/" 'index($4,a)==1 {print $2; exit}'); [ -n "$TUN" ]; }
bed_wait 20 find_tun && find_tun || fatal "no interface carries $BED_TUNNEL_IP within 20 s"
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
lan_in_use() { [ "$(wg_endpoint)" = "$BED_SITE_LAN:$BED_SITE_PORT" ] && [ "$(peer_field isLocal)" = true ]; }
bed_wait 20 lan_in_use || fail "WireGuard endpoint $(wg_endpoint), isLocal $(peer_field isLocal)"
bed_wait 20 ping_host || fail "no ping answer from $BED_HOST_IP over the LAN endpoint"
[ "$(sent_count client/wg/local)" -ge 1 ] || fail "no client/wg/local was sent"
[ "$FAILED" = 0 ] && ok

step "LAN endpoint taken away: back to the public endpoint"
block $BED_SITE_LAN
direct_in_use() { [ "$(wg_endpoint)" = "$BED_SITE_LINK:$BED_SITE_PORT" ] && [ "$(peer_field isLocal)" = false ]; }
probe_until 40 direct_in_use || fail "WireGuard endpoint $(wg_endpoint), isLocal $(peer_field isLocal)"
bed_wait 20 ping_host || fail "no ping answer over the public endpoint"
[ "$(sent_count client/wg/unlocal)" -ge 1 ] || fail "no client/wg/unlocal was sent"
[ "$FAILED" = 0 ] && ok

step "direct path blocked: relayed through the stand-in"
T0=$(date +%s.%N)
block $BED_SITE_LINK
relayed() { [ "$(wg_endpoint)" = "$BED_RELAY_IP:$BED_RELAY_PORT" ] && [ "$(peer_field isRelay)" = true ]; }
probe_until 60 relayed || fail "WireGuard endpoint $(wg_endpoint), isRelay $(peer_field isRelay)"
bed_wait 20 ping_host || fail "no ping answer through the relay"
T1=$(date +%s.%N)
[ "$(sent_count client/wg/relay)" -ge 1 ] || fail "no client/wg/relay was sent"
grep -q "to site" "$BED_DIR/relay.out" || fail "the relay stand-in forwarded nothing to the site"
[ "$FAILED" = 0 ] && ok "$(python3 -c "print('%.1f s' % ($T1 - $T0))")"

step "direct path back: unrelayed"
T0=$(date +%s.%N)
unblock $BED_SITE_LINK
probe_until 60 direct_in_use || fail "WireGuard endpoint $(wg_endpoint)"
not_relayed() { [ "$(peer_field isRelay)" = false ]; }
probe_until 20 not_relayed || fail "isRelay is still $(peer_field isRelay)"
[ "$(sent_count client/wg/unrelay)" -ge 1 ] || fail "no client/wg/unrelay was sent"
bed_wait 20 ping_host || fail "no ping answer over the direct path"
T1=$(date +%s.%N)
[ "$FAILED" = 0 ] && ok "$(python3 -c "print('%.1f s' % ($T1 - $T0))")"

exit $FAILED
