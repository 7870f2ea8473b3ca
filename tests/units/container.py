"""A throwaway systemd to run the packages' units in: systemd-nspawn boots
this machine's own root under a memory overlay (nothing it writes reaches
the disk), with a network of its own and /etc/systemd/system replaced by a
folder of the test's units (so that only static units and the test's start).

    with Container(work, units={"x.service": text}, binds={host: inside}) as c:
        c.run(["systemctl", "start", "x.service"])

The container lives in a PID namespace of its own whose first process is
systemd-nspawn: when that goes, or unshare, or the test's process (kill -9
included: parent-death signals down the chain), the kernel ends every
process of the container. Needs root, unshare and systemd-nspawn.
"""

import os
import shutil
import subprocess
import time

from bench import children


class Unavailable(Exception):
    """Not root, or no systemd-nspawn: the caller skips."""


class Failed(Exception):
    pass


def available():
    return os.geteuid() == 0 and shutil.which("systemd-nspawn") and shutil.which("nsenter")


def _children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def _comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


class Container:
    def __init__(self, work, units, binds=None, boot_timeout=60):
        """work: an empty folder of the test's; units: {file name: text} for
        /etc/systemd/system; binds: {host path: path inside}, read-only."""
        if not available():
            raise Unavailable("needs root, systemd-nspawn and nsenter")
        self.work = work
        self.units = units
        self.binds = binds or {}
        self.boot_timeout = boot_timeout
        self.boot = None
        self.init = None
        self.console = None

    def __enter__(self):
        root, units = os.path.join(self.work, "container"), os.path.join(self.work, "units")
        os.makedirs(root)
        os.makedirs(units)
        for name, text in self.units.items():
            with open(os.path.join(units, name), "w") as f:
                f.write(text)
        nspawn = ["systemd-nspawn", "-D", root, "--volatile=overlay", "--register=no", "--keep-unit",
                  "--private-network", "-q", "--bind=" + units + ":/etc/systemd/system"]
        nspawn += ["--bind-ro=" + host + ":" + inside for host, inside in self.binds.items()]
        self.console = open(os.path.join(self.work, "console.log"), "w")
        # The root file system alone (not what is mounted on it), bound in a
        # mount namespace of unshare's: it goes with the namespace.
        self.boot = children.start(["unshare", "--mount", "--propagation", "private", "--pid", "--fork",
                                    "--kill-child=SIGKILL", "--mount-proc", "sh", "-c",
                                    'mount --bind / "$0" && exec "$@"', root, *nspawn, "-b"],
                                   stdout=self.console, stderr=subprocess.STDOUT)
        try:
            self._wait_for_boot()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _wait_for_boot(self):
        deadline = time.monotonic() + self.boot_timeout
        while self.init is None:
            if self.boot.poll() is not None or time.monotonic() > deadline:
                raise Failed("the container did not start: " + self.console_text())
            # The container's systemd: the child of systemd-nspawn, itself
            # the child of unshare.
            for nspawn in _children_of(self.boot.pid):
                inits = [p for p in _children_of(nspawn) if _comm(p) == "systemd"]
                self.init = inits[0] if inits else None
            time.sleep(0.1)
        # systemd runs before its bus does: until the bus is there,
        # systemctl fails at once ("Failed to connect to bus"), and is asked
        # again.
        while True:
            left = max(1, int(deadline - time.monotonic()))
            state = self.run(["timeout", str(left), "systemctl", "is-system-running", "--wait"])
            if "Failed to connect to bus" not in state.stdout or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        if state.stdout.strip() not in ("running", "degraded"):
            raise Failed(f"the container's systemd: {state.stdout} " + self.console_text())

    def console_text(self):
        with open(self.console.name) as f:
            return f.read()[-2000:]

    def run(self, cmd, timeout=120, env=()):
        """cmd inside the container (its mounts, processes, network, host
        name and IPC), as root: the finished process, output in .stdout."""
        enter = ["nsenter", "-t", str(self.init), "-m", "-p", "-n", "-u", "-i", "--", "env", *env]
        return subprocess.run(enter + list(cmd), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=timeout, preexec_fn=children.die_with_parent)

    def __exit__(self, *exc):
        if self.boot is not None:
            self.boot.kill()
            self.boot.wait(30)
        if self.console is not None:
            self.console.close()
        return False
