#!/usr/bin/python3
"""Many stations on one PostgreSQL, read through the page's API meanwhile.

A throwaway PostgreSQL cluster (a temporary folder, a unix socket, no TCP)
first receives --preload runs. Then --stations simulated stations each
import a stream of --runs runs as fast as they can, all at once, while
readers ask a serving station's API (GET /api/runs with and without
filters, GET /api/stats) without pause. Afterwards:

- every run arrived exactly once: each station's --runs runs, the export
  holds each (station, started, steps) once, and the totals add up;
- the latencies of GET /api/runs and GET /api/stats while the stations
  wrote, and again with every run stored (the benchmark's figures: p50,
  p95 and max, target p95 < 100 ms at 100 000 runs).

    test_many_stations.py --station P --streams DIR [--stations 20] [--runs 500] [--preload 90000]

Exit status 0 passed, 1 failed, 77 skipped (not root: the cluster runs as
the postgres user).
"""

import argparse
import concurrent.futures
import glob
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from pgcluster import Postgres, Unavailable
from served_station import ServedStation, StationError, die_with_parent

SKIP = 77


class Failure(Exception):
    pass


def stream_parts(streams):
    """The recorded scenarios' streams and what the station makes of each,
    in name order."""
    logs = sorted(glob.glob(os.path.join(streams, "*.log")))
    parts = []
    for path in logs:
        with open(path[:-4] + ".expect.json") as f:
            expect = json.load(f)
        with open(path, "rb") as f:
            parts.append((f.read(), expect))
    if not parts:
        raise Failure(f"no recorded streams in {streams}")
    return parts


def make_stream(streams, runs, path):
    """A stream of `runs` whole runs: the recorded scenarios' streams one
    after another, as often as it takes."""
    parts = stream_parts(streams)
    with open(path, "wb") as f:
        for k in range(runs):
            f.write(parts[k % len(parts)][0])


def stream_expectations(streams, runs):
    parts = stream_parts(streams)
    return [parts[k % len(parts)][1] for k in range(runs)]


def run_key(run):
    """What tells the runs of a stream apart: the verdict and the model."""
    model = run.get("model")
    number = model.get("number") if isinstance(model, dict) else model
    return (run.get("verdict"), number)


def own_copy(path, name):
    """The stream under a name of its own (a hard link): a recording is
    keyed by its path, and each station's capture is a file of its own."""
    copy = f"{path}.{name}"
    os.link(path, copy)
    return copy


def run_station(program, args, log):
    proc = subprocess.run([program] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          preexec_fn=die_with_parent)
    if proc.returncode != 0:
        raise Failure(f"station {' '.join(args)}: status {proc.returncode}: {proc.stderr.decode()[-500:]}")
    log.write(proc.stderr.decode())
    return proc.stdout


QUERIES = {
    "runs": ["/api/runs", "/api/runs?limit=100", "/api/runs?verdict=failed", "/api/runs?model=13&offset=200",
             "/api/runs?station=st-07"],
    "stats": ["/api/stats", "/api/stats?model=12", "/api/stats?station=st-03"],
}


class Readers:
    """Threads that read the API without pause and keep each answer's time."""

    def __init__(self, server, threads=4):
        self.server = server
        self.stop_event = threading.Event()
        self.times = {kind: [] for kind in QUERIES}
        self.errors = []
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._read, args=(i,), daemon=True) for i in range(threads)]

    def _read(self, index):
        k = index
        while not self.stop_event.is_set():
            kind = "stats" if k % 3 == 2 else "runs"
            paths = QUERIES[kind]
            path = paths[k % len(paths)]
            k += 1
            try:
                status, body, ms = self.server.get(path)
                json.loads(body)
            except Exception as e:  # noqa: BLE001 - every failure of a read is the finding
                with self.lock:
                    self.errors.append(f"{path}: {e}")
                continue
            with self.lock:
                self.times[kind].append(ms)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop_event.set()
        for t in self.threads:
            t.join()


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def figures(label, times):
    out = []
    for kind in QUERIES:
        t = times[kind]
        if not t:
            raise Failure(f"{label}: no answer of /api/{kind}")
        out.append(f"{label}: GET /api/{kind}: {len(t)} answers, p50 {statistics.median(t):.1f} ms, "
                   f"p95 {percentile(t, 0.95):.1f} ms, max {max(t):.1f} ms")
    return out


def measure_quiet(server, rounds):
    times = {kind: [] for kind in QUERIES}
    for k in range(rounds):
        for kind, paths in QUERIES.items():
            _, body, ms = server.get(paths[k % len(paths)])
            json.loads(body)
            times[kind].append(ms)
    return times


