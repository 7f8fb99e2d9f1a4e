#!/usr/bin/env bash
# Runs a desktop test program on a fresh Xvfb display with trayer as the XEmbed tray host.
#   run_under_xvfb.sh <program> <output-folder> [args...]
# The program gets TAVREN_TEST_OUTPUT (screenshots go there) and a private HOME/XDG/TMPDIR.
# Exit 77 (skipped) when Xvfb or trayer is missing.
set -u
prog=$1; out=$2; shift 2
command -v xvfb-run >/dev/null && command -v trayer >/dev/null || { echo "xvfb-run/trayer missing"; exit 77; }
mkdir -p "$out"
work=$(mktemp -d /tmp/tavren-xvfb.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -m 0700 "$work/run" "$work/home"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_DATA_HOME="$work/home/.local/share" TMPDIR="$work" TAVREN_TEST_OUTPUT="$out" \
  QT_LOGGING_RULES="qt.webenginecontext.info=false"
unset QT_QPA_PLATFORM
[ "$(id -u)" = 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
cat >"$work/inner.sh" <<'INNER'
#!/usr/bin/env bash
trayer --edge top --align right --widthtype request --height 32 --SetDockType true >/dev/null 2>&1 &
tray=$!
for _ in $(seq 1 50); do xwininfo -root -tree 2>/dev/null | grep -qi trayer && break; sleep 0.1; done
"$@"
rc=$?
kill $tray 2>/dev/null
wait $tray 2>/dev/null
exit $rc
INNER
xvfb-run -a -s '-screen 0 1280x900x24' bash "$work/inner.sh" "$prog" "$@"
