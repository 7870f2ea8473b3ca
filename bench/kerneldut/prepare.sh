#!/usr/bin/env bash
# The kernel DUT's guest, fetched and built once into the build tree:
#
#   bench/kerneldut/prepare.sh OUT     (OUT: build/bench/kernel)
#
# For the release of the installed linux-headers-<release>-amd64 (the
# kernel of this Debian release; scripts/setup.d/kernel-dut.sh installs it
# with linux-source-6.1, busybox-static and QEMU), it leaves in OUT/<release>/:
#   vmlinux          the kernel of linux-image-<release> (apt-get download,
#                    never installed here), uncompressed for a PVH boot
#   modules/         the modules the guest loads, with gpio-sim built out of
#                    tree from linux-source against the headers (Debian's
#                    kernels leave it unset); "early" (loaded before the
#                    bench saves the booted machine) and "late" (after each
#                    run's restore) list them in load order
#   initramfs.cpio   busybox, the modules and the first-stage init
#                    (initramfs-init.sh)
# and OUT/current naming the release. Prints that directory. Everything is
# kept: a second call with nothing changed does nothing. Exit status 3 with
# a message naming what is missing when a package cannot be had.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: prepare.sh OUT}
mkdir -p "$out"
out=$(cd "$out" && pwd)

fail() { echo "kernel DUT: $*" >&2; exit 3; }

# Modules of the guest. The first stage loads the early ones before the
# bench saves the machine (machine.py, snapshot()): they make nothing of a
# run's own, or (virtio_pci, virtio_console) attach to devices whose state
# a restore carries over to the run's backends. virtio_blk is late: it
# reads the run's disks as it attaches, after each restore, once the absent
# media are gone. Their dependencies come along, in load order.
early_modules=(virtio_pci netfs 9pnet 9pnet_virtio 9p virtio_console configfs gpio-sim vfat nls_cp437 nls_utf8
  nls_ascii ext4 dummy)
late_modules=(virtio_blk)

