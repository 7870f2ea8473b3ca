"""The files a flash programmer takes are the ELF's loadable image.

Run by scripts/checks.d/stm32l4.sh after the stm32l4 build:
  /usr/bin/python3 tests/qemu/test_flash_images.py BUILD_DIR
For tester-firmware and tester-firmware-qemu in BUILD_DIR/tester-firmware/Core:
- .bin: byte for byte what the ELF's program headers load into flash (each
  segment's file bytes at its load address, from the flash's first byte, the
  gaps as objcopy fills them), no byte more; its vector table starts with
  the initial stack pointer (_estack) and the reset handler (the entry);
- .hex: the same bytes at the same addresses (but the zero padding between
  sections, which a programmer leaves erased), and the entry as its start
  address.
The ELF and Intel HEX are read here with the standard library alone.

And scripts/flash-tester, which programs the tester with openocd, as far as
it goes with no probe on this machine: openocd takes the script's whole
configuration (interface, SWD transport, the chip's target file) and stops
at the missing adapter, and the script ends with one line naming what is
missing, status 2.
"""

import os
import subprocess
import struct
import sys
import tempfile
import unittest

BUILD_DIR = None
FLASH_ORIGIN = 0x08000000
FLASH_BYTES = 1024 * 1024
IMAGES = ("tester-firmware", "tester-firmware-qemu")
PT_LOAD = 1
SHT_SYMTAB = 2


class Elf:
    """The parts of a 32-bit little-endian ARM ELF that loading needs."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        ident = self.data[:16]
        if ident[:4] != b"\x7fELF" or ident[4] != 1 or ident[5] != 1:
            raise ValueError(f"{path}: not a 32-bit little-endian ELF")
        (_, _, self.machine, _, self.entry, phoff, shoff, _, _, phentsize, phnum, shentsize,
         shnum, _) = struct.unpack_from("<16sHHIIIIIHHHHHH", self.data)
        self.segments = []  # (load address, file bytes, memory size)
        for i in range(phnum):
            ptype, offset, _, paddr, filesz, memsz, _, _ = struct.unpack_from(
                "<IIIIIIII", self.data, phoff + i * phentsize)
            if ptype == PT_LOAD:
                self.segments.append((paddr, self.data[offset:offset + filesz], memsz))
        self.sections = [struct.unpack_from("<IIIIIIIIII", self.data, shoff + i * shentsize)
                         for i in range(shnum)]

    def symbol(self, name):
        for sh in self.sections:
            if sh[1] != SHT_SYMTAB:
                continue
            strtab = self.sections[sh[6]]
            for off in range(sh[4], sh[4] + sh[5], sh[9]):
                st_name, value = struct.unpack_from("<II", self.data, off)
                start = strtab[4] + st_name
                if self.data[start:self.data.index(b"\0", start)] == name.encode():
                    return value
        raise KeyError(name)

    def flash_bytes(self):
        """{address: byte} of everything the image puts into flash."""
        image = {}
        for address, contents, _ in self.segments:
            for i, b in enumerate(contents):
                image[address + i] = b
        return image

    def flash_image(self):
        """(base address, bytes): the flash from the lowest loaded address
        to the highest, the gaps as zeros."""
        loaded = self.flash_bytes()
        base, end = min(loaded), max(loaded) + 1
        return base, bytes(loaded.get(a, 0) for a in range(base, end))


def read_hex(path):
    """An Intel HEX file: ({address: byte}, start address or None). Every
    record's checksum is checked."""
    data, start, upper = {}, None, 0
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line:
                continue
            if not line.startswith(":"):
                raise ValueError(f"{path}:{number}: not a record")
            record = bytes.fromhex(line[1:])
            if sum(record) & 0xFF or len(record) != record[0] + 5:
                raise ValueError(f"{path}:{number}: bad length or checksum")
            count, offset, kind, payload = record[0], (record[1] << 8) | record[2], record[3], record[4:-1]
            if kind == 0:
                for i in range(count):
                    data[upper + offset + i] = payload[i]
            elif kind == 1:
                break
            elif kind == 4:
                upper = int.from_bytes(payload, "big") << 16
            elif kind == 5:
                start = int.from_bytes(payload, "big")
            else:
                raise ValueError(f"{path}:{number}: record type {kind}")
    return data, start


def path(name, suffix):
    """A file of the build: the stm32l4 build makes every one, so a missing
    one is a failure."""
    p = os.path.join(BUILD_DIR, "tester-firmware", "Core", name + suffix)
    if not os.path.exists(p):
        raise AssertionError(f"{p} not built")
    return p


