#!/usr/bin/python3
"""The line's state through the station program: golden units (a golden
failure raising attention and a golden pass clearing it, in /api/stats,
/metrics' station_attention, the page's live stream and the log), the
--golden-every period (from the last golden pass, across a restart), a
fixture's cycles counted over restarts up to its limit and reset by
POST /api/fixtures/ID/serviced, and every change in GET /api/audit with the
operator's name (a token's, or the page's header on loopback without
tokens), the client's address and the old and new value.

    test_station_line.py --station BIN --streams DIR [--postgres]

--postgres keeps the runs in a throwaway PostgreSQL cluster instead of
SQLite. Exit status 0 passed, 1 failed, 77 skipped (with --postgres: no
PostgreSQL server, or not root).
"""

import argparse
import http.client
import json
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "web"))

from pgcluster import on_database  # noqa: E402
from served_station import ServedStation  # noqa: E402
from test_station_cli import Ctx, LiveEvents, check, script_main, wait_for  # noqa: E402

SKIP = 77
MODEL = 13  # the model the scenario streams announce


def request(station, method, path, body=None, headers=None):
    """(status, answer as JSON) of a request to the station's page."""
    conn = http.client.HTTPConnection("127.0.0.1", station.port, timeout=30)
    try:
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        conn.request(method, path, body=data,
                     headers={"Content-Type": "application/json", **(headers or {})})
        r = conn.getresponse()
        raw = r.read()
        try:
            return r.status, json.loads(raw)
        except ValueError:
            return r.status, raw.decode(errors="replace")
    finally:
        conn.close()


def attention(station):
    status, stats = request(station, "GET", "/api/stats")
    check(status == 200, f"/api/stats: {status} {stats}")
    return stats["attention"]


def kinds(station):
    return [e["kind"] for e in attention(station)]


def metric_attention(station):
    conn = http.client.HTTPConnection("127.0.0.1", station.port, timeout=30)
    try:
        conn.request("GET", "/metrics")
        text = conn.getresponse().read().decode()
    finally:
        conn.close()
    m = re.search(r"^station_attention (\d+)$", text, re.M)
    check(m is not None, f"no station_attention in /metrics:\n{text[:2000]}")
    return int(m.group(1))


def record_count(station, name):
    status, runs = request(station, "GET", f"/api/runs?line=*&station={name}&limit=1")
    return runs["total"] if status == 200 else -1


def run_on(station, stream, count_before, name):
    """A run of `stream` on the station `name`, once it is recorded."""
    station.write(stream)
    try:
        wait_for(lambda: record_count(station, name) == count_before + 1, 60, f"run {count_before + 1} recorded")
    except AssertionError:
        raise AssertionError(f"{record_count(station, name)} runs recorded, want {count_before + 1}: "
                             f"{station.errors()}")
    return count_before + 1


