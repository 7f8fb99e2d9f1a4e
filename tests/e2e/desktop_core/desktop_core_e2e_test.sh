#!/usr/bin/env bash
# The desktop core (launcher, daemon client, status polling) against the real daemon: the bed's
# network and fake control server come up without a daemon; the test program then starts the daemon
# itself through the launcher, inside the client namespace with private /run, /etc, /var/lib, /opt and
# /var/log (tests/e2e/private_root.sh) and a PID namespace of its own, so the fixed paths
# (/var/run/tavren.sock, /opt/tavren/bin, /etc/resolv.conf) are real, nothing the daemon writes there
# reaches the machine, and the launcher's "end every tavren-client" reaches only this test's daemons.
set -u
source "$(dirname "$0")/../bed.sh"
DRIVER=${DRIVER:-$BED_BUILD/tests/e2e/desktop_core/tavren-desktop-core-e2e}
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
[ -x "$DRIVER" ] || { echo "not built: $DRIVER"; exit 1; }

finish() {
  local rc=$?
  if [ "$rc" != 0 ]; then
    for f in control.out daemon.log driver.out; do
      [ -f "$BED_DIR/$f" ] && { echo "=== $f (last 40 lines)"; tail -40 "$BED_DIR/$f"; }
    done
  fi
  bed_down
  exit $rc
}
trap finish EXIT
trap 'exit 130' INT TERM

bed_check_tools || exit 1
bed_up_network || exit 1
bed_start_control || exit 1
echo "nameserver $BED_HOST_IP" >"$BED_DIR/resolv.conf"

ip netns exec "$BED_NS_C" unshare --mount --pid --fork --mount-proc --propagation private sh -c '
  set -e
  dir=$1 bin=$2 driver=$3 private_root=$4; shift 4
  sh "$private_root" "$dir"
  mount -t tmpfs -o mode=0755 tavren-opt /opt
  mkdir -p /opt/tavren/bin
  cp "$bin" /opt/tavren/bin/tavren-client
  chmod 0755 /opt/tavren/bin/tavren-client
  mount -t tmpfs -o mode=0755 tavren-log /var/log
  set +e
  CONFIG_FILE="$dir/config.json" HOME="$dir" "$driver" "$@"
  rc=$?
  cp /var/log/tavren/tavren-client.log "$dir/daemon.log" 2>/dev/null
  exit $rc' sh "$BED_DIR" "$BED_CLIENT_BIN" "$DRIVER" "$BED_ROOT/tests/e2e/private_root.sh" \
  --endpoint "$(cat "$BED_DIR/control.endpoint")" --id "$BED_CLIENT_ID" --secret "$BED_SECRET" \
  --tunnel-ip "$BED_TUNNEL_IP" --daemon-bin /opt/tavren/bin/tavren-client 2>&1 | tee "$BED_DIR/driver.out"
rc=${PIPESTATUS[0]}
[ "$rc" = 0 ] || exit 1
if grep -rqE -e "$BED_SECRET" "$BED_DIR"/driver.out "$BED_DIR"/daemon.log 2>/dev/null; then
  echo "FAIL the secret appears in an output"; exit 1
fi
exit 0
