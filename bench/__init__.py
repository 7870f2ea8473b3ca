"""The virtual bench as a Python package.

    python3 -m bench [options]          one whole test (what bench/run runs)
    python3 -m bench.simdut.simdut      the simulated DUT on its own
    python3 -m bench.emulated_tester    the firmware image on QEMU's board

Modules: bench (the run and its records), harness (the model's pins and the
wiring), relay (the 9600-baud link and its faults), terminal (the
operator's terminal as steps), pinheader (the shared pin-header file),
frame (the link's frame bytes), qemu (QEMU's command line, qtest and QMP),
emulated_tester, and the simulated DUT in simdut/. The repository's root
must be on the module path (bench/run and CTest set PYTHONPATH).
"""
