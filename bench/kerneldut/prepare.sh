#!/usr/bin/env bash
# The kernel DUT's guest, fetched and built once into the build tree:
#
#   bench/kerneldut/prepare.sh [--arch amd64|arm64] [--release RELEASE] OUT
#                                      (OUT: build/bench/kernel)
#
# ARCH is the guest's Debian architecture (default amd64). RELEASE is a
# Debian kernel release of it (uname -r, e.g. 6.12.121+deb12-amd64); the
# default is this Debian release's own kernel, the one that the installed
# linux-headers-amd64 names, with ARCH's suffix (6.1.0-59-amd64,
# 6.1.0-59-arm64). Leaves in OUT/<release>/:
#   vmlinux (amd64)  the kernel of linux-image-<release> (apt-get download,
#                    never installed here), uncompressed for a PVH boot
#   Image (arm64)    the same, the arm64 boot image
#   modules/         the modules the guest loads, with gpio-sim built out of
#                    tree from linux-source-X.Y of the kernel's own version
#                    (Debian's kernels leave it unset): against the
#                    installed linux-headers-<release> (this release's
#                    amd64 kernel); otherwise (arm64, or another amd64
#                    release, whose headers package would install its kernel
#                    here) in the source tree itself, configured with the
#                    image's config, its host tools built for this PC
#                    (modules_prepare), cross-built for arm64, with the
#                    Module.symvers of linux-headers-<release> (fetched,
#                    unpacked, never installed). "early" (loaded before the
#                    bench saves the booted machine) and "late" (after each
#                    run's restore) list them in load order, "tests" those
#                    only tests load
#   initramfs.cpio   the first-stage init (initramfs-init.sh), the modules
#                    and busybox; for arm64 also the guest's whole userland
#                    (OUT/root-arm64, below), since the host's root cannot
#                    serve an arm64 guest
# and for arm64 OUT/root-arm64/: Debian's arm64 busybox-static, dbus,
# iproute2, mount, socat and gdbus with the libraries they link, fetched with
# apt-get download and unpacked with dpkg-deb -x (no maintainer scripts,
# nothing installed on this PC). Prints OUT/<release>. Everything is kept: a
# second call with nothing changed does nothing. Exit status 3 with a
# message naming what is missing when a package cannot be had, 2 for a bad
# command line.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
usage() {
  echo "usage: prepare.sh [--arch amd64|arm64] [--release RELEASE] OUT" >&2
  exit 2
}
arch=amd64
release=
out=
while [ $# -gt 0 ]; do
  case $1 in
    --arch) [ $# -ge 2 ] || usage; arch=$2; shift 2 ;;
    --release) [ $# -ge 2 ] || usage; release=$2; shift 2 ;;
    -*) usage ;;
    *) [ -z "$out" ] || usage; out=$1; shift ;;
  esac
done
[ -n "$out" ] || usage
case $arch in amd64|arm64) ;; *) usage ;; esac
mkdir -p "$out"
out=$(cd "$out" && pwd)

fail() { echo "kernel DUT: $*" >&2; exit 3; }
# A build's failure: its log kept beside the kernels, named in the one line.
fail_log() {
  cp "$1" "$out/failed.log" 2>/dev/null || true
  fail "$2 (its log: $out/failed.log)"
}
# apt's last error in log, as ": E: ..." for a failure's one line.
apt_said() { grep -E '^E: ' "$1" | tail -1 | sed 's/^/: /' || true; }

# Modules of the guest. The first stage loads the early ones before the
# bench saves the machine (machine.py, snapshot()): they make nothing of a run's own,
# or (virtio_pci, virtio_console) attach to devices whose state a restore
# carries over to the run's backends. virtio_blk is late: it reads the
# run's disks as it attaches, after each restore, once the absent media are
# gone. Their dependencies come along, in load order; a module built into
# the kernel is passed over.
early_modules=(virtio_pci netfs 9pnet 9pnet_virtio 9p virtio_console configfs gpio-sim vfat nls_cp437 nls_utf8
  nls_ascii ext4 dummy)
