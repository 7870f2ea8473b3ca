// The simulated board's life: contexts and the baton, start-up, halt,
// power-off, and the test runs that boot, run and tear down boards
// in-process.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cmsis_os2.h"
#include "boardInternal.h"

namespace {

// Runs board code on host threads that hand a single baton to each other, so that one context
// executes while the others wait on their condition variables. In test mode the test's thread, the
// controller, holds the baton between runs: hostRunUntil passes it to a board context, and stopRun
// records a reason and passes it back. The variables here are plain globals because the baton's
// mutex orders access to them. A test calls hostBoardReset first, then declares queue sizes and
// start-up code, then runs the board. Outside test mode a halt or power-off ends the process
// instead.
pthread_mutex_t batonLock = PTHREAD_MUTEX_INITIALIZER;
HostContext programMain;  // the process's own thread outside test mode
HostContext controller;   // the test's thread in test mode
HostContext *holder = &programMain;
// Null on a thread that never set it, which hostSelf takes to mean programMain.
thread_local HostContext *self;

std::vector<HostContext *> boardContexts;

bool testMode;
void (*boardMain)(void);
bool boardStarted;
// The context that the next run continues: at first the start-up one, later whichever context
// called stopRun.
HostContext *resumeAt;
bool runActive;
uint64_t runLimitUs;
bool (*runDone)(void *);
void *runDoneCtx;
HostRunResult stopReason;
bool halted;
bool poweredOff;
char haltText[256];
uint64_t powerOffUs;

struct ItemSizeDecl {
  std::string queueName;
  uint32_t boardSize;
};
std::vector<ItemSizeDecl> itemSizes;
std::vector<void *> itemStorage;

void *contextThread(void *arg) {
  HostContext *ctx = static_cast<HostContext *>(arg);
  self = ctx;
  pthread_mutex_lock(&batonLock);
  // A new thread parks here until it is first given the baton. A teardown before that ends it
  // without running any board code.
  while (holder != ctx && !ctx->stop) {
    pthread_cond_wait(&ctx->wake, &batonLock);
  }
  bool stop = ctx->stop;
  pthread_mutex_unlock(&batonLock);
  if (stop) {
    return nullptr;
  }
  if (ctx->task != nullptr) {
    kernelRunTask(ctx->task);
  }
  ctx->mainFn();
  hostHalt("the board's start-up code returned");
}

void startKernel(void) {
  (void)osKernelInitialize();
  (void)osKernelStart();
}

void printHeapFigures(void) {
  fprintf(stderr, "heap free after start-up: %zu bytes\n", kernelHeapFreeAtStart());
  fprintf(stderr, "heap lowest free: %zu bytes\n", xPortGetMinimumEverFreeHeapSize());
  fflush(stderr);
}

// A board context ends the current run and waits until the next one
// continues it here.
void stopRun(HostRunResult why) {
  stopReason = why;
  resumeAt = hostSelf();
  runActive = false;
  hostPassBaton(&controller);
}

}  // namespace

HostContext *hostSelf(void) { return self != nullptr ? self : &programMain; }

// Returns only once the caller holds the baton again. If a teardown stops the caller meanwhile,
// its thread exits here and the code after the call never runs.
void hostPassBaton(HostContext *to) {
  HostContext *me = hostSelf();
  if (to == me) {
    return;
  }
  pthread_mutex_lock(&batonLock);
  holder = to;
  pthread_mutex_unlock(&batonLock);
  // Signalled after the lock is released, so that the woken context does
  // not wake only to block on the lock this one still holds.
  pthread_cond_signal(&to->wake);
  // The other context may already have run and passed the baton back before this lock is taken.
  // Testing holder before waiting keeps that early signal from being missed.
  pthread_mutex_lock(&batonLock);
  while (holder != me && !me->stop) {
    pthread_cond_wait(&me->wake, &batonLock);
  }
  bool stop = me->stop;
  pthread_mutex_unlock(&batonLock);
  if (stop) {
    pthread_exit(nullptr);
  }
}

// The context belongs to boardContexts until the teardown deletes it. Its thread starts at once
// but stays parked, so the caller keeps running.
HostContext *hostNewContext(KernelTask *task, void (*mainFn)(void)) {
  HostContext *ctx = new HostContext;
  ctx->task = task;
  ctx->mainFn = mainFn;
  pthread_cond_init(&ctx->wake, nullptr);
  if (pthread_create(&ctx->thread, nullptr, contextThread, ctx) != 0) {
    hostHalt("simulated board: cannot create a task thread");
  }
  ctx->hasThread = true;
  boardContexts.push_back(ctx);
  return ctx;
}

bool hostTestMode(void) { return testMode; }
bool hostOnController(void) { return testMode && hostSelf() == &controller; }
bool hostRunActive(void) { return runActive; }
uint64_t hostRunLimitUs(void) { return runActive ? runLimitUs : UINT64_MAX; }
// Gives 0, meaning no power-off, once the board is off, so that waits no longer count that past
// time as an event.
uint64_t hostPowerOffUs(void) { return poweredOff ? 0 : powerOffUs; }

// The time limit is tested before the condition, as in hostRunUntil, so a run that meets both
// reports the time. The condition is evaluated here on the board context's thread.
void hostCheckRun(void) {
  if (!runActive || hostInInterrupt() || hostSelf() == &controller) {
    return;
  }
  if (hostNowUs() >= runLimitUs) {
    stopRun(HOST_RUN_TIME_REACHED);
    return;
  }
  if (runDone != nullptr && runDone(runDoneCtx)) {
    stopRun(HOST_RUN_DONE);
  }
}

