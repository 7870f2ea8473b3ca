"""QEMU for the bench, both of its machines: the tester firmware image on
QEMU's b-l475e-iot01a board (--board emulated) and the kernel DUT's x86-64
guest (bench/kerneldut).

What both use: start() (QEMU dies with the bench), their sockets either
way (connect() to one QEMU serves, listen() and accept() for one QEMU
connects to), exit_report() (QEMU's stderr once it has exited) and the QMP
client (the board's registers and system registers; the guest's machine
saved and restored). The board's own: board_command(), its command line,
and the qtest client (its GPIO inputs, its memory); the guest's command
line is kerneldut/machine.py's.

On the board, USART1, the operator's terminal, is serial index 0; UART4,
the link, is serial index 3. Each wait here is for an answer on a socket,
with a deadline.
"""

import json
import os
import re
import select
import socket
import time
import tty

from bench import children

MACHINE = "b-l475e-iot01a"
# How QEMU counts the board's time, by the clock the run needs (the clock
# modes of tester-sim):
#   real     whatever answers on the link does so in wall-clock time: the
#            instruction rate adapts so that the board's millisecond follows
#            the host clock, busy or idle (a fixed shift=4 ran 7 % slow on an
#            idle PC and 26 % under load: a late reply then passed);
#   virtual  nobody waits on the board's time: a fixed instruction rate,
#            and idle time (WFI) jumps to the next timer, so a run takes
#            only the time of its instructions.
ICOUNT = {"real": "shift=auto,sleep=on", "virtual": "shift=4,sleep=off"}
# A QEMU connects its sockets while it sets its devices up, before its
# machine runs.
CONNECT_TIMEOUT_S = 20


class QemuError(Exception):
    pass


def raw_pty():
    """A pty pair, the slave raw: (master, slave)."""
    master, slave = os.openpty()
    tty.setraw(slave)
    return master, slave


def board_command(qemu, image, terminal, link, qtest, qmp=None, clock="real"):
    """The board's QEMU command line: terminal and link are device paths (ptys), qtest
    and qmp paths of Unix sockets that QEMU serves, clock a key of ICOUNT."""
    cmd = [qemu, "-M", MACHINE, "-kernel", image, "-display", "none", "-monitor", "none",
           "-nodefaults", "-icount", ICOUNT[clock],
           "-serial", terminal,  # 0: USART1, the terminal
           "-serial", "null", "-serial", "null",
           "-serial", link,  # 3: UART4, the link
           "-qtest", f"unix:{qtest},server=on,wait=off"]
    if qmp is not None:
        cmd += ["-qmp", f"unix:{qmp},server=on,wait=off"]
    return cmd


def start(cmd, **popen):
    """Starts QEMU so that it dies with its parent, however that ends."""
    return children.start(cmd, **popen)


def connect(path, proc, timeout=10.0):
    """A connection to QEMU's socket at path, once QEMU serves it."""
    deadline = time.monotonic() + timeout
    while True:
        if proc.poll() is not None:
            raise QemuError(f"qemu exited with status {proc.returncode}")
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except (FileNotFoundError, ConnectionRefusedError):
            s.close()
            if time.monotonic() > deadline:
                raise QemuError(f"qemu socket {path} did not appear")
            # The socket appears once QEMU has parsed its options; there is
            # no event to wait for but its file.
            time.sleep(0.01)


