// The CMSIS-RTOS2 calls over the kernel's own task and queue calls. Calls
// made from an interrupt take the kernel's interrupt forms.
#include "cmsis_os2.h"

#include "kernelPort.h"

namespace {

// Moves forward only from inactive to ready in osKernelInitialize and then to running in
// osKernelStart; either call made out of that order gets osError. The thread and queue calls below
// do not consult it, so objects can be created before the kernel starts.
osKernelState_t kernelState = osKernelInactive;

// The accepted value is handed to the kernel unchanged as its task priority, so it must also stay
// below configMAX_PRIORITIES.
bool validPriority(osPriority_t priority) {
  return priority >= osPriorityIdle && priority < osPriorityISR && (int)priority < configMAX_PRIORITIES;
}

}  // namespace

// The simulated board's reset starts the interface over with the kernel.
void kernelCmsisReset(void) { kernelState = osKernelInactive; }

osStatus_t osKernelInitialize(void) {
  if (portInInterrupt()) {
    return osErrorISR;
  }
  if (kernelState != osKernelInactive) {
    return osError;
  }
  kernelState = osKernelReady;
  return osOK;
}

osStatus_t osKernelStart(void) {
  if (portInInterrupt()) {
    return osErrorISR;
  }
  if (kernelState != osKernelReady) {
    return osError;
  }
  // Set before the scheduler starts because that call does not return; set afterwards, tasks would
  // still read osKernelReady.
  kernelState = osKernelRunning;
  vTaskStartScheduler();
  return osError;  // not reached: the scheduler does not return
}

osKernelState_t osKernelGetState(void) { return kernelState; }

uint32_t osKernelGetTickCount(void) {
  return portInInterrupt() ? xTaskGetTickCountFromISR() : xTaskGetTickCount();
}

osThreadId_t osThreadNew(osThreadFunc_t func, void *argument, const osThreadAttr_t *attr) {
  // pvPortMalloc asserts that it is not in an interrupt, so refusing here gives the caller a null
  // id instead of a halt.
  if (func == nullptr || portInInterrupt()) {
    return nullptr;
  }
  const char *name = nullptr;
  uint32_t stackBytes = configMINIMAL_STACK_SIZE * sizeof(StackType_t);
  osPriority_t priority = osPriorityNormal;
  if (attr != nullptr) {
    name = attr->name;
    if (attr->stack_size != 0) {
      stackBytes = attr->stack_size;
    }
    if (attr->priority != osPriorityNone) {
      priority = attr->priority;
    }
  }
  if (!validPriority(priority)) {
    return nullptr;
  }
  // Attributes give the stack in bytes, the kernel counts words, and a partial word is dropped:
  // with 4-byte words, 1026 bytes become 256 words.
  uint32_t depth = stackBytes / sizeof(StackType_t);
  // Either pointer alone selects the caller's memory, and the check below then demands both. A
  // zero stack_size is refused there because stackBytes would still hold the default, which says
  // nothing about the caller's block.
  if (attr != nullptr && (attr->cb_mem != nullptr || attr->stack_mem != nullptr)) {
    // Caller's memory: both blocks, each large enough.
    if (attr->cb_mem == nullptr || attr->stack_mem == nullptr || attr->cb_size < sizeof(KernelTask) ||
        attr->stack_size == 0) {
      return nullptr;
    }
    // The control block lives in cb_mem and its address is the thread id, so the memory must
    // outlast the thread.
    KernelTask *task = static_cast<KernelTask *>(attr->cb_mem);
    if (kernelCreateTaskStatic(task, static_cast<StackType_t *>(attr->stack_mem), depth, func, name, argument,
                               (UBaseType_t)priority) != pdPASS) {
      return nullptr;
    }
    return task;
  }
  TaskHandle_t task = nullptr;
  if (xTaskCreate(func, name, depth, argument, (UBaseType_t)priority, &task) != pdPASS) {
    return nullptr;
  }
  return task;
}

osThreadId_t osThreadGetId(void) { return xTaskGetCurrentTaskHandle(); }

osStatus_t osThreadYield(void) {
  if (portInInterrupt()) {
    return osErrorISR;
  }
  taskYIELD();
  return osOK;
}

