"""Child programs of the bench that end with it, however it ends.

Every program the bench starts (tester-sim, the DUT's programs, QEMU, the
buses and mocks) gets SIGKILL from the kernel when the bench's process goes,
kill -9 included (PR_SET_PDEATHSIG): a killed bench leaves no tester-sim
running the test on to its verdict against nobody.

The signal follows the thread that started the child: start children from
the thread that lives as long as the run (the main thread here). The
tests' own helpers (a station under test, a throwaway PostgreSQL) start
their children with die_with_parent too.
"""

import ctypes
import os
import signal
import subprocess

PR_SET_PDEATHSIG = 1


def start(cmd, **popen):
    """subprocess.Popen(cmd, **popen) for a child that dies with the bench;
    standard input is /dev/null unless popen names another."""
    popen.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.Popen(cmd, preexec_fn=die_with_parent, **popen)


def die_with_parent():
    """For preexec_fn, in the child: SIGKILL when its parent goes. A change
    of user clears it: call it after setuid."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def gone(pid):
    """True when pid (a number, or its text) names no running process: the
    leftovers of a bench of that pid are nobody's now."""
    return str(pid).isdigit() and not os.path.exists(f"/proc/{pid}")