late_modules=(virtio_blk)
# Modules that no run loads, for tests that make devices of their own in
# the guest (a keyboard through uinput, read through evdev).
test_modules=(evdev uinput)

# What the arm64 guest runs besides the agent: the shell and the tools of
# the agent's checks (busybox's applets, mount, ip), the system bus
# (dbus-daemon, dbus-send), its end of the NetworkManager mock's connection
# (socat) and the wait for the mock (gdbus), and the C++ run time of the
# agent and guest-channel (the agent's package brings only itself; its
# other libraries, the C library and libdbus, are the tools'). Their dependencies are followed
# into the library packages (lib*) only: the rest (debconf, adduser ...)
# serves maintainer scripts, which are not run.
root_packages=(busybox-static dbus-daemon dbus-bin iproute2 mount socat libglib2.0-bin libstdc++6)

# This Debian release's kernel: the one linux-headers-amd64 depends on.
if [ -z "$release" ]; then
  default=$(dpkg-query -W -f='${Depends}' linux-headers-amd64 2>/dev/null |
    sed -n 's/^linux-headers-\([^ ,]*\)-amd64\b.*/\1/p' || true)
  [ -n "$default" ] || fail "no linux-headers-amd64 installed (scripts/packages/kerneldut.txt lists it)"
  release=$default-$arch
fi
case $release in
  *-"$arch") ;;
  *) echo "kernel DUT: release $release is not an $arch kernel (its name ends in -$arch)" >&2; exit 2 ;;
esac
dir=$out/$release
# linux-source-X.Y of the release's major and minor version.
series=$(sed -n 's/^\([0-9]*\.[0-9]*\)[.-].*/\1/p' <<<"$release")
[ -n "$series" ] || fail "cannot tell the kernel series of $release"
source_pkg=linux-source-$series
source_tar=/usr/src/$source_pkg.tar.xz
[ -f "$source_tar" ] || fail "no kernel source: package $source_pkg is not installed"
source_version=$(dpkg-query -W -f='${Version}' "$source_pkg" 2>/dev/null || true)
busybox=/bin/busybox
# The installed headers of the release, or none: gpio-sim is built in the
# source tree then.
headers=
if [ "$arch" = amd64 ] && [ -d "/usr/src/linux-headers-$release" ]; then
  headers=/usr/src/linux-headers-$release
  headers_version=$(dpkg-query -W -f='${Version}' "linux-headers-$release" 2>/dev/null || true)
  [ "$headers_version" = "$source_version" ] ||
    fail "linux-headers-$release is version $headers_version, $source_pkg $source_version: install the same version of both"
fi
if [ "$arch" = amd64 ]; then
  applets=$("$busybox" --list 2>/dev/null || true)
  grep -qx switch_root <<<"$applets" || fail "no static busybox: package busybox-static is not installed"
  make_arch=(ARCH=x86)
else
  command -v aarch64-linux-gnu-gcc >/dev/null || fail "no cross compiler: package gcc-aarch64-linux-gnu is not installed"
  make_arch=(ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu-)
fi

# Stamps: the kernel stage (the kernel, the modules) follows the release,
# the source package and this script; the arm64 root its packages'
# versions; the initramfs its init, busybox and the root.
kernel_stamp="$release $source_version $(stat -c %s.%Y "$source_tar") $(sha256sum "$here/prepare.sh" | cut -c1-16)"
root=$out/root-$arch

