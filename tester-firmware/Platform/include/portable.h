// Services of the kernel's port seen by application code: the kernel heap,
// the tick hand-off, critical sections and the end-of-interrupt switch.
// Include FreeRTOS.h rather than this header.
#pragma once

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

// Kernel heap: one arena of configTOTAL_HEAP_SIZE bytes, first fit, free
// neighbours merged, an 8-byte header per block, block sizes rounded up to
// 8, 8 bytes kept as end marker. Tasks only (never from an interrupt).
// pvPortMalloc returns NULL when no free block is large enough (or size 0).
void *pvPortMalloc(size_t size);
void vPortFree(void *ptr);  // NULL is ignored
size_t xPortGetFreeHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);

// The kernel's tick, called from SysTick_Handler once the scheduler has
// started. Wakes timed-out tasks; never switches tasks (no preemption).
void xPortSysTickHandler(void);

// Critical sections mask the interrupts that may call the kernel; they nest.
void vPortEnterCritical(void);
void vPortExitCritical(void);
#define portENTER_CRITICAL() vPortEnterCritical()
#define portEXIT_CRITICAL() vPortExitCritical()

// From an interrupt: when switchRequired is non-zero (an interrupt-form call
// woke a task more urgent than the interrupted one), that task runs as soon
// as the interrupt ends.
void vPortYieldFromISR(BaseType_t switchRequired);
#define portYIELD_FROM_ISR(x) vPortYieldFromISR(x)
#define portEND_SWITCHING_ISR(x) vPortYieldFromISR(x)

#ifdef __cplusplus
}
#endif
