#include "database.h"
#include "clocks.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <tuple>
#include <vector>

#include "catalogue.h"
#include "recordJson.h"
#include "runCodec.h"
#include "summaryKey.h"
#include "units.h"

namespace station {

namespace {

enum DbKind : uint8_t { DB_SQLITE, DB_POSTGRES };

// One parameter of a statement. SQLite and PostgreSQL both take $1, $2 ...
// (each number first used in order, so that SQLite's indexes agree).
// Texts and blobs are views: every statement is run within the full
// expression that builds its parameters, so what they show outlives it.
struct DbValue {
  enum Type : uint8_t { NUL, INT, TEXT, BLOB } type = NUL;
  int64_t i = 0;
  std::string_view s;
};

DbValue vInt(int64_t i) {
  DbValue v;
  v.type = DbValue::INT;
  v.i = i;
  return v;
}
DbValue vText(std::string_view s) {
  DbValue v;
  v.type = DbValue::TEXT;
  v.s = s;
  return v;
}
DbValue vBlob(std::string_view s) {
  DbValue v;
  v.type = DbValue::BLOB;
  v.s = s;
  return v;
}
DbValue vNull() { return DbValue(); }

// A result row: each column as text, or absent for NULL.
struct DbRow {
  std::vector<std::string> values;
  std::vector<bool> isNull;
};

using RowFn = std::function<void(const DbRow &)>;

// The schema, one migration per version, in both dialects: {ID} and {BLOB}
// are replaced per database. A migration is its SQL and, where rows must be
// converted rather than altered, a step of code after it (same transaction).
const char MIGRATION_1[] =
    // Runs with their filter columns; steps and faults for the statistics.
    "CREATE TABLE runs ("
    " id {ID},"
    " station TEXT NOT NULL,"
    " source TEXT NOT NULL,"
    " source_start BIGINT NOT NULL,"
    " source_end BIGINT NOT NULL,"
    " started_ms BIGINT NOT NULL,"
    " ended_ms BIGINT NOT NULL,"
    " model_number INTEGER,"
    " model_name TEXT,"
    " expected_model INTEGER,"
    " serial_number TEXT,"
    " verdict TEXT NOT NULL,"
    " unexplained_bytes BIGINT NOT NULL,"
    " steps TEXT NOT NULL,"
    " diagnosis TEXT NOT NULL,"
    " raw {BLOB} NOT NULL,"
    " UNIQUE (source, source_start));"
    "CREATE INDEX runs_started ON runs (started_ms, id);"
    "CREATE INDEX runs_station ON runs (station, started_ms);"
    "CREATE INDEX runs_serial ON runs (serial_number);"
    "CREATE TABLE run_steps ("
    " run_id BIGINT NOT NULL REFERENCES runs (id) ON DELETE CASCADE,"
    " position INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " result TEXT NOT NULL,"
    " started_ms BIGINT NOT NULL,"
    " ended_ms BIGINT NOT NULL,"
    " PRIMARY KEY (run_id, position));"
    "CREATE TABLE run_faults ("
    " run_id BIGINT NOT NULL REFERENCES runs (id) ON DELETE CASCADE,"
    " position INTEGER NOT NULL,"
    " kind TEXT NOT NULL,"
    " tester_pins TEXT NOT NULL,"
    " cause TEXT NOT NULL,"
    " PRIMARY KEY (run_id, position));";

// A run keeps its terminal bytes as a zstd frame (`terminal`) and what they
// cannot give back: the steps' times, the work order, where they came from
// (the stream's name once, in run_sources). The columns that listings
// filter, order or show are plain columns: failed_steps and faults hold one
// name ("KIND PIN,PIN" for a fault) a line, NULL for none; model_name is
// NULL when it is the catalogue's name of model_number; unit_first is 1 for
// the first run (by start, then id) of its serial number and for a run
// without one; detail is NULL unless the bytes do not give the record back
// (then it holds the steps and diagnosis as JSON, compressed).
//
// The statistics read run_days, step_days and fault_days: per UTC day
// (days since 1970-01-01), station, line, model (-1: none) and verdict, the
// runs and units, and the failures of each step and each fault, kept in the
// transaction that stores the runs.
const char MIGRATION_2[] =
    "CREATE TABLE terminal_dictionaries (id BIGINT PRIMARY KEY, content {BLOB} NOT NULL);"
    "CREATE TABLE run_sources (id {ID}, name TEXT NOT NULL UNIQUE);"
    "CREATE TABLE runs_v2 ("
    " id {ID},"
    " station TEXT NOT NULL,"
    " line TEXT NOT NULL DEFAULT '',"
    " source_id BIGINT NOT NULL REFERENCES run_sources (id),"
    " source_start BIGINT NOT NULL,"
    " source_end BIGINT NOT NULL,"
    " started_ms BIGINT NOT NULL,"
    " ended_ms BIGINT NOT NULL,"
    " model_number INTEGER,"
    " model_name TEXT,"
    " expected_model INTEGER,"
    " serial_number TEXT,"
    " verdict TEXT NOT NULL,"
    " unexplained_bytes BIGINT NOT NULL,"
    " unit_first SMALLINT NOT NULL,"
    " failed_steps TEXT,"
    " faults TEXT,"
    " terminal {BLOB} NOT NULL,"
    " step_times {BLOB} NOT NULL,"
    " detail {BLOB},"
    " UNIQUE (source_id, source_start));"
    "CREATE TABLE run_days ("
    " day BIGINT NOT NULL, station TEXT NOT NULL, line TEXT NOT NULL, model INTEGER NOT NULL,"
    " verdict TEXT NOT NULL, runs BIGINT NOT NULL, units BIGINT NOT NULL,"
    " PRIMARY KEY (day, station, line, model, verdict));"
    "CREATE TABLE step_days ("
    " day BIGINT NOT NULL, station TEXT NOT NULL, line TEXT NOT NULL, model INTEGER NOT NULL,"
    " verdict TEXT NOT NULL, step TEXT NOT NULL, failures BIGINT NOT NULL,"
    " PRIMARY KEY (day, station, line, model, verdict, step));"
    "CREATE TABLE fault_days ("
    " day BIGINT NOT NULL, station TEXT NOT NULL, line TEXT NOT NULL, model INTEGER NOT NULL,"
    " verdict TEXT NOT NULL, kind TEXT NOT NULL, tester_pins TEXT NOT NULL, failures BIGINT NOT NULL,"
    " PRIMARY KEY (day, station, line, model, verdict, kind, tester_pins));";

// After MIGRATION_2's conversion step: the new table takes the old one's
// name and the indexes the listings need (newest first, overall, by station
// and by serial number).
const char MIGRATION_2_END[] =
    "DROP TABLE run_steps;"
    "DROP TABLE run_faults;"
    "DROP TABLE runs;"
    "ALTER TABLE runs_v2 RENAME TO runs;"
    "CREATE INDEX runs_started ON runs (started_ms, id);"
    "CREATE INDEX runs_station ON runs (station, started_ms, id);"
    "CREATE INDEX runs_serial ON runs (serial_number, started_ms, id);";

// The history of one line (a station's page shows its own by default).
const char MIGRATION_3[] = "CREATE INDEX runs_line ON runs (line, started_ms, id);";

// PostgreSQL: runs partitioned by month of started_ms (runs_yYYYYmMM, made
// as runs arrive), so that old months are dropped whole. A partitioned
// table keeps no unique key without its partition key: run_keys holds
// (source, start) once for the whole table. SQLite keeps one table.
const char MIGRATION_4_PG[] =
    "CREATE TABLE run_keys (source_id BIGINT NOT NULL, source_start BIGINT NOT NULL, run_id BIGINT NOT NULL,"
    " started_ms BIGINT NOT NULL, PRIMARY KEY (source_id, source_start));"
    "INSERT INTO run_keys SELECT source_id, source_start, id, started_ms FROM runs;"
    "CREATE TABLE runs_p (LIKE runs INCLUDING DEFAULTS) PARTITION BY RANGE (started_ms);"
    "ALTER TABLE runs_p ADD PRIMARY KEY (id, started_ms);"
    "ALTER TABLE runs_p ADD FOREIGN KEY (source_id) REFERENCES run_sources (id);";
const char MIGRATION_4_PG_END[] =
    "INSERT INTO runs_p SELECT * FROM runs;"
    "ALTER SEQUENCE runs_v2_id_seq OWNED BY runs_p.id;"
    "DROP TABLE runs;"
    "ALTER TABLE runs_p RENAME TO runs;"
    "CREATE INDEX runs_started ON runs (started_ms, id);"
    "CREATE INDEX runs_station ON runs (station, started_ms, id);"
    "CREATE INDEX runs_serial ON runs (serial_number, started_ms, id);"
    "CREATE INDEX runs_line ON runs (line, started_ms, id);";

// The upload's queue (outbox.h): a row per run to send, put there in the
// transaction that stores the run, deleted once the receiver took it; a run
// the receiver refused stays with rejected = 1 and the answer. The last
// delivery of each station is kept for the monitoring.
const char MIGRATION_5[] =
    "CREATE TABLE outbox ("
    " run_id BIGINT PRIMARY KEY,"
    " station TEXT NOT NULL,"
    " queued_ms BIGINT NOT NULL,"
    " rejected SMALLINT NOT NULL DEFAULT 0,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " last_error TEXT,"
    " http_status INTEGER,"
    " answer TEXT,"
    " rejected_ms BIGINT);"
    "CREATE INDEX outbox_queue ON outbox (station, rejected, run_id);"
    "CREATE TABLE upload_success (station TEXT PRIMARY KEY, last_ms BIGINT NOT NULL);";

// The line's own state (attention.h, audit.h): the golden units (a serial
// number's runs from added_ms on are golden runs), each fixture's mating
// cycles since it was last serviced (counted in the transaction that stores
// the runs; reached_ms: when the count reached the limit of the station that
// counted it), and the audit of every change made through the page or the
// API, old and new value as JSON.
const char MIGRATION_6[] =
    "CREATE TABLE golden_units (serial_number TEXT PRIMARY KEY, added_ms BIGINT NOT NULL);"
    "CREATE TABLE fixtures ("
    " fixture_id TEXT PRIMARY KEY,"
    " cycles BIGINT NOT NULL,"
    " last_ms BIGINT,"
    " reached_ms BIGINT,"
    " serviced_ms BIGINT);"
    "CREATE TABLE audit ("
    " id {ID},"
    " at_ms BIGINT NOT NULL,"
    " station TEXT NOT NULL,"
    " address TEXT NOT NULL,"
    " operator TEXT NOT NULL,"
    " change TEXT NOT NULL,"
    " subject TEXT NOT NULL,"
    " old_value TEXT NOT NULL,"
    " new_value TEXT NOT NULL);";

// Units and run types (units.h): each run's type (NULL: production, so
// that the index of run types holds the few others only), its attempt
// (NULL without a serial number) and whether it reached the retest limit
// (1, else NULL);
// a row a serial number in units; the yields' summary rows per UTC day,
// station, line, model (-1: none) and the first attempt's verdict.
// Existing runs are production runs, their attempts numbered by
// unitsMigrate.
const char MIGRATION_7[] =
    "ALTER TABLE runs ADD COLUMN run_type TEXT;"
    "ALTER TABLE runs ADD COLUMN attempt INTEGER;"
    "ALTER TABLE runs ADD COLUMN retest_limit SMALLINT;"
    "CREATE INDEX runs_run_type ON runs (run_type, started_ms, id) WHERE run_type IS NOT NULL;"
    "CREATE TABLE units ("
    " serial_number TEXT PRIMARY KEY, attempts INTEGER NOT NULL, production INTEGER NOT NULL,"
    " first_attempt INTEGER NOT NULL, first_ms BIGINT, last_passed SMALLINT NOT NULL, counted SMALLINT NOT NULL)"
    "{WITHOUT_ROWID};"
    "CREATE TABLE unit_days ("
    " day BIGINT NOT NULL, station TEXT NOT NULL, line TEXT NOT NULL, model INTEGER NOT NULL,"
    " verdict TEXT NOT NULL, units BIGINT NOT NULL, final_pass BIGINT NOT NULL, retests BIGINT NOT NULL,"
    " PRIMARY KEY (day, station, line, model, verdict));"
    "CREATE TABLE unit_step_days ("
    " day BIGINT NOT NULL, station TEXT NOT NULL, line TEXT NOT NULL, model INTEGER NOT NULL,"
    " verdict TEXT NOT NULL, step TEXT NOT NULL, failures BIGINT NOT NULL,"
    " PRIMARY KEY (day, station, line, model, verdict, step));"
    "CREATE TABLE unit_fault_days ("
    " day BIGINT NOT NULL, station TEXT NOT NULL, line TEXT NOT NULL, model INTEGER NOT NULL,"
    " verdict TEXT NOT NULL, kind TEXT NOT NULL, tester_pins TEXT NOT NULL, failures BIGINT NOT NULL,"
    " PRIMARY KEY (day, station, line, model, verdict, kind, tester_pins));";

// The summary rows of a line over all its stations: per UTC day, line,
// model and verdict, the sums of run_days, step_days and fault_days (and of
// the units' unit_days, unit_step_days and unit_fault_days) over their
// stations. The statistics and totals that name no station read these
// (ten stations make a tenth of the rows), kept in the transaction that
// stores the runs like the rows they add up, and made from those here.
const char MIGRATION_8[] =
    "CREATE TABLE line_days ("
    " day BIGINT NOT NULL, line TEXT NOT NULL, model INTEGER NOT NULL, verdict TEXT NOT NULL,"
    " runs BIGINT NOT NULL, units BIGINT NOT NULL, PRIMARY KEY (day, line, model, verdict));"
    "CREATE TABLE line_step_days ("
    " day BIGINT NOT NULL, line TEXT NOT NULL, model INTEGER NOT NULL, verdict TEXT NOT NULL,"
    " step TEXT NOT NULL, failures BIGINT NOT NULL, PRIMARY KEY (day, line, model, verdict, step));"
    "CREATE TABLE line_fault_days ("
    " day BIGINT NOT NULL, line TEXT NOT NULL, model INTEGER NOT NULL, verdict TEXT NOT NULL,"
    " kind TEXT NOT NULL, tester_pins TEXT NOT NULL, failures BIGINT NOT NULL,"
    " PRIMARY KEY (day, line, model, verdict, kind, tester_pins));"
    "INSERT INTO line_days SELECT day, line, model, verdict, SUM(runs), SUM(units) FROM run_days"
    " GROUP BY day, line, model, verdict;"
    "INSERT INTO line_step_days SELECT day, line, model, verdict, step, SUM(failures) FROM step_days"
    " GROUP BY day, line, model, verdict, step;"
    "INSERT INTO line_fault_days SELECT day, line, model, verdict, kind, tester_pins, SUM(failures) FROM fault_days"
    " GROUP BY day, line, model, verdict, kind, tester_pins;"
    "CREATE TABLE line_unit_days ("
    " day BIGINT NOT NULL, line TEXT NOT NULL, model INTEGER NOT NULL, verdict TEXT NOT NULL,"
    " units BIGINT NOT NULL, final_pass BIGINT NOT NULL, retests BIGINT NOT NULL,"
    " PRIMARY KEY (day, line, model, verdict));"
    "CREATE TABLE line_unit_step_days ("
    " day BIGINT NOT NULL, line TEXT NOT NULL, model INTEGER NOT NULL, verdict TEXT NOT NULL,"
    " step TEXT NOT NULL, failures BIGINT NOT NULL, PRIMARY KEY (day, line, model, verdict, step));"
    "CREATE TABLE line_unit_fault_days ("
    " day BIGINT NOT NULL, line TEXT NOT NULL, model INTEGER NOT NULL, verdict TEXT NOT NULL,"
    " kind TEXT NOT NULL, tester_pins TEXT NOT NULL, failures BIGINT NOT NULL,"
    " PRIMARY KEY (day, line, model, verdict, kind, tester_pins));"
    "INSERT INTO line_unit_days SELECT day, line, model, verdict, SUM(units), SUM(final_pass), SUM(retests)"
    " FROM unit_days GROUP BY day, line, model, verdict;"
    "INSERT INTO line_unit_step_days SELECT day, line, model, verdict, step, SUM(failures) FROM unit_step_days"
    " GROUP BY day, line, model, verdict, step;"
    "INSERT INTO line_unit_fault_days SELECT day, line, model, verdict, kind, tester_pins, SUM(failures)"
    " FROM unit_fault_days GROUP BY day, line, model, verdict, kind, tester_pins;";

// The schema version from which the line's summary rows are kept (an
// earlier one's conversion writes only the stations' rows).
const int LINE_SUMMARY_VERSION = 8;
// The fixture a run was made on (station --fixture), NULL for none.
const char MIGRATION_9[] = "ALTER TABLE runs ADD COLUMN fixture TEXT;";

// A station's totals over the whole history (GET /metrics) are summed from
// its summary rows, found by station.
const char MIGRATION_11[] =
    "CREATE INDEX IF NOT EXISTS run_days_station ON run_days (station, day);"
    "CREATE INDEX IF NOT EXISTS step_days_station ON step_days (station, day);"
    "CREATE INDEX IF NOT EXISTS fault_days_station ON fault_days (station, day);";

// Then on PostgreSQL (compactRuns) the runs' keys made small. A B-tree key
// of at most two 8-byte values stays dense where several stations insert
// at once, each at its own end of the key range (the server splits such a page where the
// new key goes, not in the middle, for keys of that size only); a wider
// one leaves every page it splits half empty for good. So:
//   - the primary key is (started_ms, id), the listings' order; the lookup
//     of a run by id is a BRIN index (a byte in a thousand runs instead of
//     a B-tree's 30 bytes a run), since each month's partition holds its
//     runs in store order, nearly id order: stations that store batches
//     at once interleave theirs, each a run of ids, so the index keeps
//     several intervals a range of pages (minmax-multi), not one that
//     would span them all;
//   - station and line are looked up by their hash (hashtext) and time:
//     queries name the hash besides the text (whereKey), which confirms it;
//   - the serial number's index ends at the time (ties in time are sorted
//     on the few rows that share one);
//   - run_keys no longer repeats the run's id, and units holds its fixed
//     columns first, so that no row carries padding.
// The runs are copied into a table of the same columns with the fixed-size
// ones first (no padding between them), in id order.
const char RUN_TABLE_11[] =
    " (id BIGINT NOT NULL DEFAULT nextval('runs_v2_id_seq'),"
    " started_ms BIGINT NOT NULL, ended_ms BIGINT NOT NULL, source_id BIGINT NOT NULL,"
    " source_start BIGINT NOT NULL, source_end BIGINT NOT NULL, unexplained_bytes BIGINT NOT NULL,"
    " model_number INTEGER, expected_model INTEGER, attempt INTEGER, unit_first SMALLINT NOT NULL,"
    " retest_limit SMALLINT, station TEXT NOT NULL, line TEXT NOT NULL DEFAULT '', serial_number TEXT,"
    " verdict TEXT NOT NULL, run_type TEXT, fixture TEXT, model_name TEXT, failed_steps TEXT, faults TEXT,"
    " terminal BYTEA NOT NULL, step_times BYTEA NOT NULL, detail BYTEA) PARTITION BY RANGE (started_ms)";
const char RUN_COLUMNS_11[] =
    "id, started_ms, ended_ms, source_id, source_start, source_end, unexplained_bytes, model_number,"
    " expected_model, attempt, unit_first, retest_limit, station, line, serial_number, verdict, run_type,"
    " fixture, model_name, failed_steps, faults, terminal, step_times, detail";
const char MIGRATION_11_PG_END[] =
    "ALTER SEQUENCE runs_v2_id_seq OWNED BY runs.id;"  // before its old owner goes, which would take it along
    "DROP TABLE runs_old;"
    "ALTER TABLE runs ADD PRIMARY KEY (started_ms, id);"
    "CREATE INDEX runs_id ON runs USING brin (id int8_minmax_multi_ops)"
    " WITH (pages_per_range = 64, autosummarize = on);"
    "CREATE INDEX runs_station ON runs (hashtext(station), started_ms);"
    "CREATE INDEX runs_line ON runs (hashtext(line), started_ms);"
    "CREATE INDEX runs_serial ON runs (serial_number, started_ms);"
    "CREATE INDEX runs_run_type ON runs (run_type, started_ms, id) WHERE run_type IS NOT NULL;"
    "CREATE TABLE run_keys_c (source_id BIGINT NOT NULL, source_start BIGINT NOT NULL, started_ms BIGINT NOT NULL);"
    "INSERT INTO run_keys_c SELECT source_id, source_start, started_ms FROM run_keys ORDER BY source_id, source_start;"
    "DROP TABLE run_keys;"
    "ALTER TABLE run_keys_c RENAME TO run_keys;"
    "ALTER TABLE run_keys ADD PRIMARY KEY (source_id, source_start);"
    "CREATE TABLE units_c (first_ms BIGINT, attempts INTEGER NOT NULL, production INTEGER NOT NULL,"
    " first_attempt INTEGER NOT NULL, last_passed SMALLINT NOT NULL, counted SMALLINT NOT NULL,"
    " serial_number TEXT NOT NULL);"
    "INSERT INTO units_c SELECT first_ms, attempts, production, first_attempt, last_passed, counted, serial_number"
    " FROM units ORDER BY serial_number;"
    "DROP TABLE units;"
    "ALTER TABLE units_c RENAME TO units;"
    "ALTER TABLE units ADD PRIMARY KEY (serial_number);"
    "ANALYZE runs;"
    "ANALYZE run_keys;"
    "ANALYZE units;";

// The columns of a stored run, in the order rowToRun reads them.
const char RUN_COLUMNS[] =
    "r.id, r.station, s.name, r.source_start, r.source_end, r.started_ms, r.ended_ms, r.model_number, r.model_name,"
    " r.expected_model, r.serial_number, r.verdict, r.unexplained_bytes, r.failed_steps, r.faults, r.terminal,"
    " r.step_times, r.detail, r.line, r.run_type, r.attempt, r.retest_limit, r.fixture";
// The same for a history row: the bytes only of a run with faults (its
// diagnosis is shown), the steps never.
const char SUMMARY_COLUMNS[] =
    "r.id, r.station, s.name, r.source_start, r.source_end, r.started_ms, r.ended_ms, r.model_number, r.model_name,"
    " r.expected_model, r.serial_number, r.verdict, r.unexplained_bytes, r.failed_steps, r.faults,"
    " CASE WHEN r.faults IS NULL THEN NULL ELSE r.terminal END, CASE WHEN r.faults IS NULL THEN NULL ELSE r.step_times END,"
    " CASE WHEN r.faults IS NULL THEN NULL ELSE r.detail END, r.line, r.run_type, r.attempt, r.retest_limit,"
    " r.fixture";
const char RUN_FROM[] = " FROM runs r JOIN run_sources s ON s.id = r.source_id";

const int64_t DAY_MS = 86400000;

}  // namespace

namespace {

using MigrationStep = bool (*)(Database *db, std::string *error);
bool convertRunsV1(Database *db, std::string *error);
bool partitionRuns(Database *db, std::string *error);
bool dropSourceReference(Database *db, std::string *error);
bool compactRuns(Database *db, std::string *error);

struct Migration {
  const char *sql;
  MigrationStep step;  // may be null
  const char *after;   // may be null
};

const Migration MIGRATIONS[] = {
    {MIGRATION_1, nullptr, nullptr},      {MIGRATION_2, convertRunsV1, MIGRATION_2_END},
    {MIGRATION_3, nullptr, nullptr},      {"", partitionRuns, nullptr},
    {MIGRATION_5, nullptr, nullptr},      {MIGRATION_6, nullptr, nullptr},
    {MIGRATION_7, unitsMigrate, nullptr}, {MIGRATION_8, nullptr, nullptr},
    {MIGRATION_9, nullptr, nullptr},      {"", dropSourceReference, nullptr},
    {MIGRATION_11, compactRuns, nullptr},
};
const int COMPACT_VERSION = 11;
const int UNITS_VERSION = 7;
const int FIXTURE_VERSION = 9;

}  // namespace

const int DB_SCHEMA_VERSION = (int)(sizeof(MIGRATIONS) / sizeof(MIGRATIONS[0]));

// A server that does not answer (stopped, or cut off by a partition that
// drops packets) is noticed within these bounds, and the connection is then
// dropped and made again after a back-off: the caller sees an error, never
// a wait of TCP's own (about 15 minutes). The server ends a statement
// itself a little earlier, so that a slow query is an error, not a drop.
const char PG_CONNECT_TIMEOUT_S[] = "5";
const int PG_ANSWER_MS = 9000;
const char PG_STATEMENT_TIMEOUT[] = "SET statement_timeout = 8000";
// The station's statements are short, and the server's estimate of a
// lookup over many monthly partitions passes its threshold for compiling
// the query to machine code (JIT), which took 30 ms of a 1 ms lookup of a
// run by id over 18 months.
const char PG_NO_JIT[] = "SET jit = off";
// A migration converts every run of a factory's database, which may take
// minutes: its statements have no server time-out and its answers this
// bound. A server that is gone is still noticed sooner, by the keep-alives
// and the TCP user time-out.
const int PG_MIGRATION_ANSWER_MS = 6 * 3600 * 1000;
const int PG_BACKOFF_FIRST_MS = 250;
const int PG_BACKOFF_MAX_MS = 8000;

struct Database {
  DbKind kind = DB_SQLITE;
  std::string url;
  sqlite3 *lite = nullptr;
  PGconn *pg = nullptr;
  // A PostgreSQL connection that was dropped is made again no sooner than
  // this (monotonic ms), after a back-off that doubles on each failure.
  int64_t pgRetryAtMs = 0;
  int pgBackoffMs = 0;
  int pgAnswerMs = PG_ANSWER_MS;  // the bound on each answer
  // SQLite statements prepared once, by their text.
  std::unordered_map<std::string, sqlite3_stmt *> prepared;
  CodecState *codec = codecNew();
  // PostgreSQL: the months whose partition of runs is known to be there,
  // and those the open transaction made (known once it commits).
  std::set<int64_t> partitions, madePartitions;
  // Runs stored since this connection last summarized the runs' BRIN
  // index, and their months (summarizeStored).
  uint64_t unsummarized = 0;
  std::set<int64_t> unsummarizedMonths;
  // The ids of run_sources' names, as committed (cleared on a rollback).
  std::unordered_map<std::string, int64_t> sources;
  std::vector<DbStoreHook> storeHooks;  // see dbSetStoreHook, dbAddStoreHook
  int64_t retestLimit = 0;              // see dbSetRetestLimit
  // The schema has the units (a database opened at an earlier version, as
  // the tests of a migration do, stores its runs as that version did).
  bool hasUnits = true;
  // The schema version being written: that of the migration being applied,
  // then the database's.
  int schema = 0;
  // PostgreSQL: the last batch held no run that was there already, so the
  // next one's are not looked up first (run_keys' COPY would refuse one).
  bool expectFresh = true;
};

namespace {

std::string dialect(const Database *db, std::string sql) {
  const char *id = db->kind == DB_SQLITE ? "INTEGER PRIMARY KEY AUTOINCREMENT" : "BIGSERIAL PRIMARY KEY";
  const char *blob = db->kind == DB_SQLITE ? "BLOB" : "BYTEA";
  // A table keyed by a text needs no rowid beside its key (SQLite).
  const char *withoutRowid = db->kind == DB_SQLITE ? " WITHOUT ROWID" : "";
  for (auto [from, to] :
       {std::pair<const char *, const char *>{"{ID}", id}, {"{BLOB}", blob}, {"{WITHOUT_ROWID}", withoutRowid}}) {
    size_t at;
    while ((at = sql.find(from)) != std::string::npos) {
      sql.replace(at, strlen(from), to);
    }
  }
  return sql;
}

// A column's value as text, as SQLite would write it; false for NULL. An
// integer is written here: asking SQLite for its text makes it convert and
// keep a copy of each (the CSV of a day reads some 60 000 of them).
bool liteColumn(sqlite3_stmt *stmt, int c, std::string *value) {
  int type = sqlite3_column_type(stmt, c);
  if (type == SQLITE_NULL) {
    value->clear();
    return false;
  }
  if (type == SQLITE_INTEGER) {
    char digits[24];
    char *end = std::to_chars(digits, digits + sizeof digits, (long long)sqlite3_column_int64(stmt, c)).ptr;
    value->assign(digits, (size_t)(end - digits));
    return true;
  }
  const unsigned char *text = sqlite3_column_text(stmt, c);
  value->assign(text == nullptr ? "" : (const char *)text,
                text == nullptr ? 0 : (size_t)sqlite3_column_bytes(stmt, c));
  return true;
}

bool liteExec(Database *db, const std::string &sql, const std::vector<DbValue> &params, const RowFn &row,
              std::string *error) {
  sqlite3_stmt *&stmt = db->prepared[sql];
  if (stmt == nullptr && sqlite3_prepare_v2(db->lite, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db->lite);
    db->prepared.erase(sql);
    return false;
  }
  for (size_t k = 0; k < params.size(); k++) {
    const DbValue &v = params[k];
    int idx = (int)k + 1;
    switch (v.type) {
      case DbValue::NUL:
        sqlite3_bind_null(stmt, idx);
        break;
      case DbValue::INT:
        sqlite3_bind_int64(stmt, idx, v.i);
        break;
      case DbValue::TEXT:
        sqlite3_bind_text(stmt, idx, v.s.data(), (int)v.s.size(), SQLITE_STATIC);
        break;
      case DbValue::BLOB:
        sqlite3_bind_blob(stmt, idx, v.s.data(), (int)v.s.size(), SQLITE_STATIC);
        break;
    }
  }
  int rc;
  DbRow r;  // one row's storage for all, as pgExec's
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    size_t n = (size_t)sqlite3_column_count(stmt);
    r.values.resize(n);
    r.isNull.resize(n);
    for (size_t c = 0; c < n; c++) {
      r.isNull[c] = !liteColumn(stmt, (int)c, &r.values[c]);
    }
    if (row) {
      row(r);
    }
  }
  bool ok = rc == SQLITE_DONE;
  if (!ok) {
    *error = sqlite3_errmsg(db->lite);
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return ok;
}

// The server's last message on one line.
std::string pgError(Database *db) {
  std::string error = PQerrorMessage(db->pg);
  while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) {
    error.pop_back();
  }
  for (char &c : error) {
    if (c == '\n') c = ' ';
  }
  return error;
}


// Connects with the time-outs above (a URL's own settings win) and the
// session's settings.
bool pgConnect(Database *db, std::string *error) {
  const char *keys[] = {"connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "dbname",          nullptr};
  const char *values[] = {PG_CONNECT_TIMEOUT_S, "1", "3", "2", "2", "9000", db->url.c_str(), nullptr};
  if (db->pg != nullptr) {
    PQfinish(db->pg);
  }
  db->pg = PQconnectdbParams(keys, values, 1);
  if (PQstatus(db->pg) != CONNECTION_OK) {
    *error = pgError(db);
    return false;
  }
  for (const char *sql : {"SET client_min_messages = warning", PG_STATEMENT_TIMEOUT, PG_NO_JIT}) {
    PGresult *res = PQexec(db->pg, sql);
    bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    PQclear(res);
    if (!ok) {
      *error = pgError(db);
      return false;
    }
  }
  return true;
}

// A lost connection is made again, no sooner than the back-off allows, so
// that a server that came back is used and one that is gone costs little.
bool pgConnected(Database *db, std::string *error) {
  if (db->pg != nullptr && PQstatus(db->pg) == CONNECTION_OK) {
    return true;
  }
  if (monotonicMs() < db->pgRetryAtMs) {
    *error = "the database server is unreachable; trying again shortly";
    return false;
  }
  if (pgConnect(db, error)) {
    db->pgBackoffMs = 0;
    return true;
  }
  db->pgBackoffMs = std::min(PG_BACKOFF_MAX_MS, std::max(PG_BACKOFF_FIRST_MS, db->pgBackoffMs * 2));
  db->pgRetryAtMs = monotonicMs() + db->pgBackoffMs;
  return false;
}

// The connection is given up: the next use makes a new one.
void pgDrop(Database *db) {
  PQfinish(db->pg);
  db->pg = nullptr;
  db->pgBackoffMs = PG_BACKOFF_FIRST_MS;
  db->pgRetryAtMs = monotonicMs() + db->pgBackoffMs;
}

// The answer to the query just sent (its last result), waiting at most
// PG_ANSWER_MS; null with *error when there is none in time or the
// connection broke (then it is dropped).
PGresult *pgAnswer(Database *db, bool sent, std::string *error) {
  if (!sent) {
    *error = pgError(db);
    return nullptr;
  }
  int64_t deadline = monotonicMs() + db->pgAnswerMs;
  PGresult *last = nullptr;
  for (;;) {
    int flush = PQflush(db->pg);
    if (flush < 0) {
      break;
    }
    if (flush == 0 && !PQisBusy(db->pg)) {
      PGresult *res = PQgetResult(db->pg);
      if (res == nullptr) {
        return last;
      }
      PQclear(last);
      last = res;
      continue;
    }
    int64_t left = deadline - monotonicMs();
    struct pollfd fd = {PQsocket(db->pg), (short)(POLLIN | (flush == 1 ? POLLOUT : 0)), 0};
    int n = left > 0 ? poll(&fd, 1, (int)left) : 0;
    if (n == 0) {
      PQclear(last);
      *error = "the database server did not answer within " + std::to_string(db->pgAnswerMs / 1000) + " s";
      pgDrop(db);
      return nullptr;
    }
    if (n > 0 && !PQconsumeInput(db->pg)) {
      break;
    }
  }
  PQclear(last);
  *error = pgError(db);
  pgDrop(db);
  return nullptr;
}

bool pgExec(Database *db, const std::string &sql, const std::vector<DbValue> &params, const RowFn &row,
            std::string *error) {
  std::vector<std::string> texts(params.size());
  std::vector<const char *> values(params.size());
  std::vector<int> lengths(params.size()), formats(params.size());
  for (size_t k = 0; k < params.size(); k++) {
    const DbValue &v = params[k];
    texts[k] = v.type == DbValue::INT ? std::to_string(v.i) : std::string(v.s);
    values[k] = v.type == DbValue::NUL ? nullptr : texts[k].data();
    lengths[k] = (int)texts[k].size();
    formats[k] = v.type == DbValue::BLOB ? 1 : 0;
  }
  PGresult *res = pgAnswer(db,
                           PQsendQueryParams(db->pg, sql.c_str(), (int)params.size(), nullptr, values.data(),
                                             lengths.data(), formats.data(), 0) == 1,
                           error);
  if (res == nullptr) {
    return false;
  }
  ExecStatusType status = PQresultStatus(res);
  bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (!ok) {
    *error = pgError(db);
  } else if (status == PGRES_TUPLES_OK && row) {
    // One row's storage for all: a text is copied into the room the
    // previous row's left, not allocated anew.
    int n = PQnfields(res);
    DbRow r;
    r.values.resize((size_t)n);
    r.isNull.resize((size_t)n);
    for (int t = 0; t < PQntuples(res); t++) {
      for (int c = 0; c < n; c++) {
        bool null = PQgetisnull(res, t, c);
        r.isNull[c] = null;
        r.values[c].assign(null ? "" : PQgetvalue(res, t, c), null ? 0 : (size_t)PQgetlength(res, t, c));
      }
      row(r);
    }
  }
  PQclear(res);
  return ok;
}

bool exec(Database *db, const std::string &sql, const std::vector<DbValue> &params, const RowFn &row,
          std::string *error) {
  if (db->kind == DB_SQLITE) {
    return liteExec(db, sql, params, row, error);
  }
  return pgConnected(db, error) && pgExec(db, sql, params, row, error);
}

// A script of statements without parameters or results.
bool execPlain(Database *db, const std::string &sql, std::string *error) {
  if (db->kind == DB_SQLITE) {
    char *msg = nullptr;
    if (sqlite3_exec(db->lite, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      *error = msg != nullptr ? msg : "sqlite error";
      sqlite3_free(msg);
      return false;
    }
    return true;
  }
  if (!pgConnected(db, error)) {
    return false;
  }
  PGresult *res = pgAnswer(db, PQsendQuery(db->pg, sql.c_str()) == 1, error);
  if (res == nullptr) {
    return false;
  }
  bool ok = PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK;
  if (!ok) {
    *error = pgError(db);
  }
  PQclear(res);
  return ok;
}

// A rolled-back transaction takes the partitions it made with it; another
// connection may have dropped some meanwhile (an archive): looked up anew.
// A transaction that writes. SQLite takes the write lock at once, waiting
// for it in the busy handler (on the writer's thread): a deferred one that
// read first would be refused at its first write, without waiting, when
// another connection wrote in between.
const char *writeBegin(const Database *db) { return db->kind == DB_SQLITE ? "BEGIN IMMEDIATE" : "BEGIN"; }

void rollback(Database *db) {
  std::string ignored;
  execPlain(db, "ROLLBACK", &ignored);
  db->madePartitions.clear();
  db->partitions.clear();
}

bool commit(Database *db, std::string *error) {
  if (!execPlain(db, "COMMIT", error)) {
    return false;
  }
  db->partitions.insert(db->madePartitions.begin(), db->madePartitions.end());
  db->madePartitions.clear();
  return true;
}

int readVersion(Database *db, std::string *error) {
  int version = -1;
  if (!exec(
          db, "SELECT version FROM station_schema", {},
          [&](const DbRow &r) { version = atoi(r.values[0].c_str()); }, error)) {
    return -1;
  }
  return version < 0 ? 0 : version;
}

bool openSqlite(Database *db, const std::string &path, std::string *error) {
  db->kind = DB_SQLITE;
  // One thread at a time uses a Database: the connection needs no mutex.
  if (sqlite3_open_v2(path.c_str(), &db->lite, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    *error = db->lite != nullptr ? sqlite3_errmsg(db->lite) : "cannot open";
    return false;
  }
  sqlite3_busy_timeout(db->lite, 10000);
  // WAL: readers (the page, an export) never block the writer; NORMAL
  // sync keeps every commit through a crash of the station.
  std::string mode;
  if (!exec(
          db, "PRAGMA journal_mode=WAL", {}, [&](const DbRow &r) { mode = r.values[0]; }, error)) {
    return false;
  }
  if (mode != "wal") {
    *error = "cannot switch to WAL mode (" + mode + ")";
    return false;
  }
  // 16 MiB of page cache a connection: an append works on the B-trees'
  // right edges and its transaction's pages (about 1.2 MB for a batch of
  // 250 runs); 32 MiB made an import no faster, only its memory larger.
  // A checkpoint copies the WAL back into the database at 1000 pages
  // (about 4 MB), and the WAL file is cut back to 4 MiB after each: the
  // space it takes beside the journal stays bounded (a WAL let grow to
  // 40 MB between checkpoints filled a small disk with nothing copied).
  return execPlain(db,
                   "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA cache_size=-16384;"
                   " PRAGMA wal_autocheckpoint=1000; PRAGMA journal_size_limit=4194304",
                   error);
}

bool openPostgres(Database *db, std::string *error) {
  db->kind = DB_POSTGRES;
  return pgConnect(db, error);
}

bool startsWith(const std::string &s, const char *prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// A column's number: its plain digits read at once (a page reads some
// 100 000), anything else as strtoll reads it.
int64_t toInt(const DbRow &r, size_t c) {
  if (r.isNull[c]) {
    return -1;
  }
  const std::string &v = r.values[c];
  int64_t n = 0;
  auto [end, failed] = std::from_chars(v.data(), v.data() + v.size(), n);
  return failed == std::errc() && end == v.data() + v.size() ? n : strtoll(v.c_str(), nullptr, 10);
}

int hexDigit(char c) { return c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0'; }

// A BLOB/BYTEA column's bytes: SQLite gives them as they are, PostgreSQL's
// text form is "\x" and two hex digits a byte.
std::string blobOf(const Database *db, const DbRow &r, size_t c) {
  const std::string &v = r.values[c];
  if (db->kind == DB_SQLITE || r.isNull[c]) {
    return v;
  }
  std::string out;
  out.reserve(v.size() / 2);
  for (size_t k = 2; k + 1 < v.size(); k += 2) {
    out.push_back((char)(hexDigit(v[k]) << 4 | hexDigit(v[k + 1])));
  }
  return out;
}

int64_t dayOf(int64_t ms) { return ms >= 0 ? ms / DAY_MS : (ms - DAY_MS + 1) / DAY_MS; }

const char *catalogueName(int number) {
  const Device_t *device = catalogueModel(number);
  return device != nullptr ? device->name : "";
}

std::string modelNameOf(int number) { return catalogueName(number); }

std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end;
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// --- the summary rows -----------------------------------------------------


// What a batch adds to the summary rows, written at its end.
struct SummaryDelta {
  std::map<DayKey, std::pair<int64_t, int64_t>> days;  // runs, units
  std::map<std::pair<DayKey, std::string>, int64_t> steps;
  std::map<std::tuple<DayKey, std::string, std::string>, int64_t> faults;
};

DayKey keyOf(const RunRecord &run) {
  return {dayOf(run.startedMs), run.station, run.line, run.modelNumber, verdictName(run.verdict)};
}

// What a run adds to the summary rows (sign 1) or takes back (-1), but for
// its unit, which only the batch's transaction can tell; `faults` is
// faultsText(run).
void addToSummary(SummaryDelta *delta, const DayKey &key, const RunRecord &run, const std::string &faults,
                  int64_t sign) {
  delta->days[key].first += sign;
  for (const RunStep &step : run.steps) {
    if (step.result == STEP_FAILED) {
      delta->steps[{key, step.name}] += sign;
    }
  }
  for (const std::string &fault : splitLines(faults)) {
    size_t space = fault.find(' ');
    delta->faults[{key, fault.substr(0, space), fault.substr(space + 1)}] += sign;
  }
}

template <typename Map, typename Zero>
void eraseIf(Map *map, Zero zero) {
  for (auto it = map->begin(); it != map->end();) {
    it = zero(it->second) ? map->erase(it) : std::next(it);
  }
}

// The rows a batch does not change (its duplicates taken back) are not
// written: their upserts would add nothing.
void dropUnchanged(SummaryDelta *delta) {
  eraseIf(&delta->days, [](const std::pair<int64_t, int64_t> &c) { return c.first == 0 && c.second == 0; });
  eraseIf(&delta->steps, [](int64_t c) { return c == 0; });
  eraseIf(&delta->faults, [](int64_t c) { return c == 0; });
}

// A day's key as values: with its station for the stations' rows, without
// for the line's.
std::vector<DbValue> keyValues(const DayKey &k, bool line) {
  if (line) {
    return {vInt(k.day), vText(k.line), vInt(k.model), vText(k.verdict)};
  }
  return {vInt(k.day), vText(k.station), vText(k.line), vInt(k.model), vText(k.verdict)};
}

// Rows of one summary table in statements of up to SUMMARY_ROWS rows each
// (the keys of a delta are distinct, as one statement's rows must be): an
// import's transaction of thousands of runs writes each table in one or
// two statements, within both databases' limits on parameters (8 a row).
const size_t SUMMARY_ROWS = 512;

// The values are views of the delta's keys, which outlive the statement.
struct Upsert {
  const char *table;
  const char *labels;  // the key's columns after the day's key
  const char *counts;  // "runs, units" or "failures"
  bool line;           // a line's rows: no station in the key
  std::vector<std::vector<DbValue>> rows;
};

bool flushUpsert(Database *db, Upsert *u, std::string *error) {
  if (u->rows.empty()) {
    return true;
  }
  std::string keys = std::string(u->line ? "day, line, model, verdict" : "day, station, line, model, verdict") +
                     u->labels;
  std::string sql = std::string("INSERT INTO ") + u->table + " (" + keys + ", " + u->counts + ") VALUES ";
  std::vector<DbValue> params;
  for (size_t r = 0; r < u->rows.size(); r++) {
    sql += r == 0 ? "(" : ", (";
    for (size_t c = 0; c < u->rows[r].size(); c++) {
      params.push_back(u->rows[r][c]);
      sql += (c == 0 ? "$" : ", $") + std::to_string(params.size());
    }
    sql += ")";
  }
  sql += " ON CONFLICT (" + keys + ") DO UPDATE SET ";
  std::string counts = u->counts;
  for (size_t at = 0; at < counts.size();) {
    size_t end = counts.find(',', at);
    end = end == std::string::npos ? counts.size() : end;
    std::string name = counts.substr(at, end - at);
    name.erase(0, name.find_first_not_of(' '));
    sql += (at == 0 ? "" : ", ") + name + " = " + u->table + "." + name + " + excluded." + name;
    at = end + 1;
  }
  u->rows.clear();
  return exec(db, sql, params, nullptr, error);
}

bool addUpsert(Database *db, Upsert *u, const DayKey &key, std::vector<DbValue> tail, std::string *error) {
  std::vector<DbValue> row = keyValues(key, u->line);
  row.insert(row.end(), tail.begin(), tail.end());
  u->rows.push_back(std::move(row));
  return u->rows.size() < SUMMARY_ROWS || flushUpsert(db, u, error);
}

// The delta of the line's rows: the stations' added up.
SummaryDelta lineDelta(const SummaryDelta &delta) {
  SummaryDelta out;
  out.days = lineRows(delta.days, [](std::pair<int64_t, int64_t> *sum, const std::pair<int64_t, int64_t> &c) {
    sum->first += c.first;
    sum->second += c.second;
  });
  out.steps = lineRows(delta.steps);
  out.faults = lineRows(delta.faults);
  return out;
}

// One delta into the stations' tables (`line` false) or the line's.
bool writeDelta(Database *db, const SummaryDelta &delta, bool line, std::string *error) {
  Upsert days{line ? "line_days" : "run_days", "", "runs, units", line, {}};
  for (const auto &[key, counts] : delta.days) {
    if (!addUpsert(db, &days, key, {vInt(counts.first), vInt(counts.second)}, error)) {
      return false;
    }
  }
  Upsert steps{line ? "line_step_days" : "step_days", ", step", "failures", line, {}};
  for (const auto &[key, failures] : delta.steps) {
    if (!addUpsert(db, &steps, key.first, {vText(key.second), vInt(failures)}, error)) {
      return false;
    }
  }
  Upsert faults{line ? "line_fault_days" : "fault_days", ", kind, tester_pins", "failures", line, {}};
  for (const auto &[key, failures] : delta.faults) {
    if (!addUpsert(db, &faults, std::get<0>(key),
                   {vText(std::get<1>(key)), vText(std::get<2>(key)), vInt(failures)}, error)) {
      return false;
    }
  }
  return flushUpsert(db, &days, error) && flushUpsert(db, &steps, error) && flushUpsert(db, &faults, error);
}

bool writeSummary(Database *db, const SummaryDelta &delta, std::string *error) {
  return writeDelta(db, delta, false, error) &&
         (db->schema < LINE_SUMMARY_VERSION || writeDelta(db, lineDelta(delta), true, error));
}

// --- a batch's stored form, made before its transaction ------------------

// PostgreSQL's COPY of runs: a prepared row holds the columns up to detail;
// the batch's transaction adds the rest (and the units' columns but on a
// database of an earlier schema, as the tests of a migration open one;
// the fixture's column likewise).
std::string runsCopy(bool units, bool fixture) {
  return std::string(
             "COPY runs (station, line, source_start, source_end, started_ms, ended_ms, model_number,"
             " model_name, expected_model, serial_number, verdict, unexplained_bytes, failed_steps, faults,"
             " terminal, step_times, detail, source_id, id, unit_first") +
         (units ? ", run_type, attempt, retest_limit" : "") + (fixture ? ", fixture" : "") + ") FROM STDIN";
}

// A run as it is stored. With COPY rows its row's text holds its bytes
// (enc stays empty).
struct PreparedRun {
  EncodedRun enc;
  std::string failed, faults;  // failedStepsText, faultsText
  size_t piece = 0;            // its row: rows[piece] from rowBegin to rowEnd
  size_t rowBegin = 0, rowEnd = 0;
  size_t day = 0;  // its summary key in DbPrepared::dayKeys
};

}  // namespace

struct DbPrepared {
  bool copyRows = false;  // rows made for PostgreSQL's COPY of runs
  std::vector<PreparedRun> runs;
  // The rows' text, a piece for each batch joined (joining moves them, the
  // transaction copies each row once).
  std::vector<std::string> rows = std::vector<std::string>(1);
  std::vector<DayKey> dayKeys;
  SummaryDelta delta;  // what the runs add to the summary rows, units apart
  std::string error;   // why a run could not be prepared: nothing is stored
  size_t bytes = 0;
};

namespace {

// --- storing --------------------------------------------------------------

// The id of a source's name, added when new (inside the caller's
// transaction: the cache learns it only once that commits).
bool sourceId(Database *db, const std::string &name, int64_t *id, std::unordered_map<std::string, int64_t> *added,
              std::string *error) {
  using Cache = std::unordered_map<std::string, int64_t>;
  for (const Cache *cache : {(const Cache *)&db->sources, (const Cache *)added}) {
    auto it = cache->find(name);
    if (it != cache->end()) {
      *id = it->second;
      return true;
    }
  }
  *id = -1;
  auto take = [&](const DbRow &r) { *id = toInt(r, 0); };
  if (!exec(db, "SELECT id FROM run_sources WHERE name = $1", {vText(name)}, take, error)) {
    return false;
  }
  if (*id < 0 &&
      !exec(db, "INSERT INTO run_sources (name) VALUES ($1) RETURNING id", {vText(name)}, take, error)) {
    return false;
  }
  (*added)[name] = *id;
  return true;
}

// Whether a new run of `run`'s serial number is its unit's first run; when
// it takes the place of the one that was, that one's flag and summary row
// are moved (inside the caller's transaction). Runs are stored with ids
// rising, so of two runs that started together the one stored first stays
// first.
struct UnitFirst {
  bool first = true;
  int64_t displaced = -1;  // the run that was first, -1: none
  DayKey displacedKey{};
};

bool unitFirst(Database *db, const std::string &table, const RunRecord &run, UnitFirst *out, std::string *error) {
  *out = UnitFirst();
  if (!run.hasSerialNumber) {
    return true;
  }
  int64_t firstStarted = 0;
  bool ok = exec(
      db,
      "SELECT id, started_ms, station, line, model_number, verdict FROM " + table +
          " WHERE serial_number = $1 AND unit_first = 1",
      {vText(run.serialNumber)},
      [&](const DbRow &r) {
        out->displaced = toInt(r, 0);
        firstStarted = toInt(r, 1);
        out->displacedKey = {dayOf(firstStarted), r.values[2], r.values[3], (int)toInt(r, 4), r.values[5]};
      },
      error);
  if (!ok) {
    return false;
  }
  if (out->displaced >= 0 && run.startedMs >= firstStarted) {
    out->first = false;
    out->displaced = -1;
  }
  return true;
}

// A run's type as stored: NULL for a production run (most of them: the
// index of run types holds the others only).
DbValue runTypeValue(const RunRecord &run) {
  return run.runType == RUN_PRODUCTION ? vNull() : vText(runTypeName(run.runType));
}

// One run's row inside the caller's transaction: DB_DUPLICATE when its
// (source, start) is there already, and then nothing is written. `id` > 0
// keeps an id (a migration), else the database gives one. *first says
// whether it is its unit's first run; a first run it displaced has its
// unit taken back in *delta.
// `units` null: a table of an earlier schema (a migration), without the
// units' columns; else `restoring` keeps the run's attempt (an archive).
DbStore insertRun(Database *db, const std::string &table, RunRecord *run, int64_t id, const PreparedRun &prepared,
                  SummaryDelta *delta, bool *first, UnitBatch *units, bool restoring,
                  std::unordered_map<std::string, int64_t> *addedSources, std::string *error) {
  const EncodedRun &enc = prepared.enc;
  const std::string &failed = prepared.failed, &faults = prepared.faults;
  int64_t source = -1;
  UnitFirst unit;
  if (!sourceId(db, run->source, &source, addedSources, error) || !unitFirst(db, table, *run, &unit, error)) {
    return DB_FAILED;
  }
  if (units != nullptr && !restoring) {
    unitsPropose(*units, run);
  }
  // No id given: SQLite's NULL takes the next, PostgreSQL's sequence gives it.
  std::string idValue = db->kind == DB_SQLITE
                            ? "$1"
                            : "COALESCE($1, nextval(pg_get_serial_sequence('" + table + "', 'id')))";
  int64_t stored = -1;
  std::vector<DbValue> values = {id > 0 ? vInt(id) : vNull(),
                                 vText(run->station),
                                 vInt(source),
                                 vInt((int64_t)run->sourceStart),
                                 vInt((int64_t)run->sourceEnd),
                                 vInt(run->startedMs),
                                 vInt(run->endedMs),
                                 run->modelNumber >= 0 ? vInt(run->modelNumber) : vNull(),
                                 enc.modelNameOwn ? vText(run->modelName) : vNull(),
                                 run->expectedModel >= 0 ? vInt(run->expectedModel) : vNull(),
                                 run->hasSerialNumber ? vText(run->serialNumber) : vNull(),
                                 vText(verdictName(run->verdict)),
                                 vInt((int64_t)run->unexplainedBytes),
                                 vInt(unit.first ? 1 : 0),
                                 failed.empty() ? vNull() : vText(failed),
                                 faults.empty() ? vNull() : vText(faults),
                                 vBlob(enc.terminal),
                                 vBlob(enc.stepTimes),
                                 enc.detail.empty() ? vNull() : vBlob(enc.detail),
                                 vText(run->line)};
  if (units != nullptr) {
    values.insert(values.end(), {runTypeValue(*run), run->attempt > 0 ? vInt(run->attempt) : vNull(),
                                 run->retestLimitReached ? vInt(1) : vNull()});
  }
  bool withFixture = units != nullptr && db->schema >= FIXTURE_VERSION;
  if (withFixture) {
    values.push_back(run->fixture.empty() ? vNull() : vText(run->fixture));
  }
  bool ok = exec(
      db,
      "INSERT INTO " + table +
          " (id, station, source_id, source_start, source_end, started_ms, ended_ms, model_number,"
          " model_name, expected_model, serial_number, verdict, unexplained_bytes, unit_first, failed_steps,"
          " faults, terminal, step_times, detail, line" +
          (units != nullptr ? ", run_type, attempt, retest_limit" : "") + (withFixture ? ", fixture" : "") +
          ") VALUES (" + idValue +
          ", $2, $3,"
          " $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20" +
          (units != nullptr ? ", $21, $22, $23" : "") + (withFixture ? ", $24" : "") +
          ") ON CONFLICT (source_id, source_start) DO NOTHING RETURNING id",
      values, [&](const DbRow &r) { stored = toInt(r, 0); }, error);
  if (!ok) {
    return DB_FAILED;
  }
  if (stored < 0) {
    if (units != nullptr && !restoring) {
      run->attempt = 0;
      run->retestLimitReached = false;
    }
    return DB_DUPLICATE;
  }
  run->id = stored;
  if (units != nullptr) {
    (restoring ? unitsRestore : unitsAdd)(units, *run, failed, faults);
  }
  if (unit.displaced >= 0) {
    if (!exec(db, "UPDATE " + table + " SET unit_first = 0 WHERE id = $1", {vInt(unit.displaced)}, nullptr,
              error)) {
      return DB_FAILED;
    }
    delta->days[unit.displacedKey].second--;
  }
  *first = unit.first;
  return DB_STORED;
}

// A "{a,b,...}" array literal of texts (for = ANY($1)).
std::string pgArray(const std::vector<std::string> &items) {
  std::string out = "{";
  for (size_t k = 0; k < items.size(); k++) {
    out += k == 0 ? "\"" : ",\"";
    for (char c : items[k]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out += "\"";
  }
  return out + "}";
}

// PostgreSQL: stations that store runs of one serial number at once take
// turns (the first run of a unit is decided by one of them at a time), in
// the order of the numbers, so that two batches never wait for each other.
bool lockSerials(Database *db, const RunRecord *runs, size_t count, std::string *error) {
  if (db->kind != DB_POSTGRES) {
    return true;
  }
  std::set<std::string> serials;
  for (size_t k = 0; k < count; k++) {
    if (runs[k].hasSerialNumber) {
      serials.insert(runs[k].serialNumber);
    }
  }
  if (serials.empty()) {
    return true;
  }
  std::string array = pgArray(std::vector<std::string>(serials.begin(), serials.end()));
  return exec(
      db,
      "SELECT pg_advisory_xact_lock(7469022, hashtext(s)) FROM (SELECT unnest($1::text[]) AS s ORDER BY 1) AS o",
      {vText(array)}, nullptr, error);
}

// --- PostgreSQL's partitions of runs, one a month -------------------------

// The month (UTC) of a time as months since 1970-01, and back.
int64_t monthOf(int64_t ms) {
  time_t seconds = (time_t)(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  struct tm tm;
  gmtime_r(&seconds, &tm);
  return (int64_t)(tm.tm_year - 70) * 12 + tm.tm_mon;
}

int64_t monthStartMs(int64_t month) {
  struct tm tm = {};
  int64_t m = ((month % 12) + 12) % 12;
  tm.tm_year = (int)((month - m) / 12 + 70);
  tm.tm_mon = (int)m;
  tm.tm_mday = 1;
  return (int64_t)timegm(&tm) * 1000;
}

std::string partitionName(int64_t month) {
  int64_t m = ((month % 12) + 12) % 12;
  char name[32];
  snprintf(name, sizeof name, "runs_y%04dm%02d", (int)((month - m) / 12 + 1970), (int)m + 1);
  return name;
}

// The month a partition's name (partitionName's) stands for; false for a
// table of another name.
bool monthOfPartition(const std::string &name, int64_t *month) {
  int year = 0, m = 0;
  if (sscanf(name.c_str(), "runs_y%4dm%2d", &year, &m) != 2) {
    return false;
  }
  *month = (int64_t)(year - 1970) * 12 + m - 1;
  return true;
}

// The names of the partitions of runs, in order.
bool runPartitions(Database *db, std::vector<std::string> *names, std::string *error) {
  return exec(
      db,
      "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid"
      " WHERE i.inhparent = 'runs'::regclass ORDER BY 1",
      {}, [&](const DbRow &r) { names->push_back(r.values[0]); }, error);
}

// Makes the partitions of `table` for these months that are not there
// (stations that start a month together take turns).
bool makePartitions(Database *db, const std::string &table, const std::set<int64_t> &months, std::string *error) {
  bool locked = false;
  for (int64_t month : months) {
    if (db->partitions.count(month) != 0) {
      continue;
    }
    if (!locked && !execPlain(db, "SELECT pg_advisory_xact_lock(7469023)", error)) {
      return false;
    }
    locked = true;
    db->madePartitions.insert(month);
    if (!execPlain(db,
                   "CREATE TABLE IF NOT EXISTS " + partitionName(month) + " PARTITION OF " + table +
                       " FOR VALUES FROM (" + std::to_string(monthStartMs(month)) + ") TO (" +
                       std::to_string(monthStartMs(month + 1)) + ")",
                   error)) {
      return false;
    }
  }
  return true;
}

// The partitions a batch needs, each made in a transaction of its own
// before the batch's: a partition takes a lock on the whole table, which
// must not wait inside a transaction that holds locks other stations wait
// for.
bool partitionsFor(Database *db, const RunRecord *runs, size_t count, std::string *error) {
  if (db->kind != DB_POSTGRES) {
    return true;
  }
  std::set<int64_t> months;
  int64_t lastDay = INT64_MIN;  // runs come in days: a month is worked out once a day
  for (size_t k = 0; k < count; k++) {
    int64_t day = dayOf(runs[k].startedMs);
    int64_t month = day == lastDay ? INT64_MIN : monthOf(day * DAY_MS);
    lastDay = day;
    if (month != INT64_MIN && db->partitions.count(month) == 0) {
      months.insert(month);
    }
  }
  if (months.empty()) {
    return true;
  }
  if (!execPlain(db, "BEGIN", error)) {
    return false;
  }
  if (!makePartitions(db, "runs", months, error) || !commit(db, error)) {
    rollback(db);
    return false;
  }
  return true;
}

// --- PostgreSQL's batch: a few statements and one COPY --------------------

// A value in COPY's text format: backslash, tab and line ends escaped;
// bytes as bytea's hex ("\\x...").
void copyText(std::string *out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out->append("\\\\");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      default:
        out->push_back(c);
    }
  }
}

void copyBytes(std::string *out, std::string_view bytes) {
  static const char HEX[] = "0123456789abcdef";
  out->append("\\\\x");
  for (unsigned char c : bytes) {
    out->push_back(HEX[c >> 4]);
    out->push_back(HEX[c & 15]);
  }
}

void copyField(std::string *out, const DbValue &v, bool last) {
  switch (v.type) {
    case DbValue::NUL:
      out->append("\\N");
      break;
    case DbValue::INT:
      out->append(std::to_string(v.i));
      break;
    case DbValue::TEXT:
      copyText(out, v.s);
      break;
    case DbValue::BLOB:
      copyBytes(out, v.s);
      break;
  }
  out->push_back(last ? '\n' : '\t');
}

// One COPY; *unique (when given) is set when the server refused a row for
// a key that is there already.
bool pgCopy(Database *db, const std::string &sql, const std::string &data, bool *unique, std::string *error) {
  PGresult *res = PQexec(db->pg, sql.c_str());
  bool ok = PQresultStatus(res) == PGRES_COPY_IN;
  PQclear(res);
  if (!ok) {
    *error = pgError(db);
    return false;
  }
  bool sent = PQputCopyData(db->pg, data.data(), (int)data.size()) == 1;
  res = pgAnswer(db, PQputCopyEnd(db->pg, sent ? nullptr : "the station stopped the copy") == 1, error);
  if (res == nullptr) {
    return false;
  }
  ok = sent && PQresultStatus(res) == PGRES_COMMAND_OK;
  const char *state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (unique != nullptr && state != nullptr) {
    *unique = strcmp(state, "23505") == 0;
  }
  PQclear(res);
  if (!ok) {
    *error = pgError(db);
  }
  return ok;
}

// --- a batch prepared off the connection's thread ---------------------------

void copyRow(std::string *out, const RunRecord &run, const EncodedRun &enc, const std::string &failed,
             const std::string &faults) {
  const DbValue row[] = {vText(run.station),
                         vText(run.line),
                         vInt((int64_t)run.sourceStart),
                         vInt((int64_t)run.sourceEnd),
                         vInt(run.startedMs),
                         vInt(run.endedMs),
                         run.modelNumber >= 0 ? vInt(run.modelNumber) : vNull(),
                         enc.modelNameOwn ? vText(run.modelName) : vNull(),
                         run.expectedModel >= 0 ? vInt(run.expectedModel) : vNull(),
                         run.hasSerialNumber ? vText(run.serialNumber) : vNull(),
                         vText(verdictName(run.verdict)),
                         vInt((int64_t)run.unexplainedBytes),
                         failed.empty() ? vNull() : vText(failed),
                         faults.empty() ? vNull() : vText(faults),
                         vBlob(enc.terminal),
                         vBlob(enc.stepTimes),
                         enc.detail.empty() ? vNull() : vBlob(enc.detail)};
  for (const DbValue &v : row) {
    copyField(out, v, false);
  }
}

void prepareRuns(CodecState *codec, bool copyRows, const RunRecord *runs, size_t count, DbPrepared *out) {
  out->copyRows = copyRows;
  out->runs.reserve(count);
  std::map<DayKey, size_t> days;
  for (size_t k = 0; k < count; k++) {
    const RunRecord &run = runs[k];
    PreparedRun p;
    if (!encodeRun(codec, run, &p.enc, &out->error)) {
      return;
    }
    p.failed = failedStepsText(run);
    p.faults = faultsText(run);
    DayKey key = keyOf(run);
    auto day = days.emplace(key, out->dayKeys.size());
    if (day.second) {
      out->dayKeys.push_back(key);
    }
    p.day = day.first->second;
    addToSummary(&out->delta, key, run, p.faults, 1);
    if (copyRows) {
      p.rowBegin = out->rows[0].size();
      copyRow(&out->rows[0], run, p.enc, p.failed, p.faults);
      p.rowEnd = out->rows[0].size();
      p.enc = EncodedRun();
    }
    out->bytes += sizeof p + p.enc.terminal.size() + p.enc.stepTimes.size() + p.enc.detail.size() +
                  p.failed.size() + p.faults.size();
    out->runs.push_back(std::move(p));
  }
  out->bytes += out->rows[0].capacity();
}

// The units of a batch's first runs (`first` by run) into its delta, and
// the rows it does not change out of it.
void addUnits(const DbPrepared &p, const std::vector<bool> &first, const DbStore *results, SummaryDelta *delta) {
  std::vector<int64_t> units(p.dayKeys.size());
  for (size_t k = 0; k < p.runs.size(); k++) {
    units[p.runs[k].day] += results[k] == DB_STORED && first[k] ? 1 : 0;
  }
  for (size_t d = 0; d < units.size(); d++) {
    if (units[d] != 0) {
      delta->days[p.dayKeys[d]].second += units[d];
    }
  }
  dropUnchanged(delta);
}

// The current first run of each serial number of the batch.
struct First {
  int64_t id = -1;  // a stored run; -1 while it is a run of the batch
  size_t batchIndex = 0;
  int64_t startedMs = 0;
  DayKey key{};
};

bool pgFirsts(Database *db, const std::vector<std::string> &serials, std::map<std::string, First> *firsts,
              std::string *error) {
  if (serials.empty()) {
    return true;
  }
  std::string array = pgArray(serials);
  return exec(
      db,
      "SELECT serial_number, id, started_ms, station, line, model_number, verdict FROM runs"
      " WHERE serial_number = ANY($1::text[]) AND unit_first = 1",
      {vText(array)},
      [&](const DbRow &r) {
        First &f = (*firsts)[r.values[0]];
        f.id = toInt(r, 1);
        f.startedMs = toInt(r, 2);
        f.key = {dayOf(f.startedMs), r.values[3], r.values[4], (int)toInt(r, 5), r.values[6]};
      },
      error);
}

// Which runs of the batch are there already, by (source, start).
bool pgDuplicates(Database *db, const RunRecord *runs, const std::vector<int64_t> &sources, size_t count,
                  std::vector<bool> *duplicate, std::string *error) {
  std::map<int64_t, std::vector<std::string>> starts;
  for (size_t k = 0; k < count; k++) {
    starts[sources[k]].push_back(std::to_string(runs[k].sourceStart));
  }
  std::set<std::pair<int64_t, uint64_t>> there;
  for (const auto &[source, list] : starts) {
    std::string array = pgArray(list);
    if (!exec(
            db, "SELECT source_start FROM run_keys WHERE source_id = $1 AND source_start = ANY($2::bigint[])",
            {vInt(source), vText(array)},
            [&](const DbRow &r) {
              there.insert({source, (uint64_t)toInt(r, 0)});
            },
            error)) {
      return false;
    }
  }
  std::set<std::pair<int64_t, uint64_t>> seen;
  for (size_t k = 0; k < count; k++) {
    std::pair<int64_t, uint64_t> at{sources[k], runs[k].sourceStart};
    (*duplicate)[k] = there.count(at) != 0 || !seen.insert(at).second;
  }
  return true;
}

// Ids for `count` new runs from the runs' sequence, in one statement and
// one row (the sequence's name looked up once, not for each id).
bool pgNewIds(Database *db, size_t count, std::vector<int64_t> *ids, std::string *error) {
  std::string list;
  if (!exec(
          db,
          "WITH s AS MATERIALIZED (SELECT pg_get_serial_sequence('runs', 'id')::regclass AS seq)"
          " SELECT string_agg(nextval(s.seq)::text, ',') FROM s, generate_series(1, $1)",
          {vInt((int64_t)count)}, [&](const DbRow &r) { list = r.values[0]; }, error)) {
    return false;
  }
  size_t from = ids->size();
  for (const char *at = list.c_str(); *at != '\0';) {
    char *end = nullptr;
    int64_t id = strtoll(at, &end, 10);
    if (end == at || (*end != ',' && *end != '\0')) {
      break;
    }
    ids->push_back(id);
    at = *end == ',' ? end + 1 : end;
  }
  if (ids->size() - from != count) {
    *error = "the runs' sequence gave " + std::to_string(ids->size() - from) + " ids for " + std::to_string(count);
    return false;
  }
  std::sort(ids->begin() + (long)from, ids->end());  // rising in the batch's order
  return true;
}

// Each unit's first run after the batch: a run of the batch takes it from
// a later one (stored or in the batch); the ids of the stored ones it took
// it from go to *displaced, their units out of *delta.
void pgUnitFirsts(const RunRecord *runs, size_t count, const std::vector<bool> &duplicate,
                  std::map<std::string, First> *firsts, std::vector<bool> *first, std::vector<int64_t> *displaced,
                  SummaryDelta *delta) {
  for (size_t k = 0; k < count; k++) {
    if (duplicate[k]) {
      continue;
    }
    (*first)[k] = true;
    if (!runs[k].hasSerialNumber) {
      continue;
    }
    auto it = firsts->find(runs[k].serialNumber);
    if (it != firsts->end() && runs[k].startedMs >= it->second.startedMs) {
      (*first)[k] = false;
      continue;
    }
    if (it != firsts->end() && it->second.id >= 0) {
      displaced->push_back(it->second.id);
      delta->days[it->second.key].second--;
    } else if (it != firsts->end()) {
      (*first)[it->second.batchIndex] = false;
    }
    First &f = (*firsts)[runs[k].serialNumber];
    f.id = -1;
    f.batchIndex = k;
    f.startedMs = runs[k].startedMs;
  }
}

// The batch's new runs (those not duplicate, their ids set) as the COPY
// texts of run_keys and of runs: each run's prepared row and the columns
// the transaction decided (runsCopy).
void pgCopyTexts(const RunRecord *runs, size_t count, const DbPrepared &p, const std::vector<int64_t> &sources,
                 const std::vector<bool> &duplicate, const std::vector<bool> &first, bool units, bool fixture,
                 bool keyIds, std::string *keys, std::string *rows) {
  size_t bytes = count * 64;
  for (const std::string &piece : p.rows) {
    bytes += piece.size();
  }
  rows->reserve(bytes);
  for (size_t k = 0; k < count; k++) {
    if (duplicate[k]) {
      continue;
    }
    const RunRecord &run = runs[k];
    const DbValue key[] = {vInt(sources[k]), vInt((int64_t)run.sourceStart), vInt(run.startedMs), vInt(run.id)};
    size_t fields = keyIds ? 4 : 3;
    for (size_t c = 0; c < fields; c++) {
      copyField(keys, key[c], c + 1 == fields);
    }
    const PreparedRun &prepared = p.runs[k];
    rows->append(p.rows[prepared.piece], prepared.rowBegin, prepared.rowEnd - prepared.rowBegin);
    copyField(rows, vInt(sources[k]), false);
    copyField(rows, vInt(run.id), false);
    copyField(rows, vInt(first[k] ? 1 : 0), !units);
    if (units) {
      copyField(rows, runTypeValue(run), false);
      copyField(rows, run.attempt > 0 ? vInt(run.attempt) : vNull(), false);
      copyField(rows, run.retestLimitReached ? vInt(1) : vNull(), !fixture);
    }
    if (fixture) {
      copyField(rows, run.fixture.empty() ? vNull() : vText(run.fixture), true);
    }
  }
}

// The batch on PostgreSQL: duplicates and the units' first runs are found
// with one query each, the ids taken with one more, and the runs go in with
// one COPY; displaced first runs and the summary rows follow. With
// `expectFresh` the duplicates are not looked up: run_keys' COPY refuses
// the batch if there is one (*conflict), and the caller stores it again
// without.
bool storeBatchPg(Database *db, RunRecord *runs, const int64_t *keptIds, size_t count, const DbPrepared &p,
                  bool expectFresh, DbStore *results, std::unordered_map<std::string, int64_t> *addedSources,
                  bool *conflict, std::string *error) {
  std::vector<int64_t> sources(count);
  std::set<std::string> serialSet;
  for (size_t k = 0; k < count; k++) {
    if (k > 0 && runs[k].source == runs[k - 1].source) {
      sources[k] = sources[k - 1];  // an import's runs: one source
    } else if (!sourceId(db, runs[k].source, &sources[k], addedSources, error)) {
      return false;
    }
    if (runs[k].hasSerialNumber) {
      serialSet.insert(runs[k].serialNumber);
    }
  }
  std::vector<std::string> serials(serialSet.begin(), serialSet.end());
  std::vector<bool> duplicate(count);
  std::map<std::string, First> firsts;
  UnitBatch units;
  units.retestLimit = db->retestLimit;
  if (!lockSerials(db, runs, count, error) ||
      (!expectFresh && !pgDuplicates(db, runs, sources, count, &duplicate, error)) ||
      !pgFirsts(db, serials, &firsts, error) || (db->hasUnits && !unitsLoad(db, runs, count, &units, error))) {
    return false;
  }
  std::vector<bool> first(count, false);
  std::vector<int64_t> displaced;
  SummaryDelta delta = p.delta;
  pgUnitFirsts(runs, count, duplicate, &firsts, &first, &displaced, &delta);
  size_t fresh = 0;
  for (size_t k = 0; k < count; k++) {
    results[k] = duplicate[k] ? DB_DUPLICATE : DB_STORED;
    fresh += duplicate[k] ? 0 : 1;
    if (duplicate[k]) {
      addToSummary(&delta, keyOf(runs[k]), runs[k], faultsText(runs[k]), -1);
    }
    if (duplicate[k] && keptIds == nullptr) {
      runs[k].attempt = 0;  // as an earlier try of the batch may have proposed it
      runs[k].retestLimitReached = false;
    }
  }
  if (fresh == 0) {
    return true;
  }
  addUnits(p, first, results, &delta);
  std::vector<int64_t> ids;
  for (size_t k = 0; keptIds != nullptr && k < count; k++) {
    if (!duplicate[k]) {
      ids.push_back(keptIds[k]);
    }
  }
  if (keptIds == nullptr && !pgNewIds(db, fresh, &ids, error)) {
    return false;
  }
  for (size_t k = 0, next = 0; k < count; k++) {
    if (duplicate[k]) {
      continue;
    }
    RunRecord &run = runs[k];
    run.id = ids[next++];
    if (db->hasUnits && keptIds == nullptr) {
      unitsPropose(units, &run);
    }
    if (db->hasUnits) {
      (keptIds != nullptr ? unitsRestore : unitsAdd)(&units, run, p.runs[k].failed, p.runs[k].faults);
    }
  }
  std::string keys, rows;
  bool fixture = db->hasUnits && db->schema >= FIXTURE_VERSION;
  bool keyIds = db->schema < COMPACT_VERSION;  // run_keys kept the run's id before
  pgCopyTexts(runs, count, p, sources, duplicate, first, db->hasUnits, fixture, keyIds, &keys, &rows);
  std::vector<std::string> displacedIds;
  for (int64_t id : displaced) {
    displacedIds.push_back(std::to_string(id));
  }
  std::string idArray = pgArray(displacedIds);
  return pgCopy(db,
                keyIds ? "COPY run_keys (source_id, source_start, started_ms, run_id) FROM STDIN"
                       : "COPY run_keys (source_id, source_start, started_ms) FROM STDIN",
                keys, conflict, error) &&
         pgCopy(db, runsCopy(db->hasUnits, fixture), rows, nullptr, error) &&
         (displaced.empty() || exec(db, "UPDATE runs SET unit_first = 0 WHERE id = ANY($1::bigint[])",
                                    {vText(idArray)}, nullptr, error)) &&
         writeSummary(db, delta, error) && (!db->hasUnits || unitsWrite(db, &units, error));
}

// The runs (prepared in `p`) and their summary rows inside the caller's
// transaction; `expectFresh` and *conflict as for storeBatchPg.
bool storePrepared(Database *db, const std::string &table, RunRecord *runs, const int64_t *ids, size_t count,
                   const DbPrepared &p, bool expectFresh, DbStore *results,
                   std::unordered_map<std::string, int64_t> *addedSources, bool *conflict, std::string *error) {
  if (!p.error.empty()) {
    *error = p.error;
    return false;
  }
  if (p.copyRows) {
    return storeBatchPg(db, runs, ids, count, p, expectFresh, results, addedSources, conflict, error);
  }
  SummaryDelta delta = p.delta;
  // A table of another name is an earlier schema's, being migrated.
  bool current = table == "runs" && db->hasUnits;
  UnitBatch units;
  units.retestLimit = db->retestLimit;
  if (!lockSerials(db, runs, count, error) || (current && !unitsLoad(db, runs, count, &units, error))) {
    return false;
  }
  std::vector<bool> first(count, false);
  for (size_t k = 0; k < count; k++) {
    bool isFirst = false;
    results[k] = insertRun(db, table, &runs[k], ids != nullptr ? ids[k] : 0, p.runs[k], &delta, &isFirst,
                           current ? &units : nullptr, ids != nullptr, addedSources, error);
    if (results[k] == DB_FAILED) {
      return false;
    }
    first[k] = isFirst;
    if (results[k] == DB_DUPLICATE) {
      addToSummary(&delta, keyOf(runs[k]), runs[k], p.runs[k].faults, -1);
    }
  }
  addUnits(p, first, results, &delta);
  return writeSummary(db, delta, error) && (!current || unitsWrite(db, &units, error));
}

// The same, prepared here: every duplicate looked up first (a migration,
// an archive read back).
bool storeBatch(Database *db, const std::string &table, RunRecord *runs, const int64_t *ids, size_t count,
                DbStore *results, std::unordered_map<std::string, int64_t> *addedSources, std::string *error) {
  DbPrepared p;
  prepareRuns(db->codec, db->kind == DB_POSTGRES && table == "runs", runs, count, &p);
  bool conflict = false;
  return storePrepared(db, table, runs, ids, count, p, false, results, addedSources, &conflict, error);
}

// --- the migration of version 1's records ----------------------------------

const size_t CONVERT_BATCH = 500;

// A record of version 1 from its row (columns as convertRunsV1 selects).
bool runOfV1(const Database *db, const DbRow &r, RunRecord *run) {
  run->id = toInt(r, 0);
  run->station = r.values[1];
  run->source = r.values[2];
  run->sourceStart = (uint64_t)toInt(r, 3);
  run->sourceEnd = (uint64_t)toInt(r, 4);
  run->startedMs = toInt(r, 5);
  run->endedMs = toInt(r, 6);
  run->modelNumber = (int)toInt(r, 7);
  run->modelName = r.values[8];
  run->expectedModel = (int)toInt(r, 9);
  run->hasSerialNumber = !r.isNull[10];
  run->serialNumber = r.values[10];
  run->unexplainedBytes = (uint64_t)toInt(r, 12);
  run->raw = blobOf(db, r, 15);
  return verdictFromName(r.values[11], &run->verdict) && stepsFromJson(r.values[13], r.values[14], run);
}

// Version 11 on PostgreSQL (SQLite has nothing to do): the runs into a
// table of the compact row and keys (RUN_TABLE_11), month by month.
bool compactRuns(Database *db, std::string *error) {
  if (db->kind == DB_SQLITE) {
    return true;
  }
  std::vector<std::string> names;
  bool ok = execPlain(db, "SET LOCAL maintenance_work_mem = '256MB'", error) && runPartitions(db, &names, error) &&
            execPlain(db, "ALTER TABLE runs RENAME TO runs_old", error);
  std::set<int64_t> months;
  for (size_t k = 0; ok && k < names.size(); k++) {
    int64_t month = 0;
    if (monthOfPartition(names[k], &month)) {
      months.insert(month);
    }
    ok = execPlain(db, "ALTER TABLE " + names[k] + " RENAME TO old_" + names[k], error);
  }
  std::set<int64_t> known;
  known.swap(db->partitions);  // the new table has none of them yet
  ok = ok && execPlain(db, std::string("CREATE TABLE runs") + RUN_TABLE_11, error) &&
       makePartitions(db, "runs", months, error) &&
       execPlain(db,
                 std::string("INSERT INTO runs (") + RUN_COLUMNS_11 + ") SELECT " + RUN_COLUMNS_11 +
                     " FROM runs_old ORDER BY id",
                 error) &&
       execPlain(db, MIGRATION_11_PG_END, error);
  db->partitions.swap(known);
  db->madePartitions.clear();  // made inside the migration's transaction: looked up again later
  return ok;
}

// Version 4 on PostgreSQL: runs into monthly partitions (SQLite has
// nothing to do).
// PostgreSQL: runs.source_id is no foreign key. Its check, a lookup and a
// row lock in run_sources for every run, was a quarter of the server's time
// on an import. The reference holds without it: the station writes a
// source's row in the transaction before the source's first run, and
// nothing deletes one (the archive keeps them). SQLite keeps its check,
// which costs little there.
bool dropSourceReference(Database *db, std::string *error) {
  if (db->kind == DB_SQLITE) {
    return true;
  }
  return execPlain(
      db,
      "DO $$ DECLARE c TEXT; BEGIN"
      " FOR c IN SELECT conname FROM pg_constraint WHERE conrelid = 'runs'::regclass AND contype = 'f'"
      " LOOP EXECUTE format('ALTER TABLE runs DROP CONSTRAINT %I', c); END LOOP; END $$",
      error);
}

bool partitionRuns(Database *db, std::string *error) {
  if (db->kind == DB_SQLITE) {
    return true;
  }
  std::set<int64_t> months;
  bool ok = execPlain(db, MIGRATION_4_PG, error) &&
            exec(
                db, "SELECT DISTINCT (started_ms / 86400000) FROM runs", {},
                [&](const DbRow &r) { months.insert(monthOf(toInt(r, 0) * DAY_MS)); }, error) &&
            makePartitions(db, "runs_p", months, error) && execPlain(db, MIGRATION_4_PG_END, error);
  db->madePartitions.clear();  // made inside the migration's transaction: looked up again later
  return ok;
}

// The dictionary this station compresses with, in the database (so that
// the database alone gives its runs back), and every dictionary there for
// the codec.
bool syncDictionaries(Database *db, std::string *error) {
  if (!exec(db, "INSERT INTO terminal_dictionaries (id, content) VALUES ($1, $2) ON CONFLICT (id) DO NOTHING",
            {vInt(codecDictionaryId()), vBlob(codecDictionary())}, nullptr, error)) {
    return false;
  }
  return true;
}

bool loadDictionaries(Database *db, std::string *error) {
  bool bad = false;
  bool ok = exec(
      db, "SELECT content FROM terminal_dictionaries", {},
      [&](const DbRow &r) { bad = bad || !codecAddDictionary(db->codec, blobOf(db, r, 0)); }, error);
  if (ok && bad) {
    *error = "a stored terminal dictionary is malformed";
    return false;
  }
  return ok;
}

// Every run of version 1 into runs_v2 with its id, in id order (so that a
// unit's first run comes out as the old index ranked it).
bool convertRunsV1(Database *db, std::string *error) {
  if (!syncDictionaries(db, error)) {
    return false;  // the conversion compresses with it
  }
  std::unordered_map<std::string, int64_t> added;
  for (int64_t after = 0;;) {
    std::vector<RunRecord> runs;
    bool bad = false;
    bool ok = exec(
        db,
        "SELECT id, station, source, source_start, source_end, started_ms, ended_ms, model_number,"
        " model_name, expected_model, serial_number, verdict, unexplained_bytes, steps, diagnosis, raw"
        " FROM runs WHERE id > $1 ORDER BY id LIMIT " +
            std::to_string(CONVERT_BATCH),
        {vInt(after)},
        [&](const DbRow &r) {
          runs.emplace_back();
          bad = bad || !runOfV1(db, r, &runs.back());
        },
        error);
    if (!ok) {
      return false;
    }
    if (bad) {
      *error = "a stored record of schema version 1 is malformed";
      return false;
    }
    if (runs.empty()) {
      break;
    }
    std::vector<int64_t> ids;
    for (const RunRecord &run : runs) {
      ids.push_back(run.id);
    }
    std::vector<DbStore> results(runs.size());
    if (!storeBatch(db, "runs_v2", runs.data(), ids.data(), runs.size(), results.data(), &added, error)) {
      return false;
    }
    after = ids.back();
  }
  // PostgreSQL's sequence goes on after the ids kept (SQLite's follows them).
  return db->kind == DB_SQLITE ||
         execPlain(
             db,
             "SELECT setval(pg_get_serial_sequence('runs_v2', 'id'), (SELECT COALESCE(MAX(id), 0) + 1 FROM runs_v2),"
             " false)",
             error);
}

// Applies the migrations after the database's version, in one transaction;
// PostgreSQL serialises stations that start together with a lock.
bool migrate(Database *db, int maxVersion, std::string *error) {
  if (!execPlain(db, writeBegin(db), error)) {
    return false;
  }
  bool ok = db->kind == DB_SQLITE || execPlain(db, "SELECT pg_advisory_xact_lock(7469021)", error);
  ok = ok && execPlain(db, "CREATE TABLE IF NOT EXISTS station_schema (version INTEGER NOT NULL)", error);
  int version = ok ? readVersion(db, error) : -1;
  ok = version >= 0;
  if (ok && version > DB_SCHEMA_VERSION) {
    *error = "database schema version " + std::to_string(version) + " is newer than this station's " +
             std::to_string(DB_SCHEMA_VERSION);
    ok = false;
  }
  int target = maxVersion < 0 ? DB_SCHEMA_VERSION : std::min(maxVersion, DB_SCHEMA_VERSION);
  db->schema = version;
  if (ok && target > version && db->kind == DB_POSTGRES) {
    if (version > 0) {  // a new database has nothing to convert
      fprintf(stderr, "station: converting the database from schema version %d to %d (minutes on a large one)\n",
              version, target);
    }
    ok = execPlain(db, "SET LOCAL statement_timeout = 0", error);
    db->pgAnswerMs = PG_MIGRATION_ANSWER_MS;
  }
  for (int v = version; ok && v < target; v++) {
    const Migration &m = MIGRATIONS[v];
    db->schema = v + 1;
    ok = (m.sql[0] == '\0' || execPlain(db, dialect(db, m.sql), error)) &&
         (m.step == nullptr || m.step(db, error)) && (m.after == nullptr || execPlain(db, m.after, error));
  }
  db->schema = std::max(version, target);
  if (ok && target > version) {
    ok = execPlain(db, "DELETE FROM station_schema", error) &&
         exec(db, "INSERT INTO station_schema (version) VALUES ($1)", {vInt(target)}, nullptr, error);
  }
  if (ok && target >= 2) {
    ok = syncDictionaries(db, error);
  }
  ok = ok && execPlain(db, "COMMIT", error);
  db->pgAnswerMs = PG_ANSWER_MS;
  if (!ok) {
    rollback(db);
  }
  return ok;
}

// --- reading --------------------------------------------------------------

// PostgreSQL keeps the runs' station and line indexed by their hash
// (version 11): the condition that names it, for a column already compared
// with parameter $N; "" where there is no such index.
std::string runsKeyHash(const Database *db, const std::string &column, int param) {
  if (db->kind != DB_POSTGRES || db->schema < COMPACT_VERSION) {
    return "";
  }
  std::string n = std::to_string(param);
  return " AND hashtext(" + column + ") = hashtext($" + n + ")";
}

// A filter as SQL: the WHERE clause over `runs r` (or the summary tables'
// columns, `summary`), its parameters appended to `params`.
struct Where {
  std::string sql = " WHERE 1=1";
  std::vector<DbValue> params;
  std::vector<std::string> texts;  // what the text parameters show
  void add(const std::string &clause, DbValue v) {
    params.push_back(v);
    sql += " AND " + clause + " $" + std::to_string(params.size());
  }
  void addText(const std::string &clause, const std::string &text) {
    texts.reserve(16);  // never moves: at most one text per filter field
    texts.push_back(text);
    add(clause, vText(texts.back()));
  }
};

bool timeOf(const std::optional<std::string> &text, int64_t *ms, std::string *error) {
  if (text && !parseIsoTimeMs(*text, ms)) {
    *error = "not a UTC time: " + *text;
    return false;
  }
  return true;
}

// The fields every table has: station, line, model and verdict. `db`
// null: a summary table's, else the runs'.
void whereKey(Where *w, const RunFilter &f, const Database *db) {
  bool summary = db == nullptr;
  if (f.station) {
    w->addText(summary ? "station =" : "r.station =", *f.station);
    if (!summary) w->sql += runsKeyHash(db, "r.station", (int)w->params.size());
  }
  if (f.line) {
    w->addText(summary ? "line =" : "r.line =", *f.line);
    if (!summary) w->sql += runsKeyHash(db, "r.line", (int)w->params.size());
  }
  if (f.model) w->add(summary ? "model =" : "r.model_number =", vInt(*f.model));
  if (f.verdict) w->addText(summary ? "verdict =" : "r.verdict =", *f.verdict);
}

// The runs' WHERE for the filter and the start range [fromMs, toMs).
Where whereRuns(const Database *db, const RunFilter &f, int64_t fromMs, int64_t toMs) {
  Where w;
  w.texts.reserve(16);
  whereKey(&w, f, db);
  if (f.serialNumber) w.addText("r.serial_number =", *f.serialNumber);
  if (f.runType && *f.runType == runTypeName(RUN_PRODUCTION)) {
    w.sql += " AND r.run_type IS NULL";
  } else if (f.runType) {
    w.addText("r.run_type =", *f.runType);
  }
  if (fromMs != INT64_MIN) w.add("r.started_ms >=", vInt(fromMs));
  if (toMs != INT64_MAX) w.add("r.started_ms <", vInt(toMs));
  return w;
}

// The filter's start range.
bool rangeOf(const RunFilter &f, int64_t *fromMs, int64_t *toMs, std::string *error) {
  *fromMs = INT64_MIN;
  *toMs = INT64_MAX;
  return timeOf(f.since, fromMs, error) && timeOf(f.until, toMs, error);
}

// A stored run from its row (RUN_COLUMNS); `full` false leaves the steps
// out and reads the diagnosis only for a run that has faults.
bool rowToRun(Database *db, const DbRow &r, bool full, RunSummaryRow *out, std::string *error) {
  RunRecord &run = out->run;
  run.id = toInt(r, 0);
  run.station = r.values[1];
  run.line = r.values[18];
  run.source = r.values[2];
  run.sourceStart = (uint64_t)toInt(r, 3);
  run.sourceEnd = (uint64_t)toInt(r, 4);
  run.startedMs = toInt(r, 5);
  run.endedMs = toInt(r, 6);
  run.modelNumber = (int)toInt(r, 7);
  run.modelName = r.isNull[8] ? modelNameOf(run.modelNumber) : r.values[8];
  run.expectedModel = (int)toInt(r, 9);
  run.hasSerialNumber = !r.isNull[10];
  run.serialNumber = r.values[10];
  run.unexplainedBytes = (uint64_t)toInt(r, 12);
  out->failedSteps = splitLines(r.values[13]);
  run.attempt = r.isNull[20] ? 0 : toInt(r, 20);
  run.retestLimitReached = toInt(r, 21) == 1;
  run.fixture = r.values[22];
  if (!verdictFromName(r.values[11], &run.verdict) ||
      (!r.isNull[19] && !runTypeFromName(r.values[19], &run.runType))) {
    *error = "a stored record is malformed";
    return false;
  }
  if (!full && r.isNull[14]) {
    return true;
  }
  EncodedRun enc;
  enc.terminal = blobOf(db, r, 15);
  enc.stepTimes = blobOf(db, r, 16);
  enc.detail = blobOf(db, r, 17);
  enc.modelNameOwn = !r.isNull[8];
  if (!decodeRun(db->codec, enc, &run, error)) {
    return false;
  }
  if (!full) {
    run.steps.clear();
  }
  return true;
}

// Runs the SELECT of records; `each` gets every row made a record.
bool selectRuns(Database *db, const std::string &sql, const std::vector<DbValue> &params, bool full,
                const std::function<void(RunSummaryRow &&)> &each, std::string *error) {
  std::string failure;
  bool ok = exec(
      db, sql, params,
      [&](const DbRow &r) {
        RunSummaryRow row;
        if (failure.empty() && rowToRun(db, r, full, &row, &failure)) {
          each(std::move(row));
        }
      },
      error);
  if (ok && !failure.empty()) {
    *error = failure;
    return false;
  }
  return ok;
}

// The days wholly inside [fromMs, toMs) and the parts of days at its edges:
// the statistics and the totals read whole days from the summary rows and
// the edges from the runs.
struct DaySplit {
  int64_t firstDay = INT64_MIN, endDay = INT64_MAX;  // whole days [firstDay, endDay)
  std::vector<std::pair<int64_t, int64_t>> edges;    // start ranges of runs
};

DaySplit splitDays(int64_t fromMs, int64_t toMs) {
  DaySplit s;
  if (fromMs != INT64_MIN) {
    s.firstDay = dayOf(fromMs) + (fromMs % DAY_MS != 0 ? 1 : 0);
  }
  if (toMs != INT64_MAX) {
    s.endDay = dayOf(toMs);
  }
  if (s.firstDay != INT64_MIN && s.endDay != INT64_MAX && s.firstDay >= s.endDay) {
    s.edges.push_back({fromMs, toMs});
    s.firstDay = s.endDay = 0;
    return s;
  }
  if (fromMs != INT64_MIN && fromMs % DAY_MS != 0) {
    s.edges.push_back({fromMs, s.firstDay * DAY_MS});
  }
  if (toMs != INT64_MAX && toMs % DAY_MS != 0) {
    s.edges.push_back({s.endDay * DAY_MS, toMs});
  }
  return s;
}

// The summary tables' WHERE for whole days.
Where whereDays(const RunFilter &f, const DaySplit &s) {
  Where w;
  w.texts.reserve(16);
  whereKey(&w, f, nullptr);
  if (s.firstDay != INT64_MIN) w.add("day >=", vInt(s.firstDay));
  if (s.endDay != INT64_MAX) w.add("day <", vInt(s.endDay));
  return w;
}

// The summary tables a filter reads: the line's when it names no station.
struct SummaryTables {
  const char *days, *steps, *faults;
};

SummaryTables summaryTables(const Database *db, const RunFilter &f) {
  if (f.station || db->schema < LINE_SUMMARY_VERSION) {
    return {"run_days", "step_days", "fault_days"};
  }
  return {"line_days", "line_step_days", "line_fault_days"};
}

bool countRuns(Database *db, const RunFilter &f, int64_t *total, std::string *error) {
  int64_t fromMs, toMs;
  if (!rangeOf(f, &fromMs, &toMs, error)) {
    return false;
  }
  *total = 0;
  auto add = [&](const DbRow &r) { *total += r.isNull[0] ? 0 : toInt(r, 0); };
  // A serial number's runs are few; the summary rows know no run type.
  if (f.serialNumber || f.runType) {
    Where w = whereRuns(db, f, fromMs, toMs);
    return exec(db, "SELECT COUNT(*) FROM runs r" + w.sql, w.params, add, error);
  }
  DaySplit split = splitDays(fromMs, toMs);
  for (const auto &[from, to] : split.edges) {
    Where w = whereRuns(db, f, from, to);
    if (!exec(db, "SELECT COUNT(*) FROM runs r" + w.sql, w.params, add, error)) {
      return false;
    }
  }
  if (split.firstDay == 0 && split.endDay == 0) {
    return true;
  }
  Where w = whereDays(f, split);
  return exec(db, std::string("SELECT SUM(runs) FROM ") + summaryTables(db, f).days + w.sql, w.params, add, error);
}

}  // namespace

bool dbListRuns(Database *db, const RunFilter &filter, const std::function<void(RunRecord &&)> &each,
                std::string *error) {
  int64_t fromMs, toMs;
  if (!rangeOf(filter, &fromMs, &toMs, error)) {
    return false;
  }
  // A batch at a time by keyset: each statement ends before the next starts
  // (PostgreSQL's answers are whole in memory).
  int64_t afterMs = INT64_MIN, afterId = 0;
  for (;;) {
    Where w = whereRuns(db, filter, fromMs, toMs);
    if (afterMs != INT64_MIN) {
      w.add("r.started_ms >=", vInt(afterMs));
      w.params.push_back(vInt(afterMs));
      w.params.push_back(vInt(afterId));
      w.sql += " AND (r.started_ms > $" + std::to_string(w.params.size() - 1) + " OR r.id > $" +
               std::to_string(w.params.size()) + ")";
    }
    size_t got = 0;
    bool ok = selectRuns(
        db,
        std::string("SELECT ") + RUN_COLUMNS + RUN_FROM + w.sql + " ORDER BY r.started_ms, r.id LIMIT " +
            std::to_string(CONVERT_BATCH),
        w.params, true,
        [&](RunSummaryRow &&row) {
          got++;
          afterMs = row.run.startedMs;
          afterId = row.run.id;
          each(std::move(row.run));
        },
        error);
    if (!ok) {
      return false;
    }
    if (got < CONVERT_BATCH) {
      return true;
    }
  }
}

namespace {

// The SELECT of one page of the history, newest first, of the given
// columns from `from`; its parameters are `w`'s.
bool pageQuery(const Database *db, const RunFilter &filter, const char *columns, const char *from,
               std::string *sql, Where *w, std::string *error) {
  if (filter.offset < 0 || filter.offset > DB_MAX_OFFSET) {
    *error = "offset beyond " + std::to_string(DB_MAX_OFFSET) + " (page on with the cursor)";
    return false;
  }
  int64_t fromMs, toMs;
  if (!rangeOf(filter, &fromMs, &toMs, error)) {
    return false;
  }
  *w = whereRuns(db, filter, fromMs, toMs);
  if (filter.after) {
    int64_t afterMs = 0;
    if (!parseIsoTimeMs(filter.after->started, &afterMs)) {
      *error = "not a cursor: " + filter.after->started;
      return false;
    }
    w->add("r.started_ms <=", vInt(afterMs));
    w->params.push_back(vInt(afterMs));
    w->params.push_back(vInt(filter.after->id));
    w->sql += " AND (r.started_ms < $" + std::to_string(w->params.size() - 1) + " OR r.id < $" +
              std::to_string(w->params.size()) + ")";
  }
  w->params.push_back(vInt(filter.limit));
  w->params.push_back(vInt(filter.offset));
  *sql = std::string("SELECT ") + columns + from + w->sql + " ORDER BY r.started_ms DESC, r.id DESC LIMIT $" +
         std::to_string(w->params.size() - 1) + " OFFSET $" + std::to_string(w->params.size());
  return true;
}

// A history row's plain columns (RunFields): no source, no bytes.
const char FIELD_COLUMNS[] =
    "r.id, r.station, r.started_ms, r.ended_ms, r.model_number, r.model_name, r.expected_model, r.serial_number,"
    " r.verdict, r.failed_steps, r.run_type";

}  // namespace

bool dbPageRuns(Database *db, const RunFilter &filter, RunPageRows *page, std::string *error) {
  *page = RunPageRows();
  std::string sql;
  Where w;
  return countRuns(db, filter, &page->total, error) &&
         pageQuery(db, filter, SUMMARY_COLUMNS, RUN_FROM, &sql, &w, error) &&
         selectRuns(
             db, sql, w.params, false, [&](RunSummaryRow &&row) { page->runs.push_back(std::move(row)); }, error);
}

// The row's texts are viewed where the database gave them; the verdict and
// the run type are read to refuse a malformed record, as a history row
// would.
bool dbPageRunFields(Database *db, const RunFilter &filter, const std::function<void(const RunFields &)> &each,
                     std::string *error) {
  std::string sql;
  Where w;
  if (!pageQuery(db, filter, FIELD_COLUMNS, " FROM runs r", &sql, &w, error)) {
    return false;
  }
  bool malformed = false;
  Verdict verdict;
  RunType type;
  bool ok = exec(
      db, sql, w.params,
      [&](const DbRow &r) {
        RunFields f;
        f.id = toInt(r, 0);
        f.station = r.values[1];
        f.startedMs = toInt(r, 2);
        f.endedMs = toInt(r, 3);
        f.modelNumber = (int)toInt(r, 4);
        f.modelName = r.isNull[5] ? catalogueName(f.modelNumber) : std::string_view(r.values[5]);
        f.expectedModel = (int)toInt(r, 6);
        f.hasSerialNumber = !r.isNull[7];
        f.serialNumber = r.values[7];
        f.verdict = r.values[8];
        f.failedSteps = r.values[9];
        malformed = malformed || !verdictFromName(r.values[8], &verdict) ||
                    (!r.isNull[10] && !runTypeFromName(r.values[10], &type));
        if (!malformed) {
          each(f);
        }
      },
      error);
  if (ok && malformed) {
    *error = "a stored record is malformed";
    return false;
  }
  return ok;
}

bool dbGetRun(Database *db, int64_t id, RunRecord *run, bool *found, std::string *error) {
  *found = false;
  return selectRuns(
      db, std::string("SELECT ") + RUN_COLUMNS + RUN_FROM + " WHERE r.id = $1", {vInt(id)}, true,
      [&](RunSummaryRow &&row) {
        *run = std::move(row.run);
        *found = true;
      },
      error);
}

namespace {

// The statistics being summed, keyed as they are shown.
struct StatsSums {
  std::map<std::pair<int64_t, int>, DbYieldRow> yield;
  std::map<std::string, int64_t> steps;
  std::map<std::pair<std::string, std::string>, int64_t> wires;
};

// Adds the runs started in [fromMs, toMs) that the filter matches, one by one.
bool sumRuns(Database *db, const RunFilter &f, int64_t fromMs, int64_t toMs, StatsSums *sums, std::string *error) {
  Where w = whereRuns(db, f, fromMs, toMs);
  return exec(
      db,
      "SELECT r.started_ms, r.model_number, r.verdict, r.unit_first, r.failed_steps, r.faults FROM runs r" + w.sql,
      w.params,
      [&](const DbRow &r) {
        DbYieldRow &y = sums->yield[{dayOf(toInt(r, 0)), (int)toInt(r, 1)}];
        bool ok = r.values[2] == verdictName(VERDICT_OK), first = toInt(r, 3) == 1;
        y.runs++;
        y.passed += ok ? 1 : 0;
        y.units += first ? 1 : 0;
        y.firstPass += first && ok ? 1 : 0;
        for (const std::string &step : splitLines(r.values[4])) {
          sums->steps[step]++;
        }
        for (const std::string &fault : splitLines(r.values[5])) {
          size_t space = fault.find(' ');
          sums->wires[{fault.substr(0, space), fault.substr(space + 1)}]++;
        }
      },
      error);
}

// Adds the whole days of the split from the summary rows.
bool sumDays(Database *db, const RunFilter &f, const DaySplit &split, DbStatsPart part, StatsSums *sums,
             std::string *error) {
  Where w = whereDays(f, split);
  const std::string ok = verdictName(VERDICT_OK);
  SummaryTables t = summaryTables(db, f);
  // The day rows as they are, summed here: a line's or a station's are as
  // many as their sums, and reading them cost the server a third of what
  // grouping them did (a year at 10 million runs: 6 ms against 19); over
  // many lines a row read costs about what a row grouped did.
  if (dbStatsSums(part, DB_STATS_YIELD) &&
      !exec(
          db, std::string("SELECT day, model, verdict, runs, units FROM ") + t.days + w.sql, w.params,
          [&](const DbRow &r) {
            DbYieldRow &y = sums->yield[{toInt(r, 0), (int)toInt(r, 1)}];
            bool passed = r.values[2] == ok;
            y.runs += toInt(r, 3);
            y.passed += passed ? toInt(r, 3) : 0;
            y.units += toInt(r, 4);
            y.firstPass += passed ? toInt(r, 4) : 0;
          },
          error)) {
    return false;
  }
  return (!dbStatsSums(part, DB_STATS_STEPS) ||
          exec(
              db, std::string("SELECT step, SUM(failures) FROM ") + t.steps + w.sql + " GROUP BY step", w.params,
              [&](const DbRow &r) { sums->steps[r.values[0]] += toInt(r, 1); }, error)) &&
         (!dbStatsSums(part, DB_STATS_WIRES) || exec(
                                                    db,
                                                    std::string("SELECT kind, tester_pins, SUM(failures) FROM ") +
                                                        t.faults + w.sql + " GROUP BY kind, tester_pins",
                                                    w.params,
                                                    [&](const DbRow &r) {
                                                      sums->wires[{r.values[0], r.values[1]}] += toInt(r, 2);
                                                    },
                                                    error));
}

}  // namespace

void dbParetos(const std::map<std::string, int64_t> &steps,
               const std::map<std::pair<std::string, std::string>, int64_t> &wires,
               std::vector<DbFailures> *stepsOut, std::vector<DbFailures> *wiresOut) {
  std::vector<DbFailures> s, w;
  for (const auto &[name, n] : steps) {
    s.push_back({name, "", n});
  }
  for (const auto &[key, n] : wires) {
    w.push_back({key.first, key.second, n});
  }
  *stepsOut = dbPareto(std::move(s));
  *wiresOut = dbPareto(std::move(w));
}

std::vector<DbFailures> dbPareto(std::vector<DbFailures> all) {
  std::sort(all.begin(), all.end(), [](const DbFailures &a, const DbFailures &b) {
    return a.failures != b.failures ? a.failures > b.failures
                                    : std::tie(a.label, a.pins) < std::tie(b.label, b.pins);
  });
  all.erase(std::remove_if(all.begin(), all.end(), [](const DbFailures &e) { return e.failures <= 0; }),
            all.end());
  if (all.size() > DB_PARETO_MAX) {
    all.resize(DB_PARETO_MAX);
  }
  return all;
}

bool dbStatsSums(DbStatsPart part, DbStatsPart piece) {
  return part == DB_STATS_ALL || part == piece ||
         (part == DB_STATS_PARETO && (piece == DB_STATS_STEPS || piece == DB_STATS_WIRES));
}

bool dbStats(Database *db, const RunFilter &filter, DbStats *stats, std::string *error, DbStatsPart part) {
  *stats = DbStats();
  int64_t fromMs, toMs;
  if (!rangeOf(filter, &fromMs, &toMs, error)) {
    return false;
  }
  if (filter.runType) {
    *error = "the statistics of runs count every run type (the unit yields count production runs)";
    return false;
  }
  StatsSums sums;
  // A serial number's runs are few (its index finds them): counted one by one.
  if (filter.serialNumber) {
    if (!sumRuns(db, filter, fromMs, toMs, &sums, error)) {
      return false;
    }
  } else {
    DaySplit split = splitDays(fromMs, toMs);
    for (const auto &[from, to] : split.edges) {
      if (!sumRuns(db, filter, from, to, &sums, error)) {
        return false;
      }
    }
    if (!(split.firstDay == 0 && split.endDay == 0) && !sumDays(db, filter, split, part, &sums, error)) {
      return false;
    }
  }
  if (dbStatsSums(part, DB_STATS_STEPS) || dbStatsSums(part, DB_STATS_WIRES)) {
    dbParetos(sums.steps, sums.wires, &stats->steps, &stats->wires);
  }
  if (!dbStatsSums(part, DB_STATS_YIELD)) {
    return true;
  }
  for (auto &[key, row] : sums.yield) {
    if (row.runs <= 0) {
      continue;  // a day whose runs were all archived
    }
    row.day = key.first;
    row.model = key.second;
    row.modelName = modelNameOf(key.second);
    stats->yield.push_back(row);
  }
  return true;
}

Database *dbOpen(const std::string &url, std::string *error, int maxVersion) {
  Database *db = new Database();
  db->url = url;
  bool ok;
  if (startsWith(url, "sqlite:")) {
    ok = openSqlite(db, url.substr(strlen("sqlite:")), error);
  } else if (startsWith(url, "postgresql://") || startsWith(url, "postgres://")) {
    ok = openPostgres(db, error);
  } else {
    *error = "not a database URL (sqlite:PATH or postgresql://...): " + url;
    ok = false;
  }
  ok = ok && migrate(db, maxVersion, error);
  int version = ok ? readVersion(db, error) : -1;
  db->hasUnits = version >= UNITS_VERSION;
  ok = ok && (version < 2 || loadDictionaries(db, error));
  if (!ok) {
    dbClose(db);
    return nullptr;
  }
  return db;
}

void dbAfterBulkLoad(Database *db) {
  // PostgreSQL's autovacuum analyzes a new month's partition only after a
  // while (and a partitioned table's parent never), so right after an
  // import a filter such as verdict=failed was planned as a sort of every
  // matching run (270 ms over 100 000 runs) instead of a walk of the
  // newest. SQLite plans these from its indexes alone.
  if (db->kind == DB_SQLITE) {
    return;
  }
  std::string error;
  if (!execPlain(db, "ANALYZE runs", &error)) {
    fprintf(stderr, "station: analyzing the runs after the import: %s\n", error.c_str());
  }
}

void dbClose(Database *db) {
  if (db == nullptr) {
    return;
  }
  for (auto &entry : db->prepared) {
    sqlite3_finalize(entry.second);
  }
  if (db->lite != nullptr) {
    sqlite3_close(db->lite);
  }
  if (db->pg != nullptr) {
    PQfinish(db->pg);
  }
  codecFree(db->codec);
  delete db;
}

int dbSchemaVersion(Database *db, std::string *error) { return readVersion(db, error); }

void dbLimitCache(Database *db, size_t bytes) {
  if (db->kind != DB_SQLITE) {
    return;
  }
  std::string ignored;
  execPlain(db, "PRAGMA cache_size=-" + std::to_string(std::max<size_t>(1, bytes >> 10)), &ignored);
}

namespace {

bool runHooks(Database *db, const RunRecord *runs, const DbStore *results, size_t count, std::string *error) {
  for (const DbStoreHook &hook : db->storeHooks) {
    if (!hook(db, runs, results, count, error)) {
      return false;
    }
  }
  return true;
}

}  // namespace

DbPrepared *dbPrepare(const Database *db, CodecState *codec, const RunRecord *runs, size_t count) {
  DbPrepared *p = new DbPrepared();
  prepareRuns(codec, db->kind == DB_POSTGRES, runs, count, p);
  return p;
}

void dbPreparedJoin(DbPrepared *into, DbPrepared *from) {
  if (into->error.empty()) {
    into->error = from->error;
  }
  size_t piecesAt = into->rows.size(), daysAt = into->dayKeys.size();
  std::move(from->rows.begin(), from->rows.end(), std::back_inserter(into->rows));
  into->dayKeys.insert(into->dayKeys.end(), from->dayKeys.begin(), from->dayKeys.end());
  for (PreparedRun &run : from->runs) {
    run.piece += piecesAt;
    run.day += daysAt;
    into->runs.push_back(std::move(run));
  }
  for (const auto &[key, counts] : from->delta.days) {
    into->delta.days[key].first += counts.first;
    into->delta.days[key].second += counts.second;
  }
  for (const auto &[key, failures] : from->delta.steps) {
    into->delta.steps[key] += failures;
  }
  for (const auto &[key, failures] : from->delta.faults) {
    into->delta.faults[key] += failures;
  }
  into->bytes += from->bytes;
  delete from;
}

size_t dbPreparedBytes(const DbPrepared *prepared) { return prepared->bytes; }

void dbPreparedFree(DbPrepared *prepared) { delete prepared; }

// PostgreSQL finds a run by id through a BRIN index, whose page ranges
// stored since they were last summarized are read whole by every lookup
// (80 ms a lookup right after a million runs were stored). The server's
// autovacuum summarizes them in its own time; after every few hundred runs
// (at once after an import's batch) the station does it itself, so that a
// lookup reads a few pages. Best effort: where a vacuum or another station
// holds the partition, the lock is not waited for, and it is done later.
//
// A month's partition that has never been analyzed has no statistics: the
// planner then knows nothing of how its ids follow its pages and reads the
// whole partition for one id (35 ms at 400 000 runs), and the filtered
// listings guess their rows as badly. Autovacuum analyzes it within a
// minute or so, long after a busy line has stored thousands of runs into
// it; so the station analyzes it first, at the same moments and on the same
// terms (a sample of its rows, not a second pass over them). Only the
// tables' owner may do either: under another role the partition is not
// analyzed and the summarizing fails, both left to autovacuum.
namespace {

const uint64_t BRIN_SUMMARIZE_RUNS = 1000;  // under half a range (64 pages)

void summarizeStored(Database *db, const RunRecord *runs, size_t count, const DbStore *results) {
  if (db->kind != DB_POSTGRES || db->schema < COMPACT_VERSION) {
    return;
  }
  for (size_t k = 0; k < count; k++) {
    if (results[k] == DB_STORED) {
      db->unsummarized++;
      db->unsummarizedMonths.insert(monthOf(runs[k].startedMs));
    }
  }
  if (db->unsummarized < BRIN_SUMMARIZE_RUNS) {
    return;
  }
  std::vector<std::string> names;
  for (int64_t month : db->unsummarizedMonths) {
    names.push_back(partitionName(month));
  }
  db->unsummarized = 0;
  db->unsummarizedMonths.clear();
  std::string ignored, array = pgArray(names);
  std::vector<std::string> unanalyzed;
  bool ok =
      execPlain(db, "BEGIN", &ignored) && execPlain(db, "SET LOCAL lock_timeout = '100ms'", &ignored) &&
      exec(
          db,
          "SELECT c.oid::regclass::text FROM pg_class c WHERE c.oid = ANY($1::regclass[]) AND c.reltuples <= 0"
          " AND pg_has_role(c.relowner, 'MEMBER')",
          {vText(array)}, [&](const DbRow &r) { unanalyzed.push_back(r.values[0]); }, &ignored);
  for (size_t k = 0; ok && k < unanalyzed.size(); k++) {
    ok = execPlain(db, "ANALYZE " + unanalyzed[k], &ignored);
  }
  ok = ok &&
       exec(db,
            "SELECT brin_summarize_new_values(i.indexrelid) FROM pg_index i"
            " JOIN pg_class c ON c.oid = i.indexrelid JOIN pg_am a ON a.oid = c.relam"
            " WHERE a.amname = 'brin' AND i.indrelid = ANY($1::regclass[])",
            {vText(array)}, nullptr, &ignored) &&
       execPlain(db, "COMMIT", &ignored);
  if (!ok) {
    execPlain(db, "ROLLBACK", &ignored);
  }
}

}  // namespace

DbStore dbStorePrepared(Database *db, RunRecord *runs, size_t count, const DbPrepared *prepared, DbStore *results,
                        std::string *error) {
  for (;;) {
    std::unordered_map<std::string, int64_t> added;
    bool expectFresh = db->expectFresh, conflict = false;
    bool ok = partitionsFor(db, runs, count, error) && execPlain(db, writeBegin(db), error);
    if (ok &&
        storePrepared(db, "runs", runs, nullptr, count, *prepared, expectFresh, results, &added, &conflict,
                      error) &&
        runHooks(db, runs, results, count, error) && commit(db, error)) {
      db->sources.insert(added.begin(), added.end());
      db->expectFresh = std::find(results, results + count, DB_DUPLICATE) == results + count;
      summarizeStored(db, runs, count, results);
      return DB_STORED;
    }
    if (ok) {
      rollback(db);
    }
    for (size_t j = 0; j < count; j++) {
      runs[j].id = 0;
    }
    if (!conflict || !expectFresh) {
      return DB_FAILED;
    }
    db->expectFresh = false;  // stored again, its duplicates looked up first
  }
}

DbStore dbStoreRuns(Database *db, RunRecord *runs, size_t count, DbStore *results, std::string *error) {
  DbPrepared p;
  prepareRuns(db->codec, db->kind == DB_POSTGRES, runs, count, &p);
  return dbStorePrepared(db, runs, count, &p, results, error);
}

DbStore dbStoreRun(Database *db, RunRecord *run, std::string *error) {
  DbStore result = DB_FAILED;
  return dbStoreRuns(db, run, 1, &result, error) == DB_FAILED ? DB_FAILED : result;
}

// Runs of one source never overlap: the one that starts last ends last
// (found by SQLite's unique key on runs, PostgreSQL's run_keys).
bool dbSourceEnd(Database *db, const std::string &source, uint64_t *end, std::string *error) {
  *end = 0;
  const char *sql =
      db->kind == DB_SQLITE
          ? "SELECT r.source_end FROM runs r JOIN run_sources s ON s.id = r.source_id WHERE s.name = $1"
            " ORDER BY r.source_start DESC LIMIT 1"
          : "SELECT r.source_end FROM run_keys k JOIN runs r ON r.started_ms = k.started_ms"
            " AND r.source_id = k.source_id AND r.source_start = k.source_start"
            " WHERE k.source_id = (SELECT id FROM run_sources WHERE name = $1)"
            " ORDER BY k.source_start DESC LIMIT 1";
  return exec(
      db, sql, {vText(source)}, [&](const DbRow &r) { *end = (uint64_t)toInt(r, 0); }, error);
}

DbStore dbStoreKept(Database *db, RunRecord *runs, size_t count, DbStore *results, std::string *error) {
  std::unordered_map<std::string, int64_t> added;
  if (!partitionsFor(db, runs, count, error) || !execPlain(db, writeBegin(db), error)) {
    return DB_FAILED;
  }
  std::vector<RunRecord> fresh;
  std::vector<int64_t> ids;
  std::vector<size_t> at;
  bool ok = true;
  for (size_t k = 0; ok && k < count; k++) {
    bool there = false;
    ok = exec(
        db, "SELECT 1 FROM runs WHERE id = $1 AND started_ms = $2", {vInt(runs[k].id), vInt(runs[k].startedMs)},
        [&](const DbRow &) { there = true; }, error);
    results[k] = DB_DUPLICATE;
    if (ok && !there) {
      fresh.push_back(runs[k]);
      ids.push_back(runs[k].id);
      at.push_back(k);
    }
  }
  std::vector<DbStore> stored(fresh.size());
  ok = ok && storeBatch(db, "runs", fresh.data(), ids.data(), fresh.size(), stored.data(), &added, error) &&
       commit(db, error);
  if (!ok) {
    rollback(db);
    return DB_FAILED;
  }
  for (size_t j = 0; j < fresh.size(); j++) {
    results[at[j]] = stored[j];
  }
  db->sources.insert(added.begin(), added.end());
  summarizeStored(db, runs, count, results);
  return DB_STORED;
}

namespace {

// PostgreSQL: the months wholly before `beforeMs` whose partitions hold
// only archived runs (ids up to maxId) go whole; the rest are deleted.
bool dropPartitions(Database *db, int64_t beforeMs, int64_t maxId, std::string *error) {
  std::vector<std::string> names;
  bool ok = runPartitions(db, &names, error);
  for (size_t k = 0; ok && k < names.size(); k++) {
    int64_t month = 0;
    if (!monthOfPartition(names[k], &month) || monthStartMs(month + 1) > beforeMs) {
      continue;  // not a month of this station's naming, or not wholly before
    }
    int64_t later = 0;
    ok = exec(
        db, "SELECT COUNT(*) FROM " + names[k] + " WHERE id > $1", {vInt(maxId)},
        [&](const DbRow &r) { later = toInt(r, 0); }, error);
    ok = ok && (later > 0 || execPlain(db, "DROP TABLE " + names[k], error));
  }
  return ok;
}

}  // namespace

bool dbDeleteBefore(Database *db, int64_t beforeMs, int64_t maxId, uint64_t *deleted, std::string *error) {
  *deleted = 0;
  // Counted first: PostgreSQL would hold every deleted id of a RETURNING.
  bool ok = execPlain(db, "BEGIN", error) &&
            exec(
                db, "SELECT COUNT(*) FROM runs WHERE started_ms < $1 AND id <= $2", {vInt(beforeMs), vInt(maxId)},
                [&](const DbRow &r) { *deleted = (uint64_t)toInt(r, 0); }, error) &&
            (db->kind == DB_SQLITE ||
             (exec(db,
                   "DELETE FROM run_keys k USING runs r WHERE k.started_ms < $1 AND r.started_ms = k.started_ms"
                   " AND r.source_id = k.source_id AND r.source_start = k.source_start AND r.id <= $2",
                   {vInt(beforeMs), vInt(maxId)}, nullptr, error) &&
              dropPartitions(db, beforeMs, maxId, error))) &&
            exec(db, "DELETE FROM runs WHERE started_ms < $1 AND id <= $2", {vInt(beforeMs), vInt(maxId)}, nullptr,
                 error);
  std::vector<const char *> tables = {"run_days", "step_days", "fault_days"};
  if (db->schema >= LINE_SUMMARY_VERSION) {
    tables.insert(tables.end(), {"line_days", "line_step_days", "line_fault_days"});
  }
  for (const char *table : tables) {
    ok = ok && exec(db, std::string("DELETE FROM ") + table + " WHERE day < $1", {vInt(dayOf(beforeMs))}, nullptr,
                    error);
  }
  ok = ok && unitsForgetBefore(db, beforeMs, error);
  if (!ok || !commit(db, error)) {
    rollback(db);
    *deleted = 0;
    return false;
  }
  db->partitions.clear();
  return true;
}

bool dbCountRuns(Database *db, int64_t *count, std::string *error) {
  return countRuns(db, RunFilter(), count, error);
}

bool dbCounts(Database *db, const std::string &station, DbCounts *counts, std::string *error) {
  *counts = DbCounts();
  auto failures = [](std::vector<DbFailures> *out) {
    return [out](const DbRow &r) { out->push_back({r.values[0], "", toInt(r, 1)}); };
  };
  return exec(
             db,
             "SELECT model, verdict, SUM(runs), SUM(units) FROM run_days WHERE station = $1"
             " GROUP BY model, verdict ORDER BY model, verdict",
             {vText(station)},
             [&](const DbRow &r) {
               counts->runs.push_back({(int)toInt(r, 0), r.values[1], toInt(r, 2), toInt(r, 3)});
             },
             error) &&
         exec(db, "SELECT step, SUM(failures) FROM step_days WHERE station = $1 GROUP BY step ORDER BY step",
              {vText(station)}, failures(&counts->steps), error) &&
         exec(db, "SELECT kind, SUM(failures) FROM fault_days WHERE station = $1 GROUP BY kind ORDER BY kind",
              {vText(station)}, failures(&counts->faults), error);
}


DbArg dbInt(int64_t i) {
  DbArg a;
  a.type = DbArg::INT;
  a.i = i;
  return a;
}

DbArg dbText(std::string s) {
  DbArg a;
  a.type = DbArg::TEXT;
  a.s = std::move(s);
  return a;
}

bool dbExec(Database *db, const std::string &sql, const std::vector<DbArg> &args, const DbRowFn &row,
            std::string *error) {
  std::vector<DbValue> params;
  for (const DbArg &a : args) {
    params.push_back(a.type == DbArg::INT ? vInt(a.i) : a.type == DbArg::TEXT ? vText(a.s) : vNull());
  }
  RowFn each;
  if (row) {
    each = [&row](const DbRow &r) { row(r.values, r.isNull); };
  }
  return exec(db, sql, params, each, error);
}

std::string dbRunsKeyIs(const Database *db, const std::string &column, int param) {
  return column + " = $" + std::to_string(param) + runsKeyHash(db, column, param);
}

bool dbLineSummary(const Database *db) { return db->schema >= LINE_SUMMARY_VERSION; }

void dbSetStoreHook(Database *db, DbStoreHook hook) {
  db->storeHooks.clear();
  dbAddStoreHook(db, std::move(hook));
}

void dbAddStoreHook(Database *db, DbStoreHook hook) {
  if (hook) {
    db->storeHooks.push_back(std::move(hook));
  }
}

bool dbWrite(Database *db, const std::function<bool(std::string *error)> &body, std::string *error) {
  if (!execPlain(db, writeBegin(db), error)) {
    return false;
  }
  if (body(error) && commit(db, error)) {
    return true;
  }
  rollback(db);
  return false;
}

void dbSetRetestLimit(Database *db, int64_t limit) { db->retestLimit = limit; }

}  // namespace station
