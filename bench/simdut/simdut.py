"""The simulated DUT: lays out a Quenmark-8MP module around an unchanged
dut-agent binary on a PC and runs it.

The program sees what it sees on the module: /dev/ttymxc2 (a pty), the
system bus at /run/dbus/system_bus_socket with NetworkManager on it (a
python-dbusmock NetworkManager on a private dbus-daemon), the WLAN links
mlan0, uap0 and wfd0 (veth links in a network namespace of its own), the USB
and NVMe partitions at their /dev/disk/by-path names (ext4 images on loop
devices), a tmpfs /root, the BlueZ tools (stand-ins whose behaviour the
scenario chooses) and the GPIO character device and free-memory figure of the
preload library.

Use it as a program (python3 -m bench.simdut.simdut, see --help) or as a
module:

    from bench.simdut import simdut
    with simdut.Dut(agent, preload, aps=[("Brenvik-WLAN-test", 90)]) as dut:
        os.write(dut.master, frame)      # the tester's end of the link
        status = dut.wait(timeout=10)
        print(dut.output())              # the program's standard output

Needs root (bubblewrap with all capabilities, network namespaces, loop
devices). Everything set up is torn down on every way out, signals included.
"""

import argparse
import contextlib
import errno
import glob
import itertools
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import tty

from bench import children, scenario
from bench.dut import SetupError, setup_command
from bench.scenario import BT_MODES, MEDIA_PATHS, MEDIA_STATES, WLAN_LINKS

NOT_ROOT_STATUS = 77  # what CTest counts as skipped

NM_SERVICE = "org.freedesktop.NetworkManager"
NM_PATH = "/org/freedesktop/NetworkManager"
MOCK_IFACE = "org.freedesktop.DBus.Mock"
WIRELESS_IFACE = "org.freedesktop.NetworkManager.Device.Wireless"
SCAN_MODES = ("ok", "fail", "stall")

# A module-like free-memory figure: the memory check leaves 10^9 bytes free
# and so tests about 100 MB.
DEFAULT_AVPHYS_BYTES = 1100000000
DEFAULT_STALL_SECONDS = 30

_counter = itertools.count()


class NotRoot(SetupError):
    """The simulated DUT needs root."""


