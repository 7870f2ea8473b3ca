/*
 * Keeps a fixed table of named cases, builds a second one from the device catalogue on first
 * request, and plays an entry of either through one board run. An entry's set-up function changes
 * a fresh ScriptedDut before the board boots; then the model is announced, if there is one, and
 * the run goes on to its verdict. The expected result is written from the same entry without
 * running anything. The fixed table names wires by tester pin, and rowOf() turns them into rows
 * when the set-up runs, while the catalogue's entries use row numbers directly.
 */
#include "stationScenarios.h"

#include <string.h>

#include <nlohmann/json.hpp>

#include "deviceQuenmark8mp.h"
#include "deviceQuenmark8mpWlan.h"
#include "deviceToravel6ull.h"
#include "test_integration_support.h"

namespace {

void nothing(ScriptedDut *, const TestConfig_t &) {}

// Returns a function because the rows are known only once a test configuration is at hand. It
// keeps the bare pointers `a` and `b`, so the names must outlive it, as string literals do. A
// fault on a single wire gets 0 as its second row.
std::function<void(ScriptedDut *, const TestConfig_t &)> wire(WireFaultKind kind, const char *a,
                                                              const char *b = nullptr) {
  return [=](ScriptedDut *dut, const TestConfig_t &conf) {
    dut->faults.push_back({kind, rowOf(conf, a), b != nullptr ? rowOf(conf, b) : 0});
  };
}

// The announced model and the device are separate fields: "unknown-device" announces 14 but runs
// with the configuration that "good-plain" announces as 12. A failed run with an empty diagnosis
// is one where no wire fault is expected.
const std::vector<StationScenario> scenarios = {
    {"good", 13, &deviceQuenmark8mpWlan, nothing, "ok", {}},
    {"good-plain", 12, &deviceQuenmark8mp, nothing, "ok", {}},
    // The bench's wire scenarios, row for row.
    {"wire-open", 13, &deviceQuenmark8mpWlan, wire(WIRE_OPEN, "PA4"), "failed", {{"stuck-low", {"PA4"}}}},
    {"wire-stuck-high",
     13,
     &deviceQuenmark8mpWlan,
     wire(WIRE_STUCK_HIGH, "PA11"),
     "failed",
     {{"stuck-high", {"PA11"}}}},
    {"wire-stuck-low",
     13,
     &deviceQuenmark8mpWlan,
     wire(WIRE_STUCK_LOW, "PG15"),
     "failed",
     {{"stuck-low", {"PG15"}}}},
    {"wire-short",
     13,
     &deviceQuenmark8mpWlan,
     wire(WIRE_SHORT, "PB2", "PC1"),
     "failed",
     {{"short", {"PB2", "PC1"}}}},
    {"wires-swapped",
     13,
     &deviceQuenmark8mpWlan,
     wire(WIRE_SWAP, "PC11", "PC12"),
     "failed",
     {{"swapped", {"PC11", "PC12"}}}},
    // Two independent faults come out as two.
    {"two-faults",
     12,
     &deviceQuenmark8mp,
     [](ScriptedDut *dut, const TestConfig_t &conf) {
       // wire() only makes the function; the second pair of parentheses applies it. Each call
       // appends, so both faults are in place when the run starts.
       wire(WIRE_OPEN, "PA4")(dut, conf);
       wire(WIRE_SWAP, "PC11", "PC12")(dut, conf);
     },
     "failed",
     {{"stuck-low", {"PA4"}}, {"swapped", {"PC11", "PC12"}}}},
    {"stuck-high-and-short",
     12,
     &deviceQuenmark8mp,
     [](ScriptedDut *dut, const TestConfig_t &conf) {
       wire(WIRE_STUCK_HIGH, "PB2")(dut, conf);
       wire(WIRE_SHORT, "PE7", "PG11")(dut, conf);
     },
     "failed",
     {{"stuck-high", {"PB2"}}, {"short", {"PE7", "PG11"}}}},
    // A tie that resolves high, and neighbours (rows 0 and 1) shorted.
    {"short-high",
     12,
     &deviceQuenmark8mp,
     wire(WIRE_SHORT_HIGH, "PC3", "PD4"),
     "failed",
     {{"short", {"PC3", "PD4"}}}},
    {"short-neighbours",
     12,
     &deviceQuenmark8mp,
     wire(WIRE_SHORT, "PA4", "PA5"),
     "failed",
     {{"short", {"PA4", "PA5"}}}},
    // An open wire on a pulled-up row reads high.
    {"open-pulled-up", 4, &deviceToravel6ull, wire(WIRE_OPEN, "PD9"), "failed", {{"stuck-high", {"PD9"}}}},
    {"usb-port-failed",
     12,
     &deviceQuenmark8mp,
     [](ScriptedDut *dut, const TestConfig_t &) {
       // This assignment replaces the whole list of results, where the wire faults are appended to
       // theirs.
       dut->usbResults = {1, 2};
     },
     "failed",
     {}},
    {"gpio-echo-lost",
     12,
     &deviceQuenmark8mp,
     [](ScriptedDut *dut, const TestConfig_t &) {
       dut->rules.push_back({TEST_STEP_GPIO, 3, DUT_ACTION_SILENT, 0, {}});
     },
     "failed",
     {}},
    {"boot-timeout", -1, &deviceQuenmark8mp, nothing, "failed", {}},
    {"unknown-device", 14, &deviceQuenmark8mp, nothing, "failed", {}},
};

}  // namespace

