#include "database.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "recordJson.h"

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

DbValue vInt(int64_t i) { DbValue v; v.type = DbValue::INT; v.i = i; return v; }
DbValue vText(std::string_view s) { DbValue v; v.type = DbValue::TEXT; v.s = s; return v; }
DbValue vBlob(std::string_view s) { DbValue v; v.type = DbValue::BLOB; v.s = s; return v; }
DbValue vNull() { return DbValue(); }

// A result row: each column as text, or absent for NULL.
struct DbRow {
  std::vector<std::string> values;
  std::vector<bool> isNull;
};

using RowFn = std::function<void(const DbRow &)>;

// The schema, one migration per version, in both dialects: {ID} and {BLOB}
// are replaced per database.
const char *const MIGRATIONS[] = {
    // 1: runs with their filter columns; steps and faults for the statistics.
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
    // The history is read newest first, by station or by serial number;
    // model and verdict have too few values to be worth an index.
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
    " PRIMARY KEY (run_id, position));",
};

const char RUN_COLUMNS[] =
    "id, station, source, source_start, source_end, started_ms, ended_ms, model_number, model_name,"
    " expected_model, serial_number, verdict, unexplained_bytes, steps, diagnosis";

}  // namespace

const int DB_SCHEMA_VERSION = (int)(sizeof(MIGRATIONS) / sizeof(MIGRATIONS[0]));

struct Database {
  DbKind kind = DB_SQLITE;
  std::string url;
  sqlite3 *lite = nullptr;
  PGconn *pg = nullptr;
  // SQLite statements prepared once, by their text.
  std::unordered_map<std::string, sqlite3_stmt *> prepared;
  // The texts of the multi-row INSERTs, made once per table and row count.
  std::unordered_map<std::string, std::string> rowsInserts;
};

