// Main of a test image for the emulated board (never in the shipped image):
// the kernel's floating-point context across task switches. No firmware
// task uses the FPU, so the port's lazy-stacking path runs only here.
//
// Linked from the firmware's own objects with -Wl,--wrap=main: the start-up
// code's call to main lands in __wrap_main below, which starts the real
// kernel core and Cortex-M4F port with these tasks instead of the tester's:
//
//   three FPU workers (equal priority) load all 32 single registers and the
//   FPSCR with their own pattern, let something happen, then store and
//   compare them. What happens in between, and what must survive it:
//     yield    osThreadYield to the next equal:      s16-s31, FPSCR modes
//     preempt  a software-pended interrupt wakes the high task; that task
//              runs, loads its own pattern into every register and blocks
//              again before the worker resumes. Once with an interrupt that
//              uses the FPU itself (the hardware's lazy save happens there),
//              once with one that does not (it happens in the switch):
//                                                    s0-s31, FPSCR
//     tick     spin until SysTick has fired:         s0-s31, FPSCR
//   one integer worker (same priority, never touches the FPU) does the same
//   with r4-r11 and checks that it never gains a floating-point context;
//   the high task keeps s16-s31 across its own blocking wait.
//
// A yield goes through a C call, so only what the calling convention keeps
// (s16-s31, FPSCR's mode bits) is checked there; an interrupt must give a
// task back everything. (The kernel's code uses no floating point at all.)
//
// Results stay in fpuContextReport, read by the emulated-board test through
// qtest once state says done.
#include <stdint.h>

#include "cmsis_os2.h"
#include "main.h"
#include "stm32l4xx_hal.h"

// Word by word, in this order, as tests/qemu/test_emulated_board.py reads it.
struct FpuContextReport {
  uint32_t state;           // REPORT_RUNNING once started, REPORT_DONE at the end
  uint32_t roundsPlanned;   // worker rounds the image will run, all workers
  uint32_t rounds;          // worker rounds completed
  uint32_t switches;        // a task resumed after another task had run
  uint32_t checks;          // register sets compared
  uint32_t failures;        // checks that found a wrong register or no switch
  uint32_t preemptions;     // times the high task ran, woken by the interrupt
  uint32_t tickHolds;       // holds across which the kernel tick advanced
  uint32_t ticks;           // kernel tick count at the end
  uint32_t firstFailTask;   // the first failure: task, check, register,
  uint32_t firstFailCheck;  // expected and seen word
  uint32_t firstFailRegister;
  uint32_t firstFailExpected;
  uint32_t firstFailSeen;
  uint32_t failuresByCheck[6];  // indexed by Check
};

extern "C" {
volatile FpuContextReport fpuContextReport;
}

namespace {

constexpr uint32_t REPORT_RUNNING = 0x52554E21u;
constexpr uint32_t REPORT_DONE = 0x444F4E45u;

constexpr uint32_t FPU_WORKERS = 3;
constexpr uint32_t WORKERS = FPU_WORKERS + 1;  // and the integer worker
constexpr uint32_t HIGH_TASK = WORKERS;        // task number of the high task
constexpr uint32_t ROUNDS = 1000;              // per worker
constexpr uint32_t TICK_EVERY = 50;            // rounds between tick holds
constexpr uint32_t STACK_BYTES = 1024;

// Interrupt line used as a software interrupt: TIM7, which the board has no
// use for. Priority 6: may call the kernel's interrupt forms.
constexpr uint32_t TEST_IRQ = 55;
constexpr uint32_t TEST_IRQ_PRIORITY = 6;
static_assert(TEST_IRQ == 55, "raiseTestInterrupt pends line 55");

// FPSCR bits a Cortex-M4 keeps: NZCV, AHP, DN, FZ, RMode, IDC, IXC..IOC;
// of those, the mode bits the calling convention preserves across a call.
constexpr uint32_t FPSCR_WRITABLE = 0xF7C0009Fu;
constexpr uint32_t FPSCR_MODES = 0x07C00000u;
constexpr uint32_t CONTROL_FPCA = 1u << 2;

// Register numbers in the failure record.
constexpr uint32_t REG_FPSCR = 32;
constexpr uint32_t REG_R4 = 40;  // r4-r11: 40..47
constexpr uint32_t REG_CONTROL = 48;
constexpr uint32_t REG_NO_EVENT = 99;  // what should have happened in between did not

enum Check : uint32_t {
  CHECK_YIELD = 1,
  CHECK_PREEMPT = 2,
  CHECK_TICK = 3,
  CHECK_BLOCK = 4,          // the high task across its wait for the interrupt
  CHECK_PREEMPT_PLAIN = 5,  // pre-emption by an interrupt that uses no FPU
};

struct FpuFile {
  uint32_t s[32];
  uint32_t fpscr;
};

struct IntFile {
  uint32_t r[8];  // r4-r11
  uint32_t control;
};

osMessageQueueId_t wakeQueue;
volatile uint32_t lastRunner = 0xFFFFFFFFu;
volatile bool interruptUsesFpu;  // set by the task that raises it

}  // namespace

