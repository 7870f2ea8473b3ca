#!/usr/bin/python3
"""End-to-end runs of the virtual bench (python3 -m bench), one case at a time.

Each case runs the bench command as an operator would, then reads what it
left behind: its exit status, the terminal's bytes (terminal.log) and the
run record (run.json). A passing case must show the operator's lines of a
passing run byte for byte, colour prefixes included; a DUT fault must fail
the step it belongs to, and only that step, with exactly the lines the
tester prints for it, and never end in "DUT tests OK".

    test_bench.py --case NAME --tester-sim P --agent P --preload P --pins-tool P --proto-dut P
                  [--board emulated --image ELF]   the firmware image on QEMU's board
    test_bench.py --campaign N ...     noisy-link runs, each with a DUT fault
    test_bench.py --timing-runs N ...  the good case N times: its timing figures and medians
    test_bench.py --own-failures ...   failures of the bench itself: status 3
    test_bench.py --list-cases

Exit status 0 passed, 1 failed, 77 skipped (not root).
"""

import argparse
import concurrent.futures
import glob
import json
import os
import pty
import select
import subprocess
import sys
import resource
import signal
import statistics
import tempfile
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SKIP = 77

CLEAR = b"\x1bc\x1b[0m"
N, G, R = b"\x1b[0m", b"\x1b[32m", b"\x1b[31m"
FAILED = " <========== FAILED"
# The memory check leaves 10^9 bytes free: this figure makes it test 10 MB.
SMALL_MEMORY = ["--avphys-bytes", "1010000000"]
PLAIN = ["--model", "12"] + SMALL_MEMORY

STEP_NAMES = {2: "Serial ping test", 3: "Gpio test", 4: "WLAN test", 5: "Bluetooth test", 6: "USB test",
              7: "SDRAM test", 8: "PCIe test", 9: "ETH test", 10: "Finishing tests"}
# Every model's name and step list, from bench-pins (main loads it).
CATALOGUE = {}
USB_OK = [(G, "USB port 1 test OK"), (G, "USB port 2 test OK")]


def red(text):
    return (R, text + FAILED)


def corrupted(name):
    return [red(f"{name} (corrupted message)")]


# What a step prints between its start line and its result line when it
# passes.
OK_LINES = {6: USB_OK}


class Case:
    """args: the bench's options; model: its number; failing: {step code: the
    lines the step prints before its failed result line}. A case with no
    failing steps must pass."""

    def __init__(self, args, model, failing=None, link_fault=False, timing=False, diagnosis=None,
                 both_boards=False):
        self.args = args
        self.model = model
        self.failing = failing or {}
        self.link_fault = link_fault
        # Run on tester-sim and, when its image is built, on the emulated
        # board too; both must show the same lines.
        self.both_boards = both_boards
        self.timing = timing
        # The station's GPIO diagnosis: [(kind, [tester pins])].
        self.diagnosis = diagnosis or []


def gpio(*lines):
    return {3: [red(text) for text in lines]}


