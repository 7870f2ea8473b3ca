// The JSON form of a run record: one object per run, as `station --export`
// prints it (one a line) and as the bench and the page read it:
//   {"id", "station", "started", "ended", "model": {"number", "name"} | null,
//    "expected_model", "serial_number", "verdict", "steps": [{"name",
//    "result", "lines": [{"color", "text"}], "started", "ended"}],
//    "diagnosis": [{"kind", "rows": [{"tester_pin", "dut_pin",
//    "dut_number"}], "cause"}], "unexplained_bytes", "attempt",
//    "retest_limit_reached", "run_type"}
// The last three only where they hold something: "attempt" (1, 2 ...) for
// a stored run with a serial number, "retest_limit_reached" when true,
// "run_type" when not "production".
// Times are UTC ISO 8601 with milliseconds ("2026-12-18T19:20:21.123Z").
#pragma once

#include <stdint.h>

#include <string>

#include "stationRecord.h"

namespace station {

std::string isoTimeMs(int64_t utcMs);
// The same, appended to `out` (a CSV of many rows makes no string a time).
void appendIsoTimeMs(std::string &out, int64_t utcMs);
// Accepts "YYYY-MM-DDTHH:MM:SS[.mmm][Z]" (UTC); false on anything else.
bool parseIsoTimeMs(const std::string &text, int64_t *utcMs);

// The record as one line of JSON (no newline).
std::string recordToJson(const RunRecord &run);
// The steps and diagnosis parts alone, as the database keeps them.
std::string stepsToJson(const RunRecord &run);
std::string diagnosisToJson(const RunRecord &run);
// Fills run->steps and run->diagnosis back; false on malformed text.
bool stepsFromJson(const std::string &steps, const std::string &diagnosis, RunRecord *run);
// The whole record back from recordToJson's text (what the JSON holds:
// not its source, line or bytes); false on malformed text.
bool recordFromJson(const std::string &text, RunRecord *run);

}  // namespace station
