// The agent's copy of the two Quenmark-8MP records (built with
// CATALOGUE_FOR_AGENT): the same names, counts, steps and rows as the
// tester's, checked against the same wiring list as the tester suite, with
// the tester-side fields in the agent's form (no port, bit number instead of
// mask) and four-byte enumerations.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "catalogueExpected.h"
#include "deviceQuenmark8mp.h"
#include "deviceQuenmark8mpWlan.h"

namespace {

struct AgentRecord {
  const Device_t *device;
  const TestPin_t *table;
  unsigned modelNumber;
  const expected::Model &model() const { return expected::kModels[modelNumber]; }
};

const AgentRecord kRecords[] = {
    {&deviceQuenmark8mp, quenmark8mpPins, 12},
    {&deviceQuenmark8mpWlan, quenmark8mpWlanPins, 13},
};

void PrintTo(const AgentRecord &r, std::ostream *os) { *os << r.device->name; }

class AgentCatalogue : public testing::TestWithParam<AgentRecord> {};

TEST_P(AgentCatalogue, RecordHasTheModelsNameCountAndSteps) {
  const AgentRecord &r = GetParam();
  EXPECT_STREQ(r.device->name, r.model().name);
  EXPECT_EQ(r.device->testConfig.pinCount, r.model().pinCount);
  EXPECT_EQ(r.device->testConfig.pins, r.table);
  const TestConfig_t &c = r.device->testConfig;
  ASSERT_LE(c.testStepsCount, uint32_t(TEST_STEPS_MAX));
  std::vector<unsigned> got(c.testSteps, c.testSteps + c.testStepsCount);
  EXPECT_EQ(got, expected::stepCodes(r.model().steps));
  for (uint32_t i = c.testStepsCount; i < TEST_STEPS_MAX; i++) {
    EXPECT_EQ(unsigned(c.testSteps[i]), 0u) << "entry " << i;
  }
}

// The agent reads dutGpio and dutPinName; the tester-side fields must be
// in the agent's form so that no tester address leaks into its build.
TEST_P(AgentCatalogue, RowsMatchTheWiringListWithAgentSideTesterFields) {
  const AgentRecord &r = GetParam();
  const std::vector<expected::Row> want = expected::parseRows(expected::kQuenmarkRows);
  ASSERT_EQ(want.size(), r.device->testConfig.pinCount);
  const TestPin_t *pins = r.device->testConfig.pins;
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE("row " + std::to_string(i));
    expected::Row got{pins[i].testerPinName, pins[i].dutPin, pins[i].dutGpio, pins[i].dutPinName};
    EXPECT_EQ(got, want[i]);
    int port = -1;
    int bit = -1;
    ASSERT_TRUE(expected::parseTesterPin(want[i].testerPin, &port, &bit));
    EXPECT_EQ(pins[i].testerPort, nullptr);
    EXPECT_EQ(pins[i].testerPin, uint32_t(bit));
    EXPECT_FALSE(pins[i].pullup);
  }
}

// The agent opens chip dutGpio / 32 and line dutGpio % 32; distinct numbers
// keep every (chip, line) request distinct.
TEST_P(AgentCatalogue, EachRowNamesItsOwnChipAndLine) {
  const TestPin_t *pins = GetParam().device->testConfig.pins;
  std::set<std::pair<uint32_t, uint32_t>> lines;
  for (uint32_t i = 0; i < GetParam().device->testConfig.pinCount; i++) {
    EXPECT_TRUE(lines.insert({pins[i].dutGpio / 32, pins[i].dutGpio % 32}).second) << "row " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Quenmark, AgentCatalogue, testing::ValuesIn(kRecords),
                         [](const testing::TestParamInfo<AgentRecord> &info) {
                           return "model" + std::to_string(info.param.modelNumber);
                         });

TEST(AgentCatalogueRows, FirstRowIsBitFourAndChipThreeLineFifteen) {
  EXPECT_EQ(quenmark8mpPins[0].testerPin, 4u);
  EXPECT_EQ(quenmark8mpPins[7].testerPin, 15u);  // PA15
  ASSERT_EQ(quenmark8mpPins[0].dutGpio, 111u);
  EXPECT_EQ(quenmark8mpPins[0].dutGpio / 32, 3u);
  EXPECT_EQ(quenmark8mpPins[0].dutGpio % 32, 15u);
}

TEST(AgentCatalogueLayout, StepCodesAreFourBytesWideInTheAgent) {
  EXPECT_EQ(sizeof(TestStep_t), 4u);
  EXPECT_EQ(sizeof(TestResult_t), 4u);
}

}  // namespace