CASES = {
    "good": Case([], 13, timing=True),
    "plain": Case(["--scenario", "plain"] + SMALL_MEMORY, 12),
    "ap-strong": Case(["--scenario", "ap-strong"] + SMALL_MEMORY, 13),
    # An open wire reads 0 (no pull-up): wrong when its own line is high in
    # the walking one, and from row 1 on in the walking zero.
    "wire-open": Case(["--scenario", "wire-open"] + PLAIN, 12, gpio(
        "GPIO single 1 for PA4 ENET2-TXD3 173 (should be 1)",
        "GPIO single 0 for PA4 ENET2-TXD3 173 (should be 1)"), diagnosis=[("stuck-low", ["PA4"])]),
    "wire-stuck-high": Case(["--scenario", "wire-stuck-high"] + PLAIN, 12, gpio(
        "GPIO single 1 for PA11 SPI2-MOSI 46 (should be 0)",
        "GPIO single 0 for PA11 SPI2-MOSI 46 (should be 0)"), diagnosis=[("stuck-high", ["PA11"])]),
    "wire-stuck-low": Case(["--scenario", "wire-stuck-low"] + PLAIN, 12, gpio(
        "GPIO single 1 for PG15 SAI3-TXC 25 (should be 1)",
        "GPIO single 0 for PG15 SAI3-TXC 25 (should be 1)"), diagnosis=[("stuck-low", ["PG15"])]),
    # Two shorted lines read as their wired AND: each is low when singled
    # out high, and its partner reads low when it is singled out low.
    "wire-short": Case(["--scenario", "wire-short"] + PLAIN, 12, gpio(
        "GPIO single 1 for PB2 ENET1-INT 193 (should be 1)",
        "GPIO single 1 for PC1 ENET2-TXD0 167 (should be 1)",
        "GPIO single 0 for PC1 ENET2-TXD0 167 (should be 1)",
        "GPIO single 0 for PB2 ENET1-INT 193 (should be 1)"), diagnosis=[("short", ["PB2", "PC1"])]),
    "wires-swapped": Case(["--scenario", "wires-swapped"] + PLAIN, 12, gpio(
        "GPIO single 1 for PC11 UART2-TXD 32 (should be 1)",
        "GPIO single 1 for PC12 UART2-RXD 30 (should be 0)",
        "GPIO single 0 for PC11 UART2-TXD 32 (should be 0)",
        "GPIO single 0 for PC12 UART2-RXD 30 (should be 1)"), diagnosis=[("swapped", ["PC11", "PC12"])]),
    # Two independent faults come out as two.
    "two-wires": Case(["--wire", "PA4:open", "--wire", "PC11:swap:PC12"] + PLAIN, 12, gpio(
        "GPIO single 1 for PA4 ENET2-TXD3 173 (should be 1)",
        "GPIO single 1 for PC11 UART2-TXD 32 (should be 1)",
        "GPIO single 1 for PC12 UART2-RXD 30 (should be 0)",
        "GPIO single 0 for PA4 ENET2-TXD3 173 (should be 1)",
        "GPIO single 0 for PC11 UART2-TXD 32 (should be 0)",
        "GPIO single 0 for PC12 UART2-RXD 30 (should be 1)"),
        diagnosis=[("stuck-low", ["PA4"]), ("swapped", ["PC11", "PC12"])]),
    "ap-weak": Case(["--scenario", "ap-weak"] + SMALL_MEMORY, 13, {4: []}),
    "ap-missing": Case(["--scenario", "ap-missing"] + SMALL_MEMORY, 13, {4: []}),
    "bt-fail": Case(["--scenario", "bt-fail"] + SMALL_MEMORY, 13, {5: []}),
    "usb1-absent": Case(["--scenario", "usb1-absent"] + PLAIN, 12,
                        {6: [red("USB port 1 test"), (G, "USB port 2 test OK")]}),
    "usb2-nomarker": Case(["--scenario", "usb2-nomarker"] + PLAIN, 12,
                          {6: [(G, "USB port 1 test OK"), red("USB port 2 test")]}),
    "nvme-absent": Case(["--scenario", "nvme-absent"] + PLAIN, 12, {8: []}),
    "nvme-nomarker": Case(["--scenario", "nvme-nomarker"] + PLAIN, 12, {8: []}),
    # The agent dies with the SDRAM request on the line: that step and every
    # later one wait out their time-outs.
    "agent-dies": Case(["--scenario", "agent-dies"] + PLAIN, 12, {
        7: corrupted("SDRAM test"), 8: corrupted("PCIe test"), 10: corrupted("Finishing test")}),
    "link-cut": Case(["--scenario", "link-cut"] + PLAIN, 12, {
        8: corrupted("PCIe test"), 10: corrupted("Finishing test")}),
    # A reply at the time-out's boundary (SDRAM: 10000 ms). Late, it fails
    # the step; it then reaches the tester during the next step, which takes
    # it for its own reply and fails as well, and so on to the end.
    "reply-late-sdram": Case(["--reply-delay", "sdram:10500"] + PLAIN, 12, {
        7: corrupted("SDRAM test"), 8: corrupted("PCIe test"), 10: corrupted("Finishing test")},
        both_boards=True),
    "reply-in-time-sdram": Case(["--reply-delay", "sdram:9500"] + PLAIN, 12, both_boards=True),
    "link-noise": Case(["--scenario", "link-noise", "--seed", "7"] + PLAIN, 12, link_fault=True),
    "link-loss": Case(["--scenario", "link-loss", "--seed", "7"] + PLAIN, 12, link_fault=True),
    # proto-dut, the stand-in for the models the agent does not serve. An
    # open wire on a pulled-up row reads high: wrong wherever it should be
    # low, first while row 0 is singled out high, then when it is singled
    # out itself in the walking zero.
    "toravel-pullup-open": Case(["--model", "4", "--wire", "PD9:open"], 4, gpio(
        "GPIO single 1 for PD9 QSPI-CS0 45101 (should be 0)",
        "GPIO single 0 for PD9 QSPI-CS0 45101 (should be 0)"), diagnosis=[("stuck-high", ["PD9"])]),
    # ETH before USB on this model: the failure lands in the right place.
    "toravel-wlan-eth-fail": Case(["--model", "5", "--eth", "fail"], 5, {9: []}),
    # A ping echo of two bytes fails the ping, which prints nothing of its own.
    "reply-ping-long": Case(["--model", "0", "--reply", "ping:0200"], 0, {2: []}),
}
# A good run of every model that proto-dut serves.
CASES.update({f"model-{n}": Case(["--model", str(n)], n) for n in range(12)})

