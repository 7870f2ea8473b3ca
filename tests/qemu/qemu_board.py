"""The tester firmware on QEMU's b-l475e-iot01a board, with a scripted DUT.

EmulatedBoard starts qemu-system-arm with the image linked for that board:
  - USART1 (serial index 0, the operator terminal) on a pty whose bytes are
    collected and written to a capture file;
  - UART4 (serial index 3, the link) on a second pty, whose other end the
    scripted DUT uses;
  - a qtest socket beside the running CPU, through which the harness drives
    the tester's GPIO inputs (set_irq_in on /machine/soc/gpioX);
  - a QMP socket, for the CPU registers and the core's system registers
    when a test needs to see where the board stopped.

ScriptedDut answers like the DUT agent of a Quenmark-8MP module: the boot
announcement, ping and GPIO echoes (after driving the matching tester
inputs and waiting for qtest's OK), and fixed results for the other
commands. The step codes and the wiring come from the host build's
bench-pins (the firmware's step table and the agent's catalogue).

Nothing here sleeps for a guessed time: every wait is for an event (bytes
on a pty, a reply on a socket, a register value) with a deadline.
"""

import os
import select
import shutil
import subprocess
import tempfile
import time

from bench import frame, harness, pinheader, qemu

BoardError = qemu.QemuError


class AnnouncementMissed(BoardError):
    """The board began its second boot wait: the scripted DUT's one
    announcement was not taken. The firmware arms the link's reception only
    once its first lines are printed; the DUT announces as soon as it sees
    them, so on the wall clock a PC that stalls the board's threads for a
    byte time or two lets the announcement overrun the receiver before it
    is armed. Not a fault of the run that follows: the caller may try
    again."""


def repo_root():
    return os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


# ---- the firmware's table -------------------------------------------------

def host_build():
    """The host build (BRENVIK_HOST_BUILD, default build/)."""
    return os.path.join(repo_root(), os.environ.get("BRENVIK_HOST_BUILD") or "build")


_table = None


def table():
    """The step table and catalogue as bench-pins of the host build prints them."""
    global _table
    if _table is None:
        tool = os.path.join(host_build(), "bench", "bench-pins")
        if not os.access(tool, os.X_OK):
            raise BoardError(f"{tool} not built (the host build's bench-pins target)")
        _table = harness.load_table(tool)
    return _table


def quenmark8mp_rows():
    """The pin rows of model 12, in table order (harness.Pin records)."""
    return table().models[12].pins


# ---- the emulated board ----------------------------------------------------

class EmulatedBoard:
    def __init__(self, image, workdir=None, qemu_program=None, clock="real"):
        """clock: "real" for a run against a peer that keeps wall-clock time,
        "virtual" for one that only waits for the image's own results."""
        self.image = image
        self.clock = clock
        self.qemu = qemu_program or shutil.which("qemu-system-arm")
        if not self.qemu:
            raise BoardError("qemu-system-arm not found")
        self._own_workdir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix="qemu-board-")
        self.capture_path = os.path.join(self.workdir, "terminal.bin")
        self.terminal = bytearray()
        self.proc = None
        self._qtest = None
        self._qmp = None
        self.log = None
        self._fds = []

    # -- life cycle

    def start(self):
        self.term_master, term_slave = self._pty()
        self.link_master, link_slave = self._pty()
        qtest_path = os.path.join(self.workdir, "qtest.sock")
        qmp_path = os.path.join(self.workdir, "qmp.sock")
        self.log = open(os.path.join(self.workdir, "qemu.log"), "wb")
        self.proc = qemu.start(qemu.board_command(self.qemu, self.image, os.ttyname(term_slave),
                                                  os.ttyname(link_slave), qtest_path, qmp_path,
                                                  clock=self.clock),
                               stdout=self.log, stderr=subprocess.STDOUT)
        self._qtest = qemu.Qtest(qemu.connect(qtest_path, self.proc))
        self._qmp = qemu.Qmp(qemu.connect(qmp_path, self.proc))
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for s in (self._qtest, self._qmp):
            if s:
                s.close()
        for fd in self._fds:
            os.close(fd)
        self._fds = []
        if self.log:
            self.log.close()
        with open(self.capture_path, "wb") as f:
            f.write(self.terminal)
        if self._own_workdir and os.environ.get("QEMU_BOARD_KEEP") != "1":
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()

    def _pty(self):
        master, slave = qemu.raw_pty()
        # The slave stays open here too, so that reads on the master never
        # see a hang-up while QEMU has not opened its side yet.
        self._fds += [master, slave]
        return master, slave

    # -- the board's pins, memory and registers

    def set_input(self, port, bit, level):
        """Drives tester input P<port><bit> and returns once QEMU has it."""
        self._qtest.set_input(port, bit, level)

    def read_word(self, address):
        return self._qtest.read_word(address)

    def hmp(self, command):
        return self._qmp.hmp(command)

    def pc(self):
        return self._qmp.pc()

    def core_word(self, address):
        return self._qmp.core_word(address)

    # -- the two UARTs

    def pump(self, timeout):
        """Waits up to timeout for bytes on either pty; returns link bytes."""
        r, _, _ = select.select([self.term_master, self.link_master], [], [], max(timeout, 0))
        link = b""
        if self.term_master in r:
            self.terminal += os.read(self.term_master, 4096)
        if self.link_master in r:
            link = os.read(self.link_master, 4096)
        if self.proc.poll() is not None:
            raise BoardError("qemu exited with status %d" % self.proc.returncode)
        return link

    def send_frame(self, payload):
        os.write(self.link_master, frame.frame(payload))

    def send_raw(self, data):
        os.write(self.link_master, data)

    def wait_terminal(self, pattern, timeout, on_link=None):
        """Collects terminal bytes until they contain pattern; link bytes go to on_link."""
        deadline = time.monotonic() + timeout
        while pattern not in self.terminal:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BoardError("terminal never showed %r; got %r" % (pattern, bytes(self.terminal)))
            link = self.pump(left)
            if link and on_link:
                on_link(link)


