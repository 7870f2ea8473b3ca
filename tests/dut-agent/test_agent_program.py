#!/usr/bin/python3
"""The whole dut-agent program in the simulated DUT, with this script as the
tester on the other end of the link: the boot announcement, every command's
reply, silence for unknown codes, the finish, start-up failures and the
access-point retries. The Valgrind cases run the agent under memcheck on its
D-Bus paths. Needs root; exits 77 (skipped) without it.

    test_agent_program.py --agent PATH --preload PATH [unittest args]
"""

import argparse
import os
import select
import subprocess
import sys
import time
import unittest

from bench.simdut import simdut

ARGS = None
SSID = "Brenvik-WLAN-test"
OK, FAILED = 1, 2
START, END = b"\xa5\x5a", b"\xb6\x6b"
RETRY_LINE = "AP Brenvik-WLAN-test NOT found...retry\n"
# Start-up with five failed scans takes five 1-second pauses.
BOOT_TIMEOUT = 20


def frame(*payload):
    return START + bytes(payload) + END


class Link:
    """The tester's end of the link: frames out, frames in with time-outs."""

    def __init__(self, fd):
        self.fd = fd
        self.pending = b""

    def send(self, *payload):
        os.write(self.fd, frame(*payload))

    def receive(self, timeout):
        """The next frame's payload, or None when none arrives in time."""
        deadline = time.monotonic() + timeout
        while True:
            start = self.pending.find(START)
            end = self.pending.find(END, start + 2) if start >= 0 else -1
            if end >= 0:
                payload = self.pending[start + 2:end]
                self.pending = self.pending[end + 2:]
                return payload
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            self.pending += os.read(self.fd, 256)

    def exchange(self, *payload, timeout=15):
        self.send(*payload)
        return self.receive(timeout)

    def unread(self):
        """Whatever arrived and was not taken as a frame, without waiting."""
        while select.select([self.fd], [], [], 0)[0]:
            self.pending += os.read(self.fd, 256)
        return self.pending


def dut(**scenario):
    scenario.setdefault("aps", [(SSID, 90)])
    return simdut.Dut(ARGS.agent, ARGS.preload, **scenario)


def finish(test, d, link):
    test.assertEqual(link.exchange(10, timeout=5), bytes([10]))
    test.assertEqual(d.wait(timeout=30), 0, d.errors())


