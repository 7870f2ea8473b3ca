"""Whole-firmware tests on QEMU's b-l475e-iot01a board.

Run by scripts/checks.d/stm32l4.sh after the stm32l4 build, with the
repository's root on the module path (the bench package):
  PYTHONPATH=. /usr/bin/python3 tests/qemu/test_emulated_board.py BUILD_DIR
BUILD_DIR holds tester-firmware/Core/tester-firmware-qemu.elf and the test
images tester-firmware-qemu-uartfault.elf and tester-firmware-qemu-fpucontext.elf.
"""

import concurrent.futures
import os
import shutil
import subprocess
import sys
import time
import unittest

import qemu_board as qb

BUILD_DIR = None

CLEAR = b"\x1b\x63\x1b\x5b\x30\x6d"
GREEN = b"\x1b\x5b\x33\x32\x6d"
RED = b"\x1b\x5b\x33\x31\x6d"
NORMAL = b"\x1b\x5b\x30\x6d"
FAILED = " <========== FAILED"


def normal(text):
    return NORMAL + text.encode() + b"\r\n"


def green(text):
    return GREEN + text.encode() + b"\r\n"


def red(text):
    return RED + text.encode() + b"\r\n"


def step(name, inner=b"", ok=True):
    """A sequencer step: its start line, its own lines, its result line."""
    result = green(name + " OK") if ok else red(name + FAILED)
    return normal("Starting %s ..." % name) + inner + result


def quenmark8mp_terminal(gpio_lines=b"", gpio_ok=True):
    """The operator's terminal for model 12 answered by a healthy DUT,
    except for the GPIO step's own lines and result."""
    usb = green("USB port 1 test OK") + green("USB port 2 test OK")
    verdict_ok = gpio_ok
    return (CLEAR + normal("Brenvik Tester v1.0") + normal("Waiting for DUT... 30") +
            green("Boot OK") + normal("Quenmark-8MP") +
            step("Serial ping test") +
            step("Gpio test", gpio_lines, gpio_ok) +
            step("USB test", usb) +
            step("SDRAM test") + step("PCIe test") + step("Finishing tests") +
            (green("DUT tests OK") if verdict_ok else red("DUT tests" + FAILED)))


def image(name):
    path = os.path.join(BUILD_DIR, "tester-firmware", "Core", name)
    if not os.path.exists(path):
        raise unittest.SkipTest("image %s not built" % path)
    return path


