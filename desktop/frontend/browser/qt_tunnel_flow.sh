#!/usr/bin/env bash
# The whole flow in the real Tavren window against the real daemon in the test bed (root):
#   qt_tunnel_flow.sh <build-dir> <output-folder>
# The bed's control server also serves the control server's web API, so the gateway the user signs in to
# is the one the daemon connects to; Tavren runs in the bed's client namespace next to the daemon, under
# Xvfb (desktop/tests/tavren_bed.sh). The bed's own connection is dropped first, so the page's "connect"
# is what brings the tunnel up. Exit 77: skipped (not root, tools or binaries missing).
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${1:?build dir}; out=${2:?output folder}
tavren=$build/desktop/Tavren
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
[ -x "$tavren" ] && [ -x "$build/daemon/tavren-client" ] || { echo "Tavren or the daemon not built"; exit 77; }
export BED_BUILD=$build
source "$root/tests/e2e/bed.sh"
source "$root/desktop/tests/tavren_bed.sh"
bed_check_tools || exit 77
mkdir -p "$out"
trap bed_down EXIT
trap 'exit 130' INT TERM

tavren_bed_up; rc=$?
[ $rc = 0 ] || exit $rc
echo "ok: bed up, its connection dropped; gateway $TAVREN_GATEWAY"
tavren_in_bed bash "$root/desktop/tests/run_under_xvfb.sh" "$(command -v node)" "$out" --experimental-websocket \
  "$here/qt_sign_in_flow.mjs" "$tavren" "$out" "$TAVREN_GATEWAY" "$BED_HOST_IP"
