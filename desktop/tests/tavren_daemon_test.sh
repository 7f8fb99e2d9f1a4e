#!/usr/bin/env bash
# Tavren against the real daemon in the test bed (root): the bed brings the daemon and its tunnel up
# in network namespaces; Tavren runs under Xvfb with a tray host, in a mount namespace of its own in
# which /run/tavren.sock (the daemon socket it talks to) leads to the bed daemon's socket, and must
# show "Connected" with the tunnel address in its tray. Exit 77: skipped (not root, tools missing).
set -u
here=$(cd "$(dirname "$0")" && pwd)
tavren=${TAVREN_BIN:?}
out=${TAVREN_TEST_OUT:-/tmp/tavren-daemon-test}
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
source "$here/../../tests/e2e/bed.sh"
source "$here/tavren_bed.sh"
bed_check_tools || exit 77
trap bed_down EXIT
trap 'exit 130' INT TERM

bed_up || exit 1
tun_up() { bed_in_client ip -o -4 addr show | grep -q "$BED_TUNNEL_IP/"; }
if ! bed_wait 30 tun_up; then
  echo "FAIL: the bed's tunnel never came up"; tail -20 "$BED_DIR/client.out"; exit 1
fi
echo "ok: tunnel $BED_TUNNEL_IP up"

tavren_with_socket bash "$here/run_under_xvfb.sh" "$here/tavren_app_check.sh" "$out" "$tavren" "$out" "$BED_TUNNEL_IP"
