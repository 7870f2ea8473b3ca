// Emulation of the GPIO character device, user API v1, for
// "/dev/gpiochip0" .. "/dev/gpiochip<SIMDUT_GPIO_CHIPS-1>" (32 lines each):
// chip and line information, line handles checked as the kernel checks them,
// and getting and setting line values. Chip and handle descriptors are real
// memfd descriptors, so their numbers never collide with the process's
// other files; the emulation keeps what each one stands for in a table
// indexed by descriptor number.
//
// Test hooks, read at each use:
//   SIMDUT_GPIO_ABSENT=2,4       these chips do not exist (ENOENT)
//   SIMDUT_GPIO_FAIL_REQUEST=k   the k-th line request of this process fails (EIO)
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "simdut.h"

#define MAX_TRACKED_FDS 4096

enum FdKind : uint8_t {
  FD_KIND_NONE,
  FD_KIND_CHIP,
  FD_KIND_HANDLE,
};

struct FdEntry {
  FdKind kind;
  uint8_t chip;
  uint8_t lineCount;
  uint32_t flags;  // GPIOHANDLE_REQUEST_* of a handle
  dev_t dev;       // identity of the memfd, to spot a descriptor number reused
  ino_t ino;       // after a close the emulation did not see
  uint8_t offsets[GPIOHANDLES_MAX];
};

static FdEntry fdTable[MAX_TRACKED_FDS];
static unsigned lineRequestCount;

static const uint32_t VALID_REQUEST_FLAGS = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT |
                                            GPIOHANDLE_REQUEST_ACTIVE_LOW | GPIOHANDLE_REQUEST_OPEN_DRAIN |
                                            GPIOHANDLE_REQUEST_OPEN_SOURCE | GPIOHANDLE_REQUEST_BIAS_PULL_UP |
                                            GPIOHANDLE_REQUEST_BIAS_PULL_DOWN | GPIOHANDLE_REQUEST_BIAS_DISABLE;
static const uint32_t BIAS_FLAGS = GPIOHANDLE_REQUEST_BIAS_PULL_UP | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN |
                                   GPIOHANDLE_REQUEST_BIAS_DISABLE;

// "/dev/gpiochip" followed by one or two decimal digits and nothing else.
static bool parseChipPath(const char *path, unsigned *chip) {
  static const char prefix[] = "/dev/gpiochip";
  if (path == nullptr || strncmp(path, prefix, sizeof prefix - 1) != 0) {
    return false;
  }
  const char *digits = path + sizeof prefix - 1;
  unsigned value = 0;
  int n = 0;
  for (; digits[n] >= '0' && digits[n] <= '9'; n++) {
    value = value * 10 + (unsigned)(digits[n] - '0');
  }
  if (n == 0 || n > 2 || digits[n] != '\0') {
    return false;
  }
  *chip = value;
  return true;
}

static bool chipAbsent(unsigned chip) {
  const char *list = getenv("SIMDUT_GPIO_ABSENT");
  while (list != nullptr && *list != '\0') {
    char *end = nullptr;
    unsigned long value = strtoul(list, &end, 10);
    if (end == list) {
      return false;
    }
    if (value == chip) {
      return true;
    }
    list = (*end == ',') ? end + 1 : end;
  }
  return false;
}

// A fresh memfd recorded as kind; -1 with errno on failure.
static int newDescriptor(const char *name, bool closeOnExec, FdEntry *entry) {
  int fd = memfd_create(name, closeOnExec ? MFD_CLOEXEC : 0);
  if (fd < 0) {
    return -1;
  }
  struct stat info;
  if (fd >= MAX_TRACKED_FDS || fstat(fd, &info) != 0) {
    simdutReal()->close(fd);
    errno = EMFILE;
    return -1;
  }
  entry->dev = info.st_dev;
  entry->ino = info.st_ino;
  fdTable[fd] = *entry;
  return fd;
}

int simdutChipOpen(const char *path, int flags) {
  unsigned chip = 0;
  if (!parseChipPath(path, &chip)) {
    return -2;
  }
  if (chip >= simdutChipCount() || chipAbsent(chip)) {
    errno = ENOENT;
    return -1;
  }
  char name[32];
  snprintf(name, sizeof name, "gpiochip%u", chip);
  FdEntry entry;
  memset(&entry, 0, sizeof entry);
  entry.kind = FD_KIND_CHIP;
  entry.chip = (uint8_t)chip;
  SimdutState *state = simdutStateLock();
  int fd = newDescriptor(name, (flags & O_CLOEXEC) != 0, &entry);
  simdutStateUnlock(state);
  return fd;
}

