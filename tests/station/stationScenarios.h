// Terminal streams for the station's suites: whole runs of the firmware on
// the simulated board in virtual time against the scripted DUT, one named
// scenario each (the bench's wire scenarios among them), with what the
// station must make of them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "device.h"
#include "scriptedDut.h"

struct ExpectedFault {
  const char *kind;
  std::vector<std::string> testerPins;
};

struct StationScenario {
  const char *name;
  int model;  // announced model number, -1: no announcement
  const Device_t *device;
  std::function<void(ScriptedDut *, const TestConfig_t &)> setUp;
  const char *verdict;  // what the terminal's verdict line says: "ok" or "failed"
  std::vector<ExpectedFault> diagnosis;
};

const std::vector<StationScenario> &stationScenarios();

// Runs of every model of the catalogue: a good run and one of each wire
// fault kind on its first rows (the benchmark's generator makes its varied
// runs of these). Names are "catalogue-MODEL-KIND".
const std::vector<StationScenario> &catalogueScenarios();
const StationScenario *findStationScenario(const std::string &name);

// Row of `conf` whose tester pin is `pin`.
uint32_t rowOf(const TestConfig_t &conf, const char *pin);

// Runs the scenario on a fresh board to its verdict (one board per process)
// and returns every byte of the terminal; empty when no verdict came.
std::string runStationScenario(const StationScenario &scenario);

// What the station must record for the scenario, as one JSON object:
// {"name", "model": N | null, "model_name", "verdict", "diagnosis":
//  [{"kind", "tester_pins": [...]}]}.
std::string stationScenarioExpectation(const StationScenario &scenario);
