#!/bin/sh
# First stage of the kernel DUT's guest (the initramfs's /init, busybox).
#
# Its first half runs once, when the bench makes its saved machine
# (bench/kerneldut/machine.py, snapshot()): it loads the early modules,
# leaves the late ones in the guest's /run for the second stage, prints
# "bench-guest: waiting for the run" and reads its console. The bench
# saves the machine there. Each run restores it and types into the console
#   bench-run INIT RUNDIR TIME
# INIT the second stage (a script on the host's root), RUNDIR the run's
# directory there, TIME the host's clock in seconds since 1970 (the saved
# clock is the save's). Other lines are passed over: the first bytes after
# a restore may be lost, so the bench sends empty lines before it. The
# second half sets the clock, mounts the host's root read-only over 9p (only
# now: a mounted 9p export cannot be saved) and hands over to INIT, with
# benchrun=RUNDIR in its environment. The host's root is the guest's root
# (switch_root), unless /etc/bench-guest says guest_root=initramfs: then the
# initramfs holds the guest's whole userland (an arm64 guest, whose programs
# the host's root cannot serve), the host's root is mounted at /host, INIT
# and RUNDIR are read there, and BENCH_HOST=/host tells INIT so.
#
# Any failure prints "bench-guest: failed: ..." on the console and powers
# off, so that the host sees the reason and QEMU ends.
PATH=/bin
export PATH

fail() {
  echo "bench-guest: failed: $*"
  poweroff -f
}

guest_root=host
[ -f /etc/bench-guest ] && . /etc/bench-guest
# Busybox's applets where the userland has no program of that name.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r module; do
  case $module in
    # The WLAN links are made by name in the second stage.
    dummy.ko) insmod "/modules/$module" numdummies=0 ;;
    *) insmod "/modules/$module" ;;
  esac || fail "insmod $module"
done </modules/early
mount -t tmpfs -o mode=755 tmpfs /run
mkdir /run/modules
cp /modules/late /run/modules/
while read -r module; do
  cp "/modules/$module" /run/modules/ || fail "copy of $module"
done </modules/late

echo "bench-guest: waiting for the run at $(cut -d' ' -f1 /proc/uptime) s"
word=
while read -r word benchinit benchrun now; do
  [ "$word" = bench-run ] && break
done
[ "$word" = bench-run ] || fail "the console closed before the run's line"
date -u -s "@$now" >/dev/null || fail "date -s @$now"
if [ "$guest_root" = initramfs ]; then
  mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /host ||
    fail "mount of the host's root over 9p"
  echo "bench-guest: the host's root mounted at $(cut -d' ' -f1 /proc/uptime) s"
  [ -n "$benchinit" ] && [ -f "/host$benchinit" ] || fail "no guest init $benchinit"
  benchrun=/host$benchrun
  BENCH_HOST=/host
  export benchrun BENCH_HOST
  exec /bin/busybox sh "/host$benchinit"
fi
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /newroot ||
  fail "mount of the host's root over 9p"
echo "bench-guest: the host's root mounted at $(cut -d' ' -f1 /proc/uptime) s"
[ -n "$benchinit" ] && [ -f "/newroot$benchinit" ] || fail "no guest init $benchinit"
for fs in proc sys dev run; do
  mount -o move /$fs /newroot/$fs || fail "move /$fs"
done
export benchrun
exec switch_root /newroot /bin/busybox sh "$benchinit"
