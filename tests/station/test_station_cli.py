#!/usr/bin/python3
"""The station program end to end, one case at a time: its command line and
errors, import and export, the work order, exactly-once recording through
kill -9 and restart (import and live with a journal), a live pty, and
PostgreSQL (a throwaway cluster this test starts on a private socket),
including a database that goes down and comes back. Reading never waits
for storage: a locked SQLite database, a PostgreSQL server that hangs, a
full disk under the journal; a stop by SIGTERM or SIGINT is clean.

    test_station_cli.py --case NAME --station BIN --streams DIR
    test_station_cli.py --list-cases

The streams are the firmware's terminal streams of station-streams
(DIR/NAME.log with DIR/NAME.expect.json). Exit status 0 passed, 1 failed,
77 skipped (no PostgreSQL server binaries, or not root for them).
"""

import argparse
import datetime
import contextlib
import ctypes
import errno
import fcntl
import glob
import http.client
import json
import os
import pty
import pwd
import random
import re
import select
import signal
import sqlite3
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import urllib.error
import urllib.request
import xml.etree.ElementTree as ElementTree

from bench.children import die_with_parent
from pgcluster import Postgres, Unavailable

SKIP = 77


class Skip(Exception):
    pass


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def script_main(main):
    """Exits with main()'s status; a failed check is status 1 with its message."""
    try:
        sys.exit(main())
    except AssertionError as e:
        print(f"FAILED: {e}")
        sys.exit(1)


class Ctx:
    def __init__(self, station, streams, tmp, schema_v1=None, test_station=None):
        self.station = station
        self.test_station = test_station  # the gtest binary, for the store's PostgreSQL case
        self.streams = streams
        self.tmp = tmp
        self.schema_v1 = schema_v1  # station-schema-v1, for the migration cases

    def stream(self, name):
        with open(os.path.join(self.streams, name + ".log"), "rb") as f:
            return f.read()

    def expectation(self, name):
        with open(os.path.join(self.streams, name + ".expect.json")) as f:
            return json.load(f)

    def names(self):
        return sorted(os.path.basename(p)[:-len(".log")] for p in glob.glob(os.path.join(self.streams, "*.log")))

    def run(self, *args, check_status=0, timeout=120):
        p = subprocess.run([self.station, *args], capture_output=True, timeout=timeout, preexec_fn=die_with_parent)
        if check_status is not None and p.returncode != check_status:
            raise AssertionError(f"station {' '.join(args)}: status {p.returncode}, want {check_status}\n"
                                 f"stderr: {p.stderr.decode(errors='replace')}")
        return p

    def export(self, db, *extra):
        out = self.run("--export", "--db", db, *extra).stdout.decode()
        return [json.loads(line) for line in out.splitlines()]

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path


def comparable(record):
    """A record without what differs between two readings of one stream:
    its id and the times the bytes were read."""
    r = dict(record)
    for key in ("id", "started", "ended"):
        r.pop(key)
    r["steps"] = [{k: v for k, v in s.items() if k not in ("started", "ended")} for s in r["steps"]]
    return r


def many_runs(ctx, count, seed):
    """A stream of `count` runs picked from the scenarios, some cut by a
    reset part-way; returns the bytes."""
    rng = random.Random(seed)
    names = ctx.names()
    streams = {n: ctx.stream(n) for n in names}
    out = bytearray()
    for _ in range(count):
        data = streams[rng.choice(names)]
        if rng.random() < 0.1:
            data = data[:rng.randrange(len(data))]  # a reset before the verdict
        out += data
    return bytes(out)


# ---- command line ------------------------------------------------------

def case_help(ctx):
    p = ctx.run("--help")
    text = p.stdout.decode()
    for option in ("--terminal", "--import", "--export", "--db", "--station-id", "--expect-model",
                   "--serial-number", "--run-type", "--retest-limit", "--journal", "--since", "--format", "--help",
                   "sqlite:", "postgresql://"):
        check(option in text, f"--help does not mention {option}")


def case_errors(ctx):
    missing = os.path.join(ctx.tmp, "missing")
    good = ctx.write("good.log", ctx.stream("good"))
    cases = [
        ("bad option", ["--frobnicate"]),
        ("no mode", []),
        ("two modes", ["--import", good, "--export"]),
        ("unreadable import", ["--import", missing]),
        ("unreadable terminal", ["--terminal", missing]),
        ("bad model", ["--import", good, "--expect-model", "99"]),
        ("bad model name", ["--import", good, "--expect-model", "Quenmark-9"]),
        ("bad since", ["--export", "--since", "yesterday", "--db", "sqlite:" + os.path.join(ctx.tmp, "e.db")]),
        ("bad format", ["--export", "--format", "xml", "--db", "sqlite:" + os.path.join(ctx.tmp, "e.db")]),
        ("format without export", ["--import", good, "--format", "junit"]),
        ("bad db url", ["--import", good, "--db", "mysql://x"]),
        ("sqlite in a missing dir", ["--import", good, "--db", "sqlite:" + os.path.join(missing, "x", "s.db")]),
        ("unreachable postgres", ["--import", good, "--db", f"postgresql:///x?host={missing}&port=5999"]),
        ("bad run type", ["--import", good, "--run-type", "scrap"]),
        ("bad retest limit", ["--import", good, "--retest-limit", "0"]),
        ("retest limit not a number", ["--import", good, "--retest-limit", "3x"]),
    ]
    for name, args in cases:
        p = ctx.run(*args, check_status=None)
        err = p.stderr.decode()
        check(p.returncode == 2, f"{name}: status {p.returncode}, want 2 ({err!r})")
        check(err.count("\n") == 1 and err.startswith("station: "), f"{name}: not one line: {err!r}")


def as_nobody():
    """For preexec_fn: the station runs as nobody (root reads any file)."""
    user = pwd.getpwnam("nobody")
    os.setgid(user.pw_gid)
    os.setuid(user.pw_uid)
    die_with_parent()


