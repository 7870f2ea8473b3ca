"""The bench's wiring harness: the firmware's table as compiled (bench-pins),
the wires between the DUT's lines and the tester's inputs with the
scenario's faults, and the shared pin-header file (pinheader.py) through
which tester-sim reads them.

The table comes from bench-pins (the step table, the boot wait and the
catalogue as compiled into the agent), so the bench's wiring, its waits and
its expectations always match what the tester and the agent were built with.
The wiring file is what the simulated DUT's preload library reads: one wire
a line, "<dutGpio> P<port><bit> <fault>", fault ok, open, stuck-high,
stuck-low or short:<otherDutGpio>.
"""

import json
import subprocess

from bench import terminal

WIRE_FAULTS = ("open", "stuck-high", "stuck-low", "short", "swap")


class Pin:
    def __init__(self, record):
        self.row = record["row"]
        self.tester_name = record["tester_pin"]
        self.tester_port = record["tester_port"]
        self.tester_bit = record["tester_bit"]
        self.dut_pin = record["dut_pin"]
        self.dut_gpio = record["dut_gpio"]
        self.dut_name = record["dut_name"]
        self.pullup = record["pullup"]

    def wire_name(self):
        """The wire as the tester names it on its terminal."""
        return f"{self.tester_name} {self.dut_name} {self.dut_pin}"


class Model:
    def __init__(self, record):
        self.number = record["number"]
        self.name = record["name"]
        self.steps = list(record["steps"])  # command codes, the boot announcement's first
        self.pins = [Pin(pin) for pin in record["pins"]]
        self.step_tokens = {}  # {code: token} of its steps, set by the Table


class Step:
    """One step of the firmware's step table."""

    def __init__(self, record):
        self.code = record["code"]
        self.token = record["token"]
        self.name = record["name"]
        self.corrupted_line = record["corrupted_line"]
        self.reply_length = record["reply_length"]
        self.reply_per_port = record["reply_per_port"]
        self.timeout_ms = record["timeout_ms"]


class Table:
    """What bench-pins prints: steps by code, models by number, the boot
    announcement's code and wait, the result bytes, the terminal's bytes and
    wording, the frame bytes and the pin-header layout."""

    def __init__(self, doc):
        self.steps = {s["code"]: Step(s) for s in doc["steps"]}
        self.models = {m["number"]: Model(m) for m in doc["models"]}
        for model in self.models.values():
            model.step_tokens = {c: self.steps[c].token for c in model.steps if c in self.steps}
        self.boot_code = doc["boot"]["code"]
        self.boot_count = doc["boot"]["count"]
        self.result_ok = doc["results"]["ok"]
        self.result_failed = doc["results"]["failed"]
        self.boot_wait_ms = doc["boot"]["wait_ms"]
        self.frame_start = bytes(doc["frame"]["start"])
        self.frame_end = bytes(doc["frame"]["end"])
        self.pin_header_magic = doc["pin_header"]["magic"]
        self.pin_header_ports = doc["pin_header"]["ports"]
        self.terminal = terminal.Wording(doc["terminal"])

    def step_code(self, token):
        """The command code of a step named by its token, or None."""
        return next((s.code for s in self.steps.values() if s.token == token), None)

    def boot_wait_s(self):
        """The tester's longest wait for the boot announcement."""
        return (self.boot_count + 1) * self.boot_wait_ms / 1000


class HarnessError(Exception):
    pass


def load_table(tool):
    """The Table of the bench-pins program."""
    try:
        out = subprocess.run([tool], check=True, stdout=subprocess.PIPE, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        raise HarnessError(f"cannot read the table from {tool}: {e}") from e
    try:
        return Table(json.loads(out))
    except (ValueError, KeyError, TypeError) as e:
        raise HarnessError(f"{tool}: not the table bench-pins prints: {e!r}") from e


def find_row(model, text):
    """The row named by its index, its tester pin (PA4) or its DUT pin name."""
    if text.isdigit():
        row = int(text)
        if row < len(model.pins):
            return model.pins[row]
    for pin in model.pins:
        if text in (pin.tester_name, pin.dut_name):
            return pin
    raise HarnessError(f"no row {text!r} in {model.name} (rows 0..{len(model.pins) - 1}, "
                       "tester pins such as PA4, or DUT pin names)")


class WireFault:
    """ROW:open, ROW:stuck-high, ROW:stuck-low, ROW:short:ROW2, ROW:swap:ROW2."""

    def __init__(self, text):
        parts = text.split(":")
        if len(parts) < 2 or parts[1] not in WIRE_FAULTS:
            raise HarnessError(f"bad wire fault {text!r}: expected ROW:open, ROW:stuck-high, "
                               "ROW:stuck-low, ROW:short:ROW2 or ROW:swap:ROW2")
        self.row = parts[0]
        self.kind = parts[1]
        two_rows = self.kind in ("short", "swap")
        if len(parts) != (3 if two_rows else 2):
            raise HarnessError(f"bad wire fault {text!r}")
        self.other = parts[2] if two_rows else None
        self.text = text


def wiring(model, faults):
    """The wiring file's lines: every row of the table, with the faults."""
    wires = {pin.row: [pin.dut_gpio, pin, "ok"] for pin in model.pins}
    for fault in faults:
        pin = find_row(model, fault.row)
        if fault.kind == "short":
            other = find_row(model, fault.other)
            if other.row == pin.row:
                raise HarnessError(f"{fault.text}: a wire cannot be shorted to itself")
            wires[pin.row][2] = f"short:{other.dut_gpio}"
        elif fault.kind == "swap":
            other = find_row(model, fault.other)
            if other.row == pin.row:
                raise HarnessError(f"{fault.text}: a wire cannot be swapped with itself")
            # Each DUT line lands on the other row's tester input.
            wires[pin.row][0], wires[other.row][0] = other.dut_gpio, pin.dut_gpio
        else:
            wires[pin.row][2] = fault.kind
    lines = [f"# {model.name}: <dutGpio> <tester pin> <fault>"]
    for row in sorted(wires):
        gpio, pin, kind = wires[row]
        lines.append(f"{gpio} P{pin.tester_port}{pin.tester_bit} {kind}  # row {row} {pin.wire_name()}")
    return lines
