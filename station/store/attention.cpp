/*
 * Decides whether a station needs attention and keeps that answer current on a thread of its own.
 * Stored runs reach the fixture counts through a store hook, while changes to the golden set and
 * services of a fixture go through dbWrite together with their audit entry. attentionRead turns
 * those tables and the runs into entries, golden ones first. The watch repeats that read, swaps
 * the result in under its mutex and reports differences. It must be started before it is notified
 * or queried, and stopping it frees it.
 */
#include "attention.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "clocks.h"
#include "recordJson.h"
#include "stationRecord.h"

namespace station {

const char ATTENTION_GOLDEN_FAILED[] = "golden-failed";
const char ATTENTION_GOLDEN_DUE[] = "golden-due";
const char ATTENTION_FIXTURE[] = "fixture";

namespace {

// A NULL column arrives as empty text and reads as 0 here, so callers that must tell NULL from 0
// check isNull first.
int64_t intOf(const std::string &text) { return strtoll(text.c_str(), nullptr, 10); }

// The store hook of fixtureAttach: the runs just written (not those that
// were there) are cycles of the fixture.
bool countCycles(Database *db, const std::string &fixture, int64_t limit, const RunRecord *runs,
                 const DbStore *results, size_t count, std::string *error) {
  // Only runs written by this batch count, so importing the same file again adds no wear. The
  // latest end is taken because the batch need not be in time order.
  int64_t cycles = 0, lastMs = 0;
  for (size_t k = 0; k < count; k++) {
    if (results[k] == DB_STORED) {
      cycles++;
      lastMs = std::max(lastMs, runs[k].endedMs);
    }
  }
  // A batch of duplicates alone must leave the row untouched, since the upsert would overwrite
  // last_ms with 0. False is kept for errors, because it makes the store roll the runs back.
  if (cycles == 0) {
    return true;
  }
  // One upsert adds to the count, so no separate read can go stale between stations sharing a
  // fixture. reached_ms is set once, by the batch that crosses the limit: with limit 1000 and 990
  // stored, a batch of 15 gives 1005 and records that batch's last end. Later batches find it
  // non-NULL and keep it. A limit of 0 never sets it.
  return dbExec(
      db,
      "INSERT INTO fixtures (fixture_id, cycles, last_ms, reached_ms) VALUES ($1, CAST($2 AS BIGINT),"
      " CAST($3 AS BIGINT), CASE WHEN CAST($4 AS BIGINT) > 0 AND CAST($2 AS BIGINT) >= CAST($4 AS BIGINT)"
      " THEN CAST($3 AS BIGINT) END)"
      " ON CONFLICT (fixture_id) DO UPDATE SET cycles = fixtures.cycles + excluded.cycles,"
      " last_ms = excluded.last_ms, reached_ms = CASE WHEN fixtures.reached_ms IS NULL AND"
      " CAST($4 AS BIGINT) > 0 AND fixtures.cycles + excluded.cycles >= CAST($4 AS BIGINT)"
      " THEN excluded.last_ms ELSE fixtures.reached_ms END",
      {dbText(fixture), dbInt(cycles), dbInt(lastMs), dbInt(limit)}, nullptr, error);
}

// Reads the columns by position, in the order of FIXTURE_COLUMNS. A NULL time becomes -1, as 0
// would be a real time in 1970.
FixtureState fixtureOf(const std::vector<std::string> &v, const std::vector<bool> &isNull) {
  FixtureState f;
  f.id = v[0];
  f.cycles = intOf(v[1]);
  f.lastMs = isNull[2] ? -1 : intOf(v[2]);
  f.reachedMs = isNull[3] ? -1 : intOf(v[3]);
  f.servicedMs = isNull[4] ? -1 : intOf(v[4]);
  return f;
}

// Ends before any WHERE or ORDER BY so that each caller can append its own. A changed column order
// must be followed in fixtureOf.
const char FIXTURE_COLUMNS[] = "SELECT fixture_id, cycles, last_ms, reached_ms, serviced_ms FROM fixtures";

}  // namespace

bool goldenName(const std::string &text, size_t max) {
  if (text.empty() || text.size() > max) {
    return false;
  }
  // The bytes are taken as unsigned so that those of UTF-8 characters, 0x80 and up, pass. As
  // signed chars they would be negative and fall below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      return false;
    }
  }
  return true;
}

