#!/usr/bin/env bash
# What the tests must leave on the machine exactly as they found it: the system's resolver file and
# anything beside it, the daemon's state folders, and the folder of WireGuard's configuration sockets
# (every test that runs the daemon gives it private ones; see tests/e2e/private_root.sh).
#   host_state.sh save FILE    records their state (names, types, modes, owners, link targets, contents)
#   host_state.sh check FILE   compares with the record; lists the differences and fails if any
set -u

snapshot() {
  local p
  for p in /etc/resolv.conf* /var/lib/tavren-client /var/run/tavren-client /var/run/wireguard; do
    [ -e "$p" ] || [ -L "$p" ] || continue  # an unmatched pattern stands for itself
    find "$p" -printf '%p %y %m %U:%G %l\n'
    find "$p" -type f -exec sha256sum {} +
  done | LC_ALL=C sort
}

case "${1:-}" in
  save)
    snapshot >"${2:?file}"
    ;;
  check)
    if ! diff -u --label before --label after "${2:?file}" <(snapshot); then
      echo "FAIL: the tests changed the machine's resolver files, daemon state or WireGuard sockets (above)" >&2
      exit 1
    fi
    echo "host state unchanged"
    ;;
  *)
    echo "usage: $0 save|check FILE" >&2
    exit 2
    ;;
esac
