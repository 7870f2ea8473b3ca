"""The virtual bench: one whole test of a simulated DUT of any catalogue
model on one PC.

tester-sim (the tester firmware on the simulated board, real clock) and the
DUT program are joined by a link paced at 9600 baud (relay.py) and by a
wiring harness (harness.py). The two Quenmark-8MP models run the unchanged
dut-agent inside the simulated DUT (bench/simdut); every other model runs
proto-dut, the stand-in DUT program that speaks the same protocol, drives
the model's lines through the same harness and answers each check from the
scenario (bench/protodut). The harness is the wiring file made from the
model's pin table with the scenario's wire faults, and the pin-header file
that tester-sim reads. The operator's terminal is shown live and kept; the
verdict is the exit status:

    0  the terminal showed "DUT tests OK"
    1  the terminal showed "DUT tests <========== FAILED"
    3  the bench could not run (not root, missing build, set-up failure,
       no verdict within the time-out, or any failure of the bench itself:
       one line "bench: <reason>" on standard error, the traceback in the
       run's bench.log)

The run's records go to --report DIR: terminal.log (the terminal's bytes),
steps.json (one record per step), junit.xml (the station's JUnit of the
run, one testcase per step), run.json (verdict, timing, link figures,
scenario, the GPIO diagnosis), station.db (the station's record of the
run), agent.out, link.log, wiring.txt, tester-sim.err and, when the bench
itself failed, bench.log.
The steps and the diagnosis are the station's reading of terminal.log
(bench/records.py); --station URL records the run in that station database
too.

Timing. The floor of a run is what no bench could take less than, measured
in the run itself: the tester's wait from its start until the DUT's boot
announcement begins (the count-down; it holds the DUT's set-up and the
agent's start-up), plus the line time of every byte carried on the link
from then on at 9600 baud 8N1 (both directions, one after the other, as the
tester waits for each reply before its next request), plus the agent's time
on each command (from the last byte of a request delivered to the first
byte of its reply). The run's wall time runs from tester-sim's start to the
verdict line.
"""

import argparse
import contextlib
import json
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from bench import backends, children, dut, frame, harness, pinheader, records, relay, scenario, terminal
from bench.scenario import AGENT_MODELS, MEDIA_STATES, TEST_SSID, WLAN_MODEL

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_BENCH = 3

MODELS = range(14)

FRAME_OVERHEAD = len(frame.START) + len(frame.END)

# Named scenarios: each is a list of the options below. Options given on
# the command line come after a scenario's and so win over them.
SCENARIOS = {
    "good": ([], "a good Quenmark-8MP-WLAN: AP at 90, good USB, NVMe and Bluetooth"),
    "plain": (["--model", "12"], "a good Quenmark-8MP (no mlan0: the plain model 12)"),
    "wire-open": (["--wire", "PA4:open"], "the wire of row PA4 is open"),
    "wire-stuck-high": (["--wire", "PA11:stuck-high"], "the wire of row PA11 is stuck high"),
    "wire-stuck-low": (["--wire", "PG15:stuck-low"], "the wire of row PG15 is stuck low"),
    "wire-short": (["--wire", "PB2:short:PC1"], "the wires of rows PB2 and PC1 are shorted"),
    "wires-swapped": (["--wire", "PC11:swap:PC12"], "the wires of rows PC11 and PC12 are swapped"),
    "ap-weak": (["--ap", "85"], "the test AP is seen at strength 85 (one below the pass mark)"),
    "ap-strong": (["--ap", "86"], "the test AP is seen at strength 86 (the pass mark)"),
    "ap-missing": (["--ap", "none"], "the test AP is not seen"),
    "usb1-absent": (["--usb1", "absent"], "no USB port 1 partition"),
    "usb1-nomarker": (["--usb1", "nomarker"], "USB port 1 partition without the marker"),
    "usb2-absent": (["--usb2", "absent"], "no USB port 2 partition"),
    "usb2-nomarker": (["--usb2", "nomarker"], "USB port 2 partition without the marker"),
    "nvme-absent": (["--nvme", "absent"], "no NVMe partition"),
    "nvme-nomarker": (["--nvme", "nomarker"], "NVMe partition without the marker"),
    "bt-fail": (["--bt", "hciconfig-fail"], "the Bluetooth tool hciconfig fails"),
    "link-noise": (["--noise", "0.01"], "1 byte in 100 on the link is damaged"),
    "link-loss": (["--loss", "0.01"], "1 byte in 100 on the link is lost"),
    "link-cut": (["--cut-at", "pcie"], "the link is cut at the PCIe request"),
    "agent-dies": (["--kill-agent-at", "sdram"], "the agent is killed when the SDRAM request arrives"),
}


