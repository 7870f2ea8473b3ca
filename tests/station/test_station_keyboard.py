#!/usr/bin/python3
"""A keyboard-mode barcode scanner on a real input device: in the kernel
DUT's guest (Debian's kernel under QEMU, the bench's saved machine), the
uinput and evdev modules loaded, scan-keyboard makes a keyboard and types
a serial number with Shift letters and signs, a MODEL: code and an
over-long code into a station that reads it (--scanner /dev/input/eventN)
and a terminal stream from a FIFO, into SQLite on the guest's tmpfs; then
the keyboard is unplugged and plugged in again, and types the next
serial number. The records must carry the typed serial numbers and model,
the over-long code must be refused and kept nowhere, the unplugging said
once, and the station's grab must hold: a second reader of the device
hears no key while the station runs, and hears them once it has ended.

    test_station_keyboard.py --build DIR --station BIN --keyboard BIN --channel BIN --streams DIR

Exit status 0 passed, 1 failed, 77 skipped (not root: the bench's guest
needs it).
"""

import argparse
import json
import os
import pty
import shlex
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
SERIAL = "QM-Kb_8#x"  # Shift for Q, M, K, _ and #
MODEL = "MODEL:Quenmark-8MP-WLAN"  # and for the colon
TOO_LONG = "Z" * 150
SECOND = "QM-Kb2"  # after the keyboard was unplugged and plugged in again
# The guest's program (keyboard-test, which scan-keyboard run as the
# guest's one program starts): the host's files come in its tools directory
# (copied into the guest before a tmpfs covers the host's /tmp), the
# results go to its standard output, one "name: value" a line.
GUEST_SCRIPT = r"""#!/bin/sh
set -u
bin=/run/bench-bin
say() { echo "$*"; }
insmod $bin/evdev.ko 2>/dev/null
insmod $bin/uinput.ko 2>/dev/null
[ -c /dev/uinput ] || { say "failed: no /dev/uinput"; exit 1; }
cd /tmp
mkfifo term kin kout
$bin/scan-keyboard --keyboard <kin >kout 2>keyboard.err &
exec 4>kin 5<kout
read -r dev <&5 || { say "failed: no keyboard: $(cat keyboard.err)"; exit 1; }
say "device: $dev"
say "started at: $(cut -d' ' -f1 /proc/uptime) s"
ask() { echo "$*" >&4; read -r answer <&5; say "$1: $answer"; }
# wait_for TRIES COMMAND...: COMMAND until it succeeds, 0.1 s apart.
wait_for() {
  n=$1; shift
  while ! "$@" >/dev/null 2>&1; do
    n=$((n - 1)); [ "$n" -gt 0 ] || return 1; sleep 0.1
  done
}
$bin/station --terminal term --scanner "$dev" --db sqlite:/tmp/k.db --journal /tmp/j --station-id guest \
  2>station.err &
station=$!
wait_for 300 grep -q "scanner $dev: keyboard-mode" station.err || say "failed: the station did not open $dev"
ask grabbed
ask heard
ask type __SERIAL__
wait_for 300 grep -q ": serial number" station.err || say "failed: the serial number not taken"
ask type __MODEL__
wait_for 300 grep -q ": model" station.err || say "failed: the model not taken"
ask type __TOO_LONG__
wait_for 300 grep -q "refused: a code of" station.err || say "failed: no refusal said"
say "typed by: $(cut -d' ' -f1 /proc/uptime) s"
cat $bin/good.log >term
# records N: whether the database holds N records.
records() { [ "$($bin/station --export --db sqlite:/tmp/k.db | grep -c verdict)" = "$1" ]; }
wait_for 600 records 1 || say "failed: no record"
ask heard
ask replug
wait_for 300 grep -q "scanner $dev: back" station.err || say "failed: the keyboard not taken again"
ask type __SECOND__
wait_for 300 grep -q "__SECOND__: serial number" station.err || say "failed: the second serial number not taken"
cat $bin/good.log >term
wait_for 600 records 2 || say "failed: no second record"
ask grabbed
kill -TERM $station
wait $station
say "station status: $?"
ask type probe
ask heard
$bin/station --export --db sqlite:/tmp/k.db | sed 's/^/record: /'
say "ended at: $(cut -d' ' -f1 /proc/uptime) s"
sed 's/^/station: /' station.err
"""


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def guest_script():
    text = GUEST_SCRIPT
    for name, value in (("__SERIAL__", SERIAL), ("__MODEL__", MODEL), ("__TOO_LONG__", TOO_LONG),
                        ("__SECOND__", SECOND)):
        text = text.replace(name, shlex.quote(value))
    return text