TIMING_TARGET = 1.2
# The wall time is judged against the floor only when the rest of the
# machine stayed quiet during the run (CTest runs the timing case alone, but
# other work may share the machine): on average less than this many cores
# busy with anything but the run itself. Otherwise the figure is reported.
QUIET_CORES = 1.0

# The campaign's DUT faults, taken in turn: each fails a step whose reply
# the noise could turn into a pass.
CAMPAIGN_FAULTS = [
    ["--usb1", "absent"], ["--usb2", "nomarker"], ["--nvme", "absent"], ["--nvme", "nomarker"],
    ["--wire", "PA4:open"], ["--wire", "PD3:stuck-high"], ["--usb2", "absent"],
    ["--wire", "PC11:swap:PC12"],
]
CAMPAIGN_NOISE = "0.003"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def _busy_seconds():
    """CPU seconds the whole machine has spent busy since boot."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    idle = fields[3] + fields[4]  # idle, iowait
    return (sum(fields[:8]) - idle) / os.sysconf("SC_CLK_TCK")


def _own_seconds():
    """CPU seconds of this process and its waited-for descendants."""
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


class OtherLoad:
    """The cores that work other than this test kept busy, on average,
    between start() and cores()."""

    def start(self):
        self.t0, self.busy0, self.own0 = time.monotonic(), _busy_seconds(), _own_seconds()
        return self

    def cores(self):
        wall = time.monotonic() - self.t0
        others = (_busy_seconds() - self.busy0) - (_own_seconds() - self.own0)
        return max(others, 0.0) / wall if wall > 0 else 0.0


def run_bench(programs, args, report):
    cmd = ["/usr/bin/python3", "-m", "bench", "--quiet", "--report", report] + programs + args
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          env=dict(os.environ, PYTHONPATH=REPO))
    return (proc, *read_records(report))


def read_records(report):
    """A run's record (run.json, {} when absent) and its terminal's bytes."""
    run, term = {}, b""
    try:
        with open(os.path.join(report, "run.json")) as f:
            run = json.load(f)
    except (OSError, ValueError):
        pass
    try:
        with open(os.path.join(report, "terminal.log"), "rb") as f:
            term = f.read()
    except OSError:
        pass
    return run, term


def terminal_lines(term):
    check(term.endswith(b"\r\n"), f"the terminal does not end with a whole line: {term[-80:]!r}")
    return term[:-2].split(b"\r\n")


def line(color, text):
    return color + text.encode()


def boot_lines(lines, model):
    """Checks the boot screens and identification; returns the lines after
    the model's name."""
    count = 30
    at = 0
    while at + 1 < len(lines) and lines[at] == CLEAR + line(N, "Brenvik Tester v1.0"):
        check(lines[at + 1] == line(N, f"Waiting for DUT... {count}"),
              f"boot screen {30 - count}: {lines[at + 1]!r}")
        at += 2
        count -= 1
    check(at > 0, f"no boot screen: {lines[:2]!r}")
    check(lines[at:at + 2] == [line(G, "Boot OK"), line(N, CATALOGUE[model].name)],
          f"identification: {lines[at:at + 2]!r}")
    return lines[at + 2:]


