#!/usr/bin/python3
"""Barcode scanners on a live station (--scanner), one case at a time: the
serial numbers, models and run types scanned through a pty and a FIFO while
the terminal's runs are read, in the records of SQLite and PostgreSQL and
at once in the live view; a code scanned during a run goes to the next one,
a refused code is stored nowhere; a scanner that goes away is said once
and taken again when it is back, a FIFO without a writer costs no CPU, a
code that never ends costs no memory; and the paths that are no scanner.

    test_station_scanner.py --case NAME --station BIN --streams DIR
    test_station_scanner.py --list-cases

Exit status 0 passed, 1 failed, 77 skipped (no PostgreSQL server, or not
root for it).
"""

import os
import pty
import re
import signal
import sys
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pgcluster import Postgres  # noqa: E402
from test_station_cli import LiveEvents, LiveStation, cases_main, check, wait_for  # noqa: E402


class Pty:
    """A pty whose slave the station opens as a scanner; codes are written
    to the master."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.master)
        self.name = os.ttyname(self.slave)

    def scan(self, data):
        os.write(self.master, data)

    def close(self):
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None


def said(station, pattern, count=1):
    """Waits until the station's standard error has `count` lines matching
    `pattern` (a regular expression of bytes)."""
    wait_for(lambda: len(re.findall(pattern, station.stderr)) >= count, 30,
             f"{pattern!r} said {count} times; stderr: {station.stderr[-2000:]!r}")


def scan_seen(events, code, taken):
    events.wait(lambda kind, data: kind == "scan" and data["code"] == code and data["taken"] == taken, 30,
                f"the scan of {code} ({'taken' if taken else 'refused'}) in the live view")


def until_verdict(data):
    """The stream up to its verdict (the run has started, it has not ended)."""
    return data[:data.rindex(b"DUT tests")]


def scanned_runs(ctx, db):
    """Two runs of a live terminal with scanned work orders: the first
    run's serial number and model are scanned before it; the second's serial
    number and run type while the first is read, its model after, among
    refused codes that change nothing. A scanned serial number is one
    unit's: the third run, scanned for by nobody, has none (and is no
    attempt of the unit before it), while the model and run type hold."""
    fifo = os.path.join(ctx.tmp, "terminal")
    os.mkfifo(fifo)
    scan_fifo = os.path.join(ctx.tmp, "scanner-fifo")
    os.mkfifo(scan_fifo)
    scanner = Pty()
    station = LiveStation(ctx, fifo, os.path.join(ctx.tmp, "journal"), db,
                          ["--http", "127.0.0.1:0", "--scanner", scanner.name, "--scanner", scan_fifo + ":19200"])
    station.start()
    writer = os.open(fifo, os.O_RDWR)
    events = None
    try:
        events = LiveEvents(station.address())
        scanner.scan(b"QM-0001\r\n")
        scan_seen(events, "QM-0001", True)
        events.wait(lambda kind, data: kind == "expect" and data["serial_number"] == "QM-0001", 30,
                    "the serial number in the live view's work order")
        with open(scan_fifo, "wb") as f:  # a FIFO's writer that comes and goes
            f.write(b"MODEL:Quenmark-8MP-WLAN\n")
        scan_seen(events, "MODEL:Quenmark-8MP-WLAN", True)

        good = ctx.stream("good")
        head = until_verdict(good)
        os.write(writer, head)
        events.wait(lambda kind, data: kind == "run-start", 30, "the first run to start")
        scanner.scan(b"QM-0002\r")
        scan_seen(events, "QM-0002", True)
        scanner.scan(b"TYPE:engineering\r\n")
        scan_seen(events, "TYPE:engineering", True)
        events.wait(lambda kind, data: kind == "expect" and data.get("run_type") == "engineering", 30,
                    "the run type in the live view's work order")
        refused = [(b"A\x07B\r", "A\\x07B", "control bytes"),
                   (b"Z" * 200 + b"\r\n", "Z" * 40 + "...", "a code of 200 bytes, over 128"),
                   (b"MODEL:99\r", "MODEL:99", "no catalogue model 99"),
                   (b"TYPE:scrap\n", "TYPE:scrap", "no run type scrap")]
        for data, shown, why in refused:
            scanner.scan(data)
            scan_seen(events, shown, False)
            with events.lock:
                message = [d["message"] for k, d in events.events if k == "scan" and d["code"] == shown][-1]
            check(why in message, f"the live view says {message!r} of {shown}, want {why!r}")
            said(station, re.escape(f"{shown}: refused: ".encode()) + b".*" + re.escape(why.encode()))
        os.write(writer, good[len(head):])
        wait_for(lambda: len(ctx.export(db)) == 1, 30, "the first record")
        scanner.scan(b"MODEL:12\r")
        scan_seen(events, "MODEL:12", True)
        os.write(writer, good)
        wait_for(lambda: len(ctx.export(db)) == 2, 30, "the second record")
        events.wait(lambda kind, data: kind == "expect" and data["serial_number"] is None, 30,
                    "the live view's work order without the used serial number")
        os.write(writer, good)
        wait_for(lambda: len(ctx.export(db)) == 3, 30, "the third record")
    finally:
        if events is not None:
            events.close()
        status = station.kill(signal.SIGTERM)
        os.close(writer)
        scanner.close()
    check(status == 0, f"station status {status}: {station.stderr[-2000:]!r}")
    records = ctx.export(db)
    # A production run's record names no run type.
    got = [(r.get("serial_number"), r["expected_model"], r.get("run_type", "production"), r["verdict"])
           for r in records]
    want = [("QM-0001", 13, "production", "ok"), ("QM-0002", 12, "engineering", "mismatch"),
            (None, 12, "engineering", "mismatch")]
    check(got == want, f"records (serial number, work order's model, run type, verdict) {got}, want {want}")
    err = station.stderr
    for line in (rb"scanner /dev/pts/\d+: serial, 9600 baud",
                 rb"scanner /dev/pts/\d+: QM-0001: serial number QM-0001 for the next run",
                 rb"scanner /dev/pts/\d+: TYPE:engineering: run type engineering for the next run",
                 rb"scanner [^ ]*scanner-fifo: MODEL:Quenmark-8MP-WLAN: model Quenmark-8MP-WLAN \(13\) for the next",
                 rb"scanner /dev/pts/\d+: MODEL:12: model Quenmark-8MP \(12\) for the next run"):
        check(re.search(line, err), f"standard error does not say {line!r}: {err[-2000:]!r}")
    check(b"ZZZZ" * 20 not in err, "a refused code's bytes went whole to the log")
    print(f"scanned: {got}; {len(refused)} refused codes stored nowhere")


def case_scanned_sqlite(ctx):
    scanned_runs(ctx, "sqlite:" + os.path.join(ctx.tmp, "s.db"))


def case_scanned_postgres(ctx):
    pg = Postgres(ctx.tmp)
    pg.start()
    try:
        scanned_runs(ctx, pg.url)
    finally:
        pg.stop()


def cpu_seconds(pid):
    """The process's user and system CPU time so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmRSS for {pid}")