class BenchError(Exception):
    """The bench itself could not run."""


def _rate(text):
    value = float(text)
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"a probability from 0 to 1, not {text}")
    return value


def _step(text):
    """A command code, or a step's token that resolve_steps looks up in the
    firmware's table."""
    return int(text) if text.isdigit() else text


def _reply_delay(text):
    """STEP:MS -> (command code, seconds)."""
    step, sep, ms = text.partition(":")
    if not sep or not ms.isdigit():
        raise argparse.ArgumentTypeError(f"STEP:MS, e.g. sdram:10500, not {text!r}")
    return _step(step), int(ms) / 1000.0


def _ap(text):
    if text == "none":
        return None
    if not text.isdigit() or int(text) > 100:
        raise argparse.ArgumentTypeError(f"a strength 0..100 or none, not {text!r}")
    return int(text)


def _build_default(build, *parts):
    return os.path.join(build, *parts)


def parser():
    p = argparse.ArgumentParser(
        prog="bench/run",
        description="Run one whole test of a simulated DUT: tester-sim and the DUT program (the "
                    "real dut-agent in the simulated DUT for models 12 and 13, proto-dut for the "
                    "others), joined by a 9600-baud link and a wiring harness. Exit status 0: DUT "
                    "tests OK; 1: DUT tests FAILED; 3: the bench could not run. Needs root.",
        epilog="Without options it tests a good Quenmark-8MP-WLAN (AP at 90, good USB, NVMe "
               "and Bluetooth). --list shows the scenarios and the models.")
    p.add_argument("--scenario", default="good", help="a named scenario (see --list)")
    p.add_argument("--list", action="store_true", help="list the scenarios and exit")
    g = p.add_argument_group("the DUT")
    g.add_argument("--dut", choices=tuple(backends.DUTS), default=backends.DEFAULT, help=backends.help_text())
    g.add_argument("--kernel-release", metavar="RELEASE",
                   help="with a kernel DUT: the guest's Debian kernel release of its architecture (uname -r, "
                        "e.g. 6.12.121+deb12-amd64; default this Debian release's own); linux-source of its "
                        "version must be installed")
    g.add_argument("--agent-package", metavar="DEB",
                   help="with --dut kernel-arm64: the agent's arm64 package (default "
                        "build-aarch64/package/brenvik-dut-agent_*_arm64.deb)")
    g.add_argument("--model", type=int, choices=MODELS, default=WLAN_MODEL, metavar="N",
                   help="the catalogue model 0..13 (--list names them); 13: Quenmark-8MP-WLAN "
                        "(default), 12: Quenmark-8MP, both on the real agent")
    g.add_argument("--ap", type=_ap, default=90, metavar="STRENGTH|none",
                   help=f"strength of the test AP {TEST_SSID} (default 90), or none")
    for name in ("usb1", "usb2", "nvme"):
        g.add_argument(f"--{name}", choices=MEDIA_STATES, default="good",
                       help=f"the {name} partition (default good)")
    g.add_argument("--bt", default="ok", choices=scenario.BT_MODES,
                   help="behaviour of the Bluetooth tools (default ok)")
    g.add_argument("--avphys-bytes", type=int, default=None, metavar="N",
                   help="models 12, 13: free memory the agent sees (the memory check leaves 10^9 "
                        "bytes free)")
    g.add_argument("--eth", choices=("good", "fail"), default="good",
                   help="models 0..11: the Ethernet check (default good)")
    g.add_argument("--sdram", choices=("good", "fail"), default="good",
                   help="models 0..11: the memory check (default good)")
    g.add_argument("--reply", action="append", default=[], metavar="STEP:HEX",
                   help="models 0..11: answer STEP (a step name or code) with these payload bytes "
                        "instead, e.g. usb:0601 or wlan: for no reply; repeatable")
    g.add_argument("--wire", action="append", default=[], metavar="ROW:FAULT",
                   help="a wire fault: ROW:open, ROW:stuck-high, ROW:stuck-low, ROW:short:ROW2, "
                        "ROW:swap:ROW2; ROW is a row index, a tester pin (PA4) or a DUT pin name; "
                        "repeatable")
    g.add_argument("--kill-agent-at", type=_step, metavar="STEP",
                   help="kill the agent when the relay sees this step's request (e.g. sdram)")
    g = p.add_argument_group("the link")
    g.add_argument("--noise", type=_rate, default=0.0, metavar="P",
                   help="probability that a byte is damaged (either direction)")
    g.add_argument("--loss", type=_rate, default=0.0, metavar="P", help="probability that a byte is lost")
    g.add_argument("--cut-at", type=_step, metavar="STEP",
                   help="cut the link at this step's request (e.g. pcie)")
    g.add_argument("--reply-delay", type=_reply_delay, action="append", default=[], metavar="STEP:MS",
                   help="the DUT's reply to STEP reaches the line MS ms late (each echo of the GPIO "
                        "step), e.g. sdram:10500 against the tester's time-out of 10000; repeatable")
    g.add_argument("--seed", type=int, default=1, help="seed of the link faults (default 1)")
    g = p.add_argument_group("the run")
    g.add_argument("--report", metavar="DIR", help="where the records go (default build/bench-runs/...)")
    g.add_argument("--timeout", type=float, metavar="S",
                   help="give up when no verdict came within S seconds (default: the model's longest run)")
    g.add_argument("--quiet", action="store_true", help="do not show the terminal live")
    g.add_argument("--build", default=os.path.join(REPO, "build"), help="build tree (default build/)")
    g.add_argument("--tester-sim", help="tester-sim program (default from the build tree)")
    g.add_argument("--board", choices=("sim", "emulated"), default="sim",
                   help="the tester: sim, the simulated board (tester-sim, default), or emulated, "
                        "the firmware image on QEMU's STM32L4 board")
    g.add_argument("--image", help="with --board emulated: the image linked for QEMU's board "
                                   "(default build-stm32l4/tester-firmware/Core/tester-firmware-qemu.elf)")
    g.add_argument("--agent", help="dut-agent program of the sandbox and kernel DUTs (default from the build tree)")
    g.add_argument("--preload", help="simulated DUT preload library (default from the build tree)")
    g.add_argument("--pins-tool", help="bench-pins program (default from the build tree)")
    g.add_argument("--proto-dut", help="proto-dut program (default from the build tree)")
    g.add_argument("--station-program", help="station program (default from the build tree)")
    g.add_argument("--station", metavar="URL",
                   help="also record the run in this station database (sqlite:PATH or postgresql://...)")
    g.add_argument("--terminal-copy", metavar="PATH",
                   help="also write the terminal's bytes, as they come, to PATH (a FIFO or pty that a live "
                        "station reads)")
    return p