def expected_steps(case):
    want = []
    for code in CATALOGUE[case.model].steps[1:]:
        name = STEP_NAMES[code]
        want.append(line(N, f"Starting {name} ..."))
        if code in case.failing:
            want += [line(c, t) for c, t in case.failing[code]]
            want.append(line(R, name + FAILED))
        else:
            want += [line(c, t) for c, t in OK_LINES.get(code, [])]
            want.append(line(G, f"{name} OK"))
    return want


def check_case(name, case, programs, report):
    load = OtherLoad().start()
    proc, run, term = run_bench(programs, case.args, report)
    other_cores = load.cores()
    tail = proc.stdout[-3000:]
    check(proc.returncode in (0, 1), f"the bench did not run (status {proc.returncode}):\n{tail}")
    check(b"DUT tests OK" not in term or not (case.failing or case.link_fault),
          f"an injected fault yielded DUT tests OK:\n{tail}")
    lines = terminal_lines(term)
    after_boot = boot_lines(lines, case.model)
    passing = not case.failing and not case.link_fault
    verdict = line(G, "DUT tests OK") if passing else line(R, "DUT tests" + FAILED)
    check(after_boot[-1:] == [verdict], f"verdict: {after_boot[-1:]!r}")
    check(proc.returncode == (0 if passing else 1), f"exit status {proc.returncode} for verdict {verdict!r}")
    if case.link_fault:
        damage = sum(c.get("noise", 0) + c.get("lost", 0) for c in run["link"].values())
        check(damage > 0, f"no byte was damaged: {run['link']}")
        print(f"{name}: {damage} bytes damaged or lost, verdict failed")
        return after_boot
    got = after_boot[:-1]
    want = expected_steps(case)
    if got != want:
        diff = [f"  line {i}: got {g!r}, want {w!r}" for i, (g, w) in enumerate(zip(got, want)) if g != w]
        raise Failure(f"step lines differ ({len(got)} got, {len(want)} wanted):\n" + "\n".join(diff[:10]))
    # The records agree with the terminal: one record per step, each with
    # its result.
    results = {s["name"]: s["result"] for s in run["steps"]}
    for code in CATALOGUE[case.model].steps[1:]:
        step = STEP_NAMES[code]
        check(results.get(step) == ("failed" if code in case.failing else "ok"),
              f"record of {step}: {results.get(step)}")
    check(results.get("Boot") == "ok", f"record of Boot: {results.get('Boot')}")
    # The station read the same verdict and named the wiring faults.
    check(run["station_verdict"] == ("ok" if passing else "failed"), f"station verdict {run['station_verdict']}")
    faults = [(f["kind"], [r["tester_pin"] for r in f["rows"]]) for f in run["diagnosis"]]
    check(faults == case.diagnosis, f"diagnosis {faults}, want {case.diagnosis}")
    with open(os.path.join(report, "junit.xml")) as f:
        junit = f.read()
    check(f'failures="{len(case.failing)}"' in junit, f"junit failures: {junit[:300]}")
    if case.timing:
        t = run["timing"]
        print(f"{name}: wall {t['wall_s']:.3f} s, floor {t['floor_s']:.3f} s "
              f"(boot wait {t['boot_wait_s']:.3f} s + {t['link_bytes']} bytes line time "
              f"{t['line_time_s']:.3f} s + agent {t['agent_time_s']:.3f} s), ratio {t['ratio']:.3f}")
        if other_cores < QUIET_CORES:
            check(t["ratio"] <= TIMING_TARGET, f"wall time {t['ratio']:.3f} x the floor, over {TIMING_TARGET}")
        else:
            print(f"{name}: other work kept {other_cores:.1f} cores busy during the run: the ratio is "
                  f"reported, not judged against {TIMING_TARGET}")
    print(f"{name}: {len(lines)} terminal lines as expected, exit status {proc.returncode}")
    return after_boot