def case_bad_paths(ctx):
    """A path the station cannot read from, given to --terminal or
    --import: status 2, one line, and no database or journal made (every
    path is opened before the database)."""
    missing = os.path.join(ctx.tmp, "missing")
    directory = os.path.join(ctx.tmp, "a-directory")
    os.mkdir(directory)
    locked = ctx.write("locked.log", ctx.stream("good"))
    os.chmod(locked, 0)
    out = os.path.join(ctx.tmp, "out")
    os.mkdir(out)
    os.chmod(out, 0o777)  # nobody could make the database here
    unreadable_user = as_nobody if os.geteuid() == 0 else die_with_parent
    cases = [  # name, mode, path, run as
        ("missing terminal", "--terminal", missing, die_with_parent),
        ("directory as terminal", "--terminal", directory, die_with_parent),
        ("unreadable terminal", "--terminal", locked, unreadable_user),
        ("missing import", "--import", missing, die_with_parent),
        ("directory as import", "--import", directory, die_with_parent),
        ("unreadable import", "--import", locked, unreadable_user),
    ]
    for name, mode, path, user in cases:
        db = os.path.join(out, "station.db")
        p = subprocess.run([ctx.station, mode, path, "--db", "sqlite:" + db], capture_output=True, timeout=60,
                           preexec_fn=user)
        err = p.stderr.decode()
        check(p.returncode == 2, f"{name}: status {p.returncode}, want 2 ({err!r})")
        check(err.count("\n") == 1 and err.startswith("station: " + path), f"{name}: not one line: {err!r}")
        check(os.listdir(out) == [], f"{name}: made {os.listdir(out)}")


# ---- import and export ---------------------------------------------------

def check_scenario_record(name, want, got):
    check(got["verdict"] == want["verdict"], f"{name}: verdict {got['verdict']}, want {want['verdict']}")
    if want["model"] is None:
        check(got["model"] is None, f"{name}: model {got['model']}")
    else:
        check(got["model"] == {"number": want["model"], "name": want["model_name"]}, f"{name}: model {got['model']}")
    faults = [{"kind": f["kind"], "tester_pins": [r["tester_pin"] for r in f["rows"]]} for f in got["diagnosis"]]
    check(faults == want["diagnosis"], f"{name}: diagnosis {faults}, want {want['diagnosis']}")
    check(got["unexplained_bytes"] == 0, f"{name}: unexplained {got['unexplained_bytes']}")


def case_import_export(ctx):
    """Every scenario's stream imported: its record as expected; a second
    import of the same file records nothing again."""
    names = ctx.names()
    path = ctx.write("all.log", b"".join(ctx.stream(n) for n in names))
    db = "sqlite:" + os.path.join(ctx.tmp, "s.db")
    err = ctx.run("--import", path, "--db", db, "--station-id", "line-1").stderr.decode()
    check(f"{len(names)} runs recorded, 0 already there" in err, err)
    records = ctx.export(db)
    check(len(records) == len(names), f"{len(records)} records for {len(names)} runs")
    for name, record in zip(names, records):
        check_scenario_record(name, ctx.expectation(name), record)
        check(record["station"] == "line-1", record["station"])
    err = ctx.run("--import", path, "--db", db).stderr.decode()
    check(f"0 runs recorded, {len(names)} already there" in err, err)
    check(len(ctx.export(db)) == len(names), "second import added records")

    # --since: the runs started at or after a time; none in the future.
    first = records[0]["started"]
    check(len(ctx.export(db, "--since", first)) == len(names), "--since of the first run's start")
    check(ctx.export(db, "--since", "2999-01-01T00:00:00Z") == [], "--since in the future")

    # A run cut in its GPIO step (the stream ends before the step's result).
    good = ctx.stream("good")
    cut = ctx.write("cut.log", good[:good.index(b"Gpio test OK")])
    ctx.run("--import", cut, "--db", db)
    check_junit(ctx, db, ctx.export(db))


def check_junit(ctx, db, records):
    """--format junit: one suite per record, a testcase per step, a failed
    step a failure and an incomplete one an error, as the JSON has them."""
    suites = ElementTree.fromstring(ctx.run("--export", "--format", "junit", "--db", db).stdout).findall("testsuite")
    check(len(suites) == len(records), f"{len(suites)} JUnit suites for {len(records)} records")
    results = [s["result"] for r in records for s in r["steps"]]
    check("incomplete" in results and "failed" in results, f"the streams lack a failed or incomplete step: {results}")
    for suite, record in zip(suites, records):
        cases = suite.findall("testcase")
        got = ["failed" if c.find("failure") is not None else "incomplete" if c.find("error") is not None else "ok"
               for c in cases]
        want = [s["result"] for s in record["steps"]]
        check(got == want, f"run {record['id']}: JUnit results {got}, want {want}")
        check(suite.get("failures") == str(want.count("failed"))
              and suite.get("errors") == str(want.count("incomplete")),
              f"run {record['id']}: failures {suite.get('failures')}, errors {suite.get('errors')} for {want}")


def case_work_order(ctx):
    """--expect-model 13 on a plain-model run gives mismatch; the serial
    number and the order are kept in the record."""
    plain = ctx.write("plain.log", ctx.stream("good-plain"))
    wlan = ctx.write("wlan.log", ctx.stream("good"))
    db = "sqlite:" + os.path.join(ctx.tmp, "s.db")
    ctx.run("--import", plain, "--db", db, "--expect-model", "13", "--serial-number", "QM-0001")
    ctx.run("--import", wlan, "--db", db, "--expect-model", "Quenmark-8MP-WLAN", "--serial-number", "QM-0002")
    records = ctx.export(db)
    check([r["verdict"] for r in records] == ["mismatch", "ok"], [r["verdict"] for r in records])
    check([r["expected_model"] for r in records] == [13, 13], records)
    check([r["serial_number"] for r in records] == ["QM-0001", "QM-0002"], records)


def case_default_db(ctx):
    """Without --db the records go to the user's data directory."""
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(ctx.tmp, "data"))
    path = ctx.write("good.log", ctx.stream("good"))
    subprocess.run([ctx.station, "--import", path], check=True, env=env, capture_output=True)
    check(os.path.exists(os.path.join(ctx.tmp, "data", "brenvik-station", "station.db")), "no default database")
    p = subprocess.run([ctx.station, "--export"], check=True, env=env, capture_output=True)
    check(len(p.stdout.splitlines()) == 1, p.stdout)


# ---- nothing lost ----------------------------------------------------------

def wait_for(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.005)


def case_crash_import(ctx):
    """kill -9 of an import at random points, then the import again until it
    finishes: the records equal those of one clean import."""
    crash_import(ctx, "sqlite:" + os.path.join(ctx.tmp, "clean.db"), "sqlite:" + os.path.join(ctx.tmp, "crash.db"))


def case_crash_import_postgres(ctx):
    """The same into PostgreSQL, whose import joins many batches into one
    transaction and expects no run of a batch to be there already: each
    import after a kill finds the runs stored before it and stores the rest
    once."""
    pg = Postgres(ctx.tmp)
    pg.start()
    try:
        psql = os.path.join(pg.bin, "psql")
        for name in ("clean", "crash"):
            subprocess.run([psql, "-X", "-q", "-d", pg.url, "-c", f"CREATE DATABASE {name}"], check=True,
                           capture_output=True)
        url = pg.url.replace("postgresql:///postgres?", "postgresql:///{}?")
        crash_import(ctx, url.format("clean"), url.format("crash"))
    finally:
        pg.stop()


