// Step functions: each sends its command, waits for the reply, checks it
// against the command's acceptance rule and returns the step's result. The
// GPIO cross-check also reads the tester's own inputs after every echo.
//
// Heap shortage never turns into a pass: a line that cannot be allocated is
// not printed (nothing is written through a failed allocation), and a GPIO
// pass that cannot get its bookkeeping fails.
#include "testSteps.h"

#include <stdio.h>
#include <string.h>

#include "FreeRTOS.h"
#include "reporterTask.h"
#include "serialTask.h"
#include "stepTable.h"
#include "task.h"
#include "terminalText.h"

#define START_LINE_LEN 64
#define RESULT_LINE_LEN 256
#define NAME_LEN 64

TestResult_t waitForMessage(Message_t *msg, uint32_t timeoutMs) {
  const uint32_t ticks = timeoutMs / (1000u / configTICK_RATE_HZ);
  if (osMessageQueueGet(messageQueueHandle, msg, NULL, ticks) != osOK) {
    return TEST_RESULT_FAILED;
  }
  return TEST_RESULT_OK;
}

void reportTestStart(const char *testName) {
  char *line = (char *)pvPortMalloc(START_LINE_LEN);
  if (line == NULL) {
    return;
  }
  snprintf(line, START_LINE_LEN, TERMINAL_START_LEAD "%s" TERMINAL_START_TAIL, testName);
  ReporterSendStr(line, REPORT_COLOR_NORMAL);
}

void reportTestResult(const char *testName, TestResult_t result) {
  char *line = (char *)pvPortMalloc(RESULT_LINE_LEN);
  if (line != NULL) {
    if (result == TEST_RESULT_OK) {
      snprintf(line, RESULT_LINE_LEN, "%s" TERMINAL_OK_TAIL, testName);
      ReporterSendStr(line, REPORT_COLOR_GREEN);
    } else {
      snprintf(line, RESULT_LINE_LEN, "%s" TERMINAL_FAILED_TAIL, testName);
      ReporterSendStr(line, REPORT_COLOR_RED);
    }
  }
  osThreadYield();
}

namespace {

void sendCommand(Message_t *msg, TestStep_t code) {
  msg->data[0] = (uint8_t)code;
  msg->dataLen = 1;
  SerialSend(msg);
}

// Whether msg is a good reply of the step: its code first, and its length
// (or, per port, at least its length).
bool isReply(const Message_t &msg, const TestStepInfo_t &step) {
  if (msg.dataLen < 1 || msg.data[0] != (uint8_t)step.code) {
    return false;
  }
  return step.replyPerPort ? msg.dataLen >= step.replyLength : msg.dataLen == step.replyLength;
}

// Sends the step's command and takes its reply into msg. A missing or
// foreign reply prints the step's corrupted line, if it has one.
bool exchange(const TestStepInfo_t &step, Message_t *msg) {
  sendCommand(msg, step.code);
  if (waitForMessage(msg, step.timeoutMs) == TEST_RESULT_OK && isReply(*msg, step)) {
    return true;
  }
  if (step.corruptedLine != nullptr) {
    reportTestResult(step.corruptedLine, TEST_RESULT_FAILED);
  }
  return false;
}

// One request and one result byte back: the common shape of most checks.
TestResult_t runCheckStep(TestStep_t code) {
  Message_t msg;
  if (!exchange(*testStepInfo(code), &msg)) {
    return TEST_RESULT_FAILED;
  }
  return (TestResult_t)msg.data[1];  // the agent's verdict, unmapped
}

GPIO_PinState oppositeLevel(GPIO_PinState level) { return level == GPIO_PIN_SET ? GPIO_PIN_RESET : GPIO_PIN_SET; }

bool sendGpioRequest(const TestPin_t *pin, GPIO_PinState level) {
  constexpr const TestStepInfo_t *step = testStepInfo(TEST_STEP_GPIO);
  Message_t msg;
  msg.data[0] = TEST_STEP_GPIO;
  msg.data[1] = (uint8_t)((pin->dutGpio >> 8) & 0xFF);
  msg.data[2] = (uint8_t)(pin->dutGpio & 0xFF);
  msg.data[3] = (uint8_t)level;
  msg.dataLen = 4;
  SerialSend(&msg);
  return waitForMessage(&msg, step->timeoutMs) == TEST_RESULT_OK && isReply(msg, *step);
}

void reportPinMismatch(const TestPin_t *pin, GPIO_PinState singleValue, GPIO_PinState desiredState) {
  char *name = (char *)pvPortMalloc(NAME_LEN);
  if (name == NULL) {
    return;
  }
  snprintf(name, NAME_LEN, TERMINAL_MISMATCH_FORMAT, (int)singleValue, pin->testerPinName, pin->dutPinName,
           (unsigned long)pin->dutPin, (int)desiredState);
  reportTestResult(name, TEST_RESULT_FAILED);
  vPortFree(name);
}

// Reads every wired input while row `driven` is singled out; reports each
// wrong row once per pass.
TestResult_t checkInputs(const TestConfig_t *conf, uint32_t driven, GPIO_PinState singleValue,
                         uint8_t *pinReported) {
  TestResult_t result = TEST_RESULT_OK;
  for (uint32_t j = 0; j < conf->pinCount; j++) {
    const TestPin_t *pin = &conf->pins[j];
    const GPIO_PinState state = HAL_GPIO_ReadPin(pin->testerPort, (uint16_t)pin->testerPin);
    const GPIO_PinState desiredState = (j == driven) ? singleValue : oppositeLevel(singleValue);
    if (state == desiredState) {
      continue;
    }
    result = TEST_RESULT_FAILED;
    if (pinReported[j] == 0) {
      reportPinMismatch(pin, singleValue, desiredState);
      pinReported[j] = 1;
    }
  }
  return result;
}

}  // namespace

