# Sourced by the benchmarks that run on the end-to-end bed, from the repository's top folder, with
# BENCH_NAME set: skips (exit 0) without root, which the bed's network namespaces need, then loads the
# bed. `make bench` builds build/bench, whose daemon and fake control the bed then uses; otherwise (or
# with BED_BUILD set) the bed's own default, the release build.
if [ "$(id -u)" != 0 ]; then
  echo "$BENCH_NAME: needs root (network namespaces); skipped"
  exit 0
fi
if [ -z "${BED_BUILD:-}" ] && [ -x build/bench/daemon/tavren-client ] && [ -x build/bench/tests/e2e/control/tavren-fake-control ]; then
  BED_BUILD=$PWD/build/bench
fi
source tests/e2e/bed.sh

# Stops the daemon and the control and takes the site's peer away for the next run on the same bed.
bench_daemon_down() {
  bed_kill client; bed_kill control
  [ -n "${BED_CONTROL_FD:-}" ] && exec {BED_CONTROL_FD}>&-
  rm -f "$BED_DIR/control.in" "$BED_DIR/control.endpoint" "$BED_DIR/register.log"
  local peer
  peer=$(bed_in_site wg show "$BED_WG_S" peers 2>/dev/null | head -1)
  [ -z "$peer" ] || bed_in_site wg set "$BED_WG_S" peer "$peer" remove 2>/dev/null
}
