#!/usr/bin/python3
"""The kernel DUT held against the sandbox DUT, and its faults.

    test_kernel_dut.py --compare [--cases A,B] --build DIR PROGRAMS   scenarios on both DUTs
    test_kernel_dut.py --faults [--cases A,B] --build DIR PROGRAMS    boot and fetch failures,
                                            SIGINT, kill -9, a saved machine cut short
    test_kernel_dut.py --gpio GPIO_CASES --build DIR PROGRAMS
                                            the agent's GPIO module cases on both DUTs
    test_kernel_dut.py --make-machine --build DIR       the time to make the saved machine

Each runs on --dut kernel (default) or kernel-arm64, of the default kernel
or --kernel-release R. On kernel-arm64 the agent is the arm64 package and
the guest's programs (guest-channel, GPIO_CASES) come from the aarch64
preset (--arm64-build, default build-aarch64); every run must report the
guest's machine as aarch64, and the guest must refuse a program of another
machine (the host's gpio-cases).

--compare runs each scenario of COMPARED on the sandbox and on the kernel
DUT (one kernel guest at a time, its sandbox run beside it): each run must
show exactly the lines that test_bench.py expects of the case, and the two
terminals must be equal after the boot screens (the boot wait differs).
After every kernel run nothing of its guest may remain: no process, temp
directory, loop device or network namespace of that bench process.

PROGRAMS are test_bench.py's (--tester-sim, --agent, --preload,
--pins-tool), by default the bench's from --build, the tree with
guest-channel, bench-wire and the prepared kernel (build/bench/kernel). Exit status 0 passed, 1 failed, 77 skipped
(not root).
"""

import argparse
import concurrent.futures
import copy
import fcntl
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import test_bench
from test_bench import CASES, Failure, check, read_records

REPO = test_bench.REPO
SKIP = 77
# A good run, one wire, one media and one Bluetooth scenario.
COMPARED = ["good", "wire-open", "usb1-absent", "bt-fail"]
FAULTS = ["boot", "fetch", "sigint", "state", "killed"]
# The bench's options of the kernel DUT under test (main() adds the
# release), and the guest's machine by --dut.
KERNEL = ["--dut", "kernel"]
MACHINES = {"kernel": "x86_64", "kernel-arm64": "aarch64"}
PREPARE = os.path.join(REPO, "bench", "kerneldut", "prepare.sh")


class Tracked:
    """test_bench.run_bench that keeps each bench process's pid by report."""

    def __init__(self):
        self.pids = {}

    def run_bench(self, programs, args, report):
        cmd = ["/usr/bin/python3", "-m", "bench", "--quiet", "--report", report] + programs + args
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                env=dict(os.environ, PYTHONPATH=REPO))
        self.pids[report] = proc.pid
        out, _ = proc.communicate()
        return subprocess.CompletedProcess(cmd, proc.returncode, out), *read_records(report)


def leaks(pid):
    """What a finished bench process pid left of its guest."""
    found = []
    mark = f"kerneldut.{pid}."
    for d in glob.glob(os.path.join(tempfile.gettempdir(), mark + "*")):
        found.append(f"temp directory {d}")
    for cmdline in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(cmdline, "rb") as f:
                text = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if mark in text:
            found.append(f"process {cmdline.split('/')[2]}: {text[:120]}")
    loops = subprocess.run(["losetup", "-a"], stdout=subprocess.PIPE, text=True).stdout
    found += [f"loop device {d}" for d in loops.splitlines() if mark in d]
    names = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE, text=True).stdout
    found += [f"namespace {n}" for n in names.split() if n.startswith(f"simdut{pid}n")]
    return found


def kernel_args(case):
    """A case's options for the kernel DUT: its memory is the guest's own."""
    args = list(case.args)
    if "--avphys-bytes" in args:
        at = args.index("--avphys-bytes")
        del args[at:at + 2]
    return args + KERNEL


def after_boot(report, model):
    _, term = read_records(report)
    return test_bench.boot_lines(test_bench.terminal_lines(term), model)


