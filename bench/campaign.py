"""The link's error rates, measured: seeded whole tests in virtual time.

Each run is tester-sim --clock virtual joined over a lockstep link
(simulation/lockstepLink.h) to proto-dut, which simulates the paced line
between them and damages and loses bytes at the run's noise level: at level
P each byte, in either direction, is lost with probability P and otherwise
damaged (replaced by another value) with probability P. The model (0..13)
and the DUT's fault are drawn from the run's seed: none, or one of every
kind the bench can inject (wire, reply, media, WLAN, Bluetooth, memory,
ETH), each detectable on a clean link. A run ends at the tester's verdict;
nothing waits on the wall clock, so a run takes what the two programs
compute.

Per noise level it counts the false passes (a faulty module that ended in
"DUT tests OK", out of the runs with a fault) and the false failures (a good
module that failed, out of the good runs), each with its one-sided 95 %
upper bound (Clopper-Pearson), prints them and writes them as JSON. Every
false pass is kept with the command line that replays it:

    bench/campaign [--runs N] [--noise P,...] [--jobs J] [--seed S] [--json PATH]
    bench/campaign --replay --model M --noise P --seed S [DUT options]

The replay runs the one test again and prints its terminal lines; the
same model, seed and faults give the same lines.
"""

import argparse
import concurrent.futures
import json
import math
import os
import random
import select
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from bench import harness, pinheader, scenario

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

DEFAULT_NOISE = "0.001,0.0001,0.00001"
# A run that gives no verdict in this much wall time is broken (a run of the
# slowest model takes well under a second).
RUN_WALL_LIMIT_S = 120

# Replies that fail their step on a clean link, by step: none at all, the
# wrong code, a wrong length, a failed result.
FAILING_REPLIES = {
    2: ["", "03", "0200"],
    3: ["", "02000000", "030000"],
    4: ["", "0402", "05", "040101"],
    5: ["", "0502", "04"],
    6: ["", "06", "0602", "060102", "0701"],
    7: ["", "0702", "08"],
    8: ["", "0802", "07"],
    9: ["", "0902", "0a"],
    10: ["", "0a01", "02"],
}
WIRE_KINDS = ("open", "stuck-high", "stuck-low", "short", "swap")


class CampaignError(Exception):
    """The campaign itself could not run."""


# ------------------------------------------------------------------ faults

def draw_fault(rng, model):
    """(kind, proto-dut options, wire faults) for one run of the model:
    none a third of the time, else a kind the model's steps can show."""
    steps = model.steps
    tokens = set(model.step_tokens.values())
    kinds = ["wire", "reply", "media"]
    kinds += ["wlan"] * ("wlan" in tokens) + ["bluetooth"] * ("bluetooth" in tokens)
    kinds += ["memory"] * ("sdram" in tokens) + ["eth"] * ("eth" in tokens)
    if rng.random() < 1 / 3:
        return "none", [], []
    kind = rng.choice(kinds)
    if kind == "wire":
        return kind, [], [draw_wire(rng, model)]
    if kind == "reply":
        step = rng.choice(steps[1:])
        return kind, ["--reply", f"{model.step_tokens[step]}:{rng.choice(FAILING_REPLIES[step])}"], []
    if kind == "media":
        media = ["--usb1", "--usb2"] + ["--nvme"] * ("pcie" in tokens)
        return kind, [rng.choice(media), rng.choice(["absent", "nomarker"])], []
    if kind == "wlan":
        return kind, ["--ap", rng.choice(["85", "none", "40"])], []
    if kind == "bluetooth":
        return kind, ["--bt", rng.choice(scenario.BT_MODES[1:])], []
    if kind == "memory":
        return kind, ["--sdram", "fail"], []
    return kind, ["--eth", "fail"], []


def draw_wire(rng, model):
    pin = rng.choice(model.pins)
    kind = rng.choice(WIRE_KINDS)
    if kind in ("short", "swap"):
        other = rng.choice([p for p in model.pins if p is not pin])
        return f"{pin.tester_name}:{kind}:{other.tester_name}"
    return f"{pin.tester_name}:{kind}"


class Spec:
    """One run: the model, its fault, the noise level and the line's seed."""

    def __init__(self, model, kind, options, wires, noise, seed):
        self.model = model
        self.kind = kind
        self.options = options
        self.wires = wires
        self.noise = noise
        self.seed = seed

    def dut_options(self):
        return list(self.options) + [x for w in self.wires for x in ("--wire", w)]

    def replay_command(self):
        return shlex.join(["bench/campaign", "--replay", "--model", str(self.model.number),
                           "--noise", repr(self.noise), "--seed", str(self.seed)] + self.dut_options())


