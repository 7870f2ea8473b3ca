// bench-wire: the wiring harness for a DUT whose lines live outside this
// process (the kernel DUT's gpio-sim lines). It applies the same wiring and
// faults as the simulated DUT's preload (wiring.cpp, compiled in) to the
// line states it is given, and writes the tester's pin header.
//
//   bench-wire WIRING PINHEADER
//
// Reads one snapshot a line on standard input, "levels <gpio>:<flags> ...",
// flags as in simdutState.h; after each it has rewritten the pin header and
// answers "ok" on standard output. Lines not listed are taken as unclaimed.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "simdut.h"

// wiring.cpp opens the pin header through the preload's table of the C
// library's calls; here they are the C library's own.
const SimdutRealCalls *simdutReal(void) {
  static const SimdutRealCalls calls = {::open, ::openat, ::close, ::ioctl, ::sysconf};
  return &calls;
}

namespace {

bool parseSnapshot(char *text, SimdutState *state) {
  if (strncmp(text, "levels", 6) != 0) return false;
  memset(state->lines, 0, sizeof state->lines);
  char *save = nullptr;
  for (char *field = strtok_r(text + 6, " \n", &save); field != nullptr; field = strtok_r(nullptr, " \n", &save)) {
    char *end = nullptr;
    unsigned long gpio = strtoul(field, &end, 10);
    if (end == field || *end != ':' || gpio >= SIMDUT_MAX_CHIPS * SIMDUT_CHIP_LINES) return false;
    char *flagsEnd = nullptr;
    unsigned long flags = strtoul(end + 1, &flagsEnd, 10);
    if (flagsEnd == end + 1 || *flagsEnd != '\0') return false;
    state->lines[gpio].flags = (uint32_t)flags;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bench-wire WIRING PINHEADER\n");
    return 64;
  }
  setenv("SIMDUT_WIRING", argv[1], 1);
  setenv("SIMDUT_PINHEADER", argv[2], 1);
  static SimdutState state;
  static char line[8192];
  while (fgets(line, sizeof line, stdin) != nullptr) {
    if (!parseSnapshot(line, &state)) {
      fprintf(stderr, "bench-wire: not a snapshot: %.60s\n", line);
      return 1;
    }
    simdutWiringUpdate(&state);
    fputs("ok\n", stdout);
    fflush(stdout);
  }
  return 0;
}
