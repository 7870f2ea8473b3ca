// The test model: one wired pin pair, the step and result codes, a model's
// pins and ordered step list. Compiled into both the tester and the agent.
#pragma once

#include <stdbool.h>
#include <stdint.h>

// Builds without the tester's ports: the agent (two records) and host tools
// that read the whole catalogue (CATALOGUE_WITHOUT_PORTS, e.g. the station).
#if defined(CATALOGUE_FOR_AGENT) || defined(CATALOGUE_WITHOUT_PORTS)
#define CATALOGUE_NO_TESTER_PORTS 1
#endif

#if defined(CATALOGUE_NO_TESTER_PORTS)
// Tester ports are never touched there: the field stays an incomplete type
// and is always null.
typedef struct GPIO_TypeDef GPIO_TypeDef;
#else
#include "stm32l4xx_hal.h"
#endif

#if defined(CATALOGUE_FOR_AGENT)
// In the agent an enumeration is four bytes wide, as the C ABI gives it.
#define TEST_ENUM_BASE uint32_t
#else
// The tester stores step and result codes in one byte each.
#define TEST_ENUM_BASE uint8_t
#endif

// Step codes; the value is also the command code on the link.
enum TestStep_t : TEST_ENUM_BASE {
  TEST_STEP_BOOT = 1,
  TEST_STEP_SERIAL_PING = 2,
  TEST_STEP_GPIO = 3,
  TEST_STEP_WLAN = 4,
  TEST_STEP_BLUETOOTH = 5,
  TEST_STEP_USB = 6,
  TEST_STEP_SDRAM = 7,
  TEST_STEP_PCIE = 8,
  TEST_STEP_ETH = 9,
  TEST_STEP_FINISH = 10,
};

// Outcome of a step or sub-check, and the result byte on the link.
// Every value other than TEST_RESULT_OK counts as failed.
enum TestResult_t : TEST_ENUM_BASE {
  TEST_RESULT_OK = 1,
  TEST_RESULT_FAILED = 2,
};

// One wire: a tester input joined to a DUT pin.
struct TestPin_t {
  GPIO_TypeDef *testerPort;   // tester: port A..G; agent: null
  uint32_t testerPin;         // tester: one-bit mask; agent: bit number 0..15
  const char *testerPinName;  // "P" + port letter + bit, e.g. "PA4"
  uint32_t dutPin;            // DUT pin number as printed for the operator
  uint32_t dutGpio;           // DUT GPIO number, sent on the link as 16 bits
  const char *dutPinName;     // DUT signal name; the agent's line label
  bool pullup;                // tester enables its pull-up before the steps
};

#define TEST_STEPS_MAX 16

// What to test on one model. Entries of testSteps past testStepsCount are 0.
struct TestConfig_t {
  uint32_t pinCount;
  const TestPin_t *pins;
  uint32_t testStepsCount;
  TestStep_t testSteps[TEST_STEPS_MAX];
};

// Writes the tester-side fields of a row: port and mask in the tester's
// build, null and the bit number in the builds without tester ports.
#if defined(CATALOGUE_NO_TESTER_PORTS)
#define TESTER_INPUT(port, bit) nullptr, (bit)
#else
#define TESTER_INPUT(port, bit) GPIO##port, (1u << (bit))
#endif
