// The agent's GPIO line driver on the Linux GPIO character device (uAPI v1):
// claims every catalogue line of the model as an output and applies one-hot
// patterns for the tester's wiring cross-check.
#pragma once

#include <linux/gpio.h>
#include <stdint.h>

#include "test.h"

// Claims pin i of conf on record i of requests (conf->pinCount records):
// chip "/dev/gpiochip<dutGpio / 32>", line dutGpio % 32, output at level 0,
// labelled with the pin's dutPinName. Every record's fd is set to -1 first and
// stays -1 unless its line was claimed, so a record without a line handle is
// always told by fd < 0. Stops at the first failure with a message and
// returns false; the lines claimed before it stay claimed.
bool initGpioOutputs(const TestConfig_t *conf, struct gpiohandle_request *requests);

// Drives the line whose dutGpio is gpio high and every other catalogue line
// low, one line after another in catalogue order. Returns false at the first
// record without a line handle or the first failed set; the lines before it
// have their new levels, the rest keep theirs.
bool setGpioSingleHigh(const TestConfig_t *conf, uint32_t gpio, struct gpiohandle_request *requests);

// As setGpioSingleHigh with the levels swapped: the selected line low, every
// other line high.
bool setGpioSingleLow(const TestConfig_t *conf, uint32_t gpio, struct gpiohandle_request *requests);
