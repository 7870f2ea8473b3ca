#!/usr/bin/env bash
# The arm64 side of the agent's cross build, from Debian's multiarch archive.
# Adds the arm64 architecture to dpkg and installs what the agent and its
# tests link (libdbus-1, GoogleTest) and the arm64 C and C++ run-time
# libraries on which QEMU runs the tests (/lib/ld-linux-aarch64.so.1 and
# /lib/aarch64-linux-gnu, as on the module).
set -euo pipefail

packages=(libc6:arm64 libstdc++6:arm64 libdbus-1-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64)

missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$pkg")
done
if [ "${#missing[@]}" -eq 0 ]; then
  echo "arm64 libraries present: ${packages[*]}"
  exit 0
fi

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
fi
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update
apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
