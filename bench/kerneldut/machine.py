"""The kernel guest's machine: its kernel (prepare(): fetched and built once
into the build tree), QEMU's command line of it, and the machine saved at
the point where the initramfs waits for a run (snapshot()), which every
run restores instead of booting the kernel again.

The saved machine (machine-<key>.state beside the kernel, about 100 MB)
is made once per kernel, initramfs, QEMU and machine options (the key
hashes them) and stays until they change. It is saved before the host's
root is mounted: a mounted 9p export cannot be saved.
"""

import dataclasses
import fcntl
import glob
import hashlib
import json
import os
import shutil
import subprocess
import tempfile

from bench import children, qemu
from bench.dut import SetupError
from bench.kerneldut import media
from bench.kerneldut.console import Console

HERE = os.path.dirname(os.path.abspath(__file__))

PREPARE = os.path.join(HERE, "prepare.sh")


@dataclasses.dataclass(frozen=True)
class Arch:
    """What differs between the kernel DUT's machines, by the guest's
    Debian architecture (prepare.sh --arch, the kernel release's suffix)."""
    machine: str          # the guest's uname -m
    qemu: str             # QEMU's system emulator
    board: tuple          # its machine and CPU options (TCG)
    image: str            # the kernel's boot image in the kernel directory
    append: str           # the kernel's console and its options of this machine
    link: tuple           # the 16550 UART of the link, on QEMU's chardev "link"
    link_tty: str         # its tty in the guest


ARCHS = {
    # The PC's own: a PVH boot of the uncompressed kernel; the link is the
    # second ISA 16550 (ttyS1, after the console's); spared the TSC's and
    # the timer's checks.
    "amd64": Arch(machine="x86_64", qemu="qemu-system-x86_64",
                  board=("-machine", "pc,accel=tcg", "-cpu", "qemu64,+rdrand"), image="vmlinux",
                  append="console=ttyS0,115200 tsc=reliable no_timer_check",
                  link=("-serial", "chardev:link"), link_tty="ttyS1"),
    # The module's: a Cortex-A53 on QEMU's virt board, booting Debian's arm64
    # Image; the console is the board's PL011, the link a 16550 on PCI
    # (ttyS0: the board has no ISA ports). The guest's userland is its
    # initramfs (prepare.sh).
    "arm64": Arch(machine="aarch64", qemu="qemu-system-aarch64",
                  board=("-machine", "virt,accel=tcg", "-cpu", "cortex-a53"), image="Image",
                  append="console=ttyAMA0", link=("-device", "pci-serial,chardev=link,addr=0x8"), link_tty="ttyS0"),
}
DEFAULT_ARCH = "amd64"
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
# Saving an idle guest of about 100 MB and restoring it take a second or
# two; a QEMU whose guest has powered off exits at once.
SAVE_TIMEOUT_S = 60
RESTORE_TIMEOUT_S = 30
EXIT_TIMEOUT_S = 5

# The kernel's options besides its machine's (Arch.append): a panic ends
# QEMU (-no-reboot); the rest spares the emulated CPU work that proves
# nothing here (the crypto self-tests, speculation mitigations).
KERNEL_APPEND = "panic=-1 quiet cryptomgr.notests mitigations=off"
# What the initramfs prints when it waits for the run's line (the point at
# which the machine is saved).
WAITING = b"bench-guest: waiting for the run"


def prepare(build, arch=DEFAULT_ARCH, release=None):
    """The guest's kernel directory (its boot image, initramfs.cpio,
    modules/) for arch and the kernel release (default: this Debian
    release's), fetched and built into build/bench/kernel when missing.
    BENCH_KERNEL_DIR names another such directory instead (a test boots a
    broken guest so)."""
    chosen = os.environ.get("BENCH_KERNEL_DIR")
    if chosen:
        return chosen
    out = os.path.join(build, "bench", "kernel")
    cmd = [PREPARE, "--arch", arch, *(["--release", release] if release else []), out]
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        # Its last line says why (the ones before tell its progress).
        said = proc.stderr.strip().splitlines()
        raise SetupError(said[-1] if said else f"{PREPARE} exited with status {proc.returncode}")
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


def machine_command(kernel_dir, ram_mb, b, arch=DEFAULT_ARCH):
    """QEMU's command line of the kernel DUT's machine of arch behind
    backends b. Its devices are the same for every b: a run restores the
    saved machine into them."""
    a = ARCHS[arch]
    cmd = [a.qemu, *a.board, "-smp", str(GUEST_CPUS),
           "-m", str(ram_mb), "-nodefaults", "-no-user-config", "-display", "none", "-monitor", "none",
           "-no-reboot", "-kernel", os.path.join(kernel_dir, a.image),
           "-initrd", os.path.join(kernel_dir, "initramfs.cpio"), "-append", f"{a.append} {KERNEL_APPEND}",
           *_chardev("qmp", f"socket,path={b.qmp}"), "-mon", "chardev=qmp,mode=control",
           *_chardev("console", f"socket,path={b.console}"), "-serial", "chardev:console",
           *_chardev("link", b.link and f"serial,path={b.link}"), *a.link,
           "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on",
           "-device", "virtio-serial-pci,id=vserial",
           *_chardev("control", b.control and f"socket,path={b.control}"),
           "-device", "virtserialport,bus=vserial.0,chardev=control,name=bench.control",
           *_chardev("output", b.output and f"file,path={b.output}"),
           "-device", "virtserialport,bus=vserial.0,chardev=output,name=bench.output",
           *_chardev("bus", b.bus and f"socket,path={b.bus},server=on,wait=off"),
           "-device", "virtserialport,bus=vserial.0,chardev=bus,name=bench.bus"]
    for name, slot in media.MEDIA_SLOTS.items():
        cmd += ["-drive", f"file={b.disks[name]},if=none,id={name},format=raw",
                "-device", f"virtio-blk-pci,drive={name},serial={name},addr={slot:#x}"]
    return cmd


