#!/usr/bin/python3
"""`station --export --format ocp` of every scenario's stream, of a run cut in
its GPIO step and of a run of another model than the work order's: each
record's test run read back as a reader of the format reads it. The
artifacts come in their order (schemaVersion, testRunStart, the steps,
testRunEnd), sequence numbers count from 0 without gaps, times are RFC 3339
and never go back, every step started is ended and nothing of a step comes
outside its start and end, a step's end and result diagnosis match its
result, every GPIO fault has its diagnosis (its verdict gpio-KIND, its
tester pins in the message, a CONNECTOR), and the run's end matches the
verdict.

With STATION_OCP_SCHEMAS naming a folder of the format's JSON schemas (the
json_spec/output/*.json files of opencomputeproject/ocp-diag-core), every
artifact is validated against them too (python3-jsonschema, draft 2020-12).

    test_station_ocp.py --station BIN --streams DIR
"""

import argparse
import datetime
import glob
import json
import os
import re
import subprocess
import tempfile

from bench.children import die_with_parent
from test_station_cli import check, script_main

SCHEMAS_ENV = "STATION_OCP_SCHEMAS"
ROOT_ID = "https://github.com/opencomputeproject/ocp-diag-core/output"
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$")


def run(station, *args):
    p = subprocess.run([station, *args], capture_output=True, timeout=120, preexec_fn=die_with_parent)
    check(p.returncode == 0, f"station {' '.join(args)}: status {p.returncode}: {p.stderr.decode(errors='replace')}")
    return p.stdout.decode()


def schema_validator(folder):
    """The validator of one artifact, from the schemas in `folder`."""
    from jsonschema import Draft202012Validator, RefResolver
    store = {}
    for path in glob.glob(os.path.join(folder, "*.json")):
        with open(path) as f:
            schema = json.load(f)
        store[schema["$id"]] = schema
    check(ROOT_ID in store, f"{folder}: no schema with $id {ROOT_ID}")
    root = store[ROOT_ID]
    Draft202012Validator.check_schema(root)
    validator = Draft202012Validator(root, resolver=RefResolver.from_schema(root, store=store))
    # A validator that lets anything through proves nothing.
    check(not validator.is_valid({"sequenceNumber": 0, "timestamp": "2026-01-01T00:00:00Z",
                                  "schemaVersion": {"major": 2, "minor": 0}, "unknown": 1}),
          "the schemas accept an unknown property")
    return validator


def test_runs(text):
    """The artifacts, cut into test runs at each schemaVersion."""
    runs = []
    for line in text.splitlines():
        artifact = json.loads(line)
        if "schemaVersion" in artifact:
            runs.append([])
        check(runs, f"an artifact before the first schemaVersion: {line}")
        runs[-1].append(artifact)
    return runs


def check_sequence(name, artifacts):
    last = None
    for k, a in enumerate(artifacts):
        check(a["sequenceNumber"] == k, f"{name}: artifact {k} has sequenceNumber {a['sequenceNumber']}")
        at = a["timestamp"]
        check(TIME.match(at), f"{name}: timestamp {at!r} is no RFC 3339 time")
        t = datetime.datetime.fromisoformat(at.replace("Z", "+00:00"))
        check(last is None or t >= last, f"{name}: timestamp {at} goes back")
        last = t
    check("schemaVersion" in artifacts[0] and artifacts[0]["schemaVersion"] == {"major": 2, "minor": 0},
          f"{name}: first artifact {artifacts[0]}")
    check("testRunStart" in artifacts[1].get("testRunArtifact", {}), f"{name}: second artifact {artifacts[1]}")
    check("testRunEnd" in artifacts[-1].get("testRunArtifact", {}), f"{name}: last artifact {artifacts[-1]}")
    ends = [a for a in artifacts if "testRunEnd" in a.get("testRunArtifact", {})]
    check(len(ends) == 1, f"{name}: {len(ends)} testRunEnd")


def steps_of(name, artifacts):
    """Each step's artifacts by id, in order; checks that every step started
    is ended and that steps do not interleave."""
    steps, open_id = {}, None
    for a in artifacts:
        step = a.get("testStepArtifact")
        if step is None:
            check(open_id is None, f"{name}: a run artifact inside step {open_id}: {a}")
            continue
        sid = step["testStepId"]
        if "testStepStart" in step:
            check(open_id is None and sid not in steps, f"{name}: step {sid} starts inside {open_id} or twice")
            steps[sid], open_id = [], sid
        check(sid == open_id, f"{name}: an artifact of step {sid} outside its start and end: {a}")
        steps[sid].append(step)
        if "testStepEnd" in step:
            open_id = None
    check(open_id is None, f"{name}: step {open_id} never ends")
    return steps


RUN_END = {"ok": ("COMPLETE", "PASS"), "failed": ("COMPLETE", "FAIL"),
           "incomplete": ("ERROR", "NOT_APPLICABLE"), "mismatch": ("ERROR", "NOT_APPLICABLE")}


