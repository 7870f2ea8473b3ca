"""The kernel DUTs: the unchanged agent on a real Linux kernel, in a QEMU
virtual machine (TCG) booting this Debian release's own kernel: x86-64
(--dut kernel), or arm64 on a Cortex-A53 (--dut kernel-arm64) with the
agent of its arm64 package; machine.ARCHS holds what the two differ in.
--kernel-release boots another Debian kernel of the architecture.

What the agent meets there is the kernel's: gpio-sim chips behind
/dev/gpiochipN (uAPI v1), a 16550 UART and its tty layer behind
/dev/ttymxc2, FAT (USB sticks) and ext4 (NVMe) on virtio disks at their
/dev/disk/by-path names, dummy links mlan0/uap0/wfd0, the guest's own free
memory. The x86-64 guest's root is the host's, read-only over 9p, so it
runs the host's ip, mount and dbus-daemon; the arm64 guest's userland is
its initramfs (Debian's arm64 packages, unpacked by prepare.sh), with the
host's root at /host for the run's files.

How the bench starts a guest, in the order one reads it:

    backend.py     the bench's DUT (dut.Dut): the guest and bench-wire, the
                   wiring harness of the guest's lines
    machine.py     the kernel (prepare.sh, fetched and built once), QEMU's
                   command line, the saved machine that each run restores
    guest.py       one guest: restored with the run's files and sockets,
                   the run's line typed in, the control port to
                   guest-channel (guestChannel.cpp) inside it
    media.py       the disk images; console.py the serial console
    initramfs-init.sh, guest-init.sh   the guest's side: waiting for the
                   run, then the module's layout
    ../qemu.py     starting QEMU, its sockets, the QMP client

Nothing of the guest outlives its bench: QEMU and the mock die with their
parent (PR_SET_PDEATHSIG), close() stops them and removes the run's
directory (kerneldut.<pid>.* in the temp directory; a killed bench's goes
at the next guest's start); no loop device or namespace is used. A saved
machine that cannot be restored is removed, and the next run makes it
anew.

    from bench.kerneldut import guest, machine
    kernel_dir = machine.prepare(build, arch)    # fetch and build once, cached
    with guest.Guest(agent, channel, kernel_dir, link=pty, agent_out=path,
                     gpios=[...], chips=5, aps=[...], arch=arch) as g:
        g.wait_ready(timeout)                    # laid out
        g.power_on()                             # the tester waits: start the agent
        release = g.wait_started(timeout)        # the agent runs (g.machine: uname -m)
        line = g.levels()                        # "levels <gpio>:<flags> ..."
        status = g.wait(timeout)                 # the agent's exit status
"""
