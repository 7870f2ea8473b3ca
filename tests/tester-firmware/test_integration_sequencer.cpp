// The sequencer's step loop on step lists that no catalogue model has: this
// suite links no catalogue and supplies its own getDevice, so the firmware
// identifies the records below by their model numbers.
#include <gtest/gtest.h>

#include "device.h"
#include "test_integration_support.h"

namespace {

const TestStep_t kUnknownCodes[] = {(TestStep_t)0, TEST_STEP_BOOT, (TestStep_t)11, (TestStep_t)255};

// Model 0: the boot step alone. Model 1: no pin rows. Models 2..5: an
// unknown code at index 3 (one model per code of kUnknownCodes).
const Device_t bootOnly = {"Boot-Only", {0, nullptr, 1, {TEST_STEP_BOOT}}};
const Device_t noPins = {"No-Pins", {0, nullptr, 3, {TEST_STEP_BOOT, TEST_STEP_GPIO, TEST_STEP_FINISH}}};

Device_t withUnknownCode(TestStep_t code) {
  return {"Bad-List",
          {0, nullptr, 5, {TEST_STEP_BOOT, TEST_STEP_SERIAL_PING, TEST_STEP_USB, code, TEST_STEP_FINISH}}};
}

const Device_t badLists[] = {withUnknownCode(kUnknownCodes[0]), withUnknownCode(kUnknownCodes[1]),
                             withUnknownCode(kUnknownCodes[2]), withUnknownCode(kUnknownCodes[3])};

}  // namespace

const Device_t *getDevice(uint8_t deviceType) {
  if (deviceType == 0) {
    return &bootOnly;
  }
  if (deviceType == 1) {
    return &noPins;
  }
  if (deviceType >= 2 && deviceType < 2 + sizeof(badLists) / sizeof(badLists[0])) {
    return &badLists[deviceType - 2];
  }
  return nullptr;
}

namespace {

TEST(StepList, BootStepAloneRunsNothingAndPasses) {
  BoardRun run;
  ScriptedDut dut;
  boardBoot(&run, &dut, &bootOnly.testConfig);
  dutAnnounce({1, 0}, 300);

  ASSERT_EQ(runToVerdict(&run, 10000, 2000), HOST_RUN_DONE) << printable(run.terminal);
  EXPECT_EQ(printable(run.terminal), printable(bootScreens(30, 30) + greenLine("Boot OK") +
                                               normalLine("Boot-Only") + greenLine("DUT tests OK")));
  EXPECT_TRUE(dut.requests.empty());
}

// Both GPIO passes send nothing and pass.
TEST(StepList, GpioWithoutPinRowsSendsNothingAndPasses) {
  BoardRun run;
  ScriptedDut dut;
  boardBoot(&run, &dut, &noPins.testConfig);
  dutAnnounce({1, 1}, 300);

  ASSERT_EQ(runToVerdict(&run, 10000), HOST_RUN_DONE) << printable(run.terminal);
  EXPECT_EQ(printable(run.terminal), printable(expectedRun(&noPins, 30, {}, true)));
  EXPECT_EQ(dutGpioRequests(&dut), 0);
  ASSERT_EQ(dut.requests.size(), 1u);
  EXPECT_EQ(dut.requests[0].payload, std::vector<uint8_t>{TEST_STEP_FINISH});
}

class UnknownCode : public ::testing::TestWithParam<int> {};

// Indices 1 and 2 run, index 3 ends the run: no start line, nothing after.
TEST_P(UnknownCode, AtIndexThreeEndsTheRun) {
  const int which = GetParam();
  const Device_t *device = &badLists[which];
  BoardRun run;
  ScriptedDut dut;
  boardBoot(&run, &dut, &device->testConfig);
  dutAnnounce({1, (uint8_t)(2 + which)}, 300);

  ASSERT_EQ(runToVerdict(&run, 20000, 2000), HOST_RUN_DONE) << printable(run.terminal);
  EXPECT_EQ(printable(run.terminal),
            printable(bootScreens(30, 30) + greenLine("Boot OK") + normalLine("Bad-List") +
                      passingStep(TEST_STEP_SERIAL_PING) + passingStep(TEST_STEP_USB) +
                      redLine("Procedure <========== FAILED") + redLine("DUT tests <========== FAILED")));
  ASSERT_EQ(dut.requests.size(), 2u);
  EXPECT_EQ(dut.requests[1].payload[0], TEST_STEP_USB);
}

INSTANTIATE_TEST_SUITE_P(Codes, UnknownCode, ::testing::Range(0, 4),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return "Code" + std::to_string((int)kUnknownCodes[info.param]);
                         });

}  // namespace
