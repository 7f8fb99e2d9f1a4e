# Tavren beside the test bed's daemon: the real-window flow (desktop/frontend/browser/qt_tunnel_flow.sh),
# the tray check (tavren_daemon_test.sh) and the desktop demo (scripts/demo-desktop.sh). Source it after
# tests/e2e/bed.sh.
#
#   tavren_bed_up       the bed, its control server also serving the control server's web API and browser
#                       sign-in (its --web mode), so the gateway a user signs in to is the one the daemon
#                       connects to; then the daemon's own connection is dropped, so that the page's
#                       connect is what brings the tunnel up. Sets TAVREN_GATEWAY. Returns 77 when the
#                       control server has no web API, 1 on failure.
#   tavren_with_socket CMD...   runs CMD in a mount namespace whose /run holds only /run/tavren.sock, a link
#                       to the bed daemon's socket (the socket Tavren talks to), so nothing on the machine
#                       changes.
#   tavren_in_bed CMD...        the same inside the bed's client network namespace, where the control
#                       server and the daemon live (sign-in, connect, ping through the tunnel).

tavren_bed_up() {
  # A fake control without the web API (its usage line names no --web) cannot serve the sign-in.
  "$BED_CONTROL_BIN" 2>&1 | grep -q -- '--web' || { echo "the fake control has no web API"; return 77; }
  mkdir -p "$BED_DIR" && chmod 700 "$BED_DIR" || return 1
  printf '#!/bin/sh\nexec "%s" --web "$@"\n' "$BED_CONTROL_BIN" >"$BED_DIR/web-control"
  chmod 755 "$BED_DIR/web-control"
  BED_CONTROL_BIN=$BED_DIR/web-control
  bed_up || return 1
  tun_up() { bed_in_client ip -o -4 addr show | grep -q "$BED_TUNNEL_IP/"; }
  bed_wait 30 tun_up || { echo "the bed's tunnel never came up"; tail -20 "$BED_DIR/client.out"; return 1; }
  bed_api -X POST http://localhost/disconnect >/dev/null || { echo "cannot drop the bed's connection"; return 1; }
  bed_wait 15 sh -c "! ip netns exec $BED_NS_C ip -o -4 addr show | grep -q '$BED_TUNNEL_IP/'" ||
    echo "note: tunnel address still present"
  TAVREN_GATEWAY=$(cat "$BED_DIR/control.endpoint")
}

_TAVREN_SOCKET_NS='mount -t tmpfs -o mode=0755 tmpfs /run || exit 1
ln -s "$1" /run/tavren.sock
shift
exec "$@"'
tavren_with_socket() {
  unshare --mount --propagation private bash -c "$_TAVREN_SOCKET_NS" _ "$BED_DIR/tavren.sock" "$@"
}
tavren_in_bed() {
  ip netns exec "$BED_NS_C" unshare --mount --propagation private bash -c "$_TAVREN_SOCKET_NS" _ "$BED_DIR/tavren.sock" "$@"
}
