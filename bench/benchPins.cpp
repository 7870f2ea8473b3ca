// bench-pins: prints the catalogue records of every model with the agent's
// field values, so that the bench's wiring harness and its expectations
// come from the same table as the firmware, the agent and the stand-in DUT.
//
// Output, one record a line, fields separated by single spaces:
//   model <number> <name> <step codes ...>
//   pin <row> <testerPinName> <testerBit> <dutPin> <dutGpio> <dutPinName> <pullup 0|1>
// Every pin line belongs to the model line above it.
#include <stdio.h>

#include "device.h"

namespace {

void printModel(unsigned number, const Device_t *device) {
  const TestConfig_t &conf = device->testConfig;
  printf("model %u %s", number, device->name);
  for (uint32_t s = 0; s < conf.testStepsCount; s++) {
    printf(" %u", (unsigned)conf.testSteps[s]);
  }
  printf("\n");
  for (uint32_t row = 0; row < conf.pinCount; row++) {
    const TestPin_t &pin = conf.pins[row];
    printf("pin %u %s %u %u %u %s %d\n", (unsigned)row, pin.testerPinName, (unsigned)pin.testerPin,
           (unsigned)pin.dutPin, (unsigned)pin.dutGpio, pin.dutPinName, pin.pullup ? 1 : 0);
  }
}

}  // namespace

int main() {
  for (unsigned number = 0; number < DEVICE_COUNT; number++) {
    printModel(number, devices[number]);
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