# ---- the simulated board, for comparison -----------------------------------

class SimBoard:
    """tester-sim (the firmware on the simulated board) behind the same
    interface as EmulatedBoard, so that one scripted DUT can face both.

    The link is a pty, the pins the shared pin-header file, the terminal its
    standard output. Real-time clock: the scripted DUT answers in wall-clock
    time.
    """

    def __init__(self, program):
        self.program = program
        self.workdir = tempfile.mkdtemp(prefix="sim-board-")
        self.terminal = bytearray()
        self.proc = None
        self._pins = None
        self._fds = []

    def start(self):
        self.link_master, link_slave = qemu.raw_pty()
        self._fds += [self.link_master, link_slave]
        pins = os.path.join(self.workdir, "pins")
        pinheader.create(pins)
        self._pins = pinheader.PinHeader(pins)
        self.proc = subprocess.Popen(
            [self.program, "--link", os.ttyname(link_slave), "--pins", pins, "--clock", "real"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.term_master = self.proc.stdout.fileno()
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc:
            self.proc.stdout.close()
        if self._pins:
            self._pins.close()
        for fd in self._fds:
            os.close(fd)
        shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()

    def set_input(self, port, bit, level):
        self._pins.set_input(port, bit, level)

    def pump(self, timeout):
        r, _, _ = select.select([self.term_master, self.link_master], [], [], max(timeout, 0))
        link = b""
        if self.term_master in r:
            self.terminal += os.read(self.term_master, 4096)
        if self.link_master in r:
            link = os.read(self.link_master, 4096)
        if self.proc.poll() is not None:
            raise BoardError("tester-sim exited with status %d" % self.proc.returncode)
        return link

    send_frame = EmulatedBoard.send_frame
    send_raw = EmulatedBoard.send_raw
    wait_terminal = EmulatedBoard.wait_terminal


# ---- the scripted DUT ------------------------------------------------------

class ScriptedDut:
    """Answers the tester like the agent of model 12 or 13.

    faults: {row index: "stuck-high" | "stuck-low"} holds that row's tester
    input at one level whatever the DUT drives.
    reply_delay: seconds between a complete request and its reply, the
    module's time to carry the command out (0: at once).
    """

    def __init__(self, board, rows, model=12, faults=None, reply_delay=0.0, junk=b""):
        """junk: bytes sent back at once when the first byte of the first
        GPIO request comes in, so that they arrive while the tester still
        transmits the rest of it."""
        self.board = board
        self.tokens = {step.code: step.token for step in table().steps.values()}
        self.reply_delay = reply_delay
        self.junk = junk
        self.junk_sent = False
        self.pending = []  # (due time, payload), in order
        self.rows = rows
        self.model = model
        self.faults = faults or {}
        self.levels = {}
        self.rx = b""
        self.commands = []
        self.finished = False

    def _drive(self, index, level):
        fault = self.faults.get(index)
        if fault == "stuck-high":
            level = 1
        elif fault == "stuck-low":
            level = 0
        if self.levels.get(index) == level:
            return
        row = self.rows[index]
        self.board.set_input(row.tester_port, row.tester_bit, level)
        self.levels[index] = level

    def claim_lines(self):
        """Every catalogue line an output at 0, as the agent leaves them."""
        for i in range(len(self.rows)):
            self._drive(i, 0)

    def announce(self):
        self.board.send_frame([table().boot_code, self.model])

    def _reply(self, payload):
        if self.reply_delay <= 0:
            self.board.send_frame(payload)
            return
        self.pending.append((time.monotonic() + self.reply_delay, bytes(payload)))

    def next_due(self):
        """Seconds until the next delayed reply is due (None: nothing waits)."""
        return max(self.pending[0][0] - time.monotonic(), 0) if self.pending else None

    def send_due(self):
        while self.pending and self.pending[0][0] <= time.monotonic():
            self.board.send_frame(self.pending.pop(0)[1])

    def on_link(self, data):
        after_ping = bool(self.commands) and self.tokens.get(self.commands[-1][0]) == "ping"
        if self.junk and not self.junk_sent and after_ping and frame.START[:1] in data:
            self.board.send_raw(self.junk)
            self.junk_sent = True
        self.rx += data
        while True:
            start = self.rx.find(frame.START)
            if start < 0:
                self.rx = self.rx[-1:]
                return
            end = self.rx.find(frame.END, start + 2)
            if end < 0:
                self.rx = self.rx[start:]
                return
            payload, self.rx = self.rx[start + 2:end], self.rx[end + 2:]
            if payload:
                self._command(payload)

    def _command(self, p):
        code = p[0]
        token = self.tokens.get(code)
        self.commands.append(bytes(p))
        if token == "ping":
            self._reply([code])
        elif token == "gpio" and len(p) >= 4:
            number, level = (p[1] << 8) | p[2], 1 if p[3] else 0
            for i, row in enumerate(self.rows):
                self._drive(i, level if row.dut_gpio == number else 1 - level)
            self._reply(p[:4])
        elif token == "usb":
            self._reply([code, table().result_ok, table().result_ok])
        elif token in ("wlan", "bluetooth", "sdram", "pcie"):
            self._reply([code, table().result_ok])
        elif token == "finish":
            self._reply([code])
            self.finished = True
        # Unknown codes (and ETH) get no reply, as from the agent.


SECOND_BOOT_WAIT = b"Waiting for DUT... 29\r\n"


def run_test(image, faults=None, model=12, timeout=120.0, board=None, inspect=None,
             reply_delay=0.0, junk=b""):
    """One whole test against a scripted DUT; returns (terminal bytes, dut).

    board: an unstarted SimBoard (or EmulatedBoard); default: the emulated
    board running image. inspect(board), if given, runs after the verdict
    while the board still runs; its result is kept as dut.inspected.
    """
    rows = quenmark8mp_rows()
    with (board or EmulatedBoard(image)) as b:
        dut = ScriptedDut(b, rows, model=model, faults=faults, reply_delay=reply_delay, junk=junk)
        dut.claim_lines()
        b.wait_terminal(b"Waiting for DUT... 30\r\n", 30.0)
        dut.announce()
        deadline = time.monotonic() + timeout
        while not (b"DUT tests OK\r\n" in b.terminal or
                   b"DUT tests <========== FAILED\r\n" in b.terminal):
            left = deadline - time.monotonic()
            if left <= 0:
                raise BoardError("no verdict; terminal so far: %r" % bytes(b.terminal))
            if SECOND_BOOT_WAIT in b.terminal:
                raise AnnouncementMissed("the announcement was not taken; terminal so far: %r"
                                         % bytes(b.terminal))
            due = dut.next_due()
            data = b.pump(left if due is None else min(left, due))
            if data:
                dut.on_link(data)
            dut.send_due()
        dut.inspected = inspect(b) if inspect else None
        return bytes(b.terminal), dut
