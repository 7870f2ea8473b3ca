#!/usr/bin/python3
"""The station's page under hostile clients (attacks.py), on the real
program following a FIFO with its page on 127.0.0.1:

- memory: each attack of a table against a fresh peak of the station's
  resident memory (read from /proc); the peak may not grow by more than
  MEMORY_GROWTH_MIB, the attack's outcome must be the refusal the table
  names, and the API still answers after it;
- connections: slow request heads (24, then 200) and 100 live-stream
  requests held open while API probes must be answered; a head sent a byte
  every 2 s is cut; a refused live stream's connection is closed;
- port: a second station on the same port ends with status 2 and
  "cannot listen", and the first goes on answering.

    test_attacks.py --station PROGRAM --group memory|connections|port

Exit status 0 passed, 1 failed.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import attacks
from served_station import ServedStation, die_with_parent

MEMORY_GROWTH_MIB = 48
PROBE_TIMEOUT = 10.0  # loose: a loaded 2-core machine answers well within it
CHART_JS = "/usr/share/javascript/chart.js/chart.min.js"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def reset_peak(pid):
    """Starts the peak resident memory (VmHWM) afresh."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def stopped_early(outcome):
    return outcome.sent < 32 * attacks.MIB


def refused(*statuses):
    """The outcome is one of these statuses (None: closed without one)."""
    return lambda outcome: outcome.status in statuses


MEMORY_CASES = [
    # name, what the outcome must show, why
    ("huge-header-block", lambda o: refused(None, 400, 431)(o) and stopped_early(o),
     "refused before the block is read"),
    ("long-header-line", lambda o: refused(None, 400, 431)(o) and stopped_early(o),
     "refused before the line is read"),
    ("body-without-length", stopped_early, "a body without a length is no body; the rest no request"),
    ("chunked-body", lambda o: refused(None, 413)(o) and stopped_early(o), "413 before the body is read"),
    ("brotli-bomb", refused(415), "request bodies are not decompressed"),
    ("gzip-bombs", refused(415), "request bodies are not decompressed"),
    ("many-ranges", lambda o: o.status == 200 and o.answer <= os.path.getsize(CHART_JS) + 4096,
     "Range is ignored: the file once"),
    ("compressed-answer", lambda o: o.status == 200 and "content-encoding" not in o.headers,
     "answers are not compressed"),
]


def probe_ok(target, what):
    status, ms = attacks.probe(target, timeout=PROBE_TIMEOUT)
    check(status == 200, f"{what}: the API probe got {status} after {ms:.0f} ms")
    return ms


def group_memory(station, target):
    failures = []
    for name, judge, why in MEMORY_CASES:
        rss, _ = attacks.memory_kib(station.proc.pid)
        reset_peak(station.proc.pid)
        outcome = attacks.ONE_SHOT[name](target)
        _, peak = attacks.memory_kib(station.proc.pid)
        growth = (peak - rss) / 1024.0
        print(f"{name}: status {outcome.status}, sent {outcome.sent / attacks.MIB:.1f} MiB, "
              f"answer {outcome.answer} bytes, peak +{growth:.1f} MiB, {outcome.seconds:.2f} s")
        if not judge(outcome):
            failures.append(f"{name}: {why}: {outcome}")
        if growth > MEMORY_GROWTH_MIB:
            failures.append(f"{name}: the station's peak memory grew {growth:.0f} MiB")
        check(station.proc.poll() is None, f"{name}: the station ended ({station.proc.returncode})")
        probe_ok(target, f"after {name}")
    check(not failures, "\n".join(failures))


def probes_while(target, seconds, what):
    """Probes for `seconds`; every one must be answered."""
    worst = 0.0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        worst = max(worst, probe_ok(target, what))
        time.sleep(0.5)
    print(f"{what}: slowest probe {worst:.0f} ms")


def group_connections(station, target):
    for count in (24, 200):
        with attacks.SlowHeaders(target, count) as slow:
            time.sleep(3)
            probes_while(target, 4, f"{count} slow heads")
            check(slow.open_failures == 0, f"{count} slow heads: {slow.open_failures} could not connect")
        print(f"{count} slow heads: {len(slow.closed())} cut by the server")

    # A head sent a byte every 2 s is cut within the request deadline.
    with attacks.SlowHeaders(target, 4) as slow:
        deadline = time.monotonic() + 25
        while time.monotonic() < deadline and len(slow.closed()) < 4:
            time.sleep(0.5)
    lifetimes = slow.closed()
    check(len(lifetimes) >= 4, f"slow heads still open after 25 s ({len(lifetimes)} of 4 cut)")
    check(max(lifetimes) < 20, f"a slow head lasted {max(lifetimes):.0f} s")
    print(f"slow heads cut after {min(lifetimes):.1f} to {max(lifetimes):.1f} s")

    with attacks.LiveStreams(target, 100) as live:
        check(live.ready.wait(60), "the live streams were not all asked for within 60 s")
        probes_while(target, 3, "100 live streams")
    print(f"100 live streams: {dict(live.statuses)}, {live.refused_closed} refused and closed")
    check(live.statuses[200] >= 8, f"live streams served: {dict(live.statuses)}")
    check(live.statuses[503] > 0 and live.refused_closed == live.statuses[503],
          f"a refused live stream keeps its connection: {live.refused_closed} of {live.statuses[503]} closed")


def group_port(station, target, args, work):
    try:
        second = subprocess.run(
            [args.station, "--terminal", station.fifo, "--db", "sqlite:" + os.path.join(work, "second.db"),
             "--http", f"127.0.0.1:{station.port}"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20, preexec_fn=die_with_parent)
    except subprocess.TimeoutExpired:
        raise Failure("a second station on the same port was still running after 20 s")
    print(f"second station: status {second.returncode}: {second.stderr.strip()}")
    check(second.returncode == 2, f"a second station on the same port ended with {second.returncode}")
    check("cannot listen" in second.stderr, f"no 'cannot listen': {second.stderr}")
    for _ in range(10):
        probe_ok(target, "the first station after the second")


GROUPS = {"memory": group_memory, "connections": group_connections, "port": group_port}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--station", required=True)
    parser.add_argument("--group", required=True, choices=sorted(GROUPS))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="station-attacks-") as work:
        station = ServedStation(args.station, work, "sqlite:" + os.path.join(work, "station.db"), "st-attack")
        try:
            target = attacks.Target("127.0.0.1", station.port)
            probe_ok(target, "before the attacks")
            if args.group == "port":
                group_port(station, target, args, work)
            else:
                GROUPS[args.group](station, target)
        except Failure as failure:
            print(f"FAILED: {failure}")
            return 1
        finally:
            station.stop()
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
