#!/bin/busybox sh
# Second stage of the kernel DUT's guest, run as process 1 under busybox
# sh, whose applets serve its own commands: from the host's root file
# system (read-only over 9p, mounted by initramfs-init.sh once the bench has
# restored its saved machine and typed the run's line), or, for a guest
# whose userland is its initramfs (arm64), from the initramfs with the
# host's root at $BENCH_HOST (/host), under which the host's paths of
# dut.env are read. It lays out the
# Quenmark-8MP module around the agent, as the module's own start-up and
# udev would, from the run's settings in
# $benchrun/dut.env (written by bench/kerneldut/guest.py):
#   - writable tmpfs over /root, /tmp and /var/tmp (/run is the first stage's);
#   - gpio-sim chips gpiochip0..N-1 of 32 lines each, made through configfs;
#   - /dev/ttymxc2 -> /dev/$BENCH_LINK_TTY, a 16550 UART (the link);
#   - the media partitions (virtio disks, told apart by their serial
#     numbers; an absent medium's disk removed) at their /dev/disk/by-path
#     names;
#   - dummy links mlan0, uap0, wfd0, up;
#   - a system bus, joined to the host's NetworkManager mock, with its WiFi
#     device and APs;
# then runs the agent under guest-channel and powers off when it ends: the
# host's program $BENCH_AGENT, or with BENCH_AGENT_ROOT (the agent's
# package unpacked on the host) that tree copied into the guest's root and
# the command $BENCH_AGENT (its unit's ExecStart) run with the unit's
# environment, $BENCH_AGENT_ENV (NAME=VALUE words).
# Progress and failures go to the console as "bench-guest: ..." lines.
set -u
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

say() { echo "bench-guest: $*"; }
off() { poweroff -f; }
fail() {
  say "failed: $*"
  off
}

. "$benchrun/dut.env" || fail "cannot read $benchrun/dut.env"
host=${BENCH_HOST:-}
say "up at $(cut -d' ' -f1 /proc/uptime) s"

