#!/usr/bin/env bash
# QEMU with the STM32L4 board (b-l475e-iot01a) for the emulated-board tests.
# Debian 12's own qemu-system-arm (7.2) has no STM32L4 machine; the one in
# bookworm-backports (10.x) has. Adds that suite (its packages are never
# chosen unless asked for by -t) and installs qemu-system-arm from it.
set -euo pipefail

have_board() {
  command -v qemu-system-arm >/dev/null 2>&1 &&
    qemu-system-arm -machine help 2>/dev/null | grep -q '^b-l475e-iot01a '
}

if have_board; then
  echo "qemu-system-arm with b-l475e-iot01a present: $(qemu-system-arm --version | head -1)"
  exit 0
fi

. /etc/os-release
if [ "${VERSION_CODENAME:-}" != bookworm ]; then
  echo "qemu-backports: not Debian 12 (${VERSION_CODENAME:-?}); install a qemu-system-arm with b-l475e-iot01a by hand" >&2
  exit 1
fi

src=/etc/apt/sources.list.d/bookworm-backports.sources
if [ ! -e "$src" ]; then
  cat >"$src" <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi

export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update
apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends \
  -t bookworm-backports qemu-system-arm

if ! have_board; then
  echo "qemu-backports: installed qemu-system-arm lacks the b-l475e-iot01a machine" >&2
  exit 1
fi
echo "installed: $(qemu-system-arm --version | head -1)"
