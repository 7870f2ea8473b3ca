// Message queues: a ring of fixed-size items copied in and out by value,
// and the tasks waiting to receive, most urgent first. A send never waits.
#include <string.h>

#include "kernelPort.h"

struct KernelQueue {
  uint8_t *items;
  uint32_t length;
  uint32_t itemSize;
  uint32_t count;
  uint32_t head;  // index of the oldest item
  KernelListNode receivers;
};

static_assert(sizeof(KernelQueue) <= KERNEL_QUEUE_CONTROL_BYTES,
              "a queue control block must fit the board's block");

namespace {

void initQueue(KernelQueue *q, uint8_t *items, uint32_t length, uint32_t itemSize) {
  memset(q, 0, sizeof *q);
  q->items = items;
  q->length = length;
  q->itemSize = itemSize;
  kernelListInit(&q->receivers);
}

// Under a critical section. Returns the receiver it woke, if any.
KernelTask *putItem(KernelQueue *q, const void *item, bool *stored) {
  *stored = false;
  if (q->count == q->length) {
    return nullptr;
  }
  uint32_t tail = (q->head + q->count) % q->length;
  memcpy(q->items + (size_t)tail * q->itemSize, item, q->itemSize);
  q->count++;
  *stored = true;
  if (kernelListEmpty(&q->receivers)) {
    return nullptr;
  }
  KernelTask *woken = q->receivers.next->owner;
  kernelReadyTask(woken);
  return woken;
}

// Under a critical section.
bool takeItem(KernelQueue *q, void *buffer) {
  if (q->count == 0) {
    return false;
  }
  memcpy(buffer, q->items + (size_t)q->head * q->itemSize, q->itemSize);
  q->head = (q->head + 1) % q->length;
  q->count--;
  return true;
}

}  // namespace

QueueHandle_t kernelCreateQueueStatic(void *control, uint8_t *items, UBaseType_t length, UBaseType_t itemSize) {
  if (control == nullptr || items == nullptr || length == 0 || itemSize == 0) {
    return nullptr;
  }
  KernelQueue *q = static_cast<KernelQueue *>(control);
  initQueue(q, items, (uint32_t)length, (uint32_t)itemSize);
  return q;
}

// One heap block of the board's control block plus length items at the
// board's item size. The items live in that block behind the control block
// when they fit; otherwise (an item larger here than on the board) the port
// stores them elsewhere and the block only stands for their board storage.
QueueHandle_t kernelCreateQueue(UBaseType_t length, UBaseType_t itemSize, const char *name) {
  portKernelCall();
  configASSERT(!portInInterrupt());
  if (length == 0 || itemSize == 0 || itemSize > 0xFFFFu || length > 0xFFFFu) {
    return nullptr;
  }
  uint32_t boardItemSize = portBoardItemSize(name, (uint32_t)itemSize);
  size_t blockBytes = KERNEL_QUEUE_CONTROL_BYTES + (size_t)length * boardItemSize;
  uint8_t *block = static_cast<uint8_t *>(pvPortMalloc(blockBytes));
  if (block == nullptr) {
    return nullptr;
  }
  uint8_t *items = block + KERNEL_QUEUE_CONTROL_BYTES;
  if (itemSize > boardItemSize) {
    items = static_cast<uint8_t *>(portItemStorage((size_t)length * itemSize));
    if (items == nullptr) {
      vPortFree(block);
      return nullptr;
    }
  }
  return kernelCreateQueueStatic(block, items, length, itemSize);
}

QueueHandle_t xQueueCreate(UBaseType_t length, UBaseType_t itemSize) {
  return kernelCreateQueue(length, itemSize, nullptr);
}

BaseType_t xQueueSend(QueueHandle_t queue, const void *item, TickType_t wait) {
  (void)wait;  // a send never waits
  portKernelCall();
  configASSERT(queue != nullptr && item != nullptr);
  if (portInInterrupt()) {
    return xQueueSendFromISR(queue, item, nullptr);
  }
  bool stored;
  vPortEnterCritical();
  // Without preemption a woken receiver waits for the sender to block or
  // yield, however urgent it is.
  (void)putItem(queue, item, &stored);
  vPortExitCritical();
  return stored ? pdPASS : errQUEUE_FULL;
}

BaseType_t xQueueSendFromISR(QueueHandle_t queue, const void *item, BaseType_t *higherPriorityTaskWoken) {
  configASSERT(queue != nullptr && item != nullptr);
  bool stored;
  vPortEnterCritical();
  KernelTask *woken = putItem(queue, item, &stored);
  if (woken != nullptr && higherPriorityTaskWoken != nullptr && kernelWokenIsMoreUrgent(woken)) {
    *higherPriorityTaskWoken = pdTRUE;
  }
  vPortExitCritical();
  return stored ? pdPASS : errQUEUE_FULL;
}

BaseType_t xQueueReceive(QueueHandle_t queue, void *buffer, TickType_t wait) {
  portKernelCall();
  configASSERT(queue != nullptr && buffer != nullptr);
  if (portInInterrupt()) {
    configASSERT(wait == 0);
    return xQueueReceiveFromISR(queue, buffer, nullptr);
  }
  vPortEnterCritical();
  if (takeItem(queue, buffer)) {
    vPortExitCritical();
    return pdPASS;
  }
  if (wait == 0) {
    vPortExitCritical();
    return errQUEUE_EMPTY;
  }
  configASSERT(kernelSchedulerRunning());
  bool timed = wait != portMAX_DELAY;
  uint64_t deadline = kernelTickCount() + wait;
  for (;;) {
    kernelBlockCurrent(&queue->receivers, deadline, timed);
    vPortExitCritical();
    portYield();
    vPortEnterCritical();
    // Woken by a send or by the time-out; another receiver may have taken
    // the item meanwhile, then wait for the rest of the time.
    KernelTask *self = kernelCurrentTask();
    kernelListRemove(&self->eventNode);
    if (takeItem(queue, buffer)) {
      vPortExitCritical();
      return pdPASS;
    }
    if (timed && kernelTickCount() >= deadline) {
      vPortExitCritical();
      return errQUEUE_EMPTY;
    }
  }
}

BaseType_t xQueueReceiveFromISR(QueueHandle_t queue, void *buffer, BaseType_t *higherPriorityTaskWoken) {
  (void)higherPriorityTaskWoken;  // no sender ever waits, so none is woken
  configASSERT(queue != nullptr && buffer != nullptr);
  vPortEnterCritical();
  bool taken = takeItem(queue, buffer);
  vPortExitCritical();
  return taken ? pdPASS : errQUEUE_EMPTY;
}

UBaseType_t uxQueueMessagesWaiting(QueueHandle_t queue) {
  portKernelCall();
  configASSERT(queue != nullptr);
  return queue->count;
}

UBaseType_t uxQueueMessagesWaitingFromISR(QueueHandle_t queue) {
  configASSERT(queue != nullptr);
  return queue->count;
}