def emulated_image():
    """The image for QEMU's board, if it has been built."""
    path = os.environ.get("BRENVIK_QEMU_IMAGE") or os.path.join(
        REPO, "build-stm32l4", "tester-firmware", "Core", "tester-firmware-qemu.elf")
    return path if os.path.isfile(path) else None


def check_boards(name, case, programs, report):
    """The case on the board the options name; for a case of both boards
    run on tester-sim, then on the emulated board as well, with the same
    lines after the boot screens (whose count depends on the board's
    start-up). The boards run one after the other, so that neither is the
    other's load. QEMU's clock follows the wall clock only while the PC gives
    it time: when other work kept the PC busy during the emulated board's
    run, a failure there is reported, not judged."""
    if not case.both_boards or "--board" in programs:
        check_case(name, case, programs, report)
        return
    lines = {"tester-sim": check_case(f"{name} on tester-sim", case, programs,
                                      _board_report(report, "tester-sim"))}
    image = emulated_image()
    if image is None:
        print(f"{name}: emulated board skipped (no image; scripts/checks.d/stm32l4.sh builds it)")
        return
    load = OtherLoad().start()
    try:
        lines["emulated"] = check_case(f"{name} on the emulated board", case,
                                       programs + ["--board", "emulated", "--image", image],
                                       _board_report(report, "emulated"))
    except Failure as e:
        other_cores = load.cores()
        if other_cores < QUIET_CORES:
            raise
        print(f"{name}: on the emulated board, with other work keeping {other_cores:.1f} cores busy, "
              f"reported and not judged: {e}")
        return
    check(lines["tester-sim"] == lines["emulated"],
          f"the boards differ:\n  tester-sim {lines['tester-sim']!r}\n  emulated {lines['emulated']!r}")
    print(f"{name}: the same lines on both boards")


def _board_report(report, board):
    path = os.path.join(report, board)
    os.makedirs(path)
    return path


# Failures of the bench itself, each (what, bench-pins program or None for
# the real one, options): exit status 3 and one line "bench: ..." on
# standard error, never the DUT's failed verdict. A failure that the bench
# did not foresee leaves its traceback in the run's bench.log.
OWN_FAILURES = [
    ("bench-pins prints a line of the wrong shape", "#!/bin/sh\necho 'model twelve Quenmark-8MP 2'\n", []),
    ("bench-pins fails", "#!/bin/sh\nexit 4\n", []),
    ("the report folder is a file", None, ["--report", "{file}"]),
]


def own_failures(programs):
    ok = True
    for what, pins_tool, options in OWN_FAILURES:
        with tempfile.TemporaryDirectory(prefix="bench-own.") as root:
            report = os.path.join(root, "report")
            plain_file = os.path.join(root, "file")
            open(plain_file, "w").close()
            args = list(programs)
            if pins_tool is not None:
                tool = os.path.join(root, "bench-pins")
                with open(tool, "w") as f:
                    f.write(pins_tool)
                os.chmod(tool, 0o755)
                args += ["--pins-tool", tool]
            args += [o.format(file=plain_file) for o in options] or ["--report", report]
            proc = subprocess.run(["/usr/bin/python3", "-m", "bench", "--quiet"] + args,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=dict(os.environ, PYTHONPATH=REPO))
            lines = proc.stderr.splitlines()
            log = None
            if lines and "(traceback in " in lines[0]:
                log = lines[0].rsplit("(traceback in ", 1)[1].rstrip(")")
            try:
                check(proc.returncode == 3, f"exit status {proc.returncode}, not 3")
                check(len(lines) == 1 and lines[0].startswith("bench: "),
                      f"not one line 'bench: ...' on standard error: {proc.stderr[-2000:]!r}")
                if log is not None:
                    with open(log) as f:
                        check("Traceback" in f.read(), f"no traceback in {log}")
                print(f"{what}: exit status 3, {lines[0]}")
            except Failure as e:
                print(f"FAIL {what}: {e}")
                ok = False
            finally:
                if log is not None and not log.startswith(root):
                    os.unlink(log)
    return ok


