// Tasks of the cooperative kernel: creation, yield, delay, tick count and
// scheduler state. Include FreeRTOS.h first.
#pragma once

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KernelTask;
typedef struct KernelTask *TaskHandle_t;
typedef void (*TaskFunction_t)(void *);

#define taskSCHEDULER_SUSPENDED ((BaseType_t)0)
#define taskSCHEDULER_NOT_STARTED ((BaseType_t)1)
#define taskSCHEDULER_RUNNING ((BaseType_t)2)

// Control block and a stack of stackDepth words from the kernel heap.
// priority below configMAX_PRIORITIES. pdPASS, or pdFAIL when the heap is
// short (nothing is left allocated then).
BaseType_t xTaskCreate(TaskFunction_t code, const char *name, uint32_t stackDepth, void *parameters,
                       UBaseType_t priority, TaskHandle_t *created);
void vTaskStartScheduler(void);  // does not return
BaseType_t xTaskGetSchedulerState(void);
TaskHandle_t xTaskGetCurrentTaskHandle(void);

// The running task goes behind the ready tasks of its own priority; the
// most urgent ready task runs next (which may be the caller again).
void vTaskYield(void);
#define taskYIELD() vTaskYield()

void vTaskDelay(TickType_t ticks);  // blocks for that many ticks (0: yields)
TickType_t xTaskGetTickCount(void);
TickType_t xTaskGetTickCountFromISR(void);

#define taskENTER_CRITICAL() portENTER_CRITICAL()
#define taskEXIT_CRITICAL() portEXIT_CRITICAL()

#ifdef __cplusplus
}
#endif
