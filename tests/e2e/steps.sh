# Step reporting shared by the end-to-end scripts (sourced after bed.sh). Each step prints "ok", "FAIL" or
# "SKIP" with its reason; any failed step fails the script. On exit the script's own `steps_cleanup` runs
# first (when it defines one); then, after a failure or with SHOW_LOGS=1, the last STEP_LOG_LINES (40)
# lines of each file in STEP_LOGS (names in the bed's folder) are printed, and the bed is taken down.
FAILED=0
STEP=""
step() { STEP=$1; echo "--- $STEP"; }
ok() { echo "ok   $STEP${1:+: $1}"; }
fail() { echo "FAIL $STEP: $1"; FAILED=1; }
skip() { echo "SKIP $STEP: $1"; }
# A step whose precondition failed ends the run: later steps would only repeat the failure.
fatal() { fail "$1"; exit 1; }

steps_finish() {
  local rc=$? f lines=${STEP_LOG_LINES:-40}
  if declare -F steps_cleanup >/dev/null; then steps_cleanup; fi
  if [ "$FAILED" = 1 ] || [ "${SHOW_LOGS:-}" = 1 ]; then
    for f in ${STEP_LOGS:-}; do
      [ -f "$BED_DIR/$f" ] && { echo "=== $f (last $lines lines)"; tail -"$lines" "$BED_DIR/$f"; }
    done
  fi
  bed_down
  # A failed step fails the run even when the last command happened to succeed.
  [ "$FAILED" = 1 ] && rc=1
  exit $rc
}
trap steps_finish EXIT
trap 'exit 130' INT TERM