def wait_for_text(path, text, deadline):
    """True once path holds text; the file grows while the bench runs."""
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as f:
                if text in f.read():
                    return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


def _processes():
    """{pid: (parent pid, start time)} of every process now."""
    found = {}
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        found[int(stat.split("/")[2])] = (int(fields[1]), fields[19])
    return found


def descendants(pid):
    """[(pid, start time)] of every process below pid now."""
    procs = _processes()
    family, todo = [], [pid]
    while todo:
        parent = todo.pop()
        for child, (ppid, start) in procs.items():
            if ppid == parent:
                family.append((child, start))
                todo.append(child)
    return family


def killed_bench(programs, args, report):
    """Kills the bench with SIGKILL in the GPIO step and returns its pid once
    every program it had started has gone; Failure when one is left after
    10 s (a kill -9 cannot be cleaned up after: they must die with it)."""
    proc = subprocess.Popen(["/usr/bin/python3", "-m", "bench", "--quiet", "--report", report] + programs + args,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ, PYTHONPATH=REPO))
    try:
        check(wait_for_text(os.path.join(report, "terminal.log"), b"Starting Gpio test", time.monotonic() + 90),
              "the run did not reach the GPIO step")
        family = descendants(proc.pid)
        check(family, "the bench had started no programs")
        proc.kill()
        proc.wait()
        deadline = time.monotonic() + 10
        while True:
            procs = _processes()
            left = [pid for pid, start in family if pid in procs and procs[pid][1] == start]
            if not left or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        commands = []
        for pid in left:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    commands.append(f"{pid}: " + f.read().replace(b"\0", b" ").decode(errors="replace")[:100])
            except OSError:
                pass
            os.kill(pid, signal.SIGKILL)
        check(not left, "still running after kill -9 of the bench: " + "; ".join(commands))
        print(f"kill -9 in the GPIO step: the {len(family)} programs of the bench went with it")
        return proc.pid
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def sandbox_leftovers(pid):
    """What a sandbox DUT of bench process pid has left: directories,
    network namespaces, loop devices."""
    found = [f"directory {d}" for d in glob.glob(os.path.join(tempfile.gettempdir(), f"simdut.{pid}.*"))]
    names = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE, text=True).stdout.split()
    found += [f"namespace {n}" for n in names if n.startswith(f"simdut{pid}n")]
    loops = subprocess.run(["losetup", "-a"], stdout=subprocess.PIPE, text=True).stdout
    found += [f"loop device {d}" for d in loops.splitlines() if f"simdut.{pid}." in d]
    return found


def killed(programs):
    """kill -9 of a sandbox bench: its programs die with it, and what only
    a live process could remove (namespace, loop devices, directory) goes
    with the next simulated DUT's start."""
    from bench.simdut import simdut
    with tempfile.TemporaryDirectory(prefix="bench-killed.") as root:
        pid = killed_bench(programs, [], os.path.join(root, "report"))
        check(sandbox_leftovers(pid), "a killed bench left nothing to reap: the check cannot tell")
        simdut.reap_stale()
        left = sandbox_leftovers(pid)
        check(not left, "left after the next start's reaping: " + "; ".join(left))
    print("the killed bench's namespace, loop devices and directory went with the next start")


def campaign_run(programs, seed, fault, root):
    report = os.path.join(root, f"seed{seed}")
    args = PLAIN + fault + ["--noise", CAMPAIGN_NOISE, "--seed", str(seed)]
    proc, run, term = run_bench(programs, args, report)
    return seed, fault, proc, run, report


def what_happened(report):
    """The noise events of a run, for the record of a false pass."""
    try:
        with open(os.path.join(report, "link.log")) as f:
            return [line.strip() for line in f if " noise " in line or " lost " in line]
    except OSError:
        return []


