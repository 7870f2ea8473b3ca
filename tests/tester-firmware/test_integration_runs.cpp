// Whole runs of the firmware on the simulated board in virtual time against
// the scripted DUT, compared byte for byte with the terminal stream the
// operator must see: passing runs, the boot wait and identification.
#include <gtest/gtest.h>

#include <chrono>

#include "device.h"
#include "deviceQuenmark8mp.h"
#include "deviceQuenmark8mpWlan.h"
#include "test_integration_support.h"

namespace {

struct PassingCase {
  uint8_t model;
  const Device_t *device;
  std::vector<uint8_t> codes;  // the commands the DUT must see, GPIO once
};

// Test names and failure messages show the case's name.
void PrintTo(const PassingCase &c, std::ostream *os) { *os << "model " << (int)c.model; }


class PassingRun : public ::testing::TestWithParam<PassingCase> {};

TEST_P(PassingRun, PrintsEveryStepOkAndTheVerdict) {
  const PassingCase &c = GetParam();
  BoardRun run;
  ScriptedDut dut;
  boardBoot(&run, &dut, &c.device->testConfig);
  dutAnnounce({1, c.model}, 500);

  const auto wallStart = std::chrono::steady_clock::now();
  ASSERT_EQ(runToVerdict(&run, 60000), HOST_RUN_DONE) << printable(run.terminal);
  const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

  EXPECT_EQ(printable(run.terminal), printable(expectedRun(c.device, 30, {}, true)));

  // Every command once, in the list's order; GPIO once per row and level,
  // rows in table order, level 1 first.
  const TestConfig_t &conf = c.device->testConfig;
  std::vector<uint8_t> codes;
  for (const DutRequest &r : dut.requests) {
    ASSERT_FALSE(r.payload.empty());
    if (codes.empty() || codes.back() != r.payload[0] || r.payload[0] != TEST_STEP_GPIO) {
      codes.push_back(r.payload[0]);
    }
  }
  EXPECT_EQ(codes, c.codes);
  ASSERT_EQ(dutGpioRequests(&dut), (int)(2 * conf.pinCount));
  size_t gpio = 0;
  for (const DutRequest &r : dut.requests) {
    if (r.payload[0] != TEST_STEP_GPIO) {
      continue;
    }
    const TestPin_t &pin = conf.pins[gpio % conf.pinCount];
    const uint8_t level = gpio < conf.pinCount ? 1 : 0;
    const std::vector<uint8_t> want = {3, (uint8_t)(pin.dutGpio >> 8), (uint8_t)pin.dutGpio, level};
    EXPECT_EQ(r.payload, want) << "GPIO request " << gpio;
    gpio++;
  }
  // 172 GPIO exchanges of ~17 ms each and the rest: seconds of simulated
  // time in a fraction of the wall time.
  EXPECT_GT(nowMs(), 3000u);
  EXPECT_LT(wallSeconds, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Quenmark, PassingRun,
                         ::testing::Values(PassingCase{12, &deviceQuenmark8mp, {2, 3, 6, 7, 8, 10}},
                                           PassingCase{13, &deviceQuenmark8mpWlan, {2, 3, 4, 5, 6, 7, 8, 10}}),
                         [](const ::testing::TestParamInfo<PassingCase> &info) {
                           return "Model" + std::to_string(info.param.model);
                         });

// No announcement: 31 screens counting 30 down to 0, each on a cleared
// terminal, then the time-out; about 31 s simulated, next to no wall time.
TEST(BootWait, TimesOutAfterThirtyOneWaits) {
  BoardRun run;
  ScriptedDut dut;
  boardBoot(&run, &dut, &deviceQuenmark8mp.testConfig);

  const auto wallStart = std::chrono::steady_clock::now();
  ASSERT_EQ(runToVerdict(&run, 40000, 1000), HOST_RUN_DONE) << printable(run.terminal);
  const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

  EXPECT_EQ(printable(run.terminal), printable(bootScreens(30, 0) + redLine("Boot (timeout) <========== FAILED") +
                                               redLine("DUT tests <========== FAILED")));
  const uint64_t verdictMs = nowMs() - 1000;
  EXPECT_GE(verdictMs, 31000u);
  EXPECT_LT(verdictMs, 31100u);
  EXPECT_LT(wallSeconds, 1.0);
  EXPECT_TRUE(dut.requests.empty()) << "the tester sent a command before any announcement";
}

// The announcement ends the wait at once; the count line on the screen at
// that moment stays above "Boot OK".
TEST(BootWait, AnnouncementDuringCountSeventeenGoesOnAtOnce) {
  BoardRun run;
  ScriptedDut dut;
  boardBoot(&run, &dut, &deviceQuenmark8mp.testConfig);
  dutAnnounce({1, 12}, 13500);  // count 17 is shown from 13 s to 14 s

  ASSERT_EQ(runToVerdict(&run, 60000), HOST_RUN_DONE) << printable(run.terminal);
  EXPECT_EQ(printable(run.terminal), printable(expectedRun(&deviceQuenmark8mp, 17, {}, true)));
  ASSERT_FALSE(dut.requests.empty());
  // The ping goes out right after the announcement has arrived, not at the
  // end of the 1000 ms wait.
  const uint64_t announcedUs = 13500 * 1000 + 6 * 1042;
  EXPECT_LT(dut.requests[0].atUs, announcedUs + 50000);
}

struct IdentifyCase {
  const char *name;
  std::vector<uint8_t> announcement;
  const char *failure;
};

// Test names and failure messages show the case's name.
void PrintTo(const IdentifyCase &c, std::ostream *os) { *os << c.name; }


class Identify : public ::testing::TestWithParam<IdentifyCase> {};

// A first message that names no catalogue model ends the run before any
// command is sent.
TEST_P(Identify, FailsTheRunWithoutSendingACommand) {
  const IdentifyCase &c = GetParam();
  BoardRun run;
  ScriptedDut dut;
  boardBoot(&run, &dut, &deviceQuenmark8mp.testConfig);
  dutAnnounce(c.announcement, 300);

  ASSERT_EQ(runToVerdict(&run, 10000, 500), HOST_RUN_DONE) << printable(run.terminal);
  EXPECT_EQ(printable(run.terminal),
            printable(bootScreens(30, 30) + redLine(std::string(c.failure) + " <========== FAILED") +
                      redLine("DUT tests <========== FAILED")));
  EXPECT_TRUE(dut.requests.empty());
}

INSTANTIATE_TEST_SUITE_P(FirstMessage, Identify,
                         ::testing::Values(IdentifyCase{"Ping", {2}, "Boot (procedure)"},
                                           IdentifyCase{"Empty", {}, "Boot (procedure)"},
                                           IdentifyCase{"ModelFourteen", {1, 14}, "Boot (unknown device)"},
                                           IdentifyCase{"Model255", {1, 255}, "Boot (unknown device)"},
                                           // No model byte received: nothing to look up.
                                           IdentifyCase{"CodeOnly", {1}, "Boot (unknown device)"}),
                         [](const ::testing::TestParamInfo<IdentifyCase> &info) { return info.param.name; });

}  // namespace
