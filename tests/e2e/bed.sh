#!/usr/bin/env bash
# A whole deployment on one machine, built from network namespaces and veth pairs:
#
#   client ns  (tavren-client, fake control on its loopback)
#      | 192.168.77.1/24 -- 192.168.77.2/24
#   site ns    (tavren-obfs-shim :51820 -> wireguard-go 127.0.0.1:51821, server address 100.96.0.1)
#      | 10.77.1.1/24 -- 10.77.1.10/24
#   host ns    (the site's private subnet: answers ping; dnsmasq for *.site1.test)
#
# With BED_RELAY=1 a relay joins (tavren-relay-standin on 192.168.78.2:21820 in a namespace of its
# own, linked to the client by 192.168.78.0/24 and to the site by 192.168.79.0/24): the token reply
# names it for hole punching and the fake control answers relay and unrelay requests with it. With
# BED_LAN=1 the site also answers on a LAN endpoint, 192.168.77.3:51820 (a second shim). With
# BED_SITE2=1 a second site joins in a namespace of its own (192.168.76.2:51820 on a link of its own
# to the client, server address 100.96.0.3, hosts 10.77.2.10 and 10.77.3.10 on its loopback);
# the connect message does not name it: tests add it with "client/wg/peer/add". BED_SHARED=1 (with
# BED_SITE2=1) names site 2 in the connect message and makes both sites claim 10.88.0.0/24, each
# answering for 10.88.0.1 itself. With BED_GATEWAY=1 a relay gateway joins (wireguard-go behind a shim
# on 192.168.80.2:51820 in a namespace of its own, tunnel address 100.99.0.1) and the connect message
# offers it to the daemon, whose second tunnel address for it is 100.99.0.2 and whose DNS proxy names
# it gw.relay.test.
#
# Every name carries a suffix (BED_SUFFIX, default the PID) and every address lives only inside
# the namespaces. Used as a library (source it, then bed_up / bed_down) or as a command:
#
#   tests/e2e/bed.sh up|down|status   (up keeps running until Ctrl-C, then tears everything down)
#
# The diagnostics' internet check targets the site's link address, a host of the bed.
# The daemon's mount namespace gets its own /run, /etc and /var/lib (see bed_start_client), so nothing
# it writes there reaches the machine; use bed_in_daemon to run a command next to it (wg show).

BED_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BED_BUILD=${BED_BUILD:-$BED_ROOT/build/release}
BED_CLIENT_BIN=${BED_CLIENT_BIN:-$BED_BUILD/daemon/tavren-client}
BED_CONTROL_BIN=${BED_CONTROL_BIN:-$BED_BUILD/tests/e2e/control/tavren-fake-control}
BED_SHIM_BIN=${BED_SHIM_BIN:-$BED_BUILD/tests/e2e/obfs_shim/tavren-obfs-shim}
BED_RELAY_BIN=${BED_RELAY_BIN:-$BED_BUILD/tests/e2e/relay_standin/tavren-relay-standin}
BED_RELAY=${BED_RELAY:-}
BED_LAN=${BED_LAN:-}
BED_SITE2=${BED_SITE2:-}
BED_SHARED=${BED_SHARED:-}
BED_GATEWAY=${BED_GATEWAY:-}

BED_SUFFIX=${BED_SUFFIX:-$$}
BED_NS_C=tvc$BED_SUFFIX
BED_NS_S=tvs$BED_SUFFIX
BED_NS_H=tvh$BED_SUFFIX
BED_NS_R=tvr$BED_SUFFIX
BED_NS_G=tvg$BED_SUFFIX
BED_WG_G=wgg$BED_SUFFIX
BED_NS_T=tvt$BED_SUFFIX
BED_WG_T=wgt$BED_SUFFIX
BED_WG_S=wgs$BED_SUFFIX
BED_DIR=${BED_DIR:-/tmp/tavren-bed.$BED_SUFFIX}

