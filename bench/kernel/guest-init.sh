#!/bin/busybox sh
# Second stage of the kernel DUT's guest, run as process 1 from the host's
# root file system (read-only over 9p, mounted by initramfs-init.sh) under
# busybox sh, whose applets serve its own commands. It lays out the
# Quenmark-8MP module around the agent, as the module's own start-up and
# udev would, from the run's settings in
# $benchrun/dut.env (written by bench/kernel/kerneldut.py):
#   - writable tmpfs over /root, /tmp and /var/tmp (/run is the first stage's);
#   - gpio-sim chips gpiochip0..N-1 of 32 lines each, made through configfs;
#   - /dev/ttymxc2 -> /dev/ttyS1, the second 16550 UART (the link);
#   - the media partitions (virtio disks, told apart by their serial
#     numbers) at their /dev/disk/by-path names;
#   - dummy links mlan0, uap0, wfd0, up;
#   - a system bus, joined to the host's NetworkManager mock, with its WiFi
#     device and APs;
# then runs the agent under guest-channel and powers off when it ends.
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
say "up at $(cut -d' ' -f1 /proc/uptime) s"

# /run is the first stage's tmpfs. The run's directory may be under the
# host's /tmp, and so may the build tree (a checkout under /tmp): the
# tools, the agent and guest-channel go to /run before a tmpfs covers /tmp.
cp -r "$BENCH_BIN" /run/bench-bin || fail "copy of $BENCH_BIN"
BENCH_BIN=/run/bench-bin
mkdir /run/bench-programs || fail "mkdir /run/bench-programs"
cp "$BENCH_AGENT" /run/bench-programs/dut-agent || fail "copy of $BENCH_AGENT"
cp "$BENCH_CHANNEL" /run/bench-programs/guest-channel || fail "copy of $BENCH_CHANNEL"
BENCH_AGENT=/run/bench-programs/dut-agent
BENCH_CHANNEL=/run/bench-programs/guest-channel
for d in /root /tmp /var/tmp; do
  mount -t tmpfs -o mode=755 tmpfs "$d" || fail "tmpfs on $d"
done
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

# The system bus. The NetworkManager mock runs on the host (Python is slow
# under emulation): its connection reaches this bus through the virtio port
# bench.bus, which socat joins to the bus socket once the host is told.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket
mkdir -p /run/dbus
cat >/run/dbus/bus.conf <<CONF
<busconfig><type>system</type><listen>$DBUS_SYSTEM_BUS_ADDRESS</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
CONF
dbus-daemon --fork --config-file=/run/dbus/bus.conf --print-pid=1 >/run/dbus/pid || fail "dbus-daemon"
if [ "$BENCH_NETWORKMANAGER" = 1 ]; then
  bus=$(port bench.bus) || fail "no virtio port bench.bus"
  socat "GOPEN:$bus" "UNIX-CONNECT:/run/dbus/system_bus_socket" &
  echo bus >&3 || fail "write to $control"
fi

# The rest of the modules (the first stage left them in /run/modules),
# loaded while the mock starts.
while read -r module; do
  case $module in
    dummy.ko) insmod "/run/modules/$module" numdummies=0 ;;
    *) insmod "/run/modules/$module" ;;
  esac || fail "insmod $module"
done </run/modules/late
say "modules loaded at $(cut -d' ' -f1 /proc/uptime) s"
mount -t configfs configfs /sys/kernel/config || fail "configfs"

i=0
while [ "$i" -lt "$BENCH_GPIO_CHIPS" ]; do
  d=/sys/kernel/config/gpio-sim/bench$i
  { mkdir "$d" "$d/bank0" && echo 32 >"$d/bank0/num_lines" && echo 1 >"$d/live"; } ||
    fail "gpio-sim chip $i"
  name=$(cat "$d/bank0/chip_name")
  [ "$name" = "gpiochip$i" ] || fail "gpio-sim chip $i came up as $name"
  i=$((i + 1))
done

ln -s /dev/ttyS1 /dev/ttymxc2 || fail "link /dev/ttymxc2"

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

# The programs the agent's checks run, started once so that their files and
# libraries are in the page cache before the tester's first time-out runs:
# the first start of each over 9p costs the emulated CPU a good part of a
# step's time-out.
for tool in /bin/sh /usr/bin/ls /usr/bin/mkdir /usr/bin/mount /usr/bin/umount /usr/bin/cat \
    /usr/bin/grep /usr/bin/rmdir /usr/bin/basename /usr/sbin/ip; do
  "$tool" --version >/dev/null 2>&1 </dev/null
done
/bin/sh -c 'ls / | grep -q usr' || fail "the shell and its tools do not run"
say "tools started at $(cut -d' ' -f1 /proc/uptime) s"

if [ "$BENCH_NETWORKMANAGER" = 1 ]; then
  gdbus wait --system --timeout 60 org.freedesktop.NetworkManager ||
    fail "the NetworkManager mock did not come onto the bus"
  say "NetworkManager mock up at $(cut -d' ' -f1 /proc/uptime) s"
  nm() {
    dbus-send --system --print-reply --dest=org.freedesktop.NetworkManager \
      /org/freedesktop/NetworkManager "org.freedesktop.DBus.Mock.$@"
  }
  if [ "$BENCH_WLAN" = 1 ]; then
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
  fi
fi
say "DUT laid out at $(cut -d' ' -f1 /proc/uptime) s"

cd /root
PATH=$BENCH_BIN:$PATH HOME=/root "$BENCH_CHANNEL" --control fd:3 --output "$output" \
  --gpios "$BENCH_GPIOS" -- "$BENCH_AGENT" || say "guest-channel: status $?"
off
