"""proto-dut from Python: the stand-in DUT program of every catalogue model
(main.cpp says what it does), its command line from a scenario, and a
running instance on the bench's link in real time."""

from bench import children

MEDIA = ("good", "absent", "nomarker")
BLUETOOTH = ("ok", "hciconfig-fail", "no-hci0", "discoverable-fail", "pairable-fail")


def scenario_options(ap=90, usb1="good", usb2="good", nvme="good", bt="ok", eth="good",
                     sdram="good", replies=()):
    """proto-dut's options for the checks' outcomes; ap is a strength or None."""
    options = ["--ap", "none" if ap is None else str(ap), "--usb1", usb1, "--usb2", usb2,
               "--nvme", nvme, "--bt", bt, "--eth", eth, "--sdram", sdram]
    for reply in replies:
        options += ["--reply", reply]
    return options


class ProtoDut:
    """proto-dut on a serial device, in real time, as a context manager: it
    announces at once, and on the way out it is given a moment to end after
    the finish command, then stopped."""

    def __init__(self, program, model, link, wiring, pinheader, options, stdout, stderr):
        self.command = [program, "--model", str(model), "--link", link, "--wiring", wiring,
                        "--pinheader", pinheader] + list(options)
        self.stdout = stdout
        self.stderr = stderr
        self.proc = None

    def __enter__(self):
        self.proc = children.start(self.command, stdout=self.stdout, stderr=self.stderr)
        return self

    def wait(self, timeout=None):
        return self.proc.wait(timeout=timeout)

    def kill_program(self):
        """Kills proto-dut and returns once it has ended (the bench's
        --kill-agent-at, before the request's last byte is delivered)."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        return False
