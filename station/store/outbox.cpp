/*
 * Keeps the queue of runs to upload in the database, with no state of its own in memory. Once
 * outboxAttach has registered queueStored, newly stored runs get a row with rejected = 0, and
 * outboxNext hands out a station's lowest run id among those. The caller then reports what became
 * of the run: delivered or forgotten deletes the row, a failed attempt leaves it at the head, and
 * a rejection sets rejected = 1, which lets the next run through. outboxStatus reads the same rows
 * back for display.
 */
#include "outbox.h"
#include "clocks.h"

#include <time.h>

namespace station {

namespace {

// Rows of one INSERT when a batch of runs is queued.
const size_t QUEUE_ROWS = 64;

// `args` is flat, three values to a row in the order of the columns; six values give "($1, $2,
// $3), ($4, $5, $6)". With none there is nothing to insert, and VALUES without a row is not valid
// SQL.
bool queueRows(Database *db, const std::vector<DbArg> &args, std::string *error) {
  if (args.empty()) {
    return true;
  }
  std::string sql = "INSERT INTO outbox (run_id, station, queued_ms) VALUES ";
  for (size_t k = 0; k < args.size(); k += 3) {
    sql += (k == 0 ? "($" : ", ($") + std::to_string(k + 1) + ", $" + std::to_string(k + 2) + ", $" +
           std::to_string(k + 3) + ")";
  }
  // A run already queued keeps its row, with its attempts and its first queued_ms.
  return dbExec(db, sql + " ON CONFLICT (run_id) DO NOTHING", args, nullptr, error);
}

// The store hook: the runs just written (not those that were there) are queued.
bool queueStored(Database *db, const RunRecord *runs, const DbStore *results, size_t count, std::string *error) {
  int64_t now = wallMs();
  std::vector<DbArg> args;
  for (size_t k = 0; k < count; k++) {
    // A run that was there before may have been delivered and have left the queue; a new row would
    // send it again.
    if (results[k] != DB_STORED) {
      continue;
    }
    args.push_back(dbInt(runs[k].id));
    args.push_back(dbText(runs[k].station));
    args.push_back(dbInt(now));
    // 150 new runs go out as 64, 64 and 22 rows, the last by the call after the loop.
    if (args.size() == 3 * QUEUE_ROWS) {
      if (!queueRows(db, args, error)) {
        return false;
      }
      args.clear();
    }
  }
  return queueRows(db, args, error);
}

int64_t intOf(const std::string &text) { return strtoll(text.c_str(), nullptr, 10); }

// The length of the UTF-8 sequence at `at` when it is well formed, else 0.
size_t utf8Length(const std::string &s, size_t at) {
  unsigned char c = (unsigned char)s[at];
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  // C0 and C1 could only start overlong forms, and lead bytes above F4 would pass U+10FFFF. A lone
  // continuation byte has n = 0.
  if (n == 0 || at + n > s.size() || (n == 2 && c < 0xC2) || (n == 4 && c > 0xF4)) {
    return 0;
  }
  for (size_t k = 1; k < n; k++) {
    if (((unsigned char)s[at + k] & 0xC0) != 0x80) {
      return 0;
    }
  }
  // For a one-byte character at the string's end this reads the terminating NUL, which operator[]
  // permits; `d` matters only for three and four bytes.
  unsigned char d = (unsigned char)s[at + 1];
  // The second byte decides what the lead byte leaves open: E0 9F is still below U+0800, ED A0
  // begins the surrogates at U+D800, and F4 90 would be U+110000.
  bool overlong = (n == 3 && c == 0xE0 && d < 0xA0) || (n == 4 && c == 0xF0 && d < 0x90);
  bool surrogate = n == 3 && c == 0xED && d >= 0xA0;
  bool beyond = n == 4 && c == 0xF4 && d >= 0x90;
  return overlong || surrogate || beyond ? 0 : n;
}

}  // namespace

void outboxAttach(Database *db) { dbAddStoreHook(db, queueStored); }

std::string outboxText(const std::string &bytes) {
  std::string out;
  for (size_t at = 0; at < bytes.size();) {
    // NUL is tested apart, as utf8Length takes it for a good single byte. For the bytes 61 E2 82
    // 62, E2 lacks its third byte and 82 cannot start a sequence, so the result is "a", two U+FFFD
    // and "b".
    size_t n = bytes[at] == '\0' ? 0 : utf8Length(bytes, at);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      at++;
      continue;
    }
    out.append(bytes, at, n);
    at += n;
  }
  return out;
}

bool outboxNext(Database *db, const std::string &station, int64_t *runId, bool *found, std::string *error) {
  *found = false;
  return dbExec(
      db, "SELECT run_id FROM outbox WHERE station = $1 AND rejected = 0 ORDER BY run_id LIMIT 1",
      {dbText(station)},
      [&](const std::vector<std::string> &v, const std::vector<bool> &) {
        *runId = intOf(v[0]);
        *found = true;
      },
      error);
}

