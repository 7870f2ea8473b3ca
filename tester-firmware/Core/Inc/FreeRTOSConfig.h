// Kernel settings of the tester firmware. The kernel (Platform/kernel) and
// its ports read these; the firmware relies on the cooperative scheduling
// and on the heap size (the start-up objects leave 696 bytes free).
#pragma once

#include <stdint.h>

#include "system_stm32l4xx.h"

// Scheduling: cooperative. A task runs until it blocks or yields; a tick
// never switches tasks. An interrupt that wakes a more urgent task switches
// to it when the interrupt ends.
#define configUSE_PREEMPTION 0
#define configUSE_TIME_SLICING 0
#define configUSE_PORT_OPTIMISED_TASK_SELECTION 0
#define configIDLE_SHOULD_YIELD 1
#define configCPU_CLOCK_HZ (SystemCoreClock)
#define configTICK_RATE_HZ ((TickType_t)1000)  // a tick is one millisecond
#define configMAX_PRIORITIES 56
#define configMINIMAL_STACK_SIZE ((uint16_t)128)  // words, the idle task's stack
#define configMAX_TASK_NAME_LEN 16
#define configUSE_16_BIT_TICKS 0

// Memory: kernel objects come from one heap unless memory is supplied;
// the idle and timer tasks live in static memory.
#define configSUPPORT_STATIC_ALLOCATION 1
#define configSUPPORT_DYNAMIC_ALLOCATION 1
#define configTOTAL_HEAP_SIZE ((size_t)10000)
#define configUSE_MALLOC_FAILED_HOOK 0
#define configUSE_NEWLIB_REENTRANT 1  // per-task C library state

// Hooks and features not used.
#define configUSE_IDLE_HOOK 0
#define configUSE_TICK_HOOK 0
#define configCHECK_FOR_STACK_OVERFLOW 0
#define configUSE_MUTEXES 0
#define configUSE_RECURSIVE_MUTEXES 0
#define configUSE_COUNTING_SEMAPHORES 0
#define configQUEUE_REGISTRY_SIZE 0
#define configUSE_CO_ROUTINES 0

// Software timers: the timer task exists (and blocks on its command queue,
// since the firmware creates no timer).
#define configUSE_TIMERS 1
#define configTIMER_TASK_PRIORITY 2
#define configTIMER_QUEUE_LENGTH 10
#define configTIMER_TASK_STACK_DEPTH 256  // words

// Interrupt priorities of the Cortex-M4 (4 priority bits, 0 most urgent).
// The kernel runs at the lowest priority and masks priorities 5 to 15 in
// its critical sections, so an interrupt of priority 5 or less urgent may
// call the kernel's interrupt forms.
#define configPRIO_BITS 4
#define configLIBRARY_LOWEST_INTERRUPT_PRIORITY 15
#define configLIBRARY_MAX_SYSCALL_INTERRUPT_PRIORITY 5
#define configKERNEL_INTERRUPT_PRIORITY (configLIBRARY_LOWEST_INTERRUPT_PRIORITY << (8 - configPRIO_BITS))
// The register value of priority 5 (the priority sits in the top 4 bits).
#define configMAX_SYSCALL_INTERRUPT_PRIORITY \
  (configLIBRARY_MAX_SYSCALL_INTERRUPT_PRIORITY << (8 - configPRIO_BITS))

// A failed assertion masks interrupts and halts the board.
#define configASSERT(x)                  \
  do {                                   \
    if ((x) == 0) {                      \
      vAssertCalled(__FILE__, __LINE__); \
    }                                    \
  } while (0)

// The kernel's exception handlers under the vector table's names.
#define vPortSVCHandler SVC_Handler
#define xPortPendSVHandler PendSV_Handler
