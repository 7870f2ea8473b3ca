// Whole runs against a DUT that misbehaves or is miswired: what each fault
// prints (byte-exact), that later steps still run, that reception survives
// the UART's failure modes, and the heap's lowest figure in the worst run.
#include <gtest/gtest.h>

#include <functional>

#include "FreeRTOS.h"
#include "device.h"
#include "deviceKallistra6ull.h"
#include "deviceQuenmark8mp.h"
#include "deviceQuenmark8mpWlan.h"
#include "deviceToravel6ull.h"
#include "frame.h"
#include "hostLink.h"
#include "hostModels.h"
#include "test_integration_support.h"

namespace {

std::string failed(const std::string &name) { return redLine(name + " <========== FAILED"); }

std::string startLine(TestStep_t step) { return normalLine("Starting " + stepName(step) + " ..."); }

// The line the GPIO cross-check prints for a row that read wrong.
std::string mismatch(const TestConfig_t &conf, uint32_t row, int pass, int should) {
  const TestPin_t &pin = conf.pins[row];
  return failed("GPIO single " + std::to_string(pass) + " for " + pin.testerPinName + " " + pin.dutPinName + " " +
                std::to_string(pin.dutPin) + " (should be " + std::to_string(should) + ")");
}

// The frame of 9 payload bytes: one more than the tester's window holds.
std::vector<uint8_t> overlongFrame(uint8_t code) { return dutFrame({code, 0, 0, 0, 0, 0, 0, 0, 0}); }

struct FaultCase {
  const char *name;
  uint8_t model;
  const Device_t *device;
  std::function<void(ScriptedDut *)> setUp;
  std::map<int, std::string> steps;  // expected lines of the steps that differ
};

// Test names and failure messages show the case's name.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }


const TestConfig_t &q8 = deviceQuenmark8mp.testConfig;

std::string gpioStep(const std::string &lines) { return startLine(TEST_STEP_GPIO) + lines + failed("Gpio test"); }

const FaultCase faultCases[] = {
    {"UsbSecondPortFails",
     12,
     &deviceQuenmark8mp,
     [](ScriptedDut *dut) {
       dut->usbResults = {1, 2};
     },
     {{TEST_STEP_USB, startLine(TEST_STEP_USB) + greenLine("USB port 1 test OK") + failed("USB port 2 test") +
                          failed("USB test")}}},
    {"UsbNoPortBytes",
     12,
     &deviceQuenmark8mp,
     [](ScriptedDut *dut) {
       dut->rules.push_back({TEST_STEP_USB, -1, DUT_ACTION_REPLACE, 0, dutFrame({6})});
     },
     {{TEST_STEP_USB, startLine(TEST_STEP_USB) + failed("USB test (corrupted message)") + failed("USB test")}}},
    // A port byte that is neither OK nor FAILED fails the port and the step.
    {"UsbPortByteZero",
     12,
     &deviceQuenmark8mp,
     [](ScriptedDut *dut) {
       dut->usbResults = {1, 0};
     },
     {{TEST_STEP_USB, startLine(TEST_STEP_USB) + greenLine("USB port 1 test OK") + failed("USB port 2 test") +
                          failed("USB test")}}},
    {"PingTwoBytes",
     12,
     &deviceQuenmark8mp,
     [](ScriptedDut *dut) {
       dut->rules.push_back({TEST_STEP_SERIAL_PING, -1, DUT_ACTION_REPLACE, 0, dutFrame({2, 0})});
     },
     {{TEST_STEP_SERIAL_PING, startLine(TEST_STEP_SERIAL_PING) + failed("Serial ping test")}}},
    // Eight payload bytes still fit the window: a reply, of the wrong length.
    {"PingEightBytes",
     12,
     &deviceQuenmark8mp,
     [](ScriptedDut *dut) {
       dut->rules.push_back(
           {TEST_STEP_SERIAL_PING, -1, DUT_ACTION_REPLACE, 0, dutFrame({2, 0, 0, 0, 0, 0, 0, 0})});
     },
     {{TEST_STEP_SERIAL_PING, startLine(TEST_STEP_SERIAL_PING) + failed("Serial ping test")}}},
    {"PingNinePayloadBytes",
     12,
     &deviceQuenmark8mp,
     [](ScriptedDut *dut) {
       dut->rules.push_back({TEST_STEP_SERIAL_PING, -1, DUT_ACTION_REPLACE, 0, overlongFrame(2)});
     },
     {{TEST_STEP_SERIAL_PING,
       startLine(TEST_STEP_SERIAL_PING) + redLine("CORRUPTED PACKET FROM DUT") + failed("Serial ping test")}}},
    {"WlanResultFailed",
     13,
     &deviceQuenmark8mpWlan,
     [](ScriptedDut *dut) { dut->result[TEST_STEP_WLAN] = 2; },
     {{TEST_STEP_WLAN, startLine(TEST_STEP_WLAN) + failed("WLAN test")}}},
    {"BluetoothSilent",
     13,
     &deviceQuenmark8mpWlan,
     [](ScriptedDut *dut) {
       dut->rules.push_back({TEST_STEP_BLUETOOTH, -1, DUT_ACTION_SILENT, 0, {}});
     },
     {{TEST_STEP_BLUETOOTH,
       startLine(TEST_STEP_BLUETOOTH) + failed("Bluetooth test (corrupted message)") + failed("Bluetooth test")}}},
    // The agent works on one command at a time: the SDRAM reply comes after
    // the tester gave up on it, while the PCIe step waits, and the PCIe reply
    // behind it is then taken by the closing step.
    {"LateSdramFailsPcie",
     12,
     &deviceQuenmark8mp,
     [](ScriptedDut *dut) {
       dut->rules.push_back({TEST_STEP_SDRAM, -1, DUT_ACTION_LATE, 10050, {}});
     },
     {{TEST_STEP_SDRAM,
       startLine(TEST_STEP_SDRAM) + failed("SDRAM test (corrupted message)") + failed("SDRAM test")},
      {TEST_STEP_PCIE, startLine(TEST_STEP_PCIE) + failed("PCIe test (corrupted message)") + failed("PCIe test")},
      {TEST_STEP_FINISH,
       startLine(TEST_STEP_FINISH) + failed("Finishing test (corrupted message)") + failed("Finishing tests")}}},
    // Row 0 stuck low: reported in the walking-one pass while it is singled
    // out, in the walking-zero pass while row 1 is.
    {"RowZeroStuckLow",
     12,
     &deviceQuenmark8mp,
     [](ScriptedDut *dut) {
       dut->faults.push_back({WIRE_STUCK_LOW, 0, 0});
     },
     {{TEST_STEP_GPIO, gpioStep(mismatch(q8, 0, 1, 1) + mismatch(q8, 0, 0, 1))}}},
    // A row stuck high: reported while row 0 is singled out, then while it
    // is itself singled out in the walking-zero pass.
    {"RowFiveStuckHigh",
     12,
     &deviceQuenmark8mp,
     [](ScriptedDut *dut) {
       dut->faults.push_back({WIRE_STUCK_HIGH, 5, 0});
     },
     {{TEST_STEP_GPIO, gpioStep(mismatch(q8, 5, 1, 0) + mismatch(q8, 5, 0, 0))}}},
    // Row 0 itself stuck high is first wrong while row 1 is singled out.
    {"RowZeroStuckHigh",
     12,
     &deviceQuenmark8mp,
     [](ScriptedDut *dut) {
       dut->faults.push_back({WIRE_STUCK_HIGH, 0, 0});
     },
     {{TEST_STEP_GPIO, gpioStep(mismatch(q8, 0, 1, 0) + mismatch(q8, 0, 0, 0))}}},
    {"LastRowOpen",
     12,
     &deviceQuenmark8mp,
     [](ScriptedDut *dut) { dut->faults.push_back({WIRE_OPEN, 85, 0}); },
     {{TEST_STEP_GPIO, gpioStep(mismatch(q8, 85, 1, 1) + mismatch(q8, 85, 0, 1))}}},
    // Crossed rows: both read wrong at once, in table order.
    {"RowsZeroAndOneSwapped",
     12,
     &deviceQuenmark8mp,
     [](ScriptedDut *dut) { dut->faults.push_back({WIRE_SWAP, 0, 1}); },
     {{TEST_STEP_GPIO,
       gpioStep(mismatch(q8, 0, 1, 1) + mismatch(q8, 1, 1, 0) + mismatch(q8, 0, 0, 0) + mismatch(q8, 1, 0, 1))}}},
    // Shorted rows (low wins): each reads low while the other is singled
    // out high, and the undriven one drags the driven one down.
    {"RowsTwoAndThreeShorted",
     12,
     &deviceQuenmark8mp,
     [](ScriptedDut *dut) { dut->faults.push_back({WIRE_SHORT, 2, 3}); },
     {{TEST_STEP_GPIO,
       gpioStep(mismatch(q8, 2, 1, 1) + mismatch(q8, 3, 1, 1) + mismatch(q8, 3, 0, 1) + mismatch(q8, 2, 0, 1))}}},
    // One lost echo fails that request only; its row's inputs are not read.
    {"OneGpioEchoLost",
     12,
     &deviceQuenmark8mp,
     [](ScriptedDut *dut) { dut->rules.push_back({TEST_STEP_GPIO, 3, DUT_ACTION_SILENT, 0, {}}); },
     {{TEST_STEP_GPIO, gpioStep(failed("GPIO set (corrupted message)"))}}},
};

class FaultRun : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultRun, PrintsTheFaultAndRunsTheLaterSteps) {
  const FaultCase &c = GetParam();
  BoardRun run;
  ScriptedDut dut;
  c.setUp(&dut);
  boardBoot(&run, &dut, &c.device->testConfig);
  dutAnnounce({1, c.model}, 400);

