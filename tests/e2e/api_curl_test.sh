#!/usr/bin/env bash
# The local API of the real daemon binary, driven with curl over its unix socket, in a network
# namespace of its own (only its loopback exists there): /health, /status, /connect, /logs,
# /disconnect, then SIGTERM ends the daemon with status 0.
set -u
BIN="${BED_BUILD:?}/daemon/tavren-client"
if [ "$(id -u)" -ne 0 ]; then echo "needs root"; exit 77; fi
if [ "${1:-}" != "--inside" ]; then
  dir=$(mktemp -d /tmp/tavren-api-curl.XXXXXX)
  unshare --net --mount bash "$0" --inside "$dir"
  rc=$?
  rm -rf "$dir"  # its mounts went with the namespace
  exit $rc
fi
dir=$2
ip link set lo up
# Private /run, /etc and /var/lib: nothing the daemon writes there reaches the machine.
sh "$(dirname "$0")/private_root.sh" "$dir" || { echo "FAIL: no private root"; exit 1; }
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- daemon output"; tail -n 40 "$dir/out.log"; exit 1; }

sock="$dir/tavren.sock"
CONFIG_FILE="$dir/config.json" "$BIN" --enable-api --socket-path "$sock" --log-file "$dir/daemon.log" \
  >"$dir/out.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do [ -S "$sock" ] && break; sleep 0.1; done
[ -S "$sock" ] || fail "socket never appeared"

c() { curl -sS --max-time 10 --unix-socket "$sock" -o "$dir/body" -w '%{http_code}' "$@"; }

[ "$(c http://localhost/health)" = 200 ] || fail "/health"
grep -q '"status":"ok"' "$dir/body" || fail "/health body: $(cat "$dir/body")"

[ "$(c http://localhost/status)" = 200 ] || fail "/status"
grep -q '"connected":false' "$dir/body" || fail "/status body: $(cat "$dir/body")"

# A control server that is not there: the request is accepted, the run keeps retrying its token.
secret="s3cr3t-$RANDOM$RANDOM"
code=$(c -X POST -H 'Content-Type: application/json' \
  -d "{\"id\":\"client-1\",\"secret\":\"$secret\",\"endpoint\":\"http://127.0.0.1:9\"}" http://localhost/connect)
[ "$code" = 202 ] || fail "/connect answered $code: $(cat "$dir/body")"
grep -q 'connection request accepted' "$dir/body" || fail "/connect body"

[ "$(c -X POST -H 'Origin: http://evil.example' http://localhost/disconnect)" = 403 ] || fail "browser request not refused"

[ "$(c 'http://localhost/logs?limit=5')" = 200 ] || fail "/logs"
python3 -c 'import json,sys; l=json.load(open(sys.argv[1])); assert isinstance(l,list) and 0<len(l)<=5' "$dir/body" \
  || fail "/logs body: $(cat "$dir/body")"

[ "$(c -X POST http://localhost/disconnect)" = 200 ] || fail "/disconnect: $(cat "$dir/body")"
grep -q 'disconnect initiated' "$dir/body" || fail "/disconnect body"
[ "$(c http://localhost/disconnect)" = 405 ] || fail "GET /disconnect not 405"

kill -TERM "$pid"
wait "$pid"
status=$?
pid=""
[ "$status" = 0 ] || fail "daemon exit status $status after SIGTERM"
[ -e "$sock" ] && fail "socket file left behind"
if grep -rq "$secret" "$dir"/*.log; then fail "the secret reached a log"; fi
echo "api curl test: ok"
