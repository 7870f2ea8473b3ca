#!/usr/bin/env bash
# The whole test run, from a fresh Debian 12 machine to a verdict:
#   1. install the Debian packages listed in scripts/packages/*.txt that are missing
#      (and run scripts/setup.d/*.sh for set-up that a package list cannot express),
#   2. configure, build and test the default preset,
#   3. the same under the address/undefined-behaviour sanitizers (asan preset),
#   4. run scripts/checks.d/*.sh (cross builds and emulated targets).
# Exit status 0 only when every step passed.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)

scripts/install-packages.sh
for f in scripts/setup.d/*.sh; do
  [ -e "$f" ] || continue
  echo "== set-up: $f"
  bash "$f"
done

for preset in default asan; do
  [ "${BRENVIK_SKIP_ASAN:-0}" = 1 ] && [ "$preset" = asan ] && continue
  echo "== preset $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

for f in scripts/checks.d/*.sh; do
  [ -e "$f" ] || continue
  echo "== check: $f"
  bash "$f"
done
echo "== all tests passed"
