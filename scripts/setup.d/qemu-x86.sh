#!/usr/bin/env bash
# QEMU's x86-64 system emulator for the kernel DUT (bench/kerneldut). Once the
# project has QEMU 10 from bookworm-backports (qemu-backports.sh, run before
# this), bookworm's own qemu-system-x86 7.2 no longer installs beside it:
# take it from the same suite.
set -euo pipefail

if command -v qemu-system-x86_64 >/dev/null 2>&1; then
  echo "qemu-system-x86_64 present: $(qemu-system-x86_64 --version | head -1)"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends -t bookworm-backports qemu-system-x86
echo "installed: $(qemu-system-x86_64 --version | head -1)"
