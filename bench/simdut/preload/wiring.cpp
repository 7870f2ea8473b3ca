// The wiring harness between the simulated DUT's lines and the tester's pin
// header. With SIMDUT_WIRING (the wiring file of simulation/wireHarness.h)
// and SIMDUT_PINHEADER (the shared pin-header file of
// simulation/pinHeaderFile.h) set, every change of the DUT lines rewrites the
// header's port words before the change's ioctl returns, so the agent's
// reply to the tester can never overtake the wiring. A DUT line drives its
// node only while it is claimed as an output (an open drain output only when
// low, an open source output only when high).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pinHeaderFile.h"
#include "simdut.h"
#include "wireHarness.h"

enum WiringStatus : uint8_t {
  WIRING_UNLOADED,
  WIRING_OFF,
  WIRING_ON,
};

static WiringStatus status;
static WireHarness harness;
static PinHeaderFile *header;

static PinHeaderFile *mapHeader(const char *path) {
  int fd = simdutReal()->open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    fprintf(stderr, "simdut: cannot open pin header %s: %s\n", path, strerror(errno));
    return nullptr;
  }
  PinHeaderFile *file = pinHeaderFileMap(fd, "simdut", path);
  simdutReal()->close(fd);
  return file;
}

static void loadWiring(void) {
  status = WIRING_OFF;
  const char *wiringPath = getenv("SIMDUT_WIRING");
  const char *headerPath = getenv("SIMDUT_PINHEADER");
  if (wiringPath == nullptr || headerPath == nullptr || *wiringPath == '\0' || *headerPath == '\0') {
    return;
  }
  if (!wireHarnessLoad(wiringPath, &harness)) {
    return;
  }
  header = mapHeader(headerPath);
  if (header != nullptr) {
    status = WIRING_ON;
  }
}

// The level a DUT line puts on its node, if it drives it.
static bool lineDrives(void *ctx, uint32_t gpio, bool *level) {
  const SimdutState *state = (const SimdutState *)ctx;
  uint32_t flags = simdutLineFlags(state, gpio);
  if ((flags & SIMDUT_LINE_REQUESTED) == 0 || (flags & SIMDUT_LINE_OUTPUT) == 0) {
    return false;
  }
  *level = (flags & SIMDUT_LINE_LEVEL) != 0;
  if ((flags & SIMDUT_LINE_OPEN_DRAIN) && *level) return false;
  if ((flags & SIMDUT_LINE_OPEN_SOURCE) && !*level) return false;
  return true;
}

void simdutWiringUpdate(const SimdutState *state) {
  if (status == WIRING_UNLOADED) {
    loadWiring();
  }
  if (status != WIRING_ON) {
    return;
  }
  uint32_t words[PIN_HEADER_PORTS];
  bool used[PIN_HEADER_PORTS];
  wireHarnessPorts(&harness, lineDrives, (void *)state, words, used);
  for (unsigned port = 0; port < PIN_HEADER_PORTS; port++) {
    if (used[port]) {
      __atomic_store_n(&header->ports[port], words[port], __ATOMIC_RELEASE);
    }
  }
}