def parse_args(argv):
    p = parser()
    args = p.parse_args(argv)
    if args.list:
        return args
    if args.scenario not in SCENARIOS:
        p.error(f"no scenario {args.scenario!r}; --list shows them")
    # The scenario's options first, the command line's after them.
    args = p.parse_args(SCENARIOS[args.scenario][0] + argv)
    on_agent = args.model in AGENT_MODELS
    if on_agent and (args.reply or args.eth != "good" or args.sdram != "good"):
        p.error("--reply, --eth and --sdram are for the models of proto-dut (0..11)")
    if not on_agent and args.avphys_bytes is not None:
        p.error("--avphys-bytes is for the agent's models (12, 13)")
    resolve_steps(p, args)
    error = backends.option_error(args)
    if error is not None:
        p.error(error)
    return args


def pins_tool(args):
    return args.pins_tool or os.path.join(args.build, "bench", "bench-pins")


def resolve_steps(p, args):
    """Turns the steps named by their tokens into command codes."""
    names = [(option, getattr(args, option.replace("-", "_"))) for option in ("kill-agent-at", "cut-at")]
    delays = [step for step, _ in args.reply_delay]
    if not any(isinstance(value, str) for value in [v for _, v in names] + delays):
        return
    table = harness.load_table(pins_tool(args))

    def code_of(option, value):
        code = table.step_code(value)
        if code is None:
            tokens = ", ".join(step.token for step in table.steps.values())
            p.error(f"argument --{option}: a step ({tokens}) or a command code, not {value!r}")
        return code

    for option, value in names:
        if isinstance(value, str):
            setattr(args, option.replace("-", "_"), code_of(option, value))
    args.reply_delay = [(code_of("reply-delay", step) if isinstance(step, str) else step, seconds)
                        for step, seconds in args.reply_delay]


