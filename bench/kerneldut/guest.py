"""One kernel guest running the agent: the saved machine restored with
this run's files and sockets behind its devices, the run's line typed into
its console, and the control port to guest-channel inside it (the levels
of the lines, kill, the agent's start and end).

From the run's line on, the initramfs mounts the host's root and
guest-init.sh lays the module out; guest-channel starts the agent when
power_on() says so. The sandbox's NetworkManager mock runs here on the
host, its bus connection carried over a second virtio-serial port to the
guest's dbus-daemon.
"""

import os
import queue
import shlex
import shutil
import socket
import subprocess
import threading
import time

from bench import qemu, scenario
from bench.dut import SetupError
from bench.kerneldut import machine, media
from bench.kerneldut.console import TAIL_LINES, Console

GUEST_INIT = os.path.join(machine.HERE, "guest-init.sh")
REPLY_TIMEOUT_S = 10
# The run's line, which the initramfs waits for, starts with this word.
RUN_LINE = "bench-run"
# The first bytes into a restored guest's console may be lost: empty lines,
# which the initramfs passes over, go before the run's line.
RUN_LINE_LEAD = b"\n" * 4


AGENT_UNIT = "lib/systemd/system/dut-agent.service"


def agent_unit(tree):
    """What the agent's unit (AGENT_UNIT in the unpacked package tree) has
    systemd run: (its ExecStart command line, its Environment= assignments),
    each as blank-separated words for the guest's shell. SetupError when
    the unit is missing or asks for what the guest does not do (a prefixed
    or missing ExecStart, an EnvironmentFile, a word with blanks)."""
    path = os.path.join(tree, AGENT_UNIT)
    try:
        with open(path) as f:
            text = f.read()
    except OSError as e:
        raise SetupError(f"the agent's package has no unit {AGENT_UNIT}: {e}") from None
    section, command, env = None, None, []
    for raw in text.replace("\\\n", " ").splitlines():
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line
            continue
        key, sep, value = line.partition("=")
        if section != "[Service]" or not sep:
            continue
        key, value = key.strip(), value.strip()
        if key == "ExecStart":
            command = value
        elif key == "Environment":
            env += shlex.split(value)
        elif key == "EnvironmentFile":
            raise SetupError(f"{AGENT_UNIT}: EnvironmentFile= is not read by the kernel DUT")
    if not command:
        raise SetupError(f"{AGENT_UNIT} has no ExecStart")
    if command[0] in "-@+!:":
        raise SetupError(f"{AGENT_UNIT}: ExecStart={command}: its prefix is not run by the kernel DUT")
    words = shlex.split(command)
    if not os.path.isfile(os.path.join(tree, words[0].lstrip("/"))):
        raise SetupError(f"{AGENT_UNIT}: ExecStart's program {words[0]} is not in the package")
    for word in words + env:
        if not word or any(c.isspace() for c in word):
            raise SetupError(f"{AGENT_UNIT}: {word!r}: a word with blanks is not run by the kernel DUT")
    return " ".join(words), " ".join(env)


