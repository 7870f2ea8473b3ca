// The simulated pin header: in-process drives and the shared pin-header
// file (see hostPins.h).
#include "hostPins.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "boardInternal.h"
#include "pinHeaderFile.h"

namespace {

constexpr int portCount = 8;

// One word per port, one bit per pin. A drivenHigh bit counts only while the same drivenMask bit
// is set; releasing a pin clears both.
uint16_t drivenMask[portCount];
uint16_t drivenHigh[portCount];
PinHeaderFile *headerFile;

}  // namespace

int hostPinsPortIndex(const GPIO_TypeDef *port) { return hostGpioPortIndex(port); }

void hostPinsDrive(GPIO_TypeDef *port, uint16_t mask, bool high) {
  int i = hostPinsPortIndex(port);
  if (i < 0) {
    return;
  }
  drivenMask[i] |= mask;
  // Pins outside the mask keep their level: with 0x0005 stored, driving mask 0x0004 low leaves
  // 0x0001.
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
  // Detaching first means a failed open or mapping leaves no file attached, not the previous one.
  hostPinsDetachFile();
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    fprintf(stderr, "tester-sim: pin header %s: %s\n", path, strerror(errno));
    return false;
  }
  headerFile = pinHeaderFileMap(fd, "tester-sim", path);
  close(fd);  // the mapping stays
  return headerFile != nullptr;
}

void hostPinsDetachFile(void) {
  pinHeaderFileUnmap(headerFile);
  // Null makes hostPinsHeaderLevel skip the file, so it can't read through the dropped mapping.
  headerFile = nullptr;
}

// The header's level of one pin: true and *high when something drives it.
bool hostPinsHeaderLevel(int portIndex, int bit, bool *high) {
  if (portIndex < 0 || portIndex >= portCount) {
    return false;
  }
  uint16_t mask = (uint16_t)(1u << bit);
  // The table wins even when it drives low, hiding a high in the file.
  if (drivenMask[portIndex] & mask) {
    *high = (drivenHigh[portIndex] & mask) != 0;
    return true;
  }
  if (headerFile == nullptr) {
    return false;
  }
  // Another process may store here at any time; a single load keeps the driven and level bits from
  // the same moment.
  uint32_t word = __atomic_load_n(&headerFile->ports[portIndex], __ATOMIC_ACQUIRE);
  if ((pinHeaderDriven(word) & mask) == 0) {
    return false;
  }
  *high = (pinHeaderLevel(word) & mask) != 0;
  return true;
}
