// The wiring harness between a simulated DUT's lines and the tester's pin
// header: which DUT line lands on which tester input, and the wire faults.
//
// The wiring file has one wire a line, "<dutGpio> P<port><bit> <fault>",
// '#' starting a comment. Faults: ok (the tester input follows the DUT
// line), open (never driven), stuck-high, stuck-low, short:<otherDutGpio>
// (the two lines form one node, the wired AND of the lines that drive it,
// seen on both lines' tester inputs). A swap is two wires whose lines are
// exchanged in the file. An input that no wire drives reads as the tester
// makes it: 0, or 1 with its pull-up on.
#pragma once

#include <stdint.h>

#include "pinHeaderFile.h"

#define WIRE_HARNESS_MAX_WIRES 256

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

struct WireHarness {
  Wire wires[WIRE_HARNESS_MAX_WIRES];
  unsigned count;
  unsigned shorts;  // wires with a short: without any, no wire joins another
};

// What a DUT line puts on its node: false when it does not drive it, else
// true with *level set.
typedef bool (*WireLineDrive)(void *ctx, uint32_t gpio, bool *level);

// Reads the wiring file at path into *harness. False, with the file and line
// on standard error, when it cannot be read or a line is not a wire.
bool wireHarnessLoad(const char *path, WireHarness *harness);

// The tester's view of the wires: for each port that holds a wire, the
// pin-header word (driven mask and levels, see pinHeaderWord) in words[port]
// and used[port] true; other ports are left alone.
void wireHarnessPorts(const WireHarness *harness, WireLineDrive drive, void *ctx, uint32_t words[PIN_HEADER_PORTS],
                      bool used[PIN_HEADER_PORTS]);
