// Internals shared by the modules of libsimdut.so, the simulated DUT's
// preload library. Nothing here is visible outside the library.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "simdutState.h"

#define SIMDUT_HIDDEN __attribute__((visibility("hidden")))

// The C library's own entry points, found with dlsym(RTLD_NEXT).
struct SimdutRealCalls {
  int (*open)(const char *, int, ...);
  int (*openat)(int, const char *, int, ...);
  int (*close)(int);
  int (*ioctl)(int, unsigned long, ...);
  long (*sysconf)(int);
};
SIMDUT_HIDDEN const SimdutRealCalls *simdutReal(void);

// An environment variable as an unsigned number, or fallback when it is
// unset or not a number.
SIMDUT_HIDDEN uint64_t simdutEnvNumber(const char *name, uint64_t fallback);

// The shared line state (file-backed with SIMDUT_GPIO_STATE, else private to
// this process tree). Lock before changing lines; unlock publishes them and
// brings the tester's pin header up to date before it returns.
SIMDUT_HIDDEN SimdutState *simdutStateLock(void);
SIMDUT_HIDDEN void simdutStateUnlock(SimdutState *state);
SIMDUT_HIDDEN uint32_t simdutChipCount(void);

// Recomputes the tester's pin header (SIMDUT_WIRING + SIMDUT_PINHEADER) from
// the DUT lines. Called with the state locked.
SIMDUT_HIDDEN void simdutWiringUpdate(const SimdutState *state);

// Opening "/dev/gpiochipN": -2 when path is not an emulated chip (the caller
// passes it on), else the new descriptor or -1 with errno.
SIMDUT_HIDDEN int simdutChipOpen(const char *path, int flags);
// True when fd is one the emulation handed out; *result is then the ioctl's
// or close's result.
SIMDUT_HIDDEN bool simdutIoctl(int fd, unsigned long request, void *arg, int *result);
SIMDUT_HIDDEN bool simdutClose(int fd, int *result);