def compare(programs, names):
    tracked = Tracked()
    test_bench.run_bench = tracked.run_bench
    failures = []
    with tempfile.TemporaryDirectory(prefix="bench-kernel-compare.") as root, \
            concurrent.futures.ThreadPoolExecutor(max_workers=1) as sandbox_pool:
        for name in names:
            case = CASES[name]
            reports = {kind: os.path.join(root, f"{name}-{kind}") for kind in ("sandbox", "kernel")}
            # The kernel case is judged on its lines alone: its timing is
            # another figure, printed by the bench.
            kernel_case = copy.copy(case)
            kernel_case.args = kernel_args(case)
            kernel_case.timing = False
            sandbox = sandbox_pool.submit(test_bench.check_case, f"{name} (sandbox)", case, programs,
                                          reports["sandbox"])
            try:
                test_bench.check_case(f"{name} (kernel)", kernel_case, programs, reports["kernel"])
                sandbox.result()
                left = leaks(tracked.pids[reports["kernel"]])
                check(not left, "left behind: " + "; ".join(left))
                run, _ = read_records(reports["kernel"])
                dut = run.get("dut", {})
                check(dut.get("kind") == ARGS.dut and dut.get("kernel")
                      and dut["kernel"].endswith("-" + ARCH) and dut.get("machine", "x86_64") == MACHINES[ARGS.dut],
                      f"run.json's dut: {run.get('dut')}")
                if ARGS.kernel_release:
                    check(dut["kernel"] == ARGS.kernel_release, f"run.json's dut: {dut}, not {ARGS.kernel_release}")
                sandbox_run, _ = read_records(reports["sandbox"])
                check(sandbox_run.get("dut") == {"kind": "sandbox"},
                      f"sandbox run.json's dut: {sandbox_run.get('dut')}")
                lines = {kind: after_boot(reports[kind], case.model) for kind in reports}
                check(lines["sandbox"] == lines["kernel"],
                      f"the terminals differ:\n sandbox {lines['sandbox']}\n kernel  {lines['kernel']}")
                t = run["timing"]["since_start_s"]
                print(f"{name}: both DUTs show the same {len(lines['kernel'])} lines after the boot; {ARGS.dut} "
                      f"{run['dut']['kernel']} ({dut.get('machine', 'x86_64')}): announcement at "
                      f"{t['announcement']:.3f} s, verdict at {t['verdict']:.3f} s")
            except Failure as e:
                failures.append(name)
                print(f"FAIL {name}: {e}")
                sandbox.exception()
    print(f"{len(names) - len(failures)} passed, {len(failures)} failed")
    return not failures


def gpio_on_sandbox(program, preload):
    from bench.simdut import simdut
    with simdut.Dut(program, preload) as dut:
        status = dut.wait(timeout=60)
        return status, dut.output()


def guest_build():
    """The build tree of the guest's own programs."""
    return ARGS.arm64_build if ARCH == "arm64" else ARGS.build


def gpio_on_kernel(program, root, name="gpio-cases"):
    """program's (status, output) in the guest; SetupError when the guest
    does not start it."""
    import pty

    from bench.kerneldut import guest, machine
    kernel_dir = machine.prepare(ARGS.build, ARCH, ARGS.kernel_release)
    master, slave = pty.openpty()
    out = os.path.join(root, f"{name}.kernel.out")
    try:
        with guest.Guest(program, os.path.join(guest_build(), "bench", "kerneldut", "guest-channel"), kernel_dir,
                         link=os.ttyname(slave), agent_out=out, gpios=[0], chips=5, networkmanager=False,
                         console=os.path.join(root, f"{name}.console.log"), arch=ARCH) as dut:
            dut.power_on()
            dut.wait_started(machine.DEFAULT_BOOT_TIMEOUT_S)
            check(dut.machine == MACHINES[ARGS.dut], f"the guest's machine is {dut.machine}")
            status = dut.wait(timeout=60)
    finally:
        os.close(master)
        os.close(slave)
    with open(out) as f:
        return status, f.read()


