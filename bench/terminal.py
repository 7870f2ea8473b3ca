"""The operator's terminal as the bench watches it live: lines with their
colours and arrival times, and the verdict, for the bench's waits and
timing. The run's steps and records are the station's reading of the
terminal (bench/records.py).

The bytes and the wording are the firmware's (common/terminalText.h), as
bench-pins exports them (harness.Table.terminal, a Wording): every line is a
colour prefix (normal, green, red), the text and the line end; a cleared
screen is the clear sequence before the next line's prefix.
"""

import time


class Wording:
    """The terminal's bytes and the lines the bench looks for, from the
    "terminal" object bench-pins prints."""

    def __init__(self, doc):
        self.clear = doc["clear"].encode()
        self.prefixes = {doc[color].encode(): color for color in ("normal", "green", "red")}
        self.normal = doc["normal"]
        self.line_end = doc["line_end"].encode()
        self.count_lead = doc["count_lead"]
        self.verdict_ok = doc["verdict_ok"]
        self.verdict_failed = doc["verdict_failed"]

    def verdict_end(self, data, start=0):
        """Where the first verdict line at or after start ends in data (its
        line end included), or -1 while there is none."""
        for text in (self.verdict_ok, self.verdict_failed):
            at = data.find(text.encode(), start)
            end = data.find(self.line_end, at) if at >= 0 else -1
            if end >= 0:
                return end + len(self.line_end)
        return -1

    def verdict_of(self, term):
        """"ok" when the terminal's bytes end with the good verdict's line,
        else "failed"."""
        return "ok" if term.endswith(self.verdict_ok.encode() + self.line_end) else "failed"


class Line:
    def __init__(self, raw, at, wall, wording):
        self.raw = raw        # the bytes before the line end, prefixes included
        self.at = at          # time.monotonic() when the bench read it
        self.wall = wall      # time.time() then
        rest = raw
        self.cleared = False
        while rest.startswith(wording.clear):
            self.cleared = True
            rest = rest[len(wording.clear):]
        self.color = None
        for prefix, color in wording.prefixes.items():
            if rest.startswith(prefix):
                self.color = color
                rest = rest[len(prefix):]
                break
        self.text = rest.decode("utf-8", errors="replace")


class LineSplitter:
    """Cuts the terminal's byte stream into lines as it arrives."""

    def __init__(self, wording):
        self.wording = wording
        self._pending = b""

    def feed(self, data):
        self._pending += data
        lines = []
        end = self.wording.line_end
        while end in self._pending:
            raw, self._pending = self._pending.split(end, 1)
            lines.append(Line(raw, time.monotonic(), time.time(), self.wording))
        return lines

    def rest(self):
        return self._pending


class Watch:
    """The lines as they arrived, and the verdict line once it is there: what
    the bench waits on and times. Which step a line belongs to is the
    station's reading (bench/records.py)."""

    def __init__(self, wording):
        self.wording = wording
        self.lines = []
        self.verdict = None  # "ok" or "failed"
        self.verdict_line = None

    def add(self, line):
        self.lines.append(line)
        verdicts = (self.wording.verdict_ok, self.wording.verdict_failed)
        if self.verdict is None and line.text in verdicts:
            self.verdict = "ok" if line.text == self.wording.verdict_ok else "failed"
            self.verdict_line = line

    def first_screen(self):
        """Whether the tester has shown its first boot screen's count."""
        return any(line.text.startswith(self.wording.count_lead) for line in self.lines)
