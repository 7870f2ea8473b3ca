// The sequencer: waits for the DUT's boot announcement, identifies the model
// in the catalogue, runs the model's steps in order and prints the verdict.
#include "schedulerTask.h"

#include <stdio.h>

#include "FreeRTOS.h"
#include "cmsis_os2.h"
#include "device.h"
#include "message.h"
#include "reporterTask.h"
#include "testSteps.h"

#define SHORT_LINE_LEN 32
#define BOOT_TRIES 30
#define BOOT_DELAY_MS 1000

namespace {

// Queues one line in the normal colour, built in a 32-byte block; a line
// that cannot be allocated is not printed.
char *allocShortLine(void) { return (char *)pvPortMalloc(SHORT_LINE_LEN); }

void printText(const char *text) {
  char *line = allocShortLine();
  if (line == NULL) {
    return;
  }
  snprintf(line, SHORT_LINE_LEN, "%s", text);
  ReporterSendStr(line, REPORT_COLOR_NORMAL);
}

void printCountDown(int bootTries) {
  char *line = allocShortLine();
  if (line == NULL) {
    return;
  }
  snprintf(line, SHORT_LINE_LEN, "Waiting for DUT... %d", bootTries);
  ReporterSendStr(line, REPORT_COLOR_NORMAL);
}

typedef TestResult_t (*StepFunction)(const TestConfig_t *conf);

struct StepEntry {
  const char *name;
  StepFunction run;
};

TestResult_t runPing(const TestConfig_t *conf) {
  (void)conf;
  return testSerialPing();
}

// The step's printed name and function, or false for a code no step has.
bool lookUpStep(uint8_t code, StepEntry *entry) {
  switch ((TestStep_t)code) {
    case TEST_STEP_SERIAL_PING: *entry = {"Serial ping test", runPing}; return true;
    case TEST_STEP_GPIO: *entry = {"Gpio test", testGpio}; return true;
    case TEST_STEP_WLAN: *entry = {"WLAN test", testWlan}; return true;
    case TEST_STEP_BLUETOOTH: *entry = {"Bluetooth test", testBluetooth}; return true;
    case TEST_STEP_USB: *entry = {"USB test", testUsb}; return true;
    case TEST_STEP_SDRAM: *entry = {"SDRAM test", testSdram}; return true;
    case TEST_STEP_PCIE: *entry = {"PCIe test", testPcie}; return true;
    case TEST_STEP_ETH: *entry = {"ETH test", testEth}; return true;
    case TEST_STEP_FINISH: *entry = {"Finishing tests", testFinish}; return true;
    case TEST_STEP_BOOT: return false;
  }
  return false;
}

// Counts down on a freshly cleared screen until a message arrives or the
// 31st wait has run out. TEST_RESULT_OK when msg holds a message.
TestResult_t waitForBoot(Message_t *msg) {
  int bootTries = BOOT_TRIES;
  const int bootDelay = BOOT_DELAY_MS;
  TestResult_t result = TEST_RESULT_FAILED;
  do {
    ReporterClearTerminal();
    printText(TESTER_VERSION);
    printCountDown(bootTries);
    result = waitForMessage(msg, bootDelay);
    bootTries--;
  } while (bootTries >= 0 && result != TEST_RESULT_OK);
  return result;
}

// The catalogue entry the announcement names, or finishes the run failed.
const Device_t *identify(const Message_t *msg) {
  // An empty frame carries no code at all, so it is no boot announcement.
  if (msg->dataLen < 1 || msg->data[0] != TEST_STEP_BOOT) {
    reportTestResult("Boot (procedure)", TEST_RESULT_FAILED);
    finishTesting(TEST_RESULT_FAILED);
  }
  // The model byte is read only when it was received.
  const Device_t *device = (msg->dataLen >= 2) ? getDevice(msg->data[1]) : NULL;
  if (device == NULL) {
    reportTestResult("Boot (unknown device)", TEST_RESULT_FAILED);
    finishTesting(TEST_RESULT_FAILED);
  }
  return device;
}

}  // namespace

void StartSchedulerTask(void *arg) {
  (void)arg;
  Message_t msg;
  if (waitForBoot(&msg) != TEST_RESULT_OK) {
    reportTestResult("Boot (timeout)", TEST_RESULT_FAILED);
    finishTesting(TEST_RESULT_FAILED);
  }
  const Device_t *device = identify(&msg);
  reportTestResult("Boot", TEST_RESULT_OK);
  printText(device->name);

  const TestConfig_t *conf = &device->testConfig;
  enablePullUp(conf);
  TestResult_t result = TEST_RESULT_OK;
  for (uint8_t stepIndex = 1; stepIndex < conf->testStepsCount; stepIndex++) {
    StepEntry step;
    if (!lookUpStep((uint8_t)conf->testSteps[stepIndex], &step)) {
      reportTestResult("Procedure", TEST_RESULT_FAILED);
      finishTesting(TEST_RESULT_FAILED);
    }
    reportTestStart(step.name);
    if (step.run(conf) == TEST_RESULT_OK) {
      reportTestResult(step.name, TEST_RESULT_OK);
    } else {
      reportTestResult(step.name, TEST_RESULT_FAILED);
      result = TEST_RESULT_FAILED;
    }
  }
  finishTesting(result);
}

void finishTesting(TestResult_t result) {
  reportTestResult("DUT tests", result);
  for (;;) {
    osThreadYield();
  }
}