def list_scenarios(out, args):
    width = max(len(name) for name in SCENARIOS)
    for name, (opts, text) in SCENARIOS.items():
        extra = f"  ({shlex.join(opts)})" if opts else ""
        out.write(f"{name:<{width}}  {text}{extra}\n")
    tool = pins_tool(args)
    if not os.path.isfile(tool):
        out.write(f"\nmodels: build the default preset first ({tool} lists them)\n")
        return
    table = harness.load_table(tool)
    out.write("\nmodels (--model N):\n")
    for number, model in sorted(table.models.items()):
        program = backends.backend(backends.DEFAULT, number).PROGRAM
        steps = ", ".join(table.steps[code].token if code in table.steps else str(code)
                          for code in model.steps[1:])
        out.write(f"{number:2d}  {model.name:<24} {len(model.pins):3d} pins  {program:<9}  {steps}\n")


def tester_command(args, progs):
    """The tester's command line before its link, clock and pin options."""
    if args.board == "emulated":
        return [sys.executable, "-m", "bench.emulated_tester", "--image", progs["image"]]
    return [progs["tester-sim"]]


def tester_env():
    """The tester's environment: the package on the module path, for the
    emulated board's bridge."""
    path = os.environ.get("PYTHONPATH")
    return dict(os.environ, PYTHONPATH=REPO + (os.pathsep + path if path else ""))


def programs(args):
    if args.board == "emulated":
        tester = {"image": args.image or os.path.join(
            REPO, "build-stm32l4", "tester-firmware", "Core", "tester-firmware-qemu.elf")}
    else:
        tester = {"tester-sim": args.tester_sim or _first_existing(
            os.path.join(args.build, "tester-firmware", "tester-sim"),
            os.path.join(args.build, "tester-firmware", "Core", "tester-sim"))}
    found = {
        **tester,
        "bench-pins": pins_tool(args),
        "station": args.station_program or os.path.join(args.build, "station", "station"),
        **backends.backend(args.dut, args.model).programs(args),
    }
    for name, path in found.items():
        if not os.path.isfile(path):
            raise BenchError(f"{name} not found at {path} (build the default preset first, or run bench/run)")
    return found


def _first_existing(*paths):
    for path in paths:
        if os.path.isfile(path):
            return path
    return paths[0]


def longest_run_s(table, model):
    """The longest a run of the model can take when every wait runs out."""
    total_s = table.boot_wait_s()
    for code in model.steps[1:]:
        step = table.steps.get(code)
        if step is None:
            continue
        # The GPIO step waits once per request: two passes over the rows.
        requests = 2 * len(model.pins) if step.token == "gpio" else 1
        total_s += requests * step.timeout_ms / 1000
    return total_s + 30


def report_dir(args):
    if args.report:
        path = args.report
    else:
        stamp = time.strftime("%Y%m%d-%H%M%S")
        path = os.path.join(args.build, "bench-runs", f"{stamp}-{args.scenario}-{os.getpid()}")
    os.makedirs(path, exist_ok=True)
    return os.path.abspath(path)