bool goldenList(Database *db, std::vector<GoldenUnit> *units, std::string *error) {
  units->clear();
  return dbExec(
      db, "SELECT serial_number, added_ms FROM golden_units ORDER BY serial_number", {},
      [&](const std::vector<std::string> &v, const std::vector<bool> &) {
        units->push_back({v[0], intOf(v[1])});
      },
      error);
}

bool goldenSet(Database *db, const std::string &serial, bool golden, AuditEntry audit, bool *changed,
               std::string *error) {
  *changed = false;
  if (!goldenName(serial, GOLDEN_SERIAL_MAX)) {
    *error = "a serial number is 1 to " + std::to_string(GOLDEN_SERIAL_MAX) + " printable bytes";
    return false;
  }
  // The check of the set, the change and its audit entry share one transaction. Returning false
  // from the body rolls all of it back.
  return dbWrite(
      db,
      [&](std::string *e) {
        int64_t count = 0;
        bool there = false;
        // Over an empty table SUM is NULL, which intOf reads as 0, so the serial number counts as
        // absent.
        if (!dbExec(
                db, "SELECT COUNT(*), SUM(CASE WHEN serial_number = $1 THEN 1 ELSE 0 END) FROM golden_units",
                {dbText(serial)},
                [&](const std::vector<std::string> &v, const std::vector<bool> &) {
                  count = intOf(v[0]);
                  there = intOf(v[1]) > 0;
                },
                e)) {
          return false;
        }
        // Nothing to change: the empty transaction commits, *changed stays false and no audit
        // entry is written. Being tested before the cap, adding a unit that is already there
        // succeeds even when the set is full.
        if (there == golden) {
          return true;
        }
        if (golden && (size_t)count >= GOLDEN_MAX) {
          *e = "the golden set holds " + std::to_string(GOLDEN_MAX) + " units already";
          return false;
        }
        // added_ms matters beyond display: goldenRuns ignores runs of this unit that started
        // before it.
        bool ok = golden ? dbExec(db, "INSERT INTO golden_units (serial_number, added_ms) VALUES ($1, $2)",
                                  {dbText(serial), dbInt(audit.atMs != 0 ? audit.atMs : wallMs())}, nullptr, e)
                         : dbExec(db, "DELETE FROM golden_units WHERE serial_number = $1", {dbText(serial)},
                                  nullptr, e);
        audit.change = AUDIT_GOLDEN;
        audit.subject = serial;
        audit.oldValue = there ? "true" : "false";
        audit.newValue = golden ? "true" : "false";
        *changed = ok && auditAppend(db, audit, e);
        return *changed;
      },
      error);
}

// The hook outlives this call, so it holds copies of the fixture and the limit. Hooks accumulate
// on the connection: attaching the same fixture twice would count each run twice.
void fixtureAttach(Database *db, const std::string &fixture, int64_t limit) {
  dbAddStoreHook(db, [fixture, limit](Database *d, const RunRecord *runs, const DbStore *results, size_t count,
                                      std::string *error) {
    return countCycles(d, fixture, limit, runs, results, count, error);
  });
}

bool fixtureList(Database *db, std::vector<FixtureState> *fixtures, std::string *error) {
  fixtures->clear();
  return dbExec(
      db, std::string(FIXTURE_COLUMNS) + " ORDER BY fixture_id", {},
      [&](const std::vector<std::string> &v, const std::vector<bool> &isNull) {
        fixtures->push_back(fixtureOf(v, isNull));
      },
      error);
}

