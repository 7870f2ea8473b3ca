// The tester's pin header as a shared file, between a simulated tester
// board (tester-sim's hostPins.cpp) and the wiring harness of a simulated
// DUT (the preload's wiring.cpp) running in other processes. The bench's
// Python side reads and writes the same layout (bench/pinheader.py).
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

// Maps the pin-header file open read-write on fd; the caller may close fd
// afterwards (the mapping stays). Either side may come first:
//   - an empty file becomes a header with nothing driven;
//   - a header-sized file whose magic is 0 (just made by the other side) gets
//     its magic, its port words are left as they are;
//   - a header-sized file with PIN_HEADER_MAGIC is used as it is.
// Anything else (another size, another magic) is not a pin header: it is
// refused and left untouched, so a wrong path never destroys a file. On a
// refusal or a system error it prints one line "<who>: pin header <path>:
// <reason>" on standard error and returns nullptr.
PinHeaderFile *pinHeaderFileMap(int fd, const char *who, const char *path);

// Unmaps a header from pinHeaderFileMap; nullptr is allowed.
void pinHeaderFileUnmap(PinHeaderFile *file);
