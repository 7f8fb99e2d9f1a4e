#!/usr/bin/env bash
# The desktop demo: the namespace bed of `make demo` (control server, site behind the obfuscation
# shim, tavren-client with its tunnel up), then Tavren talking to that daemon. With a usable X
# display, Tavren opens on it until you quit it (tray menu "退出 Tavren") or press Ctrl-C; without
# one, it runs under Xvfb with a tray host and a screenshot is written to
# build/release/desktop/demo-output/screen.png. Needs root (re-executes itself with sudo).
#
# Tavren talks to /var/run/tavren.sock; it runs in a mount namespace of its own whose /run holds only
# a link to the bed daemon's socket, so nothing on the machine changes.
set -u
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  exec sudo -E bash "$0" "$@"
fi
ROOT=$PWD
TAVREN=${TAVREN_BIN:-$ROOT/build/release/desktop/Tavren}
[ -x "$TAVREN" ] || { echo "Tavren is not built (Qt 6 missing?): $TAVREN"; exit 1; }
source tests/e2e/bed.sh
trap bed_down EXIT
trap 'exit 130' INT TERM

bed_up || exit 1
echo "== waiting for the tunnel address $BED_TUNNEL_IP"
tun_up() { bed_in_client ip -o -4 addr show | grep -q "$BED_TUNNEL_IP/"; }
if ! bed_wait 30 tun_up; then
  echo "no tunnel interface came up; the daemon's output:"; tail -20 "$BED_DIR/client.out"; exit 1
fi
echo "   tunnel up"

# Runs "$@" with /run replaced by a private folder holding only the daemon socket's link.
in_tavren_ns() {
  unshare --mount --propagation private bash -c '
    mount -t tmpfs -o mode=0755 tmpfs /run || exit 1
    ln -s "$1" /run/tavren.sock
    shift
    exec "$@"' _ "$BED_DIR/tavren.sock" "$@"
}

if [ -n "${DISPLAY:-}" ] && xwininfo -root >/dev/null 2>&1; then
  # The display's authority file and runtime folder may live under /run, which the namespace hides.
  if [ -n "${XAUTHORITY:-}" ] && [ -f "$XAUTHORITY" ]; then
    cp "$XAUTHORITY" "$BED_DIR/xauthority" && export XAUTHORITY="$BED_DIR/xauthority"
  fi
  mkdir -m 0700 -p "$BED_DIR/xdg-run" && export XDG_RUNTIME_DIR="$BED_DIR/xdg-run"
  export QTWEBENGINE_DISABLE_SANDBOX=1  # root
  echo "== Tavren on $DISPLAY (quit it from its tray menu, or Ctrl-C)"
  in_tavren_ns "$TAVREN" 2>&1 | sed 's/^/  [Tavren] /'
else
  out=$ROOT/build/release/desktop/demo-output
  echo "== no display: Tavren under Xvfb with a tray host; screenshot in $out"
  in_tavren_ns bash desktop/tests/run_under_xvfb.sh desktop/tests/tavren_app_check.sh "$out" \
    "$TAVREN" "$out" "$BED_TUNNEL_IP"
  echo "   screenshot: $out/screen.png   Tavren's output: $out/tavren.log"
fi
echo "== tearing down"