port() {
  for p in /sys/class/virtio-ports/*; do
    [ "$(cat "$p/name" 2>/dev/null)" = "$1" ] && { echo "/dev/$(basename "$p")"; return 0; }
  done
  return 1
}
control=$(port bench.control) || fail "no virtio port bench.control"
# Open from here to the end: closing a virtio port drops what came in.
exec 3<>"$control" || fail "open $control"
output=$(port bench.output) || fail "no virtio port bench.output"

# The system bus, joined to the host's NetworkManager mock (Python is slow
# under emulation). The bench starts the mock as it restores the machine:
# its connection waits in QEMU until socat opens the virtio port bench.bus
# and joins it to the bus socket. Then the mock gets its WiFi device and APs.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket
start_bus() {
  mkdir -p /run/dbus
  cat >/run/dbus/bus.conf <<CONF
<busconfig><type>system</type><listen>$DBUS_SYSTEM_BUS_ADDRESS</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
CONF
  dbus-daemon --fork --config-file=/run/dbus/bus.conf --print-pid=1 >/run/dbus/pid || fail "dbus-daemon"
  [ "$BENCH_NETWORKMANAGER" = 1 ] || return 0
  bus=$(port bench.bus) || fail "no virtio port bench.bus"
  socat "GOPEN:$bus" "UNIX-CONNECT:/run/dbus/system_bus_socket" &
  gdbus wait --system --timeout 60 org.freedesktop.NetworkManager ||
    fail "the NetworkManager mock did not come onto the bus"
  say "NetworkManager mock up at $(cut -d' ' -f1 /proc/uptime) s"
  [ "$BENCH_WLAN" = 1 ] || return 0
  nm() {
    dbus-send --system --print-reply --dest=org.freedesktop.NetworkManager \
      /org/freedesktop/NetworkManager "org.freedesktop.DBus.Mock.$@"
  }
  device=$(nm AddWiFiDevice string:wlan0 string:mlan0 int32:100 | sed -n 's/^ *string "\(.*\)"$/\1/p')
  [ -n "$device" ] || fail "AddWiFiDevice"
  n=0
  for ap in $BENCH_APS; do
    ssid=${ap%:*}
    strength=${ap##*:}
    nm AddAccessPoint string:"$device" string:ap$n string:"$ssid" string:00:11:22:33:44:0$n \
      uint32:2 uint32:2437 uint32:54000 byte:"$strength" uint32:0 >/dev/null || fail "AddAccessPoint $ap"
    n=$((n + 1))
  done
}
start_bus &
starting_bus=$!

# /run is the first stage's tmpfs. The run's directory may be under the
# host's /tmp, and so may the build tree (a checkout under /tmp): the
# tools, the agent and guest-channel go to /run before a tmpfs covers /tmp.
cp -r "$host$BENCH_BIN" /run/bench-bin || fail "copy of $BENCH_BIN"
BENCH_BIN=/run/bench-bin
mkdir /run/bench-programs || fail "mkdir /run/bench-programs"
if [ -n "${BENCH_AGENT_ROOT:-}" ]; then
  cp -a "$host$BENCH_AGENT_ROOT/." / || fail "copy of the agent's package $BENCH_AGENT_ROOT"
else
  cp "$host$BENCH_AGENT" /run/bench-programs/dut-agent || fail "copy of $BENCH_AGENT"
  BENCH_AGENT=/run/bench-programs/dut-agent
fi
cp "$host$BENCH_CHANNEL" /run/bench-programs/guest-channel || fail "copy of $BENCH_CHANNEL"
BENCH_CHANNEL=/run/bench-programs/guest-channel
for d in /root /tmp /var/tmp; do
  mkdir -p "$d" || fail "mkdir $d"
  mount -t tmpfs -o mode=755 tmpfs "$d" || fail "tmpfs on $d"
done

# The module's devices: media, lines, the link and the WLAN links.
lay_out() {
  # The machine has every medium's disk; an absent one's PCI function goes
  # before the disk driver (late, left in /run/modules by the first stage)
  # attaches to the rest.
  for function in $BENCH_ABSENT_MEDIA; do
    echo 1 >"/sys/bus/pci/devices/$function/remove" || fail "removal of the absent medium's disk $function"
  done
  while read -r module; do
    insmod "/run/modules/$module" || fail "insmod $module"
  done </run/modules/late
  mount -t configfs configfs /sys/kernel/config || fail "configfs"

  # A board's own GPIO controller (the PL061 of QEMU's arm64 board) would
  # take the first chip numbers, which are gpio-sim's on the module: its
  # driver lets it go first.
  for chip in /sys/bus/gpio/devices/gpiochip*; do
    [ -e "$chip" ] || continue
    device=$(readlink -f "$chip/..")
    echo "$(basename "$device")" >"$device/driver/unbind" || fail "unbinding the board's GPIO controller $device"
  done

  i=0
  while [ "$i" -lt "$BENCH_GPIO_CHIPS" ]; do
    d=/sys/kernel/config/gpio-sim/bench$i
    { mkdir "$d" "$d/bank0" && echo 32 >"$d/bank0/num_lines" && echo 1 >"$d/live"; } ||
      fail "gpio-sim chip $i"
    name=$(cat "$d/bank0/chip_name")
    [ "$name" = "gpiochip$i" ] || fail "gpio-sim chip $i came up as $name"
    i=$((i + 1))
  done

  [ -c "/dev/$BENCH_LINK_TTY" ] || fail "no UART /dev/$BENCH_LINK_TTY for the link"
  ln -s "/dev/$BENCH_LINK_TTY" /dev/ttymxc2 || fail "link /dev/ttymxc2"

  mkdir -p /dev/disk/by-path
  for b in /sys/block/vd*; do
    [ -e "$b" ] || continue
    serial=$(cat "$b/serial")
    eval "path=\${BENCH_MEDIA_$serial:-}"
    [ -n "$path" ] || fail "disk $b has no by-path name (serial $serial)"
    dev=/dev/$(basename "$b")1
    [ -b "$dev" ] || fail "disk $b has no partition 1"
    ln -s "$dev" "$path" || fail "link $path"
  done

  for link in $BENCH_LINKS; do
    { ip link add "$link" type dummy && ip link set "$link" up; } || fail "link $link"
  done
  say "lines, link, media and WLAN links made at $(cut -d' ' -f1 /proc/uptime) s"
}

# The programs the agent's checks run, started once so that their files and
# libraries are in the page cache before the tester's first time-out runs:
# the first start of each over 9p costs the emulated CPU a good part of a
# step's time-out. They are found on PATH, as the agent's shell finds them.
start_tools() {
  for tool in sh ls mkdir mount umount cat grep rmdir basename ip; do
    "$tool" --version >/dev/null 2>&1 </dev/null
  done
  /bin/sh -c 'ls / | grep -q usr' || fail "the shell and its tools do not run"
  say "tools started at $(cut -d' ' -f1 /proc/uptime) s"
}

# The bus, the devices and the tools at once: the one waits mostly on the
# mock, the next on the kernel, the last on reads over 9p. A failing part
# powers the guest off itself.
lay_out &
laying_out=$!
start_tools &
starting_tools=$!
wait "$starting_bus" || fail "the system bus: status $?"
wait "$laying_out" || fail "laying out the devices: status $?"
wait "$starting_tools" || fail "starting the tools: status $?"
say "DUT laid out at $(cut -d' ' -f1 /proc/uptime) s"

cd /root
say "machine $(uname -m), kernel $(uname -r)"
# shellcheck disable=SC2086
env ${BENCH_AGENT_ENV:-} PATH="$BENCH_BIN:$PATH" HOME=/root "$BENCH_CHANNEL" --control fd:3 --output "$output" \
  --gpios "$BENCH_GPIOS" -- $BENCH_AGENT || say "guest-channel: status $?"
off
