"""The kernel DUT: the unchanged agent on a real Linux kernel, in a QEMU
x86-64 virtual machine (TCG) booting this Debian release's own kernel.

What the agent meets there is the kernel's: gpio-sim chips behind
/dev/gpiochipN (uAPI v1), a 16550 UART and its tty layer behind
/dev/ttymxc2, FAT (USB sticks) and ext4 (NVMe) on virtio disks at their
/dev/disk/by-path names, dummy links mlan0/uap0/wfd0, the guest's own free
memory. The guest's root is the host's, read-only over 9p, so it runs the
host's ip, mount and dbus-daemon.

The kernel's boot is not run again for each run: snapshot() boots the guest
once per kernel, initramfs, QEMU and machine options, up to where the
initramfs waits for a run (its modules loaded, the host's root not yet
mounted: a mounted 9p export cannot be saved), and saves that machine to a
file beside the kernel. Each run restores it with its own files and sockets
behind the same devices, and types the run's line into the guest's
console; from there the initramfs mounts the host's root and
bench/kernel/guest-init.sh lays the module out; guest-channel runs the
agent and answers on a virtio-serial control port (levels of the lines,
kill, the agent's end). The sandbox's NetworkManager mock runs here on the
host, its bus connection carried over a second virtio-serial port to the
guest's dbus-daemon.

    kernel_dir = kerneldut.prepare(build)          # fetch and build once, cached
    with kerneldut.Dut(agent, channel, kernel_dir, link=pty, agent_out=path,
                       gpios=[...], chips=5, aps=[...]) as dut:
        dut.power_on()                             # the tester waits: start the agent
        release = dut.wait_started(timeout)        # the agent runs
        line = dut.levels()                        # "levels <gpio>:<flags> ..."
        status = dut.wait(timeout)                 # the agent's exit status

Nothing of the guest outlives the object: QEMU and the mock die with their
parent (PR_SET_PDEATHSIG), close() stops them and removes the run's
directory; no loop device or namespace is used. The saved machine
(machine-<key>.state, about 100 MB) stays until its inputs change; one that
cannot be restored is removed, and the next run makes it anew.
"""

import dataclasses
import fcntl
import glob
import hashlib
import json
import os
import queue
import select
import shlex
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

from bench import children, qemu
from bench.simdut import simdut  # the sandbox DUT: media paths, links, stand-in tools

HERE = os.path.dirname(os.path.abspath(__file__))

GUEST_INIT = os.path.join(HERE, "guest-init.sh")
PREPARE = os.path.join(HERE, "prepare.sh")
QEMU = "qemu-system-x86_64"
# The guest's memory: the agent's memory check leaves 10^9 bytes free and
# tests the rest of what the guest has free, about 190 MB here: three passes
# in 1 to 2 s of the SDRAM step's 10 s under TCG, with room for a busy PC.
GUEST_RAM_MB = 1280
# The guest's start-up runs its parts at once (the bus, the devices, the
# tools' first starts): with four CPUs it lays out in about 2.5 s, with two
# in about 3.
GUEST_CPUS = 4
# A bound, not an estimate: under TCG on a busy PC the boot has taken 35 s.
DEFAULT_BOOT_TIMEOUT_S = 90
REPLY_TIMEOUT_S = 10
CONSOLE_TAIL_LINES = 25
# QEMU connects its sockets while it sets its devices up, before the guest
# runs; saving an idle guest of about 100 MB and restoring it take a second
# or two; a QEMU whose guest has powered off exits at once.
CONNECT_TIMEOUT_S = 20
SAVE_TIMEOUT_S = 60
RESTORE_TIMEOUT_S = 30
EXIT_TIMEOUT_S = 5

# The kernel's options: the serial console, a panic ends QEMU (-no-reboot);
# the rest spares the emulated CPU work that proves nothing here (the crypto
# self-tests, speculation mitigations, the TSC's and the timer's checks).
KERNEL_APPEND = ("console=ttyS0,115200 panic=-1 quiet cryptomgr.notests mitigations=off tsc=reliable "
                 "no_timer_check")
