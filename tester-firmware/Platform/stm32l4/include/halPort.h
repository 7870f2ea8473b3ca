// The tester board's side of our peripheral-library layer (found through
// this folder's include path, as an RTOS port's portmacro.h is): register
// fields are the memory-mapped words themselves, a block's address is its
// pointer, and the intrinsics are the Cortex-M4's instructions.
#pragma once

#include <stdint.h>

typedef volatile uint32_t HalReg32;
typedef volatile uint8_t HalReg8;

#define HAL_PERIPHERAL(type, address) ((type *)(address))

#ifdef __cplusplus
extern "C" {
#endif
// Masks every maskable interrupt (the halt of Error_Handler and the fault
// handlers).
static inline void __disable_irq(void) { __asm volatile("cpsid i" ::: "memory"); }
// Data and instruction barriers: the accesses before them have taken effect.
static inline void __DSB(void) { __asm volatile("dsb" ::: "memory"); }
static inline void __ISB(void) { __asm volatile("isb" ::: "memory"); }

// The pause inside the library's polling loops: the core simply reads the
// register again.
static inline void halPortWait(void) {}

// The core takes every interrupt as it falls due: nothing to catch up on
// before a tick count is read.
static inline void halPortInterruptPoint(void) {}

// Whether the flash interface holds the wait states written to it: QEMU's
// board does not model that interface (its registers read 0), the chip does.
int halPortFlashLatencyReadsBack(void);
#ifdef __cplusplus
}
#endif
