#!/bin/sh
# First stage of the kernel DUT's guest (the initramfs's /init, busybox):
# loads the modules that reach the host's root file system, mounts the host's root file system
# read-only over 9p and hands over to the bench's guest init on it.
#
# Kernel command line: benchinit=PATH (the second stage, a script on the
# host's root) and benchrun=DIR (the run's directory there). Any failure
# prints "bench-guest: failed: ..." on the console and powers off, so that
# the host sees the reason and QEMU ends.
PATH=/bin
export PATH

fail() {
  echo "bench-guest: failed: $*"
  poweroff -f
}

/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r module; do
  insmod "/modules/$module" || fail "insmod $module"
done </modules/early
# The second stage loads the rest while the NetworkManager mock starts:
# they go along in the guest's /run.
mount -t tmpfs -o mode=755 tmpfs /run
mkdir /run/modules
cp /modules/late /run/modules/
while read -r module; do
  cp "/modules/$module" /run/modules/ || fail "copy of $module"
done </modules/late
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /newroot ||
  fail "mount of the host's root over 9p"
[ -n "$benchinit" ] && [ -f "/newroot$benchinit" ] || fail "no guest init benchinit=$benchinit"
for fs in proc sys dev run; do
  mount -o move /$fs /newroot/$fs || fail "move /$fs"
done
exec switch_root /newroot /bin/busybox sh "$benchinit"
