// The simulated board's part of halPort.h that is not inline, and the
// system file's core clock figure (on the chip: system_stm32l4xx.cpp).
#include "halPort.h"

#include "boardInternal.h"
#include "system_stm32l4xx.h"

extern "C" {

// Power-on value; hostModelsReset puts it back.
uint32_t SystemCoreClock = MSI_VALUE;

void halPortWait(void) { hostWaitNextEvent(); }

void hostCpuDisableIrq(void) {
  hostDisableInterrupts();
  hostHalt("interrupts masked for good (Error_Handler or a fault handler): board halted");
}

}  // extern "C"