bool fixtureServiced(Database *db, const std::string &fixture, AuditEntry audit, FixtureState *before, bool *found,
                     std::string *error) {
  *found = false;
  return dbWrite(
      db,
      [&](std::string *e) {
        if (!dbExec(
                db, std::string(FIXTURE_COLUMNS) + " WHERE fixture_id = $1", {dbText(fixture)},
                [&](const std::vector<std::string> &v, const std::vector<bool> &isNull) {
                  *before = fixtureOf(v, isNull);
                  *found = true;
                },
                e)) {
          return false;
        }
        // An unknown fixture is no error: the transaction commits with nothing written and *found
        // tells the caller.
        if (!*found) {
          return true;
        }
        // The time is fixed once so that serviced_ms and the audit entry carry the same value.
        int64_t now = audit.atMs != 0 ? audit.atMs : wallMs();
        audit.atMs = now;
        audit.change = AUDIT_FIXTURE_SERVICED;
        audit.subject = fixture;
        audit.oldValue = "{\"cycles\":" + std::to_string(before->cycles) + "}";
        audit.newValue = "{\"cycles\":0}";
        // Clearing reached_ms along with the count lets countCycles mark the next crossing of the
        // limit. last_ms stays, as servicing does not undo the last run.
        return dbExec(db,
                      "UPDATE fixtures SET cycles = 0, reached_ms = NULL, serviced_ms = $1 WHERE fixture_id = $2",
                      {dbInt(now), dbText(fixture)}, nullptr, e) &&
               auditAppend(db, audit, e);
      },
      error);
}

// --- what is in force -------------------------------------------------------

namespace {

// The station's last golden run that passed or failed, and its last golden
// pass, over every golden unit (each from the time it was added).
struct GoldenRuns {
  // While this is false the last* fields describe no run. lastPassMs stands apart, with -1 for no
  // pass.
  bool any = false;
  std::string lastVerdict, lastSerial;
  int64_t lastId = 0, lastStartedMs = 0, lastEndedMs = 0;
  int64_t lastPassMs = -1;
};

bool goldenRuns(Database *db, const std::string &station, GoldenRuns *g, std::string *error) {
  std::vector<GoldenUnit> units;
  if (!goldenList(db, &units, error)) {
    return false;
  }
  const std::string ok = verdictName(VERDICT_OK), failed = verdictName(VERDICT_FAILED);
  for (const GoldenUnit &u : units) {
    // The order matters: the failed verdict comes last so that it can be dropped for the second
    // query, which uses $1 to $4 only.
    std::vector<DbArg> args = {dbText(u.serialNumber), dbText(station), dbInt(u.addedMs), dbText(ok),
                               dbText(failed)};
    bool read = dbExec(
        db,
        "SELECT verdict, id, started_ms, ended_ms FROM runs WHERE serial_number = $1 AND station = $2 AND"
        " started_ms >= $3 AND verdict IN ($4, $5) ORDER BY started_ms DESC, id DESC LIMIT 1",
        args,
        [&](const std::vector<std::string> &v, const std::vector<bool> &) {
          int64_t started = intOf(v[2]), id = intOf(v[1]);
          // Keeps the newest run over all units, the higher id deciding between equal starts: runs
          // 7 and 9 both started at 1000 leave run 9. The assignment below rebuilds the whole
          // struct, so it passes lastPassMs through to keep the passes already found.
          if (g->any && (started < g->lastStartedMs || (started == g->lastStartedMs && id < g->lastId))) {
            return;
          }
          *g = GoldenRuns{true, v[0], u.serialNumber, id, started, intOf(v[3]), g->lastPassMs};
        },
        error);
    // PostgreSQL refuses a statement given more parameters than it names.
    args.pop_back();
    read = read && dbExec(
                       db,
                       "SELECT MAX(ended_ms) FROM runs WHERE serial_number = $1 AND station = $2 AND"
                       " started_ms >= $3 AND verdict = $4",
                       args,
                       [&](const std::vector<std::string> &v, const std::vector<bool> &isNull) {
                         // MAX without matching rows still returns one row, holding NULL. The
                         // latest pass is sought separately because the newest run may be a
                         // failure.
                         if (!isNull[0]) {
                           g->lastPassMs = std::max(g->lastPassMs, intOf(v[0]));
                         }
                       },
                       error);
    if (!read) {
      return false;
    }
  }
  return true;
}

// A period as an operator reads it: hours, or minutes or seconds when shorter.
std::string hoursText(int64_t ms) {
  char text[32];
  // %g drops trailing zeros: 5400000 gives "1.5 h", 90000 gives "1.5 min" and 500 gives "0.5 s".
  if (ms >= 3600000) {
    snprintf(text, sizeof text, "%g h", (double)ms / 3600000.0);
  } else if (ms >= 60000) {
    snprintf(text, sizeof text, "%g min", (double)ms / 60000.0);
  } else {
    snprintf(text, sizeof text, "%g s", (double)ms / 1000.0);
  }
  return text;
}

bool goldenEntries(Database *db, const AttentionRules &rules, int64_t nowMs, std::vector<AttentionEntry> *entries,
                   int64_t *dueMs, std::string *error) {
  GoldenRuns g;
  if (!goldenRuns(db, rules.station, &g, error)) {
    return false;
  }
  // Applies even when no period is set. A newer pass of any golden unit ends it, since only the
  // newest run over the whole set is looked at.
  if (g.any && g.lastVerdict != verdictName(VERDICT_OK)) {
    entries->push_back({ATTENTION_GOLDEN_FAILED,
                        "golden unit " + g.lastSerial + " failed (run " + std::to_string(g.lastId) +
                            "): check the station before it tests more units",
                        g.lastEndedMs});
  }
  if (rules.goldenEveryMs <= 0) {
    return true;
  }
  // Without a golden pass yet, the period runs from the station's first run
  // (a station that has recorded nothing needs none yet).
  int64_t from = g.lastPassMs;
  // The query runs only when there is no pass yet, and its failure alone leads into this branch. A
  // station without runs gets NULL, so from stays -1 and nothing falls due.
  if (from < 0 &&
      !dbExec(
          db, "SELECT MIN(started_ms) FROM runs WHERE " + dbRunsKeyIs(db, "station", 1), {dbText(rules.station)},
          [&](const std::vector<std::string> &v, const std::vector<bool> &isNull) {
            from = isNull[0] ? -1 : intOf(v[0]);
          },
          error)) {
    return false;
  }
  if (from < 0) {
    return true;
  }
  // With a pass at 08:00 and a period of 8 h, a read at 15:59 returns 16:00 in *dueMs and no
  // entry. A read at 16:00 or later adds the entry, dated 16:00 rather than the time of the read.
  int64_t due = from + rules.goldenEveryMs;
  if (nowMs < due) {
    *dueMs = due;
    return true;
  }
  std::string last = g.lastPassMs < 0 ? "none yet" : "the last at " + isoTimeMs(g.lastPassMs);
  entries->push_back(
      {ATTENTION_GOLDEN_DUE,
       "no golden pass for " + hoursText(rules.goldenEveryMs) + " (" + last + "): test a golden unit", due});
  return true;
}

bool fixtureEntries(Database *db, const AttentionRules &rules, std::vector<AttentionEntry> *entries,
                    std::string *error) {
  if (rules.fixture.empty() || rules.fixtureLimit <= 0) {
    return true;
  }
  return dbExec(
      db, std::string(FIXTURE_COLUMNS) + " WHERE fixture_id = $1", {dbText(rules.fixture)},
      [&](const std::vector<std::string> &v, const std::vector<bool> &isNull) {
        FixtureState f = fixtureOf(v, isNull);
        // The count is compared with this station's own limit, which may differ from the one that
        // was in force when the runs were stored. reached_ms can then be unset, and the last
        // counted run's end stands in for it.
        if (f.cycles >= rules.fixtureLimit) {
          entries->push_back({ATTENTION_FIXTURE,
                              "fixture " + f.id + ": " + std::to_string(f.cycles) + " cycles, service it",
                              f.reachedMs >= 0 ? f.reachedMs : f.lastMs});
        }
      },
      error);
}

}  // namespace

