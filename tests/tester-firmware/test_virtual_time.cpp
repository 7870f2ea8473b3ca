// The simulated clock: virtual time that jumps over waits and stays
// deterministic, test runs that pause and continue, power-off and halt, real
// time that follows the wall clock without spinning.
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "test_kernelFixture.h"

extern char **environ;

namespace {

using VirtualTime = KernelBoard;

double wallSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double cpuSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// The firmware's boot wait: 31 waits of 1000 ms for a message that never
// comes.
osMessageQueueId_t bootQueue;
uint32_t bootEndTick;
uint64_t bootEndUs;
int bootTimeouts;

void bootWaiter(void *) {
  for (int wait = 0; wait < 31; wait++) {
    uint8_t message[9];
    if (osMessageQueueGet(bootQueue, message, nullptr, 1000) == osErrorTimeout) {
      bootTimeouts++;
    }
  }
  bootEndTick = osKernelGetTickCount();
  bootEndUs = hostNowUs();
  note("boot wait over");
  blockForever();
}

TEST_F(VirtualTime, ThirtyOneSecondWaitTakesUnderASecond) {
  trace().clear();
  bootTimeouts = 0;
  bootQueue = makeQueue(16, 9);
  ASSERT_NE(spawn("sequencer", osPriorityLow, bootWaiter), nullptr);
  double start = wallSeconds();
  EXPECT_EQ(hostRunUntil(
                40000, [](void *) { return !trace().empty(); }, nullptr),
            HOST_RUN_DONE);
  double took = wallSeconds() - start;
  EXPECT_EQ(bootTimeouts, 31);
  EXPECT_EQ(bootEndTick, 31000u);
  EXPECT_GE(bootEndUs, 31000000u);
  EXPECT_LT(bootEndUs, 31001000u);
  EXPECT_LT(took, 1.0) << "wall seconds for 31 simulated seconds";
}

// A task that only yields lets time pass: the other task's time-out comes.
void yieldForever(void *) {
  for (;;) {
    osThreadYield();
  }
}

void wakeAfter20(void *) {
  osDelay(20);
  note("woke at " + std::to_string(osKernelGetTickCount()));
  blockForever();
}

TEST_F(VirtualTime, YieldingTaskDoesNotFreezeTime) {
  trace().clear();
  ASSERT_NE(spawn("yielder", osPriorityLow, yieldForever), nullptr);
  ASSERT_NE(spawn("sleeper", osPriorityLow, wakeAfter20), nullptr);
  EXPECT_EQ(hostRunUntilMs(50), HOST_RUN_TIME_REACHED);
  EXPECT_EQ(trace(), std::vector<std::string>{"woke at 20"});
}

// A mixed scenario: timed gets, busy waits, delays and interrupts at
// irregular times. Every event is noted with its simulated time.
osMessageQueueId_t mixQueue;

void mixReceiver(void *) {
  for (;;) {
    uint32_t value = 0;
    osStatus_t status = osMessageQueueGet(mixQueue, &value, nullptr, 3);
    note("R " + std::to_string(status) + " " + std::to_string(value) + " @" + std::to_string(hostNowUs()));
  }
}

void mixBusy(void *) {
  for (int round = 0;; round++) {
    hostBusyWaitUs(700 + 37 * (round % 5));
    note("B @" + std::to_string(hostNowUs()));
    osThreadYield();
  }
}

void mixSleeper(void *) {
  for (;;) {
    osDelay(2);
    note("S @" + std::to_string(hostNowUs()));
  }
}

void mixIsr(TimedIrq *irq) {
  uint32_t value = (uint32_t)irq->next;
  (void)osMessageQueuePut(mixQueue, &value, 0, 0);
}

std::vector<std::string> runMixedScenario() {
  hostBoardReset();
  trace().clear();
  mixQueue = makeQueue(4, sizeof(uint32_t));
  TimedIrq irq;
  uint64_t at = 0;
  uint32_t seed = 12345;
  for (int i = 0; i < 150; i++) {
    seed = seed * 1103515245u + 12345u;
    at += 100 + (seed >> 16) % 1900;
    irq.atUs.push_back(at);
  }
  irq.handler = mixIsr;
  hostIrqRegister(&irq.source);
  spawn("receiver", osPriorityNormal, mixReceiver);
  spawn("busy", osPriorityLow, mixBusy);
  spawn("sleeper", osPriorityLow, mixSleeper);
  EXPECT_EQ(hostRunUntilMs(200), HOST_RUN_TIME_REACHED);
  std::vector<std::string> events = trace();
  hostBoardTeardown();
  return events;
}

TEST_F(VirtualTime, RunsAreDeterministic) {
  std::vector<std::string> first = runMixedScenario();
  std::vector<std::string> second = runMixedScenario();
  EXPECT_GT(first.size(), 300u);
  EXPECT_EQ(first, second);
}

// Stopping a run and continuing it changes nothing the tasks can see.
void ticker(void *) {
  for (;;) {
    osDelay(5);
    note("tick " + std::to_string(osKernelGetTickCount()) + " @" + std::to_string(hostNowUs()));
  }
}

TEST_F(VirtualTime, PausedRunsContinueWhereTheyStopped) {
  trace().clear();
  spawn("ticker", osPriorityLow, ticker);
  EXPECT_EQ(hostRunUntilMs(60), HOST_RUN_TIME_REACHED);
  std::vector<std::string> whole = trace();
  ASSERT_EQ(whole.size(), 11u);  // the wake at 60 ms is after the limit

  hostBoardReset();
  trace().clear();
  spawn("ticker", osPriorityLow, ticker);
  for (uint64_t ms : {1, 7, 10, 33, 60}) {
    EXPECT_EQ(hostRunUntilMs(ms), HOST_RUN_TIME_REACHED);
    EXPECT_GE(hostNowUs(), ms * 1000);
    EXPECT_LT(hostNowUs(), ms * 1000 + 100);
  }
  EXPECT_EQ(trace(), whole);
}

TEST_F(VirtualTime, RunStopsWhenItsConditionHolds) {
  trace().clear();
  spawn("ticker", osPriorityLow, ticker);
  EXPECT_EQ(hostRunUntil(
                1000, [](void *) { return trace().size() == 3; }, nullptr),
            HOST_RUN_DONE);
  EXPECT_EQ(trace().size(), 3u);
  EXPECT_LT(hostNowUs(), 16000u);
}

TEST_F(VirtualTime, PowerOffEndsTheRunAtItsTime) {
  spawn("ticker", osPriorityLow, ticker);
  hostPowerOffAtMs(100);
  EXPECT_EQ(hostRunUntilMs(1000), HOST_RUN_POWERED_OFF);
  EXPECT_EQ(hostNowUs(), 100000u);
  EXPECT_EQ(hostRunUntilMs(2000), HOST_RUN_POWERED_OFF);
}

// Real time: a 50 ms wait takes about 50 ms of wall time, and the idle wait
// sleeps instead of spinning.
double realWokeAt;

void realSleeper(void *) {
  osDelay(50);
  realWokeAt = wallSeconds();
  note("woke");
  blockForever();
}

TEST_F(VirtualTime, RealModeFollowsTheWallClock) {
  trace().clear();
  hostClockSetMode(HOST_CLOCK_REAL);
  spawn("sleeper", osPriorityLow, realSleeper);
  double start = wallSeconds();
  double cpuStart = cpuSeconds();
  EXPECT_EQ(hostRunUntil(
                1000, [](void *) { return !trace().empty(); }, nullptr),
            HOST_RUN_DONE);
  double cpu = cpuSeconds() - cpuStart;
  double took = realWokeAt - start;
  EXPECT_GE(took, 0.049);
  EXPECT_LT(took, 0.080);
  EXPECT_LT(cpu, 0.025) << "CPU seconds spent in a 50 ms wait";
}

// Outside test mode the board ends the process: a halt prints its reason
// and the heap figures and exits 2, a power-off prints the figures and
// exits 0.
struct ProgramRun {
  int status;
  std::string err;
};

ProgramRun runProgram(const char *scenario) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  char *argv[] = {(char *)KERNEL_PROGRAM, (char *)scenario, nullptr};
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, KERNEL_PROGRAM, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  ProgramRun run = {-1, ""};
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    run.err.append(buf, (size_t)n);
  }
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

TEST(ProgramMode, HaltExitsTwoWithReasonAndHeapFigures) {
  ProgramRun run = runProgram("halt");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("kernel assertion failed"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("heap free after start-up: 9680 bytes\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("heap lowest free: 9552 bytes\n"), std::string::npos) << run.err;
}

TEST(ProgramMode, PowerOffExitsZeroWithHeapFigures) {
  ProgramRun run = runProgram("poweroff");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "heap free after start-up: 9680 bytes\nheap lowest free: 9552 bytes\n");
}

}  // namespace
