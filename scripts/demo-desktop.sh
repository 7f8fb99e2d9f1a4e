#!/usr/bin/env bash
# The desktop demo: the namespace bed of `make demo` (control server, site behind the obfuscation shim,
# tavren-client), with the control server also serving its web sign-in and a stand-in identity provider,
# then Tavren next to that daemon. You sign in to the printed gateway address, connect, and see the
# bed's peers, logs and diagnostics.
#
# With a usable X display Tavren opens on it until you quit it (tray menu "退出 Tavren") or press
# Ctrl-C. Without one, the demo drives the same flow itself in Tavren under Xvfb (sign in, connect, a
# ping through the tunnel, every tab) and writes a screenshot of each step and of every tab to
# build/release/desktop/demo-output/. Needs root (re-executes itself with sudo).
#
# Tavren runs in the bed's client network namespace (where the control server and the daemon live) and
# in a mount namespace whose /run holds only the daemon socket's link, with a private home: nothing on
# the machine changes, and every run starts signed out.
set -u
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  exec sudo -E bash "$0" "$@"
fi
ROOT=$PWD
TAVREN=${TAVREN_BIN:-$ROOT/build/release/desktop/Tavren}
[ -x "$TAVREN" ] || { echo "Tavren is not built (Qt 6 missing?): $TAVREN"; exit 1; }
source tests/e2e/bed.sh
source desktop/tests/tavren_bed.sh
trap bed_down EXIT
trap 'exit 130' INT TERM

echo "== building the bed (control server with web sign-in, site, daemon)"
tavren_bed_up || { echo "the bed did not come up"; exit 1; }
cat <<EOF
== ready
   gateway to enter:   $TAVREN_GATEWAY
   sign-in:            the gateway's sign-in page answers at once for the user "alice" (identity-provider
                       stand-in); the "system browser" hands the answer back to Tavren
   after connecting:   the site's network $BED_SUBNET; $BED_HOST_IP answers ping, $BED_ALIAS resolves
EOF

if [ -n "${DISPLAY:-}" ] && xwininfo -root >/dev/null 2>&1; then
  # The display's authority file and runtime folder may live under /run, which the namespace hides.
  if [ -n "${XAUTHORITY:-}" ] && [ -f "$XAUTHORITY" ]; then
    cp "$XAUTHORITY" "$BED_DIR/xauthority" && export XAUTHORITY="$BED_DIR/xauthority"
  fi
  mkdir -m 0700 -p "$BED_DIR/xdg-run" "$BED_DIR/home" "$BED_DIR/bin"
  ln -s "$ROOT/desktop/tests/browser_standin.sh" "$BED_DIR/bin/xdg-open"
  export XDG_RUNTIME_DIR="$BED_DIR/xdg-run" HOME="$BED_DIR/home" PATH="$BED_DIR/bin:$PATH" TAVREN_BIN="$TAVREN"
  export QTWEBENGINE_DISABLE_SANDBOX=1  # root
  echo "== Tavren on $DISPLAY: enter the gateway under 修改网关, then 前往登录授权 (quit from its tray menu, or Ctrl-C)"
  tavren_in_bed "$TAVREN" 2>&1 | sed 's/^/  [Tavren] /'
else
  out=$ROOT/build/release/desktop/demo-output
  rm -rf "$out" && mkdir -p "$out"
  echo "== no display: the demo signs in, connects and visits every tab in Tavren under Xvfb"
  tavren_in_bed bash desktop/tests/run_under_xvfb.sh "$(command -v node)" "$out" --experimental-websocket \
    desktop/frontend/browser/qt_sign_in_flow.mjs "$TAVREN" "$out" "$TAVREN_GATEWAY" "$BED_HOST_IP"
  rc=$?
  echo "== screenshots in $out (Tavren's output: $out/tavren.log):"
  ls "$out" | grep '\.png$' | sed 's/^/   /'
  [ $rc = 0 ] || { echo "the demo's flow failed ($rc)"; exit 1; }
fi
echo "== tearing down"