class TerminalReader:
    """Reads tester-sim's terminal as it comes: shows it live, keeps its
    bytes, groups its lines into steps and tells when the verdict is in."""

    def __init__(self, stream, log, live, wording, copy=None):
        self.stream = stream
        self.log = log
        self.live = live
        self.copy = copy
        self.splitter = terminal.LineSplitter(wording)
        self.recorder = terminal.Watch(wording)
        self.changed = threading.Condition()
        self.closed = False
        self.thread = threading.Thread(target=self._read, name="terminal", daemon=True)

    def start(self):
        self.thread.start()

    def _read(self):
        fd = self.stream.fileno()
        while True:
            try:
                data = os.read(fd, 4096)
            except OSError:
                data = b""
            if not data:
                break
            self.log.write(data)
            self.log.flush()
            for out in (self.live, self.copy):
                if out is not None:
                    out.write(data)
                    out.flush()
            lines = self.splitter.feed(data)
            with self.changed:
                for line in lines:
                    self.recorder.add(line)
                self.changed.notify_all()
        with self.changed:
            self.closed = True
            self.changed.notify_all()

    def wait_for(self, predicate, deadline):
        with self.changed:
            while not predicate() and not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
            return predicate()

    def first_screen(self):
        return self.recorder.first_screen()


class _Signalled(Exception):
    def __init__(self, signum):
        super().__init__(f"signal {signum}")
        self.signum = signum


def _stop(proc, grace=2.0):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


@contextlib.contextmanager
def _tester(command, err, log, live, run, copy=None):
    """The tester running command, with a reader on its terminal; stopped,
    and the reader finished, on the way out."""
    proc = children.start(command, stdout=subprocess.PIPE, stderr=err, env=tester_env())
    run.tester = proc
    reader = TerminalReader(proc.stdout, log, live, run.table.terminal, copy)
    try:
        reader.start()
        yield reader
    finally:
        _stop(proc)
        if reader.thread.ident is not None:
            reader.thread.join(timeout=5)
        proc.stdout.close()


