"""The operator's terminal as the bench watches it live: lines with their
colours and arrival times, the steps they belong to and the verdict, for
the bench's waits and timing. The run's records are the station's reading
of the terminal (bench/records.py).

The tester writes every line as a colour prefix (ESC[0m normal, ESC[32m
green, ESC[31m red), the text and CR LF; a cleared screen is ESC c ESC[0m
before the next line's prefix.
"""

import time

CLEAR = b"\x1bc\x1b[0m"
PREFIXES = {b"\x1b[0m": "normal", b"\x1b[32m": "green", b"\x1b[31m": "red"}
CRLF = b"\r\n"
FAILED_SUFFIX = " <========== FAILED"
OK_SUFFIX = " OK"
VERDICT_OK = "DUT tests OK"
VERDICT_FAILED = "DUT tests" + FAILED_SUFFIX


class Line:
    def __init__(self, raw, at, wall):
        self.raw = raw        # the bytes before CR LF, prefixes included
        self.at = at          # time.monotonic() when the bench read it
        self.wall = wall      # time.time() then
        rest = raw
        self.cleared = False
        while rest.startswith(CLEAR):
            self.cleared = True
            rest = rest[len(CLEAR):]
        self.color = None
        for prefix, color in PREFIXES.items():
            if rest.startswith(prefix):
                self.color = color
                rest = rest[len(prefix):]
                break
        self.text = rest.decode("utf-8", errors="replace")


class LineSplitter:
    """Cuts the terminal's byte stream into lines as it arrives."""

    def __init__(self):
        self._pending = b""

    def feed(self, data):
        self._pending += data
        lines = []
        while CRLF in self._pending:
            raw, self._pending = self._pending.split(CRLF, 1)
            lines.append(Line(raw, time.monotonic(), time.time()))
        return lines

    def rest(self):
        return self._pending


class Step:
    def __init__(self, name, start_line):
        self.name = name
        self.lines = [start_line]
        self.start = start_line
        self.end = None
        self.result = None  # "ok", "failed", or None while running / never finished

class StepRecorder:
    """Groups the terminal's lines into steps.

    Boot: from the first line to "Boot OK" or a failed boot line, and the
    model's name after it. A step: from "Starting NAME ..." to "NAME OK" or
    "NAME <========== FAILED"; the lines between are its own (GPIO
    mismatches, USB ports, corrupted replies). "Procedure <==========
    FAILED" is a step of its own. The verdict ends the run.
    """

    def __init__(self):
        self.lines = []
        self.steps = []
        self.verdict = None  # "ok" or "failed"
        self.verdict_line = None
        self._open = None

    def add(self, line):
        self.lines.append(line)
        if self.verdict is not None:
            return
        text = line.text
        if text in (VERDICT_OK, VERDICT_FAILED):
            self.verdict = "ok" if text == VERDICT_OK else "failed"
            self.verdict_line = line
            return
        step = self._open
        if step is not None:
            step.lines.append(line)
            if text in (step.name + OK_SUFFIX, step.name + FAILED_SUFFIX):
                step.result = "ok" if text.endswith(OK_SUFFIX) else "failed"
                step.end = line
                self._open = None
            return
        if text.startswith("Starting ") and text.endswith(" ..."):
            self._open = self._start(text[len("Starting "):-len(" ...")], line)
            return
        if text == "Procedure" + FAILED_SUFFIX:
            step = self._start("Procedure", line)
            step.result, step.end = "failed", line
            return
        if not self.steps:
            # The boot screens open the boot step; it ends with "Boot OK" or
            # a failed boot line, and the model's name follows it.
            self._start("Boot", line)
        else:
            self.steps[-1].lines.append(line)
        boot = self.steps[-1]
        if boot.name == "Boot" and boot.result is None:
            if text == "Boot" + OK_SUFFIX:
                boot.result, boot.end = "ok", line
            elif text.startswith("Boot") and text.endswith(FAILED_SUFFIX):
                boot.result, boot.end = "failed", line

    def _start(self, name, line):
        step = Step(name, line)
        self.steps.append(step)
        return step

    def step(self, name):
        for step in self.steps:
            if step.name == name:
                return step
        return None
