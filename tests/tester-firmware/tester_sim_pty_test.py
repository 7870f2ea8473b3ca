#!/usr/bin/python3
"""tester-sim with a pty as its link and this script as the DUT.

The script plays a Quenmark-8MP that announces itself, answers the ping and
then nothing else. tester-sim runs in real time and powers off after a few
seconds; the terminal bytes up to and including "Serial ping test OK" must be
exactly what the operator would see, the GPIO step's first request must reach
the link, and the power-off must end the program with status 0.

A second run closes the terminal's reader after the first screen: the board
must go on (the bytes are simply gone, as on the wire) and still power off
with status 0 and its heap figures, not die of SIGPIPE.

Usage: tester_sim_pty_test.py PATH-TO-tester-sim
"""

import os
import select
import subprocess
import sys
import time

POWER_OFF_MS = 4000
WAIT_S = 10.0  # longest wait for any one event

CLEAR = b"\x1bc\x1b[0m"
NORMAL = b"\x1b[0m"
GREEN = b"\x1b[32m"
CRLF = b"\r\n"


def frame(payload):
    return b"\xa5\x5a" + bytes(payload) + b"\xb6\x6b"


def line(prefix, text):
    return prefix + text.encode() + CRLF


def boot_screen(count):
    return CLEAR + line(NORMAL, "Brenvik Tester v1.0") + line(NORMAL, "Waiting for DUT... %d" % count)


class Reader:
    """Collects what a descriptor delivers; waits for a pattern with a time-out."""

    def __init__(self, fd, name):
        self.fd = fd
        self.name = name
        self.data = b""

    def wait_for(self, pattern, timeout=WAIT_S):
        deadline = time.monotonic() + timeout
        while pattern not in self.data:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("%s: no %r within %.1f s; got %r" % (self.name, pattern, timeout, self.data))
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                raise AssertionError("%s: closed before %r; got %r" % (self.name, pattern, self.data))
            self.data += chunk
        return self.data.index(pattern)


def reader_goes_away(sim):
    master, slave = os.openpty()
    power_off_ms = 3000
    proc = subprocess.Popen(
        [sim, "--link", os.ttyname(slave), "--clock", "real", "--power-off-ms", str(power_off_ms)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        Reader(proc.stdout.fileno(), "terminal").wait_for(b"Waiting for DUT... 30" + CRLF)
        proc.stdout.close()  # the later screens meet a pipe without a reader
        err = proc.stderr.read()
        proc.wait(timeout=WAIT_S + power_off_ms / 1000)
        assert proc.returncode == 0, "reader gone: exit status %d, stderr %r" % (proc.returncode, err)
        assert b"heap lowest free: " in err, "reader gone: no heap figures: %r" % err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
        os.close(master)
        os.close(slave)
    print("tester-sim whose terminal reader went away: power-off exit 0")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    sim = sys.argv[1]
    reader_goes_away(sim)
    master, slave = os.openpty()  # the slave stays open: no EIO on the master
    link = os.ttyname(slave)
    proc = subprocess.Popen(
        [sim, "--link", link, "--clock", "real", "--power-off-ms", str(POWER_OFF_MS)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        terminal = Reader(proc.stdout.fileno(), "terminal")
        dut = Reader(master, "link")

        # The tester arms reception only after its first screen is out (and a
        # byte before that is lost, as on the board): announce during the
        # second wait, as a DUT that boots for a while would.
        terminal.wait_for(b"Waiting for DUT... 29" + CRLF)
        os.write(master, frame([1, 12]))

        ping = frame([2])
        at = dut.wait_for(ping)
        assert dut.data[:at] == b"", "bytes before the ping: %r" % dut.data[:at]
        os.write(master, ping)
        dut.wait_for(frame([3, 0, 111, 1]))  # the GPIO step's first row, PA4 / ENET2-TXD3

        terminal.wait_for(line(GREEN, "Serial ping test OK"))
        end = terminal.data.index(line(GREEN, "Serial ping test OK")) + len(line(GREEN, "Serial ping test OK"))
        got = terminal.data[:end]
        # The announcement normally ends the second wait; a slow machine may
        # show a count or two more. Every screen must still be whole.
        last = 29
        while boot_screen(last - 1) in got and last > 26:
            last -= 1
        want = b"".join(boot_screen(n) for n in range(30, last - 1, -1))
        want += line(GREEN, "Boot OK") + line(NORMAL, "Quenmark-8MP")
        want += line(NORMAL, "Starting Serial ping test ...") + line(GREEN, "Serial ping test OK")
        assert got == want, "terminal:\n%r\nexpected:\n%r" % (got, want)

        _, err = proc.communicate(timeout=WAIT_S + POWER_OFF_MS / 1000)
        assert proc.returncode == 0, "exit status %d, stderr %r" % (proc.returncode, err)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
        os.close(slave)
    print("tester-sim over a pty: passing ping, power-off exit 0")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as e:
        print("FAIL: %s" % e, file=sys.stderr)
        sys.exit(1)