def campaign(programs, runs, jobs):
    false_passes = []
    broken = []
    with tempfile.TemporaryDirectory(prefix="bench-campaign.") as root:
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            futures = [pool.submit(campaign_run, programs, seed, CAMPAIGN_FAULTS[seed % len(CAMPAIGN_FAULTS)], root)
                       for seed in range(1, runs + 1)]
            for future in futures:
                seed, fault, proc, run, report = future.result()
                verdict = run.get("verdict")
                damaged = sum(c.get("noise", 0) for c in run.get("link", {}).values())
                print(f"seed {seed:3d}: fault {' '.join(fault):24s} {damaged:3d} bytes damaged, "
                      f"verdict {verdict}, exit status {proc.returncode}")
                if proc.returncode not in (0, 1):
                    broken.append((seed, proc.stdout[-2000:]))
                elif verdict == "ok":
                    false_passes.append((seed, fault, what_happened(report)))
    print(f"noisy-link campaign: {runs} runs at noise {CAMPAIGN_NOISE}, each with a DUT fault: "
          f"{len(false_passes)} false passes")
    for seed, fault, events in false_passes:
        print(f"false pass: seed {seed}, fault {' '.join(fault)}; link events:")
        for event in events:
            print(f"    {event}")
    for seed, tail in broken:
        print(f"seed {seed}: the bench did not run:\n{tail}")
    return not broken


PROGRAM_OPTIONS = ("tester-sim", "agent", "preload", "pins-tool", "proto-dut", "station-program", "board", "image")


def timing_runs(programs, runs):
    """The good case's figures over several runs, one after the other: each
    run's ratio to its floor and its GPIO step's ratio to the step's floor,
    and the medians. Reported, not judged: a loaded machine stretches them."""
    ratios, gpio_ratios = [], []
    for n in range(runs):
        with tempfile.TemporaryDirectory(prefix="bench-timing.") as report:
            proc, run, _ = run_bench(programs, CASES["good"].args, report)
        t = run.get("timing", {})
        if proc.returncode != 0 or t.get("ratio") is None or t.get("gpio_ratio") is None:
            print(f"timing run {n + 1}: no good run (status {proc.returncode})\n{proc.stdout[-2000:]}")
            return False
        ratios.append(t["ratio"])
        gpio_ratios.append(t["gpio_ratio"])
        print(f"timing run {n + 1}: wall {t['wall_s']:.3f} s, floor {t['floor_s']:.3f} s, ratio {t['ratio']:.3f}; "
              f"GPIO step {t['gpio_wall_s']:.3f} s, floor {t['gpio_floor_s']:.3f} s (line "
              f"{t['gpio_line_time_s']:.3f} s + agent {t['gpio_agent_time_s']:.3f} s), ratio {t['gpio_ratio']:.3f}")
    print(f"timing: median of {runs} good runs: ratio {statistics.median(ratios):.3f} to the floor, GPIO step "
          f"{statistics.median(gpio_ratios):.3f} to its wire-plus-agent floor (target 1.05 each)")
    return True


def scanned(proc, scanner, code):
    """Scans `code` on the pty `scanner` (its master) and waits until the
    station says it took it as the next run's serial number."""
    os.write(scanner, code.encode() + b"\r\n")
    want = f": {code}: serial number {code} for the next run"
    deadline = time.monotonic() + 30
    seen = ""
    while want not in seen:
        left = deadline - time.monotonic()
        check(left > 0 and proc.poll() is None, f"the station did not take the scanned {code}: {seen!r}")
        if select.select([proc.stderr], [], [], left)[0]:
            seen += os.read(proc.stderr.fileno(), 4096).decode(errors="replace")