  ASSERT_EQ(runToVerdict(&run, 120000), HOST_RUN_DONE) << printable(run.terminal);
  EXPECT_EQ(printable(run.terminal), printable(expectedRun(c.device, 30, c.steps, false)));
  // Every text went back to the heap.
  EXPECT_EQ(xPortGetFreeHeapSize(), 696u);
}

INSTANTIATE_TEST_SUITE_P(Dut, FaultRun, ::testing::ValuesIn(faultCases),
                         [](const ::testing::TestParamInfo<FaultCase> &info) { return info.param.name; });

// The agent never answers ETH: the wait runs its full 5000 ms.
TEST(EthStep, SilentDutFailsAfterFiveSeconds) {
  BoardRun run;
  ScriptedDut dut;
  boardBoot(&run, &dut, &deviceToravel6ull.testConfig);
  dutAnnounce({1, 4}, 400);

  ASSERT_EQ(runToVerdict(&run, 60000), HOST_RUN_DONE) << printable(run.terminal);
  EXPECT_EQ(
      printable(run.terminal),
      printable(expectedRun(&deviceToravel6ull, 30,
                            {{TEST_STEP_ETH, startLine(TEST_STEP_ETH) + failed("ETH test (corrupted message)") +
                                                 failed("ETH test")}},
                            false)));
  const DutRequest *eth = nullptr;
  const DutRequest *next = nullptr;
  for (size_t i = 0; i + 1 < dut.requests.size(); i++) {
    if (dut.requests[i].payload == std::vector<uint8_t>{TEST_STEP_ETH}) {
      eth = &dut.requests[i];
      next = &dut.requests[i + 1];
    }
  }
  ASSERT_NE(eth, nullptr);
  ASSERT_EQ(next->payload, std::vector<uint8_t>{TEST_STEP_SDRAM});
  const uint64_t gapUs = next->atUs - eth->atUs;
  EXPECT_GE(gapUs, 5000000u);
  EXPECT_LT(gapUs, 5100000u);
}

