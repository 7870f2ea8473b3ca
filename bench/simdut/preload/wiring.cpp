// The wiring harness between the simulated DUT's lines and the tester's pin
// header. With SIMDUT_WIRING (one wire per line: "<dutGpio> P<port><bit>
// <fault>", '#' starts a comment) and SIMDUT_PINHEADER (the shared
// pin-header file of simulation/pinHeaderFile.h) set, every change of the DUT
// lines rewrites the header's port words before the change's ioctl returns,
// so the agent's reply to the tester can never overtake the wiring.
//
// Faults: ok (the tester pin follows the DUT line), open (never driven),
// stuck-high, stuck-low, short:<otherDutGpio> (the two lines form one node:
// wired-AND of the lines that drive it, seen on both lines' tester pins).
// A DUT line drives its node only while it is claimed as an output (an open
// drain output only when low, an open source output only when high).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pinHeaderFile.h"
#include "simdut.h"

#define MAX_WIRES 256

enum WireFault : uint8_t {
  WIRE_OK,
  WIRE_OPEN,
  WIRE_STUCK_HIGH,
  WIRE_STUCK_LOW,
  WIRE_SHORT,
};

struct Wire {
  uint32_t gpio;
  uint8_t port;  // 0 = A
  uint8_t bit;
  WireFault fault;
  uint32_t shortTo;
};

enum WiringStatus : uint8_t {
  WIRING_UNLOADED,
  WIRING_OFF,
  WIRING_ON,
};

static WiringStatus status;
static Wire wires[MAX_WIRES];
static unsigned wireCount;
static PinHeaderFile *header;

static bool parseFault(const char *text, Wire *wire) {
  if (strcmp(text, "ok") == 0) {
    wire->fault = WIRE_OK;
  } else if (strcmp(text, "open") == 0) {
    wire->fault = WIRE_OPEN;
  } else if (strcmp(text, "stuck-high") == 0) {
    wire->fault = WIRE_STUCK_HIGH;
  } else if (strcmp(text, "stuck-low") == 0) {
    wire->fault = WIRE_STUCK_LOW;
  } else if (strncmp(text, "short:", 6) == 0) {
    char *end = nullptr;
    unsigned long other = strtoul(text + 6, &end, 10);
    if (end == text + 6 || *end != '\0') {
      return false;
    }
    wire->fault = WIRE_SHORT;
    wire->shortTo = (uint32_t)other;
  } else {
    return false;
  }
  return true;
}

// One wire from one line; false for a line that is not a wire.
static bool parseWire(char *line, Wire *wire) {
  char *comment = strchr(line, '#');
  if (comment != nullptr) {
    *comment = '\0';
  }
  unsigned gpio = 0;
  char port = 0;
  unsigned bit = 0;
  char fault[48];
  int fields = sscanf(line, " %u P%c%u %47s", &gpio, &port, &bit, fault);
  if (fields != 4 || port < 'A' || port >= 'A' + PIN_HEADER_PORTS || bit > 15) {
    return false;
  }
  memset(wire, 0, sizeof *wire);
  wire->gpio = gpio;
  wire->port = (uint8_t)(port - 'A');
  wire->bit = (uint8_t)bit;
  return parseFault(fault, wire);
}

static bool blankLine(const char *line) {
  for (; *line != '\0' && *line != '#'; line++) {
    if (*line != ' ' && *line != '\t' && *line != '\n' && *line != '\r') {
      return false;
    }
  }
  return true;
}

static bool loadWires(const char *path) {
  FILE *file = fopen(path, "re");
  if (file == nullptr) {
    fprintf(stderr, "simdut: cannot read wiring %s: %s\n", path, strerror(errno));
    return false;
  }
  char line[256];
  unsigned lineNumber = 0;
  bool ok = true;
  while (fgets(line, sizeof line, file) != nullptr) {
    lineNumber++;
    if (blankLine(line)) {
      continue;
    }
    if (wireCount == MAX_WIRES || !parseWire(line, &wires[wireCount])) {
      fprintf(stderr, "simdut: %s:%u: not a wire\n", path, lineNumber);
      ok = false;
      break;
    }
    wireCount++;
  }
  fclose(file);
  return ok;
}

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
  if (!loadWires(wiringPath)) {
    return;
  }
  header = mapHeader(headerPath);
  if (header != nullptr) {
    status = WIRING_ON;
  }
}

// The level a DUT line puts on its node, if it drives it.
static bool lineDrives(const SimdutState *state, uint32_t gpio, bool *level) {
  uint32_t flags = simdutLineFlags(state, gpio);
  if ((flags & SIMDUT_LINE_REQUESTED) == 0 || (flags & SIMDUT_LINE_OUTPUT) == 0) {
    return false;
  }
  *level = (flags & SIMDUT_LINE_LEVEL) != 0;
  if ((flags & SIMDUT_LINE_OPEN_DRAIN) && *level) return false;
  if ((flags & SIMDUT_LINE_OPEN_SOURCE) && !*level) return false;
  return true;
}

struct Node {
  bool driven;
  bool level;
};

static void joinLine(const SimdutState *state, uint32_t gpio, Node *node) {
  bool level = false;
  if (lineDrives(state, gpio, &level)) {
    node->level = node->driven ? (node->level && level) : level;
    node->driven = true;
  }
}

// What the tester pin of wire w sees: its line, joined by every line it is
// shorted to in either direction.
static Node wireNode(const SimdutState *state, const Wire *w) {
  Node node = {false, false};
  joinLine(state, w->gpio, &node);
  if (w->fault == WIRE_SHORT) {
    joinLine(state, w->shortTo, &node);
  }
  for (unsigned i = 0; i < wireCount; i++) {
    const Wire *other = &wires[i];
    if (other != w && other->fault == WIRE_SHORT && other->shortTo == w->gpio &&
        !(w->fault == WIRE_SHORT && w->shortTo == other->gpio)) {
      joinLine(state, other->gpio, &node);
    }
  }
  return node;
}

void simdutWiringUpdate(const SimdutState *state) {
  if (status == WIRING_UNLOADED) {
    loadWiring();
  }
  if (status != WIRING_ON) {
    return;
  }
  uint16_t driven[PIN_HEADER_PORTS] = {0};
  uint16_t level[PIN_HEADER_PORTS] = {0};
  bool used[PIN_HEADER_PORTS] = {false};
  for (unsigned i = 0; i < wireCount; i++) {
    const Wire *w = &wires[i];
    uint16_t mask = (uint16_t)(1u << w->bit);
    used[w->port] = true;
    Node node = {false, false};
    switch (w->fault) {
      case WIRE_OPEN:
        break;
      case WIRE_STUCK_HIGH:
        node = {true, true};
        break;
      case WIRE_STUCK_LOW:
        node = {true, false};
        break;
      case WIRE_OK:
      case WIRE_SHORT:
        node = wireNode(state, w);
        break;
    }
    if (node.driven) {
      driven[w->port] |= mask;
      if (node.level) {
        level[w->port] |= mask;
      }
    }
  }
  for (unsigned port = 0; port < PIN_HEADER_PORTS; port++) {
    if (used[port]) {
      __atomic_store_n(&header->ports[port], pinHeaderWord(driven[port], level[port]), __ATOMIC_RELEASE);
    }
  }
}
