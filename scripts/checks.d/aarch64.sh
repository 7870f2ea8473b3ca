#!/usr/bin/env bash
# The agent as it goes onto the arm64 module:
#   1. cross-build the aarch64 preset; the program must be an ARM aarch64 ELF,
#   2. run the agent's module tests for arm64 under qemu-aarch64 user
#      emulation (ctest; tests that need the root sandbox skip themselves),
#   3. build the Debian package with CPack and check its control data and files,
#   4. systemd-analyze verify the unit inside the unpacked package.
# Exit status 0 only when every step passed.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=$(nproc 2>/dev/null || echo 2)
build=build-aarch64
package_name=brenvik-dut-agent
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The tests run on the arm64 multiarch run time (see the toolchain file); a
# loader prefix from the caller's environment would mix in another C library.
unset QEMU_LD_PREFIX

fail() {
  echo "aarch64: FAILED: $*" >&2
  exit 1
}

# file(1)'s description must name the module's architecture.
expect_aarch64() {
  local description
  description=$(file -b "$1")
  echo "$1: $description"
  case "$description" in
    *"ARM aarch64"*) ;;
    *) fail "$1 is not an ARM aarch64 program" ;;
  esac
}

echo "-- aarch64: configure and build"
cmake --preset aarch64
cmake --build --preset aarch64 -j "$jobs"
expect_aarch64 "$build/dut-agent/dut-agent"

echo "-- aarch64: module tests under qemu-aarch64"
# The test preset leaves out the frame fuzzer: it is a clang++ program for the
# build machine, not arm64 code, and the host presets run it.
ctest --preset aarch64 -j "$jobs" 2>&1 | tee "$work/ctest.log"
summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$work/ctest.log" | tail -1 || true)
skipped=$(grep -cE '\*\*\*Skipped|Not Run' "$work/ctest.log" || true)
echo "aarch64 tests: $summary; $skipped of them skipped"

echo "-- aarch64: Debian package"
rm -rf "$build/package"
cpack --config "$build/CPackConfig.cmake" -B "$build/package"
debs=("$build"/package/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $build/package"
deb=${debs[0]}
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = "$package_name" ] || fail "package name is '$(field Package)'"
[ "$(field Architecture)" = arm64 ] || fail "architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no maintainer"
[ -n "$(field Description)" ] || fail "no description"
# Each dependency must be declared by name (a version may follow).
depends=",$(field Depends | tr -d ' '),"
for dep in libc6 libdbus-1-3 iproute2 bluez mount; do
  echo "$depends" | grep -qE ",$dep(\(|,)" || fail "Depends lacks $dep: $(field Depends)"
done
echo "Depends: $(field Depends)"

root=$work/root
dpkg-deb -x "$deb" "$root"
[ -x "$root/usr/bin/dut-agent" ] || fail "package has no executable /usr/bin/dut-agent"
expect_aarch64 "$root/usr/bin/dut-agent"
cmp dut-agent/packaging/dut-agent.service "$root/lib/systemd/system/dut-agent.service" ||
  fail "package has not the unit dut-agent/packaging/dut-agent.service at /lib/systemd/system"
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx './postinst' || fail "package has no postinst"
# Exactly the program, the unit, the manual page, Debian's copyright and
# changelog and their directories: nothing of the tests or of the rest of the tree.
unexpected=$(dpkg-deb --contents "$deb" | awk '{print $6}' | grep -v '/$' |
  grep -vxE '\./usr/bin/dut-agent|\./lib/systemd/system/dut-agent\.service|\./usr/share/man/man8/dut-agent\.8\.gz|\./usr/share/doc/brenvik-dut-agent/(copyright|changelog\.gz)' || true)
[ -z "$unexpected" ] || fail "unexpected files in the package: $unexpected"

echo "-- aarch64: systemd-analyze verify"
# Verify inside the unpacked package so that ExecStart's /usr/bin/dut-agent
# exists; the build machine's own units are copied beside it so that the
# unit's dependencies (multi-user.target, dbus.service ...) resolve as on a
# module. Any warning counts as a failure: verify reports most unit errors
# as warnings with exit status 0.
mkdir -p "$root/usr/lib/systemd"
cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/"
if ! verify_output=$(systemd-analyze verify --root="$root" /lib/systemd/system/dut-agent.service 2>&1); then
  fail "systemd-analyze verify: $verify_output"
fi
[ -z "$verify_output" ] || fail "systemd-analyze verify warned: $verify_output"
echo "systemd-analyze verify: dut-agent.service accepted"

echo "-- aarch64: all checks passed"
