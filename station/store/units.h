// Units and their attempts. A unit is a serial number: every run with one
// is an attempt of it, numbered 1, 2 ... in the order the database stores
// them, over every station and line that writes to it (table units, one
// row a serial number, read and written under the serial number's lock in
// the transaction that stores the run). A run without a serial number is
// a unit of its own.
//
// The yields count production runs only. A unit is counted on the day,
// station, line and model of its first production attempt: first pass when
// that attempt passed, final pass when its latest production attempt did,
// retests for its production attempts after the first. Summary rows
// (unit_days, and the failed steps and faults of first attempts in
// unit_step_days and unit_fault_days) keep these per UTC day, station, line,
// model and the first attempt's verdict, in the same transaction as the
// runs, so that the yields cost the days asked for, not the runs stored.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "database.h"
#include "summaryKey.h"

namespace station {

// --- reading ---------------------------------------------------------------

struct DbUnitYieldRow {
  int64_t day = 0;  // days since 1970-01-01 (UTC); 0 in the rows over a range
  int model = -1;   // -1: no model announced; unused in the total
  std::string modelName;
  int64_t units = 0, firstPass = 0, finalPass = 0, retests = 0;
};
struct DbUnitStats {
  std::vector<DbUnitYieldRow> days;      // by day, then model
  std::vector<DbUnitYieldRow> models;    // the whole range, by model
  DbUnitYieldRow total;                  // the whole range
  std::vector<DbFailures> steps, wires;  // failures of first attempts (a Pareto)
};
// The units whose first production attempt the filter matches (its station,
// line, model and verdict are that attempt's; paging and run type aside).
// `part`: the yields (days, models, total) or the Paretos (steps, wires)
// alone, or one Pareto alone, or all (database.h).
bool dbUnitStats(Database *db, const RunFilter &filter, DbUnitStats *stats, std::string *error,
                 DbStatsPart part = DB_STATS_ALL);

// One unit: its attempts and its latest runs (at most `limit`), oldest
// first; *found false when the database holds nothing of the serial number.
struct DbUnit {
  int64_t attempts = 0;  // every attempt ever stored (archived ones too)
  int64_t total = 0;     // its runs in the database
  std::vector<RunSummaryRow> runs;
};
bool dbUnit(Database *db, const std::string &serialNumber, int limit, DbUnit *unit, bool *found,
            std::string *error);

// --- storing (database.cpp's transactions call these) ----------------------

// A unit as table units keeps it; first* describe its first production
// attempt (none while production is 0): its attempt and start are kept, its
// station, line, model and verdict are read from its run.
struct UnitState {
  int64_t attempts = 0, production = 0, firstAttempt = 0, firstMs = 0;
  std::string station, line, verdict;
  int model = -1;
  bool lastPassed = false;
  bool counted = true;   // its first attempt's day is in the summary rows (not archived)
  bool rebuilt = false;  // made again from an archive's runs (not kept)
};

struct UnitDayCounts {
  int64_t units = 0, finalPass = 0, retests = 0;
};

// What one transaction's runs do to the units and the summary rows.
struct UnitBatch {
  int64_t retestLimit = 0;                 // 0: none
  std::map<std::string, UnitState> units;  // the batch's serial numbers, as loaded then moved on
  std::set<std::string> changed;
  std::map<DayKey, UnitDayCounts> days;
  std::map<std::pair<DayKey, std::string>, int64_t> steps;
  std::map<std::tuple<DayKey, std::string, std::string>, int64_t> faults;
};

// Reads the units of the runs' serial numbers (once their locks are held).
bool unitsLoad(Database *db, const RunRecord *runs, size_t count, UnitBatch *batch, std::string *error);
// Gives a run about to be stored its attempt and retest flag.
void unitsPropose(const UnitBatch &batch, RunRecord *run);
// The run (proposed, then stored) moves its unit and the summary on;
// `failed` and `faults` are its failedStepsText and faultsText.
void unitsAdd(UnitBatch *batch, const RunRecord &run, const std::string &failed, const std::string &faults);
// A run read back from an archive, with its attempt: its unit goes back
// into the summary rows when it is that unit's first production attempt.
void unitsRestore(UnitBatch *batch, const RunRecord &run, const std::string &failed, const std::string &faults);
bool unitsWrite(Database *db, UnitBatch *batch, std::string *error);

// The archive took the runs before `beforeMs` and the summary rows of their
// days: units first tested then stay out of the summary (their later
// attempts are still numbered on).
bool unitsForgetBefore(Database *db, int64_t beforeMs, std::string *error);

// The schema step that adds the units to a database of runs: attempts
// numbered in store order (by id), every run taken as production.
bool unitsMigrate(Database *db, std::string *error);

}  // namespace station
