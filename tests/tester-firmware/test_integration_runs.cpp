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

// Lines of a step that passes against a DUT that answers everything OK.
std::string passingStep(TestStep_t step) {
  if (step == TEST_STEP_USB) {
    return normalLine("Starting USB test ...") + greenLine("USB port 1 test OK") +
           greenLine("USB port 2 test OK") + greenLine("USB test OK");
  }
  return stepLines(stepName(step), true);
}

std::string passingRun(const Device_t *device, int lastCount) {
  std::string out = bootScreens(30, lastCount) + greenLine("Boot OK") + normalLine(device->name);
  for (uint32_t i = 1; i < device->testConfig.testStepsCount; i++) {
    out += passingStep(device->testConfig.testSteps[i]);
  }
  return out + greenLine("DUT tests OK");
}

struct PassingCase {
  uint8_t model;
  const Device_t *device;
  std::vector<uint8_t> codes;  // the commands the DUT must see, GPIO once
};

class PassingRun : public ::testing::TestWithParam<PassingCase> {};

TEST_P(PassingRun, PrintsEveryStepOkAndTheVerdict) {
  const PassingCase &c = GetParam();
  BoardRun run;
  ScriptedDut dut;
  boardBoot(&run, &dut, &c.device->testConfig);
  dutAnnounce({1, c.model}, 500);

  const auto wallStart = std::chrono::steady_clock::now();
  ASSERT_EQ(runToVerdict(&run, 60000), HOST_RUN_DONE) << printable(run.terminal);
  const double wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

  EXPECT_EQ(printable(run.terminal), printable(passingRun(c.device, 30)));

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

INSTANTIATE_TEST_SUITE_P(
    Quenmark, PassingRun,
    ::testing::Values(PassingCase{12, &deviceQuenmark8mp, {2, 3, 6, 7, 8, 10}},
                      PassingCase{13, &deviceQuenmark8mpWlan, {2, 3, 4, 5, 6, 7, 8, 10}}),
    [](const ::testing::TestParamInfo<PassingCase> &info) {
      return "Model" + std::to_string(info.param.model);
    });

}  // namespace