bool attentionRead(Database *db, const AttentionRules &rules, int64_t nowMs, std::vector<AttentionEntry> *entries,
                   int64_t *dueMs, std::string *error) {
  entries->clear();
  *dueMs = -1;
  return goldenEntries(db, rules, nowMs, entries, dueMs, error) && fixtureEntries(db, rules, entries, error);
}

// --- the watch ----------------------------------------------------------------

struct AttentionWatch {
  // The url, rules, report and pollMs are set before the thread starts and only read afterwards,
  // so they need no lock. The mutex guards notified, stopping and entries.
  std::string url;
  AttentionRules rules;
  AttentionReport report;
  int64_t pollMs = 10000;
  std::mutex mutex;
  std::condition_variable wake;
  bool notified = false, stopping = false;
  std::vector<AttentionEntry> entries;
  std::thread thread;
};

namespace {

// Retry of a database that cannot be opened or read.
const int64_t WATCH_RETRY_MS = 2000;

// Leaves sinceMs out, so an entry whose start alone moved is not announced as new.
bool contains(const std::vector<AttentionEntry> &list, const AttentionEntry &e) {
  for (const AttentionEntry &x : list) {
    if (x.kind == e.kind && x.message == e.message) {
      return true;
    }
  }
  return false;
}

// Says what began and what ended; true when anything did.
bool sayChanges(const std::vector<AttentionEntry> &before, const std::vector<AttentionEntry> &now) {
  // Entries are matched by their message, and a fixture's message holds its count. Going from 1000
  // to 1001 cycles therefore prints one entry as over and another as begun.
  bool changed = before.size() != now.size();
  for (const AttentionEntry &e : now) {
    if (!contains(before, e)) {
      fprintf(stderr, "station: attention: %s\n", e.message.c_str());
      changed = true;
    }
  }
  for (const AttentionEntry &e : before) {
    if (!contains(now, e)) {
      fprintf(stderr, "station: attention over: %s\n", e.message.c_str());
      changed = true;
    }
  }
  // The full comparison also catches a changed sinceMs, which prints nothing but must still reach
  // the report.
  return changed || !(before == now);
}

void watchLoop(AttentionWatch *w) {
  Database *db = nullptr;
  std::string error;
  for (;;) {
    int64_t waitMs = w->pollMs;
    // Opened on this thread, so a slow or absent server does not hold up attentionStart. A failed
    // open is tried again on the next pass, and an open connection is kept when a read fails.
    if (db == nullptr) {
      db = dbOpen(w->url, &error);
    }
    std::vector<AttentionEntry> now;
    int64_t dueMs = -1, wallNow = wallMs();
    // After a failure the stored entries stay as they were, so an unreachable database does not
    // look like the end of an attention.
    if (db == nullptr || !attentionRead(db, w->rules, wallNow, &now, &dueMs, &error)) {
      waitMs = WATCH_RETRY_MS;
    } else {
      std::vector<AttentionEntry> before;
      {
        // The lock covers the swap only. The report runs without it and may therefore call
        // attentionNow, which takes the same mutex.
        std::lock_guard<std::mutex> lock(w->mutex);
        before = w->entries;
        w->entries = now;
      }
      if (sayChanges(before, now) && w->report) {
        w->report(now);
      }
      if (dueMs >= 0) {
        // Wakes when the next entry falls due if that comes before the poll: with 10000 ms to the
        // poll and 3200 ms to the due time it waits 3200 ms.
        waitMs = std::min(waitMs, std::max<int64_t>(1, dueMs - wallNow));
      }
    }
    std::unique_lock<std::mutex> lock(w->mutex);
    // The flag is tested before sleeping, so a notification that came during the read is not lost
    // but causes another read at once. Several of them merge into one.
    w->wake.wait_for(lock, std::chrono::milliseconds(waitMs), [w] { return w->notified || w->stopping; });
    w->notified = false;
    if (w->stopping) {
      break;
    }
  }
  dbClose(db);
}

}  // namespace

