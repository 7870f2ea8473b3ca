"""The shared pin-header file, the Python side of simulation/pinHeaderFile.h.

The file is a magic word ("PINH") and one word per port A..H, little-endian:
bits 15..0 the pins that the harness drives, bits 31..16 their levels. Each
port word is written with one 4-byte store, so a reader never sees half a
port. The file is taken as the C++ side takes it: absent or empty, it becomes
a fresh header (nothing driven); header-sized with magic 0, it gets its
magic; any other size or magic is not a pin header and is refused untouched.
"""

import mmap
import os
import struct

MAGIC = 0x484E4950  # "PINH"
PORTS = "ABCDEFGH"
SIZE = 4 * (1 + len(PORTS))


class PinHeaderError(Exception):
    pass


def word(driven, level):
    return (driven & 0xFFFF) | ((level & driven & 0xFFFF) << 16)


def driven(value):
    return value & 0xFFFF


def level(value):
    return (value >> 16) & 0xFFFF


def create(path):
    """A fresh header at path, replacing what was there: nothing driven."""
    with open(path, "wb") as f:
        f.write(struct.pack("<I", MAGIC) + bytes(SIZE - 4))


class PinHeader:
    """The file mapped shared; a context manager."""

    def __init__(self, path):
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            size = os.fstat(fd).st_size
            if size == 0:
                os.ftruncate(fd, SIZE)
            elif size != SIZE:
                raise PinHeaderError(f"pin header {path}: {size} bytes, expected {SIZE}")
            self.map = mmap.mmap(fd, SIZE)
        finally:
            os.close(fd)
        magic = struct.unpack_from("<I", self.map)[0]
        if magic == 0:
            struct.pack_into("<I", self.map, 0, MAGIC)
        elif magic != MAGIC:
            self.map.close()
            raise PinHeaderError(f"pin header {path}: not a pin-header file (magic {magic:08x})")

    def words(self):
        """The port words A..H."""
        return list(struct.unpack_from(f"<{len(PORTS)}I", self.map, 4))

    def set_input(self, port, bit, high):
        """Drives tester input P<port><bit> high or low."""
        i = PORTS.index(port)
        value = struct.unpack_from("<I", self.map, 4 + 4 * i)[0]
        mask = 1 << bit
        levels = (level(value) | mask) if high else (level(value) & ~mask)
        # One aligned 4-byte store.
        self.map[4 + 4 * i:8 + 4 * i] = struct.pack("<I", word(driven(value) | mask, levels))

    def close(self):
        self.map.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
