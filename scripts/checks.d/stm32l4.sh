#!/usr/bin/env bash
# The tester firmware for the STM32L496ZG: cross build (stm32l4 preset),
# size report against the board's budgets, then the whole firmware on QEMU's
# b-l475e-iot01a board (tests/qemu), its .bin included, and the flash files
# and scripts/flash-tester (tests/qemu/test_flash_images.py).
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset stm32l4
cmake --build --preset stm32l4 -j "$jobs"

build=build-stm32l4
core=$build/tester-firmware/Core
flash_budget=1048576
# RAM: 320 KB on the tester board, QEMU's board has 96 KB of SRAM1.
ram_budget_tester_firmware=327680
ram_budget_tester_firmware_qemu=98304
# Initialised plus zeroed data the board's start-up budget allows.
data_budget=40632

status=0
# section sizes from `size -A`: name size address
section() { awk -v s="$1" '$1 == s { print $2; found = 1 } END { if (!found) print 0 }' "$2"; }
for elf in tester-firmware tester-firmware-qemu; do
  report=$core/$elf.size
  budget_var=ram_budget_${elf//-/_}
  ram_budget=${!budget_var}
  text=$(section .text "$report"); rodata=$(section .rodata "$report")
  vectors=$(section .isr_vector "$report"); data=$(section .data "$report")
  bss=$(section .bss "$report"); reserve=$(section ._user_heap_stack "$report")
  other=$(awk '$1 ~ /^\.(ARM|init_array|fini_array|preinit_array|ARM\.extab)$/ { s += $2 } END { print s + 0 }' "$report")
  flash=$((vectors + text + rodata + other + data))
  ram=$((data + bss + reserve))
  echo "== $elf.elf"
  printf '   flash %8d of %8d bytes (code and constants %d, .data image %d)\n' \
    "$flash" "$flash_budget" "$((vectors + text + rodata + other))" "$data"
  printf '   RAM   %8d of %8d bytes (.data %d, .bss %d, heap and stack reserves %d)\n' \
    "$ram" "$ram_budget" "$data" "$bss" "$reserve"
  printf '   .data+.bss %d of %d bytes\n' "$((data + bss))" "$data_budget"
  if [ "$flash" -gt "$flash_budget" ] || [ "$ram" -gt "$ram_budget" ]; then
    echo "   OVER BUDGET" >&2; status=1
  fi
  if [ "$((data + bss))" -gt "$data_budget" ]; then
    echo "   .data+.bss over $data_budget bytes (is the catalogue still const?)" >&2; status=1
  fi
done
[ "$status" = 0 ] || exit "$status"

# The scripted DUT takes the step table and the wiring from the host build's
# bench-pins, and compares the terminal with tester-sim's.
host=${BRENVIK_HOST_BUILD:-build}
[ -f "$host/CMakeCache.txt" ] || cmake --preset default
cmake --build "$host" -j "$jobs" --target bench-pins tester-sim

# One peripheral library: the same Platform/hal sources compiled in the
# chip's build and in tester-sim's.
hal_sources() { grep -o '"file": "[^"]*/Platform/hal/[^"]*"' "$1/compile_commands.json" | sed 's|.*/Platform/hal/||' | tr -d '"' | sort -u; }
chip_hal=$(hal_sources "$build")
if [ -z "$chip_hal" ] || [ "$chip_hal" != "$(hal_sources "$host")" ]; then
  echo "the chip's and tester-sim's builds compile different library sources:" >&2
  diff <(echo "$chip_hal") <(hal_sources "$host") >&2 || true
  exit 1
fi
echo "== one library in both builds:" $chip_hal
PYTHONPATH=$PWD /usr/bin/python3 tests/qemu/test_emulated_board.py "$build"
# The .bin and .hex a programmer takes against their ELF, and
# scripts/flash-tester with openocd as far as it goes without a probe.
/usr/bin/python3 tests/qemu/test_flash_images.py "$build"

# The virtual bench on the emulated board: the real firmware image against
# the real agent in the simulated DUT (needs root and the default build).
if [ "$(id -u)" = 0 ] && [ -x build/dut-agent/dut-agent ]; then
  for case in good wire-stuck-high; do
    echo "== bench on the emulated board: $case"
    PYTHONPATH=$PWD /usr/bin/python3 tests/bench/test_bench.py --case "$case" --board emulated \
      --image "$build/tester-firmware/Core/tester-firmware-qemu.elf" \
      --agent build/dut-agent/dut-agent --preload build/bench/simdut/preload/libsimdut.so \
      --pins-tool build/bench/bench-pins
  done
  # The CTest cases of a reply at its time-out's boundary, now that the
  # image is built: each runs on tester-sim and on the emulated board.
  echo "== bench at the time-out boundary, both boards"
  BRENVIK_QEMU_IMAGE=$PWD/$build/tester-firmware/Core/tester-firmware-qemu.elf \
    ctest --test-dir build -R '^bench\.reply-(late|in-time)-sdram$' --output-on-failure
else
  echo "== bench on the emulated board: skipped (needs root and the default build in build/)"
fi