namespace {

std::string dialect(const Database *db, std::string sql) {
  const char *id = db->kind == DB_SQLITE ? "INTEGER PRIMARY KEY AUTOINCREMENT" : "BIGSERIAL PRIMARY KEY";
  const char *blob = db->kind == DB_SQLITE ? "BLOB" : "BYTEA";
  for (auto [from, to] : {std::pair<const char *, const char *>{"{ID}", id}, {"{BLOB}", blob}}) {
    size_t at;
    while ((at = sql.find(from)) != std::string::npos) {
      sql.replace(at, strlen(from), to);
    }
  }
  return sql;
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
      case DbValue::NUL: sqlite3_bind_null(stmt, idx); break;
      case DbValue::INT: sqlite3_bind_int64(stmt, idx, v.i); break;
      case DbValue::TEXT: sqlite3_bind_text(stmt, idx, v.s.data(), (int)v.s.size(), SQLITE_STATIC); break;
      case DbValue::BLOB: sqlite3_bind_blob(stmt, idx, v.s.data(), (int)v.s.size(), SQLITE_STATIC); break;
    }
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    DbRow r;
    int n = sqlite3_column_count(stmt);
    for (int c = 0; c < n; c++) {
      bool null = sqlite3_column_type(stmt, c) == SQLITE_NULL;
      const unsigned char *text = sqlite3_column_text(stmt, c);
      r.isNull.push_back(null);
      r.values.push_back(null || text == nullptr ? std::string()
                                                 : std::string((const char *)text, sqlite3_column_bytes(stmt, c)));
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

// A lost connection is tried again once, so a server that came back is used.
bool pgConnected(Database *db, std::string *error) {
  if (PQstatus(db->pg) == CONNECTION_OK) {
    return true;
  }
  PQreset(db->pg);
  if (PQstatus(db->pg) == CONNECTION_OK) {
    return true;
  }
  *error = pgError(db);
  return false;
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
  PGresult *res = PQexecParams(db->pg, sql.c_str(), (int)params.size(), nullptr, values.data(), lengths.data(),
                               formats.data(), 0);
  ExecStatusType status = PQresultStatus(res);
  bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (!ok) {
    *error = pgError(db);
  } else if (status == PGRES_TUPLES_OK && row) {
    int n = PQnfields(res);
    for (int t = 0; t < PQntuples(res); t++) {
      DbRow r;
      for (int c = 0; c < n; c++) {
        bool null = PQgetisnull(res, t, c);
        r.isNull.push_back(null);
        r.values.push_back(null ? std::string() : std::string(PQgetvalue(res, t, c), PQgetlength(res, t, c)));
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
  PGresult *res = PQexec(db->pg, sql.c_str());
  bool ok = PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK;
  if (!ok) {
    *error = pgError(db);
  }
  PQclear(res);
  return ok;
}

void rollback(Database *db) {
  std::string ignored;
  execPlain(db, "ROLLBACK", &ignored);
}

int readVersion(Database *db, std::string *error) {
  int version = -1;
  if (!exec(db, "SELECT version FROM station_schema", {}, [&](const DbRow &r) { version = atoi(r.values[0].c_str()); },
            error)) {
    return -1;
  }
  return version < 0 ? 0 : version;
}

// Applies the migrations after the database's version, in one transaction;
// PostgreSQL serialises stations that start together with a lock.
bool migrate(Database *db, int maxVersion, std::string *error) {
  const char *begin = db->kind == DB_SQLITE ? "BEGIN IMMEDIATE" : "BEGIN";
  if (!execPlain(db, begin, error)) {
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
  for (int v = version; ok && v < target; v++) {
    ok = execPlain(db, dialect(db, MIGRATIONS[v]), error);
  }
  if (ok && target > version) {
    ok = execPlain(db, "DELETE FROM station_schema", error) &&
         exec(db, "INSERT INTO station_schema (version) VALUES ($1)", {vInt(target)}, nullptr, error);
  }
  if (!ok) {
    rollback(db);
    return false;
  }
  return execPlain(db, "COMMIT", error);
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
  if (!exec(db, "PRAGMA journal_mode=WAL", {}, [&](const DbRow &r) { mode = r.values[0]; }, error)) {
    return false;
  }
  if (mode != "wal") {
    *error = "cannot switch to WAL mode (" + mode + ")";
    return false;
  }
  // 16 MiB of page cache a connection: an append works on the B-trees'
  // right edges and its transaction's pages (about 1.2 MB for a batch of
  // 250 runs); 32 MiB made an import no faster, only its memory larger.
  // A checkpoint copies the WAL back into the database and syncs both: at
  // 10000 pages (about 40 MB of WAL) rather than SQLite's 1000, a long
  // import syncs a seventh as often (each sync waits for the disk). Commits
  // are kept as before; the WAL only gets longer between checkpoints.
  return execPlain(db,
                   "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA cache_size=-16384;"
                   " PRAGMA wal_autocheckpoint=10000",
                   error);
}

bool openPostgres(Database *db, const std::string &url, std::string *error) {
  db->kind = DB_POSTGRES;
  db->pg = PQconnectdb(url.c_str());
  if (PQstatus(db->pg) != CONNECTION_OK) {
    *error = pgError(db);
    return false;
  }
  return execPlain(db, "SET client_min_messages = warning", error);
}

bool startsWith(const std::string &s, const char *prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

int64_t toInt(const DbRow &r, size_t c) { return r.isNull[c] ? -1 : strtoll(r.values[c].c_str(), nullptr, 10); }

bool rowToRun(const DbRow &r, RunRecord *run) {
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
  return verdictFromName(r.values[11], &run->verdict) && stepsFromJson(r.values[13], r.values[14], run);
}

std::string faultPins(const Fault &fault) {
  std::string pins;
  for (const FaultRow &row : fault.rows) {
    pins += (pins.empty() ? "" : ",") + row.testerPin;
  }
  return pins;
}

// Rows of a detail table go in statements of up to this many rows: one
// statement to step for many rows, each size prepared once. 64 rows of 6
// values stay far below either database's limit on parameters.
const size_t ROWS_PER_INSERT = 64;

// "INSERT INTO ... VALUES ($1, ..., $c), ..." for `rows` rows of `columns`.
const std::string &rowsInsert(Database *db, const char *head, size_t columns, size_t rows) {
  std::string &sql = db->rowsInserts[std::string(head) + "#" + std::to_string(rows)];
  if (!sql.empty()) {
    return sql;
  }
  sql = head;
  sql += " VALUES ";
  size_t n = 1;
  for (size_t r = 0; r < rows; r++) {
    sql += r == 0 ? "(" : ", (";
    for (size_t c = 0; c < columns; c++, n++) {
      sql += (c == 0 ? "$" : ", $") + std::to_string(n);
    }
    sql += ")";
  }
  return sql;
}

// Rows of one detail table on their way in: `add` a row at a time, and
// every ROWS_PER_INSERT rows go in one statement; `flush` sends the rest.
// The values are views: what they show must outlive the next flush.
struct RowInserter {
  const char *head;  // "INSERT INTO table (columns)"
  size_t columns;
  std::vector<DbValue> values;
};

bool flushRows(Database *db, RowInserter *ins, std::string *error) {
  size_t rows = ins->values.size() / ins->columns;
  bool ok = rows == 0 || exec(db, rowsInsert(db, ins->head, ins->columns, rows), ins->values, nullptr, error);
  ins->values.clear();
  return ok;
}

bool addRow(Database *db, RowInserter *ins, std::initializer_list<DbValue> row, std::string *error) {
  ins->values.insert(ins->values.end(), row);
  return ins->values.size() < ROWS_PER_INSERT * ins->columns || flushRows(db, ins, error);
}

// The steps and faults of the runs just stored (results[k] == DB_STORED),
// inside the caller's transaction.
bool storeDetails(Database *db, const RunRecord *runs, const DbStore *results, size_t count, std::string *error) {
  RowInserter steps{"INSERT INTO run_steps (run_id, position, name, result, started_ms, ended_ms)", 6, {}};
  for (size_t k = 0; k < count; k++) {
    for (size_t p = 0; results[k] == DB_STORED && p < runs[k].steps.size(); p++) {
      const RunStep &s = runs[k].steps[p];
      if (!addRow(db, &steps,
                  {vInt(runs[k].id), vInt((int64_t)p), vText(s.name), vText(stepResultName(s.result)),
                   vInt(s.startedMs), vInt(s.endedMs)},
                  error)) {
        return false;
      }
    }
  }
  if (!flushRows(db, &steps, error)) {
    return false;
  }
  // A fault's pins are joined here; they wait in `pins` (room for one
  // statement's rows, so it never moves them) until their row is sent.
  RowInserter faults{"INSERT INTO run_faults (run_id, position, kind, tester_pins, cause)", 5, {}};
  std::vector<std::string> pins;
  pins.reserve(ROWS_PER_INSERT);
  for (size_t k = 0; k < count; k++) {
    for (size_t p = 0; results[k] == DB_STORED && p < runs[k].diagnosis.size(); p++) {
      const Fault &f = runs[k].diagnosis[p];
      if (pins.size() == ROWS_PER_INSERT) {
        pins.clear();  // the rows that showed them went with the last flush
      }
      pins.push_back(faultPins(f));
      if (!addRow(db, &faults,
                  {vInt(runs[k].id), vInt((int64_t)p), vText(faultKindName(f.kind)), vText(pins.back()),
                   vText(f.cause)},
                  error)) {
        return false;
      }
    }
  }
  return flushRows(db, &faults, error);
}

}  // namespace

Database *dbOpen(const std::string &url, std::string *error, int maxVersion) {
  Database *db = new Database();
  db->url = url;
  bool ok;
  if (startsWith(url, "sqlite:")) {
    ok = openSqlite(db, url.substr(strlen("sqlite:")), error);
  } else if (startsWith(url, "postgresql://") || startsWith(url, "postgres://")) {
    ok = openPostgres(db, url, error);
  } else {
    *error = "not a database URL (sqlite:PATH or postgresql://...): " + url;
    ok = false;
  }
  if (ok) {
    ok = migrate(db, maxVersion, error);
  }
  if (!ok) {
    dbClose(db);
    return nullptr;
  }
  return db;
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
  delete db;
}

int dbSchemaVersion(Database *db, std::string *error) { return readVersion(db, error); }

namespace {

// One run's row inside the caller's transaction (its details follow for
// the whole batch): DB_DUPLICATE when its (source, start) is there
// already, and then nothing is written.
DbStore insertRun(Database *db, RunRecord *run, std::string *error) {
  int64_t id = -1;
  bool ok = exec(db,
                 "INSERT INTO runs (station, source, source_start, source_end, started_ms, ended_ms, model_number,"
                 " model_name, expected_model, serial_number, verdict, unexplained_bytes, steps, diagnosis, raw)"
                 " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)"
                 " ON CONFLICT (source, source_start) DO NOTHING RETURNING id",
                 {vText(run->station), vText(run->source), vInt((int64_t)run->sourceStart),
                  vInt((int64_t)run->sourceEnd), vInt(run->startedMs), vInt(run->endedMs),
                  run->modelNumber >= 0 ? vInt(run->modelNumber) : vNull(),
                  run->modelNumber >= 0 ? vText(run->modelName) : vNull(),
                  run->expectedModel >= 0 ? vInt(run->expectedModel) : vNull(),
                  run->hasSerialNumber ? vText(run->serialNumber) : vNull(), vText(verdictName(run->verdict)),
                  vInt((int64_t)run->unexplainedBytes), vText(stepsToJson(*run)), vText(diagnosisToJson(*run)),
                  vBlob(run->raw)},
                 [&](const DbRow &r) { id = toInt(r, 0); }, error);
  if (!ok) {
    return DB_FAILED;
  }
  if (id < 0) {
    return DB_DUPLICATE;
  }
  run->id = id;
  return DB_STORED;
}

}  // namespace

DbStore dbStoreRuns(Database *db, RunRecord *runs, size_t count, DbStore *results, std::string *error) {
  if (!execPlain(db, "BEGIN", error)) {
    return DB_FAILED;
  }
  for (size_t k = 0; k < count; k++) {
    results[k] = insertRun(db, &runs[k], error);
    if (results[k] == DB_FAILED) {
      rollback(db);
      for (size_t j = 0; j <= k; j++) {
        runs[j].id = 0;
      }
      return DB_FAILED;
    }
  }
  if (!storeDetails(db, runs, results, count, error) || !execPlain(db, "COMMIT", error)) {
    rollback(db);
    for (size_t j = 0; j < count; j++) {
      runs[j].id = 0;
    }
    return DB_FAILED;
  }
  return DB_STORED;
}

DbStore dbStoreRun(Database *db, RunRecord *run, std::string *error) {
  DbStore result = DB_FAILED;
  return dbStoreRuns(db, run, 1, &result, error) == DB_FAILED ? DB_FAILED : result;
}

bool dbSourceEnd(Database *db, const std::string &source, uint64_t *end, std::string *error) {
  *end = 0;
  return exec(db, "SELECT MAX(source_end) FROM runs WHERE source = $1", {vText(source)},
              [&](const DbRow &r) { *end = r.isNull[0] ? 0 : (uint64_t)toInt(r, 0); }, error);
}

bool dbListRuns(Database *db, const RunQuery &q, const std::function<void(RunRecord &&)> &each, std::string *error) {
  std::string sql = std::string("SELECT ") + RUN_COLUMNS + " FROM runs WHERE 1=1";
  std::vector<DbValue> params;
  auto where = [&](const char *clause, DbValue v) {
    params.push_back(std::move(v));
    sql += std::string(" AND ") + clause + " $" + std::to_string(params.size());
  };
  if (q.sinceMs != INT64_MIN) where("started_ms >=", vInt(q.sinceMs));
  if (q.untilMs != INT64_MAX) where("started_ms <", vInt(q.untilMs));
  if (q.model >= 0) where("model_number =", vInt(q.model));
  if (!q.verdict.empty()) where("verdict =", vText(q.verdict));
  if (!q.station.empty()) where("station =", vText(q.station));
  if (!q.serialNumber.empty()) where("serial_number =", vText(q.serialNumber));
  sql += q.newestFirst ? " ORDER BY started_ms DESC, id DESC" : " ORDER BY started_ms, id";
  if (q.limit >= 0) {
    params.push_back(vInt(q.limit));
    sql += " LIMIT $" + std::to_string(params.size());
    params.push_back(vInt(q.offset));
    sql += " OFFSET $" + std::to_string(params.size());
  }
  bool bad = false;
  bool ok = exec(db, sql, params,
                 [&](const DbRow &r) {
                   RunRecord run;
                   if (!rowToRun(r, &run)) {
                     bad = true;
                     return;
                   }
                   each(std::move(run));
                 },
                 error);
  if (ok && bad) {
    *error = "a stored record is malformed";
    return false;
  }
  return ok;
}

bool dbCountRuns(Database *db, int64_t *count, std::string *error) {
  *count = 0;
  return exec(db, "SELECT COUNT(*) FROM runs", {}, [&](const DbRow &r) { *count = toInt(r, 0); }, error);
}

bool dbSelect(Database *db, const std::string &sql, const std::vector<std::string> &params, const DbTextRow &row,
              std::string *error) {
  std::vector<DbValue> values;
  for (const std::string &p : params) {
    values.push_back(vText(p));
  }
  return exec(db, sql, values, [&](const DbRow &r) { row(r.values, r.isNull); }, error);
}

}  // namespace station