TestResult_t testSerialPing(void) {
  Message_t msg;
  return exchange(*testStepInfo(TEST_STEP_SERIAL_PING), &msg) ? TEST_RESULT_OK : TEST_RESULT_FAILED;
}

void enablePullUp(const TestConfig_t *conf) {
  for (uint32_t i = 0; i < conf->pinCount; i++) {
    const TestPin_t *pin = &conf->pins[i];
    if (!pin->pullup) {
      continue;
    }
    GPIO_InitTypeDef init;
    memset(&init, 0, sizeof(init));
    init.Pin = pin->testerPin;
    init.Mode = GPIO_MODE_INPUT;
    init.Pull = GPIO_PULLUP;
    init.Speed = 0;
    init.Alternate = 0;
    HAL_GPIO_Init(pin->testerPort, &init);
  }
}

TestResult_t testGpioSingleValue(const TestConfig_t *conf, GPIO_PinState singleValue) {
  if (conf->pinCount == 0) {
    return TEST_RESULT_OK;
  }
  uint8_t *pinReported = (uint8_t *)pvPortMalloc(conf->pinCount);
  if (pinReported == NULL) {
    return TEST_RESULT_FAILED;  // cannot check the wiring: never a pass
  }
  memset(pinReported, 0, conf->pinCount);

  TestResult_t result = TEST_RESULT_OK;
  for (uint32_t i = 0; i < conf->pinCount; i++) {
    if (!sendGpioRequest(&conf->pins[i], singleValue)) {
      reportTestResult(testStepInfo(TEST_STEP_GPIO)->corruptedLine, TEST_RESULT_FAILED);
      result = TEST_RESULT_FAILED;
      continue;
    }
    if (checkInputs(conf, i, singleValue, pinReported) != TEST_RESULT_OK) {
      result = TEST_RESULT_FAILED;
    }
  }
  vPortFree(pinReported);
  return result;
}

TestResult_t testGpio(const TestConfig_t *conf) {
  const TestResult_t high = testGpioSingleValue(conf, GPIO_PIN_SET);
  const TestResult_t low = testGpioSingleValue(conf, GPIO_PIN_RESET);
  return (high == TEST_RESULT_OK && low == TEST_RESULT_OK) ? TEST_RESULT_OK : TEST_RESULT_FAILED;
}

TestResult_t testWlan(const TestConfig_t *conf) {
  (void)conf;
  return runCheckStep(TEST_STEP_WLAN);
}

TestResult_t testBluetooth(const TestConfig_t *conf) {
  (void)conf;
  return runCheckStep(TEST_STEP_BLUETOOTH);
}

TestResult_t testEth(const TestConfig_t *conf) {
  (void)conf;
  return runCheckStep(TEST_STEP_ETH);
}

TestResult_t testSdram(const TestConfig_t *conf) {
  (void)conf;
  return runCheckStep(TEST_STEP_SDRAM);
}

TestResult_t testPcie(const TestConfig_t *conf) {
  (void)conf;
  return runCheckStep(TEST_STEP_PCIE);
}

TestResult_t testFinish(const TestConfig_t *conf) {
  (void)conf;
  Message_t msg;
  return exchange(*testStepInfo(TEST_STEP_FINISH), &msg) ? TEST_RESULT_OK : TEST_RESULT_FAILED;
}

TestResult_t testUsb(const TestConfig_t *conf) {
  (void)conf;
  Message_t msg;
  if (!exchange(*testStepInfo(TEST_STEP_USB), &msg)) {
    return TEST_RESULT_FAILED;
  }
  TestResult_t result = TEST_RESULT_OK;
  for (uint8_t i = 1; i < msg.dataLen; i++) {
    const TestResult_t port = (TestResult_t)msg.data[i];
    // Any byte but OK fails the step, as its line says: a port that
    // answered 0 or 3 must not pass.
    if (port != TEST_RESULT_OK) {
      result = TEST_RESULT_FAILED;
    }
    char *name = (char *)pvPortMalloc(NAME_LEN);
    if (name == NULL) {
      continue;
    }
    snprintf(name, NAME_LEN, TERMINAL_USB_PORT_FORMAT, (int)i);
    reportTestResult(name, port);
    vPortFree(name);
  }
  return result;
}