osStatus_t osDelay(uint32_t ticks) {
  if (portInInterrupt()) {
    return osErrorISR;
  }
  // A zero delay returns at once; vTaskDelay(0) would yield.
  if (ticks != 0) {
    vTaskDelay(ticks);
  }
  return osOK;
}

osMessageQueueId_t osMessageQueueNew(uint32_t msg_count, uint32_t msg_size, const osMessageQueueAttr_t *attr) {
  if (msg_count == 0 || msg_size == 0 || portInInterrupt()) {
    return nullptr;
  }
  // The product is formed in 64 bits: 65536 messages of 65536 bytes would wrap to 0 in 32 bits and
  // pass for any mq_size.
  if (attr != nullptr && (attr->cb_mem != nullptr || attr->mq_mem != nullptr)) {
    if (attr->cb_mem == nullptr || attr->mq_mem == nullptr || attr->cb_size < KERNEL_QUEUE_CONTROL_BYTES ||
        (uint64_t)attr->mq_size < (uint64_t)msg_count * msg_size) {
      return nullptr;
    }
    return kernelCreateQueueStatic(attr->cb_mem, static_cast<uint8_t *>(attr->mq_mem), msg_count, msg_size);
  }
  // The name matters beyond labelling: portBoardItemSize uses it to find the item size charged to
  // the heap.
  return kernelCreateQueue(msg_count, msg_size, attr != nullptr ? attr->name : nullptr);
}

osStatus_t osMessageQueuePut(osMessageQueueId_t mq_id, const void *msg_ptr, uint8_t msg_prio, uint32_t timeout) {
  (void)msg_prio;  // one priority: oldest first
  QueueHandle_t queue = static_cast<QueueHandle_t>(mq_id);
  if (queue == nullptr || msg_ptr == nullptr) {
    return osErrorParameter;
  }
  if (!portInInterrupt()) {
    // A put never waits: a full queue fails at once whatever the time-out.
    return xQueueSend(queue, msg_ptr, 0) == pdPASS ? osOK : osErrorResource;
  }
  // An interrupt cannot block, so a non-zero time-out is an error here, while a task's time-out is
  // ignored.
  if (timeout != 0) {
    return osErrorParameter;
  }
  BaseType_t woken = pdFALSE;
  if (xQueueSendFromISR(queue, msg_ptr, &woken) != pdPASS) {
    return osErrorResource;
  }
  // Requests the switch only after the message is queued, and only if the send reported a more
  // urgent task woken.
  portYIELD_FROM_ISR(woken);
  return osOK;
}

osStatus_t osMessageQueueGet(osMessageQueueId_t mq_id, void *msg_ptr, uint8_t *msg_prio, uint32_t timeout) {
  QueueHandle_t queue = static_cast<QueueHandle_t>(mq_id);
  if (queue == nullptr || msg_ptr == nullptr) {
    return osErrorParameter;
  }
  // Put discards the priority, so 0 is reported, even when no message is received.
  if (msg_prio != nullptr) {
    *msg_prio = 0;
  }
  if (portInInterrupt()) {
    if (timeout != 0) {
      return osErrorParameter;
    }
    // No woken flag is needed: puts never wait, so taking a message frees no blocked sender.
    return xQueueReceiveFromISR(queue, msg_ptr, nullptr) == pdPASS ? osOK : osErrorResource;
  }
  TickType_t wait = timeout == osWaitForever ? portMAX_DELAY : (TickType_t)timeout;
  if (xQueueReceive(queue, msg_ptr, wait) == pdPASS) {
    return osOK;
  }
  // Separates a queue found empty without waiting from a wait that ran out.
  return timeout == 0 ? osErrorResource : osErrorTimeout;
}

uint32_t osMessageQueueGetCount(osMessageQueueId_t mq_id) {
  QueueHandle_t queue = static_cast<QueueHandle_t>(mq_id);
  // A null id also counts as 0, so the result does not tell it from an empty queue.
  if (queue == nullptr) {
    return 0;
  }
  return portInInterrupt() ? uxQueueMessagesWaitingFromISR(queue) : uxQueueMessagesWaiting(queue);
}
