// Tasks and scheduling of the cooperative kernel: one ready list per
// priority (first in, first out), a delayed list ordered by wake tick, the
// idle and timer tasks in static memory.
#include <string.h>

#include "kernelPort.h"

// Moves tasks between lists and picks which one runs. A new task is linked into the ready list of
// its priority; from there its stateNode sits in a ready list or the delayed list, or in neither
// during an untimed wait, while its eventNode can sit in a queue's receiver list. Blocking or
// yielding relinks the running task, then portYield asks for the switch in which the port calls
// kernelSelectNext. Tasks and the tick interrupt share these lists, so running code relinks nodes
// inside critical sections.
static_assert(sizeof(KernelTask) <= KERNEL_TASK_CONTROL_BYTES, "a task control block must fit the board's block");

namespace {

// Indexed by priority; each element is the sentinel of a circular list. The running task stays
// linked in its list while it runs.
KernelListNode readyLists[configMAX_PRIORITIES];
KernelListNode delayedList;  // ascending wake tick; equal ticks in arrival order
KernelTask *currentTask;
// Counted in 64 bits so that wake ticks can be compared directly, without wrap-around handling;
// the public calls return it cast to TickType_t.
uint64_t tickCount;
bool schedulerRunning;
bool listsReady;
size_t heapFreeAtStart;
bool heapFreeRecorded;

// Idle and timer tasks: their control blocks and stacks are static, not
// charged to the heap, as the board's kernel keeps them.
KernelTask idleTask;
StackType_t idleStack[configMINIMAL_STACK_SIZE];
KernelTask timerTask;
StackType_t timerStack[configTIMER_TASK_STACK_DEPTH];

// The timer task's command queue (static too). No timer is ever created,
// so the timer task stays blocked on it.
constexpr uint32_t timerCommandBytes = 16;
alignas(8) uint8_t timerQueueControl[KERNEL_QUEUE_CONTROL_BYTES];
alignas(8) uint8_t timerQueueItems[configTIMER_QUEUE_LENGTH * timerCommandBytes];
QueueHandle_t timerQueue;

// A zeroed sentinel has a null next and does not count as empty, so this must run before the first
// list access. The flag keeps later task creations from emptying lists already in use.
void prepareLists(void) {
  if (listsReady) {
    return;
  }
  for (KernelListNode &list : readyLists) {
    kernelListInit(&list);
  }
  kernelListInit(&delayedList);
  listsReady = true;
}

// Yields on every round because the tick requests no switch: a task readied by an interrupt gets
// the core when this loop gives it up.
void idleTaskEntry(void *) {
  for (;;) {
    if (!kernelOtherTaskReady()) {
      portIdleWait();
    }
    vTaskYield();
  }
}

void timerTaskEntry(void *) {
  uint8_t command[timerCommandBytes];
  for (;;) {
    (void)xQueueReceive(timerQueue, command, portMAX_DELAY);
  }
}

void copyName(char *to, const char *name) {
  memset(to, 0, configMAX_TASK_NAME_LEN);
  if (name == nullptr) {
    return;
  }
  // The bound leaves the last byte at the zero written above, so a longer name is cut and still
  // terminated; with a limit of 8, seven characters are kept.
  for (size_t i = 0; i + 1 < configMAX_TASK_NAME_LEN && name[i] != '\0'; i++) {
    to[i] = name[i];
  }
}

// Blocked tasks wait in wake-tick order; an equal tick goes behind.
void insertDelayed(KernelTask *task) {
  KernelListNode *at = delayedList.next;
  // The sentinel test comes first because a sentinel has no owner to read. With wake ticks 10, 20,
  // 20, 30 waiting, a new 20 stops at 30 and is linked before it.
  while (at != &delayedList && at->owner->wakeTick <= task->wakeTick) {
    at = at->next;
  }
  kernelListInsertBefore(at, &task->stateNode);
}

}  // namespace

// ---- Lists ----------------------------------------------------------------

void kernelListInit(KernelListNode *list) {
  list->prev = list;
  list->next = list;
  list->owner = nullptr;
}

bool kernelListEmpty(const KernelListNode *list) { return list->next == list; }

// Linked nodes form a circle, so their next is never null; kernelListRemove and the clearing of a
// new control block set it to null.
bool kernelNodeLinked(const KernelListNode *node) { return node->next != nullptr; }

void kernelListInsertBefore(KernelListNode *at, KernelListNode *node) {
  node->next = at;
  node->prev = at->prev;
  at->prev->next = node;
  at->prev = node;
}

void kernelListAppend(KernelListNode *list, KernelListNode *node) { kernelListInsertBefore(list, node); }

