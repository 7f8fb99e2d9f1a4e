#!/usr/bin/env bash
# The whole flow in the real Tavren window against the real daemon in the test bed (root):
#   qt_tunnel_flow.sh <build-dir> <output-folder>
# The bed's fake control also serves the control server's web API (its --web mode), so the gateway the
# user signs in to is the one the daemon connects to. Tavren runs inside the bed's client namespace, in
# a mount namespace where /run/tavren.sock leads to the bed daemon's socket, under Xvfb; the bed's own
# connection is dropped first, so the page's "connect" is what brings the tunnel up.
# Exit 77: skipped (not root, tools or binaries missing).
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${1:?build dir}; out=${2:?output folder}
tavren=$build/desktop/Tavren
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
[ -x "$tavren" ] && [ -x "$build/daemon/tavren-client" ] || { echo "Tavren or the daemon not built"; exit 77; }
export BED_BUILD=$build
source "$root/tests/e2e/bed.sh"
bed_check_tools || exit 77
# A fake control without the web API (its usage line names no --web) cannot serve the sign-in.
"$BED_CONTROL_BIN" 2>&1 | grep -q -- '--web' || { echo "the fake control has no web API"; exit 77; }
mkdir -p "$out"
wrapper=$(mktemp /tmp/tavren-web-control.XXXXXX)
printf '#!/bin/sh\nexec "%s" --web "$@"\n' "$BED_CONTROL_BIN" >"$wrapper"
chmod 755 "$wrapper"
BED_CONTROL_BIN=$wrapper
trap 'bed_down; rm -f "$wrapper"' EXIT
trap 'exit 130' INT TERM

bed_up || exit 1
tun_up() { bed_in_client ip -o -4 addr show | grep -q "$BED_TUNNEL_IP/"; }
bed_wait 30 tun_up || { echo "FAIL: the bed's tunnel never came up"; tail -20 "$BED_DIR/client.out"; exit 1; }
bed_api -X POST http://localhost/disconnect >/dev/null || { echo "FAIL: cannot drop the bed's connection"; exit 1; }
bed_wait 15 sh -c "! ip netns exec $BED_NS_C ip -o -4 addr show | grep -q '$BED_TUNNEL_IP/'" || echo "note: tunnel address still present"
gateway=$(cat "$BED_DIR/control.endpoint")
echo "ok: bed up, its connection dropped; gateway $gateway"

ip netns exec "$BED_NS_C" unshare --mount --propagation private bash -c '
  mount -t tmpfs -o mode=0755 tmpfs /run || exit 1
  ln -s "$1" /run/tavren.sock
  shift
  exec "$@"' _ "$BED_DIR/tavren.sock" \
  bash "$root/desktop/tests/run_under_xvfb.sh" "$(command -v node)" "$out" --experimental-websocket \
    "$here/qt_sign_in_flow.mjs" "$tavren" "$out" "$gateway" "$BED_HOST_IP"
