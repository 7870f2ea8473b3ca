#!/usr/bin/python3
"""GET /metrics of the station program: the exposition passes `promtool
check metrics`, and its counters equal what the database holds, counted
here from `station --export`, after an import, after a restart (another
import, with a unit tested twice) and during a live run (a FIFO with a
journal, uploading); station_journal_unrecorded_bytes is the bytes of the
run still being read, and the upload's figures are its queue's
(GET /api/outbox). The alerting rules of the operator's guide pass `promtool check
rules` and name only metrics the station has.

    test_station_metrics.py --station BIN --streams DIR --guide docs/operator.md [--postgres]

--postgres keeps the runs in a throwaway PostgreSQL cluster instead of
SQLite. Exit status 0 passed, 1 failed, 77 skipped (no promtool: Debian's
prometheus package; or, with --postgres, no PostgreSQL server or not root).
"""

import argparse
import collections
import datetime
import http.server
import json
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from bench.children import die_with_parent
from pgcluster import on_database
from test_station_cli import Ctx, check, http_get, many_runs, script_main, wait_for

SKIP = 77
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


class PageStation:
    """The station with --http on a free port, its address read from what it
    says on standard error (which is drained on a thread from then on)."""

    def __init__(self, station, *args):
        self.p = subprocess.Popen([station, *args, "--http", "127.0.0.1:0"], stderr=subprocess.PIPE,
                                  preexec_fn=die_with_parent)
        self.err = b""
        deadline = time.monotonic() + 30
        while b"page at http://" not in self.err:
            left = deadline - time.monotonic()
            check(left > 0 and self.p.poll() is None, f"no page address: {self.err.decode(errors='replace')}")
            if select.select([self.p.stderr], [], [], left)[0]:
                self.err += os.read(self.p.stderr.fileno(), 4096)
        m = re.search(rb"page at http://127\.0\.0\.1:(\d+)/", self.err)
        self.address = ("127.0.0.1", int(m.group(1)))
        self.drain = threading.Thread(target=self._drain, daemon=True)
        self.drain.start()

    def _drain(self):
        for chunk in iter(lambda: os.read(self.p.stderr.fileno(), 4096), b""):
            self.err += chunk

    def says(self, text):
        return text.encode() in self.err

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        status = self.p.wait(timeout=60)
        self.drain.join(10)
        check(status == 0, f"station ended with {status}: {self.err.decode(errors='replace')}")


class Receiver:
    """The factory's receiver: answers the uploads' POSTs in turn from
    `answers`, then 503 for ever."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.posts = 0
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                status = receiver.answers.pop(0) if receiver.answers else 503
                receiver.posts += 1
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/runs"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def scrape(station):
    status, body = http_get(station.address, "/metrics")
    check(status == 200, f"/metrics: status {status}")
    return body.decode()


def promtool(text):
    p = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True, timeout=60)
    check(p.returncode == 0, f"promtool check metrics: {p.returncode}: {p.stdout.decode()}{p.stderr.decode()}\n{text}")


def samples(text):
    """{(name, frozenset of labels): value}."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        check(m, f"not a sample: {line!r}")
        labels = frozenset((k, re.sub(r"\\(.)", lambda e: "\n" if e.group(1) == "n" else e.group(1), v))
                           for k, v in LABEL.findall(m.group(2) or ""))
        out[(m.group(1), labels)] = float(m.group(3))
    return out


def counters_of(text):
    """The station_*_total counters, zeros left out."""
    return {k: v for k, v in samples(text).items() if k[0].startswith("station_") and k[0].endswith("_total") and v}


def database_counters(ctx, db):
    """The same counters, counted from the records: a unit is a serial
    number (a run without one is a unit of its own), its first run by start
    then id; its model and verdict are that run's."""
    records = ctx.export(db)
    want = collections.Counter()
    first = {}
    for r in sorted(records, key=lambda r: (r["started"], r["id"])):
        model = r["model"]["name"] if r["model"] else "none"
        want[("station_runs_total", frozenset({("model", model), ("verdict", r["verdict"]),
                                               ("run_type", "production")}))] += 1
        for s in r["steps"]:
            if s["result"] == "failed":
                want[("station_step_failures_total", frozenset({("step", s["name"])}))] += 1
        for f in r["diagnosis"]:
            want[("station_gpio_faults_total", frozenset({("kind", f["kind"])}))] += 1
        unit = r["serial_number"] if r["serial_number"] is not None else ("run", r["id"])
        if unit not in first:
            first[unit] = r
            want[("station_units_total", frozenset({("model", model)}))] += 1
            if r["verdict"] == "ok":
                want[("station_units_first_pass_total", frozenset({("model", model)}))] += 1
    return {k: float(v) for k, v in want.items()}, len(records)


def check_counters(ctx, db, station, when):
    text = scrape(station)
    promtool(text)
    want, count = database_counters(ctx, db)
    got = counters_of(text)
    check(got == want, f"{when}: /metrics counters differ from the database's {count} runs:\n"
                       f"only in /metrics: {sorted(set(got.items()) - set(want.items()))}\n"
                       f"only in the database: {sorted(set(want.items()) - set(got.items()))}")
    check(samples(text)[("station_database_up", frozenset())] == 1, f"{when}: database not up")
    return text, count