// ---- register holds (assembly: no compiler code between load and store) ---

extern "C" {

// Loads s0-s31 and FPSCR from *load, calls between(), stores them to *seen.
// The caller's s16-s31 and FPSCR are kept, as the calling convention asks.
// (r0 load, r1 seen, r2 between.)
__attribute__((naked)) void fpuHold(const FpuFile *, FpuFile *, void (*)(void)) {
  __asm volatile(
      "  push    {r4, r5, r6, lr}      \n"
      "  vpush   {s16-s31}             \n"
      "  mov     r4, r1                \n"
      "  vmrs    r5, fpscr             \n"
      "  ldr     r3, [r0, #128]        \n"
      "  vmsr    fpscr, r3             \n"
      "  vldmia  r0, {s0-s31}          \n"
      "  blx     r2                    \n"
      "  vstmia  r4, {s0-s31}          \n"
      "  vmrs    r3, fpscr             \n"
      "  str     r3, [r4, #128]        \n"
      "  vmsr    fpscr, r5             \n"
      "  vpop    {s16-s31}             \n"
      "  pop     {r4, r5, r6, pc}      \n");
}

// Loads r4-r11 from *load, calls between(), stores them and CONTROL to *seen.
__attribute__((naked)) void intHold(const IntFile *, IntFile *, void (*)(void)) {
  __asm volatile(
      "  push    {r1, r4-r11, lr}      \n"
      "  ldmia   r0, {r4-r11}          \n"
      "  blx     r2                    \n"
      "  ldr     r0, [sp]              \n"
      "  stmia   r0!, {r4-r11}         \n"
      "  mrs     r1, control           \n"
      "  str     r1, [r0]              \n"
      "  pop     {r1, r4-r11, pc}      \n");
}

// Pends the test interrupt and lets it be taken here, before returning.
// Uses r0 and r1 only, no floating point.
__attribute__((naked)) void raiseTestInterrupt(void) {
  __asm volatile(
      "  movw    r0, #0xE204           \n"  // NVIC_ISPR1: lines 32..63
      "  movt    r0, #0xE000           \n"
      "  mov     r1, #0x800000         \n"  // bit 23: line 55
      "  str     r1, [r0]              \n"
      "  dsb                           \n"
      "  isb                           \n"
      "  bx      lr                    \n");
}

// Spins until SysTick has wrapped (COUNTFLAG, cleared by the first read);
// its interrupt is taken on the way. Uses r0 and r1 only.
__attribute__((naked)) void waitForTick(void) {
  __asm volatile(
      "  movw    r0, #0xE010           \n"  // SysTick CTRL
      "  movt    r0, #0xE000           \n"
      "  ldr     r1, [r0]              \n"
      "1:                              \n"
      "  ldr     r1, [r0]              \n"
      "  tst     r1, #0x10000          \n"
      "  beq     1b                    \n"
      "  isb                           \n"
      "  bx      lr                    \n");
}

}  // extern "C"