// The entry of a descriptor the emulation handed out, or null. Called with
// the state locked.
static FdEntry *entryFor(int fd) {
  if (fd < 0 || fd >= MAX_TRACKED_FDS || fdTable[fd].kind == FD_KIND_NONE) {
    return nullptr;
  }
  FdEntry *entry = &fdTable[fd];
  struct stat info;
  if (fstat(fd, &info) != 0 || info.st_dev != entry->dev || info.st_ino != entry->ino) {
    entry->kind = FD_KIND_NONE;
    return nullptr;
  }
  return entry;
}

static bool mayBeTracked(int fd) {
  return fd >= 0 && fd < MAX_TRACKED_FDS && __atomic_load_n(&fdTable[fd].kind, __ATOMIC_RELAXED) != FD_KIND_NONE;
}

static SimdutLineState *lineOf(SimdutState *state, unsigned chip, unsigned offset) {
  return &state->lines[chip * SIMDUT_CHIP_LINES + offset];
}

static bool ownerAlive(const SimdutLineState *line) {
  if (line->ownerPid <= 0) {
    return false;
  }
  return kill(line->ownerPid, 0) == 0 || errno == EPERM;
}

static bool lineBusy(const SimdutLineState *line) {
  return (line->flags & SIMDUT_LINE_REQUESTED) != 0 && ownerAlive(line);
}

static void storeLineFlags(SimdutLineState *line, uint32_t flags) {
  __atomic_store_n(&line->flags, flags, __ATOMIC_RELEASE);
}

static int chipInfo(const FdEntry *entry, void *arg) {
  struct gpiochip_info info;
  memset(&info, 0, sizeof info);
  snprintf(info.name, sizeof info.name, "gpiochip%u", entry->chip);
  snprintf(info.label, sizeof info.label, "simdut-gpio%u", entry->chip);
  info.lines = SIMDUT_CHIP_LINES;
  memcpy(arg, &info, sizeof info);
  return 0;
}

static uint32_t lineInfoFlags(uint32_t lineFlags) {
  uint32_t flags = 0;
  if (lineFlags & SIMDUT_LINE_REQUESTED) flags |= GPIOLINE_FLAG_KERNEL;
  if (lineFlags & SIMDUT_LINE_OUTPUT) flags |= GPIOLINE_FLAG_IS_OUT;
  if (lineFlags & SIMDUT_LINE_ACTIVE_LOW) flags |= GPIOLINE_FLAG_ACTIVE_LOW;
  if (lineFlags & SIMDUT_LINE_OPEN_DRAIN) flags |= GPIOLINE_FLAG_OPEN_DRAIN;
  if (lineFlags & SIMDUT_LINE_OPEN_SOURCE) flags |= GPIOLINE_FLAG_OPEN_SOURCE;
  if (lineFlags & SIMDUT_LINE_PULL_UP) flags |= GPIOLINE_FLAG_BIAS_PULL_UP;
  if (lineFlags & SIMDUT_LINE_PULL_DOWN) flags |= GPIOLINE_FLAG_BIAS_PULL_DOWN;
  if (lineFlags & SIMDUT_LINE_BIAS_DISABLE) flags |= GPIOLINE_FLAG_BIAS_DISABLE;
  return flags;
}

static int lineInfo(SimdutState *state, const FdEntry *entry, void *arg) {
  struct gpioline_info info;
  memcpy(&info, arg, sizeof info);
  if (info.line_offset >= SIMDUT_CHIP_LINES) {
    errno = EINVAL;
    return -1;
  }
  const SimdutLineState *line = lineOf(state, entry->chip, info.line_offset);
  uint32_t offset = info.line_offset;
  memset(&info, 0, sizeof info);
  info.line_offset = offset;
  if (lineBusy(line)) {
    info.flags = lineInfoFlags(line->flags);
    snprintf(info.consumer, sizeof info.consumer, "%s", line->label);
  } else {
    // A free line keeps the direction of its last request.
    info.flags = lineInfoFlags(line->flags & SIMDUT_LINE_OUTPUT);
  }
  memcpy(arg, &info, sizeof info);
  return 0;
}

// The kernel's rules for v1 request flags.
static bool requestFlagsValid(uint32_t flags) {
  if ((flags & ~VALID_REQUEST_FLAGS) != 0) return false;
  if ((flags & GPIOHANDLE_REQUEST_INPUT) && (flags & GPIOHANDLE_REQUEST_OUTPUT)) return false;
  if ((flags & GPIOHANDLE_REQUEST_OPEN_DRAIN) && (flags & GPIOHANDLE_REQUEST_OPEN_SOURCE)) return false;
  if ((flags & (GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE)) &&
      !(flags & GPIOHANDLE_REQUEST_OUTPUT)) {
    return false;
  }
  uint32_t bias = flags & BIAS_FLAGS;
  if ((bias & (bias - 1)) != 0) return false;
  if (bias != 0 && !(flags & (GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT))) return false;
  return true;
}

