#!/usr/bin/python3
"""The storage and Bluetooth checks against real ext4 partitions on loop
devices and the stand-in BlueZ tools, inside the simulated DUT.

Each case runs the driver (test_checks_sandbox.cpp) in its own simulated DUT
and judges what it printed, which commands ran (the tools log) and what was
left mounted. Needs root; exits 77 (skipped) without it.

    test_checks_sandbox.py --driver PATH --preload PATH [unittest args]
"""

import argparse
import os
import sys
import unittest

from bench.simdut import simdut

ARGS = None
USB1 = "/dev/disk/by-path/platform-xhci-hcd.1.auto-usb-0:1:1.0-scsi-0:0:0:0-part1"
USB2 = "/dev/disk/by-path/platform-xhci-hcd.2.auto-usb-0:1:1.0-scsi-0:0:0:0-part1"
NVME = "/dev/disk/by-path/platform-33800000.pcie-pci-0000:01:00.0-nvme-1-part1"
CLEANUP = ["umount /root/mnt", "rmdir /root/mnt"]


def run_driver(*driver_args, **scenario):
    """Runs the driver in a fresh simulated DUT; (fields, stdout, tool calls)."""
    with simdut.Dut(ARGS.driver, ARGS.preload, args=driver_args, **scenario) as dut:
        status = dut.wait(timeout=60)
        out, calls = dut.output(), dut.tool_calls()
    if status != 0:
        raise AssertionError(f"driver exit status {status}: {out}")
    fields = {}
    for line in out.splitlines():
        key, _, value = line.partition(" ")
        if key in ("result", "length", "mountpoint", "mounted"):
            fields[key] = value
    return fields, out, calls


def mounts(calls):
    return [c for c in calls if c.split()[0] in ("mount", "umount", "rmdir")]


class MountTest(unittest.TestCase):
    def test_outcomes(self):
        # (what, scenario, device, result, commands, mount point left, still mounted)
        cases = [
            ("marker found", {}, USB1, "1", [f"mount {USB1} /root/mnt"] + CLEANUP, "absent", "no"),
            ("marker line missing: fails but cleans up", {"usb1": "nomarker"}, USB1, "0",
             [f"mount {USB1} /root/mnt"] + CLEANUP, "absent", "no"),
            ("umount fails: no rmdir", {"umount_fail": True}, USB1, "0",
             [f"mount {USB1} /root/mnt", "umount /root/mnt"], "present", "yes"),
            ("mount fails: nothing cleaned up", {"usb1": "absent"}, USB1, "0",
             [f"mount {USB1} /root/mnt"], "present", "no"),
        ]
        for what, scenario, device, result, commands, left, mounted in cases:
            with self.subTest(what):
                fields, out, calls = run_driver("mount", device, **scenario)
                self.assertEqual(fields["result"], result, out)
                self.assertEqual(mounts(calls), commands)
                self.assertEqual(fields["mountpoint"], left)
                self.assertEqual(fields["mounted"], mounted)

    def test_marker_line_reaches_standard_output(self):
        _, out, _ = run_driver("mount", NVME)
        self.assertIn("testfile\n", out)


class StorageChecks(unittest.TestCase):
    def test_usb_ports(self):
        # (usb1, usb2, results, partitions mounted)
        cases = [
            ("good", "good", "1 1", [USB1, USB2]),
            ("absent", "good", "2 1", [USB2]),
            ("good", "nomarker", "1 2", [USB1, USB2]),
            ("absent", "absent", "2 2", []),
        ]
        for usb1, usb2, results, mounted in cases:
            with self.subTest(usb1=usb1, usb2=usb2):
                fields, out, calls = run_driver("usb", usb1=usb1, usb2=usb2)
                self.assertEqual(fields["result"], results, out)
                self.assertEqual(fields["length"], "2")
                self.assertEqual([c.split()[1] for c in calls if c.startswith("mount ")], mounted)
                self.assertEqual(fields["mounted"], "no")

    def test_pcie_disk(self):
        cases = [("good", "1", 1), ("nomarker", "2", 1), ("absent", "2", 0)]
        for nvme, result, mount_count in cases:
            with self.subTest(nvme=nvme):
                fields, out, calls = run_driver("pcie", nvme=nvme)
                self.assertEqual(fields["result"], result, out)
                self.assertEqual([c for c in calls if c.startswith("mount ")],
                                 [f"mount {NVME} /root/mnt"] * mount_count)


class BluetoothCheck(unittest.TestCase):
    def test_each_command_failing(self):
        steps = ["hciconfig hci0 up", "hcitool dev", "bluetoothctl -- discoverable on",
                 "bluetoothctl -- pairable on"]
        # (stand-in behaviour, result, commands run, "Bluetooth device found" printed)
        cases = [
            ("ok", "1", steps, True),
            ("hciconfig-fail", "2", steps[:1], False),
            ("no-hci0", "2", steps[:2], False),
            ("discoverable-fail", "2", steps[:3], True),
            ("pairable-fail", "2", steps, True),
        ]
        for mode, result, commands, found in cases:
            with self.subTest(mode):
                fields, out, calls = run_driver("bt", bt=mode)
                self.assertEqual(fields["result"], result, out)
                self.assertEqual(calls, commands)
                self.assertEqual("Bluetooth device found\n" in out, found, out)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--preload", required=True)
    ARGS, rest = parser.parse_known_args()
    if os.geteuid() != 0:
        print("SKIP: the simulated DUT needs root (bubblewrap, loop devices, network namespaces)")
        return 77
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