def crash_import(ctx, clean_db, db):
    data = many_runs(ctx, 4000, seed=1)
    path = ctx.write("many.log", data)
    t0 = time.monotonic()
    ctx.run("--import", path, "--db", clean_db)
    duration = time.monotonic() - t0
    clean = [comparable(r) for r in ctx.export(clean_db)]

    rng = random.Random(2)
    kills = 0
    # Imports killed at random points until ten kills have landed, then one
    # to the end. An import that ends first is no kill; the next ones aim
    # inside its time, since a resumed import has less to do (and a busy PC
    # may have stretched the clean import's time).
    span = duration * 0.5
    for _ in range(60):
        if kills == 10:
            break
        started = time.monotonic()
        p = subprocess.Popen([ctx.station, "--import", path, "--db", db], stderr=subprocess.DEVNULL,
                             preexec_fn=die_with_parent)
        try:
            p.wait(timeout=rng.uniform(0.02, max(0.03, span)))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            kills += 1
            continue
        check(p.returncode == 0, f"import status {p.returncode}")
        span = (time.monotonic() - started) * 0.9
    check(kills == 10, f"only {kills} kills landed")
    p = subprocess.run([ctx.station, "--import", path, "--db", db], stderr=subprocess.PIPE, timeout=300,
                       preexec_fn=die_with_parent)
    check(p.returncode == 0, f"the last import's status {p.returncode}: {p.stderr[-500:]!r}")
    got = [comparable(r) for r in ctx.export(db)]
    check(len(got) == len(clean), f"{len(got)} records after {kills} kills, {len(clean)} from a clean import")
    check(got == clean, "records differ from a clean import")
    print(f"crash_import: {len(clean)} runs into {db.split(':')[0]}, {kills} kills -9, every run recorded once")


class LiveStation:
    """station --terminal FIFO --journal DIR, restartable. Its standard
    error goes to a file, read while it runs (the page's address)."""

    started = 0

    def __init__(self, ctx, fifo, journal, db, extra=()):
        self.args = [ctx.station, "--terminal", fifo, "--journal", journal, "--db", db, *extra]
        self.proc = None
        LiveStation.started += 1
        self.err_path = os.path.join(ctx.tmp, f"station-{LiveStation.started}.err")
        open(self.err_path, "wb").close()
        self.err = None

    def start(self):
        self.err = open(self.err_path, "ab")
        self.proc = subprocess.Popen(self.args, stderr=self.err, preexec_fn=die_with_parent)

    @property
    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read()

    def kill(self, sig=signal.SIGKILL):
        self.proc.send_signal(sig)
        self.proc.wait(timeout=60)
        self.err.close()
        return self.proc.returncode

    def address(self):
        """The page's host and port, once it says it is up."""
        found = []

        def said():
            match = re.search(rb"page at http://127\.0\.0\.1:(\d+)/", self.stderr)
            check(self.proc.poll() is None, f"the station ended: {self.stderr!r}")
            found[:] = [int(match.group(1))] if match else []
            return bool(found)
        wait_for(said, 30, "the page's address")
        return "127.0.0.1", found[0]

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.kill()


def http_get(address, path, timeout=30):
    """(status, body) of a GET."""
    conn = http.client.HTTPConnection(*address, timeout=timeout)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


class LiveEvents:
    """GET /api/live, read on a thread: the events (type, data) as they come."""

    def __init__(self, address):
        self.conn = http.client.HTTPConnection(*address, timeout=120)
        self.conn.request("GET", "/api/live")
        self.response = self.conn.getresponse()
        check(self.response.status == 200, f"/api/live: status {self.response.status}")
        self.events = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        kind, data = None, None
        try:
            for line in iter(self.response.readline, b""):
                line = line.rstrip(b"\r\n")
                if line.startswith(b"event: "):
                    kind = line[7:].decode()
                elif line.startswith(b"data: "):
                    data = json.loads(line[6:])
                elif not line and kind is not None:
                    with self.lock:
                        self.events.append((kind, data))
                    kind, data = None, None
        except (OSError, ValueError, http.client.HTTPException):
            pass

    def wait(self, pred, timeout, what):
        def seen():
            with self.lock:
                return any(pred(kind, data) for kind, data in self.events)
        wait_for(seen, timeout, what)

    def close(self):
        self.conn.sock.shutdown(2)
        self.conn.close()
        self.thread.join(10)


def record_count(ctx, db):
    p = ctx.run("--export", "--db", db, check_status=None)
    return len(p.stdout.splitlines()) if p.returncode == 0 else -1


def case_crash_live(ctx):
    """A live terminal with a journal, killed -9 at random points of a
    stream of many runs and restarted: every run recorded exactly once."""
    data = many_runs(ctx, 300, seed=3) + ctx.stream("good")
    clean_db = "sqlite:" + os.path.join(ctx.tmp, "clean.db")
    ctx.run("--import", ctx.write("many.log", data), "--db", clean_db)
    clean = [comparable(r) for r in ctx.export(clean_db)]

    fifo = os.path.join(ctx.tmp, "terminal")
    os.mkfifo(fifo)
    journal = os.path.join(ctx.tmp, "journal")
    db = "sqlite:" + os.path.join(journal, "station.db")
    station = LiveStation(ctx, fifo, journal, db)
    station.start()
    writer = os.open(fifo, os.O_RDWR)  # never blocks, whether the station is up or not
    journal_file = os.path.join(journal, "terminal.journal")
    rng = random.Random(4)
    sent = kills = chunks = 0
    while sent < len(data):
        chunks += 1
        n = min(len(data) - sent, rng.randrange(1, 20000))
        os.write(writer, data[sent:sent + n])
        sent += n
        # The bytes are journaled before they are parsed: wait for that,
        # then kill at this point of the stream now and then.
        wait_for(lambda: os.path.exists(journal_file) and os.path.getsize(journal_file) == sent, 30,
                 "the journal to take the bytes")
        if chunks % 4 == 0:
            station.kill()
            kills += 1
            station.start()
    want = len(clean)  # the stream ends with a whole run
    wait_for(lambda: record_count(ctx, db) == want, 60, f"{want} records")
    check(station.kill(signal.SIGTERM) == 0, "station did not end cleanly on SIGTERM")
    os.close(writer)
    got = [comparable(r) for r in ctx.export(db)]
    check(got == clean[:want], f"{len(got)} records after {kills} kills differ from a clean import's {want}")
    check(kills >= 3, f"only {kills} kills")
    print(f"crash_live: {want} runs, {kills} kills -9 on a live terminal, every run recorded once")


