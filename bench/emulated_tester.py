#!/usr/bin/python3
"""The tester firmware image on QEMU's STM32L4 board, behind tester-sim's
command line, so that the bench can run a whole test of the real image
against the real agent.

    emulated_tester.py --image ELF --link PATH --pins PATH [--clock real]

- UART4 (the link) is bridged to the serial device PATH (the bench's link);
- USART1 (the terminal) goes to standard output, unchanged, as it comes;
- the tester's inputs follow the shared pin-header file PATH through QEMU's
  qtest socket (set_irq_in on the GPIO devices). An input that the harness
  does not drive is held low: none of the agent's models has a pull-up row.

The pins are brought up to date before every byte from the DUT reaches the
board. The DUT's wiring harness writes the pin header before the agent
sends its echo, so the board can never see an echo before the levels that
it announces: no polling, no race.

Stops QEMU and exits on SIGTERM or SIGINT.
"""

import argparse
import mmap
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import tty

MACHINE = "b-l475e-iot01a"
# Instruction counting at about the chip's speed; with sleep=on the
# emulated clock keeps to the wall clock while the core waits, so the
# firmware's time-outs are real-time ones, as the agent needs.
ICOUNT = "shift=4,sleep=on"
PIN_HEADER_MAGIC = 0x484E4950
PORTS = "ABCDEFGH"


class EmulatorError(Exception):
    pass


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--image", required=True, help="firmware image linked for QEMU's board (ELF)")
    p.add_argument("--link", required=True, help="serial device of the link")
    p.add_argument("--pins", required=True, help="shared pin-header file of the DUT's harness")
    p.add_argument("--clock", choices=("real",), default="real",
                   help="the emulated board always runs in real time")
    p.add_argument("--qemu", default=shutil.which("qemu-system-arm") or "qemu-system-arm")
    return p.parse_args(argv)


def raw_pty():
    master, slave = os.openpty()
    tty.setraw(slave)
    return master, slave


def connect(path, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        if proc.poll() is not None:
            raise EmulatorError("qemu exited with status %d" % proc.returncode)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except (FileNotFoundError, ConnectionRefusedError):
            s.close()
            if time.monotonic() > deadline:
                raise EmulatorError("qtest socket did not appear")
            time.sleep(0.01)  # the socket appears once QEMU has parsed its options


class Pins:
    """Keeps the board's inputs equal to the pin-header file."""

    def __init__(self, path, qtest):
        self.file = open(path, "r+b")
        self.map = mmap.mmap(self.file.fileno(), 36)
        self.qtest = qtest
        self.buf = b""
        self.applied = [None] * len(PORTS)

    def _command(self, line):
        self.qtest.sendall(line.encode() + b"\n")
        while b"\n" not in self.buf:
            chunk = self.qtest.recv(4096)
            if not chunk:
                raise EmulatorError("qtest closed")
            self.buf += chunk
        reply, self.buf = self.buf.split(b"\n", 1)
        if reply != b"OK":
            raise EmulatorError("%s: %s" % (line, reply.decode(errors="replace")))

    def sync(self):
        words = struct.unpack_from("<9I", self.map)
        if words[0] != PIN_HEADER_MAGIC:
            return
        for i, word in enumerate(words[1:]):
            old = self.applied[i]
            if old == word:
                continue
            # Undriven inputs are held low (no pull-up on the agent's models).
            levels = (word >> 16) & word & 0xFFFF
            old_levels = None if old is None else (old >> 16) & old & 0xFFFF
            for bit in range(16):
                level = (levels >> bit) & 1
                if old_levels is None or ((old_levels >> bit) & 1) != level:
                    self._command("set_irq_in /machine/soc/gpio%s unnamed-gpio-in %d %d"
                                  % (PORTS[i].lower(), bit, level))
            self.applied[i] = word

    def close(self):
        self.map.close()
        self.file.close()


def write_all(fd, data):
    while data:
        n = os.write(fd, data)
        data = data[n:]


def bridge(link, board_link, terminal, pins, proc):
    out = sys.stdout.buffer
    while proc.poll() is None:
        r, _, _ = select.select([link, board_link, terminal], [], [], 0.5)
        if terminal in r:
            out.write(os.read(terminal, 4096))
            out.flush()
        if board_link in r:
            write_all(link, os.read(board_link, 4096))
        if link in r:
            data = os.read(link, 4096)
            pins.sync()
            write_all(board_link, data)
    raise EmulatorError("qemu exited with status %d" % proc.returncode)


def run(args):
    workdir = tempfile.mkdtemp(prefix="emulated-tester-")
    fds = []
    proc = None
    qtest = None
    pins = None
    try:
        term_master, term_slave = raw_pty()
        board_master, board_slave = raw_pty()
        fds += [term_master, term_slave, board_master, board_slave]
        link = os.open(args.link, os.O_RDWR | os.O_NOCTTY)
        fds.append(link)
        tty.setraw(link)
        qtest_path = os.path.join(workdir, "qtest.sock")
        proc = subprocess.Popen(
            [args.qemu, "-M", MACHINE, "-kernel", args.image, "-display", "none",
             "-monitor", "none", "-nodefaults", "-icount", ICOUNT,
             "-serial", os.ttyname(term_slave),  # 0: USART1, the terminal
             "-serial", "null", "-serial", "null",
             "-serial", os.ttyname(board_slave),  # 3: UART4, the link
             "-qtest", "unix:%s,server=on,wait=off" % qtest_path],
            stdin=subprocess.DEVNULL, stdout=sys.stderr, stderr=sys.stderr)
        qtest = connect(qtest_path, proc)
        pins = Pins(args.pins, qtest)
        pins.sync()
        bridge(link, board_master, term_master, pins, proc)
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        for closable in (qtest, pins):
            if closable is not None:
                closable.close()
        for fd in fds:
            os.close(fd)
        shutil.rmtree(workdir, ignore_errors=True)


def main(argv=None):
    args = parse_args(argv)

    def stop(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        run(args)
    except EmulatorError as e:
        print("emulated tester: %s" % e, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
