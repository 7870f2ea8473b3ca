#!/usr/bin/python3
"""The station's upload end to end (station --upload URL): a receiver under
the test's control (a small HTTP server here) that refuses connections,
answers 5xx, 408 and 429 with Retry-After, takes a body and closes without an
answer, and answers 200 after the station's time-out. Every run arrives, with
the same body under its key each time, in the order recorded per station,
through kill -9 of the station; a 4xx parks exactly the run it answered.

    test_station_upload.py --case NAME --station BIN --streams DIR
    test_station_upload.py --list-cases

The station's time-outs and back-off are shortened for the test through
STATION_UPLOAD_TIMING (CONNECT_MS,REQUEST_MS,BACKOFF_FIRST_MS,BACKOFF_MAX_MS).
Exit status 0 passed, 1 failed, 77 skipped.
"""

import json
import os
import random
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench.children import die_with_parent  # noqa: E402
from pgcluster import Postgres, Unavailable  # noqa: E402
from test_station_cli import LiveStation, Skip, cases_main, check, http_get, many_runs, wait_for  # noqa: E402

# Connect 300 ms, a request 400 ms, back-off from 20 ms to 3 s: a drain
# after an import gives up after 3.4 s without a delivery.
TIMING = "300,400,20,3000"
REQUEST_S = 0.4
# With PostgreSQL: a back-off up to 10 s, so that a drain outlasts the
# database's own reconnection back-off (up to 8 s) after an outage.
TIMING_POSTGRES = "300,400,20,10000"