namespace {

void recordFailure(uint32_t task, Check check, uint32_t reg, uint32_t expected, uint32_t seen) {
  volatile FpuContextReport &r = fpuContextReport;
  if (r.failures == 0) {
    r.firstFailTask = task;
    r.firstFailCheck = check;
    r.firstFailRegister = reg;
    r.firstFailExpected = expected;
    r.firstFailSeen = seen;
  }
  r.failures = r.failures + 1;
  r.failuresByCheck[check] = r.failuresByCheck[check] + 1;
}

void compareWord(uint32_t task, Check check, uint32_t reg, uint32_t expected, uint32_t seen) {
  if (expected != seen) {
    recordFailure(task, check, reg, expected, seen);
  }
}

// True when another task ran since this one last noted itself.
bool noteRunning(uint32_t task) {
  const bool switched = lastRunner != task;
  if (switched) {
    fpuContextReport.switches = fpuContextReport.switches + 1;
  }
  lastRunner = task;
  return switched;
}

// A word per register, different for every task, round, check and register,
// so that a value left by another task or an earlier round never matches.
uint32_t patternWord(uint32_t task, uint32_t round, Check check, uint32_t reg) {
  uint32_t x = (task + 1u) * 0x9E3779B1u ^ (round + 1u) * 0x85EBCA77u ^
               static_cast<uint32_t>(check) * 0xC2B2AE3Du ^ (reg + 1u) * 0x27D4EB2Fu;
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  return x;
}

void yieldNow(void) {
  if (osThreadYield() != osOK) {
    recordFailure(lastRunner, CHECK_YIELD, REG_NO_EVENT, osOK, 0);
  }
}

void waitForWake(void) {
  uint32_t token = 0;
  if (osMessageQueueGet(wakeQueue, &token, nullptr, osWaitForever) != osOK) {
    recordFailure(HIGH_TASK, CHECK_BLOCK, REG_NO_EVENT, osOK, 0);
  }
}

// What a hold lets happen in between, and what it may expect back.
struct HoldKind {
  Check check;
  void (*between)(void);
  uint32_t firstFpuRegister;  // s<first>..s31 must survive
  uint32_t fpscrMask;
  bool interruptUsesFpu;
};

// A worker's round, in order; the tick hold only every TICK_EVERY rounds.
constexpr HoldKind ROUND_HOLDS[] = {
    {CHECK_YIELD, yieldNow, 16, FPSCR_MODES, false},
    {CHECK_PREEMPT, raiseTestInterrupt, 0, FPSCR_WRITABLE, true},
    {CHECK_PREEMPT_PLAIN, raiseTestInterrupt, 0, FPSCR_WRITABLE, false},
};
constexpr HoldKind TICK_HOLD = {CHECK_TICK, waitForTick, 0, FPSCR_WRITABLE, false};
constexpr HoldKind BLOCK_HOLD = {CHECK_BLOCK, waitForWake, 16, FPSCR_MODES, false};

// Snapshot before a hold, to tell afterwards whether its event happened.
struct Before {
  uint32_t preemptions;
  uint32_t tick;
};

Before snapshot(void) { return {fpuContextReport.preemptions, osKernelGetTickCount()}; }

// The hold's event: a yield reached another task, the interrupt let the
// high task run exactly once, the tick advanced.
void checkEvent(uint32_t task, Check check, const Before &before, bool switched) {
  switch (check) {
    case CHECK_YIELD:
      if (!switched) {
        recordFailure(task, check, REG_NO_EVENT, 1, 0);
      }
      return;
    case CHECK_PREEMPT:
    case CHECK_PREEMPT_PLAIN: {
      const uint32_t runs = fpuContextReport.preemptions - before.preemptions;
      compareWord(task, check, REG_NO_EVENT, 1, runs);
      return;
    }
    case CHECK_TICK:
      if (osKernelGetTickCount() == before.tick) {
        recordFailure(task, check, REG_NO_EVENT, before.tick + 1, before.tick);
        return;
      }
      fpuContextReport.tickHolds = fpuContextReport.tickHolds + 1;
      return;
    case CHECK_BLOCK:
      return;
  }
}

void fpuRound(uint32_t task, uint32_t round, const HoldKind &kind) {
  FpuFile load;
  FpuFile seen;
  for (uint32_t i = 0; i < 32; i++) {
    load.s[i] = patternWord(task, round, kind.check, i);
  }
  load.fpscr = patternWord(task, round, kind.check, REG_FPSCR) & FPSCR_WRITABLE;
  interruptUsesFpu = kind.interruptUsesFpu;
  const Before before = snapshot();
  fpuHold(&load, &seen, kind.between);
  const bool switched = noteRunning(task);
  for (uint32_t i = kind.firstFpuRegister; i < 32; i++) {
    compareWord(task, kind.check, i, load.s[i], seen.s[i]);
  }
  compareWord(task, kind.check, REG_FPSCR, load.fpscr & kind.fpscrMask, seen.fpscr & kind.fpscrMask);
  fpuContextReport.checks = fpuContextReport.checks + 1;
  checkEvent(task, kind.check, before, switched);
}

void intRound(uint32_t task, uint32_t round, const HoldKind &kind) {
  IntFile load;
  IntFile seen;
  for (uint32_t i = 0; i < 8; i++) {
    load.r[i] = patternWord(task, round, kind.check, REG_R4 + i);
  }
  load.control = 0;
  interruptUsesFpu = kind.interruptUsesFpu;
  const Before before = snapshot();
  intHold(&load, &seen, kind.between);
  const bool switched = noteRunning(task);
  for (uint32_t i = 0; i < 8; i++) {
    compareWord(task, kind.check, REG_R4 + i, load.r[i], seen.r[i]);
  }
  // A task that never used the FPU is always given back a plain frame.
  compareWord(task, kind.check, REG_CONTROL, 0, seen.control & CONTROL_FPCA);
  fpuContextReport.checks = fpuContextReport.checks + 1;
  checkEvent(task, kind.check, before, switched);
}

volatile uint32_t finishedWorkers;

// A finished worker keeps yielding until all are done, so that every other
// worker's yield still has an equal to switch to.
[[noreturn]] void finishWorker(void) {
  finishedWorkers = finishedWorkers + 1;
  while (finishedWorkers < WORKERS) {
    osThreadYield();
  }
  if (fpuContextReport.state != REPORT_DONE) {
    fpuContextReport.ticks = osKernelGetTickCount();
    fpuContextReport.state = REPORT_DONE;
  }
  for (;;) {
    osDelay(osWaitForever);
  }
}

void fpuWorker(void *argument) {
  const uint32_t task = reinterpret_cast<uintptr_t>(argument);
  noteRunning(task);
  for (uint32_t round = 0; round < ROUNDS; round++) {
    for (const HoldKind &kind : ROUND_HOLDS) {
      fpuRound(task, round, kind);
    }
    if (round % TICK_EVERY == 0) {
      fpuRound(task, round, TICK_HOLD);
    }
    fpuContextReport.rounds = fpuContextReport.rounds + 1;
  }
  finishWorker();
}

void integerWorker(void *argument) {
  const uint32_t task = reinterpret_cast<uintptr_t>(argument);
  noteRunning(task);
  for (uint32_t round = 0; round < ROUNDS; round++) {
    for (const HoldKind &kind : ROUND_HOLDS) {
      intRound(task, round, kind);
    }
    if (round % TICK_EVERY == 0) {
      intRound(task, round, TICK_HOLD);
    }
    fpuContextReport.rounds = fpuContextReport.rounds + 1;
  }
  finishWorker();
}

// Most urgent: runs whenever the test interrupt wakes it, with a fresh
// pattern in every register, and blocks again before anything else runs.
void highTask(void *) {
  for (uint32_t round = 0;; round++) {
    FpuFile load;
    FpuFile seen;
    for (uint32_t i = 0; i < 32; i++) {
      load.s[i] = patternWord(HIGH_TASK, round, CHECK_BLOCK, i);
    }
    load.fpscr = patternWord(HIGH_TASK, round, CHECK_BLOCK, REG_FPSCR) & FPSCR_WRITABLE;
    fpuHold(&load, &seen, waitForWake);
    noteRunning(HIGH_TASK);
    fpuContextReport.preemptions = fpuContextReport.preemptions + 1;
    for (uint32_t i = BLOCK_HOLD.firstFpuRegister; i < 32; i++) {
      compareWord(HIGH_TASK, CHECK_BLOCK, i, load.s[i], seen.s[i]);
    }
    compareWord(HIGH_TASK, CHECK_BLOCK, REG_FPSCR, load.fpscr & FPSCR_MODES, seen.fpscr & FPSCR_MODES);
    fpuContextReport.checks = fpuContextReport.checks + 1;
  }
}

// Overwrites s0-s15 and FPSCR (rounding mode too). Only for the interrupt
// handler: the interrupted code gets them back from its exception frame.
void scribbleCallerSavedFpu(void) {
  static const uint32_t noise[16] = {0xDEAD0000u, 0xDEAD0001u, 0xDEAD0002u, 0xDEAD0003u, 0xDEAD0004u, 0xDEAD0005u,
                                     0xDEAD0006u, 0xDEAD0007u, 0xDEAD0008u, 0xDEAD0009u, 0xDEAD000Au, 0xDEAD000Bu,
                                     0xDEAD000Cu, 0xDEAD000Du, 0xDEAD000Eu, 0xDEAD000Fu};
  __asm volatile(
      "vldmia %0, {s0-s15}\n\t"
      "vmsr fpscr, %1" ::"r"(noise),
      "r"(0x00C00000u)
      : "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12", "s13", "s14", "s15",
        "memory");
}

osThreadAttr_t taskAttributes(const char *name, osPriority_t priority) {
  osThreadAttr_t attr = {};
  attr.name = name;
  attr.stack_size = STACK_BYTES;
  attr.priority = priority;
  return attr;
}

void createTask(osThreadFunc_t entry, uint32_t task, const char *name, osPriority_t priority) {
  const osThreadAttr_t attr = taskAttributes(name, priority);
  if (osThreadNew(entry, reinterpret_cast<void *>(static_cast<uintptr_t>(task)), &attr) == nullptr) {
    Error_Handler();
  }
}

}  // namespace

