"""The bench's DUTs by their --dut name: what each runs the agent on, and
which backend (a dut.Dut) serves a model there. A backend is added here
with one row; the run (bench.py) knows only the interface of dut.py.
"""

import dataclasses

from bench import scenario
from bench.kerneldut.backend import KernelArm64Dut, KernelDut
from bench.protodut.protodut import StandInDut
from bench.simdut.backend import SandboxDut


@dataclasses.dataclass(frozen=True)
class Choice:
    """One --dut name: its help text, the backend of the agent's models and
    the backend of the others (None: it runs the agent's models only)."""
    help: str
    agent: type
    stand_in: type = None


DUTS = {
    "sandbox": Choice("the agent in the simulated DUT on this PC's kernel (default)", SandboxDut, StandInDut),
    "kernel": Choice("the agent on Debian's own kernel in a QEMU x86-64 guest (gpio-sim, a 16550 UART, virtio "
                     "disks), fetched and built into the build tree on first use", KernelDut),
    "kernel-arm64": Choice("the agent's arm64 package (the aarch64 preset) on Debian's arm64 kernel in a QEMU "
                           "Cortex-A53 guest, with the same parts", KernelArm64Dut),
}
DEFAULT = "sandbox"


def backend(name, model):
    """The backend class of --dut name for the model, or None."""
    choice = DUTS[name]
    return choice.agent if model in scenario.AGENT_MODELS else choice.stand_in


def help_text():
    return "; ".join(f"{name}: {choice.help}" for name, choice in DUTS.items())


def option_error(args):
    """Why the options do not fit the chosen DUT, or None."""
    chosen = backend(args.dut, args.model)
    if chosen is None:
        models = " and ".join(str(number) for number in scenario.AGENT_MODELS)
        return f"--dut {args.dut} runs the agent: models {models}"
    if args.kernel_release and not issubclass(chosen, KernelDut):
        return "--kernel-release is for the kernel DUTs (--dut kernel, kernel-arm64)"
    if args.agent_package and not issubclass(chosen, KernelDut):
        return "--agent-package is for --dut kernel-arm64"
    return chosen.option_error(args)


def make(args, context):
    """The DUT of the options, given context (a dut.Context)."""
    return backend(args.dut, args.model)(context)