def golden_and_fixture(ctx, db, tokens):
    """Station a: its golden unit G1 fails and passes, its fixture F1 wears
    out at 3 cycles and is serviced; every change is made with a token and
    audited under the token's name."""
    extra = ("--token-file", tokens, "--golden", "G1", "--fixture", "F1", "--fixture-cycles-limit", "3")
    a = ServedStation(ctx.station, ctx.tmp, db, "a", extra=extra)
    ana, bo, plain = ({"Authorization": "Bearer " + t} for t in ("tok-ana", "tok-bo", "tok-plain"))
    try:
        live = LiveEvents(("127.0.0.1", a.port))
        status, answer = request(a, "POST", "/api/expect", {"model": MODEL, "serial_number": "G1",
                                                            "run_type": "golden"}, ana)
        check(status == 200, f"/api/expect: {status} {answer}")
        count = run_on(a, ctx.stream("wire-short"), 0, "a")
        status, record = request(a, "GET", "/api/runs/1")
        check(record.get("fixture") == "F1", f"the record of a run on F1: {record}")
        wait_for(lambda: kinds(a) == ["golden-failed"], 30, "attention after the golden failure")
        entry = attention(a)[0]
        check("golden unit G1 failed" in entry["message"] and entry["since"].endswith("Z"), entry)
        check(metric_attention(a) == 1, "station_attention is not 1 during a golden failure")
        live.wait(lambda kind, data: kind == "attention" and len(data["attention"]) == 1, 30,
                  "the live stream's attention")
        wait_for(lambda: "station: attention: golden unit G1 failed" in a.errors(), 30, "the log's attention line")

        count = run_on(a, ctx.stream("good"), count, "a")
        wait_for(lambda: kinds(a) == [], 30, "the golden pass to clear the attention")
        check(metric_attention(a) == 0, "station_attention is not 0 after the golden pass")
        live.wait(lambda kind, data: kind == "attention" and data["attention"] == [], 30, "the banner cleared")
        check("station: attention over: golden unit G1 failed" in a.errors(), a.errors())
        live.close()

        # The third cycle of F1 reaches its limit.
        count = run_on(a, ctx.stream("good"), count, "a")
        wait_for(lambda: kinds(a) == ["fixture"], 30, "the fixture's attention")
        check(attention(a)[0]["message"] == "fixture F1: 3 cycles, service it", attention(a))

        refusals = [
            ("POST", "/api/fixtures/F1/serviced", {}, {}, 401),
            ("POST", "/api/fixtures/F1/serviced", {}, {"Authorization": "Bearer wrong"}, 401),
            ("POST", "/api/fixtures/F9/serviced", {}, bo, 404),
            ("POST", "/api/fixtures/F1/serviced", {"cycles": 0}, bo, 400),
            ("POST", "/api/golden", {"serial_number": "G7"}, plain, 400),
            ("POST", "/api/golden", {"serial_number": "G\u0007", "golden": True}, plain, 400),
            ("POST", "/api/golden", {"serial_number": "G7", "golden": True, "x": 1}, plain, 400),
            ("POST", "/api/golden", b"[", plain, 400),
            ("GET", "/api/audit?limit=0", None, {}, 400),
            ("GET", "/api/audit?after=x", None, {}, 400),
            ("DELETE", "/api/golden", None, ana, 405),
        ]
        for method, path, body, headers, want in refusals:
            status, answer = request(a, method, path, body, headers)
            check(status == want, f"{method} {path} {body!r}: {status} {answer}, want {want}")
        status, answer = request(a, "POST", "/api/fixtures/F1/serviced", {}, bo)
        check(status == 200 and answer == {"fixture": "F1", "cycles_before": 3, "cycles": 0}, f"{status} {answer}")
        wait_for(lambda: kinds(a) == [], 30, "the serviced fixture's attention to end")
        status, answer = request(a, "POST", "/api/golden", {"serial_number": "G7", "golden": True}, plain)
        check(status == 200 and answer["changed"], f"{status} {answer}")
        status, answer = request(a, "POST", "/api/golden", {"serial_number": "G7", "golden": True}, plain)
        check(status == 200 and not answer["changed"], f"a second add is no change: {answer}")
    finally:
        a.stop()

    # Restarted, the set and the count are the database's: one more cycle
    # counts from the reset.
    a = ServedStation(ctx.station, ctx.tmp, db, "a2", extra=extra + ("--station-id", "a"))
    try:
        status, golden = request(a, "GET", "/api/golden")
        check([g["serial_number"] for g in golden["golden"]] == ["G1", "G7"], golden)
        run_on(a, ctx.stream("good-plain"), 3, "a")
        wait_for(lambda: request(a, "GET", "/api/fixtures")[1]["fixtures"][0]["cycles"] == 1, 30,
                 "the cycle after the restart")
        fixture = request(a, "GET", "/api/fixtures")[1]["fixtures"][0]
        check(fixture["id"] == "F1" and fixture["serviced"] is not None and fixture["limit_reached"] is None, fixture)
        check(kinds(a) == [], attention(a))
    finally:
        a.stop()


