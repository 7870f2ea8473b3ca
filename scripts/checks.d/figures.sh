#!/usr/bin/env bash
# The measured figures, shown in the log: the virtual bench's wall time
# beside its floor (and the median of five good runs, with the GPIO step
# against its own floor), the kernel DUTs' times to the boot announcement and
# the verdict (in the comparison case and from bench/run itself, x86-64 and
# arm64) and to make their saved machines, the
# noisy-link campaign's false passes, the link's error rates measured in
# virtual time (bench/campaign) with its runs per second,
# the memory test's time against bare passes over mapped memory, and the
# station's reader throughput, import time and peak memory, the station on
# a line under attack, and the page's
# API latencies with many stations writing to one PostgreSQL, the store
# over a long history (bytes a run, the page's first answer, memory and API
# p95, import rates; SQLite and PostgreSQL), the page's request fuzzer's
# executions, and the exposure figures of the station's and the agent's
# units. The suites
# check them; this script is where they are read.
#
#   scripts/checks.d/figures.sh                     print them
#   scripts/checks.d/figures.sh --write FILE        also write them as the figures page
#                                                   (docs/figures.md)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BRENVIK_HOST_BUILD:-build}
figures=$(ctest --test-dir "$build" -R '^(bench\.good|bench\.noise_campaign|bench_memtest|station\.benchmark|station\.store_benchmark|station\.many_stations|bench\.kernel_compare)$' -V 2>&1 |
  sed -E 's/^[0-9]+: //' |
  grep -E '^(good:|noisy-link campaign:|false pass:|    |memTest|station reader:|station import:|station store|preload:|line:|while writing:|[0-9]+ runs stored:|target: p95)|both DUTs|Skipped|Failed|tests passed' |
  grep -vE 'terminal lines as expected| Start +[0-9]+:')
# The bench at the line's speed: five good runs one after the other, each
# against its floor and its GPIO step against the step's floor, and the medians.
timing=$(PYTHONPATH="$PWD" /usr/bin/python3 tests/bench/test_bench.py --timing-runs 5 \
  --tester-sim "$build/tester-firmware/tester-sim" --agent "$build/dut-agent/dut-agent" \
  --preload "$build/bench/simdut/preload/libsimdut.so" --pins-tool "$build/bench/bench-pins" 2>&1 |
  grep -E '^timing' || true)
figures="$figures
$timing"
# The station on a line under attack: a live terminal at 115200 baud while
# every attack of tests/station/web/attacks.py runs, 60 s here (300 s by
# hand: --seconds 300); every run recorded once, the API's p95, the peak
# memory and the CPU time.
line=$(PYTHONPATH="$PWD:$PWD/tests/station:$PWD/tests/station/web" /usr/bin/python3 tests/station/bench_line.py \
  --station "$build/station/station" --streams "$build/tests/station/streams" --seconds 60 2>&1 |
  grep -E '^(station line:|FAILED)' || true)
figures="$figures
$line"
# Both kernel DUTs as an engineer starts them: bench/run --dut kernel and
# --dut kernel-arm64, set-up and build check included, the guest's saved
# machine warm (the comparison cases made it; arm64-kernel.sh's for the
# arm64 one); then the time to make each saved machine afresh. With
# linux-source-6.12 installed, the comparison cases on Debian 12's 6.12
# kernel of that version too.
if [ "$(id -u)" = 0 ]; then
  for dut in kernel kernel-arm64; do
    kernel=$(bench/run --dut "$dut" --quiet 2>&1 | grep -E "^bench: ($dut DUT:|good:)" |
      sed "s/^bench: /bench\/run --dut $dut: /" || true)
    machine=$(PYTHONPATH="$PWD" /usr/bin/python3 tests/bench/test_kernel_dut.py --make-machine --dut "$dut" \
      --build "$build" 2>&1 | grep -E 'saved machine made' || echo "$dut: the saved machine was not made")
    figures="$figures
$kernel
$machine"
  done
  source_version=$(dpkg-query -W -f='${Version}' linux-source-6.12 2>/dev/null || true)
  if [ -n "$source_version" ]; then
    release="${source_version%%-*}+deb12-amd64"
    newer=$(PYTHONPATH="$PWD" /usr/bin/python3 tests/bench/test_kernel_dut.py --compare --kernel-release "$release" \
      --build "$build" 2>&1 | grep -E 'both DUTs|passed, |FAIL' || true)
    figures="$figures
$newer"
  else
    figures="$figures
kernel 6.12: not run (linux-source-6.12 is not installed)"
  fi
fi
# The link's error rates: 10 000 whole runs per noise level in virtual
# time, with the rate of runs per second.
campaign=$(PYTHONPATH="$PWD" /usr/bin/python3 -m bench.campaign --build "$build" --runs 10000 \
  --noise 0.001,0.0001,0.00001 --json "$build/bench-runs/campaign-figures.json" 2>&1 |
  grep -E '^(campaign|false pass):')
figures="$figures
$campaign"
# systemd's exposure figures of the two units as they ship (the station's
# fails above 2.0 in scripts/checks.d/packages.sh).
exposure=$(scripts/unit-exposure station/packaging/station@.service dut-agent/packaging/dut-agent.service 2>&1 |
  sed 's/^/systemd-analyze security: /' || true)
figures="$figures
$exposure"
# The page's request side under the fuzzer: 10^6 requests through its routes.
if [ -x "$build/tests/station/fuzz_web" ]; then
  fuzz_corpus=$(mktemp -d)
  fuzz=$("$build/tests/station/fuzz_web" -runs=1000000 -rss_limit_mb=2048 -max_len=4096 "$fuzz_corpus" 2>&1 |
    grep -E '^Done [0-9]+ runs' | sed 's/^/station page fuzzer: /' || echo "station page fuzzer: FAILED")
  rm -rf "$fuzz_corpus"
  figures="$figures
$fuzz"
fi
echo "$figures"

if [ "${1:-}" = --write ]; then
  {
    echo "# Measured figures"
    echo
    echo "Written by \`scripts/checks.d/figures.sh --write $2\` on $(date -u +%Y-%m-%d)"
    echo "($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)); do not edit by hand."
    echo
    echo '```'
    echo "$figures"
    echo '```'
  } >"$2"
fi
