"""The run's records (steps.json, junit.xml and the steps of run.json) as the
station's reader makes them from terminal.log: the project has one parser
of the terminal's runs, steps and diagnosis, the station's, and one writer
of JUnit, the station's too.

The station reads the terminal after the run (`station --import`) into a
database in the report directory, and into the line's database too when
the bench is given one (`--station URL`). The times are the bench's own:
each line of the station's record is matched, in order, to the line the
bench saw arrive, and a step runs from its first line to its last.
"""

import datetime
import json
import os
import subprocess

STATION_ID = "bench"


class RecordError(Exception):
    pass


def _station(program, *args):
    proc = subprocess.run([program, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        raise RecordError(f"station {' '.join(args)}: {proc.stderr.strip()}")
    return proc.stdout


def station_record(program, terminal_log, report, url=None):
    """The station's record of the run in terminal_log (None when the log
    holds no run); stored also in the database at url when given."""
    db = os.path.join(report, "station.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(db + suffix):
            os.unlink(db + suffix)
    _station(program, "--import", terminal_log, "--db", "sqlite:" + db, "--station-id", STATION_ID)
    if url is not None:
        _station(program, "--import", terminal_log, "--db", url, "--station-id", STATION_ID)
    records = [json.loads(line) for line in _station(program, "--export", "--db", "sqlite:" + db).splitlines()]
    return records[-1] if records else None


def _iso(wall):
    return datetime.datetime.fromtimestamp(wall, datetime.timezone.utc).isoformat(timespec="milliseconds")


def timed_steps(record, lines, t0):
    """The record's steps in the bench's step format, timed by the bench's
    lines (objects with text, color, at = monotonic and wall = epoch time)."""
    steps = []
    at = 0
    for step in record["steps"] if record is not None else []:
        first = last = None
        for want in step["lines"]:
            while at < len(lines) and (lines[at].text != want["text"] or lines[at].color != want["color"]):
                at += 1
            if at == len(lines):
                break
            first = first or lines[at]
            last = lines[at]
            at += 1
        if first is None:
            raise RecordError(f"the station's step {step['name']!r} has no line the bench saw")
        steps.append({
            "name": step["name"],
            "result": step["result"],
            "lines": [{"text": line["text"], "color": line["color"]} for line in step["lines"]],
            "start": _iso(first.wall),
            "end": _iso(last.wall),
            "start_s": round(first.at - t0, 6),
            "end_s": round(last.at - t0, 6),
        })
    return steps


def write_steps_json(path, steps):
    with open(path, "w") as f:
        json.dump(steps, f, indent=2)
        f.write("\n")


def write_junit(program, report, path):
    """junit.xml: the station's JUnit of the run it read into the report's
    database (station --export --format junit)."""
    xml = _station(program, "--export", "--format", "junit", "--db", "sqlite:" + os.path.join(report, "station.db"))
    with open(path, "w") as f:
        f.write(xml)
