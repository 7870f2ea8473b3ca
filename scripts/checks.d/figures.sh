#!/usr/bin/env bash
# The measured figures that the suites check, shown in the log: the virtual
# bench's wall time beside its floor, the noisy-link campaign's false
# passes, and the memory test's time against bare passes over mapped memory.
set -euo pipefail
cd "$(dirname "$0")/../.."
ctest --test-dir "${BRENVIK_HOST_BUILD:-build}" -R '^(bench\.good|bench\.noise_campaign|bench_memtest)$' -V 2>&1 |
  grep -E 'wall|floor|ratio|campaign|false pass|seed |memTest|passes|Passed|Failed|Skipped|tests passed' |
  sed -E 's/^[0-9]+: //'