// ---- reception stays armed through the link UART's failure modes

bool dutHasRequests(void *ctx) {
  const ScriptedDut *dut = static_cast<const ScriptedDut *>(ctx);
  return !dut->requests.empty();
}

bool bootLinePrinted(void *ctx) {
  const BoardRun *run = static_cast<const BoardRun *>(ctx);
  return run->terminal.find(greenLine("Boot OK")) != std::string::npos;
}

// Two bytes while the receive interrupt cannot run: the second overruns and
// the library ends the reception. The ping reply after it must still come in.
// The lost byte is a start byte: had it been received, it would have spoilt
// the reply's start pair, so a passing ping also shows the overrun happened.
TEST(ReceptionArmed, AfterAnOverrun) {
  BoardRun run;
  ScriptedDut dut;
  dut.rules.push_back({TEST_STEP_SERIAL_PING, -1, DUT_ACTION_SILENT, 0, {}});
  boardBoot(&run, &dut, &q8);
  dutAnnounce({1, 12}, 400);

  ASSERT_EQ(hostRunUntil(10000, dutHasRequests, &dut), HOST_RUN_DONE);
  // The link's line disabled in the interrupt controller, then enabled again.
  NVIC->ICER[UART4_IRQn / 32] = 1u << (UART4_IRQn % 32);
  dutSendRaw({0x00, FRAME_START_1}, hostNowUs());
  ASSERT_EQ(hostRunUntilMs(nowMs() + 10), HOST_RUN_TIME_REACHED);
  EXPECT_TRUE(UART4->ISR & USART_ISR_ORE);
  NVIC->ISER[UART4_IRQn / 32] = 1u << (UART4_IRQn % 32);
  dutSendRaw(dutFrame({TEST_STEP_SERIAL_PING}), hostNowUs() + 20000);

  ASSERT_EQ(runToVerdict(&run, 60000), HOST_RUN_DONE) << printable(run.terminal);
  EXPECT_EQ(printable(run.terminal), printable(expectedRun(&deviceQuenmark8mp, 30, {}, true)));
}