def run_guest(args, root):
    """The guest's output, once its program has ended."""
    from bench.kerneldut import guest, machine

    kernel_dir = machine.prepare(args.build)
    modules = os.path.join(kernel_dir, "modules")
    files = {"scan-keyboard": args.keyboard, "good.log": os.path.join(args.streams, "good.log")}
    for module in ("evdev.ko", "uinput.ko"):
        files[module] = os.path.join(modules, module)
        check(os.path.exists(files[module]), f"the guest's kernel has no {module} in {modules}")

    class ScannerGuest(guest.Guest):
        """The bench's guest with the station and the test's files in its
        tools directory."""

        def _write_tools(self):
            super()._write_tools()
            for name, path in files.items():
                shutil.copy(path, os.path.join(self.bin, name))
            # The station without its debugging sections: a fifth of the
            # bytes to copy in the emulated guest.
            subprocess.run(["strip", "--strip-debug", "-o", os.path.join(self.bin, "station"), args.station],
                           check=True)

    files["keyboard-test"] = os.path.join(root, "keyboard-test")
    with open(files["keyboard-test"], "w") as f:
        f.write(guest_script())
    os.chmod(files["keyboard-test"], 0o755)
    out = os.path.join(root, "guest.out")
    master, slave = pty.openpty()
    try:
        with ScannerGuest(args.keyboard, args.channel, kernel_dir, link=os.ttyname(slave), agent_out=out, gpios=[0],
                          chips=1, networkmanager=False, console=os.path.join(root, "console.log")) as dut:
            dut.power_on()
            dut.wait_started(machine.DEFAULT_BOOT_TIMEOUT_S)
            status = dut.wait(timeout=180)
    finally:
        os.close(master)
        os.close(slave)
    with open(out) as f:
        text = f.read()
    check(status == 0, f"the guest's program ended with status {status}:\n{text}")
    return text


def results(text):
    """name: [values] of the guest's lines."""
    found = {}
    for line in text.splitlines():
        name, sep, value = line.partition(": ")
        if sep:
            found.setdefault(name, []).append(value)
    return found


def main():
    p = argparse.ArgumentParser()
    for name in ("build", "station", "keyboard", "channel", "streams"):
        p.add_argument(f"--{name}", required=True)
    args = p.parse_args()
    if os.geteuid() != 0:
        print("skipped: the bench's kernel guest needs root")
        return SKIP
    with tempfile.TemporaryDirectory(prefix="station-keyboard.") as root:
        try:
            text = run_guest(args, root)
            got = results(text)
            check("failed" not in got, f"the guest: {got.get('failed')}\n{text}")
            check(got.get("grabbed") == ["grabbed", "grabbed"],
                  f"the station's grab, before and after the keyboard was plugged in again: {got.get('grabbed')}\n"
                  f"{text}")
            check(got.get("replug") == got.get("device"), f"plugged in again as {got.get('replug')}")
            heard = got.get("heard", [])
            check(heard[:2] == ["heard 0", "heard 0"],
                  f"another reader of the device heard keys while the station held it: {heard}\n{text}")
            check(len(heard) == 3 and heard[2] not in ("heard 0", "heard -1"),
                  f"another reader heard nothing once the station had ended (the check would hold without a grab): "
                  f"{heard}")
            check(got.get("station status") == ["0"], f"station status {got.get('station status')}")
            records = [json.loads(r) for r in got.get("record", [])]
            got_records = [(r["serial_number"], r["expected_model"], r["verdict"]) for r in records]
            want = [(SERIAL, 13, "ok"), (SECOND, 13, "ok")]
            check(got_records == want, f"records (serial number, work order's model, verdict) {got_records}, want "
                  f"{want}:\n{text}")
            said = "\n".join(got.get("station", []))
            gone = [line for line in got.get("station", []) if "it is opened again when it is back" in line]
            check(len(gone) == 1 and "No such device" in gone[0], f"the keyboard's unplugging said so: {gone}")
            check(f"{SERIAL}: serial number {SERIAL} for the next run" in said, said)
            check("refused: a code of 150 bytes, over 128, not stored" in said, said)
            check(TOO_LONG not in json.dumps(records), "the over-long code is in a record")
        except AssertionError as e:
            print(f"FAILED: {e}")
            return 1
    times = {name: got.get(name, ["?"])[0] for name in ("started at", "typed by", "ended at")}
    print(f"keyboard scanner in the guest: typed {SERIAL!r} and {MODEL}, stored; an over-long code refused; "
          f"the grab held (another reader heard {heard}); guest uptime: keyboard made at {times['started at']}, "
          f"codes taken by {times['typed by']}, done at {times['ended at']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
