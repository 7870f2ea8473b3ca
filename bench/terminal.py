"""The operator's terminal as the bench watches it live: lines with their
colours and arrival times, and the verdict, for the bench's waits and
timing. The run's steps and records are the station's reading of the
terminal (bench/records.py).

The tester writes every line as a colour prefix (ESC[0m normal, ESC[32m
green, ESC[31m red), the text and CR LF; a cleared screen is ESC c ESC[0m
before the next line's prefix.
"""

import time

CLEAR = b"\x1bc\x1b[0m"
PREFIXES = {b"\x1b[0m": "normal", b"\x1b[32m": "green", b"\x1b[31m": "red"}
CRLF = b"\r\n"
FAILED_SUFFIX = " <========== FAILED"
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


class Watch:
    """The lines as they arrived, and the verdict line once it is there: what
    the bench waits on and times. Which step a line belongs to is the
    station's reading (bench/records.py)."""

    def __init__(self):
        self.lines = []
        self.verdict = None  # "ok" or "failed"
        self.verdict_line = None

    def add(self, line):
        self.lines.append(line)
        if self.verdict is None and line.text in (VERDICT_OK, VERDICT_FAILED):
            self.verdict = "ok" if line.text == VERDICT_OK else "failed"
            self.verdict_line = line
