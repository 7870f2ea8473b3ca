/*
 * Boots the simulated board for a test, captures what the firmware prints and builds the exact
 * byte stream to compare it with. boardBoot hooks captureTerminal to the caller's BoardRun;
 * runToVerdict then advances simulated time until the offsets kept by that callback show the
 * verdict line finished. boardBoot has to come first, and the BoardRun has to outlive the run
 * because the callback writes through a pointer to it. The string builders touch no board state.
 */
#include "test_integration_support.h"

#include <stdio.h>
#include <string.h>

#include "hostModels.h"
#include "hostLink.h"
#include "boardQueueItems.h"
#include "main.h"
#include "reporterTask.h"

namespace {

const char kVerdictName[] = "DUT tests";

// Colour prefix + text + CR LF: the reporter writes the text as one
// transmit (one burst on the line), so a burst that starts with the
// verdict's name is the verdict line, complete once its CR LF is written.
void captureTerminal(void *ctx, const uint8_t *data, size_t len, bool burst) {
  BoardRun *run = static_cast<BoardRun *>(ctx);
  if (burst) {
    // Judges the previous burst, now complete, as the next one begins. A 12-byte verdict text
    // starting at offset 1000 gives a size of 1012 here and verdictAt 1014. burstAt never exceeds
    // the size, so compare cannot throw, and a burst shorter than the name does not match.
    if (run->verdictAt == 0 && run->terminal.compare(run->burstAt, sizeof kVerdictName - 1, kVerdictName) == 0) {
      run->verdictAt = run->terminal.size() + 2;  // this burst is its CR LF
    }
    run->burstAt = run->terminal.size();
  }
  run->terminal.append(reinterpret_cast<const char *>(data), len);
}

bool verdictPrinted(void *ctx) {
  const BoardRun *run = static_cast<const BoardRun *>(ctx);
  // verdictAt is set before the CR LF is appended, so the size check holds the run until both
  // bytes are in.
  return run->verdictAt != 0 && run->terminal.size() >= run->verdictAt;
}

// Drops main's int result to fit the void start-up pointer.
void runFirmware(void) { firmwareMain(); }

}  // namespace

void boardBoot(BoardRun *run, ScriptedDut *dut, const TestConfig_t *conf, void (*mainFn)(void)) {
  hostBoardReset();
  hostModelsReset();
  // The firmware's zero-initialised data, as a reset leaves it (the library
  // runs a handle's low-level set-up only on its first initialisation).
  memset(&huart1, 0, sizeof(huart1));
  memset(&huart4, 0, sizeof(huart4));
  for (const BoardQueueItem &item : boardQueueItems) {
    hostKernelDeclareQueueItemSize(item.queue, item.boardBytes);
  }
  hostTerminalCapture(captureTerminal, run);
  if (dut != nullptr) {
    dutAttach(dut, conf);
  }
  hostBoardSetMain(mainFn != nullptr ? mainFn : runFirmware);
}

HostRunResult runToVerdict(BoardRun *run, uint64_t limitMs, uint64_t afterMs) {
  const HostRunResult result = hostRunUntil(limitMs, verdictPrinted, run);
  if (result != HOST_RUN_DONE) {
    return result;
  }
  // The target is an absolute time and nowMs() rounds down: a verdict at 1234.7 ms with afterMs 20
  // stops at 1254.
  hostRunUntilMs(nowMs() + afterMs);
  return HOST_RUN_DONE;
}

uint64_t nowMs(void) { return hostNowUs() / 1000; }

std::string clearScreen(void) {
  // Split because c is a hex digit: joined, \x1bc would be read as one escape.
  return "\x1b"
         "c"
         "\x1b[0m";
}
std::string normalLine(const std::string &text) { return "\x1b[0m" + text + "\r\n"; }
std::string greenLine(const std::string &text) { return "\x1b[32m" + text + "\r\n"; }
std::string redLine(const std::string &text) { return "\x1b[31m" + text + "\r\n"; }

std::string resultLine(const std::string &name, bool ok) {
  return ok ? greenLine(name + " OK") : redLine(name + " <========== FAILED");
}

std::string bootScreens(int from, int to) {
  std::string out;
  for (int n = from; n >= to; n--) {
    out += clearScreen() + normalLine("Brenvik Tester v1.0") +
           normalLine("Waiting for DUT... " + std::to_string(n));
  }
  return out;
}

std::string stepName(TestStep_t step) {
  switch (step) {
    case TEST_STEP_SERIAL_PING:
      return "Serial ping test";
    case TEST_STEP_GPIO:
      return "Gpio test";
    case TEST_STEP_WLAN:
      return "WLAN test";
    case TEST_STEP_BLUETOOTH:
      return "Bluetooth test";
    case TEST_STEP_USB:
      return "USB test";
    case TEST_STEP_SDRAM:
      return "SDRAM test";
    case TEST_STEP_PCIE:
      return "PCIe test";
    case TEST_STEP_ETH:
      return "ETH test";
    case TEST_STEP_FINISH:
      return "Finishing tests";
    case TEST_STEP_BOOT:
      break;
  }
  return "";
}

std::string stepLines(const std::string &name, bool ok) {
  return normalLine("Starting " + name + " ...") + resultLine(name, ok);
}

std::string passingStep(TestStep_t step) {
  if (step == TEST_STEP_USB) {
    return normalLine("Starting USB test ...") + greenLine("USB port 1 test OK") +
           greenLine("USB port 2 test OK") + greenLine("USB test OK");
  }
  return stepLines(stepName(step), true);
}

std::string expectedRun(const Device_t *device, int lastCount, const std::map<int, std::string> &steps,
                        bool verdictOk) {
  std::string out = bootScreens(30, lastCount) + greenLine("Boot OK") + normalLine(device->name);
  const TestConfig_t &conf = device->testConfig;
  // Starts at 1 because the boot and name lines above stand for entry 0. The map is keyed by step
  // code, not position, so a repeated step gets the same text.
  for (uint32_t i = 1; i < conf.testStepsCount; i++) {
    const auto custom = steps.find(conf.testSteps[i]);
    out += custom != steps.end() ? custom->second : passingStep(conf.testSteps[i]);
  }
  return out + resultLine("DUT tests", verdictOk);
}

std::string printable(const std::string &bytes) {
  std::string out;
  // As unsigned char, byte 0xE2 prints as \xE2; a signed char would sign-extend to \xFFFFFFE2 and
  // be cut off by the buffer.
  for (unsigned char c : bytes) {
    if (c == '\n') {
      out += "\\n\n";
    } else if (c >= 0x20 && c < 0x7f) {
      out += (char)c;
    } else {
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}
