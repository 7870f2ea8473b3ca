// The one mapping of the shared pin-header file (see pinHeaderFile.h). It is
// compiled into each user (the simulated board and the preload library), with
// that user's flags: the preload must stay free of sanitizers and of the C++
// run time, so nothing here uses either.
#include "pinHeaderFile.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

PinHeaderFile *pinHeaderFileMap(int fd, const char *who, const char *path) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    fprintf(stderr, "%s: pin header %s: %s\n", who, path, strerror(errno));
    return nullptr;
  }
  if (st.st_size == 0 && ftruncate(fd, sizeof(PinHeaderFile)) != 0) {
    fprintf(stderr, "%s: pin header %s: %s\n", who, path, strerror(errno));
    return nullptr;
  }
  if (st.st_size != 0 && st.st_size != (off_t)sizeof(PinHeaderFile)) {
    fprintf(stderr, "%s: pin header %s: %lld bytes, expected %zu\n", who, path, (long long)st.st_size,
            sizeof(PinHeaderFile));
    return nullptr;
  }
  void *p = mmap(nullptr, sizeof(PinHeaderFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    fprintf(stderr, "%s: pin header %s: mmap: %s\n", who, path, strerror(errno));
    return nullptr;
  }
  PinHeaderFile *file = static_cast<PinHeaderFile *>(p);
  // Both sides may find the fresh file at once: only one store of the magic
  // wins, and either outcome leaves PIN_HEADER_MAGIC in place.
  uint32_t magic = 0;
  if (!__atomic_compare_exchange_n(&file->magic, &magic, PIN_HEADER_MAGIC, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE) &&
      magic != PIN_HEADER_MAGIC) {
    fprintf(stderr, "%s: pin header %s: not a pin-header file (magic %08x)\n", who, path, magic);
    munmap(p, sizeof(PinHeaderFile));
    return nullptr;
  }
  return file;
}

void pinHeaderFileUnmap(PinHeaderFile *file) {
  if (file != nullptr) {
    munmap(file, sizeof(PinHeaderFile));
  }
}
