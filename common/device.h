// One catalogue entry: a model's printable name and what to test on it.
#pragma once

#include "test.h"

struct Device_t {
  const char *name;
  TestConfig_t testConfig;
};

#define DEVICE_COUNT 14

// CATALOGUE_ALL_MODELS: a build with the agent's field values that still
// holds every model (the bench's stand-in DUT and its pin tables).
#if !defined(CATALOGUE_FOR_AGENT) || defined(CATALOGUE_ALL_MODELS)
// The tester's catalogue, indexed by the model number of the boot
// announcement. All entries are set; the data lives in read-only memory.
extern const Device_t *const devices[DEVICE_COUNT];

// devices[deviceType] for 0..13, null for any other model number.
const Device_t *getDevice(uint8_t deviceType);
#endif
