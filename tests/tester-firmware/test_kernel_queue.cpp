// Message queues on the simulated board: depth, copy semantics, puts from
// an interrupt and the switch after it, gets with and without time-out.
#include <string.h>

#include "test_kernelFixture.h"

namespace {

using Queues = KernelBoard;

struct Item {
  uint8_t data[8];
  uint8_t dataLen;
};

TEST_F(Queues, FixedDepthOldestFirstAndCopiedAtPut) {
  osMessageQueueId_t q = makeQueue(16, sizeof(Item));
  ASSERT_NE(q, nullptr);
  Item item = {};
  for (uint8_t i = 0; i < 16; i++) {
    item.data[0] = i;
    item.data[7] = (uint8_t)(0xA0 + i);
    item.dataLen = i;
    ASSERT_EQ(osMessageQueuePut(q, &item, 0, 0), osOK) << "item " << int(i);
  }
  item.data[0] = 99;
  EXPECT_EQ(osMessageQueuePut(q, &item, 0, 0), osErrorResource) << "17th put";
  EXPECT_EQ(osMessageQueuePut(q, &item, 0, 100), osErrorResource) << "a put never waits";
  EXPECT_EQ(osMessageQueueGetCount(q), 16u);
  // What the caller changes after the put is not seen by the getter.
  memset(&item, 0xFF, sizeof item);
  for (uint8_t i = 0; i < 16; i++) {
    Item got;
    ASSERT_EQ(osMessageQueueGet(q, &got, nullptr, 0), osOK);
    EXPECT_EQ(got.data[0], i);
    EXPECT_EQ(got.data[7], 0xA0 + i);
    EXPECT_EQ(got.dataLen, i);
  }
  Item got;
  EXPECT_EQ(osMessageQueueGet(q, &got, nullptr, 0), osErrorResource);
  // The ring wraps: depth holds after items came and went.
  for (uint8_t i = 0; i < 16; i++) {
    EXPECT_EQ(osMessageQueuePut(q, &item, 0, 0), osOK);
  }
  EXPECT_EQ(osMessageQueuePut(q, &item, 0, 0), osErrorResource);
}

TEST_F(Queues, BadArgumentsAreRefused) {
  osMessageQueueId_t q = makeQueue(2, 4);
  uint32_t value = 0;
  EXPECT_EQ(osMessageQueuePut(nullptr, &value, 0, 0), osErrorParameter);
  EXPECT_EQ(osMessageQueuePut(q, nullptr, 0, 0), osErrorParameter);
  EXPECT_EQ(osMessageQueueGet(q, nullptr, nullptr, 0), osErrorParameter);
  EXPECT_EQ(makeQueue(0, 4), nullptr);
  EXPECT_EQ(makeQueue(4, 0), nullptr);
}

// A put from an interrupt wakes the blocked receiver; the receiver runs
// when the interrupt ends only if it is more urgent than the task that was
// interrupted, else when that task blocks.
struct IsrCase {
  const char *what;
  osPriority_t receiver;
  osPriority_t busy;
  bool switchesAtOnce;
};

void PrintTo(const IsrCase &c, std::ostream *os) { *os << c.what; }

osMessageQueueId_t isrQueue;
uint64_t receivedAtUs;
osStatus_t isrPutStatus;

void putFromIsr(TimedIrq *irq) {
  uint32_t value = 0x5A5A0000u + (uint32_t)irq->next;
  isrPutStatus = osMessageQueuePut(isrQueue, &value, 0, 0);
}

void receiver(void *) {
  uint32_t value = 0;
  note("receiver waits");
  EXPECT_EQ(osMessageQueueGet(isrQueue, &value, nullptr, osWaitForever), osOK);
  receivedAtUs = hostNowUs();
  note("receiver got " + std::to_string(value & 0xFF));
  blockForever();
}

void busyTask(void *) {
  osDelay(1);  // lets the receiver block first, whatever the priorities
  note("busy starts");
  hostBusyWaitUs(5000);  // from 1 ms to 6 ms: spans the interrupt at 2 ms
  note("busy done");
  blockForever();
}

class IsrPut : public KernelBoard, public ::testing::WithParamInterface<IsrCase> {};

TEST_P(IsrPut, SwitchesAfterTheInterruptOnlyToAMoreUrgentTask) {
  trace().clear();
  isrQueue = makeQueue(4, sizeof(uint32_t));
  TimedIrq irq;
  irq.atUs = {2000};
  irq.handler = putFromIsr;
  hostIrqRegister(&irq.source);
  ASSERT_NE(spawn("receiver", GetParam().receiver, receiver), nullptr);
  ASSERT_NE(spawn("busy", GetParam().busy, busyTask), nullptr);
  EXPECT_EQ(hostRunUntilMs(20), HOST_RUN_TIME_REACHED);
  EXPECT_EQ(isrPutStatus, osOK);
  std::vector<std::string> expected;
  if (GetParam().switchesAtOnce) {
    expected = {"receiver waits", "busy starts", "receiver got 1", "busy done"};
  } else {
    expected = {"receiver waits", "busy starts", "busy done", "receiver got 1"};
  }
  EXPECT_EQ(trace(), expected);
  if (GetParam().switchesAtOnce) {
    EXPECT_GE(receivedAtUs, 2000u);
    EXPECT_LT(receivedAtUs, 2100u);
  } else {
    EXPECT_GE(receivedAtUs, 6000u);
  }
}

INSTANTIATE_TEST_SUITE_P(Kernel, IsrPut,
                         ::testing::Values(IsrCase{"receiverMoreUrgent", osPriorityNormal, osPriorityLow, true},
                                           IsrCase{"receiverEqual", osPriorityLow, osPriorityLow, false},
                                           IsrCase{"receiverLessUrgent", osPriorityLow, osPriorityNormal, false}),
                         [](const ::testing::TestParamInfo<IsrCase> &info) {
                           return std::string(info.param.what);
                         });

// With every task blocked, simulated time jumps to the interrupt, and the
// woken task runs at once (it is more urgent than the idle task).
TEST_F(Queues, InterruptWhileIdleRunsTheReceiverAtItsTime) {
  trace().clear();
  isrQueue = makeQueue(4, sizeof(uint32_t));
  TimedIrq irq;
  irq.atUs = {7321, 9000};
  irq.handler = putFromIsr;
  hostIrqRegister(&irq.source);
  ASSERT_NE(spawn("receiver", osPriorityLow, receiver), nullptr);
  EXPECT_EQ(hostRunUntilMs(8), HOST_RUN_TIME_REACHED);
  EXPECT_GE(receivedAtUs, 7321u);
  EXPECT_LT(receivedAtUs, 7400u);
  EXPECT_EQ(osMessageQueueGetCount(isrQueue), 0u);
  // The second put happens while the receiver is blocked for good elsewhere.
  EXPECT_EQ(hostRunUntilMs(10), HOST_RUN_TIME_REACHED);
  EXPECT_EQ(osMessageQueueGetCount(isrQueue), 1u);
}

TEST_F(Queues, FullQueueRefusesAPutFromAnInterrupt) {
  isrQueue = makeQueue(1, sizeof(uint32_t));
  TimedIrq irq;
  irq.atUs = {1500, 2500};
  irq.handler = putFromIsr;
  hostIrqRegister(&irq.source);
  EXPECT_EQ(hostRunUntilMs(2), HOST_RUN_TIME_REACHED);
  EXPECT_EQ(isrPutStatus, osOK);
  EXPECT_EQ(hostRunUntilMs(3), HOST_RUN_TIME_REACHED);
  EXPECT_EQ(isrPutStatus, osErrorResource);
}

// Gets with a time-out return osErrorTimeout after exactly that many ticks;
// an item that comes earlier ends the wait at once; osWaitForever waits.
struct GetCase {
  uint32_t timeout;
  uint32_t putAtTick;  // 0: nothing is put
};

struct GetResult {
  osStatus_t status;
  uint32_t startTick, endTick;
  uint64_t startUs, endUs;
};

void PrintTo(const GetCase &c, std::ostream *os) {
  *os << "timeout " << c.timeout << ", put at tick " << c.putAtTick;
}

osMessageQueueId_t getQueue;
GetCase currentGet;
GetResult getResult;

void timedGetter(void *) {
  uint32_t value;
  getResult.startTick = osKernelGetTickCount();
  getResult.startUs = hostNowUs();
  getResult.status = osMessageQueueGet(getQueue, &value, nullptr, currentGet.timeout);
  getResult.endTick = osKernelGetTickCount();
  getResult.endUs = hostNowUs();
  note("getter returned");
  blockForever();
}

void delayedPutter(void *) {
  if (currentGet.putAtTick != 0) {
    osDelay(currentGet.putAtTick);
    uint32_t value = 7;
    EXPECT_EQ(osMessageQueuePut(getQueue, &value, 0, 0), osOK);
  }
  blockForever();
}

class TimedGet : public KernelBoard, public ::testing::WithParamInterface<GetCase> {};

TEST_P(TimedGet, ReturnsAfterTheTimeOutOrWithTheItem) {
  trace().clear();
  currentGet = GetParam();
  getResult = {};
  getQueue = makeQueue(2, sizeof(uint32_t));
  // Start the getter a little after a tick, as a task normally is.
  ASSERT_NE(spawn("getter", osPriorityNormal, timedGetter), nullptr);
  ASSERT_NE(spawn("putter", osPriorityLow, delayedPutter), nullptr);
  uint32_t wait = currentGet.timeout == osWaitForever ? 60000 : currentGet.timeout;
  EXPECT_EQ(hostRunUntilMs(wait + 50), HOST_RUN_TIME_REACHED);
  bool itemFirst = currentGet.putAtTick != 0 &&
                   (currentGet.timeout == osWaitForever || currentGet.putAtTick < currentGet.timeout);
  if (currentGet.timeout == osWaitForever && !itemFirst) {
    EXPECT_TRUE(trace().empty()) << "a get for ever returned without an item";
    return;
  }
  ASSERT_EQ(trace().size(), 1u);
  if (itemFirst) {
    EXPECT_EQ(getResult.status, osOK);
    EXPECT_EQ(getResult.endTick - getResult.startTick, currentGet.putAtTick);
    return;
  }
  EXPECT_EQ(getResult.status, osErrorTimeout);
  EXPECT_EQ(getResult.endTick - getResult.startTick, currentGet.timeout);
  // The wait ends at the timeout's tick: up to one tick less than N ms of
  // simulated time, since it began between two ticks.
  uint64_t elapsed = getResult.endUs - getResult.startUs;
  EXPECT_GT(elapsed, (uint64_t)(currentGet.timeout - 1) * 1000u);
  EXPECT_LE(elapsed, (uint64_t)currentGet.timeout * 1000u + 100u);
}

INSTANTIATE_TEST_SUITE_P(Kernel, TimedGet,
                         ::testing::Values(GetCase{1, 0}, GetCase{7, 0}, GetCase{1000, 0}, GetCase{1000, 400},
                                           GetCase{osWaitForever, 0}, GetCase{osWaitForever, 30000}));

TEST_F(Queues, GetWithoutWaitOnEmptyQueueIsAResourceError) {
  osMessageQueueId_t q = makeQueue(1, 1);
  uint8_t byte;
  EXPECT_EQ(osMessageQueueGet(q, &byte, nullptr, 0), osErrorResource);
}

}  // namespace
