// The kernel's base header: settings (FreeRTOSConfig.h), base types and the
// port's services (portable.h). Include it before task.h or queue.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "FreeRTOSConfig.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t TickType_t;
typedef long BaseType_t;
typedef unsigned long UBaseType_t;
typedef uint32_t StackType_t;  // the board's stack word; sizes are charged in these

#define portMAX_DELAY ((TickType_t)0xFFFFFFFFUL)
#define portTICK_PERIOD_MS ((TickType_t)1000 / configTICK_RATE_HZ)
#define portBYTE_ALIGNMENT 8

#define pdFALSE ((BaseType_t)0)
#define pdTRUE ((BaseType_t)1)
#define pdPASS (pdTRUE)
#define pdFAIL (pdFALSE)
#define errQUEUE_EMPTY ((BaseType_t)0)
#define errQUEUE_FULL ((BaseType_t)0)

// Reached by a failed configASSERT: masks interrupts and halts the board
// (on the simulated board: a message with file and line, exit status 2).
#if defined(__GNUC__)
__attribute__((noreturn))
#endif
void vAssertCalled(const char *file, int line);

#ifndef configASSERT
#error "FreeRTOSConfig.h must define configASSERT: a failed assertion halts the board"
#endif

#ifdef __cplusplus
}
#endif

#include "portable.h"