def point(link, target):
    """Makes `link` a symlink to `target` in one step."""
    tmp = link + ".new"
    os.symlink(target, tmp)
    os.replace(tmp, link)


def case_scanner_gone(ctx):
    """A scanner behind a symlink (as udev's by-id names are) whose pty
    goes and comes back, one that is not there at the start, and a FIFO
    that no one writes: each absence said once, each return taken; the
    terminal's runs are recorded meanwhile with the serial numbers in
    force; waiting costs no CPU (nor a FIFO whose writer went); a code that
    never ends, no memory."""
    fifo = os.path.join(ctx.tmp, "terminal")
    os.mkfifo(fifo)
    idle = os.path.join(ctx.tmp, "idle-fifo")
    os.mkfifo(idle)
    link = os.path.join(ctx.tmp, "usb-scanner")
    late = os.path.join(ctx.tmp, "late-scanner")
    first, second, third = Pty(), None, None
    point(link, first.name)
    db = "sqlite:" + os.path.join(ctx.tmp, "s.db")
    station = LiveStation(ctx, fifo, os.path.join(ctx.tmp, "journal"), db,
                          ["--scanner", link, "--scanner", idle, "--scanner", late])
    station.start()
    writer = os.open(fifo, os.O_RDWR)
    good = ctx.stream("good")
    try:
        said(station, re.escape(f"scanner {late}: No such file or directory; it is opened when it is there".encode()))
        first.scan(b"SN-A\r")
        said(station, rb"usb-scanner: SN-A: serial number SN-A")
        with open(idle, "wb") as f:  # a writer that comes and goes: the FIFO has none after it
            f.write(b"")
        cpu = cpu_seconds(station.proc.pid)
        time.sleep(2.5)  # a retry of the missing scanner falls in here
        spent = cpu_seconds(station.proc.pid) - cpu
        check(spent < 0.5, f"the station used {spent:.2f} s of CPU in 2.5 s of waiting for its scanners")

        # Unplugged: udev takes the by-id link away with the device. (A link
        # left pointing at the old pty's name could reach another program's
        # pty that took the number meanwhile.)
        first.close()
        os.unlink(link)
        said(station, re.escape(f"scanner {link}: ".encode()) + rb".*it is opened again when it is back")
        os.write(writer, good)
        wait_for(lambda: len(ctx.export(db)) == 1, 30, "a record while the scanner is away")
        time.sleep(2.5)  # at least one attempt to open it again, which fails
        gone = re.findall(re.escape(f"scanner {link}: ".encode()) + rb".*opened again", station.stderr)
        check(len(gone) == 1, f"the scanner's absence said {len(gone)} times")

        second = Pty()
        point(link, second.name)
        said(station, re.escape(f"scanner {link}: back".encode()))
        second.scan(b"SN-B\r")
        said(station, rb"usb-scanner: SN-B: serial number SN-B")
        third = Pty()
        point(late, third.name)
        said(station, re.escape(f"scanner {late}: back".encode()))

        # A code that never ends: the station keeps none of it.
        rss = rss_bytes(station.proc.pid)
        flood = 16 << 20
        sent = threading.Thread(target=lambda: [second.scan(b"Z" * 65536) for _ in range(flood // 65536)])
        sent.start()
        sent.join(120)
        second.scan(b"\rSN-C\r")
        said(station, f"a code of {flood} bytes, over 128, not stored".encode())
        said(station, rb"usb-scanner: SN-C: serial number SN-C")
        grown = rss_bytes(station.proc.pid) - rss
        check(grown < 4 << 20, f"a code of {flood >> 20} MiB without an end grew the station by {grown >> 10} KiB")
        third.scan(b"SN-D\n")
        said(station, rb"late-scanner: SN-D: serial number SN-D")
        os.write(writer, good)
        wait_for(lambda: len(ctx.export(db)) == 2, 30, "a record after the scanners came back")
    finally:
        status = station.kill(signal.SIGTERM)
        os.close(writer)
        for p in (first, second, third):
            if p is not None:
                p.close()
    check(status == 0, f"station status {status}: {station.stderr[-2000:]!r}")
    got = [r["serial_number"] for r in ctx.export(db)]
    check(got == ["SN-A", "SN-D"], f"serial numbers {got}")
    check(re.search(rb"idle-fifo: .*opened again", station.stderr) is None,
          f"the FIFO without a writer was taken for gone: {station.stderr[-2000:]!r}")
    print(f"scanner gone and back: {got}; {spent:.2f} s of CPU in 2.5 s of waiting; {grown >> 10} KiB more after a "
          f"{flood >> 20} MiB code")


def case_scanner_errors(ctx):
    """Paths that are no scanner, and --scanner where it does not go: status
    2, one message, nothing made."""
    fifo = os.path.join(ctx.tmp, "terminal")
    os.mkfifo(fifo)
    plain = ctx.write("plain", b"QM-1\n")
    out = os.path.join(ctx.tmp, "out")
    os.mkdir(out)
    db = "sqlite:" + os.path.join(out, "s.db")
    live = ["--terminal", fifo, "--journal", out, "--db", db]
    cases = [
        ("a directory", live + ["--scanner", ctx.tmp], "a directory"),
        ("a regular file", live + ["--scanner", plain], "not a serial device, FIFO or input device"),
        ("a character device that is no tty", live + ["--scanner", "/dev/null"], "no tty and no input device"),
        ("a speed termios has not", live + ["--scanner", "/dev/ttyS0:12345"], "no serial speed 12345"),
        ("no path", live + ["--scanner", ""], "--scanner wants a path"),
        ("with --import", ["--import", plain, "--db", db, "--scanner", fifo], "--scanner goes with --terminal"),
    ]
    for what, args, message in cases:
        p = ctx.run(*args, check_status=2)
        err = p.stderr.decode()
        check(message in err, f"{what}: {err!r}")
        check(err.count("\n") == 1, f"{what}: not one line: {err!r}")
        check(os.listdir(out) == [], f"{what}: made {os.listdir(out)}")


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(cases_main(CASES, "station-"))