# Addresses of the deployment (also what the connect message carries).
BED_CLIENT_LINK=192.168.77.1
BED_SITE_LINK=192.168.77.2
BED_SITE_PORT=51820
BED_SITE_WG_PORT=51821
BED_SERVER_IP=100.96.0.1
BED_TUNNEL_IP=100.96.0.2
BED_UTILITY_SUBNET=100.97.0.0/24
BED_SUBNET=10.77.1.0/24
BED_HOST_IP=10.77.1.10
BED_ALIAS=app.site1.test
BED_CLIENT_ID=e2e-client-$BED_SUFFIX
BED_RELAY_IP=192.168.78.2
BED_RELAY_PORT=21820
BED_SITE_LAN=192.168.77.3
BED_SITE2_LINK=192.168.76.2
BED_SITE2_SERVER_IP=100.96.0.3
BED_SITE2_SUBNET=10.77.2.0/24
BED_SITE2_HOST=10.77.2.10
BED_SITE2_EXTRA_SUBNET=10.77.3.0/24
BED_SITE2_EXTRA_HOST=10.77.3.10
BED_SHARED_RANGE=10.88.0.0/24
BED_SHARED_IP=10.88.0.1
BED_GW_CLIENT_LINK=192.168.80.1
BED_GW_LINK=192.168.80.2
BED_GW_IP=100.99.0.1
BED_GW_TUNNEL_IP=100.99.0.2
BED_GW_ALIAS=gw.relay.test
# Fresh per run, so a test can look for it in every log.
BED_SECRET=${BED_SECRET:-s3cr3t-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')}

bed_log() { echo "[bed] $*" >&2; }
bed_fail() { echo "[bed] FAILED: $*" >&2; return 1; }

# Polls "$@" every 0.1 s until it succeeds or DEADLINE seconds pass.
bed_wait() {
  local deadline=$1; shift
  local end=$((SECONDS + deadline))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}

bed_in_client() { ip netns exec "$BED_NS_C" "$@"; }
bed_in_site() { ip netns exec "$BED_NS_S" "$@"; }
bed_in_host() { ip netns exec "$BED_NS_H" "$@"; }
# Runs a command in the daemon's network and mount namespaces (its own /run, /etc and /var/lib), also
# after the daemon ended.
bed_in_daemon() {
  local pid
  pid=$(cat "$BED_DIR/mntns.pid" 2>/dev/null || cat "$BED_DIR/client.pid")
  nsenter -t "$pid" -m -n "$@"
}
bed_api() { bed_in_client curl -sS --max-time 5 --unix-socket "$BED_DIR/tavren.sock" "$@"; }

bed_check_tools() {
  local t
  for t in ip wireguard-go wg dnsmasq curl nsenter unshare; do
    command -v "$t" >/dev/null || bed_fail "missing tool: $t" || return 1
  done
  for t in "$BED_CLIENT_BIN" "$BED_CONTROL_BIN" "$BED_SHIM_BIN"; do
    [ -x "$t" ] || bed_fail "not built: $t (run: make build)" || return 1
  done
  if [ -n "$BED_RELAY" ]; then
    [ -x "$BED_RELAY_BIN" ] || bed_fail "not built: $BED_RELAY_BIN (run: make build)" || return 1
    command -v nft >/dev/null || bed_fail "missing tool: nft" || return 1
  fi
  [ "$(id -u)" = 0 ] || bed_fail "needs root (network namespaces)"
}

# The relay: its namespace, its links to the client and the site, its key and the stand-in.
bed_up_relay() {
  ip netns add "$BED_NS_R" || return 1
  ip -n "$BED_NS_R" link set lo up
  ip link add vcr$BED_SUFFIX netns "$BED_NS_C" type veth peer name vrc$BED_SUFFIX netns "$BED_NS_R" || return 1
  ip -n "$BED_NS_C" addr add 192.168.78.1/24 dev vcr$BED_SUFFIX
  ip -n "$BED_NS_C" link set vcr$BED_SUFFIX up
  ip -n "$BED_NS_R" addr add $BED_RELAY_IP/24 dev vrc$BED_SUFFIX
  ip -n "$BED_NS_R" link set vrc$BED_SUFFIX up
  ip link add vrs$BED_SUFFIX netns "$BED_NS_R" type veth peer name vsr$BED_SUFFIX netns "$BED_NS_S" || return 1
  ip -n "$BED_NS_R" addr add 192.168.79.1/24 dev vrs$BED_SUFFIX
  ip -n "$BED_NS_R" link set vrs$BED_SUFFIX up
  ip -n "$BED_NS_S" addr add 192.168.79.2/24 dev vsr$BED_SUFFIX
  ip -n "$BED_NS_S" link set vsr$BED_SUFFIX up
  # The site's public address is reached through the site's second link.
  ip -n "$BED_NS_R" route add 192.168.77.0/24 via 192.168.79.2
  local ns
  for ns in "$BED_NS_R" "$BED_NS_S"; do
    ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  done
  (umask 077; wg genkey >"$BED_DIR/relay.key")
  wg pubkey <"$BED_DIR/relay.key" >"$BED_DIR/relay.pub"
  printf '[{"endpoint":"%s","relayPort":%d,"publicKey":"%s","siteIds":[1]}]\n' \
    $BED_RELAY_IP $BED_RELAY_PORT "$(cat "$BED_DIR/relay.pub")" >"$BED_DIR/relays.json"
  : >"$BED_DIR/relay.jsonl"
  bed_start_bg relay ip netns exec "$BED_NS_R" "$BED_RELAY_BIN" 0.0.0.0:$BED_RELAY_PORT "$BED_DIR/relay.key" \
    $BED_SITE_LINK:$BED_SITE_PORT "$BED_DIR/relay.jsonl"
}

# A second endpoint of the site on the client's link, as a LAN endpoint.
bed_up_lan() {
  ip -n "$BED_NS_S" addr add $BED_SITE_LAN/24 dev vs$BED_SUFFIX || return 1
  bed_start_bg site-shim-lan ip netns exec "$BED_NS_S" "$BED_SHIM_BIN" $BED_SITE_LAN:$BED_SITE_PORT 127.0.0.1:$BED_SITE_WG_PORT
}

# The second site: its namespace and link, wireguard-go behind a shim, its hosts on its loopback.
bed_up_site2() {
  ip netns add "$BED_NS_T" || return 1
  ip -n "$BED_NS_T" link set lo up
  ip link add vct$BED_SUFFIX netns "$BED_NS_C" type veth peer name vtc$BED_SUFFIX netns "$BED_NS_T" || return 1
  ip -n "$BED_NS_C" addr add 192.168.76.1/24 dev vct$BED_SUFFIX
  ip -n "$BED_NS_C" link set vct$BED_SUFFIX up
  ip -n "$BED_NS_T" addr add $BED_SITE2_LINK/24 dev vtc$BED_SUFFIX
  ip -n "$BED_NS_T" link set vtc$BED_SUFFIX up
  ip -n "$BED_NS_T" addr add $BED_SITE2_HOST/32 dev lo
  ip -n "$BED_NS_T" addr add $BED_SITE2_EXTRA_HOST/32 dev lo
  (umask 077; wg genkey >"$BED_DIR/site2.key")
  wg pubkey <"$BED_DIR/site2.key" >"$BED_DIR/site2.pub"
  bed_start_bg site2-wg ip netns exec "$BED_NS_T" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$BED_WG_T"
  bed_wait 10 test -S /var/run/wireguard/$BED_WG_T.sock || bed_fail "wireguard-go of site 2 did not start" || return 1
  ip netns exec "$BED_NS_T" wg set "$BED_WG_T" private-key "$BED_DIR/site2.key" listen-port $BED_SITE_WG_PORT || return 1
  ip -n "$BED_NS_T" addr add $BED_SITE2_SERVER_IP/32 dev "$BED_WG_T"
  ip -n "$BED_NS_T" link set "$BED_WG_T" up
  ip -n "$BED_NS_T" route add $BED_TUNNEL_IP/32 dev "$BED_WG_T"
  ip -n "$BED_NS_T" route add $BED_UTILITY_SUBNET dev "$BED_WG_T"
  bed_start_bg site2-shim ip netns exec "$BED_NS_T" "$BED_SHIM_BIN" $BED_SITE2_LINK:$BED_SITE_PORT 127.0.0.1:$BED_SITE_WG_PORT
  if [ -n "$BED_SHARED" ]; then
    # Both sites answer for the shared range themselves.
    ip -n "$BED_NS_T" addr add $BED_SHARED_IP/32 dev lo
    ip -n "$BED_NS_S" addr add $BED_SHARED_IP/32 dev lo
  fi
}

# The shared range in a site's remote subnets (BED_SHARED=1).
bed_shared_subnet() { [ -n "$BED_SHARED" ] && printf ',"%s"' $BED_SHARED_RANGE; }
# Site 2 in the connect message (BED_SHARED=1).
bed_connect_site2() { [ -n "$BED_SHARED" ] && printf ',\n %s' "$(bed_site2_json)"; }

bed_up_gateway() {
  ip netns add "$BED_NS_G" || return 1
  ip -n "$BED_NS_G" link set lo up
  ip link add vgc$BED_SUFFIX netns "$BED_NS_C" type veth peer name vgg$BED_SUFFIX netns "$BED_NS_G" || return 1
  ip -n "$BED_NS_C" addr add $BED_GW_CLIENT_LINK/24 dev vgc$BED_SUFFIX
  ip -n "$BED_NS_C" link set vgc$BED_SUFFIX up
  ip -n "$BED_NS_G" addr add $BED_GW_LINK/24 dev vgg$BED_SUFFIX
  ip -n "$BED_NS_G" link set vgg$BED_SUFFIX up
  (umask 077; wg genkey >"$BED_DIR/gw.key")
  wg pubkey <"$BED_DIR/gw.key" >"$BED_DIR/gw.pub"
  bed_start_bg gw-wg ip netns exec "$BED_NS_G" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$BED_WG_G"
  bed_wait 10 test -S /var/run/wireguard/$BED_WG_G.sock || bed_fail "gateway wireguard-go did not start" || return 1
  ip netns exec "$BED_NS_G" wg set "$BED_WG_G" private-key "$BED_DIR/gw.key" listen-port $BED_SITE_WG_PORT || return 1
  ip -n "$BED_NS_G" addr add $BED_GW_IP/32 dev "$BED_WG_G"
  ip -n "$BED_NS_G" link set "$BED_WG_G" up
  ip -n "$BED_NS_G" route add $BED_GW_TUNNEL_IP/32 dev "$BED_WG_G"
  bed_start_bg gw-shim ip netns exec "$BED_NS_G" "$BED_SHIM_BIN" $BED_GW_LINK:$BED_SITE_PORT 127.0.0.1:$BED_SITE_WG_PORT
}

# The connect message's relay gateway (BED_GATEWAY=1).
bed_gateway_relay() {
  [ -n "$BED_GATEWAY" ] || return 0
  printf '"relay":{"connect":true,"endpoint":"%s","publicKey":"%s","serverIP":"%s","tunnelIP":"%s","aliases":["%s"]},' \
    $BED_GW_LINK "$(cat "$BED_DIR/gw.pub")" $BED_GW_IP $BED_GW_TUNNEL_IP $BED_GW_ALIAS
}

# The second site's record, as "client/wg/peer/add" and "client/sync" carry it.
bed_site2_json() {
  printf '{"siteId":2,"name":"site2","endpoint":"%s:%d","publicKey":"%s","serverIP":"%s/32","serverPort":%d,"remoteSubnets":["%s"%s],"aliases":[{"alias":"app.site2.test","aliasAddress":"%s"}]}' \
    $BED_SITE2_LINK $BED_SITE_PORT "$(cat "$BED_DIR/site2.pub")" $BED_SITE2_SERVER_IP $BED_SITE_PORT \
    $BED_SITE2_SUBNET "$(bed_shared_subnet)" $BED_SITE2_HOST
}

bed_start_bg() {  # NAME CMD... : runs in the background, pid in $BED_DIR/NAME.pid, output in NAME.out
  local name=$1; shift
  "$@" >"$BED_DIR/$name.out" 2>&1 &
  echo $! >"$BED_DIR/$name.pid"
}

# The site, its subnet host and the link to the client; no daemon.
bed_up_network() {
  mkdir -p "$BED_DIR" && chmod 700 "$BED_DIR"
  # The sites' wireguard-go peers keep their sockets in the host's /var/run/wireguard (wg finds them
  # there); a folder they create for it goes again with the bed.
  [ -d /var/run/wireguard ] || : >"$BED_DIR/made-wireguard-run"
  ip netns add "$BED_NS_C" && ip netns add "$BED_NS_S" && ip netns add "$BED_NS_H" || return 1
  local ns
  for ns in "$BED_NS_C" "$BED_NS_S" "$BED_NS_H"; do ip -n "$ns" link set lo up; done

  ip link add vc$BED_SUFFIX netns "$BED_NS_C" type veth peer name vs$BED_SUFFIX netns "$BED_NS_S" || return 1
  ip -n "$BED_NS_C" addr add $BED_CLIENT_LINK/24 dev vc$BED_SUFFIX
  ip -n "$BED_NS_C" link set vc$BED_SUFFIX up
  ip -n "$BED_NS_S" addr add $BED_SITE_LINK/24 dev vs$BED_SUFFIX
  ip -n "$BED_NS_S" link set vs$BED_SUFFIX up

  ip link add hs$BED_SUFFIX netns "$BED_NS_S" type veth peer name hh$BED_SUFFIX netns "$BED_NS_H" || return 1
  ip -n "$BED_NS_S" addr add 10.77.1.1/24 dev hs$BED_SUFFIX
  ip -n "$BED_NS_S" link set hs$BED_SUFFIX up
  ip -n "$BED_NS_H" addr add $BED_HOST_IP/24 dev hh$BED_SUFFIX
  ip -n "$BED_NS_H" link set hh$BED_SUFFIX up
  ip -n "$BED_NS_H" route add 100.96.0.0/15 via 10.77.1.1
  bed_in_site sysctl -qw net.ipv4.ip_forward=1

  # The site's WireGuard peer: unmodified wireguard-go behind the obfuscation shim.
  (umask 077; wg genkey >"$BED_DIR/site.key")
  wg pubkey <"$BED_DIR/site.key" >"$BED_DIR/site.pub"
  bed_start_bg site-wg ip netns exec "$BED_NS_S" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$BED_WG_S"
  bed_wait 10 test -S /var/run/wireguard/$BED_WG_S.sock || bed_fail "wireguard-go did not start" || return 1
  bed_in_site wg set "$BED_WG_S" private-key "$BED_DIR/site.key" listen-port $BED_SITE_WG_PORT || return 1
  bed_in_site ip addr add $BED_SERVER_IP/32 dev "$BED_WG_S"
  bed_in_site ip link set "$BED_WG_S" up
  bed_in_site ip route add $BED_TUNNEL_IP/32 dev "$BED_WG_S"
  bed_in_site ip route add $BED_UTILITY_SUBNET dev "$BED_WG_S"
  bed_start_bg site-shim ip netns exec "$BED_NS_S" "$BED_SHIM_BIN" $BED_SITE_LINK:$BED_SITE_PORT 127.0.0.1:$BED_SITE_WG_PORT

  # Names of the site's subnet.
  bed_start_bg dnsmasq ip netns exec "$BED_NS_H" dnsmasq -k --no-resolv --no-hosts --bind-interfaces \
    --listen-address=$BED_HOST_IP --pid-file="$BED_DIR/dnsmasq.pidfile" --log-facility="$BED_DIR/dnsmasq.log" \
    --address=/$BED_ALIAS/$BED_HOST_IP --address=/db.site1.test/10.77.1.20
  bed_wait 10 bed_in_host dig +short +time=1 +tries=1 @$BED_HOST_IP $BED_ALIAS || bed_fail "dnsmasq did not answer" || return 1
}

# The connect message's data: the tunnel address, the utility subnet and the site.
bed_write_connect() {
  cat >"$BED_DIR/connect.json" <<EOF
{"tunnelIP":"$BED_TUNNEL_IP/24","utilitySubnet":"$BED_UTILITY_SUBNET",$(bed_gateway_relay)"sites":[
 {"siteId":1,"name":"site1","endpoint":"$BED_SITE_LINK:$BED_SITE_PORT","publicKey":"$(cat "$BED_DIR/site.pub")",
  "serverIP":"$BED_SERVER_IP/32","serverPort":$BED_SITE_PORT,"remoteSubnets":["$BED_SUBNET"$(bed_shared_subnet)],$(bed_lan_endpoints)
  "aliases":[{"alias":"$BED_ALIAS","aliasAddress":"$BED_HOST_IP"}]}$(bed_connect_site2)$(bed_extra_sites)]}
EOF
}

bed_lan_endpoints() { [ -n "$BED_LAN" ] && printf '"localEndpoints":["%s:%d"],' $BED_SITE_LAN $BED_SITE_PORT; }

# BED_EXTRA_SITES=N adds N sites that exist only on paper (fresh keys, endpoints nobody answers on
# the client's link), to measure what many sites cost the daemon.
bed_extra_sites() {
  local i
  for ((i = 2; i <= ${BED_EXTRA_SITES:-0} + 1; i++)); do
    printf ',\n {"siteId":%d,"name":"paper%d","endpoint":"192.168.77.%d:51820","publicKey":"%s","serverIP":"100.96.%d.%d/32","serverPort":51820,"remoteSubnets":["10.78.%d.0/24"]}' \
      $i $i $((100 + i % 150)) "$(wg genkey | wg pubkey)" $((1 + i / 250)) $((i % 250 + 1)) $((i % 250))
  done
}

# The register hook: the client's key becomes a peer of the site; its endpoint is learned by roaming.
bed_write_hook() {
  local site2=""
  [ -n "$BED_SITE2" ] &&
    site2="ip netns exec $BED_NS_T wg set $BED_WG_T peer \"\$1\" allowed-ips $BED_TUNNEL_IP/32,$BED_UTILITY_SUBNET || exit 1"
  cat >"$BED_DIR/on-register.sh" <<EOF
#!/bin/sh
echo "\$(date +%s.%N) \$1" >>"$BED_DIR/register.log"
$site2
${BED_GATEWAY:+ip netns exec $BED_NS_G wg set $BED_WG_G peer "\$1" allowed-ips $BED_GW_TUNNEL_IP/32}
exec ip netns exec $BED_NS_S wg set $BED_WG_S peer "\$1" allowed-ips $BED_TUNNEL_IP/32,$BED_UTILITY_SUBNET
EOF
  chmod 700 "$BED_DIR/on-register.sh"
}

bed_start_control() {
  bed_write_connect && bed_write_hook || return 1
  # The control's standard input is a FIFO the bed keeps open: bed_push writes messages into it.
  mkfifo "$BED_DIR/control.in"
  local relay_args=()
  [ -n "$BED_RELAY" ] && relay_args=(--relays "$BED_DIR/relays.json" --relay-answer $BED_RELAY_IP:$BED_RELAY_PORT)
  if [ -n "$BED_SITE2" ]; then
    # Site 2 can be set up on demand; the handshake names a relay port nobody answers on its link.
    printf '{"sites":[%s],"relay":{"endpoint":"%s","relayPort":21820,"publicKey":"%s"}}\n' "$(bed_site2_json)" \
      $BED_SITE2_LINK "$(cat "$BED_DIR/site2.pub")" >"$BED_DIR/on-demand.json"
    relay_args+=(--on-demand "$BED_DIR/on-demand.json")
  fi
  ip netns exec "$BED_NS_C" "$BED_CONTROL_BIN" --connect "$BED_DIR/connect.json" "${relay_args[@]}" \
    --record "$BED_DIR/control.jsonl" \
    --on-register "\"$BED_DIR/on-register.sh\" \"\$1\"" --port-file "$BED_DIR/control.endpoint" \
    <"$BED_DIR/control.in" >"$BED_DIR/control.out" 2>&1 &
  echo $! >"$BED_DIR/control.pid"
  exec {BED_CONTROL_FD}>"$BED_DIR/control.in"
  bed_wait 10 test -s "$BED_DIR/control.endpoint" || bed_fail "fake control did not start" || return 1
}

bed_push() { echo "$1" >&"$BED_CONTROL_FD"; }

# The machine the daemon runs on: a mount namespace in the client's network namespace (held by
# machine.pid) with a tmpfs at $BED_DIR/ovl that stands for its disk. Each start of the daemon is a
# boot of that machine: a fresh mount namespace inside it (tests/e2e/private_root.sh) with an empty
# /run and /etc and /var/lib as overlays whose changes land on the disk, so what the daemon writes
# there outlives the daemon, a power loss and a reboot alike, and never reaches the host.
bed_machine_up() {
  local pid
  pid=$(cat "$BED_DIR/machine.pid" 2>/dev/null) && kill -0 "$pid" 2>/dev/null && return 0
  mkdir -p "$BED_DIR/ovl"
  ip netns exec "$BED_NS_C" unshare -m --propagation private sh -c '
      mount -t tmpfs tavren-disk "$1/ovl" && touch "$1/ovl/.disk" && exec sleep 1000000' sh "$BED_DIR" \
    </dev/null >/dev/null 2>&1 &
  echo $! >"$BED_DIR/machine.pid"
  bed_wait 5 nsenter -t $! -m test -e "$BED_DIR/ovl/.disk" || bed_fail "the machine's disk did not come up"
}

# Power loss of the last boot: every process left in its mount namespace (the daemon, its DNS
# watchdog, the holder) ends at once, with no chance to clean up. Also run before each boot, so that
# nothing of the last one (a watchdog still ending) holds its overlays while the next mounts them.
bed_boot_pids() {
  local id=${1#mnt:[}
  find /proc/[0-9]*/ns/mnt -maxdepth 0 -lname "mnt:?${id%]}?" 2>/dev/null | cut -d/ -f3
}
bed_power_off() {
  local ns pids i
  ns=$(cat "$BED_DIR/boot.ns" 2>/dev/null) || return 0
  for i in $(seq 50); do
    pids=$(bed_boot_pids "$ns")
    [ -n "$pids" ] || break
    kill -KILL $pids 2>/dev/null
    sleep 0.1
  done
  rm -f "$BED_DIR/boot.ns" "$BED_DIR/mntns.pid"
}

# A fresh boot of the machine running CMD... (its pid in $BED_DIR/boot.pid, its output in
# $BED_BOOT_OUT): whatever the last boot left running is gone first (bed_power_off);
# /etc/resolv.conf is $BED_DIR/resolv.conf unless BED_REBOOT=1 (then /etc is as the last boot left
# it). A holder process keeps the boot's namespace after CMD ends (mntns.pid), so a test can look at
# the files the watchdog or "reset-dns" leave.
bed_boot() {
  [ -f "$BED_DIR/resolv.conf" ] || echo "nameserver $BED_HOST_IP" >"$BED_DIR/resolv.conf"
  bed_machine_up || return 1
  bed_power_off
  ip netns exec "$BED_NS_C" nsenter -t "$(cat "$BED_DIR/machine.pid")" -m unshare -m --propagation private sh -c '
      set -e
      sh "$2" "$1" $3
      readlink /proc/self/ns/mnt >"$1/boot.ns"
      sleep 1000000 </dev/null >/dev/null 2>&1 &
      echo $! >"$1/mntns.pid"
      shift 3; exec "$@"' sh "$BED_DIR" "$BED_ROOT/tests/e2e/private_root.sh" "${BED_REBOOT:+keep-resolv}" "$@" \
    >"${BED_BOOT_OUT:-/dev/null}" 2>&1 &
  echo $! >"$BED_DIR/boot.pid"
  bed_wait 5 test -s "$BED_DIR/mntns.pid" || bed_fail "the machine did not boot"
}

# The daemon, started the way a user starts it, on a fresh boot of the machine (bed_boot).
# BED_UPSTREAM_DNS overrides the upstream servers given on the command line (empty: none);
# BED_CLIENT_ENV adds environment entries.
bed_start_client() {
  local endpoint
  endpoint=$(cat "$BED_DIR/control.endpoint")
  local upstream=${BED_UPSTREAM_DNS-$BED_HOST_IP:53}
  BED_BOOT_OUT="$BED_DIR/client.out" bed_boot env CONFIG_FILE="$BED_DIR/config.json" HOME="$BED_DIR" TAVREN_DIAG_INTERNET_TARGETS="$BED_SITE_LINK:53" ${BED_CLIENT_ENV:-} \
    "$BED_CLIENT_BIN" --enable-api --socket-path "$BED_DIR/tavren.sock" --endpoint "$endpoint" \
    --id "$BED_CLIENT_ID" --secret "$BED_SECRET" --log-file "$BED_DIR/client.log" --log-level DEBUG \
    ${upstream:+--upstream-dns $upstream} || return 1
  cp "$BED_DIR/boot.pid" "$BED_DIR/client.pid"
  date +%s.%N >"$BED_DIR/client.started"
}

bed_up() {
  bed_check_tools || return 1
  bed_log "building the deployment (suffix $BED_SUFFIX, files in $BED_DIR)"
  bed_up_network || return 1
  if [ -n "$BED_RELAY" ]; then bed_up_relay || return 1; fi
  if [ -n "$BED_LAN" ]; then bed_up_lan || return 1; fi
  if [ -n "$BED_SITE2" ]; then bed_up_site2 || return 1; fi
  if [ -n "$BED_GATEWAY" ]; then bed_up_gateway || return 1; fi
  bed_start_control || return 1
  bed_start_client
}

bed_kill() {  # NAME: TERM, then KILL after 5 s
  local f="$BED_DIR/$1.pid" pid
  [ -f "$f" ] || return 0
  pid=$(cat "$f")
  kill -TERM "$pid" 2>/dev/null || { rm -f "$f"; return 0; }
  local end=$((SECONDS + 5))
  while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -f "$f"
}

bed_down() {
  bed_kill client
  bed_kill mntns
  bed_power_off
  bed_kill machine
  [ -n "${BED_CONTROL_FD:-}" ] && exec {BED_CONTROL_FD}>&- 2>/dev/null
  bed_kill control
  bed_kill site-shim
  bed_kill site-shim-lan
  bed_kill relay
  bed_kill dnsmasq
  bed_kill site-wg
  bed_kill site2-shim
  bed_kill site2-wg
  bed_kill gw-shim
  bed_kill gw-wg
  local ns
  for ns in "$BED_NS_C" "$BED_NS_S" "$BED_NS_H" "$BED_NS_R" "$BED_NS_T" "$BED_NS_G"; do ip netns del "$ns" 2>/dev/null; done
  rm -f /var/run/wireguard/$BED_WG_S.sock /var/run/wireguard/$BED_WG_T.sock /var/run/wireguard/$BED_WG_G.sock
  [ -f "$BED_DIR/made-wireguard-run" ] && rmdir /var/run/wireguard 2>/dev/null  # only while empty
  if [ -z "${BED_KEEP:-}" ]; then rm -rf "$BED_DIR"; else bed_log "kept $BED_DIR"; fi
}

bed_status() {
  ip netns list | grep -E "^tv[cshrtg]$BED_SUFFIX" || echo "no namespaces with suffix $BED_SUFFIX"
  [ -S "$BED_DIR/tavren.sock" ] && bed_api http://localhost/status && echo
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -u
  case "${1:-}" in
    up)
      trap bed_down EXIT
      trap 'exit 130' INT TERM
      bed_up || exit 1
      bed_log "up; the daemon's API: ip netns exec $BED_NS_C curl --unix-socket $BED_DIR/tavren.sock http://localhost/status"
      bed_log "Ctrl-C tears everything down"
      while kill -0 "$(cat "$BED_DIR/client.pid")" 2>/dev/null; do sleep 1; done
      bed_log "the daemon ended; see $BED_DIR/client.out"
      ;;
    down)
      [ -n "${2:-}" ] || { echo "usage: $0 down SUFFIX" >&2; exit 2; }
      BED_SUFFIX=$2; BED_NS_C=tvc$2; BED_NS_S=tvs$2; BED_NS_H=tvh$2; BED_NS_R=tvr$2; BED_NS_T=tvt$2; BED_WG_S=wgs$2; BED_WG_T=wgt$2; BED_DIR=/tmp/tavren-bed.$2
      BED_NS_G=tvg$2; BED_WG_G=wgg$2
      for n in client mntns machine control site-shim site-shim-lan relay dnsmasq site-wg site2-shim site2-wg gw-shim gw-wg; do
        bed_kill $n
      done
      bed_down
      ;;
    status)
      [ -n "${2:-}" ] && { BED_SUFFIX=$2; BED_NS_C=tvc$2; BED_DIR=/tmp/tavren-bed.$2; }
      bed_status
      ;;
    *) echo "usage: $0 up | down SUFFIX | status [SUFFIX]" >&2; exit 2 ;;
  esac
fi
