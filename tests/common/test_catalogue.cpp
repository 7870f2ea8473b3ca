// The device catalogue as the tester compiles it: every model record, every
// pin table and the relations between the tables, against the wiring lists
// in catalogueExpected.h and the rules that the sequencer, the GPIO step and
// the agent rely on (one row per input, one row per DUT line, inputs that
// start-up configures).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catalogueExpected.h"
#include "device.h"
#include "deviceKallistra6ull.h"
#include "deviceKallistra6ullWlan.h"
#include "deviceKallistra8mm.h"
#include "deviceKallistra8mmWlan.h"
#include "deviceKallistraRt1176.h"
#include "deviceQuenmark8mp.h"
#include "deviceQuenmark8mpWlan.h"
#include "deviceToravel6ull.h"
#include "deviceToravel6ullNoEth.h"
#include "deviceToravel6ullWlan.h"
#include "deviceToravel6ullWlanNoEth.h"
#include "frame.h"

namespace {

GPIO_TypeDef *const kPorts[7] = {GPIOA, GPIOB, GPIOC, GPIOD, GPIOE, GPIOF, GPIOG};

enum Family { FAMILY_KALLISTRA, FAMILY_TORAVEL, FAMILY_RT1176, FAMILY_QUENMARK };

struct Table {
  const char *name;
  const TestPin_t *pins;
  uint32_t count;
  uint32_t expectedCount;
  Family family;
};

const Table kTables[] = {
    {"kallistra6ullPins", kallistra6ullPins, KALLISTRA6ULL_PIN_COUNT, 100, FAMILY_KALLISTRA},
    {"kallistra6ullWlanPins", kallistra6ullWlanPins, KALLISTRA6ULL_WLAN_PIN_COUNT, 80, FAMILY_KALLISTRA},
    {"kallistra8mmPins", kallistra8mmPins, KALLISTRA8MM_PIN_COUNT, 69, FAMILY_KALLISTRA},
    {"kallistra8mmWlanPins", kallistra8mmWlanPins, KALLISTRA8MM_WLAN_PIN_COUNT, 69, FAMILY_KALLISTRA},
    {"toravel6ullPins", toravel6ullPins, TORAVEL6ULL_PIN_COUNT, 94, FAMILY_TORAVEL},
    {"toravel6ullWlanPins", toravel6ullWlanPins, TORAVEL6ULL_WLAN_PIN_COUNT, 79, FAMILY_TORAVEL},
    {"toravel6ullNoEthPins", toravel6ullNoEthPins, TORAVEL6ULL_NOETH_PIN_COUNT, 96, FAMILY_TORAVEL},
    {"toravel6ullWlanNoEthPins", toravel6ullWlanNoEthPins, TORAVEL6ULL_WLAN_NOETH_PIN_COUNT, 81, FAMILY_TORAVEL},
    {"kallistraRt1176Pins", kallistraRt1176Pins, KALLISTRA_RT1176_PIN_COUNT, 82, FAMILY_RT1176},
    {"quenmark8mpPins", quenmark8mpPins, QUENMARK8MP_PIN_COUNT, 86, FAMILY_QUENMARK},
    {"quenmark8mpWlanPins", quenmark8mpWlanPins, QUENMARK8MP_WLAN_PIN_COUNT, 86, FAMILY_QUENMARK},
};

// The pin table each model must point at, by model number.
const TestPin_t *const kModelTables[DEVICE_COUNT] = {
    kallistra6ullPins,   kallistra6ullWlanPins, kallistra8mmPins,     kallistra8mmWlanPins,
    toravel6ullPins,     toravel6ullWlanPins,   toravel6ullNoEthPins, toravel6ullWlanNoEthPins,
    kallistraRt1176Pins, kallistraRt1176Pins,   kallistraRt1176Pins,  kallistraRt1176Pins,
    quenmark8mpPins,     quenmark8mpWlanPins,
};

std::vector<expected::Row> rowsOf(const TestPin_t *pins, uint32_t count) {
  std::vector<expected::Row> rows;
  for (uint32_t i = 0; i < count; i++) {
    rows.push_back({pins[i].testerPinName, pins[i].dutPin, pins[i].dutGpio, pins[i].dutPinName});
  }
  return rows;
}

// Index of the port object in kPorts, or -1 for anything else.
int portIndex(const GPIO_TypeDef *port) {
  for (int i = 0; i < 7; i++) {
    if (kPorts[i] == port) {
      return i;
    }
  }
  return -1;
}

// Bit number of a one-bit mask, or -1 when the mask is not a single bit 0..15.
int maskBit(uint32_t mask) {
  for (int bit = 0; bit < 16; bit++) {
    if (mask == (1u << bit)) {
      return bit;
    }
  }
  return -1;
}

std::string tableName(const testing::TestParamInfo<Table> &info) { return info.param.name; }

// Readable parameters in failure messages.
void PrintTo(const Table &t, std::ostream *os) { *os << t.name; }

class CatalogueTable : public testing::TestWithParam<Table> {};

TEST_P(CatalogueTable, HasItsRowCount) { EXPECT_EQ(GetParam().count, GetParam().expectedCount); }

// The tester reads an input through port and mask and prints it by name:
// the three must name the same pin, and the pin must be one that start-up
// sets up as an input.
TEST_P(CatalogueTable, TesterFieldsAgreeWithPinNameAndAreConfiguredInputs) {
  const Table &t = GetParam();
  for (uint32_t i = 0; i < t.count; i++) {
    const TestPin_t &p = t.pins[i];
    SCOPED_TRACE("row " + std::to_string(i));
    ASSERT_NE(p.testerPinName, nullptr);
    int port = -1;
    int bit = -1;
    ASSERT_TRUE(expected::parseTesterPin(p.testerPinName, &port, &bit)) << p.testerPinName;
    EXPECT_EQ(portIndex(p.testerPort), port) << p.testerPinName;
    EXPECT_EQ(maskBit(p.testerPin), bit) << p.testerPinName;
    EXPECT_NE(expected::kConfiguredInputs[port] & (1u << bit), 0u) << p.testerPinName;
  }
}

// Ordered by port, then bit; strictly, so no input is wired twice.
TEST_P(CatalogueTable, RowsAscendByPortThenBitWithoutRepeats) {
  const Table &t = GetParam();
  int previous = -1;
  for (uint32_t i = 0; i < t.count; i++) {
    int port = portIndex(t.pins[i].testerPort);
    int bit = maskBit(t.pins[i].testerPin);
    ASSERT_GE(port, 0);
    ASSERT_GE(bit, 0);
    int key = port * 16 + bit;
    EXPECT_GT(key, previous) << "row " << i << " " << t.pins[i].testerPinName;
    previous = key;
  }
}

// The agent finds its line by dutGpio, so each number names one row.
TEST_P(CatalogueTable, DutGpioIsUnique) {
  const Table &t = GetParam();
  std::set<uint32_t> seen;
  for (uint32_t i = 0; i < t.count; i++) {
    EXPECT_TRUE(seen.insert(t.pins[i].dutGpio).second) << "row " << i << " repeats dutGpio " << t.pins[i].dutGpio;
  }
}

bool dutGpioInRange(Family family, uint32_t gpio) {
  if (family != FAMILY_RT1176) {
    return gpio <= 153;
  }
  return gpio == 0 || (gpio >= 808 && gpio <= 1312 && gpio % 100 <= 31);
}

bool dutPinInRange(Family family, uint32_t pin) {
  if (family != FAMILY_TORAVEL) {
    return pin >= 3 && pin <= 231;
  }
  return pin >= 26101 && pin <= 98101 && (pin % 1000 == 100 || pin % 1000 == 101);
}

TEST_P(CatalogueTable, ValuesLieInTheirFamilysRanges) {
  const Table &t = GetParam();
  for (uint32_t i = 0; i < t.count; i++) {
    const TestPin_t &p = t.pins[i];
    EXPECT_TRUE(dutGpioInRange(t.family, p.dutGpio)) << "row " << i << " dutGpio " << p.dutGpio;
    EXPECT_TRUE(dutPinInRange(t.family, p.dutPin)) << "row " << i << " dutPin " << p.dutPin;
  }
}

// The name is the agent's line label and part of the tester's mismatch line.
TEST_P(CatalogueTable, DutPinNamesArePrintableAndShort) {
  const Table &t = GetParam();
  for (uint32_t i = 0; i < t.count; i++) {
    const char *name = t.pins[i].dutPinName;
    ASSERT_NE(name, nullptr) << "row " << i;
    size_t len = std::strlen(name);
    EXPECT_GE(len, 1u) << "row " << i;
    EXPECT_LE(len, 31u) << "row " << i << " " << name;
    for (size_t c = 0; c < len; c++) {
      EXPECT_TRUE(name[c] > ' ' && name[c] < 0x7F) << "row " << i << " " << name;
    }
  }
}

TEST_P(CatalogueTable, PullupsAreExactlyTheToravelQspiRows) {
  const Table &t = GetParam();
  std::vector<expected::Row> pulled;
  for (uint32_t i = 0; i < t.count; i++) {
    if (t.pins[i].pullup) {
      pulled.push_back(rowsOf(&t.pins[i], 1)[0]);
    }
  }
  if (t.family == FAMILY_TORAVEL) {
    EXPECT_EQ(pulled, expected::parseRows(expected::kToravelPullupRows));
  } else {
    EXPECT_TRUE(pulled.empty()) << pulled.size() << " rows with a pull-up";
  }
}

// A GPIO request carries dutGpio as 16 bits, high byte first. No request for
// any row may contain the end pair B6 6B, or the frame would end inside it;
// each must come through the tester-size window whole.
TEST_P(CatalogueTable, EveryGpioRequestFramesIntact) {
  const Table &t = GetParam();
  for (uint32_t i = 0; i < t.count; i++) {
    ASSERT_LE(t.pins[i].dutGpio, 0xFFFFu);
    for (uint8_t level : {1, 0}) {
      const uint8_t request[4] = {TEST_STEP_GPIO, uint8_t(t.pins[i].dutGpio >> 8), uint8_t(t.pins[i].dutGpio),
                                  level};
      const uint8_t stream[8] = {FRAME_START_1, FRAME_START_2, request[0],  request[1],
                                 request[2],    request[3],    FRAME_END_1, FRAME_END_2};
      uint8_t window[12] = {};
      uint8_t index = 0;
      uint8_t payloadLen = 0xFF;
      FrameEvent_t last = FRAME_EVENT_NONE;
      for (uint8_t b : stream) {
        window[index] = b;
        last = frameAssemble(window, sizeof window, &index, &payloadLen);
        if (last != FRAME_EVENT_NONE) {
          break;
        }
      }
      ASSERT_EQ(last, FRAME_EVENT_COMPLETE) << "row " << i;
      ASSERT_EQ(payloadLen, 4) << "row " << i;
      EXPECT_EQ(std::memcmp(window + 2, request, 4), 0) << "row " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllTables, CatalogueTable, testing::ValuesIn(kTables), tableName);

std::string modelName(const testing::TestParamInfo<expected::Model> &info) {
  std::string name = "model" + std::to_string(info.param.number);
  return name;
}

class CatalogueModel : public testing::TestWithParam<expected::Model> {};

TEST_P(CatalogueModel, RecordMatchesTheCatalogueList) {
  const expected::Model &m = GetParam();
  const Device_t *d = getDevice(uint8_t(m.number));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d, devices[m.number]);
  EXPECT_STREQ(d->name, m.name);
  EXPECT_EQ(d->testConfig.pinCount, m.pinCount);
  EXPECT_EQ(d->testConfig.pins, kModelTables[m.number]);
}

// The sequencer runs entries 1..count-1 and stops at the count; entries past
// it must be 0 so a wrong count cannot pick up a stale step.
TEST_P(CatalogueModel, StepListIsExactAndPaddedWithZeros) {
  const expected::Model &m = GetParam();
  const TestConfig_t &c = getDevice(uint8_t(m.number))->testConfig;
  std::vector<unsigned> want = expected::stepCodes(m.steps);
  ASSERT_LE(c.testStepsCount, uint32_t(TEST_STEPS_MAX));
  std::vector<unsigned> got(c.testSteps, c.testSteps + c.testStepsCount);
  EXPECT_EQ(got, want);
  ASSERT_GE(c.testStepsCount, 2u);
  EXPECT_EQ(c.testSteps[0], TEST_STEP_BOOT);
  EXPECT_EQ(c.testSteps[c.testStepsCount - 1], TEST_STEP_FINISH);
  for (uint32_t i = c.testStepsCount; i < TEST_STEPS_MAX; i++) {
    EXPECT_EQ(unsigned(c.testSteps[i]), 0u) << "entry " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(AllModels, CatalogueModel, testing::ValuesIn(expected::kModels), modelName);

TEST(CatalogueLookup, ModelNumbersPastThirteenHaveNoRecord) {
  EXPECT_STREQ(getDevice(13)->name, "Quenmark-8MP-WLAN");
  for (unsigned n = DEVICE_COUNT; n <= 255; n++) {
    EXPECT_EQ(getDevice(uint8_t(n)), nullptr) << "model " << n;
  }
}

TEST(CatalogueLookup, Rt1176ModelsAreFourRecordsOnOneTable) {
  std::set<const Device_t *> records;
  for (uint8_t n = 8; n <= 11; n++) {
    records.insert(getDevice(n));
    EXPECT_EQ(getDevice(n)->testConfig.pins, kallistraRt1176Pins) << "model " << int(n);
  }
  EXPECT_EQ(records.size(), 4u);
}

TEST(CatalogueLayout, StepAndResultCodesTakeOneByteInTheTester) {
  EXPECT_EQ(sizeof(TestStep_t), 1u);
  EXPECT_EQ(sizeof(TestResult_t), 1u);
}

// Each pair: the table, and the table it is built from less the named rows.
struct Subset {
  const char *name;
  const TestPin_t *base;
  uint32_t baseCount;
  const TestPin_t *derived;
  uint32_t derivedCount;
  const char *removed;  // names, space separated
};

const char kKallistraWlanRemoved[] =
    "SD1-CLK SD1-CMD SD1-DATA0 SD1-DATA1 SD1-DATA2 SD1-DATA3 "
    "CSI-MCLK CSI-PIXCLK CSI-VSYNC CSI-HSYNC CSI-DATA0 CSI-DATA1 CSI-DATA2 CSI-DATA3 "
    "CSI-DATA4 CSI-DATA5 CSI-DATA6 CSI-DATA7 JTAG-TCK GPIO5";
const char kToravelWlanRemoved[] =
    "SD1-CLK SD1-CMD SD1-DATA0 SD1-DATA1 SD1-DATA2 SD1-DATA3 "
    "CSI-MCLK CSI-PIXCLK CSI-VSYNC CSI-HSYNC CSI-DATA0 CSI-DATA1 CSI-DATA2 JTAG-TCK GPIO8";
const char kNoEthAdded[] = "ENET1-MDC ENET1-MDIO";

const Subset kSubsets[] = {
    {"Kallistra6ullWlan", kallistra6ullPins, KALLISTRA6ULL_PIN_COUNT, kallistra6ullWlanPins,
     KALLISTRA6ULL_WLAN_PIN_COUNT, kKallistraWlanRemoved},
    {"Toravel6ullWlan", toravel6ullPins, TORAVEL6ULL_PIN_COUNT, toravel6ullWlanPins, TORAVEL6ULL_WLAN_PIN_COUNT,
     kToravelWlanRemoved},
    {"Toravel6ullWlanNoEth", toravel6ullNoEthPins, TORAVEL6ULL_NOETH_PIN_COUNT, toravel6ullWlanNoEthPins,
     TORAVEL6ULL_WLAN_NOETH_PIN_COUNT, kToravelWlanRemoved},
    // Read the other way round: the Ethernet table is the NOETH table less
    // MDC and MDIO.
    {"Toravel6ullNoEth", toravel6ullNoEthPins, TORAVEL6ULL_NOETH_PIN_COUNT, toravel6ullPins, TORAVEL6ULL_PIN_COUNT,
     kNoEthAdded},
    {"Toravel6ullWlanNoEth_vs_Wlan", toravel6ullWlanNoEthPins, TORAVEL6ULL_WLAN_NOETH_PIN_COUNT,
     toravel6ullWlanPins, TORAVEL6ULL_WLAN_PIN_COUNT, kNoEthAdded},
    {"Kallistra8mmTablesEqual", kallistra8mmPins, KALLISTRA8MM_PIN_COUNT, kallistra8mmWlanPins,
     KALLISTRA8MM_WLAN_PIN_COUNT, ""},
    {"QuenmarkTablesEqual", quenmark8mpPins, QUENMARK8MP_PIN_COUNT, quenmark8mpWlanPins,
     QUENMARK8MP_WLAN_PIN_COUNT, ""},
};

void PrintTo(const Subset &s, std::ostream *os) { *os << s.name; }

class CatalogueRelation : public testing::TestWithParam<Subset> {};

// Every named row is in the base table, and removing exactly those rows
// gives the derived table, row for row and field for field, in order.
TEST_P(CatalogueRelation, DerivedTableIsBaseLessNamedRows) {
  const Subset &s = GetParam();
  std::set<std::string> removed;
  std::istringstream in(s.removed);
  for (std::string w; in >> w;) {
    removed.insert(w);
  }
  std::vector<expected::Row> kept;
  size_t dropped = 0;
  for (const expected::Row &r : rowsOf(s.base, s.baseCount)) {
    if (removed.count(r.dutPinName) != 0) {
      dropped++;
    } else {
      kept.push_back(r);
    }
  }
  EXPECT_EQ(dropped, removed.size()) << "some named rows are missing from the base table";
  EXPECT_EQ(rowsOf(s.derived, s.derivedCount), kept);
  // The pull-up and port fields follow the rows too.
  size_t j = 0;
  for (uint32_t i = 0; i < s.baseCount && j < s.derivedCount; i++) {
    if (removed.count(s.base[i].dutPinName) != 0) {
      continue;
    }
    EXPECT_EQ(s.derived[j].testerPort, s.base[i].testerPort) << s.base[i].testerPinName;
    EXPECT_EQ(s.derived[j].testerPin, s.base[i].testerPin) << s.base[i].testerPinName;
    EXPECT_EQ(s.derived[j].pullup, s.base[i].pullup) << s.base[i].testerPinName;
    j++;
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, CatalogueRelation, testing::ValuesIn(kSubsets),
                         [](const testing::TestParamInfo<Subset> &info) { return std::string(info.param.name); });

// The rows that the NOETH boards add, with their exact values.
TEST(CatalogueRelations, NoEthAddsMdcOnPb5AndMdioOnPb6) {
  const std::vector<expected::Row> want = expected::parseRows(R"(
PB5 81100 7 ENET1-MDC
PB6 83100 6 ENET1-MDIO
)");
  const Table noEth[] = {
      {"toravel6ullNoEthPins", toravel6ullNoEthPins, TORAVEL6ULL_NOETH_PIN_COUNT, 96, FAMILY_TORAVEL},
      {"toravel6ullWlanNoEthPins", toravel6ullWlanNoEthPins, TORAVEL6ULL_WLAN_NOETH_PIN_COUNT, 81, FAMILY_TORAVEL},
  };
  for (const Table &t : noEth) {
    std::vector<expected::Row> got;
    for (const expected::Row &r : rowsOf(t.pins, t.count)) {
      if (r.dutPinName == "ENET1-MDC" || r.dutPinName == "ENET1-MDIO") {
        got.push_back(r);
      }
    }
    EXPECT_EQ(got, want) << t.name;
  }
}

struct TellingRow {
  const TestPin_t *pins;
  uint32_t row;
  const char *text;
};

TEST(CatalogueRows, TellingRowsOfTheBoardTables) {
  const TellingRow rows[] = {
      {kallistra6ullPins, 0, "PA2 151 75 LCD-DATA6"},          {kallistra6ullPins, 41, "PD1 36 128 SNVS-TAMPER0"},
      {kallistra8mmPins, 0, "PA8 76 96 GPIO4-IO00"},           {toravel6ullPins, 0, "PA2 98101 69 LCD-DATA0"},
      {toravel6ullPins, 6, "PA8 54100 12 JTAG-TDO"},           {kallistraRt1176Pins, 0, "PA2 72 900 GPIO_AD_01"},
      {kallistraRt1176Pins, 26, "PC2 74 831 GPIO_AD_00"},      {kallistraRt1176Pins, 70, "PF11 56 0 DAC_OUT"},
      {kallistraRt1176Pins, 81, "PG15 146 1312 GPIO_SNVS_09"},
  };
  for (const TellingRow &r : rows) {
    EXPECT_EQ(rowsOf(&r.pins[r.row], 1), expected::parseRows(r.text)) << "row " << r.row;
  }
}

TEST(CatalogueRows, QuenmarkTablesHoldTheWiringList) {
  const std::vector<expected::Row> want = expected::parseRows(expected::kQuenmarkRows);
  ASSERT_EQ(want.size(), 86u);
  EXPECT_EQ(rowsOf(quenmark8mpPins, QUENMARK8MP_PIN_COUNT), want);
  EXPECT_EQ(rowsOf(quenmark8mpWlanPins, QUENMARK8MP_WLAN_PIN_COUNT), want);
  EXPECT_EQ(quenmark8mpPins[0].testerPin, 0x0010u);
  EXPECT_EQ(quenmark8mpPins[0].testerPort, GPIOA);
}

// Only the DAC output of the RT1176 has no GPIO; there number 0 means that
// row alone (on the Linux tables 0 is an ordinary line).
TEST(CatalogueRows, OnlyTheDacOutputHasGpioZeroOnTheRt1176) {
  for (uint32_t i = 0; i < KALLISTRA_RT1176_PIN_COUNT; i++) {
    const TestPin_t &p = kallistraRt1176Pins[i];
    EXPECT_EQ(p.dutGpio == 0, std::strcmp(p.dutPinName, "DAC_OUT") == 0) << "row " << i;
  }
}

// 1312 does not fit one byte: the request carries it as 05 20.
TEST(CatalogueRows, LargestRt1176GpioSplitsIntoTwoBytes) {
  const TestPin_t &p = kallistraRt1176Pins[81];
  ASSERT_EQ(p.dutGpio, 1312u);
  EXPECT_EQ(uint8_t(p.dutGpio >> 8), 0x05);
  EXPECT_EQ(uint8_t(p.dutGpio & 0xFF), 0x20);
}

// Start-up configures exactly the inputs the tables use: an input outside
// the union would be left floating for nothing, one missing from start-up
// would read as a fault.
TEST(CatalogueRows, UnionOfAllTablesIsTheConfiguredInputs) {
  uint16_t used[7] = {};
  for (const Table &t : kTables) {
    for (uint32_t i = 0; i < t.count; i++) {
      int port = portIndex(t.pins[i].testerPort);
      ASSERT_GE(port, 0) << t.name << " row " << i;
      used[port] = uint16_t(used[port] | t.pins[i].testerPin);
    }
  }
  int total = 0;
  for (int port = 0; port < 7; port++) {
    EXPECT_EQ(used[port], expected::kConfiguredInputs[port]) << "port " << char('A' + port);
    total += __builtin_popcount(used[port]);
  }
  EXPECT_EQ(total, 104);
}

}  // namespace
