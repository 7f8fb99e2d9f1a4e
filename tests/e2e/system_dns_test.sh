#!/usr/bin/env bash
# End-to-end: the daemon and the system DNS, in the bed's namespaces (the daemon's mount namespace has
# its own /etc/resolv.conf and /var/lib, see bed.sh):
#   override  with DNS override on, connecting points resolv.conf at the DNS proxy (a file under /run
#             mounted over it: the file on the machine's disk stays as it was) and the system resolver
#             (getent) answers the site's name; the file cannot be removed meanwhile; /disconnect
#             restores it byte for byte;
#   reboot    a power loss with the override in place (daemon and watchdog gone at once): the next
#             boot finds the machine's own resolv.conf and nothing of the daemon's DNS state; the
#             daemon started on it overrides and restores as usual;
#   watchdog  SIGKILL the daemon while the override is in place: the watchdog restores the file within
#             15 s (default timings) and ends; "tavren-client reset-dns" does the same by hand;
#   monitor   with a 1 s polling interval, a changed resolv.conf moves the proxy's forwarding to the new
#             server within an interval, and a server that does not answer is dropped.
# Each step prints "ok" or "FAIL"; the test fails on any FAIL.
set -u
source "$(dirname "$0")/bed.sh"

STEP_LOGS="client.out client.log control.out"
STEP_LOG_LINES=60
steps_cleanup() {
  [ -n "${WATCHDOG_PID:-}" ] && kill -KILL "$WATCHDOG_PID" 2>/dev/null
  bed_kill dns-a
  bed_kill dns-b
}
source "$(dirname "$0")/steps.sh"