# The arm64 root's packages with the library packages (Section libs) they
# depend on, one "name version" a line, sorted: one apt-cache call for the
# dependency graph, one for the packages' sections and versions.
root_closure() {
  local graph nodes
  graph=$(apt-cache depends --recurse -i "${root_packages[@]/%/:$arch}" 2>/dev/null) ||
    fail "no $arch packages ${root_packages[*]} in apt's lists (is $arch added to dpkg?)"
  nodes=$(grep -E "^[^ <].*:$arch\$" <<<"$graph" | sort -u)
  # shellcheck disable=SC2086
  { apt-cache show --no-all-versions $nodes 2>/dev/null |
      awk '/^Package:/ {p = $2} /^Version:/ {v = $2} /^Section:/ {s = $2}
           /^$/ {if (p != "") print "info", p, v, s; p = ""} END {if (p != "") print "info", p, v, s}'
    awk -v arch=":$arch" '/^[^ ]/ {node = $1; sub(arch "$", "", node); next}
      /^ *[|]?(Pre)?Depends: / && $2 !~ /^</ && $2 ~ (arch "$") {d = $2; sub(arch "$", "", d); print "dep", node, d}' <<<"$graph"
  } | awk -v roots="${root_packages[*]}" '
      $1 == "info" {version[$2] = $3; section[$2] = $4; next}
      $1 == "dep" {deps[$2] = deps[$2] " " $3}
      END {
        n = split(roots, queue, " ")
        for (i = 1; i <= n; i++) seen[queue[i]] = 1
        for (i = 1; i <= n; i++) {
          p = queue[i]
          if (!(p in version)) {print "missing", p; continue}
          print p, version[p]
          m = split(deps[p], ds, " ")
          for (j = 1; j <= m; j++)
            if (!(ds[j] in seen) && section[ds[j]] ~ /(^|\/)(libs|oldlibs)$/) {seen[ds[j]] = 1; queue[++n] = ds[j]}
        }
      }' | sort
}