headers=$(ls -d /usr/src/linux-headers-*-amd64 2>/dev/null | sort -V | tail -1 || true)
[ -n "$headers" ] || fail "no linux-headers-<release>-amd64 installed (package linux-headers-amd64; scripts/setup.d/kernel-dut.sh installs it)"
release=${headers#/usr/src/linux-headers-}
dir=$out/$release
source_tar=$(ls /usr/src/linux-source-*.tar.xz 2>/dev/null | sort -V | tail -1 || true)
[ -n "$source_tar" ] || fail "no kernel source: package linux-source-6.1 is not installed"
busybox=/bin/busybox
applets=$("$busybox" --list 2>/dev/null || true)
grep -qx switch_root <<<"$applets" || fail "no static busybox: package busybox-static is not installed"

# Two stamps: the kernel stage (vmlinux, the modules) follows the release
# and the source package; the initramfs follows its init and busybox.
kernel_stamp="$release $(stat -c %s.%Y "$source_tar") $(sha256sum "$here/prepare.sh" | cut -c1-16)"
init_stamp="$(sha256sum "$here/initramfs-init.sh" "$busybox" | cut -c1-16 | tr '\n' ' ')"

make_initramfs() {
  echo "kernel DUT: making the initramfs" >&2
  local init
  init=$(mktemp -d "$out/.initramfs.XXXXXX")
  mkdir -p "$init"/{bin,dev,proc,sys,newroot}
  cp "$busybox" "$init/bin/busybox"
  ln -s busybox "$init/bin/sh"
  cp "$here/initramfs-init.sh" "$init/init"
  chmod 755 "$init/init"
  mkdir -p "$init/modules" "$init/run"
  cp "$dir/modules/"*.ko "$dir/modules/early" "$dir/modules/late" "$init/modules/"
  (cd "$init" && find . | sort | cpio -o -H newc --quiet) >"$dir/initramfs.cpio.new"
  rm -rf "$init"
  mv "$dir/initramfs.cpio.new" "$dir/initramfs.cpio"
  echo "$init_stamp" >"$dir/initramfs.ready"
}

if [ -f "$dir/ready" ] && [ "$(cat "$dir/ready")" = "$kernel_stamp" ]; then
  if [ ! -f "$dir/initramfs.ready" ] || [ "$(cat "$dir/initramfs.ready")" != "$init_stamp" ]; then
    make_initramfs
  fi
  ln -sfn "$release" "$out/current"
  echo "$dir"
  exit 0
fi

rm -rf "$dir"
mkdir -p "$dir"
work=$(mktemp -d "$out/.prepare.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "kernel DUT: fetching linux-image-$release" >&2
(cd "$work" && apt-get download "linux-image-$release" >"$work/download.log" 2>&1) ||
  { tail -3 "$work/download.log" >&2; fail "cannot fetch the kernel package linux-image-$release"; }
dpkg-deb -x "$work"/linux-image-"$release"_*.deb "$work/root" || fail "cannot unpack linux-image-$release"

echo "kernel DUT: building gpio-sim for $release" >&2
src=$(basename "$source_tar" .tar.xz)
tar -xJf "$source_tar" -C "$work" "$src/drivers/gpio/gpio-sim.c" "$src/drivers/gpio/gpiolib.h" \
  "$src/kernel/irq/irq_sim.c" "$src/scripts/extract-vmlinux" || fail "cannot read $source_tar"
mkdir "$work/mod"
cp "$work/$src/drivers/gpio/gpio-sim.c" "$work/mod/gpio-sim-main.c"
cp "$work/$src/drivers/gpio/gpiolib.h" "$work/mod/"
# irq_to_desc() is not exported to modules; generic_handle_irq() does the
# same for a simple handler.
sed 's/handle_simple_irq(irq_to_desc(irqnum))/generic_handle_irq(irqnum)/' \
  "$work/$src/kernel/irq/irq_sim.c" >"$work/mod/irq_sim.c"
grep -q 'generic_handle_irq(irqnum)' "$work/mod/irq_sim.c" || fail "irq_sim.c of $src no longer matches the patch"
printf 'obj-m := gpio-sim.o\ngpio-sim-y := gpio-sim-main.o irq_sim.o\n' >"$work/mod/Kbuild"
make -C "$headers" M="$work/mod" modules >"$work/mod/build.log" 2>&1 ||
  { tail -20 "$work/mod/build.log" >&2; fail "gpio-sim did not build against $headers"; }
mkdir -p "$work/root/lib/modules/$release/extra"
cp "$work/mod/gpio-sim.ko" "$work/root/lib/modules/$release/extra/"
depmod -b "$work/root" "$release"

sh "$work/$src/scripts/extract-vmlinux" "$work/root/boot/vmlinuz-$release" >"$work/vmlinux" ||
  fail "cannot extract vmlinux from vmlinuz-$release"
mods=$work/modules
mkdir "$mods"
: >"$mods/all"
# collect ORDERFILE MODULE...: each module with its dependencies, in load
# order, once over both lists.
collect() {
  local order=$1 m verb path name
  shift
  : >"$mods/$order"
  for m in "$@"; do
    while read -r verb path _; do
      [ "$verb" = insmod ] || continue
      name=$(basename "$path" .xz)
      # An accelerated variant for a CPU feature that QEMU's CPU model may
      # lack (SSE4.2): the generic one serves.
      [ "$name" = crc32c-intel.ko ] && continue
      grep -qx "$name" "$mods/all" && continue
      case $path in
        *.xz) xz -dc "$path" >"$mods/$name" ;;
        *) cp "$path" "$mods/$name" ;;
      esac
      echo "$name" >>"$mods/all"
      echo "$name" >>"$mods/$order"
    done < <(modprobe -d "$work/root" -S "$release" --show-depends "$m")
  done
}
collect early "${early_modules[@]}"
collect late "${late_modules[@]}"
# Stripping drops the appended signatures too: checking them costs the
# emulated CPU more than the whole load, and gpio-sim taints the kernel as
# unsigned anyway.
strip --strip-debug "$mods"/*.ko

mv "$work/vmlinux" "$mods" "$dir/"
make_initramfs
echo "$kernel_stamp" >"$dir/ready"
ln -sfn "$release" "$out/current"
echo "$dir"