def golden_every(ctx, db):
    """Station b, on loopback without tokens: no golden pass for 6 s puts it
    in attention, a golden pass ends it and starts the period again; after a
    restart the period still runs from that pass. Its changes are audited
    under the name the page sends."""
    period = ("--golden-every", str(6 / 3600))
    b = ServedStation(ctx.station, ctx.tmp, db, "b", extra=period)
    try:
        count = run_on(b, ctx.stream("good-plain"), 0, "b")
        status, page = request(b, "GET", "/api/runs?station=b&line=*")
        status, record = request(b, "GET", f"/api/runs/{page['runs'][0]['id']}")
        check(status == 200 and "fixture" not in record, f"a record without a fixture: {record}")
        check(kinds(b) == [], "attention before the period is over")
        wait_for(lambda: kinds(b) == ["golden-due"], 30, "attention once the period is over")
        check("no golden pass for 6 s (none yet)" in attention(b)[0]["message"], attention(b))
        check("station: attention: no golden pass for 6 s (none yet)" in b.errors(), b.errors())
        who = {"X-Station-Operator": "  Carl\u0001 Berg  "}
        status, answer = request(b, "POST", "/api/expect", {"model": MODEL, "serial_number": "G1"}, who)
        check(status == 200, f"/api/expect: {status} {answer}")
        run_on(b, ctx.stream("good"), count, "b")
        wait_for(lambda: "station: attention over: no golden pass for 6 s (none yet)" in b.errors(), 30,
                 "the golden pass to end the attention")
        wait_for(lambda: "station: attention: no golden pass for 6 s (the last at " in b.errors(), 30,
                 "the period to run again from the golden pass")
    finally:
        b.stop()
    b = ServedStation(ctx.station, ctx.tmp, db, "b2", extra=period + ("--station-id", "b"))
    try:
        wait_for(lambda: kinds(b) == ["golden-due"], 30, "attention after the restart")
        check("the last at " in attention(b)[0]["message"], attention(b))
    finally:
        b.stop()


def check_audit(ctx, db):
    """Every change of both stations, newest first, paged by id."""
    s = ServedStation(ctx.station, ctx.tmp, db, "reader")
    try:
        entries, after = [], ""
        while True:
            status, page = request(s, "GET", "/api/audit?limit=2" + after)
            check(status == 200 and len(page["entries"]) <= 2, f"{status} {page}")
            entries += page["entries"]
            if page["next"] is None:
                break
            after = f"&after={page['next']}"
    finally:
        s.stop()
    got = [(e["station"], e["operator"], e["address"], e["change"], e["subject"], e["old"], e["new"])
           for e in entries]
    order = {"model": MODEL, "serial_number": "G1"}
    none = {"model": None, "serial_number": None, "run_type": "production"}
    want = [
        ("b", "Carl Berg", "127.0.0.1", "work_order", "", none, order),
        ("a", "token 3", "127.0.0.1", "golden", "G7", False, True),
        ("a", "Bo Lindqvist", "127.0.0.1", "fixture_serviced", "F1", {"cycles": 3}, {"cycles": 0}),
        ("a", "ana", "127.0.0.1", "work_order", "", none, {**order, "run_type": "golden"}),
        ("a", "command line (--golden)", "", "golden", "G1", False, True),
    ]
    check(got == want, "the audit:\n" + "\n".join(map(str, got)))
    ids = [e["id"] for e in entries]
    check(ids == sorted(ids, reverse=True), f"not newest first: {ids}")


def run(args, tmp, db):
    ctx = Ctx(args.station, args.streams, tmp)
    tokens = ctx.write("tokens", b"# the line's operators\ntok-ana ana\n\ntok-bo\tBo Lindqvist \ntok-plain\n")
    golden_and_fixture(ctx, db, tokens)
    golden_every(ctx, db)
    check_audit(ctx, db)
    print(f"line: golden attention raised and cleared, the period followed, a fixture serviced, 5 changes audited"
          f" ({db.split(':')[0]})")
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--station", required=True)
    p.add_argument("--streams", required=True)
    p.add_argument("--postgres", action="store_true")
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="station-line-") as tmp:
        os.chmod(tmp, 0o755)
        return on_database(tmp, args.postgres, lambda db: run(args, tmp, db), SKIP)


if __name__ == "__main__":
    script_main(main)
