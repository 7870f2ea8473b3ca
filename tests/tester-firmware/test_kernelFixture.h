// Shared set-up of the kernel suites: a fresh simulated board per test, a
// trace that tasks append to (only one context runs at a time, so no lock
// is needed), and a small interrupt source that a test schedules.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "cmsis_os2.h"
#include "hostBoard.h"
#include "task.h"

struct KernelBoard : ::testing::Test {
  void SetUp() override { hostBoardReset(); }
  void TearDown() override { hostBoardTeardown(); }
};

// Events in the order the board produced them.
inline std::vector<std::string> &trace() {
  static std::vector<std::string> events;
  return events;
}

inline void note(const std::string &what) { trace().push_back(what); }

inline osThreadId_t spawn(const char *name, osPriority_t priority, osThreadFunc_t entry, void *arg = nullptr,
                          uint32_t stackBytes = 512) {
  osThreadAttr_t attr = {};
  attr.name = name;
  attr.priority = priority;
  attr.stack_size = stackBytes;
  return osThreadNew(entry, arg, &attr);
}

inline osMessageQueueId_t makeQueue(uint32_t depth, uint32_t itemSize, const char *name = nullptr) {
  osMessageQueueAttr_t attr = {};
  attr.name = name;
  return osMessageQueueNew(depth, itemSize, &attr);
}

// Blocks the calling task for good.
inline void blockForever(void) {
  for (;;) {
    osDelay(osWaitForever - 1);
  }
}

// An interrupt source that fires once per scheduled time, in interrupt
// context, and runs the test's handler.
struct TimedIrq {
  TimedIrq() = default;
  TimedIrq(const TimedIrq &) = delete;
  TimedIrq &operator=(const TimedIrq &) = delete;

  std::vector<uint64_t> atUs;  // ascending
  size_t next = 0;
  void (*handler)(TimedIrq *irq) = nullptr;
  void *user = nullptr;
  HostIrqSource source = {this, service, nextEvent, noFd};

  static bool service(void *ctx, uint64_t nowUs) {
    TimedIrq *irq = static_cast<TimedIrq *>(ctx);
    if (irq->next == irq->atUs.size() || irq->atUs[irq->next] > nowUs) {
      return false;
    }
    irq->next++;
    irq->handler(irq);
    return true;
  }
  static uint64_t nextEvent(void *ctx) {
    TimedIrq *irq = static_cast<TimedIrq *>(ctx);
    return irq->next == irq->atUs.size() ? UINT64_MAX : irq->atUs[irq->next];
  }
  static int noFd(void *) { return -1; }
};
