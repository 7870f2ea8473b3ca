#!/usr/bin/python3
"""The packaged station@.service under a running systemd, inside the
throwaway container that test_package.py boots (never on a real machine:
it installs the package and starts units).

Installs the .deb, starts a PostgreSQL of its own (unix socket under /run,
TCP on 127.0.0.1), then runs one instance per way of keeping records, each
reading a pty of its own through /dev/ttyUSB<n> (root:dialout 0660, as a
USB-serial adapter's device):
  sqlite      the default database in the instance's state folder
  tcp         PostgreSQL over TCP
  socket      PostgreSQL over its unix socket
and checks for each: the unit runs in its sandbox (no capabilities, a
system-call filter, no new privileges), the recorded stream's run is
recorded under the instance's station id and shown by the page it serves,
its state folder holds the journal, readable by the station's user alone.

    unit_in_container.py --deb FILE --stream FILE
Prints one line per instance; exit status 0 when all passed.
"""

import argparse
import json
import os
import pty
import pwd
import socket
import subprocess
import sys
import time
import tty
import urllib.request

import pgcluster

STATE = "/var/lib/brenvik-station"
BASE_PORT = 18080


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run(*cmd):
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    check(out.returncode == 0, f"{' '.join(cmd)}: {out.stdout}")
    return out.stdout


def wait_for(what, probe, timeout):
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.1)


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.read()
    except OSError:
        return None


def unit_property(unit, name):
    return run("systemctl", "show", "-P", name, unit).strip()


def proc_status(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def check_instance(kind, db, stream, port, master, slave):
    """One instance on the pty (master, slave), bound where a USB-serial
    adapter's device would be, /dev/ttyUSB<n> (outside /dev/pts, which
    every sandbox keeps; a bind, as a device node would name the host's
    pty of that number); the pty stays open to the end, so that the next
    instance gets another device and state folder."""
    instance = f"ttyUSB{port - BASE_PORT}"
    device = "/dev/" + instance
    open(device, "w").close()
    run("mount", "--bind", os.ttyname(slave), device)
    os.chown(device, 0, int(run("getent", "group", "dialout").split(":")[2]))
    os.chmod(device, 0o660)
    unit = f"station@{instance}.service"
    options = f"--http 127.0.0.1:{port}" + (f" --db {db}" if db else "")
    with open(f"/etc/brenvik-station/{instance}.conf", "w") as f:
        f.write(f"STATION_INSTANCE_OPTIONS={options}\n")
    base = f"http://127.0.0.1:{port}"
    try:
        run("systemctl", "start", unit)
        page = wait_for(f"{unit}'s page", lambda: get(base + "/"), 30)
        # The packaged page, from /usr/share/brenvik-station/www.
        with open("/usr/share/brenvik-station/www/index.html", "rb") as f:
            check(page == f.read(), f"{unit} serves another page than the packaged one")
        pid = int(unit_property(unit, "MainPID"))
        status = proc_status(pid)
        check(int(status["CapBnd"], 16) == 0 and int(status["CapEff"], 16) == 0,
              f"{unit} has capabilities: {status['CapBnd']}")
        check(status["NoNewPrivs"] == "1" and status["Seccomp"] == "2",
              f"{unit}: NoNewPrivs {status['NoNewPrivs']}, Seccomp {status['Seccomp']}")
        user = pwd.getpwuid(int(status["Uid"].split()[0])).pw_name
        check(user == "brenvik-station", f"{unit} runs as {user}")

        os.write(master, stream)
        station_id = f"{socket.gethostname()}-{instance}"

        def recorded():
            page = get(base + "/api/runs?station=" + station_id)
            runs = json.loads(page) if page else None
            return runs if runs and runs["total"] >= 1 else None
        runs = wait_for(f"{unit}'s record on its page", recorded, 60)
        check(runs["total"] == 1, f"{unit} recorded {runs['total']} runs")
        verdict = runs["runs"][0]["verdict"]

        state = os.path.join(STATE, instance)
        files = []
        for top, _, names in os.walk(state):
            files += [os.path.join(top, n) for n in names]
        check(files, f"nothing in {state}")
        for path in files:
            st = os.stat(path)
            check(st.st_mode & 0o077 == 0, f"{path} is mode {oct(st.st_mode & 0o777)}")
        if kind == "sqlite":
            check(os.path.join(state, "station.db") in files, f"no station.db in {state}: {files}")
        check(unit_property(unit, "NRestarts") == "0" and unit_property(unit, "ActiveState") == "active",
              f"{unit} restarted or stopped")
        print(f"{kind}: {unit} as brenvik-station, no capabilities, seccomp on; read {device}, "
              f"recorded the run ({verdict}) as {station_id}, page on {base}, "
              f"{len(files)} files in {state}, none readable by others")
    except Failure:
        print(run("journalctl", "--no-pager", "-u", unit), file=sys.stderr)
        raise
    finally:
        subprocess.run(["systemctl", "stop", unit], timeout=60)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--deb", required=True)
    p.add_argument("--stream", required=True)
    args = p.parse_args()
    with open(args.stream, "rb") as f:
        stream = f.read()
    pg = None
    try:
        run("dpkg", "-i", args.deb)
        os.makedirs("/run/station-test", exist_ok=True)
        # The socket under /run: the unit's PrivateTmp hides /tmp and /var/tmp.
        pg = pgcluster.Postgres("/run/station-test", settings=("listen_addresses=127.0.0.1",))
        pg.start()
        cases = [
            ("sqlite", None),
            ("tcp", f"postgresql://postgres@127.0.0.1:{pg.port}/postgres"),
            ("socket", pg.url),
        ]
        ptys = [pty.openpty() for _ in cases]
        for master, _ in ptys:
            tty.setraw(master)
        for number, ((kind, db), (master, slave)) in enumerate(zip(cases, ptys)):
            check_instance(kind, db, stream, BASE_PORT + number, master, slave)
        return 0
    except (Failure, RuntimeError, pgcluster.Unavailable, subprocess.TimeoutExpired) as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        if pg is not None:
            pg.stop()


if __name__ == "__main__":
    sys.exit(main())
