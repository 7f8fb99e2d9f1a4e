#!/usr/bin/env bash
# Failover timings on the end-to-end bed with a relay (root; everything inside network namespaces),
# with the daemon's default intervals and no on-demand probes. A path is taken away silently at the
# far side: the site's namespace drops what passes between the client and that address, so the
# client's sends succeed and answers never come, as on a lossy path (tests/e2e/paths.sh). Before each change the path loop has
# settled (BENCH_SETTLE seconds since the last change, default 65: its interval has grown to 30 s, as
# in a long-running daemon). Reported, each over BENCH_ROUNDS rounds (default 3):
#  - LAN -> direct: the LAN endpoint falls silent; until WireGuard points at the public endpoint and
#    a ping of the host behind the site is answered;
#  - direct -> relay: the public endpoint falls silent; until the first ping answered through the
#    relay stand-in. Also from the first path test that went unanswered, which leaves out the wait
#    for the next scheduled check;
#  - relay -> direct: the public endpoint answers again; until WireGuard points at it with a ping;
#  - direct -> relay with the client's own firewall refusing the sends (they fail at once), which is
#    how this used to be measured;
#  - direct -> relay with BENCH_DEAD_SITES (default 100) paper sites in the run, named in the connect
#    message, whose endpoints on the client's link never answer; and the connect -> first ping time
#    of that run.
# A figure that did not come within BENCH_LIMIT seconds (default 600) is reported as "> limit".
# Usage: sudo bench/e2e/failover.sh
set -u
cd "$(dirname "$0")/../.."
export BED_RELAY=1
BENCH_NAME=bench/e2e/failover
source bench/bed_env.sh
source tests/e2e/paths.sh
SETTLE=${BENCH_SETTLE:-65}
ROUNDS=${BENCH_ROUNDS:-3}
DEAD=${BENCH_DEAD_SITES:-100}
LIMIT=${BENCH_LIMIT:-600}
trap bed_down EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
secs() { python3 -c "print('%.1f' % ($2 - $1))"; }
# Polls CHECK until it holds; prints the time it did, or nothing after LIMIT seconds.
until_true() {
  local end=$((SECONDS + LIMIT))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
  now
}
# The time the counter of silenced path tests first moved past N (run in the background).
first_test_after() {
  local n=$1 end=$((SECONDS + LIMIT))
  while [ $SECONDS -lt $end ]; do
    [ "$(silenced_tests)" -gt "$n" ] && { now; return; }
    sleep 0.1
  done
}
with_ping() { "$@" && ping_host; }

# Brings the bed up (BED_EXTRA_SITES paper sites) and waits for the first ping; CONNECT holds the
# time from the connect message to it.
start_bed() {
  bed_up || return 1
  paths_setup || return 1
  bed_wait 30 test -s "$BED_DIR/register.log" || { echo "no registration"; return 1; }
  bed_wait 30 paths_find_tun && paths_find_tun || { echo "no tunnel interface"; return 1; }
  local t0 t1
  t0=$(awk 'NR==1 {print $1}' "$BED_DIR/register.log")
  t1=$(until_true bed_in_client ping -c1 -W0.2 -q $BED_SERVER_IP) || { echo "no ping within $LIMIT s"; return 1; }
  CONNECT=$(secs "$t0" "$t1")
}

# Silences (or refuses) the public endpoint and measures until a ping answers through the relay;
# then lets it answer again and measures until it is direct again. Appends to the lists named.
direct_relay_direct() {  # HOW(silence|refuse) TO_RELAY_LIST FROM_TEST_LIST BACK_LIST
  local how=$1 n0 t0 t1 tf watcher=""
  n0=$(silenced_tests)
  t0=$(now)
  $how $BED_SITE_LINK
  if [ "$how" = silence ]; then
    first_test_after "$n0" >"$BED_DIR/first-test" &
    watcher=$!
  fi
  if t1=$(until_true with_ping relayed); then
    eval "$2+=\" $(secs "$t0" "$t1")\""
  else
    eval "$2+=\" >$LIMIT\""
  fi
  if [ -n "$watcher" ]; then
    wait "$watcher"
    tf=$(cat "$BED_DIR/first-test" 2>/dev/null)
    [ -n "$tf" ] && [ -n "$t1" ] && eval "$3+=\" $(secs "$tf" "$t1")\""
  fi
  rm -f "$BED_DIR/first-test"
  t0=$(now)
  un$how $BED_SITE_LINK
  if t1=$(until_true with_ping direct_in_use); then
    [ -n "$4" ] && eval "$4+=\" $(secs "$t0" "$t1")\""
  else
    [ -n "$4" ] && eval "$4+=\" >$LIMIT\""
    return 1
  fi
}

LAN_DIRECT="" TO_RELAY="" TO_RELAY_TEST="" BACK="" REFUSED="" DEAD_RELAY="" DEAD_RELAY_TEST="" DEAD_CONNECT=""

echo "== one site with a LAN endpoint, $ROUNDS rounds"
export BED_LAN=1 BED_EXTRA_SITES=0
start_bed || exit 1
ONE_CONNECT=$CONNECT
for ((r = 1; r <= ROUNDS; r++)); do
  echo "-- round $r"
  until_true with_ping lan_in_use >/dev/null || { echo "the LAN endpoint is not in use"; break; }
  sleep "$SETTLE"
  t0=$(now)
  silence $BED_SITE_LAN
  if t1=$(until_true with_ping direct_in_use); then LAN_DIRECT+=" $(secs "$t0" "$t1")"; else LAN_DIRECT+=" >$LIMIT"; break; fi
  sleep "$SETTLE"
  direct_relay_direct silence TO_RELAY TO_RELAY_TEST BACK || break
  sleep "$SETTLE"
  direct_relay_direct refuse REFUSED "" "" || break
  unsilence $BED_SITE_LAN
done
bed_down

echo "== one site and $DEAD dead sites"
# A new bed, so that nothing of the first run is left (BED_SUFFIX names everything).
# The suffix lies above any process id, so that it cannot be another bed's (theirs come from $$).
BED_SUFFIX=$((BED_SUFFIX + 5000000)) && unset BED_DIR && source tests/e2e/bed.sh
export BED_LAN="" BED_EXTRA_SITES=$DEAD
if start_bed; then
  DEAD_CONNECT=$CONNECT
  for ((r = 1; r <= ROUNDS; r++)); do
    echo "-- round $r"
    sleep "$SETTLE"
    direct_relay_direct silence DEAD_RELAY DEAD_RELAY_TEST "" || break
    [[ "$DEAD_RELAY" == *">"* ]] && break  # one round past the limit tells enough
  done
fi

cat <<EOF

== results (seconds; one figure per round)
LAN -> direct (LAN endpoint silent):                    ${LAN_DIRECT:- n/a}
direct -> relay (public endpoint silent):               ${TO_RELAY:- n/a}
  from the first unanswered path test:                  ${TO_RELAY_TEST:- n/a}
relay -> direct (public endpoint answers again):        ${BACK:- n/a}
direct -> relay (sends refused by the client):          ${REFUSED:- n/a}
direct -> relay with $DEAD dead sites:                    ${DEAD_RELAY:- n/a}
  from the first unanswered path test:                  ${DEAD_RELAY_TEST:- n/a}
connect message -> first ping, 1 site / $((DEAD + 1)) sites:     ${ONE_CONNECT:-n/a} / ${DEAD_CONNECT:-n/a}
EOF
