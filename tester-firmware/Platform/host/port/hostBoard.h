// Services of the simulated tester board that sit beside the kernel's host
// port: the simulated clock, interrupt delivery, halt and power-off. The
// register models of the peripherals and the simulator program are built on
// these; the firmware's Core never includes this header.
//
// One context runs at a time on the simulated board (a task, start-up code,
// or an interrupt handler), exactly as on the single-core chip.
#pragma once

#include <stdint.h>

enum HostClockMode : uint8_t {
  HOST_CLOCK_REAL,     // simulated time follows the wall clock (a live DUT)
  HOST_CLOCK_VIRTUAL,  // time jumps to the next event when all tasks block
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

// ---------------------------------------------------------------------------
// Kernel host port: how the simulated board runs the kernel.
//
// Every task is a host thread; one baton passes between them, so exactly
// one context runs at a time. Interrupt handlers run on the thread of the
// context they interrupt, with hostInInterrupt() true. The 1 kHz tick calls
// SysTick_Handler() (C linkage, as the vector table names it) once per
// simulated millisecond in interrupt context. The port's default
// SysTick_Handler is weak and lives in the same object as its caller; it
// counts HAL_IncTick() when a HAL is linked and runs xPortSysTickHandler()
// once the scheduler has started. The firmware's handler replaces it as
// long as the object that defines it is linked.
//
// Virtual clock: time jumps to the earliest of the next task time-out, the
// earliest nextEventUs of the irq sources, the power-off time and a test's
// run limit whenever every task is blocked; otherwise each kernel call
// costs HOST_KERNEL_CALL_US and each yield or task switch HOST_YIELD_US of
// simulated time, so a task that only yields or polls does not freeze time.
// Real clock: the idle wait sleeps in poll() on the sources' waitFds until
// the next time-out or source event.
// ---------------------------------------------------------------------------

#include <stddef.h>

#define HOST_KERNEL_CALL_US 1
#define HOST_YIELD_US 10

// Queue storage is charged to the kernel heap at the board's sizes, so the
// free heap matches the board's. A queue whose items take another size on
// the board (they hold a pointer: 16 bytes here, 8 on the board) is
// declared by its name, with the board's item size, before it is created;
// the firmware lists its own in boardQueueItems.h. Items are still stored
// at their host size, in memory outside the arena when they do not fit the
// charged block. hostBoardReset forgets the declarations: declare after it.
void hostKernelDeclareQueueItemSize(const char *queueName, uint32_t boardSize);

// Heap figures that the halt and power-off reports print: the free bytes
// recorded when osKernelStart ran (the free bytes now if it has not run),
// and the lowest free bytes ever.
size_t hostHeapFreeAfterStartUp(void);

// ---------------------------------------------------------------------------
// Test support: boot a fresh board in-process, run it, tear it down; as
// many times as a test process likes. Called from the test's own thread
// (the controller), which is never a board context itself.
// ---------------------------------------------------------------------------

enum HostRunResult : uint8_t {
  HOST_RUN_TIME_REACHED,  // simulated time reached the run's limit
  HOST_RUN_DONE,          // the run's condition became true
  HOST_RUN_HALTED,        // hostHalt (Error_Handler, assertion): see hostHaltMessage
  HOST_RUN_POWERED_OFF,   // the hostPowerOffAtMs time was reached
};

// Ends the previous board (its task threads are unwound and joined) and
// powers on a fresh one in test mode: simulated time 0, clock mode
// HOST_CLOCK_VIRTUAL, an empty kernel heap, no kernel objects, no irq
// sources, no item size declarations, interrupts enabled, no power-off
// time, no main. In test mode a halt or power-off stops the board and
// returns from the run instead of ending the process (both still print
// their report on stderr).
void hostBoardReset(void);

// Ends the current board and frees its host resources (for the end of a
// test; hostBoardReset does it too).
void hostBoardTeardown(void);

// The board's start-up code, run on a board context at the first run (for
// the firmware: its main, which ends in osKernelStart). Without one, the
// first run starts the kernel with the objects the test created from its
// own thread after hostBoardReset.
void hostBoardSetMain(void (*mainFn)(void));

// Runs the board until simulated time reaches limitMs, done(ctx) returns
// true (checked at every kernel call, task switch and clock step; done may
// be NULL), or the board halts or powers off. A later call continues the
// same board from where it stopped.
HostRunResult hostRunUntil(uint64_t limitMs, bool (*done)(void *ctx), void *ctx);
HostRunResult hostRunUntilMs(uint64_t limitMs);

// The message of the last halt, or NULL when the board has not halted.
const char *hostHaltMessage(void);

// The board's next wait on the virtual clock ends `us` after its due time,
// as when the PC wakes a live board that late: the time passes at once,
// with nothing delivered before the wait ends.
void hostStallNextWakeUs(uint64_t us);

// The PC holds the board's running context right here for `us` on the
// virtual clock, as a loaded PC may hold a live board anywhere: the time
// passes at once, and what fell due meanwhile is delivered at the board's
// next interrupt point.
void hostStallHereUs(uint64_t us);
