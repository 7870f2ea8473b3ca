/*
 * Keeps the state of a serial number and the summed yield rows in step with the runs being stored,
 * then reads both back as yields and Paretos. On the storing side a UnitBatch carries the data:
 * unitsLoad fills it, unitsPropose and unitsAdd (or unitsRestore for an archive's run) move it on
 * in memory run by run, and unitsWrite puts it into the database. The load has to come first,
 * because a serial number without a loaded state is taken for a new unit. On the reading side
 * dbUnitStats joins whole days from the summary rows with single units for the broken days at the
 * range's edges.
 */
#include "units.h"

#include <stdlib.h>

#include <algorithm>

#include "catalogue.h"
#include "recordJson.h"

namespace station {

namespace {

const int64_t DAY_MS = 86400000;
// Rows of one multi-row statement.
const size_t ROWS_AT_ONCE = 64;

// Rounds down, where plain division would round towards zero and put the last day before 1970 into
// day 0: -1 ms gives (-1 - 86400000 + 1) / 86400000 = -1.
int64_t dayOfMs(int64_t ms) { return ms >= 0 ? ms / DAY_MS : (ms - DAY_MS + 1) / DAY_MS; }

// NULL reads as -1, the same value that stands for no model in the keys.
int64_t intOf(const std::vector<std::string> &v, const std::vector<bool> &null, size_t c) {
  return null[c] ? -1 : strtoll(v[c].c_str(), nullptr, 10);
}

// Empty text gives no lines, and a newline at the end adds none; an empty line in the middle is
// kept as an empty string.
std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    // Without a further newline find gives npos, so min takes the end of the text and the last
    // line is still read.
    size_t end = std::min(text.find('\n', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool passed(const RunRecord &run) { return run.verdict == VERDICT_OK; }

DayKey keyOfRun(const RunRecord &run) {
  return {dayOfMs(run.startedMs), run.station, run.line, run.modelNumber, verdictName(run.verdict)};
}

// The key comes from the first production attempt, so a retest on a later day or at another
// station still changes the row the unit was first counted in.
DayKey keyOfUnit(const UnitState &u) { return {dayOfMs(u.firstMs), u.station, u.line, u.model, u.verdict}; }

// Counts lines, so a step named twice in `failed` counts twice. A fault line is split at its first
// space: "a 3 4" becomes kind "a" and pins "3 4", and a line without a space is all kind, with
// empty pins.
void addFailures(UnitBatch *b, const DayKey &key, const std::string &failed, const std::string &faults) {
  for (const std::string &step : linesOf(failed)) {
    b->steps[{key, step}]++;
  }
  for (const std::string &fault : linesOf(faults)) {
    size_t space = fault.find(' ');
    b->faults[{key, fault.substr(0, space), space == std::string::npos ? "" : fault.substr(space + 1)}]++;
  }
}

// "$k, $k+1 ..." for `n` parameters after `*used`.
std::string placeholders(size_t n, size_t *used) {
  std::string out;
  for (size_t k = 0; k < n; k++) {
    // `*used` runs on from row to row of a statement: two rows of three values give $1 to $3, then
    // $4 to $6.
    out += (k == 0 ? "$" : ", $") + std::to_string(++*used);
  }
  return out;
}

// A multi-row INSERT ... ON CONFLICT of `rows` (each `columns` wide), in
// statements of ROWS_AT_ONCE rows.
bool upsertRows(Database *db, const std::string &head, const std::string &conflict,
                const std::vector<std::vector<DbArg>> &rows, std::string *error) {
  // No rows means no statement and success. The callers build the rows from maps and a set, so a
  // key comes up once in a call and no statement updates the same row twice.
  for (size_t at = 0; at < rows.size(); at += ROWS_AT_ONCE) {
    std::string sql = head + " VALUES ";
    std::vector<DbArg> args;
    // Parameters are numbered afresh in each statement, matching its own `args`.
    size_t used = 0;
    for (size_t r = at; r < rows.size() && r < at + ROWS_AT_ONCE; r++) {
      sql += (r == at ? "(" : ", (") + placeholders(rows[r].size(), &used) + ")";
      args.insert(args.end(), rows[r].begin(), rows[r].end());
    }
    // The statements before a failed one have already run, so undoing them is up to the caller's
    // transaction.
    if (!dbExec(db, sql + " " + conflict, args, nullptr, error)) {
      return false;
    }
  }
  return true;
}

// A day's key as values: with its station for the stations' rows, without
// for the line's.
std::vector<DbArg> keyArgs(const DayKey &k, bool line) {
  // The order of these values has to match the column list `keys` in writeUnitSums.
  if (line) {
    return {dbInt(k.day), dbText(k.line), dbInt(k.model), dbText(k.verdict)};
  }
  return {dbInt(k.day), dbText(k.station), dbText(k.line), dbInt(k.model), dbText(k.verdict)};
}

// The batch's sums of the line's rows: the stations' added up.
UnitBatch lineSums(const UnitBatch &b) {
  // Two stations with 3 and 4 units under otherwise equal keys become one line row of 7. The sums
  // are changes like the stations' own, so they may be negative.
  UnitBatch out;
  out.days = lineRows(b.days, [](UnitDayCounts *sum, const UnitDayCounts &c) {
    sum->units += c.units;
    sum->finalPass += c.finalPass;
    sum->retests += c.retests;
  });
  out.steps = lineRows(b.steps);
  out.faults = lineRows(b.faults);
  return out;
}

// The summary rows of a batch's sums: the stations' tables, or the line's
// (`line`: line_unit_days ...).
bool writeUnitSums(Database *db, const UnitBatch &b, bool line, std::string *error) {
  // The rows carry changes, not totals, and the database adds them to what it holds. A unit that
  // passed and then fails a retest sends units 0, final_pass -1, retests 1: a stored 10, 9, 0
  // becomes 10, 8, 1.
  std::vector<std::vector<DbArg>> days, steps, faults;
  for (const auto &[key, c] : b.days) {
    std::vector<DbArg> row = keyArgs(key, line);
    row.insert(row.end(), {dbInt(c.units), dbInt(c.finalPass), dbInt(c.retests)});
    days.push_back(std::move(row));
  }
  for (const auto &[key, n] : b.steps) {
    std::vector<DbArg> row = keyArgs(key.first, line);
    row.insert(row.end(), {dbText(key.second), dbInt(n)});
    steps.push_back(std::move(row));
  }
  for (const auto &[key, n] : b.faults) {
    std::vector<DbArg> row = keyArgs(std::get<0>(key), line);
    row.insert(row.end(), {dbText(std::get<1>(key)), dbText(std::get<2>(key)), dbInt(n)});
    faults.push_back(std::move(row));
  }
  // These columns are also the conflict target, so each table needs a unique key over exactly
  // them, with step, or kind and tester_pins, added for the failure tables.
  const std::string keys = line ? "day, line, model, verdict" : "day, station, line, model, verdict";
  const std::string t = line ? "line_unit" : "unit";
  return upsertRows(db, "INSERT INTO " + t + "_days (" + keys + ", units, final_pass, retests)",
                    "ON CONFLICT (" + keys + ") DO UPDATE SET units = " + t +
                        "_days.units + excluded.units, final_pass = " + t +
                        "_days.final_pass + excluded.final_pass, retests = " + t +
                        "_days.retests + excluded.retests",
                    days, error) &&
         upsertRows(db, "INSERT INTO " + t + "_step_days (" + keys + ", step, failures)",
                    "ON CONFLICT (" + keys + ", step) DO UPDATE SET failures = " + t +
                        "_step_days.failures + excluded.failures",
                    steps, error) &&
         upsertRows(db, "INSERT INTO " + t + "_fault_days (" + keys + ", kind, tester_pins, failures)",
                    "ON CONFLICT (" + keys + ", kind, tester_pins) DO UPDATE SET failures = " + t +
                        "_fault_days.failures + excluded.failures",
                    faults, error);
}

}  // namespace

bool unitsLoad(Database *db, const RunRecord *runs, size_t count, UnitBatch *batch, std::string *error) {
  std::vector<std::string> serials;
  for (size_t k = 0; k < count; k++) {
    // emplace succeeds once per serial number, so a repeated one is asked for once, and a unit
    // already in the batch is not read again over the changes made to it.
    if (runs[k].hasSerialNumber && batch->units.emplace(runs[k].serialNumber, UnitState()).second) {
      serials.push_back(runs[k].serialNumber);
    }
  }
  for (size_t at = 0; at < serials.size(); at += ROWS_AT_ONCE) {
    std::vector<DbArg> args;
    for (size_t k = at; k < serials.size() && k < at + ROWS_AT_ONCE; k++) {
      args.push_back(dbText(serials[k]));
    }
    size_t used = 0;
    // The first attempt's station, line, model and verdict are its run's
    // (none when it was archived: then the unit is no longer counted).
    std::string sql =
        "SELECT u.serial_number, u.attempts, u.production, u.first_attempt, u.first_ms, r.station, r.line,"
        " COALESCE(r.model_number, -1), r.verdict, u.last_passed, u.counted FROM units u LEFT JOIN runs r"
        " ON r.serial_number = u.serial_number AND r.started_ms = u.first_ms AND r.attempt = u.first_attempt"
        " WHERE u.serial_number IN (" +
        placeholders(args.size(), &used) + ")";
    bool ok = dbExec(
        db, sql, args,
        [&](const std::vector<std::string> &v, const std::vector<bool> &null) {
          // A serial number without a row in units never gets here and keeps the default state: no
          // attempts, no production, counted.
          UnitState &u = batch->units[v[0]];
          u.attempts = intOf(v, null, 1);
          u.production = intOf(v, null, 2);
          u.firstAttempt = intOf(v, null, 3);
          u.firstMs = intOf(v, null, 4);
          u.station = v[5];
          u.line = v[6];
          u.model = (int)intOf(v, null, 7);
          u.verdict = v[8];
          u.lastPassed = intOf(v, null, 9) == 1;
          u.counted = intOf(v, null, 10) == 1;
        },
        error);
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Reads the batch without moving it on; unitsAdd does that. Two runs of one serial number in a
// batch therefore have to go propose, add, propose, add to get 1 and 2; proposing both first would
// give 1 twice.
void unitsPropose(const UnitBatch &batch, RunRecord *run) {
  run->attempt = 0;
  run->retestLimitReached = false;
  if (!run->hasSerialNumber) {
    return;
  }
  auto it = batch.units.find(run->serialNumber);
  run->attempt = (it != batch.units.end() ? it->second.attempts : 0) + 1;
  // The limit is the line's rule for units on their way through it: a
  // golden unit or an engineering board is run again by design.
  bool counts = run->runType == RUN_PRODUCTION || run->runType == RUN_REWORK;
  // With a limit of 3, a failed third attempt sets the flag; the second, or a third that passes,
  // does not. The attempt number counts runs of all types, not just the two tested here.
  run->retestLimitReached = counts && batch.retestLimit > 0 && run->attempt >= batch.retestLimit && !passed(*run);
}

// Takes the attempt number from the run instead of counting up, so the run must already have it,
// from unitsPropose or from the database.
void unitsAdd(UnitBatch *b, const RunRecord &run, const std::string &failed, const std::string &faults) {
  bool production = run.runType == RUN_PRODUCTION;
  if (!run.hasSerialNumber) {
    // With no serial number there is nothing to retest: the run is counted once, as its own first
    // and last attempt, and a run of another type leaves no trace in the batch.
    if (production) {
      UnitDayCounts &day = b->days[keyOfRun(run)];
      day.units++;
      day.finalPass += passed(run) ? 1 : 0;
      addFailures(b, keyOfRun(run), failed, faults);
    }
    return;
  }
  UnitState &u = b->units[run.serialNumber];
  // Runs of other types move the attempt number on as well; they just stop before the production
  // count and the summary.
  u.attempts = run.attempt;
  b->changed.insert(run.serialNumber);
  if (!production) {
    return;
  }
  // The test sees the count before this run, so it holds for the first production attempt, even
  // when runs of other types came earlier and its attempt number is above 1.
  if (u.production++ == 0) {
    u.firstAttempt = run.attempt;
    u.firstMs = run.startedMs;
    u.station = run.station;
    u.line = run.line;
    u.model = run.modelNumber;
    u.verdict = verdictName(run.verdict);
    u.lastPassed = passed(run);
    u.counted = true;
    // The key is built from the fields set just above, so this has to stay after them.
    UnitDayCounts &day = b->days[keyOfUnit(u)];
    day.units++;
    day.finalPass += u.lastPassed ? 1 : 0;
    addFailures(b, keyOfUnit(u), failed, faults);
    return;
  }
  // The summary rows of an archived unit's day are deleted; adding a retest would bring back a row
  // with retests but no units.
  if (u.counted) {
    UnitDayCounts &day = b->days[keyOfUnit(u)];
    day.retests++;
    // Adds the difference to the attempt before, so that the sum always follows the latest one:
    // fail, pass, fail adds 0, +1, -1 and ends at 0.
    day.finalPass += (passed(run) ? 1 : 0) - (u.lastPassed ? 1 : 0);
  }
  // Must follow the difference above, which needs the old value. It is kept up for uncounted units
  // too, because unitsRestore reads it when it counts them again.
  u.lastPassed = passed(run);
}

void unitsRestore(UnitBatch *b, const RunRecord &run, const std::string &failed, const std::string &faults) {
  if (run.runType != RUN_PRODUCTION) {
    return;
  }
  if (!run.hasSerialNumber) {
    unitsAdd(b, run, failed, faults);
    return;
  }
  UnitState &u = b->units[run.serialNumber];
  // `rebuilt` keeps the unit's later runs on this path once the first has raised production above
  // 0. The first run to arrive becomes the first attempt, so the runs have to come in attempt
  // order.
  if (u.production == 0 || u.rebuilt) {
    // A database without this unit's production attempts (an archive read
    // into another database): the unit is made again from its runs.
    int64_t attempts = std::max(u.attempts, run.attempt);
    u.rebuilt = true;
    unitsAdd(b, run, failed, faults);
    // unitsAdd has set attempts to this run's number, which may be lower than one already given
    // out. With 5 known and an archived attempt 2 it stays 5, and the next run becomes 6.
    u.attempts = attempts;
    return;
  }
  // A unit already counted is left alone, so reading the same archive again does not count it
  // twice. Later attempts add nothing themselves: the kept state already covers them.
  if (u.counted || run.attempt != u.firstAttempt) {
    return;
  }
  u.counted = true;
  u.station = run.station;
  u.line = run.line;
  u.model = run.modelNumber;
  u.verdict = verdictName(run.verdict);
  b->changed.insert(run.serialNumber);
  UnitDayCounts &day = b->days[keyOfUnit(u)];
  day.units++;
  // The result comes from the kept latest attempt, not from this run, and the retests all at once:
  // 4 production attempts give 3.
  day.finalPass += u.lastPassed ? 1 : 0;
  day.retests += u.production - 1;
  addFailures(b, keyOfUnit(u), failed, faults);
}

// Units are overwritten with the batch's state while the summary rows are added to. A unit changed
// by another transaction between load and write would lose that change, hence the lock held since
// before unitsLoad.
bool unitsWrite(Database *db, UnitBatch *b, std::string *error) {
  std::vector<std::vector<DbArg>> units;
  for (const std::string &serial : b->changed) {
    const UnitState &u = b->units[serial];
    // Until there is a production attempt, first_ms is stored as NULL, which no comparison
    // matches: the unit is neither joined to a run nor touched by unitsForgetBefore.
    bool first = u.production > 0;
    units.push_back({dbText(serial), dbInt(u.attempts), dbInt(u.production), dbInt(u.firstAttempt),
                     first ? dbInt(u.firstMs) : DbArg(), dbInt(u.lastPassed ? 1 : 0), dbInt(u.counted ? 1 : 0)});
  }
  bool ok = upsertRows(
                db,
                "INSERT INTO units (serial_number, attempts, production, first_attempt, first_ms, last_passed,"
                " counted)",
                "ON CONFLICT (serial_number) DO UPDATE SET attempts = excluded.attempts, production ="
                " excluded.production, first_attempt = excluded.first_attempt, first_ms = excluded.first_ms,"
                " last_passed = excluded.last_passed, counted = excluded.counted",
                units, error) &&
            writeUnitSums(db, *b, false, error) &&
            (!dbLineSummary(db) || writeUnitSums(db, lineSums(*b), true, error));
  // Cleared even after a failure, since the sums are changes and a second write would add them
  // twice. The units stay, so the batch can take further runs without another load.
  b->changed.clear();
  b->days.clear();
  b->steps.clear();
  b->faults.clear();
  return ok;
}

// The units' rows stay, which keeps their numbering going. Units are picked by time but summary
// rows by whole day, and the two agree when `beforeMs` is a UTC midnight: for 172800000, both take
// days 0 and 1.
bool unitsForgetBefore(Database *db, int64_t beforeMs, std::string *error) {
  bool ok = dbExec(db, "UPDATE units SET counted = 0 WHERE first_ms < $1 AND counted = 1", {dbInt(beforeMs)},
                   nullptr, error);
  std::vector<const char *> tables = {"unit_days", "unit_step_days", "unit_fault_days"};
  if (dbLineSummary(db)) {
    tables.insert(tables.end(), {"line_unit_days", "line_unit_step_days", "line_unit_fault_days"});
  }
  for (const char *table : tables) {
    ok = ok && dbExec(db, std::string("DELETE FROM ") + table + " WHERE day < $1", {dbInt(dayOfMs(beforeMs))},
                      nullptr, error);
  }
  return ok;
}

// Expects empty units and summary tables: the runs are added to whatever is there, so going over
// them a second time would count them as further attempts.
bool unitsMigrate(Database *db, std::string *error) {
  // Each serial number's runs in id order: the order they were stored in.
  if (!dbExec(db,
              "UPDATE runs SET attempt = n.a FROM (SELECT id, started_ms, ROW_NUMBER() OVER (PARTITION BY"
              " serial_number ORDER BY id) AS a FROM runs WHERE serial_number IS NOT NULL) AS n"
              " WHERE runs.id = n.id AND runs.started_ms = n.started_ms",
              {}, nullptr, error)) {
    return false;
  }
  // The units and summary rows as storing the runs in that order makes them.
  const int64_t BATCH = 2000;
  // Pages by id, starting above 0. A unit whose runs span two pages is carried over by the tables:
  // the next unitsLoad reads what this unitsWrite stored.
  for (int64_t after = 0;;) {
    std::vector<RunRecord> runs;
    std::vector<std::pair<std::string, std::string>> texts;
    bool ok = dbExec(
        db,
        "SELECT id, started_ms, station, line, model_number, verdict, serial_number, attempt, failed_steps, faults"
        " FROM runs WHERE id > $1 ORDER BY id LIMIT " +
            std::to_string(BATCH),
        {dbInt(after)},
        [&](const std::vector<std::string> &v, const std::vector<bool> &null) {
          // The run type is not selected and stays as RunRecord sets it; unitsAdd counts the run
          // if that is RUN_PRODUCTION.
          RunRecord run;
          run.id = intOf(v, null, 0);
          run.startedMs = intOf(v, null, 1);
          run.station = v[2];
          run.line = v[3];
          run.modelNumber = (int)intOf(v, null, 4);
          verdictFromName(v[5], &run.verdict);
          run.hasSerialNumber = !null[6];
          run.serialNumber = v[6];
          run.attempt = null[7] ? 0 : intOf(v, null, 7);
          runs.push_back(std::move(run));
          texts.push_back({v[8], v[9]});
        },
        error);
    if (!ok) {
      return false;
    }
    if (runs.empty()) {
      return true;
    }
    UnitBatch batch;
    if (!unitsLoad(db, runs.data(), runs.size(), &batch, error)) {
      return false;
    }
    // No unitsPropose here: the numbers were set by the UPDATE above and read back with the runs.
    for (size_t k = 0; k < runs.size(); k++) {
      unitsAdd(&batch, runs[k], texts[k].first, texts[k].second);
    }
    if (!unitsWrite(db, &batch, error)) {
      return false;
    }
    after = runs.back().id;
  }
}

// --- reading ---------------------------------------------------------------

namespace {

// A WHERE over columns named by `prefix` ("u." for units, "" for the
// summary tables, "r." for runs).
struct UnitWhere {
  std::string sql;
  std::vector<DbArg> args;
  // The argument goes in first, so that the new size is its parameter number. The clause starts
  // with AND, so the query needs a condition before it.
  void add(const std::string &clause, DbArg arg) {
    args.push_back(std::move(arg));
    sql += " AND " + clause + " $" + std::to_string(args.size());
  }
};

// Takes the four fields that runs and summary rows share. Times and the serial number are left to
// the callers, and run type and paging are not applied.
UnitWhere whereOf(const RunFilter &f, const std::string &prefix, bool runs) {
  UnitWhere w;
  if (f.station) w.add(prefix + "station =", dbText(*f.station));
  if (f.line) w.add(prefix + "line =", dbText(*f.line));
  if (f.model) w.add(prefix + (runs ? "model_number =" : "model ="), dbInt(*f.model));
  if (f.verdict) w.add(prefix + "verdict =", dbText(*f.verdict));
  return w;
}

// The yields being summed: per (day, model), each first attempt's verdict
// told apart by `firstPassed`.
struct UnitSums {
  // The map's order, by day and then model, is the order dbUnitStats gives its rows out in.
  std::map<std::pair<int64_t, int>, DbUnitYieldRow> days;
  std::map<std::string, int64_t> steps;
  std::map<std::pair<std::string, std::string>, int64_t> wires;
};

void addDay(UnitSums *s, int64_t day, int model, bool firstPassed, int64_t units, int64_t finalPass,
            int64_t retests) {
  DbUnitYieldRow &row = s->days[{day, model}];
  row.units += units;
  // All units of a summary row share the first attempt's verdict, so they are first passes
  // together or not at all: a passed row of 90 and a failed one of 10 make 100 units, 90 of them
  // first passes.
  row.firstPass += firstPassed ? units : 0;
  row.finalPass += finalPass;
  row.retests += retests;
}

// Splits as addFailures does, so that failures from the edges of a range add up with the summary's
// under the same names.
void addTexts(UnitSums *s, const std::string &failed, const std::string &faults) {
  for (const std::string &step : linesOf(failed)) {
    s->steps[step]++;
  }
  for (const std::string &fault : linesOf(faults)) {
    size_t space = fault.find(' ');
    s->wires[{fault.substr(0, space), space == std::string::npos ? "" : fault.substr(space + 1)}]++;
  }
}

// The units first tested in [fromMs, toMs), one by one: those with a serial
// number from table units, those without from their runs.
bool sumUnitRows(Database *db, const RunFilter &f, int64_t fromMs, int64_t toMs, UnitSums *s, std::string *error) {
  const std::string ok = verdictName(VERDICT_OK);
  auto each = [&](const std::vector<std::string> &v, const std::vector<bool> &null) {
    // Column 4 is the number of production attempts, so one less is the retests; the query for
    // runs without a serial number gives 1 there, hence 0.
    addDay(s, dayOfMs(intOf(v, null, 0)), (int)intOf(v, null, 1), v[2] == ok, 1, intOf(v, null, 3),
           intOf(v, null, 4) - 1);
    addTexts(s, v[5], v[6]);
  };
  UnitWhere w = whereOf(f, "r.", true);
  if (f.serialNumber) w.add("r.serial_number =", dbText(*f.serialNumber));
  // INT64_MIN and INT64_MAX stand for an open end and add no condition.
  if (fromMs != INT64_MIN) w.add("r.started_ms >=", dbInt(fromMs));
  if (toMs != INT64_MAX) w.add("r.started_ms <", dbInt(toMs));
  if (!dbExec(db,
              "SELECT r.started_ms, COALESCE(r.model_number, -1), r.verdict, u.last_passed, u.production,"
              " r.failed_steps, r.faults"
              " FROM runs r JOIN units u ON u.serial_number = r.serial_number AND u.first_ms = r.started_ms"
              " AND u.first_attempt = r.attempt WHERE u.counted = 1 AND u.production > 0" +
                  w.sql,
              w.args, each, error)) {
    return false;
  }
  // A run without a serial number cannot match a filter that asks for one.
  if (f.serialNumber) {
    return true;
  }
  UnitWhere r = whereOf(f, "r.", true);
  if (fromMs != INT64_MIN) r.add("r.started_ms >=", dbInt(fromMs));
  if (toMs != INT64_MAX) r.add("r.started_ms <", dbInt(toMs));
  return dbExec(db,
                "SELECT r.started_ms, COALESCE(r.model_number, -1), r.verdict, CASE WHEN r.verdict = '" + ok +
                    "' THEN 1 ELSE 0 END, 1, r.failed_steps, r.faults FROM runs r"
                    " WHERE r.serial_number IS NULL AND r.run_type IS NULL" +
                    r.sql,
                r.args, each, error);
}

// The whole days [firstDay, endDay) from the summary rows.
bool sumUnitDays(Database *db, const RunFilter &f, int64_t firstDay, int64_t endDay, DbStatsPart part, UnitSums *s,
                 std::string *error) {
  // The summary rows hold no serial number, so a filter with one must not come here; dbUnitStats
  // sends it to sumUnitRows.
  UnitWhere w = whereOf(f, "", false);
  if (firstDay != INT64_MIN) w.add("day >=", dbInt(firstDay));
  if (endDay != INT64_MAX) w.add("day <", dbInt(endDay));
  const std::string ok = verdictName(VERDICT_OK);
  std::string where = " WHERE 1=1" + w.sql;
  // A filter without a station reads the line's rows.
  const std::string t = f.station || !dbLineSummary(db) ? "unit" : "line_unit";
  // The day rows as they are, summed here (as the runs' are).
  if (dbStatsSums(part, DB_STATS_YIELD) &&
      !dbExec(
          db, "SELECT day, model, verdict, units, final_pass, retests FROM " + t + "_days" + where, w.args,
          [&](const std::vector<std::string> &v, const std::vector<bool> &null) {
            // One day and model can have many rows, one per verdict, line and, in the stations'
            // tables, station; addDay adds them together.
            addDay(s, intOf(v, null, 0), (int)intOf(v, null, 1), v[2] == ok, intOf(v, null, 3), intOf(v, null, 4),
                   intOf(v, null, 5));
          },
          error)) {
    return false;
  }
  return (!dbStatsSums(part, DB_STATS_STEPS) ||
          dbExec(
              db, "SELECT step, SUM(failures) FROM " + t + "_step_days" + where + " GROUP BY step", w.args,
              [&](const std::vector<std::string> &v, const std::vector<bool> &null) {
                // Adds to the count, as the units at the range's edges may have been summed
                // already.
                s->steps[v[0]] += intOf(v, null, 1);
              },
              error)) &&
         (!dbStatsSums(part, DB_STATS_WIRES) ||
          dbExec(
              db,
              "SELECT kind, tester_pins, SUM(failures) FROM " + t + "_fault_days" + where +
                  " GROUP BY kind, tester_pins",
              w.args,
              [&](const std::vector<std::string> &v, const std::vector<bool> &null) {
                s->wires[{v[0], v[1]}] += intOf(v, null, 2);
              },
              error));
}

std::string modelNameOfNumber(int model) {
  const Device_t *device = catalogueModel(model);
  return device != nullptr ? device->name : "";
}

void addRow(DbUnitYieldRow *to, const DbUnitYieldRow &from) {
  to->units += from.units;
  to->firstPass += from.firstPass;
  to->finalPass += from.finalPass;
  to->retests += from.retests;
}

}  // namespace

bool dbUnitStats(Database *db, const RunFilter &filter, DbUnitStats *stats, std::string *error, DbStatsPart part) {
  *stats = DbUnitStats();
  int64_t fromMs = INT64_MIN, toMs = INT64_MAX;
  if ((filter.since && !parseIsoTimeMs(*filter.since, &fromMs)) ||
      (filter.until && !parseIsoTimeMs(*filter.until, &toMs))) {
    *error = "not a UTC time";
    return false;
  }
  UnitSums sums;
  bool ok = true;
  // The summary rows cannot tell serial numbers apart, so this case is summed from the runs alone.
  if (filter.serialNumber) {
    ok = sumUnitRows(db, filter, fromMs, toMs, &sums, error);
  } else {
    // Whole days from the summary rows, the parts of days at the range's
    // edges one unit at a time.
    int64_t firstDay = fromMs == INT64_MIN ? INT64_MIN : dayOfMs(fromMs + DAY_MS - 1);
    // The start is rounded up and the end down, to days wholly inside the range: day 10 06:00 to
    // day 13 18:00 gives firstDay 11 and endDay 13, so days 11 and 12. An open end is passed on
    // unrounded.
    int64_t endDay = toMs == INT64_MAX ? INT64_MAX : dayOfMs(toMs);
    // No whole day lies inside. From 06:00 to 18:00 on day 10, firstDay is 11 and endDay 10; the
    // two edge sums below would overlap and count units twice.
    if (firstDay != INT64_MIN && endDay != INT64_MAX && firstDay >= endDay) {
      ok = sumUnitRows(db, filter, fromMs, toMs, &sums, error);
    } else {
      // An edge that falls on midnight has no broken day and is skipped. Otherwise the edges end
      // at firstDay and start at endDay, so that no unit falls into two parts.
      ok = (firstDay == INT64_MIN || fromMs == firstDay * DAY_MS ||
            sumUnitRows(db, filter, fromMs, firstDay * DAY_MS, &sums, error)) &&
           (endDay == INT64_MAX || toMs == endDay * DAY_MS ||
            sumUnitRows(db, filter, endDay * DAY_MS, toMs, &sums, error)) &&
           sumUnitDays(db, filter, firstDay, endDay, part, &sums, error);
    }
  }
  if (!ok) {
    return false;
  }
  // sumUnitRows sums everything whatever `part` says; what was not asked for is dropped here and
  // below.
  if (dbStatsSums(part, DB_STATS_STEPS) || dbStatsSums(part, DB_STATS_WIRES)) {
    dbParetos(sums.steps, sums.wires, &stats->steps, &stats->wires);
  }
  if (!dbStatsSums(part, DB_STATS_YIELD)) {
    return true;
  }
  std::map<int, DbUnitYieldRow> models;
  for (auto &[key, row] : sums.days) {
    // A day and model without units is left out of the models and the total as well, so that the
    // three agree.
    if (row.units <= 0) {
      continue;
    }
    row.day = key.first;
    row.model = key.second;
    row.modelName = modelNameOfNumber(key.second);
    stats->days.push_back(row);
    DbUnitYieldRow &m = models[key.second];
    m.model = row.model;
    m.modelName = row.modelName;
    addRow(&m, row);
    addRow(&stats->total, row);
  }
  // In order of model number, so the runs with no model (-1) come first.
  for (const auto &[model, row] : models) {
    stats->models.push_back(row);
  }
  return true;
}

bool dbUnit(Database *db, const std::string &serialNumber, int limit, DbUnit *unit, bool *found,
            std::string *error) {
  *unit = DbUnit();
  *found = false;
  // The attempts come from table units, which outlasts the archiving of runs, so they can exceed
  // `total`. Without a row they stay 0.
  if (!dbExec(
          db, "SELECT attempts FROM units WHERE serial_number = $1", {dbText(serialNumber)},
          [&](const std::vector<std::string> &v, const std::vector<bool> &null) {
            unit->attempts = intOf(v, null, 0);
            *found = true;
          },
          error)) {
    return false;
  }
  RunFilter filter;
  filter.serialNumber = serialNumber;
  filter.limit = limit;
  RunPageRows page;
  if (!dbPageRuns(db, filter, &page, error)) {
    return false;
  }
  unit->total = page.total;
  // The page is newest first, so `limit` keeps the latest runs; walking it backwards gives them
  // oldest first. The rows are moved out, and `page` is not used again.
  unit->runs.assign(std::make_move_iterator(page.runs.rbegin()), std::make_move_iterator(page.runs.rend()));
  *found = *found || !unit->runs.empty();
  return true;
}

}  // namespace station
