"""The kernel DUTs (--dut kernel and kernel-arm64, the agent's models):
the guest of guest.py, and bench-wire applying the scenario's wiring to
the guest's lines at every GPIO echo. KernelDut is the x86-64 guest with
the agent of the host build; KernelArm64Dut the arm64 guest with the agent
of its arm64 package, both of them and guest-channel cross-built by the
aarch64 preset.

set_up() fetches and builds the guest's kernel when missing, restores the
saved machine (booting and saving it first when there is none) and
returns once the guest is laid out (the module's own Linux boot is not
under test, and emulated it takes longer than the tester's boot wait);
power_on() then lets the agent start as the tester waits, and returns
once the agent runs. Either raises SetupError, with the console's tail,
when the guest fails or the boot time-out runs out.
"""

import glob
import os
import subprocess

from bench import children, dut, scenario
from bench.kerneldut import machine
from bench.kerneldut.guest import Guest

GPIO_COMMAND = 3


REPO = os.path.dirname(os.path.dirname(machine.HERE))
ARM64_BUILD = os.path.join(REPO, "build-aarch64")


class KernelDut(dut.Dut):
    ARCH = "amd64"  # the guest's Debian architecture (machine.ARCHS)
    AGENT_PACKAGE = False  # whether the agent comes from its package (--agent-package)

    def __init__(self, context):
        super().__init__(context)
        self.guest = None
        self.wire = None

    @classmethod
    def programs(cls, args):
        built = os.path.join(args.build, "bench", "kerneldut")
        return {"dut-agent": args.agent or os.path.join(args.build, "dut-agent", "dut-agent"),
                "guest-channel": os.path.join(built, "guest-channel"),
                "bench-wire": os.path.join(built, "bench-wire")}

    @classmethod
    def option_error(cls, args):
        if args.avphys_bytes is not None:
            return "--avphys-bytes: the kernel DUT's free memory is the guest's own"
        if args.kernel_release and not args.kernel_release.endswith(f"-{cls.ARCH}"):
            return (f"--kernel-release: {args.kernel_release} is not an {cls.ARCH} kernel (for --dut {args.dut} "
                    f"its name ends in -{cls.ARCH})")
        if args.agent_package and not cls.AGENT_PACKAGE:
            return "--agent-package is for --dut kernel-arm64"
        return None

    def set_up(self):
        context, args = self.context, self.context.args
        kernel_dir = machine.prepare(args.build, self.ARCH, args.kernel_release)
        # gpio-sim chips for every line of the agent's two records (chip =
        # number / 32).
        gpios = sorted({pin.dut_gpio for number in scenario.AGENT_MODELS
                        for pin in context.table.models[number].pins})
        self.guest = Guest(
            context.programs["dut-agent"], context.programs["guest-channel"], kernel_dir,
            boot_timeout=machine.DEFAULT_BOOT_TIMEOUT_S, link=context.link, agent_out=context.files["agent.out"],
            console=context.files["console.log"], gpios=gpios, chips=gpios[-1] // 32 + 1,
            wlan=args.model == scenario.WLAN_MODEL, aps=scenario.test_aps(args.model, args.ap),
            usb1=args.usb1, usb2=args.usb2, nvme=args.nvme, bt=args.bt, arch=self.ARCH)
        self.wire = children.start([context.programs["bench-wire"], context.files["wiring.txt"],
                                    context.files["pinheader.bin"]],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.guest.__enter__()
            self.guest.wait_ready(machine.DEFAULT_BOOT_TIMEOUT_S)
        except dut.SetupError as e:
            raise dut.SetupError(f"the kernel DUT could not be started: {e}") from e

    def power_on(self):
        self.guest.power_on()
        release = self.guest.wait_started(machine.DEFAULT_BOOT_TIMEOUT_S)
        self.context.note(f"guest's agent started on Linux {release}")

    def before_reply(self, exchange):
        """In the relay's thread, before the first byte of the DUT's reply to
        exchange goes on: after a GPIO command, the agent has set its lines;
        bring the tester's pin header up to date from them."""
        if not exchange.request or exchange.request[0] != GPIO_COMMAND:
            return
        try:
            self.wire.stdin.write(self.guest.levels() + "\n")
            self.wire.stdin.flush()
            answer = self.wire.stdout.readline()
            if answer != "ok\n":
                raise dut.SetupError(f"bench-wire answered {answer!r}")
        except dut.SetupError as e:
            self.context.note(f"lines not read: {e}")

    def kill_agent(self):
        self.guest.kill_agent()
        return True

    def wait(self, timeout=None):
        return None if self.guest is None else self.guest.wait(timeout)

    def close(self):
        if self.guest is not None:
            self.guest.close()
        self._stop_wire()

    def record(self):
        release = self.guest.release if self.guest is not None else None
        return {**super().record(), **({"kernel": release} if release is not None else {})}

    def _stop_wire(self):
        if self.wire is None:
            return
        self.wire.stdin.close()
        try:
            self.wire.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.wire.kill()
            self.wire.wait()
        self.wire.stdout.close()
        self.wire = None


class KernelArm64Dut(KernelDut):
    """The agent as it goes onto the module: its arm64 package in the arm64
    guest. run.json names the guest's machine too (uname -m, aarch64)."""
    ARCH = "arm64"
    AGENT_PACKAGE = True

    @classmethod
    def programs(cls, args):
        built = os.path.join(ARM64_BUILD, "bench", "kerneldut")
        return {"dut-agent": args.agent_package or arm64_package(),
                "guest-channel": os.path.join(built, "guest-channel"),
                "bench-wire": os.path.join(args.build, "bench", "kerneldut", "bench-wire")}

    def record(self):
        machine_name = self.guest.machine if self.guest is not None else None
        return {**super().record(), **({"machine": machine_name} if machine_name else {})}


def arm64_package():
    """The agent's arm64 package that the aarch64 preset's cpack made."""
    found = sorted(glob.glob(os.path.join(ARM64_BUILD, "package", "brenvik-dut-agent_*_arm64.deb")))
    return found[-1] if found else os.path.join(ARM64_BUILD, "package", "brenvik-dut-agent_VERSION_arm64.deb")