def case_live_pty(ctx):
    """A live pty (the emulated board's USART1): the run is recorded when
    its verdict line arrives, not before."""
    master, slave = pty.openpty()
    tty.setraw(master)
    name = os.ttyname(slave)
    db = "sqlite:" + os.path.join(ctx.tmp, "s.db")
    p = subprocess.Popen([ctx.station, "--terminal", name, "--db", db, "--station-id", "pty"],
                         stderr=subprocess.PIPE, preexec_fn=die_with_parent)
    try:
        data = ctx.stream("wire-short")
        verdict = data.rindex(b"\x1b[31mDUT tests")
        for k in range(0, verdict, 97):
            os.write(master, data[k:min(k + 97, verdict)])
        time.sleep(0.3)  # give it every chance to record too early
        check(record_count(ctx, db) == 0, "recorded before the verdict")
        os.write(master, data[verdict:])
        wait_for(lambda: record_count(ctx, db) == 1, 30, "the record after the verdict")
        records = ctx.export(db)
        check_scenario_record("wire-short", ctx.expectation("wire-short"), records[0])
        check(records[0]["station"] == "pty", records[0])
    finally:
        p.send_signal(signal.SIGTERM)
        p.communicate(timeout=30)
        os.close(master)
        os.close(slave)
    check(p.returncode == 0, f"status {p.returncode}")


# ---- reading never waits ---------------------------------------------------