class Guest:
    """One kernel DUT guest running the agent.

    agent, channel   the dut-agent and guest-channel programs (host paths) of
                     the guest's machine; agent may be the agent's Debian
                     package (.deb) instead, unpacked into the guest's root
                     and started as its unit says (agent_unit())
    arch             the guest's Debian architecture (machine.ARCHS)
    kernel_dir       what machine.prepare() gave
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
                 ram_mb=machine.GUEST_RAM_MB, console=None, boot_timeout=machine.DEFAULT_BOOT_TIMEOUT_S,
                 arch=machine.DEFAULT_ARCH):
        for name, state in (("usb1", usb1), ("usb2", usb2), ("nvme", nvme)):
            if state not in scenario.MEDIA_STATES:
                raise ValueError(f"{name}: {state}")
        if bt not in scenario.BT_MODES:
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
        self.arch = arch
        self.dir = None
        self.proc = None
        self.ready = False
        self.release = None
        self.machine = None
        self.refused = None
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
        self.dir = machine.run_dir()
        os.chmod(self.dir, 0o755)
        if self.console is None:
            self.console = os.path.join(self.dir, "console.log")
        open(self.console, "wb").close()
        self._write_tools()
        disks = media.make_disks(self.media, self.dir)
        self._write_env()
        listeners = {name: qemu.listen(os.path.join(self.dir, f"{name}.sock")) for name in ("console", "qmp")}
        self._listener = qemu.listen(os.path.join(self.dir, "control.sock"))
        try:
            self._lock = open(os.path.join(self.kernel_dir, "machine.lock"), "a")
            state = machine.snapshot(self.kernel_dir, self._lock, ram_mb=self.ram_mb, console=self.console,
                                     timeout=self.boot_timeout, arch=self.arch)
            backends = machine.Backends(console=listeners["console"].getsockname(), qmp=listeners["qmp"].getsockname(),
                                        disks=disks, control=self._listener.getsockname(), output=self.agent_out,
                                        link=self.link,
                                        bus=os.path.join(self.dir, "bus.sock") if self.networkmanager else None)
            err_path = os.path.join(self.dir, "qemu.err")
            with open(err_path, "w") as err:
                self.proc = qemu.start(machine.machine_command(self.kernel_dir, self.ram_mb, backends, self.arch)
                                       + ["-incoming", "defer"], stdout=err, stderr=err)
            self._console = Console(machine.accept(listeners["console"], self.proc, err_path, "console"), self.console)
            self._qmp_sock = machine.accept(listeners["qmp"], self.proc, err_path, "QMP")
            self._conn = machine.accept(self._listener, self.proc, err_path, "control")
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
            status = qmp.wait_event("MIGRATION", machine.RESTORE_TIMEOUT_S,
                                    lambda d: d.get("status") in ("completed", "failed"))["status"]
            if status == "completed":
                # The machine was saved stopped, and so it is restored.
                qmp.execute("cont")
                return
            why = "the load failed"  # QEMU's reason on its stderr, as it exits
        except qemu.QemuError as e:
            why = str(e)
        try:
            self.proc.wait(timeout=machine.EXIT_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            pass
        try:
            os.remove(state)
        except OSError:
            pass
        raise SetupError(f"the saved machine {state} could not be restored ({why}); it is made anew at the next "
                         "run" + qemu.exit_report(self.proc, err_path))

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
        console's tail when the guest failed or time ran out, and with
        guest-channel's reason when it refused the agent (a program of
        another machine than the kernel's)."""
        with self._events:
            self._events.wait_for(lambda: self.release is not None or self.refused or self._closed, timeout)
        if self.refused:
            raise SetupError(f"the guest refused the agent: {self.refused}")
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
                self.proc.wait(timeout=machine.EXIT_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            return otherwise
        if self._console is not None:
            self._console.wait_closed(machine.EXIT_TIMEOUT_S)
        return "QEMU exited"

    def console_tail(self, lines=TAIL_LINES):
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
                self.release, _, self.machine = rest.partition(" ")
            elif word == "refused":
                self.refused = rest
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
        for name, body in scenario.bluetooth_tools(self.bt).items():
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + scenario.TOOL_LOG_LINE + body)
            os.chmod(path, 0o755)

    def _unpack_agent(self):
        """The agent's package unpacked into the run's directory, for the
        guest to copy into its root: (that tree, the unit's command, its
        environment); or (None, the agent program, "") when agent is a
        program."""
        if not self.agent.endswith(".deb"):
            return None, self.agent, ""
        tree = os.path.join(self.dir, "agent-package")
        proc = subprocess.run(["dpkg-deb", "-x", self.agent, tree], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True)
        if proc.returncode != 0:
            raise SetupError(f"cannot unpack the agent's package {self.agent}: {proc.stdout.strip()}")
        command, env = agent_unit(tree)
        return tree, command, env

    def _write_env(self):
        agent_root, agent, agent_env = self._unpack_agent()
        values = {
            "BENCH_AGENT": agent,
            "BENCH_AGENT_ROOT": agent_root or "",
            "BENCH_AGENT_ENV": agent_env,
            "BENCH_LINK_TTY": machine.ARCHS[self.arch].link_tty,
            "BENCH_CHANNEL": self.channel,
            "BENCH_GPIO_CHIPS": str(self.chips),
            "BENCH_GPIOS": ",".join(str(g) for g in self.gpios),
            "BENCH_WLAN": "1" if self.wlan else "0",
            "BENCH_NETWORKMANAGER": "1" if self.networkmanager else "0",
            "BENCH_APS": " ".join(f"{ssid}:{strength}" for ssid, strength in self.aps),
            "BENCH_BIN": self.bin,
            "BENCH_LINKS": " ".join(scenario.WLAN_LINKS),
            "SIMDUT_TOOLS_LOG": "/run/tools.log",
            "BENCH_ABSENT_MEDIA": " ".join(media.pci_address(name) for name, state in self.media.items()
                                           if state == "absent"),
        }
        for name, path in scenario.MEDIA_PATHS.items():
            values[f"BENCH_MEDIA_{name}"] = path
        with open(os.path.join(self.dir, "dut.env"), "w") as f:
            for key, value in values.items():
                f.write(f"export {key}={shlex.quote(value)}\n")