static uint32_t lineStateFlags(uint32_t requestFlags) {
  uint32_t flags = SIMDUT_LINE_REQUESTED;
  if (requestFlags & GPIOHANDLE_REQUEST_OUTPUT) flags |= SIMDUT_LINE_OUTPUT;
  if (requestFlags & GPIOHANDLE_REQUEST_ACTIVE_LOW) flags |= SIMDUT_LINE_ACTIVE_LOW;
  if (requestFlags & GPIOHANDLE_REQUEST_OPEN_DRAIN) flags |= SIMDUT_LINE_OPEN_DRAIN;
  if (requestFlags & GPIOHANDLE_REQUEST_OPEN_SOURCE) flags |= SIMDUT_LINE_OPEN_SOURCE;
  if (requestFlags & GPIOHANDLE_REQUEST_BIAS_PULL_UP) flags |= SIMDUT_LINE_PULL_UP;
  if (requestFlags & GPIOHANDLE_REQUEST_BIAS_PULL_DOWN) flags |= SIMDUT_LINE_PULL_DOWN;
  if (requestFlags & GPIOHANDLE_REQUEST_BIAS_DISABLE) flags |= SIMDUT_LINE_BIAS_DISABLE;
  return flags;
}

// 0 when the request may be granted, else the errno the kernel gives.
static int checkRequest(SimdutState *state, unsigned chip, const struct gpiohandle_request *request) {
  if (request->lines == 0 || request->lines > GPIOHANDLES_MAX) return EINVAL;
  if (!requestFlagsValid(request->flags)) return EINVAL;
  for (uint32_t i = 0; i < request->lines; i++) {
    uint32_t offset = request->lineoffsets[i];
    if (offset >= SIMDUT_CHIP_LINES) return EINVAL;
    // A line named twice is busy by the time the kernel reaches it again.
    for (uint32_t j = 0; j < i; j++) {
      if (request->lineoffsets[j] == offset) return EBUSY;
    }
    if (lineBusy(lineOf(state, chip, offset))) return EBUSY;
  }
  return 0;
}

static void claimLines(SimdutState *state, const FdEntry *handle, const struct gpiohandle_request *request) {
  uint32_t baseFlags = lineStateFlags(request->flags);
  bool activeLow = (request->flags & GPIOHANDLE_REQUEST_ACTIVE_LOW) != 0;
  bool output = (request->flags & GPIOHANDLE_REQUEST_OUTPUT) != 0;
  for (uint32_t i = 0; i < handle->lineCount; i++) {
    SimdutLineState *line = lineOf(state, handle->chip, handle->offsets[i]);
    uint32_t flags = baseFlags;
    if (output && ((request->default_values[i] != 0) != activeLow)) {
      flags |= SIMDUT_LINE_LEVEL;
    }
    memset(line->label, 0, sizeof line->label);
    // The kernel labels a line requested without a consumer name "?".
    const char *label = request->consumer_label[0] != '\0' ? request->consumer_label : "?";
    snprintf(line->label, sizeof line->label, "%.*s", (int)(SIMDUT_LABEL_SIZE - 1), label);
    line->ownerPid = (int32_t)getpid();
    storeLineFlags(line, flags);
  }
}

static int lineHandle(SimdutState *state, const FdEntry *chipEntry, void *arg) {
  struct gpiohandle_request request;
  memcpy(&request, arg, sizeof request);
  unsigned failAt = (unsigned)simdutEnvNumber("SIMDUT_GPIO_FAIL_REQUEST", 0);
  lineRequestCount++;
  if (failAt != 0 && lineRequestCount == failAt) {
    errno = EIO;
    return -1;
  }
  int error = checkRequest(state, chipEntry->chip, &request);
  if (error != 0) {
    errno = error;
    return -1;
  }
  FdEntry handle;
  memset(&handle, 0, sizeof handle);
  handle.kind = FD_KIND_HANDLE;
  handle.chip = chipEntry->chip;
  handle.lineCount = (uint8_t)request.lines;
  handle.flags = request.flags;
  for (uint32_t i = 0; i < request.lines; i++) {
    handle.offsets[i] = (uint8_t)request.lineoffsets[i];
  }
  // Line handles are close-on-exec, as the kernel makes them.
  int fd = newDescriptor("gpio-linehandle", true, &handle);
  if (fd < 0) {
    return -1;
  }
  claimLines(state, &handle, &request);
  request.fd = fd;
  memcpy(arg, &request, sizeof request);
  return 0;
}

