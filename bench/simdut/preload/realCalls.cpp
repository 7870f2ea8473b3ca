// Resolution of the C library's entry points that the library interposes,
// and small helpers for its settings.
#include <dlfcn.h>
#include <stdlib.h>

#include "simdut.h"

static SimdutRealCalls realCalls;
static int resolved;

const SimdutRealCalls *simdutReal(void) {
  if (__atomic_load_n(&resolved, __ATOMIC_ACQUIRE) != 0) {
    return &realCalls;
  }
  // Resolving twice from two threads gives the same pointers: harmless.
  realCalls.open = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
  realCalls.openat = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
  realCalls.close = (int (*)(int))dlsym(RTLD_NEXT, "close");
  realCalls.ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  realCalls.sysconf = (long (*)(int))dlsym(RTLD_NEXT, "sysconf");
  __atomic_store_n(&resolved, 1, __ATOMIC_RELEASE);
  return &realCalls;
}

uint64_t simdutEnvNumber(const char *name, uint64_t fallback) {
  const char *text = getenv(name);
  if (text == nullptr || *text == '\0') {
    return fallback;
  }
  char *end = nullptr;
  unsigned long long value = strtoull(text, &end, 0);
  if (end == text || *end != '\0') {
    return fallback;
  }
  return value;
}