// Opens its own transaction, so `db` must not be in one already. On a failure the run is still
// queued and outboxNext gives it out again.
bool outboxDelivered(Database *db, const std::string &station, int64_t runId, int64_t nowMs, std::string *error) {
  // Takes the rollback's own error, so that *error keeps the first cause.
  std::string ignored;
  if (!dbExec(db, "BEGIN", {}, nullptr, error)) {
    return false;
  }
  if (dbExec(db, "DELETE FROM outbox WHERE run_id = $1", {dbInt(runId)}, nullptr, error) &&
      dbExec(db,
             "INSERT INTO upload_success (station, last_ms) VALUES ($1, $2)"
             " ON CONFLICT (station) DO UPDATE SET last_ms = excluded.last_ms",
             {dbText(station), dbInt(nowMs)}, nullptr, error) &&
      dbExec(db, "COMMIT", {}, nullptr, error)) {
    return true;
  }
  dbExec(db, "ROLLBACK", {}, nullptr, &ignored);
  return false;
}

// Leaves rejected at 0, so the run stays at the head and those behind it wait.
bool outboxAttempt(Database *db, int64_t runId, const std::string &why, std::string *error) {
  return dbExec(db, "UPDATE outbox SET attempts = attempts + 1, last_error = $1 WHERE run_id = $2",
                {dbText(outboxText(why)), dbInt(runId)}, nullptr, error);
}

bool outboxReject(Database *db, int64_t runId, int httpStatus, const std::string &answer, int64_t nowMs,
                  std::string *error) {
  // The cut at OUTBOX_ANSWER_MAX can split a character; outboxText runs after it and replaces the
  // leftover bytes, so the kept text may be a little longer than the limit.
  return dbExec(
      db,
      "UPDATE outbox SET rejected = 1, attempts = attempts + 1, http_status = $1, answer = $2,"
      " rejected_ms = $3, last_error = NULL WHERE run_id = $4",
      {dbInt(httpStatus), dbText(outboxText(answer.substr(0, OUTBOX_ANSWER_MAX))), dbInt(nowMs), dbInt(runId)},
      nullptr, error);
}

// Unlike outboxDelivered this leaves upload_success alone, since nothing was delivered.
bool outboxForget(Database *db, int64_t runId, std::string *error) {
  return dbExec(db, "DELETE FROM outbox WHERE run_id = $1", {dbInt(runId)}, nullptr, error);
}

bool outboxStatus(Database *db, const std::string &station, size_t rejectedMax, OutboxStatus *status,
                  std::string *error) {
  *status = OutboxStatus();
  // Both forms use $1, so the same `args` fit every query and " AND ..." can follow; with "" the
  // condition holds for each row.
  std::string where = station.empty() ? " WHERE $1 = ''" : " WHERE station = $1";
  std::vector<DbArg> args = {dbText(station)};
  // GROUP BY gives no row for a value without runs; the zero from the reset above then stands.
  auto counts = [&](const std::vector<std::string> &v, const std::vector<bool> &) {
    (v[0] == "0" ? status->pending : status->rejected) = intOf(v[1]);
  };
  auto head = [&](const std::vector<std::string> &v, const std::vector<bool> &) {
    status->headRunId = intOf(v[0]);
    status->headQueuedMs = intOf(v[1]);
    status->headAttempts = intOf(v[2]);
    status->headError = v[3];
  };
  auto last = [&](const std::vector<std::string> &v, const std::vector<bool> &isNull) {
    // MAX over no rows still returns one row, holding NULL, which becomes -1.
    status->lastSuccessMs = isNull[0] ? -1 : intOf(v[0]);
  };
  auto rejected = [&](const std::vector<std::string> &v, const std::vector<bool> &) {
    status->rejectedRuns.push_back({intOf(v[0]), v[1], (int)intOf(v[2]), v[3], intOf(v[4])});
  };
  // Four separate statements: a change from another connection in between can make the counts and
  // the head disagree. The first failure ends the chain and leaves *status partly filled.
  return dbExec(db, "SELECT rejected, COUNT(*) FROM outbox" + where + " GROUP BY rejected", args, counts, error) &&
         dbExec(db,
                "SELECT run_id, queued_ms, attempts, last_error FROM outbox" + where +
                    " AND rejected = 0 ORDER BY run_id LIMIT 1",
                args, head, error) &&
         dbExec(db, "SELECT MAX(last_ms) FROM upload_success" + where, args, last, error) &&
         dbExec(db,
                "SELECT run_id, station, http_status, answer, rejected_ms FROM outbox" + where +
                    " AND rejected = 1 ORDER BY run_id DESC LIMIT " + std::to_string(rejectedMax),
                args, rejected, error);
}

}  // namespace station
