"""The bench's wiring harness: the model's pin table, the wires between the
DUT's lines and the tester's inputs with the scenario's faults, and the
shared pin-header file (pinheader.py) through which tester-sim reads them.

The table comes from bench-pins (the catalogue as compiled into the agent),
so the wiring always matches what the tester and the agent were built with.
The wiring file is what the simulated DUT's preload library reads: one wire
a line, "<dutGpio> P<port><bit> <fault>", fault ok, open, stuck-high,
stuck-low or short:<otherDutGpio>.
"""

import subprocess

WIRE_FAULTS = ("open", "stuck-high", "stuck-low", "short", "swap")


class Pin:
    def __init__(self, row, tester_name, tester_bit, dut_pin, dut_gpio, dut_name, pullup):
        self.row = row
        self.tester_name = tester_name
        self.tester_bit = tester_bit
        self.dut_pin = dut_pin
        self.dut_gpio = dut_gpio
        self.dut_name = dut_name
        self.pullup = pullup

    def wire_name(self):
        """The wire as the tester names it on its terminal."""
        return f"{self.tester_name} {self.dut_name} {self.dut_pin}"


class Model:
    def __init__(self, number, name, steps):
        self.number = number
        self.name = name
        self.steps = steps
        self.pins = []


class HarnessError(Exception):
    pass


def load_models(tool):
    """{model number: Model} from the bench-pins program."""
    try:
        out = subprocess.run([tool], check=True, stdout=subprocess.PIPE, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        raise HarnessError(f"cannot read the pin tables from {tool}: {e}") from e
    models = {}
    model = None
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[0] == "model":
            model = Model(int(fields[1]), fields[2], [int(s) for s in fields[3:]])
            models[model.number] = model
        elif fields and fields[0] == "pin" and model is not None:
            model.pins.append(Pin(int(fields[1]), fields[2], int(fields[3]), int(fields[4]),
                                  int(fields[5]), fields[6], fields[7] == "1"))
        else:
            raise HarnessError(f"{tool}: unexpected line {line!r}")
    return models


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
        lines.append(f"{gpio} P{pin.tester_name[1]}{pin.tester_bit} {kind}  # row {row} {pin.wire_name()}")
    return lines
