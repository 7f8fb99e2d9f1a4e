#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on a fresh Debian 12 machine.
# Idempotent: packages already present are skipped, so a second run costs only a dpkg query.
set -euo pipefail

PACKAGES=(
  # build, tests, benchmarks
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries (Boost 1.81 only: its -dev packages conflict with 1.74's)
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev libsodium-dev nlohmann-json3-dev libfmt-dev libldns-dev zlib1g-dev
  # test peers and tools
  wireguard-go wireguard-tools dnsmasq-base bind9-dnsutils ldnsutils iproute2 iputils-ping iperf3 dnsperf
  socat curl procps kmod util-linux python3 tcpdump nftables iptables
  # the daemon's start-up code order (bench/e2e/code_order.sh records what runs under callgrind)
  valgrind
  # fuzz targets (clang's libFuzzer and sanitizer runtimes)
  clang libclang-rt-14-dev libfuzzer-14-dev
  # linker for every tree (much faster on the many test binaries)
  lld
  # style and static checks (scripts/lint.sh)
  clang-format clang-tidy
  # desktop application: Qt 6 shell, window tests under Xvfb with an XEmbed tray host, CJK font; Qt's own
  # zh_CN catalogues (qtbase_zh_CN.qm, qtwebengine_zh_CN.qm) for the texts Qt draws itself
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin libqt6svg6 qt6-translations-l10n
  xvfb xauth x11-apps trayer fonts-wqy-microhei libgl1-mesa-dri libegl-mesa0 imagemagick
  # web interface: the browser that browser tests drive (Node.js 20 and npm come with the machine); the colour
  # emoji font for the page's few emoji (update dialog title, notices)
  chromium fonts-noto-color-emoji
  # self-update images
  squashfs-tools
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# /dev/net/tun is needed by the TUN and end-to-end tests.
if [ ! -e /dev/net/tun ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO mkdir -p /dev/net
  $SUDO mknod /dev/net/tun c 10 200 || true
  $SUDO chmod 0666 /dev/net/tun || true
fi

# Web interface packages, pinned by desktop/frontend/package-lock.json. `npm ci` wipes node_modules, so it runs
# only when the lock file changed since the last install (a stamp of its digest is kept inside node_modules).
FRONTEND="$(cd "$(dirname "$0")/.." && pwd)/desktop/frontend"
if [ -f "$FRONTEND/package-lock.json" ]; then
  lock_sum="$(sha256sum "$FRONTEND/package-lock.json" | cut -d' ' -f1)"
  stamp="$FRONTEND/node_modules/.tavren-lock-sha256"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
    (cd "$FRONTEND" && npm ci --no-audit --no-fund)
    echo "$lock_sum" > "$stamp"
  fi
fi