def machine_key(kernel_dir, ram_mb, arch=DEFAULT_ARCH):
    """What the saved machine depends on, hashed: the machine's options, the
    kernel and initramfs files, the QEMU binary and its version."""
    h = hashlib.sha256()
    placeholders = Backends(console="console", qmp="qmp", disks={name: name for name in media.MEDIA_SLOTS},
                            control="control", output="output", link="link", bus="bus")
    h.update(json.dumps(machine_command(kernel_dir, ram_mb, placeholders, arch)).encode())
    a = ARCHS[arch]
    binary = shutil.which(a.qemu) or a.qemu
    for path in (os.path.join(kernel_dir, a.image), os.path.join(kernel_dir, "initramfs.cpio"), binary):
        st = os.stat(path)
        h.update(f"{os.path.realpath(path)} {st.st_size} {st.st_mtime_ns}\n".encode())
    version = subprocess.run([binary, "--version"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    h.update(version.stdout)
    return h.hexdigest()[:16]


def accept(listener, proc, err_path, what):
    """qemu.accept(), its failure a SetupError."""
    try:
        return qemu.accept(listener, proc, err_path, what)
    except qemu.QemuError as e:
        raise SetupError(str(e)) from None


def snapshot(kernel_dir, lock, *, ram_mb=GUEST_RAM_MB, console, timeout=DEFAULT_BOOT_TIMEOUT_S, arch=DEFAULT_ARCH):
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
        path = os.path.join(kernel_dir, f"machine-{machine_key(kernel_dir, ram_mb, arch)}.state")
    except OSError as e:
        raise SetupError(f"the guest's kernel or QEMU is missing: {e}") from None
    fcntl.flock(lock, fcntl.LOCK_SH)
    if os.path.exists(path):
        return path
    fcntl.flock(lock, fcntl.LOCK_UN)
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        if not os.path.exists(path):  # made by another run while this one waited
            _save_machine(kernel_dir, ram_mb, path, console, timeout, arch)
    finally:
        fcntl.flock(lock, fcntl.LOCK_SH)
    return path


def _save_machine(kernel_dir, ram_mb, path, console_log, timeout, arch):
    """Boots the guest to WAITING and saves it to path (under the exclusive
    lock: what other makers left there is theirs no more, and removed)."""
    for old in glob.glob(os.path.join(kernel_dir, "machine-*.state*")):
        os.remove(old)
    scratch = run_dir()
    partial = f"{path}.{os.getpid()}.part"
    proc = console = qmp_sock = None
    listeners = {}
    try:
        disks = {}
        for name in media.MEDIA_SLOTS:
            disks[name] = os.path.join(scratch, f"{name}.img")
            media.blank(disks[name])
        listeners = {name: qemu.listen(os.path.join(scratch, f"{name}.sock")) for name in ("console", "qmp")}
        backends = Backends(console=listeners["console"].getsockname(), qmp=listeners["qmp"].getsockname(),
                            disks=disks)
        err_path = os.path.join(scratch, "qemu.err")
        with open(err_path, "w") as err:
            proc = qemu.start(machine_command(kernel_dir, ram_mb, backends, arch), stdout=err, stderr=err)
        console = Console(accept(listeners["console"], proc, err_path, "console"), console_log, WAITING)
        qmp_sock = accept(listeners["qmp"], proc, err_path, "QMP")
        if not console.wait_seen(timeout):
            why = f"not at the point of the save within {timeout:.0f} s"
            if console.closed:
                # QEMU closes the console on its way out.
                try:
                    proc.wait(timeout=EXIT_TIMEOUT_S)
                except subprocess.TimeoutExpired:
                    pass
                why = "QEMU exited" if qemu.exited(proc) else "QEMU closed the console"
            raise SetupError(f"the guest did not come up ({why}); console:\n{console.tail()}"
                             + qemu.exit_report(proc, err_path))
        try:
            qmp = qemu.Qmp(qmp_sock)
            qmp.execute("stop")
            qmp.execute("migrate-set-capabilities", {"capabilities": [{"capability": "events", "state": True}]})
            qmp.execute("migrate", {"uri": f"file:{partial}"})
            status = qmp.wait_event("MIGRATION", SAVE_TIMEOUT_S,
                                    lambda d: d.get("status") in ("completed", "failed", "cancelled"))["status"]
            if status != "completed":
                why = qmp.execute("query-migrate").get("error-desc", status)
                raise SetupError(f"the guest could not be saved: {why}" + qemu.exit_report(proc, err_path))
            # The file is whole once QEMU has closed it: when it has exited.
            qmp.execute("quit")
            proc.wait(timeout=EXIT_TIMEOUT_S)
        except (qemu.QemuError, subprocess.TimeoutExpired) as e:
            raise SetupError(f"the guest could not be saved: {e}" + qemu.exit_report(proc, err_path)) from None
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


def run_dir():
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