const std::vector<StationScenario> &stationScenarios() { return scenarios; }

const std::vector<StationScenario> &catalogueScenarios() {
  struct Kind {
    const char *name;
    WireFaultKind fault;
    bool pair;
  };
  static const Kind kinds[] = {{"open", WIRE_OPEN, false},
                               {"stuck-high", WIRE_STUCK_HIGH, false},
                               {"short", WIRE_SHORT, true},
                               {"swapped", WIRE_SWAP, true}};
  static std::vector<std::string> names;
  static std::vector<StationScenario> all;
  if (!all.empty()) {
    return all;
  }
  // The scenarios keep c_str() pointers into these strings, so the vector must not reallocate
  // while it is filled. Each model adds at most five names, one good run and four kinds; another
  // kind needs a larger factor here.
  names.reserve(DEVICE_COUNT * 5);
  for (int model = 0; model < DEVICE_COUNT; model++) {
    const Device_t *device = getDevice((uint8_t)model);
    // Numbers without a device are skipped, so the number in a name is the model's own and not a
    // running count.
    if (device == nullptr) {
      continue;
    }
    names.push_back("catalogue-" + std::to_string(model) + "-good");
    all.push_back({names.back().c_str(), model, device, nothing, "ok", {}});
    for (const Kind &k : kinds) {
      // The faults below sit on row 2 and, for a pair, row 3, so a device with fewer than four
      // rows gets its good run only.
      if (device->testConfig.pinCount < 4) {
        break;
      }
      names.push_back("catalogue-" + std::to_string(model) + "-" + k.name);
      WireFaultKind fault = k.fault;
      uint32_t b = k.pair ? 3 : 0;
      all.push_back({names.back().c_str(),
                     model,
                     device,
                     [fault, b](ScriptedDut *dut, const TestConfig_t &) {
                       dut->faults.push_back({fault, 2, b});
                     },
                     "failed",
                     {}});
    }
  }
  return all;
}

// Searches the fixed table only; a catalogue name gives null.
const StationScenario *findStationScenario(const std::string &name) {
  for (const StationScenario &s : scenarios) {
    if (name == s.name) {
      return &s;
    }
  }
  return nullptr;
}

// Gives UINT32_MAX when no pin matches, so every pin named in the table must exist in the
// configuration of that entry's device.
uint32_t rowOf(const TestConfig_t &conf, const char *pin) {
  for (uint32_t row = 0; row < conf.pinCount; row++) {
    if (strcmp(conf.pins[row].testerPinName, pin) == 0) {
      return row;
    }
  }
  return UINT32_MAX;
}

std::string runStationScenario(const StationScenario &scenario) {
  BoardRun run;
  ScriptedDut dut;
  const TestConfig_t &conf = scenario.device->testConfig;
  // The faults go in before the boot, so they are there from the board's first step.
  scenario.setUp(&dut, conf);
  boardBoot(&run, &dut, &conf);
  // A model of -1 must not reach the cast, which would announce it as 255.
  if (scenario.model >= 0) {
    dutAnnounce({1, (uint8_t)scenario.model}, 400);
  }
  if (runToVerdict(&run, 120000) != HOST_RUN_DONE) {
    return std::string();
  }
  return run.terminal;
}

std::string stationScenarioExpectation(const StationScenario &scenario) {
  nlohmann::json j;
  j["name"] = scenario.name;
  // The sign is tested first for the same reason: -1 would be looked up as 255. A model that is
  // not known is recorded as null with an empty name.
  bool known = scenario.model >= 0 && getDevice((uint8_t)scenario.model) != nullptr;
  j["model"] = known ? nlohmann::json(scenario.model) : nlohmann::json(nullptr);
  j["model_name"] = known ? scenario.device->name : "";
  j["verdict"] = scenario.verdict;
  nlohmann::json diagnosis = nlohmann::json::array();
  for (const ExpectedFault &f : scenario.diagnosis) {
    diagnosis.push_back({{"kind", f.kind}, {"tester_pins", f.testerPins}});
  }
  j["diagnosis"] = diagnosis;
  return j.dump();
}