class Run:
    def __init__(self, args, out):
        self.args = args
        self.out = out
        self.kill_event = threading.Event()
        self.dut = None
        self.tester = None
        self.link = None
        self.events = []
        self.error = None
        self.t_end = None
        self.agent_status = None
        self.report = None
        # The start of the whole command (bench/run's, when it ran us).
        self.started = float(os.environ.get("BENCH_RUN_START") or time.time())

    def note(self, text):
        self.events.append({"at_s": round(time.monotonic() - self.t0, 6) if hasattr(self, "t0") else 0,
                            "event": text})

    def on_request(self, code, exchange):
        # In the relay's thread: the agent dies the moment its request is
        # complete on the line, before the request's last byte reaches it.
        if self.args.kill_agent_at is not None and code == self.args.kill_agent_at:
            if not self.kill_event.is_set():
                self.kill_event.set()
                self._kill_agent()

    def _kill_agent(self):
        # Returns once the agent is dead: the request's last byte, which the
        # relay delivers after this, must never reach it.
        try:
            if self.dut is not None and self.dut.kill_agent():
                self.note(f"agent killed at the request of step {self.args.kill_agent_at}")
        except dut.SetupError as e:
            self.note(f"agent not killed: {e}")

    def log_path(self):
        """Where a failure of the bench itself leaves its traceback."""
        if self.report is not None:
            return os.path.join(self.report, "bench.log")
        fd, path = tempfile.mkstemp(prefix="bench-", suffix=".log")
        os.close(fd)
        return path

    def execute(self):
        args = self.args
        self.report = report_dir(args)
        progs = programs(args)
        self.table = table = harness.load_table(progs["bench-pins"])
        if args.model not in table.models:
            raise BenchError(f"bench-pins has no model {args.model}")
        model = table.models[args.model]
        faults = [harness.WireFault(text) for text in args.wire]
        wiring_lines = harness.wiring(model, faults)
        files = {name: os.path.join(self.report, name) for name in (
            "terminal.log", "steps.json", "junit.xml", "run.json", "agent.out", "link.log",
            "wiring.txt", "pinheader.bin", "tester-sim.err", "console.log")}
        with open(files["wiring.txt"], "w") as f:
            f.write("\n".join(wiring_lines) + "\n")
        pinheader.create(files["pinheader.bin"])
        timeout = args.timeout or longest_run_s(table, model)
        link_faults = relay.LinkFaults(noise=args.noise, loss=args.loss, cut_at=args.cut_at, seed=args.seed,
                                       reply_delay=dict(args.reply_delay))

        status = EXIT_BENCH
        reader = None
        # Torn down in reverse: tester-sim first (it idles for ever after its
        # verdict) with its terminal reader, then the DUT (the agent has
        # normally exited after the finish command), the link, the files.
        with contextlib.ExitStack() as stack:
            link_log = stack.enter_context(open(files["link.log"], "w"))
            term_log = stack.enter_context(open(files["terminal.log"], "wb"))
            agent_out = stack.enter_context(open(files["agent.out"], "w"))
            sim_err = stack.enter_context(open(files["tester-sim.err"], "w"))
            copy = stack.enter_context(open(args.terminal_copy, "wb")) if args.terminal_copy else None
            self.link = relay.Relay(link_faults, on_request=self.on_request, log=link_log,
                                    trace=os.environ.get("BENCH_LINK_TRACE") == "1")
            stack.callback(self.link.close)
            dut_stack = stack.enter_context(contextlib.ExitStack())
            self.dut = backends.make(args, dut.Context(
                name=args.dut, args=args, table=table, programs=progs, files=files, agent_out=agent_out,
                link=self.link.dut_link, note=self.note))
            self.link.before_reply = self.dut.before_reply
            dut_stack.callback(self.dut.close)
            try:
                # What takes long (a kernel guest's boot) comes first; the
                # DUT's program starts once the tester waits.
                self._dut_step(self.dut.set_up)
                dut_stack.callback(self._agent_exit)
                self.link.start()
                self.t0 = time.monotonic()
                self.t0_wall = time.time()
                reader = stack.enter_context(_tester(
                    tester_command(args, progs) + ["--link", self.link.tester_link, "--clock", "real",
                                                   "--pins", files["pinheader.bin"]],
                    sim_err, term_log, None if args.quiet else self.out.buffer, self, copy))
                deadline = self.t0 + timeout
                # The DUT is powered once the tester is waiting for it.
                if not reader.wait_for(reader.first_screen, time.monotonic() + 20):
                    raise BenchError("tester-sim did not start (see tester-sim.err)")
                self.note("tester waiting for the DUT")
                self._dut_step(self.dut.power_on)
                self.note("DUT powered")
                if self.kill_event.is_set():
                    self._kill_agent()
                got = reader.wait_for(lambda: reader.recorder.verdict is not None, deadline)
                self.t_end = time.monotonic()
                if not got:
                    raise BenchError(f"no verdict within {timeout:.0f} s")
                status = EXIT_OK if reader.recorder.verdict == "ok" else EXIT_FAILED
            except BenchError as e:
                self.error = str(e)
        if reader is not None:
            status = self._records(reader, model, status, progs["station"], files["terminal.log"])
        if self.error is not None:
            print(f"bench: {self.error}", file=sys.stderr)
        return status

    @staticmethod
    def _dut_step(step):
        try:
            step()
        except dut.SetupError as e:
            raise BenchError(str(e)) from e

    def _agent_exit(self):
        """The agent's exit status, given a moment to end on its own."""
        try:
            self.agent_status = self.dut.wait(timeout=3)
        except subprocess.TimeoutExpired:
            self.agent_status = None

    def _records(self, reader, model, status, station, terminal_log):
        args = self.args
        recorder = reader.recorder
        # The steps and the diagnosis are the station's reading of the terminal.
        try:
            record = records.station_record(station, terminal_log, self.report, args.station)
            steps = records.timed_steps(record, recorder.lines, self.t0)
            records.write_junit(station, self.report, os.path.join(self.report, "junit.xml"))
        except records.RecordError as e:
            record, steps = None, []
            self.error = self.error or str(e)
            status = EXIT_BENCH
        timing = self.timing(reader, steps)
        summary = {
            "scenario": args.scenario,
            "dut": self.dut.record(),
            "model": model.number,
            "model_name": model.name,
            "verdict": recorder.verdict,
            "exit_status": status,
            "error": self.error,
            "agent_exit_status": self.agent_status,
            "dut_program": backends.backend(args.dut, args.model).PROGRAM,
            "faults": {
                "wires": args.wire, "ap": args.ap if self.table.step_code("wlan") in model.steps else None,
                "usb1": args.usb1, "usb2": args.usb2, "nvme": args.nvme, "bt": args.bt,
                "eth": args.eth, "sdram": args.sdram, "replies": args.reply,
                "kill_agent_at": args.kill_agent_at, "noise": args.noise, "loss": args.loss,
                "cut_at": args.cut_at, "seed": args.seed,
                "reply_delay_ms": {str(code): round(s * 1000) for code, s in args.reply_delay},
            },
            "link": self.link.counts,
            "timing": timing,
            "steps": [{"name": s["name"], "result": s["result"]} for s in steps],
            "station_verdict": record["verdict"] if record is not None else None,
            "diagnosis": record["diagnosis"] if record is not None else [],
            "events": self.events,
        }
        with open(os.path.join(self.report, "run.json"), "w") as f:
            json.dump(summary, f, indent=2)
            f.write("\n")
        records.write_steps_json(os.path.join(self.report, "steps.json"), steps)
        self.print_summary(summary)
        return status

    def timing(self, reader, steps):
        link = self.link
        lead = self.t0_wall - self.started
        verdict = reader.recorder.verdict_line
        wall = (verdict.at - self.t0) if verdict is not None else None
        boot = (link.announcement_at - self.t0) if link.announcement_at is not None else None
        per_step = {}
        for e in link.exchanges:
            code = e.request[0] if e.request else 0
            per_step[code] = per_step.get(code, 0.0) + (e.agent_time() or 0.0)
        floor = None
        if boot is not None:
            floor = boot + link.line_time() + link.agent_time()
        gpio = gpio_timing(steps, link, self.table.steps[self.table.step_code("gpio")], self.t0)
        return {
            "wall_s": _round(wall),
            "floor_s": _round(floor),
            "ratio": _round(wall / floor) if wall is not None and floor else None,
            "boot_wait_s": _round(boot),
            "link_bytes": link.bytes_carried,
            "line_time_s": _round(link.line_time()),
            "agent_time_s": _round(link.agent_time()),
            "agent_time_by_code_s": {str(k): _round(v) for k, v in sorted(per_step.items())},
            "requests": len(link.exchanges),
            "unanswered_requests": sum(1 for e in link.exchanges if e.reply is None),
            **gpio,
            # From the start of the whole command (bench/run), set-up included.
            "since_start_s": {"announcement": _round(boot + lead) if boot is not None else None,
                              "verdict": _round(wall + lead) if wall is not None else None},
        }

    def print_summary(self, summary):
        t = summary["timing"]
        out = self.out
        if out.isatty():
            out.write(self.table.terminal.normal)
        out.write(f"bench: {summary['scenario']}: {summary['model_name']}: verdict "
                  f"{summary['verdict'] or 'none'}, exit status {summary['exit_status']}\n")
        if t["wall_s"] is not None and t["floor_s"] is not None:
            out.write(f"bench: wall time {t['wall_s']:.3f} s, floor {t['floor_s']:.3f} s, "
                      f"ratio {t['ratio']:.3f}\n")
            out.write(f"bench: floor = boot wait to the announcement {t['boot_wait_s']:.3f} s"
                      f" + line time of {t['link_bytes']} bytes at 9600 baud {t['line_time_s']:.3f} s"
                      f" + agent time on {t['requests']} commands {t['agent_time_s']:.3f} s\n")
        if t["gpio_ratio"] is not None:
            out.write(f"bench: GPIO step {t['gpio_wall_s']:.3f} s, floor {t['gpio_floor_s']:.3f} s (line time "
                      f"{t['gpio_line_time_s']:.3f} s + agent time {t['gpio_agent_time_s']:.3f} s), ratio "
                      f"{t['gpio_ratio']:.3f}\n")
        since = t["since_start_s"]
        if since["announcement"] is not None:
            out.write(f"bench: {summary['dut']['kind']} DUT: from the start of the bench, boot announcement "
                      f"at {since['announcement']:.3f} s"
                      + (f", verdict at {since['verdict']:.3f} s" if since["verdict"] is not None else "")
                      + "\n")
        counts = summary["link"]
        damaged = {d: {k: v for k, v in c.items() if k in ("noise", "lost", "cut") and v}
                   for d, c in counts.items()}
        if any(damaged.values()):
            out.write(f"bench: link faults (seed {summary['faults']['seed']}): {json.dumps(damaged)}\n")
        out.write(f"bench: records in {self.report}\n")
        out.flush()