extern "C" {

// The test interrupt: wakes the high task, so that the switch happens on
// the way out. When asked, it first scribbles over s0-s15 and FPSCR, which
// the hardware must then save for the interrupted task on this first use.
void TIM7_IRQHandler(void) {
  if (interruptUsesFpu) {
    scribbleCallerSavedFpu();
  }
  const uint32_t token = 1;
  if (osMessageQueuePut(wakeQueue, &token, 0, 0) != osOK) {
    recordFailure(lastRunner, CHECK_PREEMPT, REG_NO_EVENT, osOK, 1);
  }
}

int __wrap_main(void) {
  HAL_Init();
  SystemClock_Config();
  fpuContextReport.state = REPORT_RUNNING;
  fpuContextReport.roundsPlanned = WORKERS * ROUNDS;

  osKernelInitialize();
  wakeQueue = osMessageQueueNew(4, sizeof(uint32_t), nullptr);
  if (wakeQueue == nullptr) {
    Error_Handler();
  }
  static const char *const fpuNames[FPU_WORKERS] = {"fpu0", "fpu1", "fpu2"};
  for (uint32_t task = 0; task < FPU_WORKERS; task++) {
    createTask(fpuWorker, task, fpuNames[task], osPriorityNormal);
  }
  createTask(integerWorker, FPU_WORKERS, "int", osPriorityNormal);
  createTask(highTask, HIGH_TASK, "high", osPriorityHigh);

  HAL_NVIC_SetPriority(static_cast<IRQn_Type>(TEST_IRQ), TEST_IRQ_PRIORITY, 0);
  HAL_NVIC_EnableIRQ(static_cast<IRQn_Type>(TEST_IRQ));
  osKernelStart();
  for (;;) {
  }
}

}  // extern "C"
