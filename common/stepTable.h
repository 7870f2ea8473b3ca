// The facts of every step in the firmware's terms: its command code on the
// link, its name on the terminal, the reply the tester takes and how long it
// waits for it, and the boot wait before the first step. The sequencer, the
// tester's step functions, the agent's dispatch and, through bench-pins, the
// bench read this one table.
//
// Header-only and constant: it sits in the firmware's flash.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "test.h"

// The boot wait: the tester clears the screen and shows the count from
// TEST_BOOT_COUNT down to 0, waiting TEST_BOOT_WAIT_MS for the DUT's
// announcement at each count (TEST_BOOT_COUNT + 1 waits in all).
#define TEST_BOOT_COUNT 30
#define TEST_BOOT_WAIT_MS 1000

struct TestStepInfo_t {
  TestStep_t code;            // also the command code on the link
  const char *token;          // the step on a command line or in a record: ping, gpio ...
  const char *name;           // "Starting <name> ...", then "<name> OK" or "... FAILED"
  const char *corruptedLine;  // failed line for a missing or foreign reply; null: none
  uint8_t replyLength;        // payload bytes of a good reply, the code included
  bool replyPerPort;          // one result byte per port follows the code (at least one)
  uint32_t timeoutMs;         // the tester's longest wait for the reply (GPIO: per request)
};

inline constexpr TestStepInfo_t testStepTable[] = {
    {TEST_STEP_SERIAL_PING, "ping", "Serial ping test", nullptr, 1, false, 1000},
    {TEST_STEP_GPIO, "gpio", "Gpio test", "GPIO set (corrupted message)", 4, false, 1000},
    {TEST_STEP_WLAN, "wlan", "WLAN test", "WLAN test (corrupted message)", 2, false, 5000},
    {TEST_STEP_BLUETOOTH, "bluetooth", "Bluetooth test", "Bluetooth test (corrupted message)", 2, false, 5000},
    {TEST_STEP_USB, "usb", "USB test", "USB test (corrupted message)", 2, true, 5000},
    {TEST_STEP_SDRAM, "sdram", "SDRAM test", "SDRAM test (corrupted message)", 2, false, 10000},
    {TEST_STEP_PCIE, "pcie", "PCIe test", "PCIe test (corrupted message)", 2, false, 10000},
    {TEST_STEP_ETH, "eth", "ETH test", "ETH test (corrupted message)", 2, false, 5000},
    {TEST_STEP_FINISH, "finish", "Finishing tests", "Finishing test (corrupted message)", 1, false, 1000},
};

inline constexpr size_t testStepCount = sizeof testStepTable / sizeof testStepTable[0];

// The step with this command code, or null for a code no step has (the boot
// announcement's included).
constexpr const TestStepInfo_t *testStepInfo(uint32_t code) {
  for (const TestStepInfo_t &step : testStepTable) {
    if ((uint32_t)step.code == code) {
      return &step;
    }
  }
  return nullptr;
}

// The reply length of a step the caller knows to be in the table.
constexpr uint8_t testStepReplyLength(TestStep_t code) { return testStepInfo(code)->replyLength; }
