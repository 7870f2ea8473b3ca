// The kernel's port to the simulated board: tasks are host threads that
// pass one baton, critical sections mask the board's interrupts, the tick
// comes from the simulated clock.
#include <stdio.h>

#include "boardInternal.h"

namespace {

HostContext *contextOf(KernelTask *task) { return static_cast<HostContext *>(task->portContext); }

void switchTo(KernelTask *next) {
  if (next == hostSelf()->task) {
    return;
  }
  hostPassBaton(contextOf(next));
}

}  // namespace

bool portTaskCreated(KernelTask *task) {
  task->portContext = hostNewContext(task, nullptr);
  return true;
}

void portStartScheduler(void) {
  for (;;) {
    hostPassBaton(contextOf(kernelCurrentTask()));
    // The start-up context never gets the baton back while the board runs.
    hostHalt("simulated board: start-up code resumed after the kernel started");
  }
}

void portYield(void) {
  hostChargeUs(HOST_YIELD_US);
  hostCriticalEnter();
  KernelTask *next = kernelSelectNext();
  hostCriticalExit();
  switchTo(next);
}

void portIdleWait(void) { hostIdleUntilReady(); }

void portKernelCall(void) {
  if (hostInInterrupt()) {
    return;
  }
  hostChargeUs(HOST_KERNEL_CALL_US);
  hostServiceInterrupts();
  hostCheckPowerOff();
  hostCheckRun();
}

bool portInInterrupt(void) { return hostInInterrupt(); }

void portAssertHalt(const char *file, int line) {
  char text[256];
  snprintf(text, sizeof text, "kernel assertion failed at %s:%d", file, line);
  hostHalt(text);
}

void hostSwitchAfterInterrupt(void) {
  HostContext *me = hostSelf();
  if (!kernelSchedulerRunning() || me->task == nullptr) {
    return;
  }
  hostCriticalEnter();
  KernelTask *next = kernelSelectNext();
  hostCriticalExit();
  switchTo(next);
}

// ---- Port services of portable.h -------------------------------------------

void vPortEnterCritical(void) { hostCriticalEnter(); }

void vPortExitCritical(void) { hostCriticalExit(); }

void vPortYieldFromISR(BaseType_t switchRequired) {
  if (switchRequired != pdFALSE) {
    hostRequestSwitch();
  }
}

void xPortSysTickHandler(void) {
  hostCriticalEnter();
  kernelTick();  // never switches: the kernel does not preempt
  hostCriticalExit();
}
