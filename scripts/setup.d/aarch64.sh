#!/usr/bin/env bash
# The arm64 side of the agent's cross build: the module's libraries from
# Debian's multiarch archive. Adds the arm64 architecture to dpkg and installs
# what the agent and its tests link: libdbus-1 and GoogleTest (both
# multiarch-installable in Debian 12).
set -euo pipefail

packages=(libdbus-1-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64)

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
