"""The stand-in DUT (--dut sandbox for the models 0..11, which the real
agent does not serve): proto-dut (main.cpp says what it does) on the
bench's link in real time, its command line from the scenario."""

import os

from bench import children, dut


def scenario_options(ap=90, usb1="good", usb2="good", nvme="good", bt="ok", eth="good",
                     sdram="good", replies=()):
    """proto-dut's options for the checks' outcomes; ap is a strength or None."""
    options = ["--ap", "none" if ap is None else str(ap), "--usb1", usb1, "--usb2", usb2,
               "--nvme", nvme, "--bt", bt, "--eth", eth, "--sdram", sdram]
    for reply in replies:
        options += ["--reply", reply]
    return options


class StandInDut(dut.Dut):
    """proto-dut as the bench's DUT: it starts at power-on and announces at
    once; on the way out it is given the moment the bench's wait allows
    after the finish command, then stopped."""

    PROGRAM = "proto-dut"

    def __init__(self, context):
        super().__init__(context)
        args, files = context.args, context.files
        options = scenario_options(ap=args.ap, usb1=args.usb1, usb2=args.usb2, nvme=args.nvme, bt=args.bt,
                                   eth=args.eth, sdram=args.sdram, replies=args.reply)
        self.command = [context.programs["proto-dut"], "--model", str(args.model), "--link", context.link,
                        "--wiring", files["wiring.txt"], "--pinheader", files["pinheader.bin"]] + options
        self.proc = None

    @classmethod
    def programs(cls, args):
        return {"proto-dut": args.proto_dut or os.path.join(args.build, "bench", "protodut", "proto-dut")}

    def power_on(self):
        out = self.context.agent_out
        self.proc = children.start(self.command, stdout=out, stderr=out)

    def kill_agent(self):
        if self.proc is None or self.proc.poll() is not None:
            return False
        self.proc.kill()
        self.proc.wait()
        return True

    def wait(self, timeout=None):
        return None if self.proc is None else self.proc.wait(timeout=timeout)

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
        if self.proc is not None:
            self.proc.wait()