def gpio_timing(steps, link, gpio_step, t0):
    """The GPIO step's wall time and its floor: the line time of its
    exchanges' frames plus the agent's time on them. The step runs from the
    first GPIO request going on the line to the step's result line (the
    station's step, timed by the bench's lines)."""
    exchanges = [e for e in link.exchanges if e.request[:1] == bytes([gpio_step.code])]
    step = next((s for s in steps if s["name"] == gpio_step.name and s["result"] != "incomplete"), None)
    if not exchanges or step is None:
        return {"gpio_wall_s": None, "gpio_floor_s": None, "gpio_ratio": None}
    frame_bytes = sum(len(e.request) + FRAME_OVERHEAD + (len(e.reply) + FRAME_OVERHEAD if e.reply is not None else 0)
                      for e in exchanges)
    line = frame_bytes * relay.BYTE_TIME
    agent = sum(e.agent_time() or 0.0 for e in exchanges)
    first = exchanges[0]
    start = first.seen_at - (len(first.request) + FRAME_OVERHEAD) * relay.BYTE_TIME
    wall = t0 + step["end_s"] - start
    return {"gpio_wall_s": _round(wall), "gpio_floor_s": _round(line + agent), "gpio_line_time_s": _round(line),
            "gpio_agent_time_s": _round(agent), "gpio_ratio": _round(wall / (line + agent))}