// Removing an unlinked node does nothing, which lets callers unlink a task without knowing which
// lists it is on.
void kernelListRemove(KernelListNode *node) {
  if (!kernelNodeLinked(node)) {
    return;
  }
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = nullptr;
  node->prev = nullptr;
}

// ---- Core services --------------------------------------------------------

KernelTask *kernelCurrentTask(void) { return currentTask; }

bool kernelSchedulerRunning(void) { return schedulerRunning; }

uint64_t kernelTickCount(void) { return tickCount; }

// The chosen task is not unlinked, so it is chosen again at the next switch unless it has yielded
// or blocked, or a more urgent task has become ready.
KernelTask *kernelSelectNext(void) {
  for (int prio = configMAX_PRIORITIES - 1; prio >= 0; prio--) {
    if (!kernelListEmpty(&readyLists[prio])) {
      currentTask = readyLists[prio].next->owner;
      return currentTask;
    }
  }
  // The idle task is always ready once the scheduler runs.
  configASSERT(0);
  return nullptr;
}

bool kernelOtherTaskReady(void) {
  for (int prio = configMAX_PRIORITIES - 1; prio > 0; prio--) {
    if (!kernelListEmpty(&readyLists[prio])) {
      return true;
    }
  }
  // The idle task itself is in this list, so one node means nobody else is ready. Only with two or
  // more nodes do next and prev differ.
  const KernelListNode *idleList = &readyLists[0];
  return !kernelListEmpty(idleList) && idleList->next != idleList->prev;
}

bool kernelNextWakeTick(uint64_t *tick) {
  if (kernelListEmpty(&delayedList)) {
    return false;
  }
  *tick = delayedList.next->owner->wakeTick;
  return true;
}

// Unlinking both nodes covers either way of waking: a send takes a timed receiver off the delayed
// list, and a time-out takes it off the queue's receivers.
void kernelReadyTask(KernelTask *task) {
  kernelListRemove(&task->stateNode);
  kernelListRemove(&task->eventNode);
  task->state = KERNEL_TASK_READY;
  kernelListAppend(&readyLists[task->priority], &task->stateNode);
}

// Call inside a critical section, then leave it and call portYield; until that switch the blocked
// task is still the one executing. Without a wait list the block must be timed, or no list would
// hold the task.
void kernelBlockCurrent(KernelListNode *waitList, uint64_t wakeTick, bool timed) {
  KernelTask *task = currentTask;
  kernelListRemove(&task->stateNode);
  task->state = KERNEL_TASK_BLOCKED;
  if (waitList != nullptr) {
    // Receivers queue by priority; equals in arrival order.
    KernelListNode *at = waitList->next;
    // With receivers of priority 5, 3, 3, 1, a new 3 passes both equals and goes before the 1.
    while (at != waitList && at->owner->priority >= task->priority) {
      at = at->next;
    }
    kernelListInsertBefore(at, &task->eventNode);
  }
  if (timed) {
    task->wakeTick = wakeTick;
    insertDelayed(task);
  }
}

// Equal priority does not count as more urgent, and before the first task is chosen nothing does.
bool kernelWokenIsMoreUrgent(const KernelTask *woken) {
  return currentTask != nullptr && woken->priority > currentTask->priority;
}

void kernelTick(void) {
  tickCount++;
  // The list is in wake order, so the first later tick ends the scan. When the count reaches 100
  // with 100, 100, 105 waiting, two tasks become ready and the third stays.
  while (!kernelListEmpty(&delayedList)) {
    KernelTask *task = delayedList.next->owner;
    if (task->wakeTick > tickCount) {
      break;
    }
    kernelReadyTask(task);
  }
}

void kernelRunTask(KernelTask *task) {
  task->entry(task->parameters);
  // A task must never return from its entry.
  configASSERT(0);
  for (;;) {
  }
}

// Before the scheduler starts this is the current free heap; afterwards it stays at the value
// recorded at the start.
size_t kernelHeapFreeAtStart(void) { return heapFreeRecorded ? heapFreeAtStart : xPortGetFreeHeapSize(); }

// Old tasks are dropped without being unlinked, so handles from before the reset must not be used
// again.
void kernelReset(void) {
  listsReady = false;
  prepareLists();
  currentTask = nullptr;
  tickCount = 0;
  schedulerRunning = false;
  heapFreeRecorded = false;
  heapFreeAtStart = 0;
  timerQueue = nullptr;
  memset(&idleTask, 0, sizeof idleTask);
  memset(&timerTask, 0, sizeof timerTask);
  kernelHeapReset();
  kernelCmsisReset();
}

