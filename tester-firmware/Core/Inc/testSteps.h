// The tester's step functions and the helpers they share for waiting on the
// link and for reporting. All run in the sequencer's task.
#pragma once

#include "cmsis_os2.h"
#include "message.h"
#include "stm32l4xx_hal.h"
#include "test.h"

extern osMessageQueueId_t messageQueueHandle;

// Takes the next message of messageQueue into msg, waiting at most
// timeoutMs. TEST_RESULT_OK when one was taken; otherwise msg is untouched.
TestResult_t waitForMessage(Message_t *msg, uint32_t timeoutMs);

// "Starting <name> ..." in the normal colour; printed when the caller next
// blocks or yields.
void reportTestStart(const char *testName);

// "<name> OK" in green or "<name> <========== FAILED" in red, then a yield
// so that the reporter prints it before the caller goes on.
void reportTestResult(const char *testName, TestResult_t result);

TestResult_t testSerialPing(void);

// Reconfigures the tester inputs of the rows that ask for a pull-up.
void enablePullUp(const TestConfig_t *conf);

// Walking one, then walking zero; OK only when both passes are.
TestResult_t testGpio(const TestConfig_t *conf);
TestResult_t testGpioSingleValue(const TestConfig_t *conf, GPIO_PinState singleValue);

TestResult_t testWlan(const TestConfig_t *conf);
TestResult_t testBluetooth(const TestConfig_t *conf);
TestResult_t testUsb(const TestConfig_t *conf);
TestResult_t testEth(const TestConfig_t *conf);
TestResult_t testSdram(const TestConfig_t *conf);
TestResult_t testPcie(const TestConfig_t *conf);
TestResult_t testFinish(const TestConfig_t *conf);
