// The station's database: SQLite (a file, WAL mode) or PostgreSQL (a line of
// many stations writing to one server), with one schema, one schema
// version table and one list of migrations for both.
//
// A run is stored in one transaction together with where its bytes are
// (source, start and end offset); (source, start) is unique, so storing a
// run twice stores it once.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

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

// The end offset of the last run stored from `source`, 0 when none.
bool dbSourceEnd(Database *db, const std::string &source, uint64_t *end, std::string *error);

// Filters of a listing; an empty or negative field does not filter.
struct RunQuery {
  int64_t sinceMs = INT64_MIN;  // started at or after
  int64_t untilMs = INT64_MAX;  // started before
  int model = -1;
  std::string verdict;
  std::string station;
  std::string serialNumber;
  int64_t limit = -1;
  int64_t offset = 0;
  bool newestFirst = false;
};

// Calls `each` for every matching run, oldest first unless asked otherwise.
bool dbListRuns(Database *db, const RunQuery &query, const std::function<void(RunRecord &&)> &each,
                std::string *error);

// Number of runs stored (all stations).
bool dbCountRuns(Database *db, int64_t *count, std::string *error);

// One query of a reader beyond the listings above (the page's history and
// statistics): `sql` in the common dialect with $1, $2 ... bound to
// `params` as text; `row` gets each row's columns as text, with isNull set
// for NULL.
using DbTextRow = std::function<void(const std::vector<std::string> &values, const std::vector<bool> &isNull)>;
bool dbSelect(Database *db, const std::string &sql, const std::vector<std::string> &params, const DbTextRow &row,
              std::string *error);

}  // namespace station