def _round(value):
    return None if value is None else round(value, 6)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    try:
        args = parse_args(argv)
    except harness.HarnessError as e:
        print(f"bench: {e}", file=sys.stderr)
        return EXIT_BENCH
    if args.list:
        try:
            list_scenarios(sys.stdout, args)
            sys.stdout.flush()
        except BrokenPipeError:
            # The reader went away (bench/run --list | head): nothing to say.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        except harness.HarnessError as e:
            print(f"bench: {e}", file=sys.stderr)
            return EXIT_BENCH
        return EXIT_OK

    def on_signal(signum, _frame):
        for other in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(other, signal.SIG_IGN)
        raise _Signalled(signum)

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, on_signal)

    if os.geteuid() != 0:
        print("bench: needs root (the simulated DUT uses bubblewrap with all capabilities, network "
              "namespaces and loop devices)", file=sys.stderr)
        return EXIT_BENCH
    run = Run(args, sys.stdout)
    try:
        return run.execute()
    except (BenchError, harness.HarnessError) as e:
        print(f"bench: {e}", file=sys.stderr)
        return EXIT_BENCH
    except _Signalled as e:
        print(f"bench: stopped by signal {e.signum}", file=sys.stderr)
        return EXIT_BENCH
    except Exception as e:  # noqa: BLE001 - any failure of the bench is status 3, not a DUT verdict
        return bench_failed(run, e)


def bench_failed(run, error):
    """A failure of the bench itself: one line on standard error, the
    traceback in the run's log."""
    path = run.log_path()
    with open(path, "a") as f:
        traceback.print_exception(error, file=f)
    reason = str(error).splitlines()[0] if str(error) else ""
    print(f"bench: the bench failed: {type(error).__name__}{': ' + reason if reason else ''} "
          f"(traceback in {path})", file=sys.stderr)
    return EXIT_BENCH


if __name__ == "__main__":
    sys.exit(main())
