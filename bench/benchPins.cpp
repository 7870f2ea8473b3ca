// bench-pins: prints the catalogue records of the two Quenmark-8MP models as
// the agent compiles them, so that the bench's wiring harness and its
// expectations come from the same table as the firmware and the agent.
//
// Output, one record a line, fields separated by single spaces:
//   model <number> <name> <step codes ...>
//   pin <row> <testerPinName> <testerBit> <dutPin> <dutGpio> <dutPinName> <pullup 0|1>
// Every pin line belongs to the model line above it.
#include <stdio.h>

#include "deviceQuenmark8mp.h"
#include "deviceQuenmark8mpWlan.h"

namespace {

struct Model {
  unsigned number;
  const Device_t *device;
};

void printModel(const Model &model) {
  const TestConfig_t &conf = model.device->testConfig;
  printf("model %u %s", model.number, model.device->name);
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
  const Model models[] = {{12, &deviceQuenmark8mp}, {13, &deviceQuenmark8mpWlan}};
  for (const Model &model : models) {
    printModel(model);
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
