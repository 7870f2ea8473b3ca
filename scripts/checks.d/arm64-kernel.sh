#!/usr/bin/env bash
# The agent's arm64 package on Debian's arm64 kernel (--dut kernel-arm64),
# once aarch64.sh has cross-built the aarch64 preset (the agent, and the
# guest's guest-channel and gpio-cases) and made the package:
#   1. the four comparison cases: the same terminal as on the sandbox DUT,
#      run.json naming the guest's machine aarch64,
#   2. the agent's GPIO module cases against the sandbox's emulation, after
#      the guest has refused the host's x86-64 build of them,
#   3. kill -9 of the bench in the GPIO step: nothing of it is left.
# Exit status 0 only when every case passed; skipped without root.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${BRENVIK_HOST_BUILD:-build}
if [ "$(id -u)" != 0 ]; then
  echo "arm64 kernel DUT: skipped (the bench needs root)"
  exit 0
fi
# The bench's programs are those of the host build.
cases() {
  PYTHONPATH="$PWD" /usr/bin/python3 tests/bench/test_kernel_dut.py --dut kernel-arm64 --build "$build" "$@"
}

echo "-- arm64 kernel DUT: comparison cases"
cases --compare
echo "-- arm64 kernel DUT: the agent's GPIO module cases"
cases --gpio "$build/bench/kerneldut/gpio-cases"
echo "-- arm64 kernel DUT: kill -9 of the bench"
cases --faults --fault-cases killed
echo "-- arm64 kernel DUT: all cases passed"