// The ping's transmits time out (the library then stops reception too): the
// ping is lost, but the GPIO echoes after it must be received.
TEST(ReceptionArmed, AfterATransmitTimeOut) {
  BoardRun run;
  ScriptedDut dut;
  boardBoot(&run, &dut, &q8);
  dutAnnounce({1, 12}, 400);

  ASSERT_EQ(hostRunUntil(10000, bootLinePrinted, &run), HOST_RUN_DONE);
  // A stalled transmitter: TXE never comes.
  hostRegForce(&UART4->ISR, USART_ISR_TXE, 0);
  ASSERT_EQ(hostRunUntilMs(nowMs() + 500), HOST_RUN_TIME_REACHED);
  hostRegRelease(&UART4->ISR);

  ASSERT_EQ(runToVerdict(&run, 60000), HOST_RUN_DONE) << printable(run.terminal);
  EXPECT_EQ(printable(run.terminal),
            printable(expectedRun(
                &deviceQuenmark8mp, 30,
                {{TEST_STEP_SERIAL_PING, startLine(TEST_STEP_SERIAL_PING) + failed("Serial ping test")}}, false)));
  ASSERT_FALSE(dut.requests.empty());
  EXPECT_EQ(dut.requests[0].payload[0], TEST_STEP_GPIO) << "the stalled ping reached the DUT";
}

// A byte that arrives while the tester sends: the receive hook's re-arm is
// refused, the transmit holding the handle. The echo must still be received.
TEST(ReceptionArmed, AfterAReArmRefusedDuringATransmit) {
  BoardRun run;
  ScriptedDut dut;
  dut.noiseInRequest = 1;  // the first GPIO request
  boardBoot(&run, &dut, &q8);
  dutAnnounce({1, 12}, 400);

  ASSERT_EQ(runToVerdict(&run, 60000), HOST_RUN_DONE) << printable(run.terminal);
  EXPECT_EQ(printable(run.terminal), printable(expectedRun(&deviceQuenmark8mp, 30, {}, true)));
}

// ---- heap

// The worst run: the 100-row model with every row failing in both passes
// (99 of them at the first read of the walking-zero pass), and an over-long
// frame from the DUT at every GPIO request: before the echo, and for the
// request with the most mismatches right after it, so that a corruption
// report is built while mismatch lines are out. (Noise while the tester
// itself sends would overrun the receiver and cost echoes instead.)
TEST(HeapBudget, WorstRunLosesNoLineAndKeepsItsLowestFigure) {
  const TestConfig_t &conf = deviceKallistra6ull.testConfig;
  BoardRun run;
  ScriptedDut dut;
  for (uint32_t r = 0; r < conf.pinCount; r++) {
    dut.faults.push_back({WIRE_STUCK_LOW, r, 0});
  }
  std::vector<uint8_t> echoThenNoise = dutFrame({3, 0, 0, 0});
  for (uint8_t b : overlongFrame(3)) {
    echoThenNoise.push_back(b);
  }
  dut.rules.push_back({TEST_STEP_GPIO, (int)conf.pinCount, DUT_ACTION_REPLACE, 0, echoThenNoise});
  dut.rules.push_back({TEST_STEP_GPIO, -1, DUT_ACTION_PREFIX, 0, overlongFrame(3)});
  boardBoot(&run, &dut, &conf);
  dutAnnounce({1, 0}, 400);

  ASSERT_EQ(runToVerdict(&run, 120000), HOST_RUN_DONE) << printable(run.terminal);

  // Every mismatch line and every corruption report was printed: no
  // allocation failed (a text that cannot be allocated is not printed).
  const std::string corrupted = redLine("CORRUPTED PACKET FROM DUT");
  std::string rest = run.terminal;
  int corruptedCount = 0;
  for (size_t at = rest.find(corrupted); at != std::string::npos; at = rest.find(corrupted, at)) {
    rest.erase(at, corrupted.size());
    corruptedCount++;
  }
  EXPECT_EQ(corruptedCount, (int)(2 * conf.pinCount));
  std::string gpio;
  for (uint32_t i = 0; i < conf.pinCount; i++) {
    gpio += mismatch(conf, i, 1, 1);
  }
  for (uint32_t j = 1; j < conf.pinCount; j++) {
    gpio += mismatch(conf, j, 0, 1);
  }
  gpio += mismatch(conf, 0, 0, 1);
  EXPECT_EQ(printable(rest),
            printable(expectedRun(&deviceKallistra6ull, 30, {{TEST_STEP_GPIO, gpioStep(gpio)}}, false)));

  const size_t lowest = xPortGetMinimumEverFreeHeapSize();
  RecordProperty("lowest_free_heap", (int)lowest);
  printf("lowest free heap in the worst run: %zu bytes\n", lowest);
  // 696 after start-up less the GPIO pass's peak: the row table (112), one
  // mismatch name (72) and its result line (264). A corruption report is
  // only ever built once the reporter has freed that result line.
  EXPECT_EQ(lowest, 248u);
  EXPECT_EQ(xPortGetFreeHeapSize(), 696u);
}

}  // namespace