BaseType_t kernelCreateTaskStatic(KernelTask *task, StackType_t *stack, uint32_t stackDepth, TaskFunction_t code,
                                  const char *name, void *parameters, UBaseType_t priority) {
  configASSERT(priority < configMAX_PRIORITIES);
  prepareLists();
  // Clearing also wipes the list links, so the block must not belong to a task that is still on a
  // list.
  memset(task, 0, sizeof *task);
  task->stateNode.owner = task;
  task->eventNode.owner = task;
  task->priority = priority;
  task->entry = code;
  task->parameters = parameters;
  task->stack = stack;
  task->stackDepth = stackDepth;
  copyName(task->name, name);
  // The port builds the first context before the task becomes ready, since a switch may load it
  // from then on. On failure the task is on no list, so the caller can free its memory.
  if (!portTaskCreated(task)) {
    return pdFAIL;
  }
  vPortEnterCritical();
  kernelReadyTask(task);
  vPortExitCritical();
  return pdPASS;
}

// ---- Task calls -----------------------------------------------------------

BaseType_t xTaskCreate(TaskFunction_t code, const char *name, uint32_t stackDepth, void *parameters,
                       UBaseType_t priority, TaskHandle_t *created) {
  portKernelCall();
  configASSERT(!portInInterrupt());
  if (code == nullptr || priority >= configMAX_PRIORITIES) {
    return pdFAIL;
  }
  // The board's kernel takes the stack first, then the control block.
  void *stack = pvPortMalloc((size_t)stackDepth * sizeof(StackType_t));
  if (stack == nullptr) {
    return pdFAIL;
  }
  void *control = pvPortMalloc(KERNEL_TASK_CONTROL_BYTES);
  if (control == nullptr) {
    vPortFree(stack);
    return pdFAIL;
  }
  KernelTask *task = static_cast<KernelTask *>(control);
  if (kernelCreateTaskStatic(task, static_cast<StackType_t *>(stack), stackDepth, code, name, parameters,
                             priority) != pdPASS) {
    vPortFree(control);
    vPortFree(stack);
    return pdFAIL;
  }
  if (created != nullptr) {
    *created = task;
  }
  return pdPASS;
}

void vTaskStartScheduler(void) {
  portKernelCall();
  configASSERT(!schedulerRunning && !portInInterrupt());
  heapFreeAtStart = xPortGetFreeHeapSize();
  heapFreeRecorded = true;
  // The queue must exist before the timer task first runs, because that task receives from it at
  // once.
  timerQueue = kernelCreateQueueStatic(timerQueueControl, timerQueueItems, configTIMER_QUEUE_LENGTH,
                                       timerCommandBytes);
  BaseType_t idleMade = kernelCreateTaskStatic(&idleTask, idleStack, configMINIMAL_STACK_SIZE, idleTaskEntry,
                                               "IDLE", nullptr, 0);
  BaseType_t timerMade = kernelCreateTaskStatic(&timerTask, timerStack, configTIMER_TASK_STACK_DEPTH,
                                                timerTaskEntry, "Tmr Svc", nullptr, configTIMER_TASK_PRIORITY);
  configASSERT(timerQueue != nullptr && idleMade == pdPASS && timerMade == pdPASS);
  vPortEnterCritical();
  schedulerRunning = true;
  // The result stays in currentTask, where the port finds the first context to load.
  kernelSelectNext();
  vPortExitCritical();
  portStartScheduler();
}

BaseType_t xTaskGetSchedulerState(void) {
  return schedulerRunning ? taskSCHEDULER_RUNNING : taskSCHEDULER_NOT_STARTED;
}

TaskHandle_t xTaskGetCurrentTaskHandle(void) { return schedulerRunning ? currentTask : nullptr; }

void vTaskYield(void) {
  portKernelCall();
  if (!schedulerRunning || portInInterrupt()) {
    return;
  }
  vPortEnterCritical();
  KernelTask *task = currentTask;
  // Moves the caller behind its equals: A, B, C becomes B, C, A and B runs next. Less urgent tasks
  // gain nothing, and a task alone at its priority is simply chosen again.
  kernelListRemove(&task->stateNode);
  kernelListAppend(&readyLists[task->priority], &task->stateNode);
  vPortExitCritical();
  portYield();
}

void vTaskDelay(TickType_t ticks) {
  if (ticks == 0) {
    vTaskYield();
    return;
  }
  portKernelCall();
  configASSERT(schedulerRunning && !portInInterrupt());
  vPortEnterCritical();
  // A delay of 5 at count 100 ends when the count reaches 105. The current tick period is already
  // partly over, so the task becomes ready after between four and five periods.
  kernelBlockCurrent(nullptr, tickCount + ticks, true);
  vPortExitCritical();
  portYield();
}

TickType_t xTaskGetTickCount(void) {
  portKernelCall();
  return (TickType_t)tickCount;
}

TickType_t xTaskGetTickCountFromISR(void) { return (TickType_t)tickCount; }

void vAssertCalled(const char *file, int line) { portAssertHalt(file, line); }
