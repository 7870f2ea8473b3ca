#!/usr/bin/python3
"""The station's Debian package: what it holds, and that it works as laid out.

Packs brenvik-station with cpack from the build tree, then checks:
- its files (program, page, unit, man page, settings example) and its
  dependencies (Chart.js from Debian, the shared libraries from
  dpkg-shlibdeps);
- the program unpacked from it serves the page's files from its own share
  folder (a marker put into the unpacked page shows up), and Chart.js from
  Debian's place;
- systemd finds nothing wrong with the unit as an instance for a tester
  (but that the program is not installed on this machine);
- the man page is station(1), compressed;
- the unit in its sandbox, under a running systemd: a throwaway container
  (systemd-nspawn, booted, this machine's root under a memory overlay, a
  network of its own) installs the package and runs station@ instances
  on ptys, keeping their records in SQLite, in PostgreSQL over TCP and over
  its unix socket, and serving their pages (unit_in_container.py). Needs
  root and systemd-nspawn; without them the rest is checked and the test
  skips (status 77).

    test_package.py --build DIR --stream FILE
"""

import argparse
import gzip
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
sys.path.insert(0, REPO)
sys.path.insert(0, os.path.join(REPO, "tests", "units"))
import container  # noqa: E402

SKIP = 77
# What the container's copy of the unit leaves out: the device unit that
# udev would make for a USB-serial adapter (no udev runs in a container,
# and the ptys standing in for adapters have none).
DEVICE_LINES = ("BindsTo=dev-%i.device", "After=dev-%i.device")

WANTED_FILES = [
    "./usr/bin/station",
    "./usr/share/brenvik-station/www/index.html",
    "./usr/share/brenvik-station/www/app.js",
    "./usr/share/brenvik-station/www/style.css",
    "./lib/systemd/system/station@.service",
    "./usr/share/man/man1/station.1.gz",
    "./usr/share/doc/brenvik-station/examples/station.conf",
    "./usr/share/doc/brenvik-station/copyright",
    "./usr/share/doc/brenvik-station/changelog.gz",
]


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run(cmd, **kwargs):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


def serve_unpacked(root, stream, work):
    """Starts the unpacked program on a recording with its page on; gives
    the page's base address and the process."""
    err = open(os.path.join(work, "station.err"), "w+")
    proc = subprocess.Popen([os.path.join(root, "usr/bin/station"), "--import", stream, "--db",
                             "sqlite:" + os.path.join(work, "runs.sqlite"), "--http", "127.0.0.1:0"],
                            stdout=subprocess.DEVNULL, stderr=err)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        with open(err.name) as f:
            text = f.read()
        m = re.search(r"(http://127\.0\.0\.1:\d+)/", text)
        if m and "stays up" in text:
            return m.group(1), proc
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    raise Failure("the unpacked station did not serve its page: " + open(err.name).read())


def container_unit(packaged):
    """The packaged unit without its device dependency, every other line
    as shipped."""
    with open(packaged) as f:
        lines = f.read().splitlines(keepends=True)
    kept = [line for line in lines if line.strip() not in DEVICE_LINES]
    check(len(lines) - len(kept) == len(DEVICE_LINES), f"the unit's device lines changed: {DEVICE_LINES}")
    return "".join(kept)


def run_in_container(work, deb, stream, unit_text):
    """Boots the container, runs unit_in_container.py in it; its output."""
    share = os.path.join(work, "share")
    os.makedirs(share)
    for path in (deb, stream):
        shutil.copy(path, share)
    binds = {share: "/srv/station-package", REPO: "/srv/brenvik"}
    with container.Container(os.path.join(work, "systemd"), {"station@.service": unit_text}, binds) as c:
        result = c.run(["/usr/bin/python3", "/srv/brenvik/tests/station/web/unit_in_container.py",
                        "--deb", "/srv/station-package/" + os.path.basename(deb),
                        "--stream", "/srv/station-package/" + os.path.basename(stream)],
                       timeout=300, env=["PYTHONPATH=/srv/brenvik:/srv/brenvik/tests/station"])
    check(result.returncode == 0, "the unit under systemd:\n" + result.stdout)
    return result.stdout


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True)
    p.add_argument("--stream", required=True, help="a recorded terminal stream to import")
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="station-package-")
    proc = None
    try:
        out = run(["cpack", "--config", os.path.join(args.build, "CPackConfig-station.cmake"), "-B", work])
        check(out.returncode == 0, f"cpack failed: {out.stdout}")
        debs = [f for f in os.listdir(work) if f.startswith("brenvik-station_") and f.endswith(".deb")]
        check(len(debs) == 1, f"packages made: {debs}")
        deb = os.path.join(work, debs[0])

        listing = run(["dpkg-deb", "-c", deb]).stdout
        files = {line.split()[-1] for line in listing.splitlines() if line}
        missing = [f for f in WANTED_FILES if f not in files]
        check(not missing, f"not in the package: {missing}")
        depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
        for name in ("libjs-chart.js", "libsqlite3-0", "libpq5", "libmicrohttpd12"):
            check(name in depends, f"no dependency on {name}: {depends}")

        root = os.path.join(work, "root")
        check(run(["dpkg-deb", "-x", deb, root]).returncode == 0, "dpkg-deb -x failed")
        marker = "<!-- unpacked page -->"
        with open(os.path.join(root, "usr/share/brenvik-station/www/index.html"), "a") as f:
            f.write(marker + "\n")
        base, proc = serve_unpacked(root, args.stream, work)
        with urllib.request.urlopen(base + "/", timeout=10) as r:
            check(marker in r.read().decode(), "the unpacked program does not serve its own page files")
        with urllib.request.urlopen(base + "/chart.js", timeout=10) as r:
            with open("/usr/share/javascript/chart.js/chart.min.js", "rb") as f:
                check(r.read() == f.read(), "/chart.js is not Debian's Chart.js")

        unit = os.path.join(work, "station@ttyUSB0.service")
        shutil.copy(os.path.join(root, "lib/systemd/system/station@.service"), unit)
        verify = run(["systemd-analyze", "verify", "--man=no", unit])
        complaints = [line for line in verify.stdout.splitlines()
                      if line and "/usr/bin/station is not executable" not in line]
        check(not complaints, f"systemd-analyze verify: {complaints}")

        with gzip.open(os.path.join(root, "usr/share/man/man1/station.1.gz"), "rt") as f:
            page = f.read()
        check(page.startswith(".TH STATION 1") and "token\\-file" in page and "station@ttyUSB0" in page,
              f"the man page is not station(1): {page[:200]!r}")
        print(f"{debs[0]}: {len(files)} entries, depends on {depends.strip()}")

        if not container.available():
            print("the unit under systemd: skipped (needs root and systemd-nspawn)")
            return SKIP
        print(run_in_container(work, deb, args.stream, container_unit(os.path.join(
            root, "lib/systemd/system/station@.service"))).rstrip())
        return 0
    except (Failure, container.Failed) as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        if proc is not None and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            proc.wait(10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
