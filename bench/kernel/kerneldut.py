"""The kernel DUT: the unchanged agent on a real Linux kernel, in a QEMU
x86-64 virtual machine (TCG) booting this Debian release's own kernel.

What the agent meets there is the kernel's: gpio-sim chips behind
/dev/gpiochipN (uAPI v1), a 16550 UART and its tty layer behind
/dev/ttymxc2, FAT (USB sticks) and ext4 (NVMe) on virtio disks at their
/dev/disk/by-path names, dummy links mlan0/uap0/wfd0, the guest's own free
memory. The guest's root is the host's, read-only over 9p, so it runs the
host's ip, mount and dbus-daemon. bench/kernel/guest-init.sh lays the module
out; guest-channel runs the agent and answers on a virtio-serial control
port (levels of the lines, kill, the agent's end). The sandbox's
NetworkManager mock runs here on the host, its bus connection carried over
a second virtio-serial port to the guest's dbus-daemon.

    kernel_dir = kerneldut.prepare(build)          # fetch and build once, cached
    with kerneldut.Dut(agent, channel, kernel_dir, link=pty, agent_out=path,
                       gpios=[...], chips=5, aps=[...]) as dut:
        dut.power_on()                             # the tester waits: start the agent
        release = dut.wait_started(timeout)        # the agent runs
        line = dut.levels()                        # "levels <gpio>:<flags> ..."
        status = dut.wait(timeout)                 # the agent's exit status

Nothing of the guest outlives the object: QEMU and the mock die with their
parent (PR_SET_PDEATHSIG), close() stops them and removes the run's
directory; no loop device or namespace is used.
"""

import os
import queue
import shlex
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

from bench import qemu
from bench.simdut import simdut  # the sandbox DUT: media paths, links, stand-in tools

HERE = os.path.dirname(os.path.abspath(__file__))

