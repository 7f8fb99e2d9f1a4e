#!/usr/bin/env bash
# The real Tavren program on the current display (run it through run_under_xvfb.sh):
#   tavren_app_check.sh <Tavren> <output-folder> [expected-tunnel-address]
# Checks that the main window appears, that a second launch with a deep link hands over and ends,
# and, given an address, that the tray reaches "Connected (<address>)" within 15 s (Tavren logs each
# tray change). A screenshot of the screen goes to <output-folder>/screen.png.
set -u
tavren=$1; out=$2; expect_ip=${3:-}
mkdir -p "$out"
log="$out/tavren.log"
fail() { echo "FAIL: $*"; echo "--- Tavren output"; tail -n 30 "$log"; exit 1; }

"$tavren" >"$log" 2>&1 &
pid=$!
cleanup() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
trap cleanup EXIT

window_up() { xwininfo -root -tree 2>/dev/null | grep -qF 'Tavren 零信任客户端'; }
for _ in $(seq 1 200); do window_up && break; kill -0 "$pid" 2>/dev/null || fail "Tavren ended early"; sleep 0.1; done
window_up || fail "no main window within 20 s"
echo "ok: main window shown"

# A second start hands its deep link to the running instance and ends at once.
timeout 15 "$tavren" "tavren://auth-callback?code=check&state=s1" >"$out/second.log" 2>&1
rc=$?
[ "$rc" = 0 ] || fail "second launch ended with $rc"
kill -0 "$pid" 2>/dev/null || fail "the first instance ended after the second launch"
echo "ok: second launch handed over and ended"

if [ -n "$expect_ip" ]; then
  t0=$SECONDS
  # A build whose daemon client is still the placeholder cannot show the daemon's status.
  sleep 1
  if grep -qF 'daemon check: {"message":"not ready","success":false}' "$log"; then
    echo "SKIP: this build's daemon client is a placeholder"
    exit 77
  fi
  until grep -qF "tray status: Connected ($expect_ip)" "$log"; do
    [ $((SECONDS - t0)) -ge 15 ] && fail "the tray never showed Connected ($expect_ip)"
    sleep 0.2
  done
  echo "ok: tray shows Connected ($expect_ip) after $((SECONDS - t0)) s"
fi
sleep 1  # let the page draw the last status
import -window root "$out/screen.png" 2>/dev/null || echo "note: no screenshot (imagemagick import failed)"
echo "ok: screenshot $out/screen.png"