class Receiver:
    """An HTTP receiver on 127.0.0.1. `plan(key, n)` says what to do with the
    n-th request (from 0) that carries `key`, once its body is read:
    ("ok",), ("status", code, headers, body), ("close",) or ("late",) (taken,
    answered 200 after the station's time-out). Every request read is in
    `requests` as (time, key, body, action); the runs taken, in `taken`."""

    def __init__(self, plan):
        self.plan = plan
        self.lock = threading.Lock()
        self.requests = []
        self.taken = []
        self.per_key = {}
        self.listener = None
        self.stopped = False
        self.refusing = False
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        self._listen()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/records"

    def _listen(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.port))
        s.listen(64)
        s.settimeout(0.05)
        self.listener = s

    def refuse(self, seconds):
        """No listener for `seconds`: connections are refused."""
        with self.lock:
            self.refusing = True
        time.sleep(seconds)
        with self.lock:
            self.refusing = False

    def _serve(self):
        while not self.stopped:
            with self.lock:
                refusing = self.refusing
            if refusing and self.listener is not None:
                self.listener.close()
                self.listener = None
            if not refusing and self.listener is None:
                self._listen()
            if self.listener is None:
                time.sleep(0.01)
                continue
            try:
                conn, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _read_request(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            body += chunk
        return lines[0], headers, body

    def _answer(self, conn):
        conn.settimeout(10)
        try:
            got = self._read_request(conn)
            if got is None:
                return
            line, headers, body = got
            key = headers.get("idempotency-key", "")
            with self.lock:
                n = self.per_key.get(key, 0)
                self.per_key[key] = n + 1
                action = self.plan(key, n)
                self.requests.append((time.monotonic(), key, body, action[0], headers, line))
                if action[0] in ("ok", "late"):
                    self.taken.append((key, body))
            if action[0] == "close":
                return
            if action[0] == "hang":
                time.sleep(action[1])
                return
            if action[0] == "late":
                time.sleep(REQUEST_S * 1.5)
            code, extra, answer = (200, {}, b"{}") if action[0] in ("ok", "late") else action[1:]
            head = f"HTTP/1.1 {code} X\r\nContent-Length: {len(answer)}\r\nConnection: close\r\n"
            for name, value in extra.items():
                head += f"{name}: {value}\r\n"
            conn.sendall(head.encode() + b"\r\n" + answer)
        except OSError:
            pass
        finally:
            conn.close()

    def stop(self):
        self.stopped = True
        self.thread.join(timeout=5)
        if self.listener is not None:
            self.listener.close()


def key_of(station, source, start):
    """The Idempotency-Key the station sends (bytes a header cannot carry
    percent-encoded)."""
    out = ""
    for b in f"{station}:{source}:{start}".encode():
        out += f"%{b:02X}" if b < 0x21 or b > 0x7E or b == 0x25 else chr(b)
    return out


def db_runs(path):
    """(id, key) of every stored run, in id order."""
    with sqlite3.connect(path) as c:
        rows = c.execute("SELECT r.id, r.station, s.name, r.source_start FROM runs r"
                         " JOIN run_sources s ON s.id = r.source_id ORDER BY r.id").fetchall()
    return [(i, key_of(st, src, start)) for i, st, src, start in rows]


def outbox_rows(path):
    with sqlite3.connect(path) as c:
        return c.execute("SELECT run_id, rejected, http_status, answer FROM outbox ORDER BY run_id").fetchall()


def env(timing=TIMING):
    e = dict(os.environ)
    e["STATION_UPLOAD_TIMING"] = timing
    return e


def station_import(ctx, receiver, path, db, *extra, wait=True, stderr=subprocess.PIPE, timing=TIMING):
    args = [ctx.station, "--import", path, "--db", db, "--upload", receiver.url, *extra]
    p = subprocess.Popen(args, stderr=stderr, env=env(timing), preexec_fn=die_with_parent)
    if not wait:
        return p
    _, err = p.communicate(timeout=120)
    check(p.returncode == 0, f"import status {p.returncode}: {err.decode(errors='replace')}")
    return err.decode(errors="replace")


def check_arrivals(ctx, receiver, db_url, runs, what):
    """Every run of `runs` ((id, key), id order) arrived; each key's body the
    same every time it was sent and equal to its record as --export prints
    it; no key the station has not stored; first arrivals in id order per
    station. Returns how many requests carried a key seen before."""
    exported = {r["id"]: json.dumps(r, separators=(",", ":")).encode() for r in ctx.export(db_url)}
    want = {key: run_id for run_id, key in runs}
    bodies = {}
    for _, key, body, _, headers, line in receiver.requests:
        check(key in want, f"{what}: a key the station did not store: {key!r}")
        check(line.startswith("POST /records "), f"{what}: request line {line!r}")
        check(headers.get("content-type") == "application/json", f"{what}: content type {headers}")
        bodies.setdefault(key, set()).add(body)
    for key, seen in bodies.items():
        check(len(seen) == 1, f"{what}: key {key} came with {len(seen)} different bodies")
        check(json.loads(next(iter(seen))) == json.loads(exported[want[key]]),
              f"{what}: the body of {key} is not its exported record")
    first = []
    for key, _ in receiver.taken:
        if key not in first:
            first.append(key)
    missing = [k for k in want if k not in first]
    check(not missing, f"{what}: {len(missing)} runs never arrived, e.g. {missing[:3]}")
    stations = {}
    for key in first:
        stations.setdefault(key.split(":", 1)[0], []).append(want[key])
    for station, ids in stations.items():
        check(ids == sorted(ids), f"{what}: station {station}'s runs arrived out of order")
    return len(receiver.requests) - len(want)


# ---- the receiver's faults, one at a time -----------------------------------

# A fault on the first try of the first run, then 200 for everything: the
# action, and the least wait (s) the station must leave before trying again.
FAULTS = {
    "500": (("status", 500, {}, b"oops"), 0.0),
    "503_retry_after": (("status", 503, {"Retry-After": "1"}, b""), 1.0),
    "408": (("status", 408, {}, b""), 0.0),
    "429_retry_after": (("status", 429, {"Retry-After": "1"}, b"slow down"), 1.0),
    "close_after_body": (("close",), 0.0),
    "late_200": (("late",), REQUEST_S),
}


def case_faults(ctx):
    """Each fault of the receiver on a run's first try: the run is tried
    again (no sooner than Retry-After asks), delivered, and the queue goes
    on in order; refused connections at the start likewise."""
    data = many_runs(ctx, 4, seed=3)
    for name, (action, least) in [*FAULTS.items(), ("refused", (None, 0.0))]:
        first_key = []

        def plan(key, n, action=action):
            if not first_key:
                first_key.append(key)
            return action if action is not None and key == first_key[0] and n == 0 else ("ok",)
        receiver = Receiver(plan)
        refusal = None
        if action is None:
            refusal = threading.Thread(target=receiver.refuse, args=(0.8,))
            refusal.start()
            time.sleep(0.05)
        try:
            path = ctx.write(f"{name}.log", data)
            db = os.path.join(ctx.tmp, f"{name}.db")
            t0 = time.monotonic()
            err = station_import(ctx, receiver, path, "sqlite:" + db)
            check("every run delivered" in err, f"{name}: {err}")
            runs = db_runs(db)
            check(len(runs) >= 3, f"{name}: only {len(runs)} runs")
            again = check_arrivals(ctx, receiver, "sqlite:" + db, runs, name)
            check(outbox_rows(db) == [], f"{name}: the outbox is not empty")
            if action is None:
                check(time.monotonic() - t0 >= 0.8, f"{name}: delivered while the receiver refused")
                check(again == 0, f"{name}: {again} runs sent again after refused connections")
                print("faults: refused: delivered once the receiver listened again")
                continue
            tries = [t for t, key, *_ in receiver.requests if key == runs[0][1]]
            check(len(tries) == 2, f"{name}: the first run was sent {len(tries)} times, want 2")
            check(tries[1] - tries[0] >= least, f"{name}: tried again after {tries[1] - tries[0]:.3f} s,"
                                                f" want at least {least}")
        finally:
            if refusal is not None:
                refusal.join()
            receiver.stop()
        print(f"faults: {name}: delivered after the fault, {again} request(s) sent again")


# Refusals that park the run they answer: the status and the answer's
# first 1 KiB are kept.
REFUSALS = [400, 404, 422]


def drained(err_path):
    """Whether an import with --upload has said how its drain ended."""
    with open(err_path, "rb") as f:
        return b"station: upload: every run delivered" in f.read()


def case_rejected(ctx):
    """A 4xx other than 408 and 429 parks exactly the run it answered, with
    its status and the first 1 KiB of the answer, shown by GET /api/outbox;
    the other runs are delivered in order."""
    data = many_runs(ctx, 6, seed=4)
    for code in REFUSALS:
        keys = []
        answer = ("no such work order " * 200).encode()

        def plan(key, n, code=code):
            if key not in keys:
                keys.append(key)
            return ("status", code, {}, answer) if len(keys) >= 3 and key == keys[2] else ("ok",)
        receiver = Receiver(plan)
        try:
            path = ctx.write(f"rejected-{code}.log", data)
            db = os.path.join(ctx.tmp, f"rejected-{code}.db")
            err_path = os.path.join(ctx.tmp, f"rejected-{code}.err")
            with open(err_path, "wb") as err:
                p = station_import(ctx, receiver, path, "sqlite:" + db, "--http", "127.0.0.1:0", wait=False,
                                   stderr=err)
            wait_for(lambda: drained(err_path), 60, "the queue to drain")
            runs = db_runs(db)
            rows = outbox_rows(db)
            check(rows == [(runs[2][0], 1, code, answer[:1024].decode())],
                  f"{code}: the outbox holds {[(r[0], r[1], r[2]) for r in rows]}, want run {runs[2][0]} rejected")
            delivered = [r for r in runs if r != runs[2]]
            firsts = []
            for key, _ in receiver.taken:
                if key not in firsts:
                    firsts.append(key)
            check(firsts == [k for _, k in delivered], f"{code}: the others were not delivered in order")
            with open(err_path, errors="replace") as f:
                port = int(f.read().split("page at http://127.0.0.1:", 1)[1].split("/", 1)[0])
            status, body = http_get(("127.0.0.1", port), "/api/outbox")
            check(status == 200, f"{code}: GET /api/outbox answered {status}")
            doc = json.loads(body)
            check(doc["pending"] == 0 and doc["rejected"] == 1, f"{code}: /api/outbox {doc}")
            check(doc["last_success"] is not None, f"{code}: no last success in {doc}")
            r = doc["rejected_runs"][0]
            check((r["id"], r["status"], r["answer"]) == (runs[2][0], code, answer[:1024].decode()),
                  f"{code}: /api/outbox's rejected run {r}")
        finally:
            if p.poll() is None:
                p.terminate()
                p.wait(timeout=30)
            receiver.stop()
        print(f"rejected: {code} parked run {runs[2][0]} of {len(runs)}, the others delivered")


# ---- 1000 runs through every fault, with kill -9 -----------------------------

def soak_plan(seed):
    rng = random.Random(seed)
    late = [0]

    def plan(key, n):
        x = rng.random()
        if x < 0.02:
            return ("status", 500, {}, b"")
        if x < 0.03:
            return ("status", 503, {}, b"")
        if x < 0.035:
            return ("status", 429, {"Retry-After": "1"}, b"")
        if x < 0.055:
            return ("close",)
        if x < 0.065 and late[0] < 12:
            late[0] += 1
            return ("late",)
        return ("ok",)
    return plan


class Importer:
    """One station's import with --upload, restarted after each kill."""

    def __init__(self, ctx, receiver, name, count, db, timing):
        self.ctx, self.receiver, self.name, self.db, self.timing = ctx, receiver, name, db, timing
        self.path = ctx.write(f"{name}.log", many_runs(ctx, count, seed=hash(name) & 0xFFFF))
        self.proc = None
        self.kills = 0
        self.err_path = os.path.join(ctx.tmp, f"{name}.err")

    def start(self):
        with open(self.err_path, "ab") as err:
            self.proc = station_import(self.ctx, self.receiver, self.path, self.db, "--station-id", self.name,
                                       wait=False, stderr=err, timing=self.timing)

    def said(self):
        with open(self.err_path, "rb") as f:
            return f.read()[-4000:].decode(errors="replace")

    def kill(self):
        self.proc.kill()
        self.proc.wait()
        self.kills += 1
        self.start()

    def finish(self):
        self.proc.wait(timeout=180)
        check(self.proc.returncode == 0, f"{self.name}: status {self.proc.returncode}: {self.said()}")
        check("every run delivered" in self.said(), f"{self.name}: {self.said()}")


def soak(ctx, db_url, db_path, meanwhile=None, timing=TIMING):
    """`meanwhile(receiver)` runs on a thread of its own beside the stations."""
    receiver = Receiver(soak_plan(5))
    if meanwhile is not None:
        threading.Thread(target=meanwhile, args=(receiver,), daemon=True).start()
    stations = [Importer(ctx, receiver, "line-a", 610, db_url, timing),
                Importer(ctx, receiver, "line-b", 410, db_url, timing)]
    try:
        t0 = time.monotonic()
        for s in stations:
            s.start()
        # Kills at points of the deliveries (the first while runs are still
        # being stored), alternating the stations; refused connections now
        # and then.
        for k, at in enumerate([3, 150, 380, 600, 820]):
            try:
                wait_for(lambda: len(receiver.taken) >= at, 60, f"{at} deliveries")
            except AssertionError as e:
                now = time.monotonic()
                tl = [(round(t - now, 2), k.split(":")[0], a) for t, k, _, a, _, _ in receiver.requests[-30:]]
                raise AssertionError(f"{e}: {stations[0].said()[-600:]} {tl}")
            if k in (1, 3):
                threading.Thread(target=receiver.refuse, args=(0.3,), daemon=True).start()
            # Alternating, unless that station has delivered all its runs
            # already (the smaller one may finish first on a busy machine).
            running = [s for s in (stations[k % 2], stations[1 - k % 2]) if s.proc.poll() is None]
            check(running, f"both stations ended before kill {k + 1}")
            running[0].kill()
        for s in stations:
            s.finish()
        elapsed = time.monotonic() - t0
        runs = db_runs(db_path) if db_path else None
        return receiver, stations, runs, elapsed
    finally:
        for s in stations:
            if s.proc is not None and s.proc.poll() is None:
                s.proc.kill()
                s.proc.wait()
        receiver.stop()


def case_soak(ctx):
    """Two stations, 1000 runs or more between them, through a receiver that fails one
    request in about sixteen in every way above and refuses connections
    twice, with five kill -9 of the stations: every run arrived, each key
    with one body, in order per station, the outbox empty."""
    db = os.path.join(ctx.tmp, "soak.db")
    receiver, stations, runs, elapsed = soak(ctx, "sqlite:" + db, db)
    check(len(runs) >= 1000, f"only {len(runs)} runs stored")
    kills = sum(s.kills for s in stations)
    check(kills == 5, f"{kills} kills landed, want 5")
    again = check_arrivals(ctx, receiver, "sqlite:" + db, runs, "soak")
    check(outbox_rows(db) == [], "the outbox is not empty")
    faults = {}
    for *_, action, _, _ in [(r[0], r[1], r[2], r[3], r[4], r[5]) for r in receiver.requests]:
        faults[action] = faults.get(action, 0) + 1
    print(f"soak: {len(runs)} runs from 2 stations, {kills} kills -9, {len(receiver.requests)} requests"
          f" ({faults}), {again} sent again, {elapsed:.1f} s")


def case_soak_postgres(ctx):
    """The same through PostgreSQL (a throwaway cluster), which stops for a
    moment while the runs are being delivered."""
    try:
        pg = Postgres(ctx.tmp)
    except Unavailable as e:
        raise Skip(str(e))
    pg.start()
    try:
        down = []
        done = threading.Event()

        # Between the second kill and the third (which waits for deliveries
        # that only a database that is back can give). The thread that
        # starts the server lives as long as it (the server dies with the
        # thread that started it: die_with_parent).
        def outage(receiver):
            try:
                wait_for(lambda: len(receiver.taken) >= 250, 60, "250 deliveries")
                pg.stop()
                down.append(time.monotonic())
                time.sleep(1.0)
                pg.start()
                down.append(time.monotonic())
            except Exception as e:  # said by the check below
                down.append(e)
            done.wait()
        receiver, stations, _, elapsed = soak(ctx, pg.url, None, outage, TIMING_POSTGRES)
        check(len(down) == 2, f"the database did not go down and come back: {down}")
        out = subprocess.run(["psql", "-At", pg.url.replace("postgresql:///postgres", "postgresql:///postgres"),
                              "-c", "SELECT r.id, r.station, s.name, r.source_start FROM runs r JOIN run_sources s"
                              " ON s.id = r.source_id ORDER BY r.id", "-c", "SELECT COUNT(*) FROM outbox"],
                             capture_output=True, text=True, check=True).stdout.splitlines()
        runs = [(int(i), key_of(st, src, start)) for i, st, src, start in (line.split("|") for line in out[:-1])]
        check(out[-1] == "0", f"{out[-1]} runs left in the outbox")
        again = check_arrivals(ctx, receiver, pg.url, runs, "soak_postgres")
        print(f"soak_postgres: {len(runs)} runs, {sum(s.kills for s in stations)} kills -9, a database outage"
              f" of {down[1] - down[0]:.1f} s,"
              f" {again} sent again, {elapsed:.1f} s")
    finally:
        done.set()
        pg.stop()


def case_receiver_down(ctx):
    """An import while the receiver is down: the runs are recorded, the
    station says they stay queued and ends (bounded); the next start with
    --upload delivers them."""
    receiver = Receiver(lambda key, n: ("ok",))
    refusal = threading.Thread(target=receiver.refuse, args=(8.0,))
    refusal.start()
    try:
        time.sleep(0.1)
        path = ctx.write("down.log", many_runs(ctx, 5, seed=6))
        db = os.path.join(ctx.tmp, "down.db")
        t0 = time.monotonic()
        err = station_import(ctx, receiver, path, "sqlite:" + db)
        took = time.monotonic() - t0
        runs = db_runs(db)
        check("stay queued" in err and f"{len(runs)} runs not delivered yet" in err, f"what it said: {err}")
        check(took < 7.5, f"the import waited {took:.1f} s for a receiver that is down")
        check(len(outbox_rows(db)) == len(runs), "the runs are not all queued")
        refusal.join()
        err = station_import(ctx, receiver, path, "sqlite:" + db)
        check("every run delivered" in err, f"the second start: {err}")
        check_arrivals(ctx, receiver, "sqlite:" + db, runs, "receiver_down")
    finally:
        refusal.join()
        receiver.stop()
    print(f"receiver_down: {len(runs)} runs queued in {took:.1f} s, delivered at the next start")


def case_live(ctx):
    """A live terminal with --upload: each run is delivered as it is
    recorded; SIGTERM while a request hangs (its time-out far away) ends the
    station at once with status 0, the run staying queued, and the next
    start delivers it."""
    hanging = []
    receiver = Receiver(lambda key, n: ("hang", 10.0) if hanging else ("ok",))
    fifo = os.path.join(ctx.tmp, "terminal")
    os.mkfifo(fifo)
    db = os.path.join(ctx.tmp, "live.db")
    os.environ["STATION_UPLOAD_TIMING"] = "300,20000,20,3000"
    station = LiveStation(ctx, fifo, os.path.join(ctx.tmp, "journal"), "sqlite:" + db, ["--upload", receiver.url])
    writer = os.open(fifo, os.O_RDWR)
    try:
        station.start()
        for k, name in enumerate(["good", "wire-open", "good-plain"]):
            os.write(writer, ctx.stream(name))
            wait_for(lambda: len(receiver.taken) == k + 1, 30, f"run {k + 1} delivered")
        hanging.append(True)
        os.write(writer, ctx.stream("wires-swapped"))
        wait_for(lambda: len(receiver.requests) == 4, 30, "the fourth run's request")
        t0 = time.monotonic()
        check(station.kill(signal.SIGTERM) == 0, f"the station did not end cleanly: {station.stderr[-500:]!r}")
        took = time.monotonic() - t0
        check(took < 3.0, f"the stop took {took:.1f} s with a request in flight")
        runs = db_runs(db)
        check(len(runs) == 4 and [r[0] for r in outbox_rows(db)] == [runs[3][0]],
              f"want the fourth run queued: {outbox_rows(db)}")
        hanging.clear()
        station.start()
        wait_for(lambda: outbox_rows(db) == [], 30, "the queued run delivered after the restart")
        check(station.kill(signal.SIGTERM) == 0, "the station did not end cleanly")
        check_arrivals(ctx, receiver, "sqlite:" + db, runs, "live")
    finally:
        station.stop()
        os.close(writer)
        receiver.stop()
    print(f"live: 4 runs delivered as recorded, a stop with a request in flight took {took:.2f} s")


def case_options(ctx):
    """The upload's options and their errors."""
    for args, message in [
        (["--export", "--upload", "http://127.0.0.1:1/"], "--upload goes with"),
        (["--import", "/dev/null", "--upload", "ftp://x/"], "http:// or https://"),
        (["--import", "/dev/null", "--upload", "http://x/", "--upload-header", "no colon"], "'Name: value'"),
        (["--import", "/dev/null", "--upload-header", "A: b"], "go with --upload"),
        (["--import", "/dev/null", "--upload", "http://x/", "--upload-format", "xml"], "json or ocp"),
        (["--import", "/dev/null", "--upload", "http://x/", "--upload-ca", "/nonexistent"], "/nonexistent"),
    ]:
        p = ctx.run(*args, "--db", "sqlite:" + os.path.join(ctx.tmp, "o.db"), check_status=2)
        check(message in p.stderr.decode(), f"{args}: {p.stderr!r}")
    receiver = Receiver(lambda key, n: ("ok",))
    try:
        path = ctx.write("headers.log", many_runs(ctx, 2, seed=7))
        station_import(ctx, receiver, path, "sqlite:" + os.path.join(ctx.tmp, "h.db"),
                       "--upload-header", "Authorization: Bearer s3cret", "--upload-header", "X-Line: 4")
        check(receiver.requests, "nothing arrived")
        for request in receiver.requests:
            headers = request[4]
            check(headers.get("authorization") == "Bearer s3cret" and headers.get("x-line") == "4",
                  f"headers sent: {headers}")
    finally:
        receiver.stop()
    # --upload-format ocp: each run's OCP artifacts, as --export --format ocp
    # writes them for it.
    receiver = Receiver(lambda key, n: ("ok",))
    try:
        path = ctx.write("ocp.log", many_runs(ctx, 3, seed=8))
        db = "sqlite:" + os.path.join(ctx.tmp, "ocp.db")
        station_import(ctx, receiver, path, db, "--upload-format", "ocp")
        exported = ctx.run("--export", "--db", db, "--format", "ocp").stdout.decode().splitlines(keepends=True)
        per_run = []
        for line in exported:
            if "schemaVersion" in json.loads(line):
                per_run.append("")
            per_run[-1] += line
        bodies = [r[2].decode() for r in receiver.requests]
        check(bodies == per_run, f"OCP bodies differ from the export's: {bodies[:1]!r} {per_run[:1]!r}")
        check(all(r[4].get("content-type") == "application/x-ndjson" for r in receiver.requests),
              "OCP bodies' content type")
    finally:
        receiver.stop()
    print("options: errors said, headers sent with every request, OCP bodies as the export writes them")


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(cases_main(CASES, "station-upload-"))