GUEST_INIT = os.path.join(HERE, "guest-init.sh")
PREPARE = os.path.join(HERE, "prepare.sh")
QEMU = "qemu-system-x86_64"
# The guest's memory: the agent's memory check leaves 10^9 bytes free and
# tests the rest of what the guest has free, about 190 MB here: three passes
# in 1 to 2 s of the SDRAM step's 10 s under TCG, with room for a busy PC.
GUEST_RAM_MB = 1280
GUEST_CPUS = 2
# A bound, not an estimate: under TCG on a busy PC the boot has taken 35 s.
DEFAULT_BOOT_TIMEOUT_S = 90
REPLY_TIMEOUT_S = 10
CONSOLE_TAIL_LINES = 25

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
    """

    def __init__(self, agent, channel, kernel_dir, *, link, agent_out, gpios, chips, wlan=True,
                 networkmanager=True, aps=(), usb1="good", usb2="good", nvme="good", bt="ok",
                 ram_mb=GUEST_RAM_MB, console=None):
        for name, state in (("usb1", usb1), ("usb2", usb2), ("nvme", nvme)):
            if state not in simdut.MEDIA_STATES:
                raise ValueError(f"{name}: {state}")
        if bt not in simdut.BT_MODES:
            raise ValueError(f"bt: {bt}")
        self.agent = os.path.abspath(agent)
        self.channel = os.path.abspath(channel)
        self.kernel_dir = kernel_dir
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
        self.dir = None
        self.proc = None
        self.ready = False
        self.release = None
        self.agent_status = None
        self._listener = None
        self._conn = None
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
        self.dir = tempfile.mkdtemp(prefix=f"kerneldut.{os.getpid()}.")
        os.chmod(self.dir, 0o755)
        if self.console is None:
            self.console = os.path.join(self.dir, "console.log")
        self._write_tools()
        disks = self._make_media()
        self._write_env()
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        control = os.path.join(self.dir, "control.sock")
        self._listener.bind(control)
        self._listener.listen(1)
        with open(os.path.join(self.dir, "qemu.err"), "w") as err:
            self.proc = qemu.start(self._qemu_command(control, disks), stdout=err, stderr=err)
        # QEMU connects while it sets its devices up, before the guest runs.
        self._listener.settimeout(20)
        try:
            self._conn, _ = self._listener.accept()
        except socket.timeout:
            raise SetupError("QEMU did not connect its control port: " + self._read("qemu.err")) from None
        self._conn.settimeout(None)
        self._reader = threading.Thread(target=self._read_control, name="kerneldut-control", daemon=True)
        self._reader.start()

    def close(self):
        """Stops the guest and removes its files; safe to call twice."""
        for proc in (self.proc, self._mock):
            if proc is not None and proc.poll() is None:
                proc.kill()
            if proc is not None:
                proc.wait()
        for s in (self._conn, self._listener):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
        self._conn = self._listener = None
        if self._reader is not None:
            self._reader.join(timeout=5)
            self._reader = None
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
            why = "QEMU exited" if self.proc.poll() is not None else f"not ready within {timeout:.0f} s"
            raise SetupError(f"the guest did not come up ({why}); console:\n" + self.console_tail())

    def wait_started(self, timeout):
        """The guest's kernel release once the agent runs; SetupError with the
        console's tail when the guest failed or time ran out."""
        with self._events:
            self._events.wait_for(lambda: self.release is not None or self._closed, timeout)
        if self.release is None:
            why = "QEMU exited" if self.proc.poll() is not None else f"no agent within {timeout:.0f} s"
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

    def console_tail(self, lines=CONSOLE_TAIL_LINES):
        text = self._read_console()
        return "\n".join(text.splitlines()[-lines:])

    # --- parts ---

    def _read(self, name):
        if self.dir is None:
            return ""
        try:
            with open(os.path.join(self.dir, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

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
        if word == "bus":
            self._start_networkmanager()
            return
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
        """The sandbox's NetworkManager mock, here on the host: the guest has
        joined the virtio port bench.bus to its system bus, so the mock's
        connection lands on the guest's dbus-daemon (as root, which is who
        the guest's end connects as)."""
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
        disks = {}
        for name, state in self.media.items():
            if state == "absent":
                continue
            image = os.path.join(self.dir, f"{name}.img")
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
        }
        for name, path in simdut.MEDIA_PATHS.items():
            values[f"BENCH_MEDIA_{name}"] = path
        with open(os.path.join(self.dir, "dut.env"), "w") as f:
            for key, value in values.items():
                f.write(f"export {key}={shlex.quote(value)}\n")

    def _qemu_command(self, control, disks):
        kernel = os.path.join(self.kernel_dir, "vmlinux")
        initrd = os.path.join(self.kernel_dir, "initramfs.cpio")
        cmd = [QEMU, "-machine", "pc,accel=tcg", "-smp", str(GUEST_CPUS), "-m", str(self.ram_mb),
               "-nodefaults", "-no-user-config", "-display", "none", "-monitor", "none", "-no-reboot",
               "-kernel", kernel, "-initrd", initrd,
               "-append", f"console=ttyS0,115200 panic=-1 quiet benchinit={GUEST_INIT} benchrun={self.dir}",
               "-chardev", f"file,id=console,path={self.console}", "-serial", "chardev:console",
               "-chardev", f"serial,id=link,path={self.link}", "-serial", "chardev:link",
               "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on",
               "-device", "virtio-serial-pci,id=vserial",
               "-chardev", f"socket,id=control,path={control}",
               "-device", "virtserialport,bus=vserial.0,chardev=control,name=bench.control",
               "-chardev", f"file,id=output,path={self.agent_out}",
               "-device", "virtserialport,bus=vserial.0,chardev=output,name=bench.output"]
        if self.networkmanager:
            cmd += ["-chardev", f"socket,id=bus,path={os.path.join(self.dir, 'bus.sock')},server=on,wait=off",
                    "-device", "virtserialport,bus=vserial.0,chardev=bus,name=bench.bus"]
        for name, image in disks.items():
            cmd += ["-drive", f"file={image},if=none,id={name},format=raw",
                    "-device", f"virtio-blk-pci,drive={name},serial={name}"]
        return cmd


class BenchDut:
    """The kernel DUT as the bench drives it: the guest, and bench-wire
    applying the scenario's wiring to the guest's lines at every GPIO echo.

    Entering boots the guest and returns once it is laid out (the module's
    own Linux boot is not under test, and emulated it takes longer than the
    tester's boot wait); power_on() then lets the agent start as the tester
    waits, and returns the guest's kernel release when the agent runs.
    Either raises SetupError, with the console's tail, when the guest fails
    or boot_timeout runs out."""

    GPIO_COMMAND = 3

    def __init__(self, agent, channel, wire_tool, kernel_dir, *, wiring, pinheader, boot_timeout, **options):
        self.dut = Dut(agent, channel, kernel_dir, **options)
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
        self.wire = subprocess.Popen([self.wire_tool, self.wiring, self.pinheader], stdin=subprocess.PIPE,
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