def reap_stale():
    """Removes what simulated DUTs of bench processes that are gone left
    behind: a bench killed with SIGKILL takes its programs with it (they die
    with their parent) but cannot delete its network namespace, detach its
    loop devices or remove its directory. Those of live processes are
    theirs and stay."""
    names = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           text=True).stdout.split()
    for name in names:
        match = re.fullmatch(r"simdut(\d+)n\d+", name)
        if match and children.gone(match.group(1)):
            subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)
    stale = [d for d in glob.glob(os.path.join(tempfile.gettempdir(), "simdut.*.*"))
             if children.gone(os.path.basename(d).split(".")[1])]
    if not stale:
        return
    loops = subprocess.run(["losetup", "--noheadings", "--output", "NAME,BACK-FILE"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True).stdout
    for entry in loops.splitlines():
        device, _, back = entry.strip().partition(" ")
        if any(back.strip().startswith(d + os.sep) for d in stale):
            subprocess.run(["losetup", "-d", device], stderr=subprocess.DEVNULL)
    for d in stale:
        shutil.rmtree(d, ignore_errors=True)


def _read_line(fd, timeout):
    """One line from fd within timeout seconds, or None."""
    deadline = time.monotonic() + timeout
    data = b""
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        chunk = os.read(fd, 1)
        if not chunk:
            return None
        data += chunk
    return data.decode().strip()


# --- stand-in tools -------------------------------------------------------

# Every stand-in and wrapper logs its command line (scenario.TOOL_LOG_LINE)
# and notes in $SIMDUT_HELD_LOG each descriptor it inherited on the link:
# no command the program starts may hold the module's serial port.
_HELD_LINE = ('for fd in /proc/$$/fd/*; do [ "$(readlink "$fd")" = "$SIMDUT_LINK" ] && '
              'printf "%s %s\\n" "$(basename "$0")" "${fd##*/}" >> "$SIMDUT_HELD_LOG"; done\n')


def _wrapper_scripts(umount_fail):
    umount = (
        'echo "umount: /root/mnt: target is busy." >&2\nexit 32\n'
        if umount_fail
        else 'exec /usr/bin/umount "$@"\n'
    )
    return {
        "ip": 'exec /usr/sbin/ip "$@"\n',
        "mount": 'exec /usr/bin/mount "$@"\n',
        "umount": umount,
        "rmdir": 'exec /usr/bin/rmdir "$@"\n',
    }


def _descendants(pid):
    """The processes below pid, parents before their children."""
    found = []
    parents = [pid]
    while parents:
        parent = parents.pop(0)
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except FileNotFoundError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{parent}/task/{task}/children") as f:
                    children = [int(c) for c in f.read().split()]
            except OSError:
                continue
            found += children
            parents += children
    return found


def _terminate(proc):
    """Stops a helper daemon: politely, then for good."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
    proc.wait()


class Dut:
    """One simulated DUT running one program.

    Scenario (all optional):
      wlan            NetworkManager has the WiFi device mlan0
      networkmanager  NetworkManager is on the bus at all
      aps             [(ssid, strength 0..255)] seen by mlan0
      scan            RequestScan: "ok", "fail" (refused) or "stall" (answers
                      after stall_seconds)
      usb1, usb2, nvme  "good", "absent" or "nomarker" (testfile.txt without
                      a "testfile" line)
      umount_fail     "umount" fails and leaves the partition mounted
      bt              "ok", "hciconfig-fail", "no-hci0", "discoverable-fail",
                      "pairable-fail"
      ip_fail         links whose "ip link set ... down" fails (not created)
      avphys_bytes    free memory the program sees
      gpio_state, wiring, pinheader   files for the preload library
      link            a pty slave path to use as /dev/ttymxc2; by default a
                      new pair is made and its master is dut.master
      args            arguments after the program
      env             extra environment for the program
    The program starts on entering the context; dut.wait() gives its exit
    status, dut.output()/dut.errors() its standard output and error.
    """

    def __init__(self, agent, preload=None, *, wlan=True, networkmanager=True, aps=(), scan="ok",
                 stall_seconds=DEFAULT_STALL_SECONDS, usb1="good", usb2="good", nvme="good",
                 umount_fail=False, bt="ok", ip_fail=(), avphys_bytes=DEFAULT_AVPHYS_BYTES,
                 gpio_state=None, wiring=None, pinheader=None, link=None, args=(), env=None,
                 program_prefix=(), stdout=None, stderr=None):
        if scan not in SCAN_MODES:
            raise ValueError(f"scan: {scan}")
        if bt not in BT_MODES:
            raise ValueError(f"bt: {bt}")
        for name, state in (("usb1", usb1), ("usb2", usb2), ("nvme", nvme)):
            if state not in MEDIA_STATES:
                raise ValueError(f"{name}: {state}")
        for name in ip_fail:
            if name not in WLAN_LINKS:
                raise ValueError(f"ip_fail: {name}")
        self.agent = os.path.abspath(agent)
        self.preload = os.path.abspath(preload) if preload else None
        self.wlan = wlan
        self.networkmanager = networkmanager
        self.aps = list(aps)
        self.scan = scan
        self.stall_seconds = stall_seconds
        self.media = {"usb1": usb1, "usb2": usb2, "nvme": nvme}
        self.umount_fail = umount_fail
        self.bt = bt
        self.ip_fail = set(ip_fail)
        self.avphys_bytes = avphys_bytes
        self.gpio_state = gpio_state
        self.wiring = wiring
        self.pinheader = pinheader
        self.link = link
        self.args = list(args)
        self.env = dict(env or {})
        self.program_prefix = list(program_prefix)
        self._stdout = stdout
        self._stderr = stderr

        self.dir = None
        self.master = None
        self.proc = None
        self.bus_address = None
        self.netns = None
        self._status = None
        self._saved = {}
        # What __enter__ set up, torn down in reverse by close().
        self._teardown = contextlib.ExitStack()

    # --- life cycle ---

    def __enter__(self):
        if os.geteuid() != 0:
            raise NotRoot("the simulated DUT needs root (bubblewrap with all capabilities, "
                          "network namespaces and loop devices)")
        reap_stale()
        with contextlib.ExitStack() as stack:
            self.dir = tempfile.mkdtemp(prefix=f"simdut.{os.getpid()}.")
            stack.callback(self._remove_dir)
            self._make_link(stack)
            self._start_bus(stack)
            if self.networkmanager:
                self._start_networkmanager(stack)
            self._make_netns(stack)
            self._make_media(stack)
            self._make_tools()
            self._start_program(stack)
            self._teardown = stack.pop_all()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        """Stops the program and tears everything down; safe to call twice."""
        self._teardown.close()

    def _remove_dir(self):
        # What the program left is kept for output(), errors() and tool_calls().
        self._saved = {name: self._read(name)
                       for name in ("program.out", "program.err", "tools.log", "held.log")}
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir = None

    # --- what the program did ---

    def wait(self, timeout=None):
        """The program's exit status (255 for exit(-1)); raises
        subprocess.TimeoutExpired after timeout seconds."""
        self._status = self.proc.wait(timeout=timeout)
        return self._status

    def kill_program(self, timeout=10):
        """Kills the program, the sandbox around it and whatever it started,
        and returns once none of them runs any more."""
        pidfds = []
        for pid in [self.proc.pid] + _descendants(self.proc.pid):
            try:
                pidfds.append(os.pidfd_open(pid))
            except OSError:
                continue  # gone already
        try:
            for fd in pidfds:
                try:
                    signal.pidfd_send_signal(fd, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + timeout
            for fd in pidfds:
                # A pidfd turns readable when its process has ended.
                select.select([fd], [], [], max(deadline - time.monotonic(), 0))
        finally:
            for fd in pidfds:
                os.close(fd)

    def _read(self, name):
        if self.dir is None:
            return self._saved.get(name, "")
        try:
            with open(os.path.join(self.dir, name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def output(self):
        """The program's standard output so far (complete once it has ended)."""
        return self._read("program.out")

    def errors(self):
        return self._read("program.err")

    def tool_calls(self):
        """Command lines of ip, mount, umount, rmdir and the BlueZ tools, in order."""
        return [line for line in self._read("tools.log").splitlines() if line]

    def link_holders(self):
        """"<tool> <fd>" for each stand-in or wrapper that started with a
        descriptor open on the link (the program's port leaked into it)."""
        return [line for line in self._read("held.log").splitlines() if line]

    # --- parts ---

    def _make_link(self, stack):
        if self.link is not None:
            self.link_path = self.link
            return
        self.master, slave = os.openpty()
        stack.callback(self._close_master)
        stack.callback(os.close, slave)
        # Raw from the start so that nothing the tester sends early is echoed
        # or edited; the slave stays open here so that the master never reads
        # EIO between the program's opening and closing of its side.
        tty.setraw(slave, termios.TCSANOW)
        self.link_path = os.ttyname(slave)

    def _close_master(self):
        os.close(self.master)
        self.master = None

    def _start_bus(self, stack):
        self.socket = os.path.join(self.dir, "system_bus_socket")
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write("<busconfig><type>system</type>"
                    f"<listen>unix:path={self.socket}</listen>"
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')
        with open(os.path.join(self.dir, "bus.log"), "w") as log:
            self._bus = children.start(
                ["dbus-daemon", "--nofork", "--print-address=1", f"--config-file={config}"],
                stdout=subprocess.PIPE, stderr=log)
        stack.callback(self._bus.stdout.close)
        stack.callback(_terminate, self._bus)
        address = _read_line(self._bus.stdout.fileno(), 20)
        if not address:
            raise SetupError("dbus-daemon did not start")
        self.bus_address = address

    def _start_networkmanager(self, stack):
        import dbus  # only here: the CLI's --help works without python3-dbus

        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus_address)
        with open(os.path.join(self.dir, "mock.err"), "w") as err:
            self._mock = children.start(
                ["/usr/bin/python3", "-m", "dbusmock", "--system", "-t", "networkmanager",
                 "-l", os.path.join(self.dir, "networkmanager.log")],
                env=env, stdout=subprocess.DEVNULL, stderr=err)
        stack.callback(_terminate, self._mock)
        bus = dbus.bus.BusConnection(self.bus_address)
        try:
            deadline = time.monotonic() + 20
            while not bus.name_has_owner(NM_SERVICE):
                if self._mock.poll() is not None or time.monotonic() > deadline:
                    raise SetupError("the NetworkManager mock did not start: " + self._read("mock.err"))
                time.sleep(0.02)
            manager = bus.get_object(NM_SERVICE, NM_PATH)
            if not self.wlan:
                return
            device_path = manager.AddWiFiDevice("wlan0", "mlan0", 100, dbus_interface=MOCK_IFACE)
            for n, (ssid, strength) in enumerate(self.aps):
                manager.AddAccessPoint(device_path, f"ap{n}", ssid, f"00:11:22:33:44:{n:02x}", 2, 2437, 54000,
                                       dbus.Byte(strength), 0, dbus_interface=MOCK_IFACE)
            device = bus.get_object(NM_SERVICE, device_path)
            device.AddMethod(WIRELESS_IFACE, "RequestScan", "a{sv}", "", self._scan_code(),
                             dbus_interface=MOCK_IFACE)
        finally:
            bus.close()

    def _scan_code(self):
        if self.scan == "fail":
            return ("raise dbus.exceptions.DBusException('Scanning not allowed while unavailable', "
                    "name='org.freedesktop.NetworkManager.Device.NotAllowed')")
        if self.scan == "stall":
            return f"import time\ntime.sleep({float(self.stall_seconds)})"
        return ""

    def _make_netns(self, stack):
        netns = f"simdut{os.getpid()}n{next(_counter)}"
        setup_command(["ip", "netns", "add", netns])
        self.netns = netns
        stack.callback(self._delete_netns)
        for n, link in enumerate(WLAN_LINKS):
            if link in self.ip_fail:
                continue
            setup_command(["ip", "-n", self.netns, "link", "add", link, "type", "veth", "peer", "name", f"peer{n}"])
            setup_command(["ip", "-n", self.netns, "link", "set", link, "up"])

    def _delete_netns(self):
        subprocess.run(["ip", "netns", "del", self.netns], stderr=subprocess.DEVNULL)
        self.netns = None

    def _make_media(self, stack):
        self.media_devices = {}
        for name, state in self.media.items():
            if state == "absent":
                continue
            content = os.path.join(self.dir, f"{name}.content")
            os.mkdir(content)
            with open(os.path.join(content, "testfile.txt"), "w") as f:
                f.write("testfile\n" if state == "good" else "no marker in here\n")
            image = os.path.join(self.dir, f"{name}.img")
            setup_command(["mkfs.ext4", "-q", "-F", "-d", content, image, "2M"])
            loop = setup_command(["losetup", "--find", "--show", image]).strip()
            stack.callback(subprocess.run, ["losetup", "-d", loop], stderr=subprocess.DEVNULL)
            self.media_devices[name] = loop

    def _make_tools(self):
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        scripts = dict(_wrapper_scripts(self.umount_fail), **scenario.bluetooth_tools(self.bt))
        for name, body in scripts.items():
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + scenario.TOOL_LOG_LINE + _HELD_LINE + body)
            os.chmod(path, 0o755)
        open(os.path.join(self.dir, "tools.log"), "w").close()
        open(os.path.join(self.dir, "held.log"), "w").close()
        os.mkdir(os.path.join(self.dir, "tmp"))

    def _writable_dirs(self):
        dirs = {self.dir}
        for path in (self.gpio_state, self.wiring, self.pinheader):
            if path:
                dirs.add(os.path.dirname(os.path.abspath(path)))
        return sorted(dirs)

    def _environment(self):
        env = {
            "PATH": f"{self.bin}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "SIMDUT_TOOLS_LOG": os.path.join(self.dir, "tools.log"),
            "SIMDUT_HELD_LOG": os.path.join(self.dir, "held.log"),
            "SIMDUT_LINK": os.path.realpath(self.link_path),
            # "/" is read-only in the sandbox; programs that need a scratch
            # file (valgrind does) get a writable folder.
            "TMPDIR": os.path.join(self.dir, "tmp"),
        }
        if self.preload:
            env["LD_PRELOAD"] = self.preload
        if self.avphys_bytes is not None:
            env["SIMDUT_AVPHYS_BYTES"] = str(self.avphys_bytes)
        for key, path in (("SIMDUT_GPIO_STATE", self.gpio_state), ("SIMDUT_WIRING", self.wiring),
                          ("SIMDUT_PINHEADER", self.pinheader)):
            if path:
                env[key] = os.path.abspath(path)
        env.update(self.env)
        return env

    def _bwrap_command(self):
        cmd = ["ip", "netns", "exec", self.netns, "bwrap", "--die-with-parent",
               "--ro-bind", "/", "/", "--dev", "/dev", "--dev-bind", "/dev/pts", "/dev/pts",
               "--symlink", self.link_path, "/dev/ttymxc2",
               "--tmpfs", "/root", "--tmpfs", "/run", "--dir", "/run/dbus",
               "--bind", self.socket, "/run/dbus/system_bus_socket"]
        for name, loop in self.media_devices.items():
            cmd += ["--dev-bind", loop, MEDIA_PATHS[name]]
        for d in self._writable_dirs():
            cmd += ["--bind", d, d]
        cmd += ["--cap-add", "ALL", "--chdir", "/root", "--unsetenv", "DBUS_SYSTEM_BUS_ADDRESS"]
        for key, value in self._environment().items():
            cmd += ["--setenv", key, value]
        return cmd + self.program_prefix + [self.agent] + self.args

    def _start_program(self, stack):
        out = self._stdout or stack.enter_context(open(os.path.join(self.dir, "program.out"), "w"))
        err = self._stderr or stack.enter_context(open(os.path.join(self.dir, "program.err"), "w"))
        self.proc = subprocess.Popen(self._bwrap_command(), stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=err)
        stack.callback(self._stop_program)

    def _stop_program(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self._status = self.proc.wait()


# --- the program ----------------------------------------------------------

def _parse_ap(text):
    ssid, sep, strength = text.rpartition(":")
    if not sep or not strength.isdigit() or int(strength) > 255:
        raise argparse.ArgumentTypeError(f"expected SSID:STRENGTH (0..255), got {text!r}")
    return ssid, int(strength)


def _parse_scan(text):
    mode, _, seconds = text.partition(":")
    if mode not in SCAN_MODES or (seconds and mode != "stall"):
        raise argparse.ArgumentTypeError(f"expected ok, fail or stall[:SECONDS], got {text!r}")
    return mode, float(seconds) if seconds else DEFAULT_STALL_SECONDS


def _repo_default(*parts):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return os.path.join(root, "build", *parts)


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="simdut",
        description="Run a program (by default the dut-agent) inside a simulated Quenmark-8MP DUT. "
                    "The exit status is the program's; 77 when not run as root.",
        epilog="Without --link a new pty is made and its master is relayed to standard input and "
               "output, and the program's standard output goes to standard error. With --link the "
               "program's standard output and error pass through.")
    p.add_argument("--agent", default=_repo_default("dut-agent", "dut-agent"),
                   help="program to run (default: build/dut-agent/dut-agent)")
    p.add_argument("--preload", default=_repo_default("bench", "simdut", "preload", "libsimdut.so"),
                   help="preload library (GPIO character device and free memory); '' for none")
    p.add_argument("--link", metavar="PTY", help="pty slave to give the program as /dev/ttymxc2")
    p.add_argument("--no-wlan", action="store_true", help="NetworkManager has no mlan0 device")
    p.add_argument("--no-networkmanager", action="store_true", help="no NetworkManager on the bus")
    p.add_argument("--ap", action="append", type=_parse_ap, default=[], metavar="SSID:STRENGTH",
                   help="an access point seen by mlan0 (repeatable), e.g. Brenvik-WLAN-test:90")
    p.add_argument("--scan", type=_parse_scan, default=("ok", DEFAULT_STALL_SECONDS),
                   metavar="ok|fail|stall[:SECONDS]",
                   help=f"RequestScan succeeds, is refused, or answers after SECONDS "
                        f"(default {DEFAULT_STALL_SECONDS})")
    for name in ("usb1", "usb2", "nvme"):
        p.add_argument(f"--{name}", choices=MEDIA_STATES, default="good",
                       help=f"{name} partition: with the marker file, absent, or without the marker line")
    p.add_argument("--umount-fail", action="store_true", help="'umount' fails, leaving the partition mounted")
    p.add_argument("--bt", choices=BT_MODES, default="ok", help="behaviour of the BlueZ stand-ins")
    p.add_argument("--ip-fail", action="append", choices=WLAN_LINKS, default=[], metavar="LINK",
                   help="'ip link set LINK down' fails (the link does not exist); repeatable")
    p.add_argument("--avphys-bytes", type=int, default=DEFAULT_AVPHYS_BYTES, metavar="N",
                   help=f"free memory the program sees (default {DEFAULT_AVPHYS_BYTES})")
    p.add_argument("--gpio-state", metavar="PATH", help="GPIO line state file (SIMDUT_GPIO_STATE)")
    p.add_argument("--wiring", metavar="PATH", help="wiring table (SIMDUT_WIRING)")
    p.add_argument("--pinheader", metavar="PATH", help="tester pin-header file (SIMDUT_PINHEADER)")
    p.add_argument("args", nargs="*", help="arguments for the program (after --)")
    return p.parse_args(argv)


