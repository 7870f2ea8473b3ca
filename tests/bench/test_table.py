"""The bench's Python side against the firmware's table as bench-pins
prints it, and the Python pin-header module's rules for the shared file.

    test_table.py --pins-tool PATH [unittest args]

No root needed.
"""

import argparse
import os
import struct
import sys
import tempfile
import unittest

from bench import frame, harness, pinheader

TABLE = None


class TableAndModules(unittest.TestCase):
    def test_frame_bytes_are_the_firmwares(self):
        self.assertEqual((frame.START, frame.END), (TABLE.frame_start, TABLE.frame_end))

    def test_pin_header_layout_is_the_simulations(self):
        self.assertEqual(pinheader.MAGIC, TABLE.pin_header_magic)
        self.assertEqual(len(pinheader.PORTS), TABLE.pin_header_ports)

    def test_every_step_of_a_model_is_in_the_table(self):
        for model in TABLE.models.values():
            with self.subTest(model=model.name):
                self.assertEqual(model.steps[0], TABLE.boot_code)
                self.assertTrue(set(model.steps[1:]) <= set(TABLE.steps), model.steps)
                tokens = [s.token for s in TABLE.steps.values()]
                self.assertEqual(len(tokens), len(set(tokens)))

    def test_rows_name_distinct_tester_inputs(self):
        for model in TABLE.models.values():
            with self.subTest(model=model.name):
                inputs = [(p.tester_port, p.tester_bit) for p in model.pins]
                self.assertEqual(len(inputs), len(set(inputs)))
                self.assertTrue(all(p.tester_name == f"P{p.tester_port}{p.tester_bit}" for p in model.pins))


class PinHeaderFile(unittest.TestCase):
    """The same rules as simulation/pinHeaderFile.cpp: fresh or valid files
    are taken, anything else is refused and left untouched."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="pinheader.")
        self.path = os.path.join(self.dir.name, "pins")

    def tearDown(self):
        self.dir.cleanup()

    def contents(self):
        with open(self.path, "rb") as f:
            return f.read()

    def test_fresh_files_get_the_magic_and_keep_their_words(self):
        port_b = pinheader.word(0x0001, 0x0001)
        for what, before in (("absent", None), ("empty", b""),
                             ("zero magic", struct.pack("<9I", 0, 0, port_b, *[0] * 6))):
            with self.subTest(what):
                if before is not None:
                    with open(self.path, "wb") as f:
                        f.write(before)
                elif os.path.exists(self.path):
                    os.unlink(self.path)
                with pinheader.PinHeader(self.path) as header:
                    words = header.words()
                want_b = port_b if what == "zero magic" else 0
                self.assertEqual(words, [0, want_b] + [0] * 6)
                self.assertEqual(self.contents()[:4], struct.pack("<I", pinheader.MAGIC))

    def test_other_files_are_refused_untouched(self):
        for what, before in (("short", b"abc"), ("long", bytes(pinheader.SIZE + 1)),
                             ("other magic", struct.pack("<9I", 0x12345678, *[0] * 8))):
            with self.subTest(what):
                with open(self.path, "wb") as f:
                    f.write(before)
                with self.assertRaises(pinheader.PinHeaderError):
                    pinheader.PinHeader(self.path)
                self.assertEqual(self.contents(), before)

    def test_a_set_input_drives_only_its_pin(self):
        pinheader.create(self.path)
        with pinheader.PinHeader(self.path) as header:
            header.set_input("D", 5, True)
            header.set_input("D", 6, False)
            word = header.words()[3]
        self.assertEqual(pinheader.driven(word), 0x0060)
        self.assertEqual(pinheader.level(word), 0x0020)


def main():
    global TABLE
    p = argparse.ArgumentParser()
    p.add_argument("--pins-tool", required=True)
    args, rest = p.parse_known_args()
    TABLE = harness.load_table(args.pins_tool)
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
