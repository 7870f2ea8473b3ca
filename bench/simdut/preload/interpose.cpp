// The C library names that libsimdut.so interposes. Each one looks only at
// the GPIO chip paths, the descriptors the emulation handed out and
// sysconf(_SC_AVPHYS_PAGES); everything else goes straight to the C library.
#include <fcntl.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "simdut.h"

#define SIMDUT_EXPORT extern "C" __attribute__((visibility("default")))

// Free memory the simulated module reports: 3 GiB, like a module after boot.
static const uint64_t DEFAULT_AVPHYS_BYTES = 3221225472ull;

static bool takesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// The open family's optional mode argument, present only when the flags ask
// for one. A macro: the variadic arguments belong to the calling function.
#define MODE_ARGUMENT(flags, mode)        \
  do {                                    \
    if (takesMode(flags)) {               \
      va_list args;                       \
      va_start(args, flags);              \
      (mode) = (mode_t)va_arg(args, int); \
      va_end(args);                       \
    }                                     \
  } while (0)

static int openPath(int dirfd, const char *path, int flags, mode_t mode) {
  int fd = simdutChipOpen(path, flags);
  if (fd != -2) {
    return fd;
  }
  if (dirfd == AT_FDCWD) {
    return simdutReal()->open(path, flags, mode);
  }
  return simdutReal()->openat(dirfd, path, flags, mode);
}

SIMDUT_EXPORT int open(const char *path, int flags, ...) {
  mode_t mode = 0;
  MODE_ARGUMENT(flags, mode);
  return openPath(AT_FDCWD, path, flags, mode);
}

SIMDUT_EXPORT int open64(const char *path, int flags, ...) {
  mode_t mode = 0;
  MODE_ARGUMENT(flags, mode);
  return openPath(AT_FDCWD, path, flags, mode);
}

SIMDUT_EXPORT int openat(int dirfd, const char *path, int flags, ...) {
  mode_t mode = 0;
  MODE_ARGUMENT(flags, mode);
  return openPath(dirfd, path, flags, mode);
}

SIMDUT_EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
  mode_t mode = 0;
  MODE_ARGUMENT(flags, mode);
  return openPath(dirfd, path, flags, mode);
}

// The fortified forms that _FORTIFY_SOURCE builds call for opens without a
// mode.
SIMDUT_EXPORT int __open_2(const char *path, int flags) { return openPath(AT_FDCWD, path, flags, 0); }
SIMDUT_EXPORT int __open64_2(const char *path, int flags) { return openPath(AT_FDCWD, path, flags, 0); }
SIMDUT_EXPORT int __openat_2(int dirfd, const char *path, int flags) { return openPath(dirfd, path, flags, 0); }
SIMDUT_EXPORT int __openat64_2(int dirfd, const char *path, int flags) { return openPath(dirfd, path, flags, 0); }

SIMDUT_EXPORT int close(int fd) {
  int result = 0;
  if (simdutClose(fd, &result)) {
    return result;
  }
  return simdutReal()->close(fd);
}

// Every ioctl request of interest passes a pointer; others are forwarded with
// the argument word as it came.
SIMDUT_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void *arg = va_arg(args, void *);
  va_end(args);
  int result = 0;
  if (simdutIoctl(fd, request, arg, &result)) {
    return result;
  }
  return simdutReal()->ioctl(fd, request, arg);
}

SIMDUT_EXPORT long sysconf(int name) noexcept {
  const SimdutRealCalls *real = simdutReal();
  if (name != _SC_AVPHYS_PAGES) {
    return real->sysconf(name);
  }
  long pageSize = real->sysconf(_SC_PAGESIZE);
  uint64_t bytes = simdutEnvNumber("SIMDUT_AVPHYS_BYTES", DEFAULT_AVPHYS_BYTES);
  return (long)(bytes / (uint64_t)pageSize);
}