def whole_runs(ctx, least, seed):
    """Runs picked from the scenarios, at least `least` bytes, the last one
    whole (so that every run of the stream is recorded once it is read)."""
    data = many_runs(ctx, max(1, least // 900), seed)
    while len(data) < least:
        data += many_runs(ctx, 100, seed + len(data))
    return data + ctx.stream("good")


def write_all(fd, data, timeout, what):
    """Writes `data` to a non-blocking FIFO, failing (not hanging) when the
    reader does not take it in time."""
    deadline = time.monotonic() + timeout
    at = 0
    while at < len(data):
        left = deadline - time.monotonic()
        check(left > 0, f"timed out writing {what}: {at} of {len(data)} bytes taken")
        select.select([], [fd], [], left)
        try:
            at += os.write(fd, data[at:at + (1 << 16)])
        except BlockingIOError:
            pass


def clean_records(ctx, data, name):
    """The records of a clean import of `data`."""
    db = "sqlite:" + os.path.join(ctx.tmp, name + ".db")
    ctx.run("--import", ctx.write(name + ".log", data), "--db", db)
    return [comparable(r) for r in ctx.export(db)]


def stop_import(ctx, name, sig, mode, extra, work, whole, cut):
    """An import stopped after its page stayed up ("import": the whole
    file read), or while it waits on a pipe ("pipe": a whole run and a run
    in progress read): status 0, the whole run recorded, the cut one left
    for the next import."""
    db = "sqlite:" + os.path.join(work, "station.db")
    path = ctx.write(os.path.basename(work) + ".log", whole)
    if mode == "pipe":
        path = os.path.join(work, "pipe")
        os.mkfifo(path)
    p = subprocess.Popen([ctx.station, "--import", path, "--db", db, *extra], stderr=subprocess.PIPE,
                         preexec_fn=die_with_parent)
    try:
        said = b""
        if mode == "pipe":
            writer = os.open(path, os.O_WRONLY)
            os.write(writer, whole + cut)
            waiting = ctypes.c_int(1)
            wait_for(lambda: fcntl.ioctl(writer, termios.FIONREAD, waiting) == 0 and waiting.value == 0, 30,
                     f"{name}: the station to read the pipe")
        while mode == "import" and b"stays up" not in said:
            line = p.stderr.readline()
            check(line != b"", f"{name}: ended before the page stayed up: {said!r}")
            said += line
        p.send_signal(sig)
        said += p.communicate(timeout=30)[1]
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    if mode == "pipe":
        os.close(writer)
        check(b"stopped by a signal" in said, f"{name}: {said!r}")
    check(p.returncode == 0, f"{name}: status {p.returncode}: {said!r}")
    check([r["verdict"] for r in ctx.export(db)] == ["ok"], f"{name}: {ctx.export(db)}")


def case_stops(ctx):
    """SIGTERM and SIGINT, with the page up or not: the station stops
    reading, records the run in progress as incomplete and ends with status
    0; an import whose page stays up, or that waits on a pipe, ends the
    same way."""
    whole = ctx.stream("good-plain")
    cut = ctx.stream("good")
    cut = cut[:cut.index(b"DUT tests")]  # a run in progress: booted, its steps not done
    page = ["--http", "127.0.0.1:0"]
    cases = [  # name, signal, mode, extra options
        ("SIGTERM with the page", signal.SIGTERM, "live", page),
        ("SIGINT with the page", signal.SIGINT, "live", page),
        ("SIGTERM", signal.SIGTERM, "live", []),
        ("SIGINT", signal.SIGINT, "live", []),
        ("SIGTERM after an import with the page", signal.SIGTERM, "import", page),
        ("SIGINT after an import with the page", signal.SIGINT, "import", page),
        ("SIGTERM during an import from a pipe", signal.SIGTERM, "pipe", []),
        ("SIGINT during an import from a pipe", signal.SIGINT, "pipe", page),
    ]
    for k, (name, sig, mode, extra) in enumerate(cases):
        work = os.path.join(ctx.tmp, f"stop{k}")
        os.mkdir(work)
        db = "sqlite:" + os.path.join(work, "station.db")
        if mode != "live":
            stop_import(ctx, name, sig, mode, extra, work, whole, cut)
            continue
        fifo = os.path.join(work, "terminal")
        os.mkfifo(fifo)
        station = LiveStation(ctx, fifo, work, db, extra)
        station.start()
        try:
            if extra:
                station.address()
            writer = os.open(fifo, os.O_RDWR)
            os.write(writer, whole + cut)
            wait_for(lambda: record_count(ctx, db) == 1, 30, f"{name}: the whole run's record")
            status = station.kill(sig)
            os.close(writer)
            check(status == 0, f"{name}: status {status}: {station.stderr!r}")
            verdicts = [r["verdict"] for r in ctx.export(db)]
            check(verdicts == ["ok", "incomplete"], f"{name}: verdicts {verdicts}")
        finally:
            station.stop()


def case_sqlite_locked(ctx):
    """Another connection holds the SQLite database (BEGIN EXCLUSIVE) while
    2 MiB come on the terminal: the FIFO's writer is never held up by the
    database's busy wait (10 s), and every run is recorded once the lock
    goes, as a clean import records it."""
    data = whole_runs(ctx, 2 << 20, seed=20)
    clean = clean_records(ctx, data, "clean")
    fifo = os.path.join(ctx.tmp, "terminal")
    os.mkfifo(fifo)
    journal = os.path.join(ctx.tmp, "journal")
    path = os.path.join(journal, "station.db")
    station = LiveStation(ctx, fifo, journal, "sqlite:" + path)
    station.start()
    lock = None
    try:
        writer = os.open(fifo, os.O_WRONLY)  # blocks while the station does not read
        first = ctx.stream("good-plain")
        os.write(writer, first)
        wait_for(lambda: record_count(ctx, "sqlite:" + path) == 1, 30, "the first record")
        lock = sqlite3.connect(path, isolation_level=None, timeout=30)
        lock.execute("BEGIN EXCLUSIVE")
        done = threading.Event()

        def feed():
            for at in range(0, len(data), 1 << 16):
                os.write(writer, data[at:at + (1 << 16)])
            done.set()
        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        # The busy wait is 10 s a try: a reader that waits for it holds the
        # writer up for longer than this.
        check(done.wait(8), "the FIFO's writer was held up while the database was locked")
        journal_file = os.path.join(journal, "terminal.journal")
        wait_for(lambda: os.path.getsize(journal_file) == len(first) + len(data), 8, "the journal to take the bytes")
        check(station.proc.poll() is None, "the station ended")
        lock.execute("ROLLBACK")
        lock.close()
        lock = None
        want = len(clean) + 1
        wait_for(lambda: record_count(ctx, "sqlite:" + path) == want, 120, f"{want} records")
        check(station.kill(signal.SIGTERM) == 0, "the station did not end cleanly")
        os.close(writer)
        got = [comparable(r) for r in ctx.export("sqlite:" + path)]
        check(got[1:] == clean, f"{len(got) - 1} records differ from a clean import's {len(clean)}")
    finally:
        if lock is not None:
            lock.close()
        station.stop()


CLONE_NEWNS = 0x00020000
MS_REC, MS_PRIVATE = 0x4000, 1 << 18
MNT_DETACH = 2


@contextlib.contextmanager
def private_tmpfs(path, size):
    """A tmpfs of `size` at `path`, in a mount namespace of this process's
    own: the mount goes with the block, or when the process goes, however
    it ends."""
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    if os.geteuid() != 0 or libc.unshare(CLONE_NEWNS) != 0:
        raise Skip("a private tmpfs needs root")
    if libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        raise Skip("cannot make the mounts private: " + os.strerror(ctypes.get_errno()))
    os.mkdir(path)
    if libc.mount(b"tmpfs", path.encode(), b"tmpfs", 0, f"size={size}".encode()) != 0:
        raise Skip("cannot mount a tmpfs: " + os.strerror(ctypes.get_errno()))
    try:
        yield path
    finally:
        libc.umount2(path.encode(), MNT_DETACH)


def fill(directory):
    """Fills the disk of `directory` to the brim; the file that fills it."""
    path = os.path.join(directory, "filler")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        for size in (1 << 16, 4096, 512, 1):
            block = b"x" * size
            try:
                while True:
                    os.write(fd, block)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
    finally:
        os.close(fd)
    return path


def case_full_disk(ctx):
    """The journal and SQLite on an 8 MiB tmpfs filled to the brim while runs
    come: the station reads on, says so once (standard error and the page's
    banner), and when space is freed writes the bytes that waited; every run
    is recorded exactly once, as a clean import of the same bytes records
    them."""
    with private_tmpfs(os.path.join(ctx.tmp, "disk"), "8m") as disk:
        full_disk(ctx, disk)


def full_disk(ctx, disk):
    before = whole_runs(ctx, 200 << 10, seed=30)
    during = whole_runs(ctx, 400 << 10, seed=31)
    clean = clean_records(ctx, before + during, "clean")
    fifo = os.path.join(ctx.tmp, "terminal")
    os.mkfifo(fifo)
    journal = os.path.join(disk, "journal")
    db = "sqlite:" + os.path.join(journal, "station.db")
    station = LiveStation(ctx, fifo, journal, db, ["--http", "127.0.0.1:0"])
    station.start()
    events = None
    try:
        events = LiveEvents(station.address())
        writer = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
        write_all(writer, before, 30, "the runs before the disk filled")
        want_before = len(clean_records(ctx, before, "before"))
        wait_for(lambda: record_count(ctx, db) == want_before, 60, "the records before the disk filled")
        filler = fill(disk)
        write_all(writer, during, 30, "the runs while the disk is full")
        events.wait(lambda kind, data: kind == "status" and "No space left" in (data.get("journal") or ""), 30,
                    "the page's banner to say the journal waits")
        time.sleep(1.5)  # a few tries of the full disk
        check(station.proc.poll() is None, f"the station ended on a full disk: {station.stderr!r}")
        os.unlink(filler)
        journal_file = os.path.join(journal, "terminal.journal")
        wait_for(lambda: os.path.getsize(journal_file) == len(before) + len(during), 30,
                 "the journal to take the bytes that waited")
        wait_for(lambda: record_count(ctx, db) == len(clean), 60, f"{len(clean)} records")
        events.wait(lambda kind, data: kind == "status" and data.get("journal") is None, 30,
                    "the page's banner to clear")
        check(station.kill(signal.SIGTERM) == 0, "the station did not end cleanly")
        os.close(writer)
        got = [comparable(r) for r in ctx.export(db)]
        check(got == clean, f"{len(got)} records differ from a clean import's {len(clean)}")
        err = station.stderr.decode()
        check(err.count("No space left on device") == 1, f"the full disk not said once: {err!r}")
        check(err.count("the disk takes the bytes again") == 1, err)
    finally:
        if events is not None:
            events.close()
        station.stop()


# ---- PostgreSQL ------------------------------------------------------------

def case_postgres(ctx):
    """The same records in PostgreSQL as in SQLite; a second import adds
    none; two stations importing at once into one server each get theirs."""
    pg = Postgres(ctx.tmp)
    pg.start()
    try:
        names = ctx.names()
        path = ctx.write("all.log", b"".join(ctx.stream(n) for n in names))
        lite = "sqlite:" + os.path.join(ctx.tmp, "s.db")
        ctx.run("--import", path, "--db", lite, "--station-id", "a")
        ctx.run("--import", path, "--db", pg.url, "--station-id", "a")
        err = ctx.run("--import", path, "--db", pg.url, "--station-id", "a").stderr.decode()
        check(f"0 runs recorded, {len(names)} already there" in err, err)
        got = [comparable(r) for r in ctx.export(pg.url)]
        check(got == [comparable(r) for r in ctx.export(lite)], "PostgreSQL and SQLite records differ")

        many = [ctx.write(f"many{k}.log", many_runs(ctx, 200, seed=10 + k)) for k in range(2)]
        procs = [subprocess.Popen([ctx.station, "--import", p, "--db", pg.url, "--station-id", f"s{k}"],
                                  stderr=subprocess.PIPE, preexec_fn=die_with_parent) for k, p in enumerate(many)]
        for p in procs:
            _, err = p.communicate(timeout=120)
            check(p.returncode == 0, err.decode())
        stations = [r["station"] for r in ctx.export(pg.url)]
        for k, p in enumerate(many):
            lite_k = "sqlite:" + os.path.join(ctx.tmp, f"many{k}.db")
            ctx.run("--import", p, "--db", lite_k)
            want = len(ctx.export(lite_k))
            check(stations.count(f"s{k}") == want, f"station s{k}: {stations.count(f's{k}')} records, want {want}")
    finally:
        pg.stop()


def migrated_export(ctx, url, load, before=lambda: None):
    """A database of the first schema at `url` holding the scenario runs
    (`load` runs the SQL file that stores them), exported by this station:
    the export is checked against the first schema's, byte for byte, before
    and after a second start (nothing left to migrate). `before` runs just
    before the first start."""
    sql, want = os.path.join(ctx.tmp, "v1.sql"), os.path.join(ctx.tmp, "v1.export")
    subprocess.run([ctx.schema_v1, url, ctx.streams, sql, want], check=True, preexec_fn=die_with_parent)
    load(sql)
    with open(want, "rb") as f:
        expected = f.read()
    check(expected.count(b"\n") > 30, "the first schema's database holds too few runs")
    before()
    for attempt in ("migrating", "migrated"):
        got = ctx.run("--export", "--db", url).stdout
        check(got == expected, f"the export {attempt} differs from the first schema's")


def case_migrate_sqlite(ctx):
    """A SQLite database of the first schema is converted in place; its
    export stays byte for byte what it was."""
    path = os.path.join(ctx.tmp, "v1.db")
    migrated_export(ctx, "sqlite:" + path,
                    lambda sql: subprocess.run(["sqlite3", path, f".read {sql}"], check=True, capture_output=True))


MIGRATION_LOCK_S = 10.5  # longer than the station's bounds on a statement (8 s) and an answer (9 s)


def case_migrate_postgres(ctx):
    """The same for PostgreSQL, where a factory's database may take minutes
    to convert: the migration is not held to the bounds of an ordinary
    statement. Another session holds the runs for longer than those while
    the station starts, and the migration waits for it and completes."""
    pg = Postgres(ctx.tmp)
    pg.start()
    holder = None
    try:
        psql = os.path.join(pg.bin, "psql")

        def query(sql):
            return subprocess.run([psql, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d", pg.url, "-c", sql],
                                  check=True, capture_output=True, text=True).stdout.strip()

        def hold_runs():
            nonlocal holder
            holder = subprocess.Popen(
                [psql, "-X", "-q", "-d", pg.url, "-c",
                 f"BEGIN; LOCK TABLE runs IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep({MIGRATION_LOCK_S}); COMMIT;"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
            wait_for(lambda: query("SELECT count(*) FROM pg_locks WHERE relation = 'runs'::regclass"
                                   " AND mode = 'AccessExclusiveLock' AND granted") == "1", 10,
                     "the other session's lock of the runs")
        start = time.monotonic()
        migrated_export(ctx, pg.url, lambda sql: subprocess.run(
            [psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", pg.url, "-f", sql], check=True, capture_output=True),
            before=hold_runs)
        check(holder.wait(30) == 0, "the session that held the runs failed")
        print(f"migrated behind a lock of {MIGRATION_LOCK_S} s, in {time.monotonic() - start:.1f} s in all")
    finally:
        if holder is not None and holder.poll() is None:
            holder.kill()
            holder.wait()
        pg.stop()


def archive_round_trip(ctx, url, partitions=None):
    """Every run of this month to an archive and back (--archive of the
    first day of next month): the database exports nothing between, and what
    it did before after. `partitions`, when given, counts the partitions of
    runs: the month's is there with its runs and gone after the archive."""
    names = ctx.names()
    path = ctx.write("all.log", b"".join(ctx.stream(n) for n in names))
    ctx.run("--import", path, "--db", url, "--station-id", "a", "--line", "L1")
    before = ctx.run("--export", "--db", url).stdout
    if partitions is not None:
        check(partitions() == 1, f"{partitions()} partitions of runs for one month's runs")
    now = datetime.datetime.now(datetime.timezone.utc)
    next_month = (now.replace(day=1) + datetime.timedelta(days=32)).replace(day=1).strftime("%Y-%m-%d")
    archive = ctx.run("--archive", next_month, "--db", url)
    check(f"{len(names)} runs started before" in archive.stderr.decode(), archive.stderr.decode())
    path = ctx.write("runs.archive", archive.stdout)
    check(ctx.run("--export", "--db", url).stdout == b"", "the archived runs are still there")
    if partitions is not None:
        check(partitions() == 0, "the archived month's partition is still there")
    ctx.run("--import", path, "--db", url)
    check(ctx.run("--export", "--db", url).stdout == before, "the archive read back differs")
    err = ctx.run("--import", path, "--db", url).stderr.decode()
    check(f"0 archived runs recorded, {len(names)} already there" in err, err)
    ctx.run("--archive", "next month", "--db", url, check_status=2)


def case_archive_sqlite(ctx):
    """--archive and --import of its file on SQLite."""
    archive_round_trip(ctx, "sqlite:" + os.path.join(ctx.tmp, "s.db"))


def case_archive_postgres(ctx):
    """The same on PostgreSQL, where runs are partitioned by month and the
    archive drops the month's partition."""
    pg = Postgres(ctx.tmp)
    pg.start()
    try:
        def partitions():
            out = subprocess.run([os.path.join(pg.bin, "psql"), "-X", "-A", "-t", "-d", pg.url, "-c",
                                  "SELECT COUNT(*) FROM pg_inherits WHERE inhparent = 'runs'::regclass"],
                                 capture_output=True, text=True, check=True).stdout
            return int(out.strip())
        archive_round_trip(ctx, pg.url, partitions)
    finally:
        pg.stop()


def case_line(ctx):
    """--line is kept with each run: a station's page shows its own line's
    runs and statistics unless asked for another (line=ID) or every line
    (line=*); a station without --line shows every line."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "web"))
    from served_station import ServedStation
    names = ctx.names()
    url = "sqlite:" + os.path.join(ctx.tmp, "s.db")
    ctx.run("--import", ctx.write("l1.log", b"".join(ctx.stream(n) for n in names)), "--db", url,
            "--station-id", "a", "--line", "L1")
    ctx.run("--import", ctx.write("l2.log", b"".join(ctx.stream(n) for n in names[:3])), "--db", url,
            "--station-id", "b", "--line", "L2")
    everyone = len(names) + 3
    for own, cases in (("L2", {"": 3, "?line=L1": len(names), "?line=*": everyone, "?line=L9": 0}),
                       (None, {"": everyone, "?line=L2": 3})):
        served = ServedStation(ctx.station, ctx.tmp, url, f"page-{own}", extra=("--line", own) if own else ())
        try:
            for query, want in cases.items():
                _, body, _ = served.get("/api/runs" + query)
                got = json.loads(body)["total"]
                check(got == want, f"--line {own}: /api/runs{query} total {got}, want {want}")
                _, body, _ = served.get("/api/stats" + query)
                runs = sum(y["runs"] for y in json.loads(body)["yield"])
                check(runs == want, f"--line {own}: /api/stats{query} counts {runs} runs, want {want}")
        finally:
            served.stop()


def case_units(ctx):
    """A unit imported on three runs, failed twice then passed, under
    --retest-limit 2: attempts 1, 2 and 3, the second one at the limit; an
    engineering run and a run without a serial number beside it. The
    records, GET /api/units/SERIAL, the run_type filter of the listing and
    the CSV, and both yields of /api/stats."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "web"))
    from served_station import ServedStation
    url = "sqlite:" + os.path.join(ctx.tmp, "s.db")
    plan = [("wire-open", ["--serial-number", "U/1"]), ("wire-open", ["--serial-number", "U/1"]),
            ("good", ["--serial-number", "U/1"]),
            ("wire-open", ["--serial-number", "E-1", "--run-type", "engineering"]), ("good", [])]
    for k, (name, extra) in enumerate(plan):
        ctx.run("--import", ctx.write(f"run{k}.log", ctx.stream(name)), "--db", url, "--station-id", f"st-{k % 2}",
                "--retest-limit", "2", *extra)
    got = [(r["serial_number"], r.get("attempt"), r.get("retest_limit_reached", False),
            r.get("run_type", "production"), r["verdict"]) for r in ctx.export(url)]
    check(got == [("U/1", 1, False, "production", "failed"), ("U/1", 2, True, "production", "failed"),
                  ("U/1", 3, False, "production", "ok"), ("E-1", 1, False, "engineering", "failed"),
                  (None, None, False, "production", "ok")], f"records: {got}")

    served = ServedStation(ctx.station, ctx.tmp, url, "page")
    try:
        def get(path):
            try:
                status, body, _ = served.get(path)
            except urllib.error.HTTPError as e:
                status, body = e.code, e.read()
            return status, json.loads(body)

        status, unit = get("/api/units/U%2F1")
        check(status == 200, f"/api/units/U%2F1: {status} {unit}")
        runs = [(r["attempt"], r["verdict"], r["retest_limit_reached"], bool(r["failed_steps"]), bool(r["diagnosis"]))
                for r in unit["runs"]]
        check(unit["serial_number"] == "U/1" and unit["attempts"] == 3, f"unit: {unit}")
        want = [(1, "failed", False, True, True), (2, "failed", True, True, True), (3, "ok", False, False, False)]
        check(runs == want, f"the unit's runs: {runs}")
        for path, want in (("/api/units/nobody", 404), ("/api/units/%01", 400), ("/api/units/" + "x" * 201, 400)):
            status, _ = get(path)
            check(status == want, f"{path}: {status}, want {want}")

        for type_, want in (("engineering", 1), ("production", 4), ("golden", 0)):
            status, page = get(f"/api/runs?run_type={type_}")
            check(status == 200 and page["total"] == want and len(page["runs"]) == want,
                  f"run_type={type_}: {status} {page.get('total')}")
            with urllib.request.urlopen(served.url + f"api/runs.csv?run_type={type_}", timeout=30) as r:
                rows = r.read().decode().splitlines()
            check(len(rows) == want + 1, f"CSV of run_type={type_}: {rows}")

        status, stats = get("/api/stats")
        total = stats["unit_yield"]["total"]
        check((total["units"], total["first_pass"], total["final_pass"], total["retests"]) == (2, 1, 2, 2),
              f"unit yields: {total}")
        check(abs(total["first_pass_yield"] - 0.5) < 1e-9 and total["final_yield"] == 1.0 and
              total["retests_per_unit"] == 1.0, f"unit yields: {total}")
        first = stats["unit_yield"]["first_attempts"]["steps"]
        check([(e["step"], e["failures"]) for e in first] == [("Gpio test", 1)], f"first attempts' steps: {first}")
        check(sum(y["runs"] for y in stats["yield"]) == 5, f"the runs' yield counts every run: {stats['yield']}")
        status, _ = get("/api/stats?run_type=production")
        check(status == 400, f"/api/stats?run_type=production: {status}")
    finally:
        served.stop()


def case_store_postgres(ctx):
    """The store's pages, totals and statistics (test_station's StoreFixture)
    and the line's golden units, fixtures and audit (LineFixture) and its
    units, attempts and yields (UnitFixture) and the conversion of the
    previous schema (PreviousSchema) on PostgreSQL, each test on a fresh
    database: a batch there goes in by COPY, with the units' first runs
    decided for the whole batch."""
    pg = Postgres(ctx.tmp)
    pg.start()
    try:
        listed = subprocess.run([ctx.test_station, "--gtest_list_tests",
                                 "--gtest_filter=StoreFixture.*:LineFixture.*:UnitFixture.*:PreviousSchema.*"],
                                capture_output=True, text=True, check=True).stdout
        tests, suite = [], None
        for line in listed.splitlines():
            if line.startswith("  "):
                tests.append(suite + line.strip())
            else:
                suite = line.strip()
        check(sum(t.startswith("StoreFixture.") for t in tests) >= 4 and
              sum(t.startswith("LineFixture.") for t in tests) >= 4 and
              sum(t.startswith("UnitFixture.") for t in tests) >= 3, f"too few fixture tests: {listed}")
        psql = os.path.join(pg.bin, "psql")
        for k, name in enumerate(tests):
            subprocess.run([psql, "-X", "-q", "-d", pg.url, "-c", f"CREATE DATABASE t{k}"], check=True,
                           capture_output=True)
            url = pg.url.replace("postgresql:///postgres?", f"postgresql:///t{k}?")
            p = subprocess.run([ctx.test_station, f"--gtest_filter={name}"], capture_output=True,
                               text=True, env=dict(os.environ, STATION_TEST_DB=url), preexec_fn=die_with_parent)
            check(p.returncode == 0 and "[  PASSED  ] 1 test" in p.stdout,
                  f"{name} on PostgreSQL:\n{p.stdout[-3000:]}")
    finally:
        pg.stop()


def case_database_down(ctx):
    """PostgreSQL stops while the station runs: it keeps reading, says so
    once on standard error, and writes the waiting records when the server
    is back."""
    pg = Postgres(ctx.tmp)
    pg.start()
    fifo = os.path.join(ctx.tmp, "terminal")
    os.mkfifo(fifo)
    journal = os.path.join(ctx.tmp, "journal")
    station = LiveStation(ctx, fifo, journal, pg.url)
    try:
        station.start()
        writer = os.open(fifo, os.O_RDWR)  # never blocks, whether the station is up or not
        runs = [ctx.stream(n) for n in ("good", "wire-open", "good-plain", "wires-swapped", "boot-timeout")]
        os.write(writer, runs[0])
        wait_for(lambda: record_count(ctx, pg.url) == 1, 30, "the first record")
        pg.stop()
        journal_file = os.path.join(journal, "terminal.journal")
        sent = len(runs[0])
        for data in runs[1:4]:
            os.write(writer, data)
            sent += len(data)
        # Still reading: the journal takes every byte while the server is down.
        wait_for(lambda: os.path.getsize(journal_file) == sent, 30, "the journal to take the bytes")
        time.sleep(2.5)  # a few retries while the server is down
        pg.start()
        os.write(writer, runs[4])
        wait_for(lambda: record_count(ctx, pg.url) == 5, 60, "all five records")
        check(station.kill(signal.SIGTERM) == 0, "station did not end cleanly")
        os.close(writer)
        err = station.stderr.decode()
        check(err.count("cannot write to the database") == 1, f"not said once: {err!r}")
        check("the database is back" in err, err)
        verdicts = [r["verdict"] for r in ctx.export(pg.url)]
        check(verdicts == ["ok", "failed", "ok", "failed", "failed"], verdicts)
    finally:
        if station.proc is not None and station.proc.poll() is None:
            station.kill()
        pg.stop()


def server_processes(pid):
    """The server's process and its children (the backends)."""
    found = [pid]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


def case_postgres_hang(ctx):
    """PostgreSQL stopped with SIGSTOP (a server that hangs, as behind a
    partition that drops packets): the terminal's lines still reach the
    live view, the API answers, the hang is said within 10 s; after SIGCONT
    every run is recorded once."""
    pg = Postgres(ctx.tmp)
    pg.start()
    fifo = os.path.join(ctx.tmp, "terminal")
    os.mkfifo(fifo)
    journal = os.path.join(ctx.tmp, "journal")
    station = LiveStation(ctx, fifo, journal, pg.url, ["--http", "127.0.0.1:0"])
    stopped = []
    events = None
    try:
        station.start()
        address = station.address()
        events = LiveEvents(address)
        writer = os.open(fifo, os.O_RDWR)
        runs = [ctx.stream(n) for n in ("good", "wire-open", "good-plain", "wires-swapped")]
        os.write(writer, runs[0])
        wait_for(lambda: record_count(ctx, pg.url) == 1, 30, "the first record")
        stopped = server_processes(pg.proc.pid)
        for pid in stopped:
            os.kill(pid, signal.SIGSTOP)
        hung = time.monotonic()
        for data in runs[1:]:
            os.write(writer, data)
        # Each run ends with its verdict line: the last one on the live view
        # means every line came through.
        last = runs[-1].rstrip(b"\r\n").rsplit(b"\n", 1)[-1].split(b"m", 1)[-1].strip().decode()
        events.wait(lambda kind, data: kind == "line" and data["text"] == last, 30,
                    "the lines on the live view while the server hangs")
        t0 = time.monotonic()
        hung_status, _ = http_get(address, "/api/runs", timeout=30)
        answered = time.monotonic() - t0
        check(answered < 20, f"/api/runs took {answered:.1f} s")
        wait_for(lambda: b"cannot write to the database" in station.stderr, 30, "the hang to be said")
        noticed = time.monotonic() - hung
        check(noticed < 12, f"the hang noticed after {noticed:.1f} s")
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)
        stopped = []
        wait_for(lambda: record_count(ctx, pg.url) == 4, 60, "all four records")
        status, _ = http_get(address, "/api/runs")
        check(status == 200, f"/api/runs after the hang: status {status}")
        check(station.kill(signal.SIGTERM) == 0, "the station did not end cleanly")
        os.close(writer)
        err = station.stderr.decode()
        check(err.count("cannot write to the database") == 1, f"not said once: {err!r}")
        verdicts = [r["verdict"] for r in ctx.export(pg.url)]
        check(verdicts == ["ok", "failed", "ok", "failed"], verdicts)
        print(f"postgres_hang: the hang said after {noticed:.1f} s; /api/runs answered {hung_status} in"
              f" {answered:.1f} s while the server hung")
    finally:
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)
        if events is not None:
            events.close()
        station.stop()
        pg.stop()


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def cases_main(cases, prefix, options=()):
    """The main of a script of cases (`cases`: each case_NAME function by
    NAME): --list-cases lists them; --case NAME runs one in a folder of its
    own, made with `prefix` and removed after, with a Ctx of --station,
    --streams and the given `options` in order (Ctx's further arguments).
    Status 0 passed, 1 failed, SKIP skipped."""
    p = argparse.ArgumentParser()
    p.add_argument("--list-cases", action="store_true")
    p.add_argument("--case")
    p.add_argument("--station")
    p.add_argument("--streams")
    for option in options:
        p.add_argument(option)
    args = p.parse_args()
    if args.list_cases:
        print("\n".join(cases))
        return 0
    extra = [getattr(args, option[2:].replace("-", "_")) for option in options]
    with tempfile.TemporaryDirectory(prefix=f"{prefix}{args.case}-") as tmp:
        os.chmod(tmp, 0o755)
        try:
            cases[args.case](Ctx(args.station, args.streams, tmp, *extra))
        except (Skip, Unavailable) as e:
            print(f"skipped: {e}")
            return SKIP
        except AssertionError as e:
            print(f"FAILED: {e}")
            return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(cases_main(CASES, "station-", ("--schema-v1", "--test-station")))
