// The tester's pin header as a shared file, for a simulated tester board and
// the wiring harness of a simulated DUT running in other processes.
//
// The file is exactly sizeof(PinHeaderFile) bytes, mapped shared by both
// sides. Each port word is written with one atomic 32-bit store, so a reader
// never sees a half-updated port: bits 15..0 are the mask of pins that the
// harness drives, bits 31..16 their levels. A pin that is not driven reads
// as an unconnected input (0, or 1 with the tester's pull-up on).
#pragma once

#include <stdint.h>

#define PIN_HEADER_MAGIC 0x484e4950u  // "PINH"
#define PIN_HEADER_PORTS 8            // A..H, index 0 is port A

struct PinHeaderFile {
  uint32_t magic;
  uint32_t ports[PIN_HEADER_PORTS];
};

static inline uint32_t pinHeaderWord(uint16_t driven, uint16_t level) {
  return (uint32_t)driven | ((uint32_t)(level & driven) << 16);
}
static inline uint16_t pinHeaderDriven(uint32_t word) { return (uint16_t)word; }
static inline uint16_t pinHeaderLevel(uint32_t word) { return (uint16_t)(word >> 16); }
