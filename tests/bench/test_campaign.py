#!/usr/bin/python3
"""The link-error campaign (bench/campaign.py) end to end, in virtual time.

    test_campaign.py --case clean|replay --tester-sim P --proto-dut P --pins-tool P

clean: on a clean link every faulty module fails and every good one passes,
and every kind of fault is drawn; a fault that a clean link does not show
would make the campaign count false passes that are not the link's.
replay: the same seed gives the same figures, and every kept run (a false
pass is kept the same way) replays with its printed command line to the
same terminal bytes.

Exit status 0 passed, 1 failed.
"""

import argparse
import json
import os
import shlex
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
KINDS = {"none", "wire", "reply", "media", "wlan", "bluetooth", "memory", "eth"}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def campaign(programs, args):
    cmd = ["/usr/bin/python3", "-m", "bench.campaign"] + programs + args
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=dict(os.environ, PYTHONPATH=REPO))
    return proc


def run_campaign(programs, args, root, name):
    path = os.path.join(root, name + ".json")
    proc = campaign(programs, args + ["--json", path])
    out = proc.stdout.decode()
    check(proc.returncode == 0, f"campaign {args}: status {proc.returncode}\n{out}{proc.stderr.decode()[-2000:]}")
    sys.stdout.write(out)
    with open(path) as f:
        return json.load(f)


def clean(programs, root):
    figures = run_campaign(programs, ["--runs", "300", "--noise", "0", "--seed", "5"], root, "clean")
    level = figures["levels"][0]
    check(level["false_passes"] == 0, f"false passes on a clean link: {level['kept_false_passes'][:3]}")
    check(level["false_failures"] == 0, f"false failures on a clean link: {level['false_failures']}")
    check(set(level["by_fault_kind"]) == KINDS, f"fault kinds drawn: {sorted(level['by_fault_kind'])}")
    check(level["runs"] == 300 and level["runs_with_fault"] + level["good_runs"] == 300, f"counts: {level}")


def replay(programs, root):
    # One level where the line damages nearly every run, one where most runs
    # see a clean line.
    args = ["--runs", "20", "--noise", "0.003,0.00005", "--seed", "11", "--keep", "20"]
    first = run_campaign(programs, args, root, "first")
    second = run_campaign(programs, args, root, "second")
    for a, b in zip(first["levels"], second["levels"]):
        for key in ("false_passes", "false_failures", "by_fault_kind", "kept_runs"):
            check(a[key] == b[key], f"the same seed gave another {key}")
    kept = [run for level in first["levels"] for run in level["kept_runs"] + level["kept_false_passes"]]
    check(len(kept) >= 40, f"{len(kept)} runs kept")
    verdicts = {run["verdict"] for run in kept}
    check(verdicts == {"ok", "failed"}, f"the kept runs' verdicts: {verdicts}")
    for run in kept:
        words = shlex.split(run["command"])
        check(words[:2] == ["bench/campaign", "--replay"], f"not a replay command: {run['command']}")
        proc = campaign(programs, words[1:])
        check(proc.returncode == (0 if run["verdict"] == "ok" else 1),
              f"{run['command']}: status {proc.returncode}")
        got = proc.stdout.decode("utf-8", errors="replace")
        check(got == run["terminal"], f"{run['command']}: other terminal lines on replay")
    print(f"replay: {len(kept)} kept runs replayed to the same terminal bytes")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--case", choices=("clean", "replay"), required=True)
    for name in ("tester-sim", "proto-dut", "pins-tool"):
        p.add_argument(f"--{name}", required=True)
    args = p.parse_args()
    programs = ["--tester-sim", args.tester_sim, "--proto-dut", args.proto_dut, "--pins-tool", args.pins_tool]
    with tempfile.TemporaryDirectory(prefix="campaign-test.") as root:
        try:
            {"clean": clean, "replay": replay}[args.case](programs, root)
        except Failure as e:
            print(f"FAIL {args.case}: {e}")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
