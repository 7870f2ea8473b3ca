// The line between the portable kernel core and a port (the simulated
// board, the Cortex-M4). The core keeps the ready lists, time-outs, queues
// and the heap and uses no host or chip facility; a port supplies the
// context switch, critical sections (portable.h), the tick source, the idle
// wait and the halt.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "FreeRTOS.h"
#include "queue.h"
#include "task.h"

// Sizes of the board's kernel objects. Every task and queue is charged to
// the heap with these, whatever the structures take on the machine the
// kernel runs on, so the free heap is the board's.
#define KERNEL_TASK_CONTROL_BYTES 168u
#define KERNEL_QUEUE_CONTROL_BYTES 80u

// Intrusive list: a sentinel node and member nodes that name their task.
struct KernelListNode {
  KernelListNode *prev;
  KernelListNode *next;
  KernelTask *owner;
};

enum KernelTaskState : uint8_t {
  KERNEL_TASK_READY,  // in the ready list of its priority (maybe running)
  KERNEL_TASK_BLOCKED,
};

struct KernelTask {
  KernelListNode stateNode;  // ready list, or the delayed list when blocked
  KernelListNode eventNode;  // a queue's receivers while waiting on it
  uint64_t wakeTick;         // while in the delayed list
  UBaseType_t priority;
  TaskFunction_t entry;
  void *parameters;
  StackType_t *stack;
  uint32_t stackDepth;
  void *portContext;  // the port's record of this task
  KernelTaskState state;
  char name[configMAX_TASK_NAME_LEN];
};

// ---- Supplied by the port ------------------------------------------------

// A task was created: set up its context so that its first switch-in runs
// kernelRunTask(task). False when the port cannot (the task is not created).
bool portTaskCreated(KernelTask *task);

// Runs kernelCurrentTask(), chosen by the core. Never returns to the caller.
[[noreturn]] void portStartScheduler(void);

// From a task, outside critical sections: switch to kernelSelectNext()'s
// choice (made by the port at the moment of the switch). Returns when the
// caller runs again; at once when it is chosen again.
void portYield(void);

// The idle task's wait: returns when a task other than idle may be ready
// (an interrupt woke one, or the next wake tick passed). May return early.
void portIdleWait(void);

// Entry of every kernel call (never inside a critical section): lets the
// port deliver interrupts that became due.
void portKernelCall(void);

bool portInInterrupt(void);

[[noreturn]] void portAssertHalt(const char *file, int line);

// The board's size of an item of itemSize bytes here, of the queue named
// queueName (null: a queue without a name); the queue is charged with it.
// Identity on the board itself.
uint32_t portBoardItemSize(const char *queueName, uint32_t itemSize);

// Storage for queue items that do not fit the charged block (only when the
// board's item is smaller than the item here). NULL when out of memory.
void *portItemStorage(size_t bytes);

// ---- Supplied by the core for the ports ----------------------------------

// Under a critical section: the most urgent ready task (the head of its
// priority's list) becomes the current task; returns it.
KernelTask *kernelSelectNext(void);
KernelTask *kernelCurrentTask(void);

// A task other than the idle task is ready.
bool kernelOtherTaskReady(void);

// The earliest tick at which a blocked task times out; false if none.
bool kernelNextWakeTick(uint64_t *tick);
uint64_t kernelTickCount(void);

// The tick: count one and wake the tasks whose time-out is due, behind the
// ready tasks of their priority. Interrupt context, kernel interrupts
// masked. Never asks for a switch.
void kernelTick(void);

// Called from an interrupt that woke a task: whether that task is more
// urgent than the interrupted one.
bool kernelWokenIsMoreUrgent(const KernelTask *woken);

// Body of every task context: runs the task's entry; an entry that returns
// fails an assertion.
[[noreturn]] void kernelRunTask(KernelTask *task);

// Free heap bytes recorded when the scheduler started (now, if it has not).
size_t kernelHeapFreeAtStart(void);

// Forgets every object and empties the heap (the simulated board's reset;
// the ports' task contexts must already be gone).
void kernelReset(void);
void kernelHeapReset(void);
void kernelCmsisReset(void);

// Shared inside the core.
void kernelListInit(KernelListNode *list);
bool kernelListEmpty(const KernelListNode *list);
bool kernelNodeLinked(const KernelListNode *node);
void kernelListAppend(KernelListNode *list, KernelListNode *node);
void kernelListInsertBefore(KernelListNode *at, KernelListNode *node);
void kernelListRemove(KernelListNode *node);
void kernelReadyTask(KernelTask *task);  // unblock: behind its equals
void kernelBlockCurrent(KernelListNode *waitList, uint64_t wakeTick, bool timed);
bool kernelSchedulerRunning(void);
BaseType_t kernelCreateTaskStatic(KernelTask *task, StackType_t *stack, uint32_t stackDepth, TaskFunction_t code,
                                  const char *name, void *parameters, UBaseType_t priority);
// A queue in one heap block, charged at the board's item size (name: the
// queue's name for portBoardItemSize, or null).
QueueHandle_t kernelCreateQueue(UBaseType_t length, UBaseType_t itemSize, const char *name);
QueueHandle_t kernelCreateQueueStatic(void *control, uint8_t *items, UBaseType_t length, UBaseType_t itemSize);
