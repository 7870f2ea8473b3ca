// Time of the agent's memory check on a 4 GiB area beside the time of the
// same three passes over memory that is already mapped. The difference is
// what the check spends getting its area: with transparent huge pages it is
// small, without them the first touch alone costs several times the passes.
// Fails when the check takes more than 2.5 times the bare passes, each
// the best of three: on a virtual machine one try of either may also pay
// for the host's own first touch of the guest's memory (a check of 2.5 s
// against passes of 0.77 s once, where it takes 1.3 s against 0.8 s).
//
// Runs with the simulated DUT's sysconf (libsimdut.so preloaded by CTest) so
// that the area is exactly 4 GiB. Exit 77 (skipped) when the machine has no
// transparent huge pages or not enough free memory.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "checks.h"
#include "test.h"

static const int SKIPPED = 77;
static const int64_t AREA_BYTES = int64_t(4) << 30;
static const int64_t SIMULATED_FREE_BYTES = int64_t(6) << 30;
static const double MAX_RATIO = 2.5;
static const size_t HUGE_PAGE = 2u << 20;
static const int ROUNDS = 3;

static double nowSeconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static bool hugePagesAvailable(void) {
  FILE *file = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
  if (file == nullptr) return false;
  char line[128] = {0};
  bool ok = fgets(line, sizeof line, file) != nullptr && strstr(line, "[never]") == nullptr;
  fclose(file);
  return ok;
}

static int64_t memAvailableBytes(void) {
  FILE *file = fopen("/proc/meminfo", "r");
  if (file == nullptr) return 0;
  char line[256];
  long long kib = 0;
  while (fgets(line, sizeof line, file) != nullptr) {
    if (sscanf(line, "MemAvailable: %lld kB", &kib) == 1) break;
  }
  fclose(file);
  return (int64_t)kib * 1024;
}

// The reference: an area mapped and touched before the clock starts, then
// the check's three passes over every third word.
static double timeBarePasses(bool *ok) {
  size_t size = (size_t)AREA_BYTES;
  char *raw = (char *)mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) {
    *ok = false;
    return 0;
  }
  char *area = (char *)(((uintptr_t)raw + HUGE_PAGE - 1) & ~(uintptr_t)(HUGE_PAGE - 1));
  madvise(area, size, MADV_HUGEPAGE);
  for (size_t offset = 0; offset < size; offset += 4096) {
    area[offset] = 1;
  }
  volatile uint32_t *words = (volatile uint32_t *)area;
  uint32_t count = (uint32_t)(size / 4 - 1);
  double start = nowSeconds();
  for (uint32_t i = 0; i < count; i += 3) words[i] = i;
  for (uint32_t i = 0; i < count; i += 3) words[i] = words[i] + 1;
  bool good = true;
  for (uint32_t i = 0; i < count; i += 3) good = good && words[i] == i + 1;
  double elapsed = nowSeconds() - start;
  munmap(raw, size + HUGE_PAGE);
  *ok = good;
  return elapsed;
}

int main(void) {
  if (!hugePagesAvailable()) {
    printf("skipped: transparent huge pages are off on this machine\n");
    return SKIPPED;
  }
  if (memAvailableBytes() < AREA_BYTES + (int64_t(1) << 30)) {
    printf("skipped: less than 5 GiB of free memory\n");
    return SKIPPED;
  }
  setenv("SIMDUT_AVPHYS_BYTES", std::to_string(SIMULATED_FREE_BYTES).c_str(), 1);
  int64_t available = (int64_t)sysconf(_SC_AVPHYS_PAGES) * (int64_t)sysconf(_SC_PAGESIZE);
  if (available != SIMULATED_FREE_BYTES) {
    printf("FAILED: sysconf is not the simulated module's (libsimdut.so not preloaded?)\n");
    return 1;
  }

  // The reference runs first: on a virtual machine the first touch of the
  // guest's memory also pays for the host, and the check must not be charged
  // for that.
  double bareSeconds = 0, checkSeconds = 0;
  for (int round = 0; round < ROUNDS; round++) {
    bool passesOk = false;
    double bare = timeBarePasses(&passesOk);
    if (!passesOk || bare <= 0) {
      printf("FAILED: the reference passes could not run\n");
      return 1;
    }
    uint8_t result = 0;
    double start = nowSeconds();
    memTest(available - AREA_BYTES, &result);
    double check = nowSeconds() - start;
    if (result != TEST_RESULT_OK) {
      printf("FAILED: the memory check did not pass\n");
      return 1;
    }
    bareSeconds = round == 0 ? bare : std::min(bareSeconds, bare);
    checkSeconds = round == 0 ? check : std::min(checkSeconds, check);
  }
  double ratio = checkSeconds / bareSeconds;
  printf(
      "memTest on 4 GiB: %.3f s; the three passes over mapped memory: %.3f s; ratio %.2f (limit %.1f; best of %d)\n",
      checkSeconds, bareSeconds, ratio, MAX_RATIO, ROUNDS);
  return ratio > MAX_RATIO ? 1 : 0;
}