class Program(unittest.TestCase):
    def test_wlan_model_answers_every_command(self):
        with dut(aps=[("Guest", 99), (SSID, 86)]) as d:
            link = Link(d.master)
            self.assertEqual(link.receive(BOOT_TIMEOUT), bytes([1, 13]))
            replies = [
                ((2,), (2,)),
                ((3, 0x05, 0x20, 1), (3, 0x05, 0x20, 1)),
                ((3, 0x00, 0x7b, 128), (3, 0x00, 0x7b, 128)),
                ((3,), (3, 0, 0, 0)),  # short request: the missing bytes read as 0
                ((4,), (4, OK)),
                ((5,), (5, OK)),
                ((6,), (6, OK, OK)),
                ((6, 9, 9, 9), (6, OK, OK)),
                ((7,), (7, OK)),
                ((8,), (8, OK)),
            ]
            for request, reply in replies:
                with self.subTest(request=request):
                    self.assertEqual(link.exchange(*request), bytes(reply))
            # Unknown codes get no reply: the ping after them is answered
            # first, and nothing came before it.
            for code in ((), (1,), (9,), (200,)):
                link.send(*code)
            self.assertEqual(link.exchange(2), bytes([2]))
            finish(self, d, link)
            self.assertEqual(link.unread(), b"")
        out = d.output()
        for text in ("Starting test app\n", "Opened port /dev/ttymxc2\n", "Wlan mlan0 found\n",
                     "AP Brenvik-WLAN-test found 86%\n", "Unknown command 0\n", "Unknown command 1\n",
                     "Unknown command 9\n", "Unknown command 200\n", "Memtest done\n"):
            self.assertIn(text, out)
        self.assertEqual(d.tool_calls()[:3], ["ip link set mlan0 down", "ip link set uap0 down",
                                              "ip link set wfd0 down"])
        # The port is opened close-on-exec: none of the commands the agent
        # started (ip, mount, umount, rmdir, the BlueZ tools) held it.
        self.assertGreater(len(d.tool_calls()), 5)
        self.assertEqual(d.link_holders(), [])

    def test_wlan_verdict_follows_the_strength(self):
        # (access points, WLAN result)
        cases = [([(SSID, 85)], FAILED), ([(SSID, 86)], OK), ([(SSID, 40), (SSID, 200)], OK)]
        for aps, result in cases:
            with self.subTest(aps=aps):
                with dut(aps=aps) as d:
                    link = Link(d.master)
                    self.assertEqual(link.receive(BOOT_TIMEOUT), bytes([1, 13]))
                    self.assertEqual(link.exchange(4), bytes([4, result]))
                    self.assertEqual(link.exchange(4), bytes([4, result]))
                    finish(self, d, link)

    def test_plain_model_without_mlan0(self):
        # (scenario, standard error must name)
        cases = [({"wlan": False}, None),
                 ({"networkmanager": False}, "org.freedesktop.DBus.Error.ServiceUnknown: ")]
        for scenario, error in cases:
            with self.subTest(scenario=scenario):
                with dut(**scenario) as d:
                    link = Link(d.master)
                    self.assertEqual(link.receive(BOOT_TIMEOUT), bytes([1, 12]))
                    self.assertEqual(link.exchange(4), bytes([4, FAILED]))
                    finish(self, d, link)
                self.assertIn("Wlan mlan0 NOT found\n", d.output())
                self.assertFalse([c for c in d.tool_calls() if c.startswith("ip ")])  # links left alone
                if error:
                    self.assertIn(error, d.errors())

    def test_failing_checks_are_reported_in_the_replies(self):
        with dut(usb1="absent", usb2="nomarker", nvme="absent", bt="no-hci0", avphys_bytes=1000000000) as d:
            link = Link(d.master)
            self.assertEqual(link.receive(BOOT_TIMEOUT), bytes([1, 13]))
            for request, reply in (((5,), (5, FAILED)), ((6,), (6, FAILED, FAILED)), ((7,), (7, FAILED)),
                                   ((8,), (8, FAILED))):
                with self.subTest(request=request):
                    self.assertEqual(link.exchange(*request), bytes(reply))
            finish(self, d, link)
        self.assertIn("Memtest failed - not enough memory\n", d.output())

    def test_link_down_failure_ends_start_up(self):
        with dut(ip_fail=["uap0"]) as d:
            self.assertEqual(d.wait(timeout=BOOT_TIMEOUT), 255)
            self.assertEqual(Link(d.master).unread(), b"")  # no announcement
            calls = d.tool_calls()
        self.assertEqual(calls, ["ip link set mlan0 down", "ip link set uap0 down"])
        self.assertIn("Disabling wlan link failed\n", d.output())

    def test_missing_access_point_is_retried_five_times(self):
        # (scan behaviour, access points)
        for scan, aps in (("ok", [("Guest", 99)]), ("fail", [(SSID, 99)])):
            with self.subTest(scan=scan):
                with dut(scan=scan, aps=aps) as d:
                    link = Link(d.master)
                    self.assertEqual(link.receive(BOOT_TIMEOUT), bytes([1, 13]))
                    self.assertEqual(link.exchange(4), bytes([4, FAILED]))
                    finish(self, d, link)
                out = d.output()
                self.assertEqual(out.count(RETRY_LINE), 5, out)
                self.assertNotIn("found 99%", out)

    def test_launcher_tears_down_on_a_signal(self):
        proc = subprocess.Popen(["/usr/bin/python3", "-m", "bench.simdut.simdut", "--agent", ARGS.agent,
                                 "--preload", ARGS.preload, "--ap", f"{SSID}:90"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            link = Link(proc.stdout.fileno())
            self.assertEqual(link.receive(BOOT_TIMEOUT), bytes([1, 13]))  # relayed from the pty
            netns = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
            self.assertIn(f"simdut{proc.pid}n", netns)
            proc.terminate()
            self.assertEqual(proc.wait(timeout=30), 128 + 15)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdin.close()
            proc.stdout.close()
            proc.stderr.close()
        netns = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        self.assertNotIn(f"simdut{proc.pid}n", netns)
        loops = subprocess.run(["losetup", "-a"], capture_output=True, text=True).stdout
        self.assertNotIn(f"/simdut.{proc.pid}.", loops)


class Valgrind(unittest.TestCase):
    """memcheck over the D-Bus paths: found, refused scan, NetworkManager absent."""

    def run_agent(self, **scenario):
        prefix = ["/usr/bin/valgrind", "--error-exitcode=99", "--leak-check=full",
                  "--errors-for-leak-kinds=definite,indirect,possible", "--show-leak-kinds=definite,indirect,possible",
                  "--trace-children=no"]
        with dut(program_prefix=prefix, avphys_bytes=1000100000, **scenario) as d:
            link = Link(d.master)
            self.assertEqual(link.receive(120), bytes([1, 13 if scenario.get("networkmanager", True) else 12]))
            for request in ((2,), (4,), (3, 0, 1, 1), (7,)):
                self.assertIsNotNone(link.exchange(*request, timeout=60), request)
            self.assertEqual(link.exchange(10, timeout=60), bytes([10]))
            status = d.wait(timeout=120)
        self.assertEqual(status, 0, d.errors())
        self.assertIn("ERROR SUMMARY: 0 errors", d.errors())

    def test_access_point_found(self):
        self.run_agent(aps=[(SSID, 90), ("Guest", 20)])

    def test_scan_refused(self):
        self.run_agent(scan="fail")

    def test_networkmanager_absent(self):
        self.run_agent(networkmanager=False)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--preload", required=True)
    ARGS, rest = parser.parse_known_args()
    if os.geteuid() != 0:
        print("SKIP: the simulated DUT needs root (bubblewrap, loop devices, network namespaces)")
        return 77
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