def gpio_refused(program, root):
    """A program of another machine than the guest's (the host's build of
    the cases in the arm64 guest): the guest refuses it, naming both."""
    from bench.dut import SetupError
    try:
        gpio_on_kernel(program, root, "foreign")
    except SetupError as e:
        check("refused" in str(e) and "x86_64" in str(e) and "aarch64" in str(e), f"refused so: {e}")
        print(f"a program of another machine: {e}")
        return
    raise Failure("the arm64 guest ran the host's x86-64 gpio-cases")


def gpio(program, preload):
    """The GPIO module cases on both DUTs: the same output, line for line.
    On kernel-arm64 the guest runs the arm64 build of the cases."""
    guest_program = program
    if ARCH == "arm64":
        guest_program = os.path.join(ARGS.arm64_build, "bench", "kerneldut", "gpio-cases")
    with tempfile.TemporaryDirectory(prefix="bench-kernel-gpio.") as root:
        if ARCH == "arm64":
            try:
                gpio_refused(program, root)
            except Failure as e:
                print(f"FAIL: {e}")
                return False
        got = {"sandbox": gpio_on_sandbox(program, preload), "kernel": gpio_on_kernel(guest_program, root)}
    for kind, (status, _) in got.items():
        if status != 0:
            print(f"FAIL: gpio-cases on the {kind} DUT: exit status {status}")
            return False
    lines = {kind: text.splitlines() for kind, (_, text) in got.items()}
    differ = [(i, a, b) for i, (a, b) in enumerate(zip(lines["sandbox"], lines["kernel"])) if a != b]
    if len(lines["sandbox"]) != len(lines["kernel"]):
        differ.append((min(len(lines["sandbox"]), len(lines["kernel"])), "(length)", "(length)"))
    for i, a, b in differ:
        print(f"line {i}:\n  sandbox: {a}\n  kernel:  {b}")
    print(f"gpio-cases: {len(lines['kernel'])} lines, {len(differ)} differ between the sandbox and the kernel")
    if not differ:
        print("\n".join(lines["kernel"]))
    return not differ


def prepared_kernel():
    from bench.kerneldut import machine
    return machine.prepare(ARGS.build, ARCH, ARGS.kernel_release)


def make_machine():
    """The time to make the saved machine of the kernel DUT afresh (a
    benchmark: the figures script prints it)."""
    from bench.kerneldut import machine
    kernel = prepared_kernel()
    state = os.path.join(kernel, f"machine-{machine.machine_key(kernel, machine.GUEST_RAM_MB, ARCH)}.state")
    with tempfile.TemporaryDirectory(prefix="bench-kernel-machine.") as root, \
            open(os.path.join(kernel, "machine.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(state):
            os.remove(state)
        fcntl.flock(lock, fcntl.LOCK_UN)
        started = time.monotonic()
        machine.snapshot(kernel, lock, console=os.path.join(root, "console.log"), arch=ARCH)
        took = time.monotonic() - started
    print(f"{ARGS.dut} {os.path.basename(kernel)}: the saved machine made in {took:.2f} s "
          f"({os.path.getsize(state) / 1e6:.0f} MB)")
    return True


def run_kernel_bench(programs, report, **env):
    """One kernel DUT run of the good case: (status, output), with nothing
    of its guest left behind."""
    proc = subprocess.Popen(["/usr/bin/python3", "-m", "bench", "--quiet", "--report", report] + programs + KERNEL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            env=dict(os.environ, PYTHONPATH=REPO, **env))
    out, _ = proc.communicate(timeout=180)
    left = leaks(proc.pid)
    check(not left, "left behind: " + "; ".join(left))
    return proc.returncode, out


def fault_boot(programs, root):
    """A guest whose kernel finds no init: status 3 with the console's tail
    of the boot that was to make the saved machine (from a fresh kernel
    directory, as on a fresh clone)."""
    kernel = os.path.join(root, "broken-kernel")
    os.mkdir(kernel)
    from bench.kerneldut import machine
    image = machine.ARCHS[ARCH].image
    os.symlink(os.path.join(prepared_kernel(), image), os.path.join(kernel, image))
    with open(os.path.join(kernel, "initramfs.cpio"), "wb") as f:
        subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], stdin=subprocess.DEVNULL, stdout=f, check=True)
    status, out = run_kernel_bench(programs, os.path.join(root, "boot"), BENCH_KERNEL_DIR=kernel)
    check(status == 3, f"status {status}, not 3:\n{out[-2000:]}")
    check("the guest did not come up (QEMU exited)" in out and "Kernel panic" in out
          and "QEMU exited with status" in out,
          f"no console tail with the kernel's panic and QEMU's exit:\n{out[-2000:]}")
    check(not glob.glob(os.path.join(kernel, "machine-*")), f"a saved machine in {kernel}: {os.listdir(kernel)}")
    print("boot failure: status 3 with the console's tail, no saved machine, nothing left behind")


