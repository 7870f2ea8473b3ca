"""The tester firmware image on QEMU's STM32L4 board, behind tester-sim's
command line, so that the bench can run a whole test of the real image
against the real agent.

    python3 -m bench.emulated_tester --image ELF --link PATH --pins PATH [--clock real|virtual]

- UART4 (the link) is bridged to the serial device PATH (the bench's link);
- USART1 (the terminal) goes to standard output, unchanged, as it comes;
- the tester's inputs follow the shared pin-header file PATH through QEMU's
  qtest socket (set_irq_in on the GPIO devices). An input that the harness
  does not drive is held low: none of the agent's models has a pull-up row.

The pins are brought up to date before every byte from the DUT reaches the
board. The DUT's wiring harness writes the pin header before the agent
sends its echo, so the board can never see an echo before the levels that
it announces: no polling, no race.

Stops QEMU and exits on SIGTERM or SIGINT; exit status 2 when the board
could not be set up or QEMU ended.
"""

import argparse
import contextlib
import os
import select
import shutil
import signal
import sys
import tempfile
import tty

from bench import pinheader, qemu


def parse_args(argv):
    p = argparse.ArgumentParser(prog="emulated_tester", description=__doc__.split("\n\n")[0])
    p.add_argument("--image", required=True, help="firmware image linked for QEMU's board (ELF)")
    p.add_argument("--link", required=True, help="serial device of the link")
    p.add_argument("--pins", required=True, help="shared pin-header file of the DUT's harness")
    p.add_argument("--clock", choices=tuple(qemu.ICOUNT), default="real",
                   help="real (default): the board's time follows the wall clock; "
                   "virtual: idle time jumps ahead")
    p.add_argument("--qemu", default=shutil.which("qemu-system-arm") or "qemu-system-arm")
    return p.parse_args(argv)


class Pins:
    """Keeps the board's inputs equal to the pin-header file."""

    def __init__(self, header, qtest):
        self.header = header
        self.qtest = qtest
        self.applied = [None] * len(pinheader.PORTS)

    def sync(self):
        for i, value in enumerate(self.header.words()):
            old = self.applied[i]
            if old == value:
                continue
            # Undriven inputs are held low (no pull-up on the agent's models).
            levels = pinheader.level(value) & pinheader.driven(value)
            old_levels = None if old is None else pinheader.level(old) & pinheader.driven(old)
            for bit in range(16):
                high = (levels >> bit) & 1
                if old_levels is None or ((old_levels >> bit) & 1) != high:
                    self.qtest.set_input(pinheader.PORTS[i], bit, high)
            self.applied[i] = value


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
    raise qemu.QemuError(f"qemu exited with status {proc.returncode}")


def _fd(stack, fd):
    stack.callback(os.close, fd)
    return fd


def _stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def run(args):
    with contextlib.ExitStack() as stack:
        workdir = tempfile.mkdtemp(prefix="emulated-tester-")
        stack.callback(shutil.rmtree, workdir, ignore_errors=True)
        term_master, term_slave = (_fd(stack, fd) for fd in qemu.raw_pty())
        board_master, board_slave = (_fd(stack, fd) for fd in qemu.raw_pty())
        link = _fd(stack, os.open(args.link, os.O_RDWR | os.O_NOCTTY))
        tty.setraw(link)
        header = stack.enter_context(pinheader.PinHeader(args.pins))
        qtest_path = os.path.join(workdir, "qtest.sock")
        proc = qemu.start(qemu.board_command(args.qemu, args.image, os.ttyname(term_slave),
                                             os.ttyname(board_slave), qtest_path, clock=args.clock),
                          stdout=sys.stderr, stderr=sys.stderr)
        stack.callback(_stop, proc)
        qtest = qemu.Qtest(qemu.connect(qtest_path, proc))
        stack.callback(qtest.close)
        pins = Pins(header, qtest)
        pins.sync()
        bridge(link, board_master, term_master, pins, proc)


def main(argv=None):
    args = parse_args(argv)

    def stop(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        run(args)
    except (qemu.QemuError, pinheader.PinHeaderError, OSError) as e:
        print(f"emulated tester: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
