// The simulated board's clock and interrupt delivery: simulated time (virtual
// or following the wall clock), the 1 kHz SysTick, the registered interrupt
// sources, the interrupt mask, and the waits that let time pass (busy waits
// and the idle task's wait).
#include <errno.h>
#include <poll.h>
#include <time.h>

#include <vector>

#include "boardInternal.h"

// Default tick handler, used when the firmware's is not linked (kernel
// tests): the library's millisecond count, then the kernel's tick once the
// scheduler runs, as the firmware's handler does.
extern "C" __attribute__((weak)) void SysTick_Handler(void) {
  HAL_IncTick();
  if (xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) {
    xPortSysTickHandler();
  }
}

namespace {

constexpr uint64_t tickUs = 1000000u / configTICK_RATE_HZ;
constexpr int maxServiceRounds = 64;
constexpr int maxWaitFds = 16;
constexpr uint64_t spinUs = 200;

HostClockMode clockMode = HOST_CLOCK_VIRTUAL;
uint64_t virtualNowUs;
uint64_t wallBaseUs;
uint64_t ticksDelivered;  // SysTicks since power-on
int maskDepth;
bool maskedForGood;
bool inInterrupt;
bool switchRequested;
uint64_t wakeLateUs;       // the last wait ended that long after its due time
uint64_t stallNextWakeUs;  // test support: the next virtual wait ends this late
std::vector<const HostIrqSource *> sources;

uint64_t wallUs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

uint64_t nextTickUs(void) { return (ticksDelivered + 1) * tickUs; }

uint64_t earliestSourceEventUs(void) {
  uint64_t earliest = UINT64_MAX;
  for (const HostIrqSource *src : sources) {
    if (src->nextEventUs == nullptr) {
      continue;
    }
    uint64_t at = src->nextEventUs(src->ctx);
    if (at < earliest) {
      earliest = at;
    }
  }
  return earliest;
}

bool interruptsDeliverable(void) { return maskDepth == 0 && !maskedForGood && !inInterrupt; }

// The earliest of the given time and the events after `now` that a wait
// must not sleep past. With dueWakes, a source event that is already due
// (bytes that the link took from the serial device while the board was
// busy) ends the wait at once: sleeping on the device would not see them
// again, and the board would stay deaf until the next time-out.
uint64_t nextWakeUs(uint64_t now, uint64_t target, bool withTicks, bool dueWakes) {
  const uint64_t sourceAt = earliestSourceEventUs();
  if (dueWakes && sourceAt <= now && interruptsDeliverable()) {
    return now;
  }
  uint64_t candidates[4] = {
      sourceAt,
      hostPowerOffUs() == 0 ? UINT64_MAX : hostPowerOffUs(),
      hostRunLimitUs(),
      withTicks ? nextTickUs() : UINT64_MAX,
  };
  uint64_t next = target;
  for (uint64_t at : candidates) {
    if (at > now && at < next) {
      next = at;
    }
  }
  return next;
}

int collectFds(struct pollfd *fds) {
  int count = 0;
  for (const HostIrqSource *src : sources) {
    if (src->waitFd == nullptr || count == maxWaitFds) {
      continue;
    }
    int fd = src->waitFd(src->ctx);
    if (fd >= 0) {
      fds[count].fd = fd;
      fds[count].events = POLLIN;
      fds[count].revents = 0;
      count++;
    }
  }
  return count;
}

// A wait that was due to end at dueUs has ended now.
void noteWake(uint64_t dueUs) {
  const uint64_t now = hostNowUs();
  wakeLateUs = now > dueUs ? now - dueUs : 0;
}

// Sleeps until `untilUs` of simulated time (UINT64_MAX: no limit) or until
// a source's descriptor becomes readable. Outside input ends the wait when
// it comes: such a wake is never late.
void sleepOnSources(uint64_t untilUs) {
  struct pollfd fds[maxWaitFds];
  int count = collectFds(fds);
  struct timespec timeout;
  struct timespec *timeoutPtr = nullptr;
  if (untilUs != UINT64_MAX) {
    uint64_t now = hostNowUs();
    uint64_t us = untilUs > now ? untilUs - now : 0;
    timeout.tv_sec = (time_t)(us / 1000000u);
    timeout.tv_nsec = (long)(us % 1000000u) * 1000;
    timeoutPtr = &timeout;
  }
  int rc;
  do {
    rc = ppoll(count > 0 ? fds : nullptr, (nfds_t)count, timeoutPtr, nullptr);
  } while (rc < 0 && errno == EINTR && timeoutPtr == nullptr);
  noteWake(rc == 0 ? untilUs : hostNowUs());
}

void afterTimePassed(void) {
  hostServiceInterrupts();
  hostCheckPowerOff();
  hostCheckRun();
}

// Real mode: a busy wait that still delivers every tick and event on time.
// A wait shorter than spinUs spins, as the chip's polling loop does: a
// sleep gives the CPU away, and on a busy PC the wake-up can come
// milliseconds late, which, once per byte of the terminal's 87 us, would
// stretch a line past its transmit time-out.
void realWaitUntil(uint64_t targetUs) {
  for (;;) {
    uint64_t now = hostNowUs();
    if (now >= targetUs) {
      return;
    }
    const uint64_t wake = nextWakeUs(now, targetUs, true, true);
    if (wake - now <= spinUs) {
      while (hostNowUs() < wake) {
      }
      noteWake(wake);
    } else {
      sleepOnSources(wake);
    }
    afterTimePassed();
  }
}

}  // namespace

