/*
 * Holds the names of the record's enums and converts in both directions. A value is the index of
 * its name in a table, and the reverse lookup searches that same table, so the two cannot
 * disagree.
 */
#include "stationRecord.h"

namespace station {

namespace {

// The order must follow the enums in the header. These names are also written into the JSON, so
// after a change of spelling, text written with the old one is refused on reading.
const char *const LINE_COLOR_NAMES[] = {"normal", "green", "red"};
const char *const STEP_RESULT_NAMES[] = {"ok", "failed", "incomplete"};
const char *const FAULT_KIND_NAMES[] = {"stuck-low", "stuck-high", "short", "swapped", "unexplained"};
const char *const VERDICT_NAMES[] = {"ok", "failed", "incomplete", "mismatch"};
// Catches a missing name, but not two names in the wrong order.
static_assert(sizeof VERDICT_NAMES / sizeof VERDICT_NAMES[0] == VERDICT_COUNT, "a name for every verdict");
const char *const RUN_TYPE_NAMES[] = {"production", "engineering", "golden", "rework"};
static_assert(sizeof RUN_TYPE_NAMES / sizeof RUN_TYPE_NAMES[0] == RUN_TYPE_COUNT, "a name for every run type");

// Matches exactly, case included, and leaves `out` untouched when nothing fits.
template <typename E, size_t N>
bool fromName(const char *const (&names)[N], const std::string &name, E *out) {
  for (size_t i = 0; i < N; i++) {
    if (name == names[i]) {
      *out = (E)i;
      return true;
    }
  }
  return false;
}

}  // namespace

// The index is not checked, here or in the four functions below, so the value must be one of its
// enum's members.
const char *lineColorName(LineColor color) { return LINE_COLOR_NAMES[color]; }
const char *stepResultName(StepResult result) { return STEP_RESULT_NAMES[result]; }
const char *faultKindName(FaultKind kind) { return FAULT_KIND_NAMES[kind]; }
const char *verdictName(Verdict verdict) { return VERDICT_NAMES[verdict]; }
const char *runTypeName(RunType type) { return RUN_TYPE_NAMES[type]; }

bool lineColorFromName(const std::string &name, LineColor *out) { return fromName(LINE_COLOR_NAMES, name, out); }
bool stepResultFromName(const std::string &name, StepResult *out) {
  return fromName(STEP_RESULT_NAMES, name, out);
}
bool faultKindFromName(const std::string &name, FaultKind *out) { return fromName(FAULT_KIND_NAMES, name, out); }
bool verdictFromName(const std::string &name, Verdict *out) { return fromName(VERDICT_NAMES, name, out); }
bool runTypeFromName(const std::string &name, RunType *out) { return fromName(RUN_TYPE_NAMES, name, out); }

}  // namespace station