AttentionWatch *attentionStart(const std::string &dbUrl, const AttentionRules &rules, AttentionReport report,
                               int64_t pollMs) {
  AttentionWatch *w = new AttentionWatch();
  w->url = dbUrl;
  w->rules = rules;
  w->report = std::move(report);
  w->pollMs = pollMs > 0 ? pollMs : 10000;
  // Started last, because watchLoop reads the fields set above without a lock.
  w->thread = std::thread(watchLoop, w);
  return w;
}

void attentionNotify(AttentionWatch *w) {
  if (w == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> lock(w->mutex);
  w->notified = true;
  w->wake.notify_one();
}

std::vector<AttentionEntry> attentionNow(AttentionWatch *w) {
  if (w == nullptr) {
    return {};
  }
  // The caller gets a copy, as the thread may replace the list as soon as the lock is released.
  std::lock_guard<std::mutex> lock(w->mutex);
  return w->entries;
}

// Waits for a read or report in progress before freeing the watch. It must not be called from the
// report, which runs on the thread being joined, and no other thread may use the pointer
// afterwards.
void attentionStop(AttentionWatch *w) {
  if (w == nullptr) {
    return;
  }
  {
    // Released before the join, since the thread needs this mutex to leave its wait and see
    // stopping.
    std::lock_guard<std::mutex> lock(w->mutex);
    w->stopping = true;
    w->wake.notify_one();
  }
  w->thread.join();
  delete w;
}

}  // namespace station