// ---- Clock ----------------------------------------------------------------

void hostClockSetMode(HostClockMode mode) {
  uint64_t now = hostNowUs();
  clockMode = mode;
  if (mode == HOST_CLOCK_REAL) {
    wallBaseUs = wallUs() - now;
  } else {
    virtualNowUs = now;
  }
}

HostClockMode hostClockMode(void) { return clockMode; }

bool hostClockVirtual(void) { return clockMode == HOST_CLOCK_VIRTUAL; }

uint64_t hostNowUs(void) { return clockMode == HOST_CLOCK_REAL ? wallUs() - wallBaseUs : virtualNowUs; }

void hostChargeUs(uint64_t us) {
  if (clockMode == HOST_CLOCK_VIRTUAL) {
    virtualNowUs += us;
  }
}

void hostAdvanceTo(uint64_t targetUs) {
  if (clockMode == HOST_CLOCK_REAL) {
    realWaitUntil(targetUs);
    return;
  }
  // Step from event to event so that ticks and source events arrive in
  // time order. A switch inside may run other tasks; time may then be past
  // the target when this context continues.
  while (virtualNowUs < targetUs) {
    virtualNowUs = nextWakeUs(virtualNowUs, targetUs, true, false);
    wakeLateUs = stallNextWakeUs;
    virtualNowUs += stallNextWakeUs;
    stallNextWakeUs = 0;
    afterTimePassed();
  }
}

uint64_t hostWakeLateUs(void) { return wakeLateUs; }

void hostStallNextWakeUs(uint64_t us) { stallNextWakeUs = us; }

void hostStallHereUs(uint64_t us) { hostChargeUs(us); }

void hostBusyWaitUs(uint64_t us) { hostAdvanceTo(hostNowUs() + us); }

// A polling loop's pause: up to the next tick or source event. A source
// event that is due already but cannot be taken (its interrupt is held off)
// does not count, so the loop still moves on to the next tick.
void hostWaitNextEvent(void) {
  const uint64_t now = hostNowUs();
  hostAdvanceTo(nextWakeUs(now, nextTickUs(), true, false));
}

void hostClockReset(void) {
  clockMode = HOST_CLOCK_VIRTUAL;
  virtualNowUs = 0;
  wallBaseUs = 0;
  ticksDelivered = 0;
  maskDepth = 0;
  maskedForGood = false;
  inInterrupt = false;
  switchRequested = false;
  wakeLateUs = 0;
  stallNextWakeUs = 0;
  sources.clear();
}

// ---- Interrupts -----------------------------------------------------------

void hostIrqRegister(const HostIrqSource *src) {
  for (const HostIrqSource *known : sources) {
    if (known == src) {
      return;
    }
  }
  sources.push_back(src);
}

bool hostInInterrupt(void) { return inInterrupt; }

void hostDisableInterrupts(void) { maskedForGood = true; }

void hostCriticalEnter(void) { maskDepth++; }

void hostCriticalExit(void) {
  configASSERT(maskDepth > 0);
  maskDepth--;
}

void hostRequestSwitch(void) { switchRequested = true; }

void hostServiceInterrupts(void) {
  if (maskDepth > 0 || maskedForGood || inInterrupt) {
    return;
  }
  for (int round = 0; round < maxServiceRounds; round++) {
    bool ran = false;
    uint64_t now = hostNowUs();
    while (nextTickUs() <= now && !maskedForGood) {
      ticksDelivered++;
      inInterrupt = true;
      SysTick_Handler();
      inInterrupt = false;
      ran = true;
    }
    for (size_t i = 0; i < sources.size() && !maskedForGood; i++) {
      const HostIrqSource *src = sources[i];
      inInterrupt = true;
      bool served = src->service(src->ctx, now);
      inInterrupt = false;
      ran = ran || served;
    }
    if (!ran) {
      break;
    }
  }
  if (switchRequested) {
    switchRequested = false;
    hostSwitchAfterInterrupt();
  }
}

// The idle task's wait: until a task other than idle is ready. Virtual
// time jumps to the next moment something can happen; real time sleeps on
// the sources' descriptors until then.
void hostIdleUntilReady(void) {
  while (!kernelOtherTaskReady()) {
    uint64_t now = hostNowUs();
    uint64_t target = UINT64_MAX;
    uint64_t wakeTick;
    if (kernelNextWakeTick(&wakeTick)) {
      uint64_t ahead = wakeTick > kernelTickCount() ? wakeTick - kernelTickCount() : 1;
      target = (ticksDelivered + ahead) * tickUs;
    }
    const uint64_t timeout = target;
    target = nextWakeUs(now, timeout, false, true);
    if (target <= now) {
      // Something is due already: deliver it. If that readies no task, the
      // event cannot be taken now (e.g. its interrupt is held off); wait
      // for the next one instead of spinning on it.
      afterTimePassed();
      if (kernelOtherTaskReady()) {
        break;
      }
      target = nextWakeUs(now, timeout, false, false);
    }
    if (clockMode == HOST_CLOCK_REAL) {
      sleepOnSources(target);
      afterTimePassed();
      continue;
    }
    if (target != UINT64_MAX) {
      hostAdvanceTo(target);
      continue;
    }
    // Nothing will ever happen in simulated time: only outside input can
    // wake the board.
    struct pollfd fds[maxWaitFds];
    if (collectFds(fds) == 0) {
      hostHalt("simulated board stalled: every task is blocked for ever");
    }
    sleepOnSources(UINT64_MAX);
    afterTimePassed();
  }
}
