// The sequencer: waits for the DUT's boot announcement, identifies the model
// in the catalogue, runs the model's steps in order and prints the verdict.
#include "sequencerTask.h"

#include <stdio.h>

#include "FreeRTOS.h"
#include "cmsis_os2.h"
#include "device.h"
#include "message.h"
#include "reporterTask.h"
#include "stepTable.h"
#include "terminalText.h"
#include "testSteps.h"

#define SHORT_LINE_LEN 32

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
  snprintf(line, SHORT_LINE_LEN, TERMINAL_COUNT_LEAD "%d", bootTries);
  ReporterSendStr(line, REPORT_COLOR_NORMAL);
}

typedef TestResult_t (*StepFunction)(const TestConfig_t *conf);

TestResult_t runPing(const TestConfig_t *conf) {
  (void)conf;
  return testSerialPing();
}

// The step function of a code, or null for a code no step has.
StepFunction stepFunction(TestStep_t code) {
  switch (code) {
    case TEST_STEP_SERIAL_PING:
      return runPing;
    case TEST_STEP_GPIO:
      return testGpio;
    case TEST_STEP_WLAN:
      return testWlan;
    case TEST_STEP_BLUETOOTH:
      return testBluetooth;
    case TEST_STEP_USB:
      return testUsb;
    case TEST_STEP_SDRAM:
      return testSdram;
    case TEST_STEP_PCIE:
      return testPcie;
    case TEST_STEP_ETH:
      return testEth;
    case TEST_STEP_FINISH:
      return testFinish;
    case TEST_STEP_BOOT:
      return nullptr;
  }
  return nullptr;
}

// Counts down on a freshly cleared screen until a message arrives or the
// last wait has run out. TEST_RESULT_OK when msg holds a message.
TestResult_t waitForBoot(Message_t *msg) {
  int bootTries = TEST_BOOT_COUNT;
  const int bootDelay = TEST_BOOT_WAIT_MS;
  TestResult_t result = TEST_RESULT_FAILED;
  do {
    ReporterClearTerminal();
    printText(TERMINAL_BANNER);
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
    reportTestResult(TERMINAL_BOOT_PROCEDURE, TEST_RESULT_FAILED);
    finishTesting(TEST_RESULT_FAILED);
  }
  // The model byte is read only when it was received.
  const Device_t *device = (msg->dataLen >= 2) ? getDevice(msg->data[1]) : NULL;
  if (device == NULL) {
    reportTestResult(TERMINAL_BOOT_UNKNOWN, TEST_RESULT_FAILED);
    finishTesting(TEST_RESULT_FAILED);
  }
  return device;
}

}  // namespace

void StartSequencerTask(void *arg) {
  (void)arg;
  Message_t msg;
  if (waitForBoot(&msg) != TEST_RESULT_OK) {
    reportTestResult(TERMINAL_BOOT_TIMEOUT, TEST_RESULT_FAILED);
    finishTesting(TEST_RESULT_FAILED);
  }
  const Device_t *device = identify(&msg);
  reportTestResult(TERMINAL_BOOT, TEST_RESULT_OK);
  printText(device->name);

  const TestConfig_t *conf = &device->testConfig;
  enablePullUp(conf);
  TestResult_t result = TEST_RESULT_OK;
  for (uint8_t stepIndex = 1; stepIndex < conf->testStepsCount; stepIndex++) {
    const TestStepInfo_t *step = testStepInfo((uint32_t)conf->testSteps[stepIndex]);
    StepFunction run = step != nullptr ? stepFunction(step->code) : nullptr;
    if (run == nullptr) {
      reportTestResult(TERMINAL_PROCEDURE, TEST_RESULT_FAILED);
      finishTesting(TEST_RESULT_FAILED);
    }
    reportTestStart(step->name);
    if (run(conf) == TEST_RESULT_OK) {
      reportTestResult(step->name, TEST_RESULT_OK);
    } else {
      reportTestResult(step->name, TEST_RESULT_FAILED);
      result = TEST_RESULT_FAILED;
    }
  }
  finishTesting(result);
}

void finishTesting(TestResult_t result) {
  reportTestResult(TERMINAL_VERDICT, result);
  for (;;) {
    osThreadYield();
  }
}
