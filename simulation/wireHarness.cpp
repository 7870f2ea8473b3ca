/*
 * Turns a text description of wires into pin-header words for the tester. wireHarnessLoad parses
 * the file line by line with parseWire and parseFault and fills the table; wireHarnessPorts then
 * walks that table, asks wireNode for the state of each wire's input and packs the results per
 * port. Line levels come in only through the caller's drive callback, which is asked again for
 * each wire that touches a line, so nothing is cached between calls.
 */
#include "wireHarness.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

bool parseFault(const char *text, Wire *wire) {
  static const struct {
    const char *name;
    WireFault fault;
  } plain[] = {
      {"ok", WIRE_OK}, {"open", WIRE_OPEN}, {"stuck-high", WIRE_STUCK_HIGH}, {"stuck-low", WIRE_STUCK_LOW}};
  for (const auto &entry : plain) {
    if (strcmp(text, entry.name) == 0) {
      wire->fault = entry.fault;
      return true;
    }
  }
  if (strncmp(text, "short:", 6) != 0) {
    return false;
  }
  char *end = nullptr;
  unsigned long other = strtoul(text + 6, &end, 10);
  // Digits must follow the colon and run to the end of the text: short:7 gives shortTo 7, while
  // short: and short:7x are refused.
  if (end == text + 6 || *end != '\0') {
    return false;
  }
  wire->fault = WIRE_SHORT;
  wire->shortTo = (uint32_t)other;
  return true;
}

// One wire from one line of the file; *blank is set for a line without one.
bool parseWire(char *line, Wire *wire, bool *blank) {
  char *comment = strchr(line, '#');
  if (comment != nullptr) {
    *comment = '\0';
  }
  *blank = strspn(line, " \t\r\n") == strlen(line);
  // A blank line leaves *wire unset, so the caller must look at *blank before it stores the wire.
  if (*blank) {
    return true;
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

struct Node {
  bool driven;
  bool level;
};

void joinLine(WireLineDrive drive, void *ctx, uint32_t gpio, Node *node) {
  bool level = false;
  if (drive(ctx, gpio, &level)) {
    // The first driver sets the level and later ones can only pull it down: high joined by low
    // reads low, in whichever order they come.
    node->level = node->driven ? (node->level && level) : level;
    node->driven = true;
  }
}

// What the tester input of wire w sees: its line, joined by every line it
// is shorted to in either direction.
Node wireNode(const WireHarness *harness, const Wire *w, WireLineDrive drive, void *ctx) {
  Node node = {false, false};
  switch (w->fault) {
    case WIRE_OPEN:
      return node;
    case WIRE_STUCK_HIGH:
      return {true, true};
    case WIRE_STUCK_LOW:
      return {true, false};
    case WIRE_OK:
    case WIRE_SHORT:
      break;
  }
  joinLine(drive, ctx, w->gpio, &node);
  if (w->fault == WIRE_SHORT) {
    joinLine(drive, ctx, w->shortTo, &node);
  }
  for (unsigned i = 0; harness->shorts > 0 && i < harness->count; i++) {
    const Wire *other = &harness->wires[i];
    // Finds shorts written on the other wire's line. When both wires name each other, that line
    // was already joined through shortTo above, so it is not asked twice.
    if (other != w && other->fault == WIRE_SHORT && other->shortTo == w->gpio &&
        !(w->fault == WIRE_SHORT && w->shortTo == other->gpio)) {
      joinLine(drive, ctx, other->gpio, &node);
    }
  }
  return node;
}

}  // namespace

bool wireHarnessLoad(const char *path, WireHarness *harness) {
  harness->count = 0;
  harness->shorts = 0;
  FILE *file = fopen(path, "re");
  if (file == nullptr) {
    fprintf(stderr, "wiring %s: %s\n", path, strerror(errno));
    return false;
  }
  char line[256];
  unsigned lineNumber = 0;
  bool ok = true;
  while (ok && fgets(line, sizeof line, file) != nullptr) {
    lineNumber++;
    Wire wire;
    bool blank = false;
    // The count is checked before the store, so a 257th wire ends the load instead of writing past
    // the array.
    ok = parseWire(line, &wire, &blank) && (blank || harness->count < WIRE_HARNESS_MAX_WIRES);
    if (ok && !blank) {
      harness->wires[harness->count++] = wire;
      harness->shorts += wire.fault == WIRE_SHORT;
    }
  }
  fclose(file);
  if (!ok) {
    fprintf(stderr, "wiring %s:%u: not a wire\n", path, lineNumber);
  }
  return ok;
}

void wireHarnessPorts(const WireHarness *harness, WireLineDrive drive, void *ctx, uint32_t words[PIN_HEADER_PORTS],
                      bool used[PIN_HEADER_PORTS]) {
  uint16_t driven[PIN_HEADER_PORTS] = {0};
  uint16_t level[PIN_HEADER_PORTS] = {0};
  for (unsigned port = 0; port < PIN_HEADER_PORTS; port++) {
    used[port] = false;
  }
  for (unsigned i = 0; i < harness->count; i++) {
    const Wire *w = &harness->wires[i];
    uint16_t mask = (uint16_t)(1u << w->bit);
    // Set whatever the node turns out to be, so a port whose wires are all open still gets a word,
    // 0, rather than keeping an old one.
    used[w->port] = true;
    Node node = wireNode(harness, w, drive, ctx);
    if (node.driven) {
      driven[w->port] |= mask;
      level[w->port] |= node.level ? mask : 0;
    }
  }
  for (unsigned port = 0; port < PIN_HEADER_PORTS; port++) {
    if (used[port]) {
      words[port] = pinHeaderWord(driven[port], level[port]);
    }
  }
}
