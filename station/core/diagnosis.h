// GPIO diagnosis: names the wiring faults behind the GPIO step's mismatch
// lines, in tester terms (rows of the model's table).
//
// The tester drives one row at a time (walking one, then walking zero),
// reads every row after each echo and prints only the first mismatch of
// each row in each pass, so the order of its lines tells at which driven row
// each was seen. The diagnosis simulates candidate faults through those same
// rules (every single-row fault: stuck low, stuck high; every pair of rows:
// shorted with the low or the high level winning, swapped) and keeps the
// set of faults on distinct rows whose simulated lines, merged, equal the
// observed ones; rows that no such set explains come out as `unexplained`.
#pragma once

#include <vector>

#include "stationRecord.h"
#include "test.h"

namespace station {

std::vector<Fault> diagnoseGpio(const TestConfig_t &conf, const std::vector<TerminalLine> &lines);

}  // namespace station