def draw_spec(models, campaign_seed, noise, index):
    rng = random.Random(f"{campaign_seed}:{noise!r}:{index}")
    model = models[rng.randrange(len(models))]
    kind, options, wires = draw_fault(rng, model)
    return Spec(model, kind, options, wires, noise, rng.getrandbits(31))


# ------------------------------------------------------------------ one run

class Programs:
    def __init__(self, build, tester_sim=None, proto_dut=None, pins_tool=None):
        self.tester_sim = tester_sim or os.path.join(build, "tester-firmware", "tester-sim")
        self.proto_dut = proto_dut or os.path.join(build, "bench", "protodut", "proto-dut")
        self.pins_tool = pins_tool or os.path.join(build, "bench", "bench-pins")
        for path in (self.tester_sim, self.proto_dut, self.pins_tool):
            if not os.path.isfile(path):
                raise CampaignError(f"{path} not found (build the default preset first, or run bench/campaign)")
        self.table = harness.load_table(self.pins_tool)


def run_once(programs, spec, workdir, cpu=None):
    """The terminal's bytes of one whole run, up to its verdict line."""
    wiring = os.path.join(workdir, "wiring.txt")
    pins = os.path.join(workdir, "pinheader.bin")
    faults = [harness.WireFault(text) for text in spec.wires]
    with open(wiring, "w") as f:
        f.write("\n".join(harness.wiring(spec.model, faults)) + "\n")
    pinheader.create(pins)
    board_end, dut_end = socket.socketpair()
    procs = []
    try:
        procs.append(subprocess.Popen(
            [programs.tester_sim, "--clock", "virtual", "--lockstep", str(board_end.fileno()), "--pins", pins],
            pass_fds=[board_end.fileno()], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL))
        procs.append(subprocess.Popen(
            [programs.proto_dut, "--model", str(spec.model.number), "--lockstep", str(dut_end.fileno()),
             "--wiring", wiring, "--pinheader", pins, "--noise", repr(spec.noise), "--loss", repr(spec.noise),
             "--seed", str(spec.seed)] + list(spec.options),
            pass_fds=[dut_end.fileno()], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL))
        board_end.close()
        dut_end.close()
        if cpu is not None:
            # Both programs of a run on one core: each hand-over between them
            # (and between the board's task threads) stays on that core.
            for proc in procs:
                try:
                    os.sched_setaffinity(proc.pid, {cpu})
                except OSError:
                    pass
        return read_to_verdict(procs[0], programs.table.terminal)
    finally:
        board_end.close()
        dut_end.close()
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        if procs:
            procs[0].stdout.close()


def read_to_verdict(tester, wording):
    """The terminal's bytes up to and including the verdict line."""
    fd = tester.stdout.fileno()
    data = b""
    start = 0
    deadline = time.monotonic() + RUN_WALL_LIMIT_S
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise CampaignError(f"no verdict from tester-sim in {RUN_WALL_LIMIT_S} s")
        chunk = os.read(fd, 65536)
        if not chunk:
            raise CampaignError(f"tester-sim ended without a verdict (terminal ends {data[-200:]!r})")
        data += chunk
        end = wording.verdict_end(data, start)
        if end >= 0:
            return data[:end]
        start = max(0, len(data) - 64)


# ------------------------------------------------------------------ figures

def upper_bound(events, trials, confidence=0.95):
    """One-sided Clopper-Pearson upper bound of a rate seen events/trials."""
    if trials == 0:
        return 1.0
    if events >= trials:
        return 1.0
    alpha = 1 - confidence

    def cdf(p):  # P(X <= events) for X ~ Binomial(trials, p)
        total = 0.0
        for k in range(events + 1):
            log_term = (math.lgamma(trials + 1) - math.lgamma(k + 1) - math.lgamma(trials - k + 1)
                        + k * math.log(p) + (trials - k) * math.log1p(-p))
            total += math.exp(log_term)
        return total

    low, high = events / trials, 1.0
    for _ in range(100):
        mid = (low + high) / 2
        if cdf(mid) > alpha:
            low = mid
        else:
            high = mid
    return high


