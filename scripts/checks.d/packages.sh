#!/usr/bin/env bash
# Both Debian packages as Debian and systemd judge them:
#   1. the agent's (aarch64 preset) and the station's (default build) .deb,
#      packed with CPack as scripts/checks.d/aarch64.sh and station.package do,
#   2. lintian on each: any error or warning fails (an override, if one is
#      ever needed, ships in the package with its reason),
# Exit status 0 only when every step passed.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=$(nproc 2>/dev/null || echo 2)
host=${BRENVIK_HOST_BUILD:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "packages: FAILED: $*" >&2
  exit 1
}

echo "-- packages: build"
cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64 -j "$jobs"
[ -f "$host/CMakeCache.txt" ] || cmake --preset default >/dev/null
cmake --build "$host" -j "$jobs" --target station
cpack --config build-aarch64/CPackConfig.cmake -B "$work/agent" >/dev/null
cpack --config "$host/CPackConfig-station.cmake" -B "$work/station" >/dev/null
agent_deb=$(echo "$work"/agent/brenvik-dut-agent_*.deb)
station_deb=$(echo "$work"/station/brenvik-station_*.deb)
[ -f "$agent_deb" ] && [ -f "$station_deb" ] || fail "cpack made: $(ls "$work"/*/)"

echo "-- packages: lintian"
for deb in "$agent_deb" "$station_deb"; do
  # --fail-on: lintian's status says whether any tag of these kinds was given.
  if ! lintian --fail-on error,warning --display-level '>=warning' "$deb" >"$work/lintian.log" 2>&1; then
    cat "$work/lintian.log" >&2
    fail "lintian: $(basename "$deb")"
  fi
  grep -v 'running with root privileges' "$work/lintian.log" || true
  echo "lintian: $(basename "$deb"): no error, no warning"
done

echo "-- packages: all checks passed"
