// Scheduling of the cooperative kernel on the simulated board: who runs
// first, in which order equals run, what a yield, a wake-up and a tick do.
#include "test_kernelFixture.h"

namespace {

using Scheduling = KernelBoard;

struct NewTask {
  const char *name;
  osPriority_t priority;
};

struct StartCase {
  const char *what;
  std::vector<NewTask> created;  // in creation order
  std::vector<std::string> firstRuns;
};

void PrintTo(const StartCase &c, std::ostream *os) { *os << c.what; }

void noteAndBlock(void *arg) {
  note(static_cast<const char *>(arg));
  blockForever();
}

class StartOrder : public KernelBoard, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartOrder, MostUrgentFirstThenCreationOrder) {
  trace().clear();
  for (const NewTask &task : GetParam().created) {
    ASSERT_NE(spawn(task.name, task.priority, noteAndBlock, (void *)task.name), nullptr);
  }
  EXPECT_EQ(hostRunUntilMs(5), HOST_RUN_TIME_REACHED);
  EXPECT_EQ(trace(), GetParam().firstRuns);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, StartOrder,
    ::testing::Values(
        StartCase{"distinct",
                  {{"low", osPriorityLow}, {"high", osPriorityHigh}, {"normal", osPriorityNormal}},
                  {"high", "normal", "low"}},
        StartCase{"equals", {{"a", osPriorityLow}, {"b", osPriorityLow}, {"c", osPriorityLow}}, {"a", "b", "c"}},
        StartCase{"mixed",
                  {{"a", osPriorityLow}, {"b", osPriorityRealtime7}, {"c", osPriorityLow}, {"d", osPriorityIdle}},
                  {"b", "a", "c", "d"}}),
    [](const ::testing::TestParamInfo<StartCase> &info) { return std::string(info.param.what); });

// The firmware's three tasks: the reporter (created second, more urgent)
// runs first and blocks on its empty queue; the sequencer (created before
// the serial task) queues its first lines and blocks in its first wait; the
// reporter prints them; only then does the serial task run.
struct Firmware {
  osMessageQueueId_t reporterQueue, serialQueue, messageQueue;
};
Firmware fw;

void sequencerLike(void *) {
  note("sequencer runs");
  for (int line = 1; line <= 2; line++) {
    EXPECT_EQ(osMessageQueuePut(fw.reporterQueue, &line, 0, 0), osOK);
    note("sequencer queued " + std::to_string(line));
  }
  uint8_t reply[9];
  note("sequencer waits");
  (void)osMessageQueueGet(fw.messageQueue, reply, nullptr, 1000);
  note("sequencer timed out");
  blockForever();
}

void reporterLike(void *) {
  for (;;) {
    int line = 0;
    note("reporter waits");
    ASSERT_EQ(osMessageQueueGet(fw.reporterQueue, &line, nullptr, osWaitForever), osOK);
    note("reporter prints " + std::to_string(line));
  }
}

void serialLike(void *) {
  note("serial arms reception");
  uint8_t byte;
  (void)osMessageQueueGet(fw.serialQueue, &byte, nullptr, osWaitForever);
  note("serial got a byte");
}

TEST_F(Scheduling, FirmwareTasksStartInTheBoardsOrder) {
  trace().clear();
  fw.reporterQueue = makeQueue(16, sizeof(int));
  fw.serialQueue = makeQueue(16, 1);
  fw.messageQueue = makeQueue(16, 9);
  ASSERT_NE(spawn("sequencerTask", osPriorityLow, sequencerLike, nullptr, 6144), nullptr);
  ASSERT_NE(spawn("reporterTask", osPriorityNormal, reporterLike, nullptr, 1024), nullptr);
  ASSERT_NE(spawn("serialTask", osPriorityLow, serialLike, nullptr, 1024), nullptr);
  EXPECT_EQ(hostRunUntilMs(10), HOST_RUN_TIME_REACHED);
  std::vector<std::string> expected = {
      "reporter waits",    "sequencer runs", "sequencer queued 1", "sequencer queued 2", "sequencer waits",
      "reporter prints 1", "reporter waits", "reporter prints 2",  "reporter waits",     "serial arms reception"};
  EXPECT_EQ(trace(), expected);
}

// Equals take turns in first-in first-out order at every yield; a more
// urgent task woken meanwhile runs at the next yield, before the equals.
osMessageQueueId_t wakeQueue;

void yielder(void *arg) {
  const char *name = static_cast<const char *>(arg);
  for (int round = 0; round < 3; round++) {
    note(std::string(name) + std::to_string(round));
    if (round == 1 && name[0] == 'b') {
      int token = 1;
      EXPECT_EQ(osMessageQueuePut(wakeQueue, &token, 0, 0), osOK);
      note("b woke urgent");
    }
    EXPECT_EQ(osThreadYield(), osOK);
  }
  blockForever();
}

void urgentWaiter(void *) {
  int token;
  (void)osMessageQueueGet(wakeQueue, &token, nullptr, osWaitForever);
  note("urgent");
  blockForever();
}

TEST_F(Scheduling, YieldRotatesEqualsAndLetsMoreUrgentFirst) {
  trace().clear();
  wakeQueue = makeQueue(1, sizeof(int));
  ASSERT_NE(spawn("a", osPriorityLow, yielder, (void *)"a"), nullptr);
  ASSERT_NE(spawn("b", osPriorityLow, yielder, (void *)"b"), nullptr);
  ASSERT_NE(spawn("c", osPriorityLow, yielder, (void *)"c"), nullptr);
  ASSERT_NE(spawn("u", osPriorityHigh, urgentWaiter), nullptr);
  EXPECT_EQ(hostRunUntilMs(5), HOST_RUN_TIME_REACHED);
  // The put does not switch (no preemption): b carries on to its yield.
  std::vector<std::string> expected = {"a0",     "b0", "c0", "a1", "b1", "b woke urgent",
                                       "urgent", "c1", "a2", "b2", "c2"};
  EXPECT_EQ(trace(), expected);
}

