# The paths of site 1 on the bed (sourced after bed.sh, with BED_RELAY=1): what WireGuard and the
# daemon's status say about them, and two ways to take an address away.
#
#  - silence ADDR: the site's namespace drops everything between the client's link and ADDR, in both
#    directions. The client's sends succeed and answers never come, as on a lossy path. (One way
#    only is not the same: the site's own handshake initiations would still come from ADDR, and
#    WireGuard on the client would roam back to it.) Datagrams the relay forwards to the site use
#    another link and still pass.
#  - refuse ADDR: the client's own output hook drops what it sends to ADDR, so its sends fail at once
#    (EPERM); a failover measured this way is faster than on a real path.
#
# paths_setup makes both (empty) before use; paths_find_tun sets TUN; paths_wait polls a check every
# half second (each poll runs wg, curl and python: a finer one costs more than it tells).

TUN=""
paths_find_tun() {
  TUN=$(bed_in_client ip -o -4 addr show | awk -v a="$BED_TUNNEL_IP/" 'index($4,a)==1 {print $2; exit}')
  [ -n "$TUN" ]
}

paths_wait() {  # SECONDS CHECK...
  local end=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.5
  done
}

paths_setup() {
  # Path tests are the only 23-byte datagrams (UDP length 31) the client sends: those to the public
  # endpoint are counted, so a measurement can tell when the first test of the silenced path went out.
  bed_in_site nft -f - <<EOF || return 1
table ip tvsilent {
  set silenced { type ipv4_addr; }
  counter tests { }
  chain pre {
    type filter hook prerouting priority -300; policy accept;
    iifname "vs$BED_SUFFIX" ip daddr $BED_SITE_LINK ip daddr @silenced udp length 31 counter name tests
    iifname "vs$BED_SUFFIX" ip daddr @silenced drop
  }
  chain out {
    type filter hook output priority -300; policy accept;
    oifname "vs$BED_SUFFIX" ip saddr @silenced drop
  }
}
EOF
  bed_in_client nft -f - <<EOF
table ip tvrefuse {
  set refused { type ipv4_addr; }
  chain out { type filter hook output priority 0; policy accept; ip daddr @refused drop; }
}
EOF
}
silence() { bed_in_site nft add element ip tvsilent silenced "{ $1 }"; }
unsilence() { bed_in_site nft delete element ip tvsilent silenced "{ $1 }"; }
refuse() { bed_in_client nft add element ip tvrefuse refused "{ $1 }"; }
unrefuse() { bed_in_client nft delete element ip tvrefuse refused "{ $1 }"; }
# Path tests to the silenced public endpoint dropped at the site so far.
silenced_tests() { bed_in_site nft list counter ip tvsilent tests 2>/dev/null | awk '/packets/ {print $2; exit}'; }

peer_field() {
  bed_api http://localhost/status 2>/dev/null |
    python3 -c 'import json,sys; p=json.load(sys.stdin).get("peers",{}).get("1",{}); print(str(p.get(sys.argv[1])).lower())' "$1"
}
# Site 1's WireGuard endpoint (the peer with the site's key; paper sites may be peers too).
wg_endpoint() {
  bed_in_daemon wg show "$TUN" endpoints 2>/dev/null | awk -v k="$(cat "$BED_DIR/site.pub")" '$1 == k {print $2}'
}
ping_host() { bed_in_client ping -c1 -W1 $BED_HOST_IP >/dev/null 2>&1; }

lan_in_use() { [ "$(wg_endpoint)" = "$BED_SITE_LAN:$BED_SITE_PORT" ] && [ "$(peer_field isLocal)" = true ]; }
direct_in_use() { [ "$(wg_endpoint)" = "$BED_SITE_LINK:$BED_SITE_PORT" ] && [ "$(peer_field isLocal)" = false ]; }
relayed() { [ "$(wg_endpoint)" = "$BED_RELAY_IP:$BED_RELAY_PORT" ] && [ "$(peer_field isRelay)" = true ]; }
not_relayed() { [ "$(peer_field isRelay)" = false ]; }
