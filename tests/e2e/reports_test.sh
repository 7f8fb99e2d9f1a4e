#!/usr/bin/env bash
# End-to-end: the daemon's reports in the bed. "/diagnose" returns the seven checks, passing for the
# internet (a bed host), the fake control, the interface (naming the tunnel address), the site, the
# relay stand-in's pong and the DNS proxy (also with its upstream server stopped); with the relay
# stand-in stopped the relay item fails with its text. "/routing/rules"
# lists the routes that `ip route` shows on the tunnel interface. "/power-mode" low closes the control
# connection and normal brings it back once, with the tunnel still carrying pings. Exit 77 = skipped.
set -u
export BED_RELAY=1
source "$(dirname "$0")/bed.sh"

STEP_LOGS="client.log control.out relay.out diagnose.json"
source "$(dirname "$0")/steps.sh"

[ "$(id -u)" = 0 ] || { echo "SKIP: needs root"; exit 77; }

step "deployment with relay"
bed_up || fatal "the bed did not come up"
bed_wait 20 test -s "$BED_DIR/register.log" || fatal "the daemon did not register within 20 s"
TUN=""
find_tun() { TUN=$(bed_in_client ip -o -4 addr show | awk -v a="$BED_TUNNEL_IP/" 'index($4,a)==1 {print $2; exit}'); [ -n "$TUN" ]; }
bed_wait 20 find_tun && find_tun || fatal "no interface carries $BED_TUNNEL_IP within 20 s"
site_up() { bed_api http://localhost/status | python3 -c 'import json,sys; sys.exit(0 if json.load(sys.stdin).get("peers",{}).get("1",{}).get("connected") else 1)'; }
bed_wait 30 site_up || fatal "the site did not connect within 30 s"
ok "$TUN"

# Checks a diagnosis saved in diagnose.json: KEY=STATUS pairs, and for a failing item its text.
check_diagnosis() {
  python3 - "$BED_DIR/diagnose.json" "$@" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
items = r["items"]
keys = [i["key"] for i in items]
assert keys == ["gateway", "controller", "tunnel_interface", "peers", "relay", "relay_wg", "dns"], keys
got = {i["key"]: i for i in items}
for want in sys.argv[2:]:
    k, s = want.split("=")
    assert got[k]["status"] == s, (k, got[k])
for i in items:
    print("  %-16s %-4s %5dms %s" % (i["key"], i["status"], i["latencyMs"], i["message"]))
print("  overall:", r["overallStatus"], r["summary"])
PY
}

step "/diagnose: seven items, all links of the bed pass"
diagnose() { bed_api --max-time 20 http://localhost/diagnose >"$BED_DIR/diagnose.json"; }
diagnose || fatal "no answer from /diagnose"
check_diagnosis gateway=pass controller=pass tunnel_interface=pass peers=pass relay=pass dns=pass \
  && grep -q "分配地址: $BED_TUNNEL_IP)" "$BED_DIR/diagnose.json" && ok || fail "see above"

step "/diagnose: the DNS proxy's upstream server silent, the proxy itself passes"
bed_kill dnsmasq
diagnose || fatal "no answer from /diagnose"
check_diagnosis dns=pass && ok || fail "see above"

step "/diagnose: relay stand-in stopped, the relay item fails"
bed_kill relay
diagnose || fatal "no answer from /diagnose"
check_diagnosis relay=fail && grep -q "中继端口 $BED_RELAY_IP:$BED_RELAY_PORT (UDP) 探测无响应" "$BED_DIR/diagnose.json" \
  && ok || fail "see above"

step "/routing/rules lists the routes of the tunnel interface"
bed_api http://localhost/routing/rules >"$BED_DIR/rules.json" || fatal "no answer from /routing/rules"
bed_in_client ip -4 route show dev "$TUN" | awk '{print $1}' >"$BED_DIR/routes.txt"
python3 - "$BED_DIR/rules.json" "$BED_DIR/routes.txt" "$BED_TUNNEL_IP" <<'PY' && ok || fail "see above"
import ipaddress, json, sys
rules = json.load(open(sys.argv[1]))
routes = {str(ipaddress.ip_network(l.strip() if "/" in l else l.strip() + "/32")) for l in open(sys.argv[2]) if l.strip()}
reported = {str(ipaddress.ip_network(r)) for r in rules["includedRoutes"]}
print("  ip route:", sorted(routes))
print("  report:  ", sorted(reported))
assert routes and routes <= reported, "routes of the interface missing from the report"
assert rules["mode"] == "split", rules
assert rules["primaryTunnelIP"] == sys.argv[3], rules
assert rules["dnsProxyIP"], rules
PY

step "/power-mode low then normal: the control channel closes and comes back"
PORT=${BED_CONTROL_PORT:-$(sed -E 's|.*:([0-9]+).*|\1|' "$BED_DIR/control.endpoint")}
channels() { bed_in_client ss -Htn state established "( dport = :$PORT )" | wc -l; }
status_connected() { bed_api http://localhost/status | python3 -c 'import json,sys; print(str(json.load(sys.stdin).get("connected")).lower())'; }
[ "$(channels)" -ge 1 ] || fail "no control connection before the switch"
bed_api -X POST -d '{"mode":"low"}' http://localhost/power-mode | grep -q 'power mode changed to low' || fail "low refused"
bed_wait 10 sh -c "[ \$(ip netns exec $BED_NS_C ss -Htn state established '( dport = :$PORT )' | wc -l) -eq 0 ]" \
  || fail "the control connection stayed open in low power"
[ "$(status_connected)" = false ] || fail "status still connected in low power"
bed_api -X POST -d '{"mode":"normal"}' http://localhost/power-mode | grep -q 'power mode changed to normal' || fail "normal refused"
bed_wait 20 sh -c "[ \$(ip netns exec $BED_NS_C ss -Htn state established '( dport = :$PORT )' | wc -l) -eq 1 ]" \
  || fail "the control connection did not come back (or came back twice)"
grep -q "Switched to normal power mode" "$BED_DIR/client.log" || fail "no switch back in the log"
bed_wait 20 bed_in_client ping -c1 -W1 $BED_HOST_IP || fail "no ping through the tunnel after the switch back"
[ "$FAILED" = 0 ] && ok