static int getValues(SimdutState *state, const FdEntry *handle, void *arg) {
  struct gpiohandle_data data;
  memset(&data, 0, sizeof data);
  for (uint32_t i = 0; i < handle->lineCount; i++) {
    uint32_t flags = lineOf(state, handle->chip, handle->offsets[i])->flags;
    // An input reads what its bias gives: nothing on the simulated DUT drives it.
    bool physical = (flags & SIMDUT_LINE_OUTPUT) ? (flags & SIMDUT_LINE_LEVEL) != 0
                                                 : (flags & SIMDUT_LINE_PULL_UP) != 0;
    data.values[i] = (uint8_t)(physical != ((flags & SIMDUT_LINE_ACTIVE_LOW) != 0));
  }
  memcpy(arg, &data, sizeof data);
  return 0;
}

static int setValues(SimdutState *state, const FdEntry *handle, const void *arg) {
  if ((handle->flags & GPIOHANDLE_REQUEST_OUTPUT) == 0) {
    errno = EPERM;
    return -1;
  }
  struct gpiohandle_data data;
  memcpy(&data, arg, sizeof data);
  for (uint32_t i = 0; i < handle->lineCount; i++) {
    SimdutLineState *line = lineOf(state, handle->chip, handle->offsets[i]);
    bool physical = (data.values[i] != 0) != ((line->flags & SIMDUT_LINE_ACTIVE_LOW) != 0);
    uint32_t flags = line->flags & ~SIMDUT_LINE_LEVEL;
    storeLineFlags(line, physical ? flags | SIMDUT_LINE_LEVEL : flags);
  }
  return 0;
}

static int chipIoctl(SimdutState *state, const FdEntry *entry, unsigned long request, void *arg) {
  switch (request) {
    case GPIO_GET_CHIPINFO_IOCTL:
      return chipInfo(entry, arg);
    case GPIO_GET_LINEINFO_IOCTL:
      return lineInfo(state, entry, arg);
    case GPIO_GET_LINEHANDLE_IOCTL:
      return lineHandle(state, entry, arg);
    default:
      // Line events, watches and the v2 calls are not emulated.
      errno = EINVAL;
      return -1;
  }
}

static int handleIoctl(SimdutState *state, const FdEntry *entry, unsigned long request, void *arg) {
  switch (request) {
    case GPIOHANDLE_GET_LINE_VALUES_IOCTL:
      return getValues(state, entry, arg);
    case GPIOHANDLE_SET_LINE_VALUES_IOCTL:
      return setValues(state, entry, arg);
    default:
      // GPIOHANDLE_SET_CONFIG_IOCTL is not emulated.
      errno = EINVAL;
      return -1;
  }
}

bool simdutIoctl(int fd, unsigned long request, void *arg, int *result) {
  if (!mayBeTracked(fd)) {
    return false;
  }
  SimdutState *state = simdutStateLock();
  const FdEntry *entry = entryFor(fd);
  if (entry == nullptr) {
    simdutStateUnlock(state);
    return false;
  }
  if (arg == nullptr) {
    errno = EFAULT;
    *result = -1;
  } else if (entry->kind == FD_KIND_CHIP) {
    *result = chipIoctl(state, entry, request, arg);
  } else {
    *result = handleIoctl(state, entry, request, arg);
  }
  simdutStateUnlock(state);
  return true;
}

// As the kernel frees a line: no longer claimed, no label, settings gone,
// but an output keeps its direction (the line information still says
// output, as gpiolib's does); it drives nothing without a request.
static void releaseLines(SimdutState *state, const FdEntry *handle) {
  for (uint32_t i = 0; i < handle->lineCount; i++) {
    SimdutLineState *line = lineOf(state, handle->chip, handle->offsets[i]);
    storeLineFlags(line, line->flags & SIMDUT_LINE_OUTPUT);
    line->ownerPid = 0;
    memset(line->label, 0, sizeof line->label);
  }
}

bool simdutClose(int fd, int *result) {
  if (!mayBeTracked(fd)) {
    return false;
  }
  SimdutState *state = simdutStateLock();
  FdEntry *entry = entryFor(fd);
  if (entry == nullptr) {
    simdutStateUnlock(state);
    return false;
  }
  if (entry->kind == FD_KIND_HANDLE) {
    releaseLines(state, entry);
  }
  entry->kind = FD_KIND_NONE;
  *result = simdutReal()->close(fd);
  simdutStateUnlock(state);
  return true;
}