class FlashImages(unittest.TestCase):
    def test_bin_is_the_loadable_image(self):
        for name in IMAGES:
            with self.subTest(image=name):
                elf = Elf(path(name, ".elf"))
                with open(path(name, ".bin"), "rb") as f:
                    binary = f.read()
                base, expected = elf.flash_image()
                self.assertEqual(base, FLASH_ORIGIN)
                self.assertEqual(len(binary), len(expected))
                self.assertLessEqual(len(binary), FLASH_BYTES)
                self.assertEqual(binary, expected)
                # The vector table at the flash's first word: initial stack
                # pointer, then the reset handler (a Thumb address).
                stack, reset = struct.unpack_from("<II", binary)
                self.assertEqual(stack, elf.symbol("_estack"))
                self.assertEqual(reset, elf.entry)
                self.assertEqual(reset, elf.symbol("Reset_Handler") | 1)
                print(f"{name}.bin: {len(binary)} bytes from 0x{base:08x}, "
                      f"stack 0x{stack:08x}, reset 0x{reset:08x}, as loaded from {name}.elf")

    def test_hex_holds_the_same_bytes(self):
        for name in IMAGES:
            with self.subTest(image=name):
                elf = Elf(path(name, ".elf"))
                data, start = read_hex(path(name, ".hex"))
                loaded = elf.flash_bytes()
                self.assertEqual({a: loaded.get(a) for a in data}, data)
                # Left out: only the zero padding that aligns one section
                # after another inside a segment.
                left_out = {a: b for a, b in loaded.items() if a not in data}
                self.assertEqual(set(left_out.values()) - {0}, set())
                self.assertLess(len(left_out), 256)
                self.assertEqual((min(data), max(data)), (min(loaded), max(loaded)))
                self.assertEqual(start, elf.entry)

    def test_images_of_other_boards_differ(self):
        """The comparison sees which board an image is for: the two boards'
        images come from the same objects, linked for different RAM."""
        tester = Elf(path("tester-firmware", ".elf"))
        with open(path("tester-firmware-qemu", ".bin"), "rb") as f:
            self.assertNotEqual(f.read(), tester.flash_image()[1])


def repo_root():
    return os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


class FlashTester(unittest.TestCase):
    def flash(self, *args, env=None):
        """(status, openocd's Error lines, the last line) of a run."""
        run = subprocess.run([os.path.join(repo_root(), "scripts", "flash-tester"), *args],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=60, env=env)
        lines = run.stdout.splitlines()
        # "Error: REASON", or "FILE:LINE: Error: REASON" from a script.
        errors = [line.split("Error: ", 1)[1] for line in lines if "Error: " in line]
        return run.returncode, errors, lines[-1] if lines else ""

    def test_without_a_probe(self):
        elf = path("tester-firmware", ".elf")
        cases = [
            # probe options, the adapter's error, the probe the last line names
            ([], "open failed", "ST-LINK"),
            (["--probe", "stlink"], "open failed", "ST-LINK"),
            (["--probe", "cmsis-dap"], "unable to find a matching CMSIS-DAP device", "CMSIS-DAP"),
        ]
        for options, adapter_error, name in cases:
            with self.subTest(options=options):
                status, errors, last = self.flash(*options, elf)
                self.assertEqual(status, 2, last)
                # openocd's only complaint is the adapter's: the interface,
                # the transport and the target file before it were taken.
                self.assertEqual(errors, [adapter_error])
                self.assertRegex(last, rf"^flash-tester: no {name} probe found on USB")

    def test_refused_before_openocd(self):
        binary = path("tester-firmware", ".bin")
        cases = [
            (["--probe", "jlink"], r"usage: .*no probe kind jlink"),
            (["--speed", "4000"], r"usage: .*unknown option --speed"),
            (["/nonexistent/tester-firmware.elf"], r"no image /nonexistent/tester-firmware\.elf"),
            ([binary], r".*tester-firmware\.bin is not an ELF"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                status, errors, last = self.flash(*args)
                self.assertEqual(status, 2, last)
                self.assertEqual(errors, [])
                self.assertRegex(last, r"^flash-tester: " + line)

    def test_a_configuration_openocd_refuses_is_not_a_missing_probe(self):
        """A target file openocd cannot run (one found first on its search
        path) fails with status 1 and openocd's reason, before any adapter."""
        with tempfile.TemporaryDirectory() as scripts:
            os.mkdir(os.path.join(scripts, "target"))
            with open(os.path.join(scripts, "target", "stm32l4x.cfg"), "w") as f:
                f.write("no_such_command\n")
            env = dict(os.environ, OPENOCD_SCRIPTS=scripts)
            status, errors, last = self.flash(path("tester-firmware", ".elf"), env=env)
        self.assertEqual(status, 1, last)
        self.assertTrue(errors and "no_such_command" in errors[0], errors)
        self.assertRegex(last, r"^flash-tester: openocd failed \(status 1\): .*no_such_command")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_flash_images.py BUILD_DIR [unittest options]")
    BUILD_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