# What the initramfs prints when it waits for the run's line (the point at
# which the machine is saved), and that line's first word.
WAITING = b"bench-guest: waiting for the run"
RUN_LINE = "bench-run"
# The first bytes into a restored guest's console may be lost: empty lines,
# which the initramfs passes over, go before the run's line.
RUN_LINE_LEAD = b"\n" * 4
# PCI slots of the media's virtio disks on bus 0. The saved machine has all
# three; a run without a medium removes its slot inside the guest before
# the disk driver loads (BENCH_ABSENT_MEDIA), so the agent never sees it.
MEDIA_SLOTS = {"usb1": 0x10, "usb2": 0x11, "nvme": 0x12}

# File systems of the media: what real USB sticks carry, and the NVMe's.
MEDIA_FS = {"usb1": "vfat", "usb2": "vfat", "nvme": "ext4"}
IMAGE_BYTES = 8 << 20
PARTITION_START = 2048  # sectors of 512 bytes: the first partition at 1 MiB


class SetupError(Exception):
    """The kernel DUT could not be prepared or did not come up."""


def prepare(build):
    """The guest's kernel directory (vmlinux, initramfs.cpio, modules/),
    fetched and built into build/bench/kernel when missing. BENCH_KERNEL_DIR
    names another such directory instead (a test boots a broken guest so)."""
    chosen = os.environ.get("BENCH_KERNEL_DIR")
    if chosen:
        return chosen
    out = os.path.join(build, "bench", "kernel")
    proc = subprocess.run([PREPARE, out], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        raise SetupError(proc.stderr.strip() or f"{PREPARE} exited with status {proc.returncode}")
    return proc.stdout.strip().splitlines()[-1]


@dataclasses.dataclass
class Backends:
    """What stands behind the machine's devices: paths of the sockets that
    QEMU connects to (console, qmp, control) or serves (bus), of the link's
    tty, the output file and the disk images. None: a null chardev. These
    may differ between the saved machine and a run; the devices may not."""
    console: str
    qmp: str
    disks: dict
    control: str = None
    output: str = None
    link: str = None
    bus: str = None


def _chardev(name, backend):
    return ["-chardev", f"{backend},id={name}" if backend else f"null,id={name}"]


def machine_command(kernel_dir, ram_mb, b):
    """QEMU's command line of the kernel DUT's machine behind backends b.
    Its devices are the same for every b: a run restores the saved machine
    into them."""
    cmd = [QEMU, "-machine", "pc,accel=tcg", "-cpu", "qemu64,+rdrand", "-smp", str(GUEST_CPUS),
           "-m", str(ram_mb), "-nodefaults", "-no-user-config", "-display", "none", "-monitor", "none",
           "-no-reboot", "-kernel", os.path.join(kernel_dir, "vmlinux"),
           "-initrd", os.path.join(kernel_dir, "initramfs.cpio"), "-append", KERNEL_APPEND,
           *_chardev("qmp", f"socket,path={b.qmp}"), "-mon", "chardev=qmp,mode=control",
           *_chardev("console", f"socket,path={b.console}"), "-serial", "chardev:console",
           *_chardev("link", b.link and f"serial,path={b.link}"), "-serial", "chardev:link",
           "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on",
           "-device", "virtio-serial-pci,id=vserial",
           *_chardev("control", b.control and f"socket,path={b.control}"),
           "-device", "virtserialport,bus=vserial.0,chardev=control,name=bench.control",
           *_chardev("output", b.output and f"file,path={b.output}"),
           "-device", "virtserialport,bus=vserial.0,chardev=output,name=bench.output",
           *_chardev("bus", b.bus and f"socket,path={b.bus},server=on,wait=off"),
           "-device", "virtserialport,bus=vserial.0,chardev=bus,name=bench.bus"]
    for name, slot in MEDIA_SLOTS.items():
        cmd += ["-drive", f"file={b.disks[name]},if=none,id={name},format=raw",
                "-device", f"virtio-blk-pci,drive={name},serial={name},addr={slot:#x}"]
    return cmd


def media_pci_address(name):
    return f"0000:00:{MEDIA_SLOTS[name]:02x}.0"


def machine_key(kernel_dir, ram_mb):
    """What the saved machine depends on, hashed: the machine's options, the
    kernel and initramfs files, the QEMU binary and its version."""
    h = hashlib.sha256()
    placeholders = Backends(console="console", qmp="qmp", disks={name: name for name in MEDIA_SLOTS},
                            control="control", output="output", link="link", bus="bus")
    h.update(json.dumps(machine_command(kernel_dir, ram_mb, placeholders)).encode())
    binary = shutil.which(QEMU) or QEMU
    for path in (os.path.join(kernel_dir, "vmlinux"), os.path.join(kernel_dir, "initramfs.cpio"), binary):
        st = os.stat(path)
        h.update(f"{os.path.realpath(path)} {st.st_size} {st.st_mtime_ns}\n".encode())
    version = subprocess.run([binary, "--version"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    h.update(version.stdout)
    return h.hexdigest()[:16]


def snapshot(kernel_dir, lock, *, ram_mb=GUEST_RAM_MB, console, timeout=DEFAULT_BOOT_TIMEOUT_S):
    """The path of kernel_dir's saved machine, made when missing, with a
    shared flock held on lock (the open file kernel_dir/machine.lock): the
    caller holds it until its restore is done, so that no run making
    another machine removes this one meanwhile. Parallel runs make it once:
    the maker holds the lock exclusively. Making it writes that boot's
    console to the file console; SetupError with its tail (and QEMU's
    stderr, when QEMU exited) when the guest does not reach the point of
    the save within timeout or cannot be saved."""
    kernel_dir = os.path.realpath(kernel_dir)
    try:
        path = os.path.join(kernel_dir, f"machine-{machine_key(kernel_dir, ram_mb)}.state")
    except OSError as e:
        raise SetupError(f"the guest's kernel or QEMU is missing: {e}") from None
    fcntl.flock(lock, fcntl.LOCK_SH)
    if os.path.exists(path):
        return path
    fcntl.flock(lock, fcntl.LOCK_UN)
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        if not os.path.exists(path):  # made by another run while this one waited
            _save_machine(kernel_dir, ram_mb, path, console, timeout)
    finally:
        fcntl.flock(lock, fcntl.LOCK_SH)
    return path


def _save_machine(kernel_dir, ram_mb, path, console_log, timeout):
    """Boots the guest to WAITING and saves it to path (under the exclusive
    lock: what other makers left there is theirs no more, and removed)."""
    for old in glob.glob(os.path.join(kernel_dir, "machine-*.state*")):
        os.remove(old)
    scratch = _run_dir()
    partial = f"{path}.{os.getpid()}.part"
    proc = console = qmp_sock = None
    listeners = {}
    try:
        disks = {}
        for name in MEDIA_SLOTS:
            disks[name] = os.path.join(scratch, f"{name}.img")
            with open(disks[name], "wb") as f:
                f.truncate(IMAGE_BYTES)
        listeners = {name: _listen(os.path.join(scratch, f"{name}.sock")) for name in ("console", "qmp")}
        backends = Backends(console=listeners["console"].getsockname(), qmp=listeners["qmp"].getsockname(),
                            disks=disks)
        err_path = os.path.join(scratch, "qemu.err")
        with open(err_path, "w") as err:
            proc = qemu.start(machine_command(kernel_dir, ram_mb, backends), stdout=err, stderr=err)
        console = _Console(_accept(listeners["console"], proc, err_path, "console"), console_log, WAITING)
        qmp_sock = _accept(listeners["qmp"], proc, err_path, "QMP")
        if not console.wait_seen(timeout):
            why = f"not at the point of the save within {timeout:.0f} s"
            if console.closed:
                # QEMU closes the console on its way out.
                try:
                    proc.wait(timeout=EXIT_TIMEOUT_S)
                except subprocess.TimeoutExpired:
                    pass
                why = "QEMU exited" if _exited(proc) else "QEMU closed the console"
            raise SetupError(f"the guest did not come up ({why}); console:\n{console.tail()}"
                             + _qemu_said(proc, err_path))
        try:
            qmp = qemu.Qmp(qmp_sock)
            qmp.execute("stop")
            qmp.execute("migrate-set-capabilities", {"capabilities": [{"capability": "events", "state": True}]})
            qmp.execute("migrate", {"uri": f"file:{partial}"})
            status = qmp.wait_event("MIGRATION", SAVE_TIMEOUT_S,
                                    lambda d: d.get("status") in ("completed", "failed", "cancelled"))["status"]
            if status != "completed":
                why = qmp.execute("query-migrate").get("error-desc", status)
                raise SetupError(f"the guest could not be saved: {why}" + _qemu_said(proc, err_path))
            # The file is whole once QEMU has closed it: when it has exited.
            qmp.execute("quit")
            proc.wait(timeout=EXIT_TIMEOUT_S)
        except (qemu.QemuError, subprocess.TimeoutExpired) as e:
            raise SetupError(f"the guest could not be saved: {e}" + _qemu_said(proc, err_path)) from None
        os.rename(partial, path)
    finally:
        if proc is not None:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        if console is not None:
            console.close()
        for sock in [qmp_sock, *listeners.values()]:
            if sock is not None:
                sock.close()
        shutil.rmtree(scratch, ignore_errors=True)
        if os.path.exists(partial):
            os.remove(partial)


RUN_DIR_PREFIX = "kerneldut."


def _run_dir():
    """A new directory for a guest's files, kerneldut.<pid>.* in the temp
    directory. Those of bench processes that are gone are removed first: a
    bench killed with SIGKILL takes its guest with it (QEMU dies with its
    parent) but cannot remove its own directory."""
    root = tempfile.gettempdir()
    for path in glob.glob(os.path.join(root, RUN_DIR_PREFIX + "*.*")):
        pid = os.path.basename(path)[len(RUN_DIR_PREFIX):].split(".", 1)[0]
        if children.gone(pid):
            shutil.rmtree(path, ignore_errors=True)
    return tempfile.mkdtemp(prefix=f"{RUN_DIR_PREFIX}{os.getpid()}.")


def _listen(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(1)
    return s


def _exited(proc):
    return proc.poll() is not None


def _accept(listener, proc, err_path, what):
    """QEMU's connection to listener; SetupError with QEMU's stderr when
    QEMU exits first or does not connect within CONNECT_TIMEOUT_S."""
    try:
        pidfd = os.pidfd_open(proc.pid)
    except ProcessLookupError:
        pidfd = None
    try:
        waited = [listener] + ([pidfd] if pidfd is not None else [])
        ready = select.select(waited, [], [], CONNECT_TIMEOUT_S)[0]
    finally:
        if pidfd is not None:
            os.close(pidfd)
    if listener not in ready:
        raise SetupError(f"QEMU did not connect its {what} socket" + _qemu_said(proc, err_path))
    conn, _ = listener.accept()
    return conn


def _qemu_said(proc, err_path):
    """QEMU's stderr, for a message about its failure, once it has exited."""
    if not _exited(proc):
        return ""
    try:
        with open(err_path, errors="replace") as f:
            text = f.read().strip()
    except OSError:
        text = ""
    return f"\nQEMU exited with status {proc.returncode}" + (f": {text}" if text else "")


class _Console:
    """The guest's serial console over a socket that QEMU connects to: a
    thread appends what the guest writes to the log file and notes when
    the awaited text has come; send() types into the guest's input."""

    def __init__(self, sock, log_path, awaited=None):
        self.sock = sock
        self.log_path = log_path
        self.awaited = awaited
        self.seen = False
        self.closed = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._copy, name="kerneldut-console", daemon=True)
        self._thread.start()

    def _copy(self):
        carry = b""
        with open(self.log_path, "ab") as log:
            while True:
                try:
                    data = self.sock.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    break
                log.write(data)
                log.flush()
                if self.awaited is None or self.seen:
                    continue
                carry += data
                with self._cond:
                    self.seen = self.awaited in carry
                    self._cond.notify_all()
                carry = carry[-len(self.awaited):]
        with self._cond:
            self.closed = True
            self._cond.notify_all()

    def wait_seen(self, timeout):
        """True once the awaited text has come; False when the console
        closed (QEMU exited) or timeout passed first."""
        with self._cond:
            self._cond.wait_for(lambda: self.seen or self.closed, timeout)
            return self.seen

    def wait_closed(self, timeout):
        """True once QEMU has closed the console and all of it is in the log."""
        with self._cond:
            return self._cond.wait_for(lambda: self.closed, timeout)

    def send(self, data):
        self.sock.sendall(data)

    def tail(self, lines=CONSOLE_TAIL_LINES):
        try:
            with open(self.log_path, errors="replace") as f:
                return "\n".join(f.read().splitlines()[-lines:])
        except OSError:
            return ""

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._thread.join(timeout=EXIT_TIMEOUT_S)
        self.sock.close()


def _write_mbr(path, partition_type):
    """An image of IMAGE_BYTES with one primary partition from 1 MiB on."""
    sectors = IMAGE_BYTES // 512 - PARTITION_START
    entry = struct.pack("<B3sB3sII", 0, b"\xfe\xff\xff", partition_type, b"\xfe\xff\xff",
                        PARTITION_START, sectors)
    with open(path, "wb") as f:
        f.truncate(IMAGE_BYTES)
        f.seek(446)
        f.write(entry)
        f.seek(510)
        f.write(b"\x55\xaa")


def make_medium(path, fs, marker, scratch):
    """A partitioned disk image whose first partition holds testfile.txt."""
    text = "testfile\n" if marker else "no marker in here\n"
    offset = PARTITION_START * 512
    size_kib = (IMAGE_BYTES - offset) // 1024
    if fs == "vfat":
        _write_mbr(path, 0x0C)
        simdut._run(["mkfs.vfat", "--offset", str(PARTITION_START), path, str(size_kib)])
        content = os.path.join(scratch, os.path.basename(path) + ".txt")
        with open(content, "w") as f:
            f.write(text)
        simdut._run(["mcopy", "-i", f"{path}@@{offset}", content, "::testfile.txt"])
    else:
        _write_mbr(path, 0x83)
        content = os.path.join(scratch, os.path.basename(path) + ".d")
        os.mkdir(content)
        with open(os.path.join(content, "testfile.txt"), "w") as f:
            f.write(text)
        simdut._run(["mkfs.ext4", "-q", "-F", "-E", f"offset={offset}", "-d", content, path, f"{size_kib}k"])


class Dut:
    """One kernel DUT guest running the agent.

    agent, channel   the dut-agent and guest-channel programs (host paths)
    kernel_dir       what prepare() gave
    link             the host tty (the relay's pty) behind the guest's ttyS1
    agent_out        file that receives the agent's standard output and error
    gpios, chips     the catalogue's GPIO numbers; gpio-sim chips to make
    wlan, networkmanager, aps, usb1, usb2, nvme, bt   the scenario, as in simdut
    console          file that receives the guest's console
    boot_timeout     bound of the boot that makes the saved machine, when
                     this run has to
    """

    def __init__(self, agent, channel, kernel_dir, *, link, agent_out, gpios, chips, wlan=True,
                 networkmanager=True, aps=(), usb1="good", usb2="good", nvme="good", bt="ok",
                 ram_mb=GUEST_RAM_MB, console=None, boot_timeout=DEFAULT_BOOT_TIMEOUT_S):
        for name, state in (("usb1", usb1), ("usb2", usb2), ("nvme", nvme)):
            if state not in simdut.MEDIA_STATES:
                raise ValueError(f"{name}: {state}")
        if bt not in simdut.BT_MODES:
            raise ValueError(f"bt: {bt}")
        self.agent = os.path.abspath(agent)
        self.channel = os.path.abspath(channel)
        self.kernel_dir = os.path.realpath(kernel_dir)  # as the saved machine's key has it
        self.link = link
        self.agent_out = os.path.abspath(agent_out)
        self.gpios = sorted(set(gpios))
        self.chips = chips
        self.wlan = wlan
        self.networkmanager = networkmanager
        self.aps = list(aps)
        self.media = {"usb1": usb1, "usb2": usb2, "nvme": nvme}
        self.bt = bt
        self.ram_mb = ram_mb
        self.console = console
        self.boot_timeout = boot_timeout
        self.dir = None
        self.proc = None
        self.ready = False
        self.release = None
        self.agent_status = None
        self._listener = None
        self._conn = None
        self._console = None
        self._qmp_sock = None
        self._lock = None
        self._mock = None
        self._reader = None
        self._replies = queue.Queue()
        self._events = threading.Condition()
        self._closed = False

    # --- life cycle ---

    def __enter__(self):
        try:
            self._set_up()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _set_up(self):
        self.dir = _run_dir()
        os.chmod(self.dir, 0o755)
        if self.console is None:
            self.console = os.path.join(self.dir, "console.log")
        open(self.console, "wb").close()
        self._write_tools()
        disks = self._make_media()
        self._write_env()
        listeners = {name: _listen(os.path.join(self.dir, f"{name}.sock")) for name in ("console", "qmp")}
        self._listener = _listen(os.path.join(self.dir, "control.sock"))
        try:
            self._lock = open(os.path.join(self.kernel_dir, "machine.lock"), "a")
            state = snapshot(self.kernel_dir, self._lock, ram_mb=self.ram_mb, console=self.console,
                             timeout=self.boot_timeout)
            backends = Backends(console=listeners["console"].getsockname(), qmp=listeners["qmp"].getsockname(),
                                disks=disks, control=self._listener.getsockname(), output=self.agent_out,
                                link=self.link,
                                bus=os.path.join(self.dir, "bus.sock") if self.networkmanager else None)
            err_path = os.path.join(self.dir, "qemu.err")
            with open(err_path, "w") as err:
                self.proc = qemu.start(machine_command(self.kernel_dir, self.ram_mb, backends)
                                       + ["-incoming", "defer"], stdout=err, stderr=err)
            self._console = _Console(_accept(listeners["console"], self.proc, err_path, "console"), self.console)
            self._qmp_sock = _accept(listeners["qmp"], self.proc, err_path, "QMP")
            self._conn = _accept(self._listener, self.proc, err_path, "control")
            self._restore(state, err_path)
            if self.networkmanager:
                self._start_networkmanager()
        finally:
            for s in listeners.values():
                s.close()
            if self._lock is not None:
                self._lock.close()  # the flock with it
                self._lock = None
        # The guest's clock is the save's until the initramfs sets it.
        self._console.send(RUN_LINE_LEAD + f"{RUN_LINE} {GUEST_INIT} {self.dir} {int(time.time())}\n".encode())
        self._reader = threading.Thread(target=self._read_control, name="kerneldut-control", daemon=True)
        self._reader.start()

    def _restore(self, state, err_path):
        """Loads the saved machine into this QEMU and lets it run; SetupError
        with QEMU's reason when it cannot (the file then goes: the next run
        makes it anew)."""
        try:
            qmp = qemu.Qmp(self._qmp_sock)
            qmp.execute("migrate-set-capabilities", {"capabilities": [{"capability": "events", "state": True}]})
            qmp.execute("migrate-incoming", {"uri": f"file:{state}"})
            status = qmp.wait_event("MIGRATION", RESTORE_TIMEOUT_S,
                                    lambda d: d.get("status") in ("completed", "failed"))["status"]
            if status == "completed":
                # The machine was saved stopped, and so it is restored.
                qmp.execute("cont")
                return
            why = "the load failed"  # QEMU's reason on its stderr, as it exits
        except qemu.QemuError as e:
            why = str(e)
        try:
            self.proc.wait(timeout=EXIT_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            pass
        try:
            os.remove(state)
        except OSError:
            pass
        raise SetupError(f"the saved machine {state} could not be restored ({why}); it is made anew at the next "
                         "run" + _qemu_said(self.proc, err_path))

    def close(self):
        """Stops the guest and removes its files; safe to call twice."""
        for proc in (self.proc, self._mock):
            if proc is not None and proc.poll() is None:
                proc.kill()
            if proc is not None:
                proc.wait()
        for s in (self._conn, self._listener, self._qmp_sock):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
        self._conn = self._listener = self._qmp_sock = None
        if self._reader is not None:
            self._reader.join(timeout=5)
            self._reader = None
        if self._console is not None:
            self._console.close()
            self._console = None
        if self.dir is not None:
            self._saved_console = self._read_console()
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    # --- the guest ---

    def wait_ready(self, timeout):
        """Returns once the guest is laid out and waits for power_on();
        SetupError with the console's tail when it failed or time ran out."""
        with self._events:
            self._events.wait_for(lambda: self.ready or self._closed, timeout)
        if not self.ready:
            why = self._why(f"not ready within {timeout:.0f} s")
            raise SetupError(f"the guest did not come up ({why}); console:\n" + self.console_tail())

    def wait_started(self, timeout):
        """The guest's kernel release once the agent runs; SetupError with the
        console's tail when the guest failed or time ran out."""
        with self._events:
            self._events.wait_for(lambda: self.release is not None or self._closed, timeout)
        if self.release is None:
            why = self._why(f"no agent within {timeout:.0f} s")
            raise SetupError(f"the guest did not start the agent ({why}); console:\n" + self.console_tail())
        return self.release

    def power_on(self):
        """Lets guest-channel start the agent (the tester is waiting now)."""
        if self._conn is None:
            raise SetupError("the guest's control port is closed")
        self._conn.sendall(b"go\n")

    def levels(self):
        """One snapshot of the catalogue lines, as guest-channel sends it."""
        return self._ask("levels\n", "levels")

    def kill_agent(self):
        """SIGKILL to the agent; returns once it has been sent."""
        self._ask("kill\n", "killed")

    def wait(self, timeout=None):
        """The agent's exit status; subprocess.TimeoutExpired after timeout."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._events:
            while self.agent_status is None and not self._closed:
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    raise subprocess.TimeoutExpired("dut-agent", timeout)
                self._events.wait(left)
        if self.agent_status is None:
            raise subprocess.TimeoutExpired("dut-agent", timeout or 0)
        return self.agent_status

    def _why(self, otherwise):
        """Why a wait ended without its event: QEMU's exit (waited for a
        moment once the control port has closed: QEMU closes it on its way
        out, and its console's last lines come with the exit) or otherwise."""
        if self._closed:
            try:
                self.proc.wait(timeout=EXIT_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            return otherwise
        if self._console is not None:
            self._console.wait_closed(EXIT_TIMEOUT_S)
        return "QEMU exited"

    def console_tail(self, lines=CONSOLE_TAIL_LINES):
        text = self._read_console()
        return "\n".join(text.splitlines()[-lines:])

    # --- parts ---

    def _read_console(self):
        if self.dir is None:
            return getattr(self, "_saved_console", "")
        try:
            with open(self.console, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def _ask(self, request, answer):
        if self._conn is None:
            raise SetupError("the guest's control port is closed")
        self._conn.sendall(request.encode())
        try:
            reply = self._replies.get(timeout=REPLY_TIMEOUT_S)
        except queue.Empty:
            raise SetupError(f"the guest did not answer {request.strip()!r} within {REPLY_TIMEOUT_S} s") from None
        if reply is None or not reply.startswith(answer):
            raise SetupError(f"the guest answered {request.strip()!r} with {reply!r}")
        return reply

    def _read_control(self):
        pending = b""
        while True:
            try:
                data = self._conn.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
            pending += data
            while b"\n" in pending:
                raw, pending = pending.split(b"\n", 1)
                self._message(raw.decode(errors="replace"))
        self._replies.put(None)
        with self._events:
            self._closed = True
            self._events.notify_all()

    def _message(self, text):
        word, _, rest = text.partition(" ")
        with self._events:
            if word == "ready":
                self.ready = True
            elif word == "started":
                self.release = rest
            elif word == "exit":
                self.agent_status = int(rest)
            else:
                self._replies.put(text)
            self._events.notify_all()

    def _start_networkmanager(self):
        """The sandbox's NetworkManager mock, here on the host, started as
        the guest resumes (its Python takes longer to start than the
        guest to lay itself out). Its connection to bus.sock waits in QEMU,
        which takes nothing for a virtio port that the guest has not opened,
        until the guest joins the port bench.bus to its system bus: then it
        lands on the guest's dbus-daemon (as root, which is who the guest's
        end connects as)."""
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={os.path.join(self.dir, 'bus.sock')}")
        with open(os.path.join(self.dir, "mock.err"), "w") as err:
            self._mock = qemu.start(["/usr/bin/python3", "-m", "dbusmock", "--system", "-t", "networkmanager"],
                                    env=env, stdout=subprocess.DEVNULL, stderr=err)

    def _write_tools(self):
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        for name, body in simdut._bt_scripts(self.bt).items():
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + simdut._LOG_LINE + body)
            os.chmod(path, 0o755)

    def _make_media(self):
        """Every disk of the machine: an absent medium's is blank, and the
        guest removes it before it is looked at."""
        disks = {}
        for name, state in self.media.items():
            image = os.path.join(self.dir, f"{name}.img")
            if state == "absent":
                with open(image, "wb") as f:
                    f.truncate(IMAGE_BYTES)
            else:
                make_medium(image, MEDIA_FS[name], state == "good", self.dir)
            disks[name] = image
        return disks

    def _write_env(self):
        values = {
            "BENCH_AGENT": self.agent,
            "BENCH_CHANNEL": self.channel,
            "BENCH_GPIO_CHIPS": str(self.chips),
            "BENCH_GPIOS": ",".join(str(g) for g in self.gpios),
            "BENCH_WLAN": "1" if self.wlan else "0",
            "BENCH_NETWORKMANAGER": "1" if self.networkmanager else "0",
            "BENCH_APS": " ".join(f"{ssid}:{strength}" for ssid, strength in self.aps),
            "BENCH_BIN": self.bin,
            "BENCH_LINKS": " ".join(simdut.WLAN_LINKS),
            "SIMDUT_TOOLS_LOG": "/run/tools.log",
            "BENCH_ABSENT_MEDIA": " ".join(media_pci_address(name) for name, state in self.media.items()
                                           if state == "absent"),
        }
        for name, path in simdut.MEDIA_PATHS.items():
            values[f"BENCH_MEDIA_{name}"] = path
        with open(os.path.join(self.dir, "dut.env"), "w") as f:
            for key, value in values.items():
                f.write(f"export {key}={shlex.quote(value)}\n")


class BenchDut:
    """The kernel DUT as the bench drives it: the guest, and bench-wire
    applying the scenario's wiring to the guest's lines at every GPIO echo.

    Entering restores the saved machine (booting and saving it first when
    there is none) and returns once the guest is laid out (the module's own
    Linux boot is not under test, and emulated it takes longer than the
    tester's boot wait); power_on() then lets the agent start as the tester
    waits, and returns the guest's kernel release when the agent runs.
    Either raises SetupError, with the console's tail, when the guest fails
    or boot_timeout runs out."""

    GPIO_COMMAND = 3

    def __init__(self, agent, channel, wire_tool, kernel_dir, *, wiring, pinheader, boot_timeout, **options):
        self.dut = Dut(agent, channel, kernel_dir, boot_timeout=boot_timeout, **options)
        self.wire_tool = wire_tool
        self.wiring = wiring
        self.pinheader = pinheader
        self.boot_timeout = boot_timeout
        self.wire = None

    @property
    def proc(self):
        return self.dut.proc

    def record(self):
        return {"kind": "kernel", "kernel": self.dut.release}

    def __enter__(self):
        self.wire = children.start([self.wire_tool, self.wiring, self.pinheader], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        try:
            self.dut.__enter__()
        except BaseException:
            self._stop_wire()
            raise
        try:
            self.dut.wait_ready(self.boot_timeout)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        self.dut.close()
        self._stop_wire()
        return False

    def _stop_wire(self):
        if self.wire is None:
            return
        self.wire.stdin.close()
        try:
            self.wire.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.wire.kill()
            self.wire.wait()
        self.wire.stdout.close()
        self.wire = None

    def power_on(self):
        self.dut.power_on()
        return self.dut.wait_started(self.boot_timeout)

    def before_reply(self, exchange):
        """In the relay's thread, before the first byte of the DUT's reply to
        exchange goes on: after a GPIO command, the agent has set its lines;
        bring the tester's pin header up to date from them."""
        if not exchange.request or exchange.request[0] != self.GPIO_COMMAND:
            return
        self.wire.stdin.write(self.dut.levels() + "\n")
        self.wire.stdin.flush()
        answer = self.wire.stdout.readline()
        if answer != "ok\n":
            raise SetupError(f"bench-wire answered {answer!r}")

    def kill_agent(self):
        self.dut.kill_agent()

    def wait(self, timeout=None):
        return self.dut.wait(timeout)