def total(server, query=""):
    _, body, _ = server.get("/api/runs?limit=1" + query)
    return json.loads(body)["total"]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--station", required=True)
    p.add_argument("--streams", required=True, help="recorded terminal streams (NAME.log, NAME.expect.json)")
    p.add_argument("--stations", type=int, default=20)
    p.add_argument("--runs", type=int, default=500, help="runs in each station's stream")
    p.add_argument("--preload", type=int, default=90000, help="runs stored before the stations start")
    args = p.parse_args()
    if os.geteuid() != 0:
        print("skipped: the throwaway PostgreSQL runs as the postgres user (needs root)", file=sys.stderr)
        return SKIP
    work = tempfile.mkdtemp(prefix="station-many-")
    os.chmod(work, 0o755)
    pg = server = None
    log = open(os.path.join(work, "stations.err"), "w")
    try:
        pg = Postgres(work, ["synchronous_commit=off", "full_page_writes=off", "max_connections=200"])
        pg.start()
        stream = os.path.join(work, "station.log")
        make_stream(args.streams, args.runs, stream)

        # The runs already there: parallel imports of one long stream each.
        started = time.monotonic()
        loaders = 8
        per = args.preload // loaders
        big = os.path.join(work, "preload.log")
        make_stream(args.streams, per, big)
        with concurrent.futures.ThreadPoolExecutor(loaders) as pool:
            list(pool.map(lambda k: run_station(args.station, ["--import", own_copy(big, f"preload-{k}"),
                                                               "--db", pg.url, "--station-id", f"preload-{k}"],
                                                log),
                          range(loaders)))
        print(f"preload: {per * loaders} runs stored in {time.monotonic() - started:.1f} s by {loaders} imports")

        server = ServedStation(args.station, work, pg.url, "server")
        before = total(server)
        check_equal(before, per * loaders, "runs after the preload")

        # The line: every station imports its stream at once, as fast as it can.
        names = [f"st-{k:02d}" for k in range(args.stations)]
        copies = {name: own_copy(stream, name) for name in names}
        started = time.monotonic()
        with Readers(server) as readers:
            with concurrent.futures.ThreadPoolExecutor(args.stations) as pool:
                list(pool.map(lambda name: run_station(args.station, ["--import", copies[name], "--db", pg.url,
                                                                      "--station-id", name], log), names))
            elapsed = time.monotonic() - started
        if readers.errors:
            raise Failure(f"{len(readers.errors)} API reads failed while the stations wrote: {readers.errors[:3]}")
        stored = args.stations * args.runs
        print(f"line: {args.stations} stations stored {stored} runs in {elapsed:.1f} s "
              f"({stored / elapsed:.0f} runs/s) while the API answered")
        for line in figures("while writing", readers.times):
            print(line)

        # Exactly once: each station's count, the grand total, and no run twice.
        for name in names:
            check_equal(total(server, "&station=" + name), args.runs, f"runs of {name}")
        after = total(server)
        check_equal(after, before + stored, "runs stored in all")
        exported = run_station(args.station, ["--export", "--db", pg.url], log).decode().splitlines()
        check_equal(len(exported), after, "records exported")
        # Each station's runs, oldest first, are its stream's runs in order:
        # one record per run, none lost, none twice.
        wanted = [run_key(e) for e in stream_expectations(args.streams, args.runs)]
        got = {name: [] for name in names}
        for text in exported:
            r = json.loads(text)
            if r["station"] in got:
                got[r["station"]].append(run_key(r))
        for name in names:
            if got[name] != wanted:
                raise Failure(f"{name}: its records are not its stream's runs, each once, in order")

        quiet = measure_quiet(server, 60)
        lines = figures(f"{after} runs stored", quiet)
        for line in lines:
            print(line)
        worst = max(percentile(quiet[kind], 0.95) for kind in QUERIES)
        print(f"target: p95 < 100 ms with 100000 runs stored: worst p95 {worst:.1f} ms with {after} runs "
              f"({'met' if worst < 100.0 else 'NOT met'})")
        print("many stations: every run stored exactly once")
        return 0
    except (Failure, StationError, Unavailable, RuntimeError) as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        if server is not None:
            server.stop()
        if pg is not None:
            pg.stop()
        log.close()
        shutil.rmtree(work, ignore_errors=True)


def check_equal(got, wanted, what):
    if got != wanted:
        raise Failure(f"{what}: {got}, wanted {wanted}")


if __name__ == "__main__":
    sys.exit(main())
