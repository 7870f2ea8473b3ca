// The simulated pin header: in-process drives and the shared pin-header
// file (see hostPins.h).
#include "hostPins.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../../bench/include/pinHeaderFile.h"

namespace {

constexpr int portCount = 8;

// One bit per pin for each port. A bit in drivenHigh counts only while the same bit in drivenMask
// is set; release clears both.
uint16_t drivenMask[portCount];
uint16_t drivenHigh[portCount];
PinHeaderFile *headerFile;

bool mapFile(int fd, const char *path) {
  // MAP_SHARED makes another process's stores to the file visible here without a reread.
  void *p = mmap(nullptr, sizeof(PinHeaderFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    fprintf(stderr, "pin header %s: mmap: %s\n", path, strerror(errno));
    return false;
  }
  PinHeaderFile *file = static_cast<PinHeaderFile *>(p);
  uint32_t magic = __atomic_load_n(&file->magic, __ATOMIC_ACQUIRE);
  if (magic == 0) {
    // Freshly created (by us or by the harness): nothing driven yet.
    __atomic_store_n(&file->magic, PIN_HEADER_MAGIC, __ATOMIC_RELEASE);
  } else if (magic != PIN_HEADER_MAGIC) {
    fprintf(stderr, "pin header %s: not a pin-header file (magic %08x)\n", path, magic);
    munmap(p, sizeof(PinHeaderFile));
    return false;
  }
  // Published only once the magic is accepted, so a refused file is never consulted for pin
  // levels.
  headerFile = file;
  return true;
}

}  // namespace

int hostPinsPortIndex(const GPIO_TypeDef *port) {
  // A pointer outside the array gives -1, on which drive and release do nothing.
  if (port < &hostGpioPorts[0] || port >= &hostGpioPorts[portCount]) {
    return -1;
  }
  return (int)(port - &hostGpioPorts[0]);
}

void hostPinsDrive(GPIO_TypeDef *port, uint16_t mask, bool high) {
  int i = hostPinsPortIndex(port);
  if (i < 0) {
    return;
  }
  drivenMask[i] |= mask;
  // Only the pins in mask change: with drivenHigh at 0x0005, driving mask 0x0006 high gives
  // 0x0007, driving it low gives 0x0001.
  drivenHigh[i] = high ? (drivenHigh[i] | mask) : (drivenHigh[i] & ~mask);
}

void hostPinsRelease(GPIO_TypeDef *port, uint16_t mask) {
  int i = hostPinsPortIndex(port);
  if (i < 0) {
    return;
  }
  drivenMask[i] &= ~mask;
  drivenHigh[i] &= ~mask;
}

void hostPinsReleaseAll(void) {
  memset(drivenMask, 0, sizeof drivenMask);
  memset(drivenHigh, 0, sizeof drivenHigh);
}

bool hostPinsAttachFile(const char *path) {
  // Dropping the old mapping first means a failed attach leaves no file attached, not the previous
  // one.
  hostPinsDetachFile();
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    fprintf(stderr, "pin header %s: %s\n", path, strerror(errno));
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok && st.st_size == 0) {
    // An existing file of the right size skips this and keeps its contents.
    ok = ftruncate(fd, sizeof(PinHeaderFile)) == 0;  // zero-filled: nothing driven
  } else if (ok && st.st_size != (off_t)sizeof(PinHeaderFile)) {
    fprintf(stderr, "pin header %s: %lld bytes, expected %zu\n", path, (long long)st.st_size,
            sizeof(PinHeaderFile));
    close(fd);
    return false;
  }
  if (!ok) {
    fprintf(stderr, "pin header %s: %s\n", path, strerror(errno));
    close(fd);
    return false;
  }
  ok = mapFile(fd, path);
  close(fd);  // the mapping stays
  return ok;
}

void hostPinsDetachFile(void) {
  // Clearing the pointer makes a repeated detach a no-op and sends later reads past the file.
  if (headerFile != nullptr) {
    munmap(headerFile, sizeof(PinHeaderFile));
    headerFile = nullptr;
  }
}

// The header's level of one pin: true and *high when something drives it.
bool hostPinsHeaderLevel(int portIndex, int bit, bool *high) {
  if (portIndex < 0 || portIndex >= portCount) {
    return false;
  }
  uint16_t mask = (uint16_t)(1u << bit);
  // In-process drives win over the file. For bit 3 the mask is 0x0008.
  if (drivenMask[portIndex] & mask) {
    *high = (drivenHigh[portIndex] & mask) != 0;
    return true;
  }
  if (headerFile == nullptr) {
    return false;
  }
  // A single load supplies both the driven and the level bits, so they belong to the same update.
  uint32_t word = __atomic_load_n(&headerFile->ports[portIndex], __ATOMIC_ACQUIRE);
  if ((pinHeaderDriven(word) & mask) == 0) {
    // *high stays untouched here, and the GPIO model falls back to the pin's pull.
    return false;
  }
  *high = (pinHeaderLevel(word) & mask) != 0;
  return true;
}