def check_run(record, artifacts):
    name = f"run {record['id']}"
    check_sequence(name, artifacts)
    start = artifacts[1]["testRunArtifact"]["testRunStart"]
    model_name = record["model"]["name"] if record["model"] else "unknown model"
    check(start["dutInfo"]["name"] == model_name, f"{name}: dutInfo {start['dutInfo']}")
    if record["serial_number"] is not None:
        check(start["dutInfo"]["hardwareInfos"][0].get("serialNumber") == record["serial_number"],
              f"{name}: serial number in {start['dutInfo']}")
    end = artifacts[-1]["testRunArtifact"]["testRunEnd"]
    check((end["status"], end["result"]) == RUN_END[record["verdict"]], f"{name}: {end} for {record['verdict']}")

    steps = steps_of(name, artifacts)
    check(len(steps) == len(record["steps"]), f"{name}: {len(steps)} OCP steps for {len(record['steps'])}")
    faults = list(record["diagnosis"])
    for (sid, items), step in zip(steps.items(), record["steps"]):
        what = f"{name} step {sid} ({step['name']})"
        check(items[0]["testStepStart"]["name"] == step["name"], f"{what}: start {items[0]}")
        logs = [i["log"] for i in items if "log" in i]
        check([log["message"] for log in logs] == [line["text"] for line in step["lines"]], f"{what}: logs {logs}")
        status = items[-1]["testStepEnd"]["status"]
        check(status == ("ERROR" if step["result"] == "incomplete" else "COMPLETE"), f"{what}: status {status}")
        diagnoses = [i["diagnosis"] for i in items if "diagnosis" in i]
        results = [d for d in diagnoses if not d["verdict"].startswith("gpio-") or d["verdict"] in
                   ("gpio-pass", "gpio-fail")]
        if step["result"] == "incomplete":
            check(results == [] and any(i.get("error", {}).get("symptom") == "step-incomplete" for i in items),
                  f"{what}: an incomplete step's artifacts {items}")
        else:
            want = "PASS" if step["result"] == "ok" else "FAIL"
            check(len(results) == 1 and results[0]["type"] == want, f"{what}: result diagnoses {results}")
        for d in diagnoses:
            if d in results:
                continue
            check(faults, f"{what}: a fault diagnosis beyond the record's faults: {d}")
            fault = faults.pop(0)
            check(d["verdict"] == "gpio-" + fault["kind"] and d["type"] == "FAIL", f"{what}: {d} for {fault}")
            check(d["subcomponent"]["type"] == "CONNECTOR", f"{what}: subcomponent {d}")
            for row in fault["rows"]:
                check(row["tester_pin"] in d["message"] and row["dut_pin"] in d["message"],
                      f"{what}: pins of {row} not in {d['message']!r}")
    check(faults == [], f"{name}: faults without a diagnosis: {faults}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--station", required=True)
    p.add_argument("--streams", required=True)
    args = p.parse_args()
    folder = os.environ.get(SCHEMAS_ENV)
    validator = schema_validator(folder) if folder else None
    names = sorted(os.path.basename(f)[:-len(".log")] for f in glob.glob(os.path.join(args.streams, "*.log")))
    check(names, f"no streams in {args.streams}")
    with tempfile.TemporaryDirectory(prefix="station-ocp-") as tmp:
        streams = {n: open(os.path.join(args.streams, n + ".log"), "rb").read() for n in names}
        good = streams["good"]
        files = {"all.log": b"".join(streams[n] for n in names),
                 "cut.log": good[:good.index(b"Gpio test OK")],  # incomplete, in its GPIO step
                 "other.log": good}                              # a mismatch, with the work order below
        db = "sqlite:" + os.path.join(tmp, "s.db")
        for file, data in files.items():
            path = os.path.join(tmp, file)
            with open(path, "wb") as f:
                f.write(data)
            extra = ["--expect-model", "0", "--serial-number", "SN-7"] if file == "other.log" else []
            run(args.station, "--import", path, "--db", db, *extra)
        records = [json.loads(text) for text in run(args.station, "--export", "--db", db).splitlines()]
        runs = test_runs(run(args.station, "--export", "--format", "ocp", "--db", db))
        check(len(runs) == len(records), f"{len(runs)} OCP test runs for {len(records)} records")
        verdicts = {r["verdict"] for r in records}
        check(verdicts == set(RUN_END), f"the records lack a verdict: {verdicts}")
        check(any(r["diagnosis"] for r in records), "no record with a GPIO fault")
        count = 0
        for record, artifacts in zip(records, runs):
            check_run(record, artifacts)
            for a in artifacts:
                count += 1
                if validator is not None:
                    errors = [e.message for e in validator.iter_errors(a)]
                    check(not errors, f"run {record['id']}: {json.dumps(a)}: {errors}")
    how = f"validated against the schemas in {folder}" if validator else f"no schemas ({SCHEMAS_ENV} unset)"
    print(f"passed: {len(runs)} test runs, {count} artifacts, {how}")
    return 0


if __name__ == "__main__":
    script_main(main)
