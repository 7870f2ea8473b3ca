// Internals shared by the kernel's host port files (hostBoard.cpp,
// hostClock.cpp, hostKernelPort.cpp). Nothing outside the port includes it.
#pragma once

#include <pthread.h>

#include "hostBoard.h"
#include "kernelPort.h"

// One context of the simulated board: a task, the start-up code, or the
// test's controller. Only the holder of the baton runs.
struct HostContext {
  pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
  pthread_t thread{};
  bool hasThread = false;
  bool stop = false;            // the board is being torn down: leave
  KernelTask *task = nullptr;   // null: start-up code or controller
  void (*mainFn)(void) = nullptr;
};

// The context running on this thread.
HostContext *hostSelf(void);
// Hands the baton to `to` and waits until it comes back. A context whose
// board is torn down meanwhile ends its thread here instead.
void hostPassBaton(HostContext *to);
// A parked thread that runs the task (or mainFn) once it gets the baton.
HostContext *hostNewContext(KernelTask *task, void (*mainFn)(void));

bool hostTestMode(void);
// Pause points of a test run: stop it when its limit or condition is met.
void hostCheckRun(void);
bool hostRunActive(void);
uint64_t hostRunLimitUs(void);
// Powers off when simulated time has reached the power-off time.
void hostCheckPowerOff(void);
uint64_t hostPowerOffUs(void); // 0: never

// Clock and interrupt state.
void hostClockReset(void);
bool hostClockVirtual(void);
void hostChargeUs(uint64_t us); // virtual mode: time passes, nothing is delivered yet
void hostAdvanceTo(uint64_t targetUs);
void hostIdleUntilReady(void);
void hostCriticalEnter(void);
void hostCriticalExit(void);
void hostRequestSwitch(void);
// After interrupts: switch to a more urgent task that one of them woke.
void hostSwitchAfterInterrupt(void);
void hostItemStorageFree(void);
