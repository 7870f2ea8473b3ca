// The station's record of one run of the tester, as the reader builds it
// from the terminal and as the database keeps it. Plain data: the reader
// owns a record until it hands it to its sink, which then owns it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace station {

enum LineColor : uint8_t {
  LINE_NORMAL,
  LINE_GREEN,
  LINE_RED,
};

struct TerminalLine {
  LineColor color = LINE_NORMAL;
  std::string text;  // the bytes between the colour prefix and CR LF
  int64_t atMs = 0;  // UTC milliseconds when its line end arrived
};

enum StepResult : uint8_t {
  STEP_OK,
  STEP_FAILED,
  // Cut by a reset or the end of the stream before its result line.
  STEP_INCOMPLETE,
};

struct RunStep {
  std::string name;  // "Boot", "Serial ping test", ..., "Procedure"
  StepResult result = STEP_INCOMPLETE;
  std::vector<TerminalLine> lines;  // its start line to its result line
  int64_t startedMs = 0;
  int64_t endedMs = 0;
};

enum FaultKind : uint8_t {
  FAULT_STUCK_LOW,
  FAULT_STUCK_HIGH,
  FAULT_SHORT,
  FAULT_SWAPPED,
  FAULT_UNEXPLAINED,
};

// One row of the model's wiring table, in the operator's terms.
struct FaultRow {
  std::string testerPin;   // "PA4"
  std::string dutPin;      // "ENET2-TXD3"
  uint32_t dutNumber = 0;  // 173
};

struct Fault {
  FaultKind kind = FAULT_UNEXPLAINED;
  std::vector<FaultRow> rows;
  std::string cause;
};

enum Verdict : uint8_t {
  VERDICT_OK,
  VERDICT_FAILED,
  VERDICT_INCOMPLETE,
  VERDICT_MISMATCH,
};
// The verdicts are 0 .. VERDICT_COUNT - 1; verdictName() is the one home of
// their names (the database, the API, the page's filter read them there).
constexpr int VERDICT_COUNT = VERDICT_MISMATCH + 1;

// Why a run was made: only production runs count in the line's yields.
enum RunType : uint8_t {
  RUN_PRODUCTION,
  RUN_ENGINEERING,
  RUN_GOLDEN,
  RUN_REWORK,
};
constexpr int RUN_TYPE_COUNT = RUN_REWORK + 1;

struct RunRecord {
  int64_t id = 0;  // given by the database; 0 until stored
  std::string station;
  // The production line (station --line; "" for none): kept with the run,
  // not part of its JSON form.
  std::string line;
  int64_t startedMs = 0;
  int64_t endedMs = 0;
  int modelNumber = -1;  // -1: no model announced
  std::string modelName;
  int expectedModel = -1;  // -1: no work order
  bool hasSerialNumber = false;
  std::string serialNumber;
  Verdict verdict = VERDICT_INCOMPLETE;
  std::vector<RunStep> steps;
  std::vector<Fault> diagnosis;
  uint64_t unexplainedBytes = 0;
  RunType runType = RUN_PRODUCTION;
  // The fixture the run was made on (station --fixture), "" for none.
  std::string fixture;
  // Given by the database when the run is stored: the run's place among
  // its serial number's runs (1 for the unit's first run ever, over every
  // station of the database), 0 for a run without a serial number or not
  // stored yet; and whether a failed attempt reached the station's retest
  // limit.
  int64_t attempt = 0;
  bool retestLimitReached = false;

  // Where the run's bytes are: the stream it was read from (a journal or an
  // imported file) and its byte range there. One run, one (source, start).
  std::string source;
  uint64_t sourceStart = 0;
  uint64_t sourceEnd = 0;
  std::string raw;  // the run's bytes as received (bounded, see reader.h)
};

const char *lineColorName(LineColor color);
const char *stepResultName(StepResult result);
const char *faultKindName(FaultKind kind);
const char *verdictName(Verdict verdict);
const char *runTypeName(RunType type);

// Reverse of the names above; false for an unknown name.
bool lineColorFromName(const std::string &name, LineColor *out);
bool stepResultFromName(const std::string &name, StepResult *out);
bool faultKindFromName(const std::string &name, FaultKind *out);
bool verdictFromName(const std::string &name, Verdict *out);
bool runTypeFromName(const std::string &name, RunType *out);

}  // namespace station