def live_station(programs):
    """station --terminal on a FIFO that a running bench copies its terminal
    to (--terminal-copy), and a barcode scanner on a pty: the run is
    recorded once its verdict is printed, with the verdict and the wiring
    fault the bench's own records show and the serial number scanned
    before it."""
    station = programs[programs.index("--station-program") + 1]
    with tempfile.TemporaryDirectory(prefix="bench-station.") as tmp:
        fifo = os.path.join(tmp, "terminal")
        os.mkfifo(fifo)
        db = "sqlite:" + os.path.join(tmp, "live.db")
        scanner, scanner_tty = pty.openpty()
        tty.setraw(scanner)
        proc = subprocess.Popen([station, "--terminal", fifo, "--db", db, "--station-id", "live",
                                 "--scanner", os.ttyname(scanner_tty)], stderr=subprocess.PIPE, text=True)
        try:
            scanned(proc, scanner, "QM-BENCH-0042")
            report = os.path.join(tmp, "report")
            bench, run, _ = run_bench(programs, CASES["wire-short"].args + ["--terminal-copy", fifo], report)
            check(bench.returncode == 1, f"bench status {bench.returncode}:\n{bench.stdout[-2000:]}")
            with open(os.path.join(report, "steps.json")) as f:
                last_line_at = json.load(f)[-1]["end"]
            deadline = time.monotonic() + 10
            records = []
            while not records and time.monotonic() < deadline:
                out = subprocess.run([station, "--export", "--db", db], capture_output=True, text=True)
                records = [json.loads(line) for line in out.stdout.splitlines()]
                time.sleep(0.05)
            check(len(records) == 1, f"{len(records)} records from the live station")
            record = records[0]
            check(record["verdict"] == "failed" and record["station"] == "live", record)
            check(record["serial_number"] == "QM-BENCH-0042", f"serial number {record['serial_number']}")
            faults = [(f["kind"], [r["tester_pin"] for r in f["rows"]]) for f in record["diagnosis"]]
            check(faults == [("short", ["PB2", "PC1"])], f"diagnosis {faults}")
            # Recorded at the verdict: it ends just after the last step's line.
            check(record["ended"] >= last_line_at[:23], f"record ended {record['ended']}, last line {last_line_at}")
            print(f"live station: run recorded at {record['ended']}, its last step line at {last_line_at}")
        finally:
            proc.terminate()
            proc.communicate(timeout=30)
            os.close(scanner)
            os.close(scanner_tty)
    check(proc.returncode == 0, f"station status {proc.returncode}")
    return True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--case")
    p.add_argument("--campaign", type=int, metavar="RUNS")
    p.add_argument("--timing-runs", type=int, metavar="RUNS")
    p.add_argument("--live-station", action="store_true")
    p.add_argument("--jobs", type=int, default=max(2, min(6, (os.cpu_count() or 2))))
    p.add_argument("--list-cases", action="store_true")
    p.add_argument("--own-failures", action="store_true")
    p.add_argument("--killed", action="store_true")
    for name in PROGRAM_OPTIONS:
        p.add_argument(f"--{name}")
    args = p.parse_args()
    if args.list_cases:
        print(";".join(CASES))
        return 0
    if os.geteuid() != 0:
        print("skipped: the virtual bench needs root (bubblewrap with all capabilities, network "
              "namespaces and loop devices)")
        return SKIP
    programs = []
    for name in PROGRAM_OPTIONS:
        value = getattr(args, name.replace("-", "_"))
        if value:
            programs += [f"--{name}", value]
    if args.own_failures:
        return 0 if own_failures(programs) else 1
    if args.killed:
        try:
            killed(programs)
            return 0
        except Failure as e:
            print(f"FAIL: {e}")
            return 1
    if args.campaign:
        return 0 if campaign(programs, args.campaign, args.jobs) else 1
    if args.timing_runs:
        return 0 if timing_runs(programs, args.timing_runs) else 1
    if args.live_station:
        try:
            return 0 if live_station(programs) else 1
        except Failure as e:
            print(f"FAILED: {e}")
            return 1
    if args.case not in CASES:
        p.error(f"no case {args.case!r}")
    from bench import harness  # the package is on the module path under CTest
    tool = args.pins_tool or os.path.join(REPO, "build", "bench", "bench-pins")
    CATALOGUE.update(harness.load_table(tool).models)
    with tempfile.TemporaryDirectory(prefix=f"bench-{args.case}.") as report:
        try:
            check_boards(args.case, CASES[args.case], programs, report)
        except Failure as e:
            print(f"FAIL {args.case}: {e}")
            print(f"records: {sorted(os.listdir(report))}")
            try:
                with open(os.path.join(report, "terminal.log"), "rb") as f:
                    print(f.read().decode(errors="replace").replace("\x1b", "^["))
            except OSError:
                pass
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
