// Layout of the simulated DUT's GPIO state file (SIMDUT_GPIO_STATE).
//
// libsimdut.so, preloaded into the agent, emulates the GPIO character device
// and publishes every line's state in this file, mapped shared, so that a
// harness or a test in another process can see which lines are claimed, by
// whom, as what and at which level.
//
// The file is exactly sizeof(SimdutState) bytes. An empty or foreign file is
// initialised by the first process that touches a GPIO chip. lines[] is
// indexed by the Linux GPIO number, chip * SIMDUT_CHIP_LINES + offset, for
// chips 0..chipCount-1.
//
// Writers (the emulation) hold an exclusive flock on the file and bump
// `sequence` to an odd value before they change any line and to the next even
// value after, with full barriers. A reader that wants a consistent picture
// of several lines copies them while `sequence` is even and unchanged
// (simdutStateSnapshot below); a single line's flags word is always written
// with one atomic store and can be read on its own.
//
// Line ownership: `ownerPid` is the pid (in the owner's pid namespace) of
// the process that claimed the line. The kernel frees a dead process's lines;
// the emulation cannot see a process die, so a line whose owner no longer
// exists counts as free when it is requested again, and readers should do
// the same if they care.
#pragma once

#include <stdint.h>
#include <string.h>

#define SIMDUT_STATE_MAGIC 0x53475344u  // "DSGS"
#define SIMDUT_STATE_VERSION 1u
#define SIMDUT_MAX_CHIPS 16u
#define SIMDUT_CHIP_LINES 32u
#define SIMDUT_LABEL_SIZE 32u

// Bits of SimdutLineState.flags.
#define SIMDUT_LINE_REQUESTED (1u << 0)    // claimed through a line handle
#define SIMDUT_LINE_OUTPUT (1u << 1)       // claimed as an output (kept once freed: the direction)
#define SIMDUT_LINE_LEVEL (1u << 2)        // physical level of an output (1 = high)
#define SIMDUT_LINE_ACTIVE_LOW (1u << 3)   // values are inverted on the handle
#define SIMDUT_LINE_OPEN_DRAIN (1u << 4)   // drives only low; high is released
#define SIMDUT_LINE_OPEN_SOURCE (1u << 5)  // drives only high; low is released
#define SIMDUT_LINE_PULL_UP (1u << 6)
#define SIMDUT_LINE_PULL_DOWN (1u << 7)
#define SIMDUT_LINE_BIAS_DISABLE (1u << 8)

struct SimdutLineState {
  uint32_t flags;
  int32_t ownerPid;
  char label[SIMDUT_LABEL_SIZE];  // consumer label, zero-terminated; "" when free
};

struct SimdutState {
  uint32_t magic;
  uint32_t version;
  uint32_t chipCount;     // chips that exist (gpiochip0..chipCount-1)
  uint32_t linesPerChip;  // SIMDUT_CHIP_LINES
  uint32_t sequence;      // odd while a writer changes lines
  uint32_t reserved[3];
  SimdutLineState lines[SIMDUT_MAX_CHIPS * SIMDUT_CHIP_LINES];
};

// True when the file's header is one this layout describes.
static inline bool simdutStateValid(const SimdutState *state) {
  return __atomic_load_n(&state->magic, __ATOMIC_ACQUIRE) == SIMDUT_STATE_MAGIC &&
         state->version == SIMDUT_STATE_VERSION;
}

// The flags word of one line (0 for numbers beyond the table).
static inline uint32_t simdutLineFlags(const SimdutState *state, uint32_t gpio) {
  if (gpio >= SIMDUT_MAX_CHIPS * SIMDUT_CHIP_LINES) {
    return 0;
  }
  return __atomic_load_n(&state->lines[gpio].flags, __ATOMIC_ACQUIRE);
}

// Copies every line while no writer is active. Returns false when a writer
// kept the state busy for all of maxTries attempts.
static inline bool simdutStateSnapshot(const SimdutState *state, SimdutLineState *copy, unsigned maxTries) {
  for (unsigned attempt = 0; attempt < maxTries; attempt++) {
    uint32_t before = __atomic_load_n(&state->sequence, __ATOMIC_ACQUIRE);
    if ((before & 1u) != 0) {
      continue;
    }
    memcpy(copy, (const void *)state->lines, sizeof state->lines);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(&state->sequence, __ATOMIC_ACQUIRE) == before) {
      return true;
    }
  }
  return false;
}
