#!/bin/sh
# Gives the mount namespace it runs in (a private one: unshare -m) the system folders a daemon under
# test may write, so that nothing it writes there reaches the machine:
#   private_root.sh DIR [keep-resolv]
#   /run (and /var/run)  an empty tmpfs, with /var/run/wireguard: what a boot starts with
#   /etc, /var/lib       overlays of the machine's folders whose changes land in DIR/ovl; a tmpfs is
#                        mounted there unless one already is (the bed keeps one across boots, as a disk)
#   /etc/resolv.conf     DIR/resolv.conf when that exists, unless keep-resolv (a reboot: /etc as the
#                        last boot left it)
set -e
dir=$1
keep=${2:-}
if ! mountpoint -q "$dir/ovl"; then
  mkdir -p "$dir/ovl"
  mount -t tmpfs tavren-disk "$dir/ovl"
fi
mount -t tmpfs -o mode=0755 tavren-run /run
[ -L /var/run ] || mount -t tmpfs -o mode=0755 tavren-varrun /var/run
mkdir -p /var/run/wireguard
for d in etc var/lib; do
  n=$(echo "$d" | tr / _)
  mkdir -p "$dir/ovl/$n.u" "$dir/ovl/$n.w"
  mount -t overlay tavren-ovl -o "lowerdir=/$d,upperdir=$dir/ovl/$n.u,workdir=$dir/ovl/$n.w" "/$d"
done
if [ "$keep" != keep-resolv ] && [ -f "$dir/resolv.conf" ]; then
  rm -f /etc/resolv.conf
  cat "$dir/resolv.conf" >/etc/resolv.conf
fi