def _relay(dut):
    """Copies standard input to the link and the link to standard output
    until the program ends."""
    inputs = [0, dut.master]
    while dut.proc.poll() is None:
        ready = select.select(inputs, [], [], 0.2)[0]
        for fd in ready:
            try:
                data = os.read(fd, 4096)
            except OSError as e:
                if e.errno != errno.EIO:
                    raise
                data = b""
            if fd == 0:
                if not data:
                    inputs.remove(0)
                    continue
                os.write(dut.master, data)
            elif data:
                os.write(1, data)
    return dut.wait()


class _Signalled(Exception):
    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)

    def on_signal(signum, _frame):
        # One signal is enough: the tear-down that follows is not interrupted.
        for other in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(other, signal.SIG_IGN)
        raise _Signalled(signum)

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, on_signal)

    dut = Dut(args.agent, args.preload or None, wlan=not args.no_wlan,
              networkmanager=not args.no_networkmanager, aps=args.ap, scan=args.scan[0],
              stall_seconds=args.scan[1], usb1=args.usb1, usb2=args.usb2, nvme=args.nvme,
              umount_fail=args.umount_fail, bt=args.bt, ip_fail=args.ip_fail,
              avphys_bytes=args.avphys_bytes, gpio_state=args.gpio_state, wiring=args.wiring,
              pinheader=args.pinheader, link=args.link, args=args.args,
              # When the link is relayed on standard output, the program's
              # own output goes to standard error.
              stdout=sys.stdout if args.link else sys.stderr, stderr=sys.stderr)
    try:
        with dut:
            if args.link is None:
                return _relay(dut)
            return dut.wait()
    except NotRoot as e:
        print(f"simdut: {e}", file=sys.stderr)
        return NOT_ROOT_STATUS
    except SetupError as e:
        print(f"simdut: {e}", file=sys.stderr)
        return 1
    except _Signalled as e:
        return 128 + e.signum


if __name__ == "__main__":
    sys.exit(main())