PROXY=100.97.0.1
ORIGINAL="$BED_DIR/resolv.conf"
resolv() { bed_in_daemon cat /etc/resolv.conf; }
# The resolver file as the machine's disk holds it (the boot's /etc is an overlay whose changes land
# there), whatever is mounted over it.
resolv_on_disk() { nsenter -t "$(cat "$BED_DIR/machine.pid")" -m cat "$BED_DIR/ovl/etc.u/resolv.conf"; }
# What the daemon's DNS state wrote to the machine's disk (its changes to /etc and /var/lib; there
# should be none), and what it keeps in the boot's /run: one line per name.
disk_state() {
  nsenter -t "$(cat "$BED_DIR/machine.pid")" -m sh -c \
    'cd "$1/ovl" && ls -d etc.u/resolv.conf?* var_lib.u/tavren-client 2>/dev/null; true' sh "$BED_DIR"
}
run_state() { bed_in_daemon sh -c 'ls -d /var/run/tavren-client 2>/dev/null; true'; }
resolv_is_original() { [ "$(resolv | od -An -tx1)" = "$(od -An -tx1 <"$ORIGINAL")" ]; }
resolv_points_at_proxy() { resolv | grep -qx "nameserver $PROXY"; }
registered() { bed_api http://localhost/status | grep -q '"registered":true'; }
watchdog_of() { pgrep -f "tavren-client watchdog --parent-pid=$1 " | head -1; }

# A fresh daemon (and mount namespace) on the running bed.
restart_client() {
  bed_kill client
  bed_kill mntns
  rm -f "$BED_DIR/register.log"
  bed_start_client
  bed_wait 20 test -s "$BED_DIR/register.log" || fatal "the daemon did not register within 20 s"
  bed_wait 20 registered || fatal "the daemon was not registered within 20 s"
}

step "deployment"
bed_up || fatal "the bed did not come up"
bed_wait 20 test -s "$BED_DIR/register.log" || fatal "the daemon did not register within 20 s"
bed_wait 20 registered || fatal "the daemon was not registered within 20 s"
ok

step "override: resolv.conf points at the DNS proxy"
bed_wait 10 resolv_points_at_proxy && ok || fail "resolv.conf is: $(resolv | tr '\n' '|')"

step "override: the system resolver answers the site's name"
got=""
lookup() { got=$(bed_in_daemon getent hosts $BED_ALIAS | awk '{print $1}'); [ "$got" = "$BED_HOST_IP" ]; }
bed_wait 10 lookup && ok "$BED_ALIAS -> $got" || fail "getent hosts $BED_ALIAS gave: '$got'"

step "override: the machine's own file stays as it was, and cannot be removed meanwhile"
why=""
[ "$(resolv_on_disk | od -An -tx1)" = "$(od -An -tx1 <"$ORIGINAL")" ] || why="the file on disk changed: $(resolv_on_disk | tr '\n' '|'); "
bed_in_daemon rm -f /etc/resolv.conf 2>/dev/null && why+="resolv.conf could be removed; "
[ -z "$(disk_state)" ] || why+="state written to the disk: $(disk_state | tr '\n' ' '); "
[ "$(run_state)" = /var/run/tavren-client ] || why+="no state under /run; "
[ -z "$why" ] && ok || fail "$why"

step "override: /disconnect restores resolv.conf byte for byte"
bed_api -X POST http://localhost/disconnect >/dev/null || fail "POST /disconnect failed"
bed_wait 10 resolv_is_original && ok || fail "resolv.conf is: $(resolv | tr '\n' '|')"

step "watchdog: SIGKILL of the daemon, the watchdog restores resolv.conf within 15 s and ends"
restart_client
bed_wait 10 resolv_points_at_proxy || fatal "no override after reconnect: $(resolv | tr '\n' '|')"
pid=$(cat "$BED_DIR/client.pid")
WATCHDOG_PID=$(watchdog_of "$pid")
[ -n "$WATCHDOG_PID" ] || fatal "no watchdog process for the daemon $pid"
killed_at=$SECONDS
kill -KILL "$pid"
wait "$pid" 2>/dev/null
if bed_wait 20 resolv_is_original; then
  took=$((SECONDS - killed_at))
  bed_wait 5 sh -c "! kill -0 $WATCHDOG_PID 2>/dev/null" || fail "the watchdog still runs after the reset"
  [ "$took" -le 17 ] && ok "restored after ${took} s" || fail "restored only after ${took} s"
else
  fail "resolv.conf not restored 20 s after SIGKILL: $(resolv | tr '\n' '|')"
fi
WATCHDOG_PID=""

step "reset-dns: restores by hand after the daemon and its watchdog are gone"
restart_client
bed_wait 10 resolv_points_at_proxy || fatal "no override after reconnect"
pid=$(cat "$BED_DIR/client.pid")
WATCHDOG_PID=$(watchdog_of "$pid")
kill -KILL "$pid"
wait "$pid" 2>/dev/null
# SIGTERM ends the watchdog cleanly without touching the system DNS.
[ -n "$WATCHDOG_PID" ] && kill -TERM "$WATCHDOG_PID"
bed_wait 5 sh -c "! kill -0 ${WATCHDOG_PID:-0} 2>/dev/null" || fail "the watchdog did not end on SIGTERM"
WATCHDOG_PID=""
resolv_points_at_proxy || fail "the override went away without a reset"
out=$(bed_in_daemon env HOME="$BED_DIR" "$BED_CLIENT_BIN" reset-dns --interface utun0 2>&1)
rc=$?
if [ $rc = 0 ] && echo "$out" | grep -q "DNS reset complete" && resolv_is_original; then
  ok
else
  fail "reset-dns exit $rc, output: $out; resolv.conf: $(resolv | tr '\n' '|')"
fi

step "reboot: after a power loss under the override the machine boots with its own resolv.conf"
restart_client
bed_wait 10 resolv_points_at_proxy || fatal "no override after reconnect: $(resolv | tr '\n' '|')"
bed_power_off  # the daemon and its watchdog at once
BED_REBOOT=1 bed_boot sleep 1000000 || fatal "no reboot"
if resolv_is_original && [ -z "$(run_state)" ] && [ -z "$(disk_state)" ]; then
  ok
else
  fail "after the reboot resolv.conf is: $(resolv | tr '\n' '|'); DNS state: $(run_state) $(disk_state | tr '\n' ' ')"
fi

step "reboot: the daemon started after it overrides and restores as usual"
BED_REBOOT=1 restart_client
if ! bed_wait 10 resolv_points_at_proxy; then
  fail "no override: $(resolv | tr '\n' '|')"
elif ! bed_api -X POST http://localhost/disconnect >/dev/null || ! bed_wait 10 resolv_is_original; then
  fail "not restored; resolv.conf is: $(resolv | tr '\n' '|')"
else
  ok
fi

step "monitor: forwarding follows resolv.conf to a second server and drops one that does not answer"
# Two resolvers on addresses of the client's own (they go with its namespace), and one address
# nobody answers on.
for last in 1 2 3; do bed_in_client ip addr add 192.168.78.$last/32 dev lo; done
for x in a:1:10.1.1.1 b:2:10.2.2.2; do
  IFS=: read -r n last answer <<<"$x"
  bed_start_bg dns-$n ip netns exec "$BED_NS_C" dnsmasq -k --no-resolv --no-hosts --bind-interfaces \
    --listen-address=192.168.78.$last --pid-file="$BED_DIR/dns-$n.pidfile" --address=/probe.test/$answer \
    --log-queries --log-facility="$BED_DIR/dns-$n.log"
done
bed_wait 10 bed_in_client dig +short +time=1 +tries=1 @192.168.78.2 probe.test || fatal "the test resolvers did not start"
echo "nameserver 192.168.78.1" >"$ORIGINAL"
rm -f "$BED_DIR/config.json"  # the saved settings hold the upstream servers of the first daemon
BED_UPSTREAM_DNS="" BED_CLIENT_ENV="OVERRIDE_DNS=false UPSTREAM_DNS=8.8.8.8:53 TAVREN_TEST_DNS_MONITOR_INTERVAL=1s" restart_client
forwarded() { [ "$(bed_in_client dig +short +time=1 +tries=1 @$PROXY probe.test 2>/dev/null)" = "$1" ]; }
if ! bed_wait 10 forwarded 10.1.1.1; then
  fail "the proxy does not forward to the system's server: $(bed_in_client dig +short +time=1 +tries=1 @$PROXY probe.test 2>&1)"
else
  printf 'nameserver 192.168.78.3\nnameserver 192.168.78.2\n' | bed_in_daemon sh -c 'cat >/etc/resolv.conf'
  changed_at=$SECONDS
  if bed_wait 5 forwarded 10.2.2.2; then
    took=$((SECONDS - changed_at))
    if grep -q "Discarding DNS server 192.168.78.3:53" "$BED_DIR/client.log" &&
       grep -q 'Applying system DNS: \[192.168.78.2:53\]' "$BED_DIR/client.log"; then
      ok "forwarding moved after ${took} s; 192.168.78.3 dropped"
    else
      fail "forwarding moved, but the log shows no drop of 192.168.78.3 / no new list"
    fi
  else
    fail "forwarding did not move to 192.168.78.2 within 5 s"
  fi
fi

[ "$FAILED" = 0 ] && echo "PASS" || echo "FAILED"
exit $FAILED