def check_rules(guide, exposition, tmp):
    """The guide's example of alerting rules (its yaml block)."""
    with open(guide) as f:
        m = re.search(r"```yaml\n(groups:.*?)```", f.read(), re.S)
    check(m, f"{guide}: no yaml block of alerting rules")
    path = os.path.join(tmp, "rules.yml")
    with open(path, "w") as f:
        f.write(m.group(1))
    p = subprocess.run(["promtool", "check", "rules", path], capture_output=True, timeout=60)
    check(p.returncode == 0, f"promtool check rules: {p.stdout.decode()}{p.stderr.decode()}")
    families = set(re.findall(r"^# TYPE (\S+) ", exposition, re.M))
    named = set(re.findall(r"\b(station_[a-z_]+)", m.group(1)))
    check(named and named <= families, f"the rules name metrics the station lacks: {sorted(named - families)}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--station", required=True)
    p.add_argument("--streams", required=True)
    p.add_argument("--guide", required=True)
    p.add_argument("--postgres", action="store_true")
    args = p.parse_args()
    if shutil.which("promtool") is None:
        print("skipped: no promtool (Debian's prometheus package)")
        return SKIP
    with tempfile.TemporaryDirectory(prefix="station-metrics-") as tmp:
        os.chmod(tmp, 0o755)
        return on_database(tmp, args.postgres, lambda db: check_station(args, tmp, db), SKIP)


def check_station(args, tmp, db):
    ctx = Ctx(args.station, args.streams, tmp)
    ident = ["--db", db, "--station-id", "line-1"]

    # An import of every scenario, and a few runs more.
    data = b"".join(ctx.stream(n) for n in ctx.names()) + many_runs(ctx, 40, seed=5)
    station = PageStation(args.station, "--import", ctx.write("all.log", data), *ident)
    wait_for(lambda: station.says("the page stays up"), 60, "the import's end")
    text, imported = check_counters(ctx, db, station, "after an import")
    check_rules(args.guide, text, tmp)
    process = samples(text)
    check(process[("process_resident_memory_bytes", frozenset())] > 0 and
          process[("process_cpu_seconds_total", frozenset())] > 0, "no figures of the process")
    station.stop()

    # A restart: the counters are the database's, the earlier import's
    # runs included; one unit tested three times, twice failed first.
    unit = ctx.stream("wire-short") + ctx.stream("good") + ctx.stream("wire-short")
    station = PageStation(args.station, "--import", ctx.write("unit.log", unit), "--serial-number", "SN-9",
                          *ident)
    wait_for(lambda: station.says("the page stays up"), 60, "the second import's end")
    _, count = check_counters(ctx, db, station, "after a restart")
    check(count == imported + 3, f"{count} records after the restart's import of 3 runs onto {imported}")
    station.stop()

    # A live terminal uploading to a receiver that takes the first run,
    # refuses the second for good and is down for the third; then part of
    # another run.
    fifo = os.path.join(tmp, "terminal")
    os.mkfifo(fifo)
    writer = os.open(fifo, os.O_RDWR)
    receiver = Receiver([200, 400])
    try:
        station = PageStation(args.station, "--terminal", fifo, "--journal", os.path.join(tmp, "journal"),
                              "--serial-number", "SN-9", "--upload", receiver.url, *ident)
        good, part = ctx.stream("good"), ctx.stream("two-faults")
        part = part[:len(part) // 2]
        for k, run in enumerate([good, ctx.stream("wire-short"), good]):
            os.write(writer, run)
            wait_for(lambda: len(ctx.export(db)) == count + 1 + k and receiver.posts > k, 60, f"live run {k}")
        text = scrape(station)
        status, body = http_get(station.address, "/api/outbox")
        check(status == 200, f"/api/outbox: status {status}")
        outbox = json.loads(body)
        got = samples(text)
        check((got[("station_outbox_pending", frozenset())], got[("station_outbox_rejected", frozenset())]) ==
              (1, 1) == (outbox["pending"], outbox["rejected"]), f"outbox {outbox} and /metrics:\n{text}")
        delivered = datetime.datetime.fromisoformat(outbox["last_success"].replace("Z", "+00:00")).timestamp()
        last = got[("station_upload_last_success_timestamp_seconds", frozenset())]
        check(abs(last - delivered) < 0.002, f"last upload {last}, the outbox says {outbox['last_success']}")
        os.write(writer, part)

        def unrecorded():
            return samples(scrape(station)).get(("station_journal_unrecorded_bytes", frozenset()))
        wait_for(lambda: unrecorded() == len(part), 60, f"{len(part)} unrecorded bytes (now {unrecorded()})")
        check_counters(ctx, db, station, "during a live run")
        check(samples(scrape(station))[("station_live_clients", frozenset())] == 0, "live clients")
        station.stop()  # records the part as an incomplete run
    finally:
        os.close(writer)
        receiver.close()

    station = PageStation(args.station, "--import", ctx.write("empty.log", b""), *ident)
    wait_for(lambda: station.says("the page stays up"), 60, "the empty import's end")
    _, final = check_counters(ctx, db, station, "after the live run's stop")
    check(final == count + 4, f"{final} records, want {count + 4} (the live runs and the one cut by the stop)")
    station.stop()
    print(f"passed: {final} runs; /metrics passes promtool and counts what the database holds")
    return 0


if __name__ == "__main__":
    script_main(main)
