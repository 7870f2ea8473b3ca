"""The kernel guest's media: the partitioned disk images behind its three
virtio disks, with the file systems real USB sticks and the NVMe carry, at
fixed PCI slots (the saved machine has all three; the guest removes an
absent medium's slot before its disk driver loads)."""

import os
import struct

from bench.dut import setup_command

# PCI slots of the media's virtio disks on bus 0.
MEDIA_SLOTS = {"usb1": 0x10, "usb2": 0x11, "nvme": 0x12}
# File systems of the media: what real USB sticks carry, and the NVMe's.
MEDIA_FS = {"usb1": "vfat", "usb2": "vfat", "nvme": "ext4"}
IMAGE_BYTES = 8 << 20
PARTITION_START = 2048  # sectors of 512 bytes: the first partition at 1 MiB


def pci_address(name):
    """The guest's PCI address of the medium name's disk."""
    return f"0000:00:{MEDIA_SLOTS[name]:02x}.0"


def blank(path):
    """A blank disk image (an absent medium's, or one of the saved machine)."""
    with open(path, "wb") as f:
        f.truncate(IMAGE_BYTES)


def make_disks(media, scratch):
    """Every disk of the machine in scratch, by medium: media maps each name
    to its state (scenario.MEDIA_STATES); an absent medium's disk is blank."""
    disks = {}
    for name, state in media.items():
        image = os.path.join(scratch, f"{name}.img")
        if state == "absent":
            blank(image)
        else:
            make_medium(image, MEDIA_FS[name], state == "good", scratch)
        disks[name] = image
    return disks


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
        setup_command(["mkfs.vfat", "--offset", str(PARTITION_START), path, str(size_kib)])
        content = os.path.join(scratch, os.path.basename(path) + ".txt")
        with open(content, "w") as f:
            f.write(text)
        setup_command(["mcopy", "-i", f"{path}@@{offset}", content, "::testfile.txt"])
    else:
        _write_mbr(path, 0x83)
        content = os.path.join(scratch, os.path.basename(path) + ".d")
        os.mkdir(content)
        with open(os.path.join(content, "testfile.txt"), "w") as f:
            f.write(text)
        setup_command(["mkfs.ext4", "-q", "-F", "-E", f"offset={offset}", "-d", content, path, f"{size_kib}k"])
