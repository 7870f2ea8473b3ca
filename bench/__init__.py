"""The virtual bench as a Python package.

    python3 -m bench [options]          one whole test (what bench/run runs)
    python3 -m bench.simdut.simdut      the simulated DUT on its own
    python3 -m bench.emulated_tester    the firmware image on QEMU's board

Modules: bench (the run and its records), harness (the model's pins and the
wiring), relay (the 9600-baud link and its faults), terminal (the
operator's terminal as steps), pinheader (the shared pin-header file),
frame (the link's frame bytes), qemu (QEMU for the tester's board and the
kernel guest), emulated_tester; the DUTs: dut (their one interface),
backends (the DUTs by their --dut name), scenario (what they lay out
alike), simdut/ (the sandbox), kerneldut/ (the QEMU guest), protodut/ (the
stand-in). The repository's root must be on the module path (bench/run and
CTest set PYTHONPATH).
"""
