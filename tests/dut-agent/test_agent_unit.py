#!/usr/bin/python3
"""dut-agent.service's sandbox leaves the agent what it needs, under a
running systemd (the throwaway container of tests/units/container.py).

The shipped unit runs, with ExecStart replaced by a probe that does what
the agent does, by the agent's own commands (dut-agent/checks.cpp,
dut-agent/main.cpp): make /root/mnt, mount a medium there, read its marker,
unmount and remove the mount point; take a link down and up with ip; ask
the system bus; open and write the tty. The probe also sees what the unit
hides: the home folders, the machine's /tmp. What a container cannot show:
GPIO character devices, rfkill and Bluetooth adapters (none in it); the unit
sets no device list, so it leaves every device as it is.

    test_agent_unit.py --unit dut-agent/packaging/dut-agent.service
Exit status 0 passed, 1 failed, 77 skipped (not root, no systemd-nspawn).
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, REPO)
sys.path.insert(0, os.path.join(REPO, "tests", "units"))
import container  # noqa: E402

SKIP = 77
PROBE = "/srv/agent-unit/probe.sh"
# The device that udev makes for the module's UART: none in a container
# (the probe's tty is a pty bound at its name).
DEVICE_LINES = ("Wants=dev-ttymxc2.device", "After=dev-ttymxc2.device")
PROBE_SCRIPT = r"""#!/bin/sh
set -e
mkdir -p /root/mnt
mount -t tmpfs medium /root/mnt
echo testfile > /root/mnt/testfile.txt
cat /root/mnt/testfile.txt | grep testfile > /dev/null
umount /root/mnt
rmdir /root/mnt
echo "probe: medium mounted on /root/mnt, marker read, unmounted, mount point removed"
[ -z "$(ls -A /home)" ] && [ ! -e /root/host-root-marker ] && echo "probe: home folders hidden"
[ ! -e /tmp/host-tmp-marker ] && echo "probe: the machine's /tmp hidden"
ip link set lo down
ip link set lo up
echo "probe: ip took lo down and up"
busctl --system call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus GetId > /dev/null
echo "probe: the system bus answered"
exec 3<>/dev/ttymxc2
printf 'probe' >&3
echo "probe: /dev/ttymxc2 opened and written"
"""
EXPECTED = ["medium mounted", "home folders hidden", "/tmp hidden", "ip took lo", "system bus answered",
            "/dev/ttymxc2 opened"]


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def probe_unit(shipped):
    """The shipped unit, ExecStart the probe, without the device lines."""
    with open(shipped) as f:
        lines = f.read().splitlines(keepends=True)
    out = []
    for line in lines:
        if line.strip() in DEVICE_LINES:
            continue
        out.append(f"ExecStart={PROBE}\n" if line.startswith("ExecStart=") else line)
    check(len(lines) - len(out) == len(DEVICE_LINES), f"the unit's device lines changed: {DEVICE_LINES}")
    return "".join(out)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--unit", required=True)
    args = p.parse_args()
    if not container.available():
        print("skipped: needs root, systemd-nspawn and nsenter")
        return SKIP
    work = tempfile.mkdtemp(prefix="agent-unit-")
    try:
        share = os.path.join(work, "share")
        os.makedirs(share)
        with open(os.path.join(share, "probe.sh"), "w") as f:
            f.write(PROBE_SCRIPT)
        os.chmod(os.path.join(share, "probe.sh"), 0o755)
        units = {"dut-agent.service": probe_unit(args.unit)}
        with container.Container(os.path.join(work, "systemd"), units, {share: "/srv/agent-unit"}) as c:
            # The tty where the module's UART would be, and what the unit
            # must hide: a file in the container's /tmp and in /root.
            setup = ("touch /tmp/host-tmp-marker /root/host-root-marker && "
                     "python3 -c 'import os, pty, time; m, s = pty.openpty(); "
                     "open(\"/run/agent-pty\", \"w\").write(os.ttyname(s)); time.sleep(600)' >/dev/null 2>&1 & "
                     "while [ ! -s /run/agent-pty ]; do sleep 0.05; done; "
                     "touch /dev/ttymxc2 && mount --bind \"$(cat /run/agent-pty)\" /dev/ttymxc2")
            out = c.run(["sh", "-c", setup])
            check(out.returncode == 0, f"setting up the tty: {out.stdout}")
            out = c.run(["systemctl", "start", "dut-agent.service"])
            check(out.returncode == 0, f"systemctl start: {out.stdout}")
            deadline = time.monotonic() + 60
            while c.run(["systemctl", "show", "-P", "ActiveState", "dut-agent.service"]).stdout.strip() in (
                    "active", "activating", "deactivating"):
                check(time.monotonic() < deadline, "the probe did not end")
                time.sleep(0.1)
            result = c.run(["systemctl", "show", "-P", "Result", "dut-agent.service"]).stdout.strip()
            log = c.run(["journalctl", "--no-pager", "-o", "cat", "-u", "dut-agent.service"]).stdout
        said = [line for line in log.splitlines() if line.startswith("probe: ")]
        missing = [e for e in EXPECTED if not any(e in line for line in said)]
        check(result == "success" and not missing, f"result {result}, not done: {missing}\n{log}")
        print("\n".join(said))
        return 0
    except (Failure, container.Failed) as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