def fault_state(programs, root):
    """The saved machine cut short: status 3 with QEMU's reason, the file
    gone, and the next run makes it anew and passes."""
    from bench.kerneldut import machine
    kernel = prepared_kernel()
    state = os.path.join(kernel, f"machine-{machine.machine_key(kernel, machine.GUEST_RAM_MB, ARCH)}.state")
    if not os.path.exists(state):
        status, out = run_kernel_bench(programs, os.path.join(root, "state-made"))
        check(status == 0 and os.path.exists(state), f"status {status}, no {state}:\n{out[-2000:]}")
    with open(state, "r+b") as f:
        f.truncate(os.path.getsize(state) // 2)
    status, out = run_kernel_bench(programs, os.path.join(root, "state-cut"))
    check(status == 3, f"status {status} with the saved machine cut short, not 3:\n{out[-2000:]}")
    check("could not be restored" in out and "QEMU exited with status" in out,
          f"no restore failure with QEMU's reason:\n{out[-2000:]}")
    check(not os.path.exists(state), f"the cut saved machine {state} is still there")
    reason = out[out.index("QEMU exited with status"):].splitlines()[0]
    status, out = run_kernel_bench(programs, os.path.join(root, "state-remade"))
    check(status == 0 and os.path.exists(state), f"the next run: status {status}, no {state}:\n{out[-2000:]}")
    print(f"saved machine cut short: status 3 ({reason}), made anew by the next run, which passed")


def fault_fetch(root):
    """apt-get download failing: status 3 and the package named."""
    tools = os.path.join(root, "bin")
    os.mkdir(tools)
    with open(os.path.join(tools, "apt-get"), "w") as f:
        f.write("#!/bin/sh\necho 'E: Unable to locate package' >&2\nexit 100\n")
    os.chmod(os.path.join(tools, "apt-get"), 0o755)
    proc = subprocess.run([PREPARE, "--arch", ARCH, os.path.join(root, "kernel")],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, env=dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"]))
    check(proc.returncode == 3, f"prepare.sh: status {proc.returncode}, not 3")
    check("cannot fetch the kernel package linux-image-" in proc.stderr, f"prepare.sh said: {proc.stderr}")
    print(f"fetch failure: status 3, {proc.stderr.strip().splitlines()[-1]}")


def fault_sigint(programs, root):
    """SIGINT while the agent runs: status 3, nothing left behind."""
    report = os.path.join(root, "sigint")
    proc = subprocess.Popen(["/usr/bin/python3", "-m", "bench", "--quiet", "--report", report] + programs + KERNEL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            env=dict(os.environ, PYTHONPATH=REPO))
    try:
        check(test_bench.wait_for_text(os.path.join(report, "terminal.log"), b"Starting Gpio test",
                                       time.monotonic() + 90), "the run did not reach the GPIO step")
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    check(proc.returncode == 3, f"status {proc.returncode} after SIGINT, not 3:\n{out[-1500:]}")
    left = leaks(proc.pid)
    check(not left, "left behind: " + "; ".join(left))
    print("SIGINT in the GPIO step: status 3, nothing left behind")


def fault_killed(programs, root):
    """kill -9 of the bench in the GPIO step: QEMU, tester-sim and the rest
    die with it; its guest's directory, which only a live bench could
    remove, goes with the next guest's start."""
    from bench.kerneldut import machine
    pid = test_bench.killed_bench(programs, KERNEL, os.path.join(root, "killed"))
    mark = os.path.join(tempfile.gettempdir(), f"kerneldut.{pid}.")
    check(glob.glob(mark + "*"), "the killed bench left no directory: the check cannot tell")
    shutil.rmtree(machine.run_dir())
    left = leaks(pid)
    check(not left, "left behind: " + "; ".join(left))
    print("kill -9 in the GPIO step: nothing left behind once the next guest starts")


def faults(programs):
    failed = 0
    with tempfile.TemporaryDirectory(prefix="bench-kernel-faults.") as root:
        cases = (("boot", lambda: fault_boot(programs, root)), ("fetch", lambda: fault_fetch(root)),
                 ("sigint", lambda: fault_sigint(programs, root)), ("state", lambda: fault_state(programs, root)),
                 ("killed", lambda: fault_killed(programs, root)))
        cases = [(what, fn) for what, fn in cases if what in ARGS.fault_cases]
        for what, fn in cases:
            try:
                fn()
            except Failure as e:
                failed += 1
                print(f"FAIL {what}: {e}")
    print(f"{len(cases) - failed} passed, {failed} failed")
    return failed == 0


ARGS = None
ARCH = "amd64"


def program_arg(programs, name):
    """The value of --name among the bench's program options, or None."""
    if f"--{name}" in programs:
        return programs[programs.index(f"--{name}") + 1]
    return None


def main():
    global ARGS
    p = argparse.ArgumentParser(epilog="Other options (--tester-sim, --agent, --preload, --pins-tool ...) "
                                       "go to the bench as they are.")
    p.add_argument("--compare", action="store_true")
    p.add_argument("--cases", default=",".join(COMPARED),
                   help=f"with --compare: test_bench.py's cases, comma-separated (default {','.join(COMPARED)})")
    p.add_argument("--faults", action="store_true")
    p.add_argument("--fault-cases", default=",".join(FAULTS),
                   help=f"with --faults: which, comma-separated (default {','.join(FAULTS)})")
    p.add_argument("--gpio", metavar="GPIO_CASES")
    p.add_argument("--make-machine", action="store_true")
    p.add_argument("--build", required=True)
    p.add_argument("--dut", choices=sorted(MACHINES), default="kernel")
    p.add_argument("--kernel-release", metavar="RELEASE")
    p.add_argument("--arm64-build", default=os.path.join(REPO, "build-aarch64"))
    ARGS, passed = p.parse_known_args()
    global ARCH, KERNEL
    ARCH = "arm64" if ARGS.dut == "kernel-arm64" else "amd64"
    KERNEL = ["--dut", ARGS.dut] + (["--kernel-release", ARGS.kernel_release] if ARGS.kernel_release else [])
    ARGS.fault_cases = ARGS.fault_cases.split(",")
    unknown = [c for c in ARGS.fault_cases if c not in FAULTS]
    if unknown:
        p.error(f"no fault case {', '.join(unknown)}")
    if os.geteuid() != 0:
        print("skipped: the kernel DUT's bench runs need root")
        return SKIP
    programs = ["--build", ARGS.build] + passed
    if ARGS.compare:
        from bench import harness  # the package is on the module path under CTest
        tool = program_arg(passed, "pins-tool") or os.path.join(ARGS.build, "bench", "bench-pins")
        test_bench.CATALOGUE.update(harness.load_table(tool).models)
        names = ARGS.cases.split(",")
        unknown = [n for n in names if n not in CASES]
        if unknown:
            p.error(f"no case {', '.join(unknown)}")
        return 0 if compare(programs, names) else 1
    if ARGS.faults:
        return 0 if faults(programs) else 1
    if ARGS.gpio:
        preload = program_arg(passed, "preload") or os.path.join(ARGS.build, "bench", "simdut", "preload",
                                                                 "libsimdut.so")
        return 0 if gpio(ARGS.gpio, preload) else 1
    if ARGS.make_machine:
        return 0 if make_machine() else 1
    p.error("--compare, --faults, --gpio or --make-machine")


if __name__ == "__main__":
    sys.exit(main())