def listen(path):
    """A Unix socket at path for QEMU to connect to."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(1)
    return s


def exited(proc):
    return proc.poll() is not None


def accept(listener, proc, err_path, what, timeout=CONNECT_TIMEOUT_S):
    """QEMU's connection to listener; QemuError with QEMU's stderr (the
    file err_path) when QEMU exits first or does not connect within
    timeout."""
    try:
        pidfd = os.pidfd_open(proc.pid)
    except ProcessLookupError:
        pidfd = None
    try:
        waited = [listener] + ([pidfd] if pidfd is not None else [])
        ready = select.select(waited, [], [], timeout)[0]
    finally:
        if pidfd is not None:
            os.close(pidfd)
    if listener not in ready:
        raise QemuError(f"QEMU did not connect its {what} socket" + exit_report(proc, err_path))
    conn, _ = listener.accept()
    return conn


def exit_report(proc, err_path):
    """QEMU's stderr (the file err_path), for a message about its failure,
    once it has exited; "" while it runs."""
    if not exited(proc):
        return ""
    try:
        with open(err_path, errors="replace") as f:
            text = f.read().strip()
    except OSError:
        text = ""
    return f"\nQEMU exited with status {proc.returncode}" + (f": {text}" if text else "")


class _LineSocket:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def line(self, timeout, what):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise QemuError(f"qemu did not answer {what}")
            if select.select([self.sock], [], [], left)[0]:
                try:
                    chunk = self.sock.recv(65536)
                except ConnectionError:
                    chunk = b""
                if not chunk:
                    raise QemuError(f"qemu closed its socket ({what})")
                self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line

    def close(self):
        self.sock.close()


class Qtest(_LineSocket):
    """qtest: one line out, one line back."""

    def command(self, line, timeout=10.0):
        self.sock.sendall(line.encode() + b"\n")
        return self.line(timeout, line).decode(errors="replace")

    def set_input(self, port, bit, high):
        """Drives tester input P<port><bit>; returns once QEMU has it."""
        line = f"set_irq_in /machine/soc/gpio{port.lower()} unnamed-gpio-in {bit} {1 if high else 0}"
        reply = self.command(line)
        if reply != "OK":
            raise QemuError(f"{line}: {reply}")

    def read_word(self, address):
        """A word of the board's memory (RAM, flash, peripherals)."""
        reply = self.command(f"readl 0x{address:x}")
        if not reply.startswith("OK "):
            raise QemuError(f"readl 0x{address:x}: {reply}")
        return int(reply.split()[1], 16)


class Qmp(_LineSocket):
    """QMP: commands and their returns, and the events that come between
    them (kept in order until wait_event() takes them)."""

    def __init__(self, sock, timeout=10.0):
        super().__init__(sock)
        self.events = []
        self._receive(timeout)  # the greeting
        self.execute("qmp_capabilities", timeout=timeout)

    def _receive(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            msg = json.loads(self.line(deadline - time.monotonic(), "QMP"))
            if "event" not in msg:
                return msg
            self.events.append(msg)

    def execute(self, command, arguments=None, timeout=10.0):
        """The command's return value; QemuError with QEMU's reason when it
        fails, closes its socket or does not answer by the deadline."""
        request = {"execute": command}
        if arguments is not None:
            request["arguments"] = arguments
        try:
            self.sock.sendall(json.dumps(request).encode() + b"\n")
        except ConnectionError:
            raise QemuError(f"qemu closed its socket ({command})") from None
        reply = self._receive(timeout)
        if "return" not in reply:
            raise QemuError(f"{command}: {reply.get('error', reply)}")
        return reply["return"]

    def wait_event(self, name, timeout, match=None):
        """The data of the first event name that match (a predicate on its
        data) accepts, kept or still to come; the events before it are
        dropped. QemuError when QEMU closes its socket or the deadline
        passes."""
        deadline = time.monotonic() + timeout
        while True:
            while self.events:
                event = self.events.pop(0)
                data = event.get("data", {})
                if event["event"] == name and (match is None or match(data)):
                    return data
            msg = json.loads(self.line(deadline - time.monotonic(), f"with the event {name}"))
            if "event" in msg:
                self.events.append(msg)

    def hmp(self, command):
        return self.execute("human-monitor-command", {"command-line": command})

    def pc(self):
        m = re.search(r"R15=([0-9a-f]{8})", self.hmp("info registers"))
        if not m:
            raise QemuError("no PC in info registers")
        return int(m.group(1), 16)

    def core_word(self, address):
        """A word as the core sees it (system control space included)."""
        m = re.search(r":\s*0x([0-9a-f]+)", self.hmp(f"x /1wx 0x{address:x}"))
        if not m:
            raise QemuError(f"cannot read 0x{address:x}")
        return int(m.group(1), 16)
