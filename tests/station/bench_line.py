#!/usr/bin/python3
"""The station on a line under attack, measured: a live terminal fed at
115200 baud for SECONDS while a client runs every one-shot attack of
attacks.py in a loop, 200 slow connections stay open and 100 live streams
are asked for, and an API probe runs every 100 ms. Printed: every run
recorded exactly once (compared with a clean import of the same bytes),
the API's p95 (over the whole run and in its worst 10 s), the station's
peak memory and its CPU time, beside the targets (p95 under 100 ms, peak
under 128 MiB). The figures are reported, not judged; a run recorded twice
or not at all, or a station that does not end with status 0 on SIGTERM,
fails.

    bench_line.py --station PROGRAM --streams DIR [--seconds N]

scripts/checks.d/figures.sh runs it for 60 s (a 2-core CI machine's share)
and prints its "station line:" lines; run it for 300 s by hand.
"""

import argparse
import glob
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time

import attacks
from served_station import ServedStation, die_with_parent
from test_station_cli import check, comparable

BAUD_BYTES_PER_S = 115200 // 10  # 8N1: ten bits a byte
PROBE_EVERY_S = 0.1
WINDOW_S = 10
P95_TARGET_MS = 100
PEAK_TARGET_MIB = 128


def line_stream(streams, size, seed):
    """Runs picked from the scenario streams, `size` bytes or a little more,
    some cut by a reset part-way, the last one whole."""
    names = sorted(glob.glob(os.path.join(streams, "*.log")))
    data = {n: open(n, "rb").read() for n in names}
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        run = data[rng.choice(names)]
        out += run[:rng.randrange(len(run))] if rng.random() < 0.1 else run
    return bytes(out + data[os.path.join(streams, "good.log")])


def export(program, db):
    out = subprocess.run([program, "--export", "--db", db], capture_output=True, timeout=300,
                         preexec_fn=die_with_parent)
    if out.returncode != 0:
        return None
    return [json.loads(line) for line in out.stdout.decode().splitlines()]


def p95(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.95))] if values else float("nan")


class Looped(threading.Thread):
    """Runs `step` until stopped; a step that raises ends it, and stop()
    says so."""

    def __init__(self, step):
        super().__init__(daemon=True)
        self.step = step
        self.stopping = threading.Event()
        self.error = None

    def run(self):
        try:
            while not self.stopping.is_set():
                self.step()
        except Exception as e:  # noqa: BLE001 - any failure of a client is the benchmark's
            self.error = e

    def stop(self):
        self.stopping.set()
        self.join(120)
        check(self.error is None, f"a client failed: {self.error!r}")


def measure(args, work):
    data = line_stream(args.streams, BAUD_BYTES_PER_S * args.seconds, seed=7)
    clean_db = "sqlite:" + os.path.join(work, "clean.db")
    capture = os.path.join(work, "line.log")
    with open(capture, "wb") as f:
        f.write(data)
    subprocess.run([args.station, "--import", capture, "--db", clean_db, "--station-id", "line"], check=True,
                   capture_output=True, preexec_fn=die_with_parent)
    clean = [comparable(r) for r in export(args.station, clean_db)]

    db = "sqlite:" + os.path.join(work, "line-journal", "station.db")
    station = ServedStation(args.station, work, db, "line")
    port = int(station.url.rstrip("/").rsplit(":", 1)[1])
    target = attacks.Target("127.0.0.1", port)
    try:
        slow = attacks.SlowHeaders(target, 200).start()
        streams = attacks.LiveStreams(target, 100).start()
        streams.ready.wait(60)

        names = list(attacks.ONE_SHOT)
        done = {"attacks": 0, "k": 0}

        def attack():
            attacks.ONE_SHOT[names[done["k"] % len(names)]](target)
            done["k"] += 1
            done["attacks"] += 1

        latencies = []  # (seconds since the start, status, ms)
        start = time.monotonic()

        def probe():
            status, ms = attacks.probe(target, timeout=10.0)
            latencies.append((time.monotonic() - start, status, ms))
            time.sleep(max(0.0, PROBE_EVERY_S - ms / 1000.0))

        attacker = Looped(attack)
        prober = Looped(probe)
        attacker.start()
        prober.start()
        # The terminal at the line's speed: a tenth of a second's bytes at a time.
        piece = BAUD_BYTES_PER_S // 10
        for k, at in enumerate(range(0, len(data), piece)):
            delay = start + k * 0.1 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            station.write(data[at:at + piece])
        fed_s = time.monotonic() - start
        prober.stop()
        attacker.stop()
        streams.stop()
        slow.stop()

        deadline = time.monotonic() + 120
        got = None
        while time.monotonic() < deadline:
            got = export(args.station, db)
            if got is not None and len(got) >= len(clean):
                break
            time.sleep(0.5)
        # The peak resident memory of the program (VmHWM): wait4's maxrss
        # would count the forked test's pages before the exec.
        _, peak_kib = attacks.memory_kib(station.proc.pid)
        os.kill(station.proc.pid, signal.SIGTERM)
        _, status, usage = os.wait4(station.proc.pid, 0)
        station.proc.returncode = os.waitstatus_to_exitcode(status)
    finally:
        station.stop()
    got = [comparable(r) for r in export(args.station, db)]
    check(station.proc.returncode == 0, f"the station ended with status {station.proc.returncode} on SIGTERM")
    check(got == clean, f"{len(got)} records, {len(clean)} from a clean import of the same bytes, or they differ")

    answered = [ms for _, status, ms in latencies if status == 200]
    failures = sum(1 for _, status, _ in latencies if status != 200)
    windows = {}
    for at, status, ms in latencies:
        windows.setdefault(int(at // WINDOW_S), []).append(ms if status == 200 else float("inf"))
    worst = max((p95(v) for v in windows.values()), default=float("nan"))
    whole = p95([ms if status == 200 else float("inf") for _, status, ms in latencies])
    peak_mib = peak_kib / 1024.0
    cpu = usage.ru_utime + usage.ru_stime
    print(f"station line: {fed_s:.0f} s at 115200 baud ({len(data)} bytes), {len(clean)} runs recorded once"
          f" (as a clean import of the same bytes)")
    print(f"station line: API p95 {whole:.1f} ms, worst {WINDOW_S} s p95 {worst:.1f} ms, max {max(answered):.1f} ms"
          f" ({len(latencies)} probes, {failures} unanswered); target p95 < {P95_TARGET_MS} ms:"
          f" {'met' if worst < P95_TARGET_MS else 'missed'}")
    print(f"station line: peak memory {peak_mib:.1f} MiB (target < {PEAK_TARGET_MIB} MiB:"
          f" {'met' if peak_mib < PEAK_TARGET_MIB else 'missed'}), CPU {cpu:.1f} s"
          f" ({usage.ru_utime:.1f} user, {usage.ru_stime:.1f} system, {100 * cpu / fed_s:.0f}% of one core)")
    print(f"station line: {done['attacks']} one-shot attacks ({len(names)} kinds in a loop), 200 slow connections"
          f" ({len(slow.closed())} cut and opened again), 100 live streams"
          f" ({dict((str(k), v) for k, v in streams.statuses.items())})")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--station", required=True)
    p.add_argument("--streams", required=True)
    p.add_argument("--seconds", type=int, default=60)
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="station-line-") as work:
        try:
            measure(args, work)
        except AssertionError as e:
            print(f"FAILED: {e}")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