class Level:
    def __init__(self, noise, wording, keep=0):
        self.noise = noise
        self.wording = wording
        self.keep = keep
        self.kept = []
        self.runs = 0
        self.faulty = 0
        self.good = 0
        self.false_passes = []
        self.false_failures = 0
        self.by_kind = {}

    def add(self, spec, term):
        self.runs += 1
        passed = self.wording.verdict_of(term) == "ok"
        if len(self.kept) < self.keep:
            self.kept.append(kept_run(spec, term, self.wording))
        counts = self.by_kind.setdefault(spec.kind, {"runs": 0, "passed": 0})
        counts["runs"] += 1
        counts["passed"] += passed
        if spec.kind == "none":
            self.good += 1
            self.false_failures += not passed
        else:
            self.faulty += 1
            if passed:
                self.false_passes.append(kept_run(spec, term, self.wording))

    def record(self):
        fp, ff = len(self.false_passes), self.false_failures
        return {
            "noise": self.noise, "loss": self.noise, "runs": self.runs,
            "runs_with_fault": self.faulty, "good_runs": self.good,
            "false_passes": fp, "false_pass_rate": fp / self.faulty if self.faulty else None,
            "false_pass_upper_95": upper_bound(fp, self.faulty),
            "false_failures": ff, "false_failure_rate": ff / self.good if self.good else None,
            "false_failure_upper_95": upper_bound(ff, self.good),
            "by_fault_kind": self.by_kind,
            "kept_false_passes": self.false_passes,
            "kept_runs": self.kept,
        }


def kept_run(spec, term, wording):
    """A run as kept: what replays it and what it showed."""
    return {"command": spec.replay_command(), "model": spec.model.number, "kind": spec.kind,
            "faults": spec.dut_options(), "seed": spec.seed, "verdict": wording.verdict_of(term),
            "terminal": term.decode("utf-8", errors="replace")}


def percent(value):
    return f"{100 * value:.3g} %"


def print_level(out, level):
    r = level.record()
    out.write(f"campaign: noise {level.noise:g}: {r['runs']} runs, {r['runs_with_fault']} with a fault, "
              f"{r['good_runs']} good\n")
    out.write(f"campaign: noise {level.noise:g}: false passes {r['false_passes']} of {r['runs_with_fault']}"
              f" (95 % upper bound {percent(r['false_pass_upper_95'])}), false failures "
              f"{r['false_failures']} of {r['good_runs']} (95 % upper bound "
              f"{percent(r['false_failure_upper_95'])})\n")
    for kept in r["kept_false_passes"]:
        out.write(f"false pass: {kept['command']}\n")


# ------------------------------------------------------------------ the campaign

class Progress:
    """One updating line on a terminal; nothing otherwise."""

    def __init__(self, total, stream):
        self.total = total
        self.stream = stream if stream.isatty() else None
        self.done = 0
        self.t0 = time.monotonic()
        self.lock = threading.Lock()

    def step(self):
        with self.lock:
            self.done += 1
            if self.stream is not None and (self.done % 50 == 0 or self.done == self.total):
                rate = self.done / max(time.monotonic() - self.t0, 1e-9)
                self.stream.write(f"\rcampaign: {self.done}/{self.total} runs, {rate:.0f} runs/s ")
                self.stream.flush()

    def finish(self):
        if self.stream is not None:
            self.stream.write("\n")


def run_campaign(programs, models, levels, runs, jobs, seed, out, keep=0):
    specs = [draw_spec(models, seed, noise, i) for noise in levels for i in range(runs)]
    figures = {noise: Level(noise, programs.table.terminal, keep) for noise in levels}
    cpus = sorted(os.sched_getaffinity(0))
    local = threading.local()
    ids = iter(range(1 << 30))
    ids_lock = threading.Lock()
    progress = Progress(len(specs), sys.stderr)

    def work(spec):
        if not hasattr(local, "dir"):
            with ids_lock:
                local.id = next(ids)
            local.dir = tempfile.mkdtemp(prefix=f"w{local.id}.", dir=root)
        term = run_once(programs, spec, local.dir, cpus[local.id % len(cpus)])
        progress.step()
        return spec, term

    t0 = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="bench-campaign.", dir=_scratch()) as root:
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            for spec, term in pool.map(work, specs):
                figures[spec.noise].add(spec, term)
    elapsed = time.monotonic() - t0
    progress.finish()
    for noise in levels:
        print_level(out, figures[noise])
    rate = len(specs) / elapsed if elapsed > 0 else 0.0
    out.write(f"campaign: {len(specs)} whole runs in {elapsed:.1f} s on {jobs} jobs: {rate:.0f} runs/s\n")
    return {"seed": seed, "jobs": jobs, "runs_per_level": runs, "wall_s": round(elapsed, 3),
            "runs_per_s": round(rate, 1), "levels": [figures[n].record() for n in levels]}