# The libraries that the programs of root link, directly or through each
# other, and that root lacks.
missing_libraries() {
  local root=$1 lib path
  local -A seen=()
  local queue
  mapfile -t queue < <(find "$root"/bin "$root"/sbin "$root"/usr/bin "$root"/usr/sbin -type f 2>/dev/null)
  while [ "${#queue[@]}" -gt 0 ]; do
    for lib in $(readelf -d "${queue[0]}" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      [ -n "${seen[$lib]:-}" ] && continue
      seen[$lib]=1
      path=$(find "$root/lib" "$root/usr/lib" -name "$lib" -print -quit 2>/dev/null)
      if [ -n "$path" ]; then queue+=("$path"); else echo "$lib"; fi
    done
    queue=("${queue[@]:1}")
  done
}

make_root() {
  local closure=$1 work
  echo "kernel DUT: fetching the $arch userland ($(wc -l <<<"$closure") packages)" >&2
  work=$(mktemp -d "$out/.root.XXXXXX")
  local specs=()
  while read -r p v; do specs+=("$p:$arch=$v"); done <<<"$closure"
  (cd "$work" && apt-get download "${specs[@]}" >"$work/download.log" 2>&1) ||
    { local why; why=$(apt_said "$work/download.log"); rm -rf "$work"
      fail "cannot fetch the $arch packages ${root_packages[*]}$why"; }
  mkdir "$work/root"
  local deb
  for deb in "$work"/*.deb; do
    dpkg-deb -x "$deb" "$work/root" || { rm -rf "$work"; fail "cannot unpack $(basename "$deb")"; }
  done
  # Documentation, and the C library's character set converters (20 MB),
  # which nothing here asks for.
  rm -rf "$work"/root/usr/share/{doc,man,info,locale,lintian,bash-completion} "$work"/root/usr/lib/*/gconv
  # Every library that a program of the root links must be in it.
  local missing
  missing=$(missing_libraries "$work/root")
  [ -z "$missing" ] || { rm -rf "$work"; fail "the $arch userland lacks the libraries $(echo $missing)"; }
  echo "$closure" >"$work/root/.packages"
  rm -rf "$root"
  mv "$work/root" "$root"
  rm -rf "$work"
}

make_initramfs() {
  echo "kernel DUT: making the initramfs" >&2
  local init
  init=$(mktemp -d "$out/.initramfs.XXXXXX")
  if [ "$arch" = amd64 ]; then
    mkdir -p "$init"/{bin,dev,proc,sys,newroot}
    cp "$busybox" "$init/bin/busybox"
    ln -s busybox "$init/bin/sh"
  else
    # The guest's own root, writable in the guest's memory; the host's
    # root is mounted at /host for the run's files.
    cp -a "$root/." "$init/"
    rm "$init/.packages" "$init/.lists"
    mkdir -p "$init"/{dev,proc,sys,run,tmp,root,host,etc}
    ln -sf busybox "$init/bin/sh"
    echo "guest_root=initramfs" >"$init/etc/bench-guest"
    # The user database that the packages' maintainer scripts would have
    # made: dbus-daemon refuses a connection whose user it cannot look up.
    echo "root:x:0:0:root:/root:/bin/sh" >"$init/etc/passwd"
    echo "root:x:0:" >"$init/etc/group"
  fi
  cp "$here/initramfs-init.sh" "$init/init"
  chmod 755 "$init/init"
  mkdir -p "$init/modules" "$init/run"
  cp "$dir/modules/"*.ko "$dir/modules/early" "$dir/modules/late" "$init/modules/"
  (cd "$init" && find . | sort | cpio -o -H newc --quiet) >"$dir/initramfs.cpio.new"
  rm -rf "$init"
  mv "$dir/initramfs.cpio.new" "$dir/initramfs.cpio"
  echo "$init_stamp" >"$dir/initramfs.ready"
}

if [ "$arch" = arm64 ]; then
  # The closure is asked of apt only when its lists or the wanted
  # packages have changed since the root was made (each apt-cache call
  # costs a second or more).
  lists="${root_packages[*]} $(stat -c %Y /var/lib/apt/lists/*Packages* 2>/dev/null | sort -n | tail -1)"
  if [ ! -f "$root/.lists" ] || [ "$(cat "$root/.lists")" != "$lists" ]; then
    closure=$(root_closure)
    grep -q '^missing ' <<<"$closure" && fail "no $arch package $(sed -n 's/^missing //p' <<<"$closure" | tr '\n' ' ')in apt's lists"
    if [ ! -f "$root/.packages" ] || [ "$(cat "$root/.packages")" != "$closure" ]; then
      make_root "$closure"
    fi
    echo "$lists" >"$root/.lists"
  fi
  init_stamp="$(sha256sum "$here/initramfs-init.sh" "$root/.packages" | cut -c1-16 | tr '\n' ' ')"
else
  init_stamp="$(sha256sum "$here/initramfs-init.sh" "$busybox" | cut -c1-16 | tr '\n' ' ')"
fi

if [ -f "$dir/ready" ] && [ "$(cat "$dir/ready")" = "$kernel_stamp" ]; then
  if [ ! -f "$dir/initramfs.ready" ] || [ "$(cat "$dir/initramfs.ready")" != "$init_stamp" ]; then
    make_initramfs
  fi
  echo "$dir"
  exit 0
fi

rm -rf "$dir"
mkdir -p "$dir"
work=$(mktemp -d "$out/.prepare.XXXXXX")
trap 'rm -rf "$work"' EXIT

fetch() {
  local pkg=$1
  echo "kernel DUT: fetching $pkg" >&2
  (cd "$work" && apt-get download "$pkg" >"$work/download.log" 2>&1) ||
    fail "cannot fetch the kernel package $pkg$(apt_said "$work/download.log")"
}
fetch "linux-image-$release:$arch"
image_deb=$(ls "$work"/linux-image-"$release"_*.deb)
image_version=$(dpkg-deb -f "$image_deb" Version)
[ "$image_version" = "$source_version" ] ||
  fail "linux-image-$release is version $image_version, $source_pkg $source_version: install $source_pkg=$image_version"
dpkg-deb -x "$image_deb" "$work/root" || fail "cannot unpack linux-image-$release"

echo "kernel DUT: building gpio-sim for $release" >&2
src=$(basename "$source_tar" .tar.xz)
mkdir "$work/mod"
if [ -n "$headers" ]; then
  tar -xJf "$source_tar" -C "$work" "$src/drivers/gpio/gpio-sim.c" "$src/drivers/gpio/gpiolib.h" \
    "$src/kernel/irq/irq_sim.c" "$src/scripts/extract-vmlinux" || fail "cannot read $source_tar"
  kbuild=(make -C "$headers")
else
  # The headers package's kbuild tools are programs of its architecture,
  # and installing it would install its kernel: the source tree itself,
  # configured as the image was built, gives them for this PC.
  fetch "linux-headers-$release:$arch"
  dpkg-deb -x "$work"/linux-headers-"$release"_*.deb "$work/headers" || fail "cannot unpack linux-headers-$release"
  tar -xJf "$source_tar" -C "$work" || fail "cannot read $source_tar"
  kbuild=(make -C "$work/$src" "${make_arch[@]}" "KERNELRELEASE=$release")
  cp "$work/root/boot/config-$release" "$work/$src/.config"
  "${kbuild[@]}" olddefconfig >"$work/mod/prepare.log" 2>&1 ||
    fail_log "$work/mod/prepare.log" "the $src tree does not take the config of $release"
  # What the modules' binary interface rests on must be the image's: this
  # PC's compilers and tools may change only the options that follow them
  # (the compiler's name, Rust's compiler, which the guest's modules do
  # not need, a 32-bit vDSO, signing keys).
  differ=$(diff <(grep '^CONFIG_' "$work/root/boot/config-$release" | sort) <(grep '^CONFIG_' "$work/$src/.config" | sort) |
    sed -n 's/^[<>] \(CONFIG_[A-Z0-9_]*\)=.*/\1/p' | sort -u |
    grep -vxE 'CONFIG_(CC_VERSION_TEXT|RUSTC_[A-Z0-9_]*|BUILD_SALT|COMPAT_VDSO|GENERIC_COMPAT_VDSO|THUMB2_COMPAT_VDSO|MODULE_SIG_ALL|MODULE_SIG_KEY|SYSTEM_TRUSTED_KEYS)' || true)
  [ -z "$differ" ] || fail "the cross-built config of $release differs from the image's in $(echo $differ)"
  "${kbuild[@]}" -j "$(nproc)" modules_prepare >>"$work/mod/prepare.log" 2>&1 ||
    fail_log "$work/mod/prepare.log" "modules_prepare failed in $src for $release"
  cp "$work/headers/usr/src/linux-headers-$release/Module.symvers" "$work/$src/Module.symvers" ||
    fail "linux-headers-$release has no Module.symvers"
fi
cp "$work/$src/drivers/gpio/gpio-sim.c" "$work/mod/gpio-sim-main.c"
cp "$work/$src/drivers/gpio/gpiolib.h" "$work/mod/"
# irq_to_desc() is not exported to modules; generic_handle_irq() does the
# same for a simple handler.
sed 's/handle_simple_irq(irq_to_desc(irqnum))/generic_handle_irq(irqnum)/' \
  "$work/$src/kernel/irq/irq_sim.c" >"$work/mod/irq_sim.c"
grep -q 'generic_handle_irq(irqnum)' "$work/mod/irq_sim.c" || fail "irq_sim.c of $src no longer matches the patch"
printf 'obj-m := gpio-sim.o\ngpio-sim-y := gpio-sim-main.o irq_sim.o\n' >"$work/mod/Kbuild"
"${kbuild[@]}" M="$work/mod" modules >"$work/mod/build.log" 2>&1 ||
  fail_log "$work/mod/build.log" "gpio-sim did not build for $release"
mkdir -p "$work/root/lib/modules/$release/extra"
cp "$work/mod/gpio-sim.ko" "$work/root/lib/modules/$release/extra/"
depmod -b "$work/root" "$release"

if [ "$arch" = amd64 ]; then
  kernel_image=vmlinux
  sh "$work/$src/scripts/extract-vmlinux" "$work/root/boot/vmlinuz-$release" >"$work/$kernel_image" ||
    fail "cannot extract vmlinux from vmlinuz-$release"
else
  # Debian's arm64 vmlinuz is the boot Image itself.
  kernel_image=Image
  cp "$work/root/boot/vmlinuz-$release" "$work/$kernel_image"
fi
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
collect tests "${test_modules[@]}"
# Stripping drops the appended signatures too: checking them costs the
# emulated CPU more than the whole load, and gpio-sim taints the kernel as
# unsigned anyway.
strip="strip"
[ "$arch" = arm64 ] && strip=aarch64-linux-gnu-strip
"$strip" --strip-debug "$mods"/*.ko

mv "$work/$kernel_image" "$mods" "$dir/"
make_initramfs
echo "$kernel_stamp" >"$dir/ready"
echo "$dir"
