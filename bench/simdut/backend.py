"""The sandbox DUT (--dut sandbox, the agent's models): the unchanged agent
in the simulated DUT (simdut.py) on this PC's kernel, started at power-on."""

import os

from bench import dut, scenario
from bench.simdut import simdut


def agent_env():
    """A sanitizer build of the agent runs with the preload library loaded
    before its runtime: tell the runtime that this is meant."""
    options = os.environ.get("ASAN_OPTIONS", "")
    return {"ASAN_OPTIONS": (options + ":" if options else "") + "verify_asan_link_order=0"}


class SandboxDut(dut.Dut):
    def __init__(self, context):
        super().__init__(context)
        args, files = context.args, context.files
        options = dict(wlan=args.model == scenario.WLAN_MODEL, aps=scenario.test_aps(args.model, args.ap),
                       usb1=args.usb1, usb2=args.usb2, nvme=args.nvme, bt=args.bt,
                       wiring=files["wiring.txt"], pinheader=files["pinheader.bin"], link=context.link,
                       stdout=context.agent_out, stderr=context.agent_out, env=agent_env())
        if args.avphys_bytes is not None:
            options["avphys_bytes"] = args.avphys_bytes
        self.sim = simdut.Dut(context.programs["dut-agent"], context.programs["preload"], **options)
        self.powered = False

    @classmethod
    def programs(cls, args):
        return {"dut-agent": args.agent or os.path.join(args.build, "dut-agent", "dut-agent"),
                "preload": args.preload or os.path.join(args.build, "bench", "simdut", "preload", "libsimdut.so")}

    def power_on(self):
        try:
            self.sim.__enter__()
        except simdut.NotRoot:
            raise
        except dut.SetupError as e:
            raise dut.SetupError(f"the simulated DUT could not be set up: {e}") from e
        self.powered = True

    def kill_agent(self):
        if not self.powered or self.sim.proc.poll() is not None:
            return False
        self.sim.kill_program()
        return True

    def wait(self, timeout=None):
        return self.sim.wait(timeout) if self.powered else None

    def close(self):
        if self.powered:
            self.sim.close()
