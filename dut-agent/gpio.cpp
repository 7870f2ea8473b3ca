/*
 * Turns catalogue pins into kernel line handles and later sets levels through those handles.
 * Claiming has to come first: it leaves one descriptor per pin in the caller's request array,
 * which the pattern functions then walk by the same index, so both steps need the same conf. That
 * array is the only state kept between calls.
 */
#include "gpio.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Every chip is taken to have this many lines, numbered in chip order.
static const uint32_t LINES_PER_CHIP = 32;
// Zero is a valid descriptor, so zeroed records could not mark an unclaimed line.
static const int NO_LINE_HANDLE = -1;

static void fillLineRequest(struct gpiohandle_request *request, const TestPin_t *pin) {
  memset(request, 0, sizeof *request);
  request->lineoffsets[0] = pin->dutGpio % LINES_PER_CHIP;
  request->flags = GPIOHANDLE_REQUEST_OUTPUT;
  request->default_values[0] = 0;
  // A name longer than the label field is cut but still terminated.
  snprintf(request->consumer_label, sizeof request->consumer_label, "%s", pin->dutPinName);
  request->lines = 1;
  // The kernel writes fd only when it grants the handle.
  request->fd = NO_LINE_HANDLE;
}

static bool claimLine(const TestPin_t *pin, struct gpiohandle_request *request) {
  char path[32];
  memset(path, 0, sizeof path);
  snprintf(path, sizeof path, "/dev/gpiochip%d", (int)(pin->dutGpio / LINES_PER_CHIP));
  int chip = open(path, O_RDONLY);
  if (chip < 0) {
    printf("Init output: Failed open %s %s \n", path, pin->dutPinName);
    return false;
  }
  fillLineRequest(request, pin);
  int status = ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, request);
  // The granted handle is a descriptor of its own, so the line stays claimed after the chip is
  // closed.
  close(chip);
  if (status < 0) {
    request->fd = NO_LINE_HANDLE;
    printf("Init output: Failed close %s %s \n", path, pin->dutPinName);
    return false;
  }
  return true;
}

bool initGpioOutputs(const TestConfig_t *conf, struct gpiohandle_request *requests) {
  // Marks every record before the first claim, because the claiming loop may stop early and leave
  // later records untouched.
  for (uint32_t i = 0; i < conf->pinCount; i++) {
    requests[i].fd = NO_LINE_HANDLE;
  }
  for (uint32_t i = 0; i < conf->pinCount; i++) {
    if (!claimLine(&conf->pins[i], &requests[i])) {
      return false;
    }
  }
  return true;
}

// Sets the selected line to selectedLevel and every other line to the
// opposite level, in catalogue order.
static bool setGpioPattern(const TestConfig_t *conf, uint32_t gpio, uint8_t selectedLevel,
                           struct gpiohandle_request *requests) {
  for (uint32_t i = 0; i < conf->pinCount; i++) {
    if (requests[i].fd < 0) {
      return false;
    }
    struct gpiohandle_data data;
    memset(&data, 0, sizeof data);
    // With selectedLevel 1 the others get 0, and the reverse; a gpio matching no pin gives every
    // line the opposite level.
    data.values[0] = conf->pins[i].dutGpio == gpio ? selectedLevel : (uint8_t)!selectedLevel;
    if (ioctl(requests[i].fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data) < 0) {
      return false;
    }
  }
  return true;
}

bool setGpioSingleHigh(const TestConfig_t *conf, uint32_t gpio, struct gpiohandle_request *requests) {
  return setGpioPattern(conf, gpio, 1, requests);
}

bool setGpioSingleLow(const TestConfig_t *conf, uint32_t gpio, struct gpiohandle_request *requests) {
  return setGpioPattern(conf, gpio, 0, requests);
}
