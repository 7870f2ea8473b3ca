#!/usr/bin/env bash
# Both Debian packages as Debian and systemd judge them:
#   1. the agent's (aarch64 preset) and the station's (default build) .deb,
#      packed with CPack as scripts/checks.d/aarch64.sh and station.package do,
#   2. lintian on each: any error or warning fails (an override, if one is
#      ever needed, ships in the package with its reason),
#   3. the exposure figure of each unit as shipped (scripts/unit-exposure);
#      the station's, a daemon on the line's LAN, fails above 2.0 (the
#      agent's runs as root on the module by design: printed, not judged).
# Exit status 0 only when every step passed.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=$(nproc 2>/dev/null || echo 2)
host=${BRENVIK_HOST_BUILD:-build}
station_exposure_max=2.0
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

echo "-- packages: unit exposure"
dpkg-deb -x "$agent_deb" "$work/agent/root"
dpkg-deb -x "$station_deb" "$work/station/root"
scripts/unit-exposure "$work/agent/root/lib/systemd/system/dut-agent.service"
station_figure=$(scripts/unit-exposure "$work/station/root/lib/systemd/system/station@.service")
echo "$station_figure"
station_value=$(echo "$station_figure" | awk '{ print $3 }')
awk -v v="$station_value" -v max="$station_exposure_max" 'BEGIN { exit !(v <= max) }' ||
  fail "station@.service is exposed $station_value, above $station_exposure_max"

echo "-- packages: all checks passed"
