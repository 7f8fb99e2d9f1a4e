#!/usr/bin/env bash
# The demo. Until the whole deployment in network namespaces is in place, it runs the daemon in the
# foreground with `show-config` and explains what a tunnel needs.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=build/release/daemon/tavren-client
if [ ! -x "$BIN" ]; then
  echo "tavren-client is not built yet (run: make build)"
  exit 1
fi
echo "== tavren-client show-config (with a throw-away config file) =="
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
CONFIG_FILE="$tmp/config.json" "$BIN" show-config
cat <<'MSG'

A tunnel needs a control server endpoint, a client id and a secret:
  tavren-client --endpoint https://control.example --id CLIENT_ID --secret SECRET
The full demo (a control server, a site behind WireGuard and the daemon, all in network
namespaces on this machine) arrives with the end-to-end test bed.
MSG