def _scratch():
    """Where the runs' small files go: memory, when the machine has it."""
    return "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None


def replay(programs, models, args, out):
    if args.model not in models:
        raise CampaignError(f"no model {args.model}")
    dut = parse_dut_options(args.dut)
    spec = Spec(models[args.model], "replay", dut.options, dut.wires, args.noise[0], args.seed)
    with tempfile.TemporaryDirectory(prefix="bench-replay.", dir=_scratch()) as workdir:
        term = run_once(programs, spec, workdir)
    out.buffer.write(term)
    out.flush()
    return 0 if programs.table.terminal.verdict_of(term) == "ok" else 1


def parse_dut_options(argv):
    """proto-dut's scenario options and the wire faults, from a replay's tail."""
    p = argparse.ArgumentParser(prog="bench/campaign --replay", add_help=False)
    p.add_argument("--wire", action="append", default=[])
    for name in ("--ap", "--bt", "--usb1", "--usb2", "--nvme", "--eth", "--sdram"):
        p.add_argument(name)
    p.add_argument("--reply", action="append", default=[])
    ns = p.parse_args(argv)
    options = []
    for name in ("ap", "bt", "usb1", "usb2", "nvme", "eth", "sdram"):
        if getattr(ns, name) is not None:
            options += [f"--{name}", getattr(ns, name)]
    for reply in ns.reply:
        options += ["--reply", reply]
    ns.options = options
    ns.wires = ns.wire
    return ns


def _levels(text):
    try:
        values = [float(v) for v in text.split(",") if v]
    except ValueError:
        raise argparse.ArgumentTypeError(f"noise levels are probabilities, not {text!r}") from None
    if not values or any(not 0.0 <= v <= 1.0 for v in values):
        raise argparse.ArgumentTypeError(f"noise levels from 0 to 1, not {text!r}")
    return values


def parser():
    p = argparse.ArgumentParser(
        prog="bench/campaign",
        description="Seeded whole tests in virtual time over a noisy link: per noise level the false "
                    "passes and false failures with their 95 %% upper bounds.",
        epilog="--replay --model M --noise P --seed S [--wire ROW:FAULT] [--ap ...] [--reply STEP:HEX] "
               "... runs one kept false pass again and prints its terminal lines.")
    p.add_argument("--runs", type=int, default=1000, help="runs per noise level (default 1000)")
    p.add_argument("--noise", type=_levels, default=_levels(DEFAULT_NOISE), metavar="P,...",
                   help=f"noise levels (default {DEFAULT_NOISE})")
    p.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)),
                   help="runs at a time (default: the cores this process may use)")
    p.add_argument("--seed", type=int, default=1, help="seed of the campaign (default 1); with --replay the line's")
    p.add_argument("--json", metavar="PATH", help="where the figures go (default build/bench-runs/campaign-*.json)")
    p.add_argument("--replay", action="store_true", help="run one kept run again (see below)")
    p.add_argument("--keep", type=int, default=0, metavar="N",
                   help="also keep the first N runs of each level in the JSON, with their replay commands")
    p.add_argument("--model", type=int, help="with --replay: the model")
    p.add_argument("--build", default=os.path.join(REPO, "build"), help="build tree (default build/)")
    p.add_argument("--tester-sim")
    p.add_argument("--proto-dut")
    p.add_argument("--pins-tool")
    return p


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    p = parser()
    args, rest = p.parse_known_args(argv)
    args.dut = rest
    if rest and not args.replay:
        p.error(f"unexpected arguments {rest}")
    if args.runs < 1 or args.jobs < 1:
        p.error("--runs and --jobs take a positive number")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
    try:
        programs = Programs(args.build, args.tester_sim, args.proto_dut, args.pins_tool)
        models = programs.table.models
        if args.replay:
            if args.model is None:
                p.error("--replay needs --model")
            return replay(programs, models, args, sys.stdout)
        figures = run_campaign(programs, [models[n] for n in sorted(models)], args.noise, args.runs,
                               args.jobs, args.seed, sys.stdout, args.keep)
    except (CampaignError, harness.HarnessError, OSError) as e:
        print(f"campaign: {e}", file=sys.stderr)
        return 3
    path = args.json or os.path.join(args.build, "bench-runs", f"campaign-{time.strftime('%Y%m%d-%H%M%S')}.json")
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        json.dump(figures, f, indent=2)
        f.write("\n")
    print(f"campaign: figures in {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
