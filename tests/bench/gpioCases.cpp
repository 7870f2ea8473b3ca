// gpio-cases: the agent's GPIO module cases as one program whose output is
// all that it observed, so that the same binary can run on the sandbox DUT
// (the preload's emulation) and on the kernel DUT (gpio-sim) and the two
// outputs can be compared line by line.
//
// Everything is read back through the GPIO character device itself: line
// information (claimed, direction, consumer label) from the chip, levels
// through the agent's own line handles. Cases: claiming the Quenmark-8MP-WLAN
// record (every line an output at 0 with its pin name), one-hot patterns high
// and low, a number no pin has, a second claim of a claimed line, malformed
// requests, setting an input, a chip that does not exist, no pins, and the
// lines free again once the handles are closed. Exit status 0 unless the
// program itself could not run.
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "deviceQuenmark8mpWlan.h"
#include "gpio.h"

namespace {

constexpr unsigned MAX_PINS = 128;
constexpr unsigned CHIP_LINES = 32;

gpiohandle_request requests[MAX_PINS];

const char *errnoName(int e) {
  switch (e) {
    case 0:
      return "ok";
    case EINVAL:
      return "EINVAL";
    case EBUSY:
      return "EBUSY";
    case EPERM:
      return "EPERM";
    case ENOENT:
      return "ENOENT";
    case EFAULT:
      return "EFAULT";
    default:
      return strerror(e);
  }
}

int openChip(unsigned chip) {
  char path[32];
  snprintf(path, sizeof path, "/dev/gpiochip%u", chip);
  return open(path, O_RDONLY | O_CLOEXEC);
}

// One line's information as "used=U out=O consumer=NAME".
void printLineInfo(unsigned gpio) {
  int chip = openChip(gpio / CHIP_LINES);
  gpioline_info info;
  memset(&info, 0, sizeof info);
  info.line_offset = gpio % CHIP_LINES;
  int rc = chip < 0 ? -1 : ioctl(chip, GPIO_GET_LINEINFO_IOCTL, &info);
  int e = rc == 0 ? 0 : errno;
  if (chip >= 0) close(chip);
  if (rc != 0) {
    printf("  line %u: info %s\n", gpio, errnoName(e));
    return;
  }
  printf("  line %u: used=%d out=%d consumer=%s\n", gpio, (info.flags & GPIOLINE_FLAG_KERNEL) ? 1 : 0,
         (info.flags & GPIOLINE_FLAG_IS_OUT) ? 1 : 0, info.consumer);
}

// The levels of every claimed pin, through its handle, as one line of 0/1
// ('-' without a handle, '?' when the read fails).
void printLevels(const char *what, const TestConfig_t &conf) {
  char levels[MAX_PINS + 1] = {0};
  for (uint32_t i = 0; i < conf.pinCount; i++) {
    gpiohandle_data data;
    memset(&data, 0, sizeof data);
    if (requests[i].fd < 0) {
      levels[i] = '-';
    } else if (ioctl(requests[i].fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) != 0) {
      levels[i] = '?';
    } else {
      levels[i] = data.values[0] ? '1' : '0';
    }
  }
  printf("%s: %s\n", what, levels);
}

// A request for line 31 of chip 0, which no catalogue pin uses.
gpiohandle_request spareLine(uint32_t flags) {
  gpiohandle_request req;
  memset(&req, 0, sizeof req);
  req.lines = 1;
  req.lineoffsets[0] = 31;
  req.flags = flags;
  strcpy(req.consumer_label, "gpio-cases");
  return req;
}

// The spare line's request with fields changed by the caller; prints its
// outcome and closes a handle it got.
void printRequest(const char *what, void (*shape)(gpiohandle_request *)) {
  int chip = openChip(0);
  gpiohandle_request req = spareLine(GPIOHANDLE_REQUEST_OUTPUT);
  shape(&req);
  int rc = ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &req);
  int e = rc == 0 ? 0 : errno;
  printf("request %s: %s\n", what, errnoName(e));
  if (rc == 0) close(req.fd);
  close(chip);
}

