// Message queues of the cooperative kernel: fixed depth, items copied by
// value, oldest first. A send never waits: it fails at once on a full
// queue. Include FreeRTOS.h first.
#pragma once

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KernelQueue;
typedef struct KernelQueue *QueueHandle_t;

// One heap block for the control block and the items; NULL when short.
QueueHandle_t xQueueCreate(UBaseType_t length, UBaseType_t itemSize);

// pdPASS, or errQUEUE_FULL. The wait argument is ignored (never waits). A
// send from a task never switches tasks, even when it wakes a more urgent
// receiver; the receiver runs when the sender blocks or yields.
BaseType_t xQueueSend(QueueHandle_t queue, const void *item, TickType_t wait);
#define xQueueSendToBack(q, item, wait) xQueueSend((q), (item), (wait))
// *higherPriorityTaskWoken (may be NULL) is set to pdTRUE when the send woke
// a task more urgent than the interrupted one; pass it to portYIELD_FROM_ISR.
BaseType_t xQueueSendFromISR(QueueHandle_t queue, const void *item, BaseType_t *higherPriorityTaskWoken);

// pdPASS with the oldest item, or errQUEUE_EMPTY after `wait` ticks
// (portMAX_DELAY: for ever).
BaseType_t xQueueReceive(QueueHandle_t queue, void *buffer, TickType_t wait);
BaseType_t xQueueReceiveFromISR(QueueHandle_t queue, void *buffer, BaseType_t *higherPriorityTaskWoken);

UBaseType_t uxQueueMessagesWaiting(QueueHandle_t queue);
UBaseType_t uxQueueMessagesWaitingFromISR(QueueHandle_t queue);

#ifdef __cplusplus
}
#endif
