// Services of the simulated tester board that sit beside the kernel's host
// port: the simulated clock, interrupt delivery, halt and power-off. The host
// HAL (UARTs, GPIO, tick) and the simulator program are built on these; the
// firmware's Core never includes this header.
//
// One context runs at a time on the simulated board (a task, start-up code,
// or an interrupt handler), exactly as on the single-core chip.
#pragma once

#include <stdint.h>

enum HostClockMode : uint8_t {
  HOST_CLOCK_REAL,    // simulated time follows the wall clock (a live DUT)
  HOST_CLOCK_VIRTUAL, // time jumps to the next event when all tasks block
};

// Chosen once, before the firmware's main runs.
void hostClockSetMode(HostClockMode mode);
HostClockMode hostClockMode(void);

// Simulated microseconds since power-on.
uint64_t hostNowUs(void);

// The running context busy-waits for `us` simulated microseconds (a
// blocking transmit, for instance). SysTick keeps counting and interrupts
// are delivered meanwhile. In real mode this takes that much wall time.
void hostBusyWaitUs(uint64_t us);

// One interrupt source of the simulated board, e.g. a UART receiver.
struct HostIrqSource {
  void *ctx;
  // Runs the source's interrupt handler once if it has an event due at
  // nowUs and its interrupt is enabled; returns true when it ran. Called by
  // hostServiceInterrupts in interrupt context.
  bool (*service)(void *ctx, uint64_t nowUs);
  // Earliest simulated time of the next event this source already knows
  // of (an in-process peer's scheduled byte), or UINT64_MAX.
  uint64_t (*nextEventUs)(void *ctx);
  // A descriptor that becomes readable when outside input arrives (the
  // link's serial device), or -1.
  int (*waitFd)(void *ctx);
};

// Registers a source for the life of the board (the object must outlive it).
void hostIrqRegister(const HostIrqSource *src);

// Delivers every due interrupt, in interrupt context, unless interrupts are
// masked. Kernel calls, HAL calls and the idle wait call this.
void hostServiceInterrupts(void);

// True while an interrupt handler runs.
bool hostInInterrupt(void);

// Masks interrupts for good (what Error_Handler does before it halts).
void hostDisableInterrupts(void);

// Stops the board: `why` on standard error, the heap figures, exit status 2.
[[noreturn]] void hostHalt(const char *why);

// Powers the board off once simulated time reaches `ms` (0: never). The
// program then prints the heap figures on standard error and exits 0.
void hostPowerOffAtMs(uint64_t ms);