void claimCases(const TestConfig_t &conf) {
  printf("init: %s\n", initGpioOutputs(&conf, requests) ? "true" : "false");
  printLevels("levels after init", conf);
  printf("line information after init:\n");
  for (uint32_t i = 0; i < conf.pinCount; i++) printLineInfo(conf.pins[i].dutGpio);

  const uint32_t first = conf.pins[0].dutGpio;
  const uint32_t last = conf.pins[conf.pinCount - 1].dutGpio;
  char what[64];
  const uint32_t ends[] = {first, last};
  for (uint32_t gpio : ends) {
    printf("high %u: %s\n", gpio, setGpioSingleHigh(&conf, gpio, requests) ? "true" : "false");
    snprintf(what, sizeof what, "levels high %u", gpio);
    printLevels(what, conf);
    printf("low %u: %s\n", gpio, setGpioSingleLow(&conf, gpio, requests) ? "true" : "false");
    snprintf(what, sizeof what, "levels low %u", gpio);
    printLevels(what, conf);
  }
  const uint32_t unknown = 9999;
  printf("high %u: %s\n", unknown, setGpioSingleHigh(&conf, unknown, requests) ? "true" : "false");
  printLevels("levels high 9999", conf);
  printf("low %u: %s\n", unknown, setGpioSingleLow(&conf, unknown, requests) ? "true" : "false");
  printLevels("levels low 9999", conf);

  // A second claim of the record: the kernel refuses the first line.
  static gpiohandle_request again[MAX_PINS];
  printf("second init: %s\n", initGpioOutputs(&conf, again) ? "true" : "false");
}

void requestCases() {
  printRequest("no lines", [](gpiohandle_request *r) { r->lines = 0; });
  printRequest("65 lines", [](gpiohandle_request *r) { r->lines = GPIOHANDLES_MAX + 1; });
  printRequest("offset 32", [](gpiohandle_request *r) { r->lineoffsets[0] = 32; });
  printRequest("input and output",
               [](gpiohandle_request *r) { r->flags = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT; });
  printRequest("open drain input",
               [](gpiohandle_request *r) { r->flags = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OPEN_DRAIN; });
  printRequest("open drain and source", [](gpiohandle_request *r) {
    r->flags |= GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE;
  });
  printRequest("output", [](gpiohandle_request *) {});

  int chip = openChip(0);
  gpiohandle_request input = spareLine(GPIOHANDLE_REQUEST_INPUT);
  int rc = ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &input);
  printf("request input: %s\n", errnoName(rc == 0 ? 0 : errno));
  if (rc == 0) {
    gpiohandle_data data;
    memset(&data, 0, sizeof data);
    data.values[0] = 1;
    rc = ioctl(input.fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data);
    printf("set an input: %s\n", errnoName(rc == 0 ? 0 : errno));
    close(input.fd);
  }
  close(chip);
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const TestConfig_t &conf = deviceQuenmark8mpWlan.testConfig;
  if (conf.pinCount == 0 || conf.pinCount > MAX_PINS) {
    fprintf(stderr, "gpio-cases: unexpected pin count %u\n", (unsigned)conf.pinCount);
    return 1;
  }
  claimCases(conf);
  requestCases();

  int missing = openChip(5);
  printf("open /dev/gpiochip5: %s\n", errnoName(missing >= 0 ? 0 : errno));
  if (missing >= 0) close(missing);

  TestConfig_t none = conf;
  none.pinCount = 0;
  printf("no pins: init %s, high %s, low %s\n", initGpioOutputs(&none, requests) ? "true" : "false",
         setGpioSingleHigh(&none, 0, requests) ? "true" : "false",
         setGpioSingleLow(&none, 0, requests) ? "true" : "false");

  for (uint32_t i = 0; i < conf.pinCount; i++) {
    if (requests[i].fd >= 0) close(requests[i].fd);
  }
  printf("line information after the handles closed:\n");
  printLineInfo(conf.pins[0].dutGpio);
  printLineInfo(conf.pins[conf.pinCount - 1].dutGpio);
  return 0;
}