// A woken task goes behind the ready tasks of its priority, and tasks woken
// together run in the order they were woken.
osMessageQueueId_t wq[3];

void waiterOn(void *arg) {
  int index = (int)(intptr_t)arg;
  int token;
  (void)osMessageQueueGet(wq[index], &token, nullptr, osWaitForever);
  note("w" + std::to_string(index));
  blockForever();
}

void wakerThenYield(void *) {
  note("waker");
  int token = 0;
  for (int index : {2, 0, 1}) {
    EXPECT_EQ(osMessageQueuePut(wq[index], &token, 0, 0), osOK);
  }
  EXPECT_EQ(osThreadYield(), osOK);
  note("waker again");
  blockForever();
}

void bystander(void *) {
  note("bystander");
  EXPECT_EQ(osThreadYield(), osOK);
  note("bystander again");
  blockForever();
}

TEST_F(Scheduling, WokenTasksQueueBehindEqualsInWakeOrder) {
  trace().clear();
  for (osMessageQueueId_t &q : wq) {
    q = makeQueue(1, sizeof(int));
  }
  for (intptr_t index = 0; index < 3; index++) {
    ASSERT_NE(spawn("w", osPriorityLow, waiterOn, (void *)index), nullptr);
  }
  ASSERT_NE(spawn("waker", osPriorityLow, wakerThenYield), nullptr);
  ASSERT_NE(spawn("bystander", osPriorityLow, bystander), nullptr);
  EXPECT_EQ(hostRunUntilMs(5), HOST_RUN_TIME_REACHED);
  std::vector<std::string> expected = {"waker", "bystander", "w2", "w0", "w1", "waker again", "bystander again"};
  EXPECT_EQ(trace(), expected);
}

void delayThenNote(void *arg) {
  const char *name = static_cast<const char *>(arg);
  osDelay(name[0] == 'b' ? 3 : 5);
  note(std::string(name) + "@" + std::to_string(osKernelGetTickCount()));
  blockForever();
}

TEST_F(Scheduling, TimedOutTasksWakeInDeadlineThenBlockingOrder) {
  trace().clear();
  for (const char *name : {"a", "b", "c"}) {
    ASSERT_NE(spawn(name, osPriorityLow, delayThenNote, (void *)name), nullptr);
  }
  EXPECT_EQ(hostRunUntilMs(20), HOST_RUN_TIME_REACHED);
  std::vector<std::string> expected = {"b@3", "a@5", "c@5"};
  EXPECT_EQ(trace(), expected);
}

// A tick wakes a timed-out task but never switches to it: the running task
// keeps the processor until it yields, however urgent the woken one is.
uint32_t spinEndTick;

void sleeper(void *) {
  osDelay(2);
  note("sleeper wakes at " + std::to_string(osKernelGetTickCount()));
  blockForever();
}

void spinner(void *) {
  uint32_t start = osKernelGetTickCount();
  note("spin from " + std::to_string(start));
  while (osKernelGetTickCount() < start + 10) {
  }
  spinEndTick = osKernelGetTickCount();
  note("spin to " + std::to_string(spinEndTick));
  osThreadYield();
  note("spinner again");
  blockForever();
}

TEST_F(Scheduling, TickNeverSwitchesTasks) {
  trace().clear();
  ASSERT_NE(spawn("sleeper", osPriorityHigh, sleeper), nullptr);
  ASSERT_NE(spawn("spinner", osPriorityLow, spinner), nullptr);
  EXPECT_EQ(hostRunUntilMs(30), HOST_RUN_TIME_REACHED);
  std::vector<std::string> expected = {"spin from 0", "spin to 10", "sleeper wakes at 10", "spinner again"};
  EXPECT_EQ(trace(), expected);
}

// Failures that stop the board: a task entry that returns, and a heap call
// from an interrupt.
void returns(void *) {}

void mallocFromInterrupt(TimedIrq *) { (void)pvPortMalloc(8); }

TEST_F(Scheduling, KernelAssertionsHaltTheBoard) {
  ASSERT_NE(spawn("returns", osPriorityLow, returns), nullptr);
  EXPECT_EQ(hostRunUntilMs(5), HOST_RUN_HALTED);
  ASSERT_NE(hostHaltMessage(), nullptr);
  EXPECT_NE(std::string(hostHaltMessage()).find("kernel assertion failed"), std::string::npos);
  // A halted board stays halted.
  EXPECT_EQ(hostRunUntilMs(10), HOST_RUN_HALTED);

  hostBoardReset();
  EXPECT_EQ(hostHaltMessage(), nullptr);
  TimedIrq irq;
  irq.atUs = {2500};
  irq.handler = mallocFromInterrupt;
  hostIrqRegister(&irq.source);
  ASSERT_NE(spawn("idler", osPriorityLow, noteAndBlock, (void *)"idler"), nullptr);
  EXPECT_EQ(hostRunUntilMs(5), HOST_RUN_HALTED);
  EXPECT_EQ(hostNowUs(), 2500u);
}

TEST_F(Scheduling, ThreadAttributesAreChecked) {
  osThreadAttr_t attr = {};
  attr.priority = osPriorityISR;
  EXPECT_EQ(osThreadNew(noteAndBlock, nullptr, &attr), nullptr);
  attr.priority = osPriorityNone;  // means normal
  EXPECT_NE(osThreadNew(noteAndBlock, (void *)"x", &attr), nullptr);
  EXPECT_EQ(osThreadNew(nullptr, nullptr, nullptr), nullptr);
}

}  // namespace
