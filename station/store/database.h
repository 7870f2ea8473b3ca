// The station's database: SQLite (a file, WAL mode) or PostgreSQL (a line of
// many stations writing to one server), with one schema, one schema
// version table and one list of migrations for both.
//
// A run is stored in one transaction together with where its bytes are
// (source, start and end offset); (source, start) is unique, so storing a
// run twice stores it once. What is kept of a run is its terminal bytes,
// compressed, and what they cannot give back (runCodec.h); the summary rows
// of the statistics are kept in the same transaction.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runFilter.h"
#include "stationRecord.h"

namespace station {

// A connection; used by one thread at a time.
struct Database;

// The schema version this station writes.
extern const int DB_SCHEMA_VERSION;

// `url` is "sqlite:PATH" or "postgresql://..." (also "postgres://...").
// Creates or migrates the schema. `maxVersion` stops the migrations early
// (tests of a migration); -1 means all. Null and *error on failure.
Database *dbOpen(const std::string &url, std::string *error, int maxVersion = -1);
void dbClose(Database *db);

// After many runs were stored at once (an import): the planner's figures
// of the runs brought up to date, so that the next listing does not plan
// for a table it takes to be small. Best effort: a failure is said on
// standard error and changes nothing else.
void dbAfterBulkLoad(Database *db);

// Bounds the connection's own cache of the database's pages to about
// `bytes` (SQLite; PostgreSQL's cache is the server's). A connection that
// only reads (the page's) needs little of its own: the system's file
// cache keeps the pages it reads again.
void dbLimitCache(Database *db, size_t bytes);

// The schema version the database is at, -1 on error.
int dbSchemaVersion(Database *db, std::string *error);

enum DbStore : uint8_t {
  DB_STORED,     // written; run->id is set
  DB_DUPLICATE,  // a run with the same source and start was there already
  DB_FAILED,     // not written (connection lost, disk full ...); *error says why
};

DbStore dbStoreRun(Database *db, RunRecord *run, std::string *error);

// Stores `count` runs in one transaction: results[k] is DB_STORED or
// DB_DUPLICATE for each. DB_FAILED when the transaction failed: then none
// of them is stored.
DbStore dbStoreRuns(Database *db, RunRecord *runs, size_t count, DbStore *results, std::string *error);

// A batch of runs made ready to store, so that the work that does not need
// the database (compression, the reader's check of each run, the rows'
// text, what the runs add to the summary rows) is done off the
// connection's thread: dbPrepare runs on any thread with that thread's
// codec (of `db` it reads only which kind of database it is), and
// dbStorePrepared stores the same runs, in the same order, as dbStoreRuns
// would. A run that cannot be prepared makes the store fail (*error).
struct DbPrepared;
struct CodecState;
DbPrepared *dbPrepare(const Database *db, CodecState *codec, const RunRecord *runs, size_t count);
// Appends `from` (prepared from the runs that follow `into`'s) to `into`;
// frees `from`.
void dbPreparedJoin(DbPrepared *into, DbPrepared *from);
// What it takes in memory, roughly, in bytes.
size_t dbPreparedBytes(const DbPrepared *prepared);
void dbPreparedFree(DbPrepared *prepared);
DbStore dbStorePrepared(Database *db, RunRecord *runs, size_t count, const DbPrepared *prepared, DbStore *results,
                        std::string *error);

// The end offset of the last run stored from `source`, 0 when none.
bool dbSourceEnd(Database *db, const std::string &source, uint64_t *end, std::string *error);

// Calls `each` for every matching run, oldest first (paging fields aside).
bool dbListRuns(Database *db, const RunFilter &filter, const std::function<void(RunRecord &&)> &each,
                std::string *error);

// One page of the history, newest first: the records without their steps'
// lines (`failedSteps` names the failed ones), and how many runs match the
// filter on all pages.
struct RunSummaryRow {
  RunRecord run;  // steps left empty; diagnosis filled
  std::vector<std::string> failedSteps;
};
struct RunPageRows {
  std::vector<RunSummaryRow> runs;
  int64_t total = 0;
};
bool dbPageRuns(Database *db, const RunFilter &filter, RunPageRows *page, std::string *error);

// The same page with the runs' plain columns only (RunFields, an export of
// the history's rows: no record made, no bytes read): `each` gets its rows
// newest first, no total.
bool dbPageRunFields(Database *db, const RunFilter &filter, const std::function<void(const RunFields &)> &each,
                     std::string *error);

// One run by its id; *found false when there is none.
bool dbGetRun(Database *db, int64_t id, RunRecord *run, bool *found, std::string *error);

// Yield per model and day, and the Pareto of failures, over the runs the
// filter matches (paging fields aside), from the summary rows the database
// keeps with every run. A unit is a serial number; its first pass is its
// first recorded run ever (a run without one is a unit of its own).
struct DbYieldRow {
  int64_t day = 0;  // days since 1970-01-01 (UTC)
  int model = -1;   // -1: no model announced
  std::string modelName;
  int64_t runs = 0, passed = 0, units = 0, firstPass = 0;
};
struct DbFailures {
  std::string label;  // a step's name, or a fault's kind
  std::string pins;   // the fault's tester pins ("PB2,PC1"); "" for a step
  int64_t failures = 0;
};
// Entries of a Pareto: at most this many, most failures first.
constexpr size_t DB_PARETO_MAX = 50;
struct DbStats {
  std::vector<DbYieldRow> yield;  // by day, then model
  std::vector<DbFailures> steps, wires;
};
// The part of the statistics a call sums: all of them, or the yields
// alone, or the Paretos alone, or one of the Paretos alone (steps, wires;
// each part whole: the page's store reads the parts at once on connections
// of their own). The parts of days at the range's edges are read by each.
enum DbStatsPart { DB_STATS_ALL, DB_STATS_YIELD, DB_STATS_PARETO, DB_STATS_STEPS, DB_STATS_WIRES };
// Whether `part` sums `piece` (the yields, the steps' or the wires' Pareto).
bool dbStatsSums(DbStatsPart part, DbStatsPart piece);
bool dbStats(Database *db, const RunFilter &filter, DbStats *stats, std::string *error,
             DbStatsPart part = DB_STATS_ALL);

// Entries sorted most failures first (then by label and pins), those
// without failures left out, at most DB_PARETO_MAX.
std::vector<DbFailures> dbPareto(std::vector<DbFailures> all);
// The Paretos of failures summed by step name and by (fault kind, pins).
void dbParetos(const std::map<std::string, int64_t> &steps,
               const std::map<std::pair<std::string, std::string>, int64_t> &wires,
               std::vector<DbFailures> *stepsOut, std::vector<DbFailures> *wiresOut);

// Stores runs read back from an archive with the ids they had, in one
// transaction (with their summary rows): a run whose id and start, or
// (source, start), are there already is a duplicate. DB_FAILED as for dbStoreRuns.
DbStore dbStoreKept(Database *db, RunRecord *runs, size_t count, DbStore *results, std::string *error);

// Deletes the runs that started before `beforeMs` (a UTC day's start) with
// ids up to `maxId` (those an archive holds), and the summary rows of the
// days before it, in one transaction; *deleted counts the runs.
bool dbDeleteBefore(Database *db, int64_t beforeMs, int64_t maxId, uint64_t *deleted, std::string *error);

// The condition that the runs' `column` (station or line) is parameter $N,
// in the form that the database's index of it takes.
std::string dbRunsKeyIs(const Database *db, const std::string &column, int param);

// Whether the database keeps the line's summary rows, the sums of its
// stations' (a database opened at an earlier schema version does not).
bool dbLineSummary(const Database *db);

// Number of runs stored (all stations).
bool dbCountRuns(Database *db, int64_t *count, std::string *error);

// The totals of one station's runs over all its days, from the summary
// rows (their cost grows with the days and keys kept, not with the runs):
// runs and units (first runs of a unit) by model and verdict, failures by
// step and by fault kind. Archived runs are no longer counted.
struct DbVerdictCount {
  int model = -1;  // -1: no model announced
  std::string verdict;
  int64_t runs = 0, units = 0;
};
struct DbCounts {
  std::vector<DbVerdictCount> runs;
  std::vector<DbFailures> steps, faults;  // label: the step's name, the fault's kind
};
bool dbCounts(Database *db, const std::string &station, DbCounts *counts, std::string *error);

// --- the tables of the station's other parts (the upload's outbox) ---------

// One parameter of dbExec: NULL, an integer or a text.
struct DbArg {
  enum Type : uint8_t { NUL, INT, TEXT } type = NUL;
  int64_t i = 0;
  std::string s;
};
DbArg dbInt(int64_t i);
DbArg dbText(std::string s);

// A row of a result: each column as text ("" for NULL, which isNull marks).
using DbRowFn = std::function<void(const std::vector<std::string> &values, const std::vector<bool> &isNull)>;

// One statement ($1, $2 ... in both dialects, each number first used in
// order: SQLite numbers its parameters as they first appear); `row` may be
// empty.
bool dbExec(Database *db, const std::string &sql, const std::vector<DbArg> &args, const DbRowFn &row,
            std::string *error);

// Called inside dbStoreRuns' transaction once its runs are written, before
// it commits: what it writes is committed with them, and false rolls the
// whole transaction back (*error says why). Empty: none.
using DbStoreHook = std::function<bool(Database *db, const RunRecord *runs, const DbStore *results, size_t count,
                                       std::string *error)>;
void dbSetStoreHook(Database *db, DbStoreHook hook);
// One more hook, called after those set before it (the outbox's, a
// fixture's counter): each sees the same runs.
void dbAddStoreHook(Database *db, DbStoreHook hook);

// Runs `body` in one writing transaction (SQLite takes its write lock at
// BEGIN): committed when it returns true, rolled back otherwise.
bool dbWrite(Database *db, const std::function<bool(std::string *error)> &body, std::string *error);

// The retest limit of the runs this connection stores: a failed attempt N
// or later of a unit is marked as having reached it (units.h). 0: none.
void dbSetRetestLimit(Database *db, int64_t limit);

}  // namespace station