def symbol_address(elf, name):
    """Address of a (demangled) data symbol of the image."""
    out = subprocess.run(["arm-none-eabi-nm", "-C", elf], check=True, capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        address, _, symbol = line.split(" ", 2)
        if symbol == name:
            return int(address, 16)
    raise AssertionError("symbol %s not in %s" % (name, elf))


def tester_sim():
    """tester-sim of the host build, if one has been built."""
    for build in (os.environ.get("BRENVIK_HOST_BUILD"), "build"):
        if build:
            path = os.path.join(qb.repo_root(), build, "tester-firmware", "tester-sim")
            if os.access(path, os.X_OK):
                return path
    return None


class PassingRun(unittest.TestCase):
    # The kernel heap on the board: 10000 bytes less the start-up objects
    # (three queues, three task stacks and control blocks: 9296) and the
    # 8-byte end marker.
    HEAP_FREE_AFTER_START = 696

    def test_model_12_terminal_bytes(self):
        elf = image("tester-firmware-qemu.elf")
        heap = {name: symbol_address(elf, "(anonymous namespace)::" + name)
                for name in ("heapFreeAtStart", "freeBytes", "lowestFreeBytes")}
        terminal, dut = qb.run_test(
            elf, inspect=lambda board: {k: board.read_word(a) for k, a in heap.items()})
        self.assertEqual(terminal, quenmark8mp_terminal())
        # The chip's own heap figures: the budget after start-up, every
        # report text and step buffer freed again after the verdict.
        figures = dut.inspected
        print("\n    kernel heap on the emulated board: free after start-up %(heapFreeAtStart)d, "
              "after the run %(freeBytes)d, lowest %(lowestFreeBytes)d bytes" % figures)
        self.assertEqual(figures["heapFreeAtStart"], self.HEAP_FREE_AFTER_START)
        self.assertEqual(figures["freeBytes"], self.HEAP_FREE_AFTER_START)
        self.assertLess(figures["lowestFreeBytes"], self.HEAP_FREE_AFTER_START)
        rows = qb.quenmark8mp_rows()
        # One ping, two GPIO passes over every row, USB, SDRAM, PCIe, finish.
        codes = [c[0] for c in dut.commands]
        self.assertEqual(codes, [2] + [3] * (2 * len(rows)) + [6, 7, 8, 10])
        walking = [((c[1] << 8) | c[2], c[3]) for c in dut.commands if c[0] == 3]
        self.assertEqual(walking, [(r.dut_gpio, 1) for r in rows] + [(r.dut_gpio, 0) for r in rows])


class RawImageBoots(unittest.TestCase):
    """The .bin a flash programmer writes, not the ELF: QEMU loads a file
    given to -kernel that is not an ELF as raw bytes at address 0, the
    flash's boot alias, as the chip boots from flash. Both runs at once;
    the operator must see the same bytes from both."""

    def test_bin_gives_the_elfs_terminal(self):
        elf = image("tester-firmware-qemu.elf")
        raw = image("tester-firmware-qemu.bin")
        with open(raw, "rb") as f:
            self.assertNotEqual(f.read(4), b"\x7fELF")
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            runs = [pool.submit(qb.run_test, path) for path in (elf, raw)]
            from_elf, from_bin = (run.result()[0] for run in runs)
        self.assertEqual(from_bin, from_elf)
        self.assertEqual(from_bin, quenmark8mp_terminal())


class SameBytesAsSimulatedBoard(unittest.TestCase):
    """One scripted DUT against the emulated board and against tester-sim:
    the operator sees the same bytes from both.

    The DUT answers 3 ms after a request, as a module does once it has
    driven its lines; tester-sim paces the link at 9600 baud in real time,
    and a reply that starts while the tester's transmit still holds the
    UART is lost, as with the real library."""

    REPLY_DELAY = 0.003

    def check(self, faults, junk=b""):
        if os.environ.get("BRENVIK_COMPARE_TESTER_SIM") == "0":
            self.skipTest("comparison with tester-sim turned off (BRENVIK_COMPARE_TESTER_SIM=0)")
        program = tester_sim()
        if program is None:
            self.skipTest("tester-sim not built (host build in build/ or $BRENVIK_HOST_BUILD)")
        emulated, _ = qb.run_test(image("tester-firmware-qemu.elf"), faults=faults,
                                  reply_delay=self.REPLY_DELAY, junk=junk)
        simulated = self.simulated_run(program, faults, junk)
        self.assertEqual(emulated, simulated)
        return simulated

    def simulated_run(self, program, faults, junk, tries=3):
        """tester-sim's terminal. On the wall clock the board may miss the
        DUT's one announcement when the PC stalls it (qb.AnnouncementMissed):
        that run tells nothing about the bytes, so it is run again."""
        for attempt in range(1, tries + 1):
            try:
                return qb.run_test(None, faults=faults, board=qb.SimBoard(program),
                                   reply_delay=self.REPLY_DELAY, junk=junk)[0]
            except qb.AnnouncementMissed:
                if attempt == tries:
                    raise
                print("\n    tester-sim missed the announcement (PC busy); run %d of %d"
                      % (attempt + 1, tries))

    def test_passing_run(self):
        self.check(None)

    def test_bytes_during_a_transmit(self):
        """Three stray bytes while the tester sends its first GPIO request.
        On tester-sim (and the chip) the first reaches the receive hook,
        whose re-arm the transmit's lock refuses; the second waits in the
        data register and the third overruns. The link task re-arms after
        its transmit, the library reports the overrun, and the echo that
        follows is received: the run passes. QEMU's UART transmits at once
        and holds bytes back while its data register is full, so there the
        same bytes arrive without an overrun; the operator must see the
        same run on both."""
        self.assertEqual(self.check(None, junk=b"\x00\x00\x00"), quenmark8mp_terminal())


def cpu_times():
    """(busy, total) jiffies of all CPUs since boot, from /proc/stat."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    idle = fields[3] + fields[4]  # idle and iowait
    return sum(fields) - idle, sum(fields)


class BootWaitInRealTime(unittest.TestCase):
    """No DUT answers: the firmware counts down 31 boot waits of 1000 ms
    and fails the boot. On a real-clock board that takes 31 s of wall time,
    on the emulated board as on tester-sim (both run at once).

    tester-sim's clock is the wall clock, so its figure is checked. QEMU's
    adaptive instruction counting converges on the wall clock only after a
    few seconds, and as well as the PC gives it CPU time: measured here
    +0.8 % to +3.2 % on a quiet PC, up to +14 % on a busy one. Its figure
    is printed, and checked only against a bound that catches a clock that
    does not follow the wall clock at all (a fixed shift ran 7 to 26 %
    slow)."""

    WAITS_S = 31.0
    TOLERANCE = 0.02
    EMULATED_TOLERANCE = 0.05  # on a quiet PC
    BUSY_LIMIT = 0.25  # share of all CPUs busy during the measurement

    @staticmethod
    def measure(board):
        with board as b:
            b.wait_terminal(b"Waiting for DUT... 30\r\n", 30.0)
            first = time.monotonic()
            b.wait_terminal(b"Boot (timeout)", 60.0)
            return time.monotonic() - first

    def test_31_waits_take_31_seconds(self):
        boards = {"emulated board": qb.EmulatedBoard(image("tester-firmware-qemu.elf"))}
        program = tester_sim()
        if program is not None and os.environ.get("BRENVIK_COMPARE_TESTER_SIM") != "0":
            boards["tester-sim"] = qb.SimBoard(program)
        busy0, total0 = cpu_times()
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(boards)) as pool:
            futures = {name: pool.submit(self.measure, board) for name, board in boards.items()}
            took = {name: future.result() for name, future in futures.items()}
        busy1, total1 = cpu_times()
        busy = (busy1 - busy0) / max(total1 - total0, 1)
        print()
        for name, seconds in sorted(took.items()):
            print("    boot wait on the %s: 31 waits of 1000 ms in %.3f s of wall time (%+.2f %%), "
                  "CPUs %.0f %% busy" % (name, seconds, 100.0 * (seconds / self.WAITS_S - 1.0), 100 * busy))
        for name, seconds in took.items():
            tolerance = self.TOLERANCE
            if name == "emulated board":
                if busy > self.BUSY_LIMIT:
                    print("    the machine is busy: the emulated board's figure is not checked")
                    continue
                tolerance = self.EMULATED_TOLERANCE
            self.assertLess(abs(seconds / self.WAITS_S - 1.0), tolerance, name)


class StuckInput(unittest.TestCase):
    """A tester input held at one level whatever the DUT drives."""

    def check_stuck(self, pin, fault, expected_lines):
        rows = qb.quenmark8mp_rows()
        index = next(i for i, r in enumerate(rows) if r.tester_name == pin)
        row = rows[index]
        terminal, _ = qb.run_test(image("tester-firmware-qemu.elf"), faults={index: fault})
        lines = b"".join(red("GPIO single %d for %s %s %d (should be %d)%s" %
                             (level, row.tester_name, row.dut_name, row.dut_pin,
                              should, FAILED))
                         for level, should in expected_lines)
        self.assertEqual(terminal, quenmark8mp_terminal(lines, gpio_ok=False))

    def test_row_held_high(self):
        # Walking one: wrong (1, should be 0) as soon as another row is
        # singled out; walking zero: wrong when it is singled out itself.
        self.check_stuck("PC1", "stuck-high", [(1, 0), (0, 0)])

    def test_first_row_held_low(self):
        # Row 0 stuck low: the walking-one pass sees it at its own turn, the
        # walking-zero pass at row 1's turn.
        self.check_stuck("PA4", "stuck-low", [(1, 1), (0, 1)])

    def test_port_g_row_held_high(self):
        # Port G sits behind the VddIO2 supply on the board.
        self.check_stuck("PG7", "stuck-high", [(1, 0), (0, 0)])


class UartSetUpFailure(unittest.TestCase):
    """The link UART cannot be set up: the board halts before the kernel
    starts, with interrupts masked and nothing on the terminal."""

    ICSR = 0xE000ED04
    ICSR_PENDSTSET = 1 << 26
    ICSR_VECTACTIVE = 0x1FF
    USART1_CR1 = 0x40013800
    UART4_CR1 = 0x40004C00
    CR1_UE = 1

    def test_halts_masked_and_silent(self):
        elf = image("tester-firmware-qemu-uartfault.elf")
        with qb.EmulatedBoard(elf, clock="virtual") as board:
            deadline = time.monotonic() + 20.0

            def wait_for(what, condition):
                while not condition():
                    self.assertLess(time.monotonic(), deadline, "never saw: " + what)
                    board.pump(0.005)  # meanwhile, collect any terminal byte

            # The terminal UART was set up, then the link UART's set-up
            # failed (it is left disabled) and the board stopped there.
            wait_for("terminal UART enabled", lambda: board.read_word(self.USART1_CR1) & self.CR1_UE)
            # SysTick keeps counting: once it wraps its interrupt is pending,
            # and it stays pending only because interrupts are masked (thread
            # mode, no handler active).
            wait_for("SysTick pending", lambda: board.core_word(self.ICSR) & self.ICSR_PENDSTSET)
            pcs = set()
            for _ in range(5):
                pcs.add(board.pc())
                icsr = board.core_word(self.ICSR)
                self.assertTrue(icsr & self.ICSR_PENDSTSET, hex(icsr))
                self.assertEqual(icsr & self.ICSR_VECTACTIVE, 0, "a handler is active")
                self.assertIn("priv-thread", board.hmp("info registers"))
                board.pump(0.02)
            # A halt loop: the core stays on the same instruction or two.
            self.assertLessEqual(max(pcs) - min(pcs), 4, [hex(pc) for pc in pcs])
            self.assertEqual(board.read_word(self.UART4_CR1) & self.CR1_UE, 0)
            self.assertEqual(bytes(board.terminal), b"")


class CatalogueRows(unittest.TestCase):
    """The scripted DUT's wiring: the rows bench-pins prints from the catalogue."""

    def test_quenmark8mp_rows(self):
        rows = qb.quenmark8mp_rows()
        self.assertEqual(len(rows), 86)
        self.assertEqual(vars(rows[0]), {"row": 0, "tester_port": "A", "tester_bit": 4,
                                         "tester_name": "PA4", "dut_pin": 173, "dut_gpio": 111,
                                         "dut_name": "ENET2-TXD3", "pullup": False})
        self.assertEqual(len({(r.tester_port, r.tester_bit) for r in rows}), 86)
        self.assertTrue(all(r.tester_name == "P%s%d" % (r.tester_port, r.tester_bit) for r in rows))


class FpuContextAcrossSwitches(unittest.TestCase):
    """The kernel port's floating-point context (test image fpuContext.cpp):
    three FPU workers and one integer worker of equal priority, each holding
    its own pattern in the registers across yields, SysTick and a software
    interrupt that uses the FPU and lets a more urgent FPU task run. The
    image counts in RAM; the test reads the record once it says done."""

    FIELDS = ("state", "roundsPlanned", "rounds", "switches", "checks", "failures",
              "preemptions", "tickHolds", "ticks", "firstFailTask", "firstFailCheck",
              "firstFailRegister", "firstFailExpected", "firstFailSeen") + tuple(
                  "failuresByCheck%d" % i for i in range(6))
    RUNNING = 0x52554E21
    DONE = 0x444F4E45
    CHECKS = {1: "yield", 2: "pre-emption (interrupt uses the FPU)", 3: "tick",
              4: "high task's wait", 5: "pre-emption (interrupt without FPU)"}
    MIN_SWITCHES = 10000

    def read_report(self, board, base):
        return {name: board.read_word(base + 4 * i) for i, name in enumerate(self.FIELDS)}

    @staticmethod
    def where(elf, pc):
        out = subprocess.run(["arm-none-eabi-addr2line", "-f", "-C", "-e", elf, "0x%x" % pc],
                             capture_output=True, text=True).stdout.split("\n")[0]
        return "%s (pc 0x%x)" % (out or "?", pc)

    def register_name(self, number):
        if number < 32:
            return "s%d" % number
        names = {32: "FPSCR", 48: "CONTROL.FPCA", 99: "(no switch/event)"}
        if 40 <= number < 48:
            return "r%d" % (number - 36)
        return names.get(number, str(number))

    def test_registers_survive_every_switch(self):
        elf = image("tester-firmware-qemu-fpucontext.elf")
        base = symbol_address(elf, "fpuContextReport")
        with qb.EmulatedBoard(elf, clock="virtual") as board:
            deadline = time.monotonic() + 20.0
            report = self.read_report(board, base)
            while report["state"] != self.DONE:
                if time.monotonic() > deadline:
                    self.fail("image never finished, stopped in %s: %r" % (
                        self.where(elf, board.pc()), report))
                board.pump(0.01)  # the board's terminal stays quiet; wait between reads
                report = self.read_report(board, base)
        print("\n    FPU context: %(rounds)d rounds, %(switches)d switches, %(checks)d register "
              "sets checked, %(preemptions)d pre-emptions, %(tickHolds)d tick holds, "
              "%(ticks)d ms, %(failures)d failures" % report)
        if report["failures"]:
            by_check = ", ".join("%s %d" % (name, report["failuresByCheck%d" % i])
                                 for i, name in sorted(self.CHECKS.items()))
            self.fail("%d failed checks (%s); first: task %d, %s, %s expected 0x%08x, saw 0x%08x" % (
                report["failures"], by_check, report["firstFailTask"],
                self.CHECKS.get(report["firstFailCheck"], report["firstFailCheck"]),
                self.register_name(report["firstFailRegister"]),
                report["firstFailExpected"], report["firstFailSeen"]))
        self.assertEqual(report["rounds"], report["roundsPlanned"])
        self.assertGreaterEqual(report["roundsPlanned"], 4000)
        # Per worker round: a yield to the next equal, and two pre-emptions
        # there and back (the high task woke twice per round).
        self.assertGreaterEqual(report["switches"], max(5 * report["rounds"], self.MIN_SWITCHES))
        self.assertEqual(report["preemptions"], 2 * report["rounds"])
        self.assertGreater(report["tickHolds"], 0)


def main():
    global BUILD_DIR
    if len(sys.argv) < 2:
        print("usage: test_emulated_board.py BUILD_DIR [unittest args]", file=sys.stderr)
        return 2
    BUILD_DIR = os.path.abspath(sys.argv[1])
    if not shutil.which("qemu-system-arm"):
        print("qemu-system-arm missing", file=sys.stderr)
        return 1
    loader = unittest.defaultTestLoader
    this = sys.modules[__name__]
    suite = (loader.loadTestsFromNames(sys.argv[2:], this) if sys.argv[2:]
             else loader.loadTestsFromModule(this))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    failed = len(result.failures) + len(result.errors)
    print("qemu: %d passed, %d failed, %d skipped" %
          (result.testsRun - failed - len(result.skipped), failed, len(result.skipped)))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