void hostPowerOffAtMs(uint64_t ms) { powerOffUs = ms * 1000; }

void hostCheckPowerOff(void) {
  if (powerOffUs == 0 || poweredOff || hostInInterrupt() || hostNowUs() < powerOffUs) {
    return;
  }
  poweredOff = true;
  printHeapFigures();
  if (!testMode) {
    fflush(stdout);
    exit(0);
  }
  if (hostSelf() == &controller) {
    return;  // noticed outside a run: the next run reports it
  }
  // stopRun returns if the context is given the baton again; the loop keeps a powered-off board
  // from running on.
  for (;;) {
    stopRun(HOST_RUN_POWERED_OFF);
  }
}

void hostHalt(const char *why) {
  hostDisableInterrupts();
  fprintf(stderr, "%s\n", why);
  printHeapFigures();
  if (!testMode || hostSelf() == &controller) {
    fflush(stdout);
    exit(2);
  }
  halted = true;
  snprintf(haltText, sizeof haltText, "%s", why);
  for (;;) {
    stopRun(HOST_RUN_HALTED);
  }
}

size_t hostHeapFreeAfterStartUp(void) { return kernelHeapFreeAtStart(); }

void hostKernelDeclareQueueItemSize(const char *queueName, uint32_t boardSize) {
  for (ItemSizeDecl &decl : itemSizes) {
    if (decl.queueName == queueName) {
      decl.boardSize = boardSize;
      return;
    }
  }
  itemSizes.push_back({queueName, boardSize});
}

uint32_t portBoardItemSize(const char *queueName, uint32_t itemSize) {
  // An unnamed queue cannot have a declaration, and a null pointer must not reach the string
  // comparison below.
  if (queueName == nullptr) {
    return itemSize;
  }
  for (const ItemSizeDecl &decl : itemSizes) {
    if (decl.queueName == queueName) {
      return decl.boardSize;
    }
  }
  return itemSize;
}

// Zeroed memory that stays on the itemStorage list until the teardown frees it. Returns null when
// the host has no memory.
void *portItemStorage(size_t bytes) {
  void *storage = calloc(1, bytes);
  if (storage != nullptr) {
    itemStorage.push_back(storage);
  }
  return storage;
}

void hostItemStorageFree(void) {
  for (void *storage : itemStorage) {
    free(storage);
  }
  itemStorage.clear();
}

// ---- Test support ---------------------------------------------------------

void hostBoardTeardown(void) {
  for (HostContext *ctx : boardContexts) {
    pthread_mutex_lock(&batonLock);
    ctx->stop = true;
    pthread_cond_signal(&ctx->wake);
    pthread_mutex_unlock(&batonLock);
  }
  // Joining comes after all contexts have been told to stop, and before each one is deleted, since
  // a waking thread still reads its own context.
  for (HostContext *ctx : boardContexts) {
    if (ctx->hasThread) {
      pthread_join(ctx->thread, nullptr);
    }
    pthread_cond_destroy(&ctx->wake);
    delete ctx;
  }
  boardContexts.clear();
  hostItemStorageFree();
  boardStarted = false;
  resumeAt = nullptr;
  runActive = false;
}

void hostBoardReset(void) {
  self = &controller;
  // The old threads are joined before kernelReset, so none of them is left when the kernel's state
  // is cleared.
  hostBoardTeardown();
  holder = &controller;
  testMode = true;
  boardMain = nullptr;
  halted = false;
  poweredOff = false;
  haltText[0] = '\0';
  powerOffUs = 0;
  itemSizes.clear();
  hostClockReset();
  kernelReset();
}

void hostBoardSetMain(void (*mainFn)(void)) { boardMain = mainFn; }

// limitMs counts from power-on, not from this call: after a run to 10 ms, a limit of 25 runs 15 ms
// more, and a limit of 10 returns at once.
HostRunResult hostRunUntil(uint64_t limitMs, bool (*done)(void *ctx), void *ctx) {
  if (!testMode || hostSelf() != &controller) {
    fprintf(stderr, "hostRunUntil: call hostBoardReset from the test's thread first\n");
    abort();
  }
  if (halted) {
    return HOST_RUN_HALTED;
  }
  if (poweredOff) {
    return HOST_RUN_POWERED_OFF;
  }
  runLimitUs = limitMs * 1000;
  runDone = done;
  runDoneCtx = ctx;
  if (hostNowUs() >= runLimitUs) {
    return HOST_RUN_TIME_REACHED;
  }
  if (done != nullptr && done(ctx)) {
    return HOST_RUN_DONE;
  }
  if (!boardStarted) {
    boardStarted = true;
    resumeAt = hostNewContext(nullptr, boardMain != nullptr ? boardMain : startKernel);
  }
  runActive = true;
  // Blocks the controller until a board context calls stopRun, which has set stopReason by then.
  hostPassBaton(resumeAt);
  runActive = false;
  return stopReason;
}

HostRunResult hostRunUntilMs(uint64_t limitMs) { return hostRunUntil(limitMs, nullptr, nullptr); }

const char *hostHaltMessage(void) { return halted ? haltText : nullptr; }
