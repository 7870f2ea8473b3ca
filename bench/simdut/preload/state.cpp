// The shared line state: a file mapped shared when SIMDUT_GPIO_STATE names
// one, else an anonymous shared mapping for this process tree. Changes are
// made under an in-process spin lock plus an flock on the file, and are
// bracketed by the sequence counter that readers check (simdutState.h).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "simdut.h"

// Sets up the line table on first use and hands it out under lock. simdutStateLock and
// simdutChipCount both take the spin lock before testing sharedState, so initState runs with it
// held and two threads cannot map the table twice. The lock is not recursive: calling either
// function between simdutStateLock and simdutStateUnlock on the same thread spins forever.
static const uint64_t DEFAULT_CHIP_COUNT = 5;

static int processLock;
static SimdutState *sharedState;
static int stateFd = -1;
static uint32_t chipCount;

static void spinLock(void) {
  while (__atomic_exchange_n(&processLock, 1, __ATOMIC_ACQUIRE) != 0) {
  }
}

static void spinUnlock(void) { __atomic_store_n(&processLock, 0, __ATOMIC_RELEASE); }

static void initHeader(SimdutState *state) {
  memset(state, 0, sizeof *state);
  state->version = SIMDUT_STATE_VERSION;
  state->chipCount = chipCount;
  state->linesPerChip = SIMDUT_CHIP_LINES;
  // Stored last with release order, so a reader whose acquire load sees the magic also sees the
  // version and counts written above.
  __atomic_store_n(&state->magic, SIMDUT_STATE_MAGIC, __ATOMIC_RELEASE);
}

static SimdutState *mapStateFile(const char *path) {
  int fd = simdutReal()->open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return nullptr;
  }
  // Held across the size check and the header write, so of two processes starting together the
  // second finds a finished header and keeps its lines.
  flock(fd, LOCK_EX);
  struct stat info;
  bool fresh = fstat(fd, &info) != 0 || info.st_size != (off_t)sizeof(SimdutState);
  if (fresh && ftruncate(fd, (off_t)sizeof(SimdutState)) != 0) {
    flock(fd, LOCK_UN);
    simdutReal()->close(fd);
    return nullptr;
  }
  void *mapping = mmap(nullptr, sizeof(SimdutState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) {
    flock(fd, LOCK_UN);
    simdutReal()->close(fd);
    return nullptr;
  }
  SimdutState *state = (SimdutState *)mapping;
  if (fresh || !simdutStateValid(state)) {
    initHeader(state);
  }
  flock(fd, LOCK_UN);
  // Stays open because later flock calls go through it; -1 makes them skip the file lock.
  stateFd = fd;
  return state;
}

static void initState(void) {
  uint64_t chips = simdutEnvNumber("SIMDUT_GPIO_CHIPS", DEFAULT_CHIP_COUNT);
  // Clamped in 64 bits before the cast: 20 becomes 16, and 4294967297 also becomes 16 instead of
  // wrapping to 1.
  chipCount = (uint32_t)(chips > SIMDUT_MAX_CHIPS ? SIMDUT_MAX_CHIPS : chips);
  const char *path = getenv("SIMDUT_GPIO_STATE");
  if (path != nullptr && *path != '\0') {
    sharedState = mapStateFile(path);
    if (sharedState != nullptr) {
      return;
    }
    fprintf(stderr, "simdut: cannot map GPIO state file %s: %s\n", path, strerror(errno));
  }
  void *mapping = mmap(nullptr, sizeof(SimdutState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    fprintf(stderr, "simdut: cannot map GPIO state: %s\n", strerror(errno));
    abort();
  }
  sharedState = (SimdutState *)mapping;
  initHeader(sharedState);
}

SimdutState *simdutStateLock(void) {
  spinLock();
  if (sharedState == nullptr) {
    initState();
  }
  if (stateFd >= 0) {
    flock(stateFd, LOCK_EX);
  }
  // Even to odd, say 6 to 7; the unlock then makes it 8.
  __atomic_add_fetch(&sharedState->sequence, 1, __ATOMIC_SEQ_CST);
  return sharedState;
}

void simdutStateUnlock(SimdutState *state) {
  // Must run before the locks are released, so that the pin header is computed from the lines this
  // change left.
  simdutWiringUpdate(state);
  __atomic_add_fetch(&state->sequence, 1, __ATOMIC_SEQ_CST);
  if (stateFd >= 0) {
    flock(stateFd, LOCK_UN);
  }
  spinUnlock();
}

uint32_t simdutChipCount(void) {
  spinLock();
  if (sharedState == nullptr) {
    initState();
  }
  uint32_t count = chipCount;
  spinUnlock();
  return count;
}
