// The line's state in the database: golden runs raising and clearing a
// station's attention, the golden-every period from the last golden pass
// (and the watch thread that follows it), a fixture's cycles counted with
// the runs up to its limit and reset when serviced, and the audit of each
// change, newest first. LineFixture runs on SQLite, or on the database
// STATION_TEST_DB names (test_station_cli.py's store_postgres case).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "attention.h"
#include "audit.h"
#include "clocks.h"
#include "database.h"
#include "recordJson.h"
#include "storeTest.h"
#include "tempDir.h"

using namespace station;

namespace {

const int64_t T0 = 1797552000000;  // 2026-12-18T00:00:00Z
const int64_t HOUR = 3600000;

struct LineFixture : StoreTestDatabase {
  uint64_t nextStart = 0;

  RunRecord runOf(const std::string &station, const char *serial, Verdict verdict, int64_t startedMs) {
    RunRecord run;
    run.station = station;
    run.source = "journal:line";
    run.sourceStart = nextStart;
    run.sourceEnd = nextStart + 100;
    nextStart += 100;
    run.startedMs = startedMs;
    run.endedMs = startedMs + 500;
    run.verdict = verdict;
    run.hasSerialNumber = serial != nullptr;
    run.serialNumber = serial != nullptr ? serial : "";
    run.raw =
        "\x1b"
        "c";
    return run;
  }

  int64_t store(Database *on, const std::string &station, const char *serial, Verdict verdict, int64_t startedMs) {
    RunRecord run = runOf(station, serial, verdict, startedMs);
    EXPECT_EQ(dbStoreRun(on, &run, &error), DB_STORED) << error;
    return run.id;
  }

  std::vector<AttentionEntry> read(const AttentionRules &rules, int64_t nowMs, int64_t *dueMs = nullptr) {
    std::vector<AttentionEntry> entries;
    int64_t due = 0;
    EXPECT_TRUE(attentionRead(db, rules, nowMs, &entries, &due, &error)) << error;
    if (dueMs != nullptr) {
      *dueMs = due;
    }
    return entries;
  }

  std::vector<std::string> kinds(const std::string &station) {
    std::vector<std::string> out;
    for (const AttentionEntry &e : read({station, 0, "", 0}, T0 + 100 * HOUR)) {
      out.push_back(e.kind);
    }
    return out;
  }

  AuditEntry who(const std::string &name, int64_t atMs) {
    AuditEntry a;
    a.station = "st-1";
    a.address = "192.0.2.7";
    a.operatorName = name;
    a.atMs = atMs;
    return a;
  }

  std::vector<AuditEntry> audit(int64_t beforeId = 0, int limit = 100) {
    std::vector<AuditEntry> entries;
    EXPECT_TRUE(auditPage(db, beforeId, limit, &entries, &error)) << error;
    return entries;
  }
};

const std::vector<std::string> NONE = {};
const std::vector<std::string> FAILED = {ATTENTION_GOLDEN_FAILED};

// Each step changes the golden set or stores a run, then the attention of
// both stations is read.
TEST_F(LineFixture, GoldenRunsRaiseAndClearAttention) {
  enum Action { ADD, REMOVE, RUN };
  struct Step {
    Action action;
    const char *station;
    const char *serial;
    Verdict verdict;
    int64_t atMs;
    std::vector<std::string> st1, st2;
  };
  const Step steps[] = {
      // A failure before the unit was golden is no golden run.
      {RUN, "st-1", "G1", VERDICT_FAILED, T0, NONE, NONE},
      {ADD, nullptr, "G1", VERDICT_OK, T0 + 1000, NONE, NONE},
      {RUN, "st-1", "G1", VERDICT_OK, T0 + 2000, NONE, NONE},
      // Another station's golden failure is that station's.
      {RUN, "st-2", "G1", VERDICT_FAILED, T0 + 3000, NONE, FAILED},
      {RUN, "st-1", "G1", VERDICT_FAILED, T0 + 4000, FAILED, FAILED},
      // An incomplete run neither raises nor clears; nor does a unit that is not golden.
      {RUN, "st-1", "G1", VERDICT_INCOMPLETE, T0 + 5000, FAILED, FAILED},
      {RUN, "st-1", "U7", VERDICT_OK, T0 + 5100, FAILED, FAILED},
      {ADD, nullptr, "G2", VERDICT_OK, T0 + 5500, FAILED, FAILED},
      // A pass of any golden unit clears it.
      {RUN, "st-1", "G2", VERDICT_OK, T0 + 6000, NONE, FAILED},
      // Without G2 in the set, G1's failure is the last golden run again.
      {REMOVE, nullptr, "G2", VERDICT_OK, T0 + 7000, FAILED, FAILED},
      {RUN, "st-2", "G1", VERDICT_OK, T0 + 8000, FAILED, NONE},
  };
  int audited = 0;
  for (const Step &s : steps) {
    SCOPED_TRACE(std::string(s.serial) + " at +" + std::to_string(s.atMs - T0));
    if (s.action == RUN) {
      store(db, s.station, s.serial, s.verdict, s.atMs);
    } else {
      bool changed = false;
      ASSERT_TRUE(goldenSet(db, s.serial, s.action == ADD, who("ana", s.atMs), &changed, &error)) << error;
      EXPECT_TRUE(changed);
      audited++;
    }
    EXPECT_EQ(kinds("st-1"), s.st1);
    EXPECT_EQ(kinds("st-2"), s.st2);
  }
  std::vector<AttentionEntry> failed = read({"st-1", 0, "", 0}, T0 + 9000);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].message.find("golden unit G1 failed"), std::string::npos) << failed[0].message;
  EXPECT_EQ(failed[0].sinceMs, T0 + 4000 + 500);

  // The set as it is now; a change to what it is already is no change (and
  // no audit); every change is audited with its old and new value.
  std::vector<GoldenUnit> units;
  ASSERT_TRUE(goldenList(db, &units, &error)) << error;
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].serialNumber, "G1");
  EXPECT_EQ(units[0].addedMs, T0 + 1000);
  bool changed = true;
  ASSERT_TRUE(goldenSet(db, "G1", true, who("ana", 0), &changed, &error)) << error;
  EXPECT_FALSE(changed);
  std::vector<AuditEntry> rows = audit();
  ASSERT_EQ((int)rows.size(), audited);
  EXPECT_EQ(rows[0].change, AUDIT_GOLDEN);
  EXPECT_EQ(rows[0].subject, "G2");
  EXPECT_EQ(rows[0].oldValue, "true");
  EXPECT_EQ(rows[0].newValue, "false");
  EXPECT_EQ(rows[0].atMs, T0 + 7000);
  EXPECT_EQ(rows.back().subject, "G1");
  EXPECT_EQ(rows.back().oldValue, "false");
  EXPECT_EQ(rows.back().operatorName, "ana");
  EXPECT_EQ(rows.back().address, "192.0.2.7");

  // A serial number the set cannot take.
  for (const std::string &bad : {std::string(), std::string("a\nb"), std::string(GOLDEN_SERIAL_MAX + 1, 'x')}) {
    EXPECT_FALSE(goldenSet(db, bad, true, who("ana", 0), &changed, &error));
  }
}

// The period runs from the station's last golden pass, or from its first run
// when it has none; the entry is due exactly at its end.
TEST_F(LineFixture, NoGoldenPassForThePeriod) {
  AttentionRules rules{"st-1", 2 * HOUR, "", 0};
  int64_t due = 0;
  EXPECT_TRUE(read(rules, T0, &due).empty());
  EXPECT_EQ(due, -1);  // nothing recorded, nothing due
  bool changed = false;
  ASSERT_TRUE(goldenSet(db, "G1", true, who("ana", T0 - HOUR), &changed, &error)) << error;
  store(db, "st-1", "U1", VERDICT_OK, T0);
  store(db, "st-2", "G1", VERDICT_OK, T0 + HOUR);  // another station's pass is not this one's
  struct Case {
    int64_t nowMs;
    bool due;
    int64_t dueMs;  // of the entry, or when it falls due
  };
  const Case before[] = {{T0 + 1, false, T0 + 2 * HOUR},
                         {T0 + 2 * HOUR - 1, false, T0 + 2 * HOUR},
                         {T0 + 2 * HOUR, true, T0 + 2 * HOUR},
                         {T0 + 50 * HOUR, true, T0 + 2 * HOUR}};
  for (const Case &c : before) {
    std::vector<AttentionEntry> entries = read(rules, c.nowMs, &due);
    ASSERT_EQ(entries.size(), c.due ? 1u : 0u) << c.nowMs - T0;
    if (c.due) {
      EXPECT_EQ(entries[0].kind, ATTENTION_GOLDEN_DUE);
      EXPECT_EQ(entries[0].sinceMs, c.dueMs);
      EXPECT_NE(entries[0].message.find("no golden pass for 2 h (none yet)"), std::string::npos)
          << entries[0].message;
    } else {
      EXPECT_EQ(due, c.dueMs);
    }
  }
  // A golden pass starts the period again (a failure does not).
  store(db, "st-1", "G1", VERDICT_OK, T0 + 3 * HOUR);
  store(db, "st-1", "G1", VERDICT_FAILED, T0 + 4 * HOUR);
  int64_t pass = T0 + 3 * HOUR + 500;
  std::vector<AttentionEntry> entries = read(rules, pass + HOUR, &due);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, ATTENTION_GOLDEN_FAILED);
  EXPECT_EQ(due, pass + 2 * HOUR);
  entries = read(rules, pass + 2 * HOUR, &due);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].kind, ATTENTION_GOLDEN_DUE);
  EXPECT_NE(entries[1].message.find("the last at 2026-12-18T03:00:00.500Z"), std::string::npos)
      << entries[1].message;
}

// The watch follows the period on its own thread (a period of 300 ms) and
// a notified golden pass clears it; each change is reported once.
TEST_F(LineFixture, TheWatchFollowsThePeriod) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<AttentionEntry>> reports;
  bool goldenAdded = false;
  ASSERT_TRUE(goldenSet(db, "G1", true, who("ana", wallMs() - 1000), &goldenAdded, &error)) << error;
  store(db, "st-1", "U1", VERDICT_OK, wallMs());
  AttentionWatch *watch = attentionStart(url, {"st-1", 300, "", 0}, [&](const std::vector<AttentionEntry> &e) {
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back(e);
    changed.notify_all();
  });
  auto waitReports = [&](size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return reports.size() >= n; });
  };
  ASSERT_TRUE(waitReports(1));
  EXPECT_EQ(reports[0].size(), 1u);
  EXPECT_EQ(reports[0][0].kind, ATTENTION_GOLDEN_DUE);
  EXPECT_EQ(attentionNow(watch).size(), 1u);
  store(db, "st-1", "G1", VERDICT_OK, wallMs());
  attentionNotify(watch);
  ASSERT_TRUE(waitReports(2));
  EXPECT_TRUE(reports[1].empty());
  // ... until the period is over again.
  ASSERT_TRUE(waitReports(3));
  EXPECT_EQ(reports[2].size(), 1u);
  attentionStop(watch);
}

// Every run stored on a fixture counts a cycle, on any connection (each
// station its own), duplicates not; at the limit an entry, which servicing
// ends, audited.
TEST_F(LineFixture, AFixtureReachesItsLimitAndIsServiced) {
  Database *other = dbOpen(url, &error);
  ASSERT_NE(other, nullptr) << error;
  fixtureAttach(db, "F1", 4);
  fixtureAttach(other, "F1", 4);
  AttentionRules rules{"st-1", 0, "F1", 4};
  struct Step {
    Database *on;
    size_t runs;
    int64_t cycles;
    bool attention;
  };
  const Step steps[] = {{db, 1, 1, false}, {other, 2, 3, false}, {db, 2, 5, true}, {other, 1, 6, true}};
  int64_t startedMs = T0, reachedMs = -1;
  std::vector<RunRecord> last;
  for (const Step &s : steps) {
    std::vector<RunRecord> runs;
    for (size_t k = 0; k < s.runs; k++) {
      runs.push_back(runOf("st-1", nullptr, k % 2 == 0 ? VERDICT_FAILED : VERDICT_OK, startedMs += 1000));
    }
    std::vector<DbStore> results(runs.size());
    ASSERT_EQ(dbStoreRuns(s.on, runs.data(), runs.size(), results.data(), &error), DB_STORED) << error;
    if (reachedMs < 0 && s.cycles >= 4) {
      reachedMs = runs.back().endedMs;
    }
    last = runs;
    std::vector<FixtureState> fixtures;
    ASSERT_TRUE(fixtureList(db, &fixtures, &error)) << error;
    ASSERT_EQ(fixtures.size(), 1u);
    EXPECT_EQ(fixtures[0].cycles, s.cycles);
    std::vector<AttentionEntry> entries = read(rules, T0);
    ASSERT_EQ(entries.size(), s.attention ? 1u : 0u) << s.cycles;
    if (s.attention) {
      EXPECT_EQ(entries[0].message, "fixture F1: " + std::to_string(s.cycles) + " cycles, service it");
      EXPECT_EQ(entries[0].sinceMs, reachedMs);
    }
  }
  // The same runs again are duplicates: no cycle.
  std::vector<DbStore> results(last.size());
  ASSERT_EQ(dbStoreRuns(db, last.data(), last.size(), results.data(), &error), DB_STORED) << error;
  std::vector<FixtureState> fixtures;
  ASSERT_TRUE(fixtureList(db, &fixtures, &error)) << error;
  EXPECT_EQ(fixtures[0].cycles, 6);

  FixtureState before;
  bool found = false;
  ASSERT_TRUE(fixtureServiced(db, "F1", who("bo", T0 + HOUR), &before, &found, &error)) << error;
  ASSERT_TRUE(found);
  EXPECT_EQ(before.cycles, 6);
  EXPECT_TRUE(read(rules, T0).empty());
  ASSERT_TRUE(fixtureList(db, &fixtures, &error)) << error;
  EXPECT_EQ(fixtures[0].cycles, 0);
  EXPECT_EQ(fixtures[0].servicedMs, T0 + HOUR);
  EXPECT_EQ(fixtures[0].reachedMs, -1);
  ASSERT_TRUE(fixtureServiced(db, "F9", who("bo", 0), &before, &found, &error)) << error;
  EXPECT_FALSE(found);
  std::vector<AuditEntry> rows = audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].change, AUDIT_FIXTURE_SERVICED);
  EXPECT_EQ(rows[0].subject, "F1");
  EXPECT_EQ(rows[0].operatorName, "bo");
  EXPECT_EQ(rows[0].oldValue, "{\"cycles\":6}");
  EXPECT_EQ(rows[0].newValue, "{\"cycles\":0}");
  // Counting goes on from 0.
  store(other, "st-1", nullptr, VERDICT_OK, startedMs + 1000);
  ASSERT_TRUE(fixtureList(db, &fixtures, &error)) << error;
  EXPECT_EQ(fixtures[0].cycles, 1);
  dbClose(other);
}

// A run made on a fixture says so in its record, read back from the
// database (one by one and in a batch, which PostgreSQL copies) and from
// its JSON; a run without one has no such field.
TEST_F(LineFixture, ARunKeepsItsFixture) {
  std::vector<RunRecord> runs = {runOf("st-1", "U1", VERDICT_OK, T0), runOf("st-1", "U2", VERDICT_FAILED, T0 + 10),
                                 runOf("st-1", "U3", VERDICT_OK, T0 + 20)};
  runs[0].fixture = "F1";
  runs[2].fixture = "F-2 \"b\"";
  ASSERT_EQ(dbStoreRun(db, &runs[0], &error), DB_STORED) << error;
  std::vector<DbStore> results(2);
  ASSERT_EQ(dbStoreRuns(db, &runs[1], 2, results.data(), &error), DB_STORED) << error;
  for (const RunRecord &stored : runs) {
    RunRecord got;
    bool found = false;
    ASSERT_TRUE(dbGetRun(db, stored.id, &got, &found, &error)) << error;
    ASSERT_TRUE(found);
    EXPECT_EQ(got.fixture, stored.fixture);
    std::string json = recordToJson(got);
    EXPECT_EQ(json.find("\"fixture\"") != std::string::npos, !stored.fixture.empty()) << json;
    RunRecord parsed;
    ASSERT_TRUE(recordFromJson(json, &parsed)) << json;
    EXPECT_EQ(parsed.fixture, stored.fixture);
  }
  RunRecord bad;
  std::string empty = recordToJson(runs[1]);
  empty.insert(empty.size() - 1, ",\"fixture\":\"\"");
  EXPECT_FALSE(recordFromJson(empty, &bad)) << empty;
}

// The audit pages newest first by id; what it keeps is bounded and clean.
TEST_F(LineFixture, TheAuditPagesNewestFirst) {
  for (int k = 1; k <= 5; k++) {
    AuditEntry e = who("op" + std::to_string(k), T0 + k);
    e.change = AUDIT_WORK_ORDER;
    e.newValue = "{\"model\":" + std::to_string(k) + "}";
    ASSERT_TRUE(auditRecord(db, e, &error)) << error;
  }
  std::vector<AuditEntry> first = audit(0, 2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].operatorName, "op5");
  EXPECT_EQ(first[1].operatorName, "op4");
  std::vector<AuditEntry> second = audit(first[1].id, 2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].operatorName, "op3");
  EXPECT_EQ(audit(second[1].id, 2).size(), 1u);

  AuditEntry odd = who(std::string("a\x01\x1b[31mb") + std::string(200, 'n'), T0 + 9);
  odd.change = AUDIT_WORK_ORDER;
  odd.address = std::string("\xff\xfe") + "::1";
  ASSERT_TRUE(auditRecord(db, odd, &error)) << error;
  AuditEntry got = audit(0, 1)[0];
  EXPECT_EQ(got.operatorName.substr(0, 8), "a  [31mb");
  EXPECT_EQ(got.operatorName.size(), AUDIT_NAME_MAX);
  EXPECT_EQ(got.address, "\xEF\xBF\xBD\xEF\xBF\xBD::1");
}

// A database of the previous schema version (with runs) is migrated up and
// takes the line's state.
TEST(LineSchema, ThePreviousVersionIsMigrated) {
  TempDir dir;
  std::string url = "sqlite:" + dir.path + "/s.db", error;
  Database *db = dbOpen(url, &error, 5);  // the schema before the line's state
  ASSERT_NE(db, nullptr) << error;
  std::vector<GoldenUnit> units;
  EXPECT_FALSE(goldenList(db, &units, &error));
  RunRecord run;
  run.station = "st-1";
  run.source = "journal:old";
  run.startedMs = T0;
  run.endedMs = T0 + 10;
  run.verdict = VERDICT_FAILED;
  run.hasSerialNumber = true;
  run.serialNumber = "G1";
  run.raw = "x";
  ASSERT_EQ(dbStoreRun(db, &run, &error), DB_STORED) << error;
  dbClose(db);
  db = dbOpen(url, &error);
  ASSERT_NE(db, nullptr) << error;
  EXPECT_EQ(dbSchemaVersion(db, &error), DB_SCHEMA_VERSION);
  AuditEntry who;
  who.atMs = T0 - 1;
  bool changed = false;
  ASSERT_TRUE(goldenSet(db, "G1", true, who, &changed, &error)) << error;
  std::vector<AttentionEntry> entries;
  int64_t due = 0;
  ASSERT_TRUE(attentionRead(db, {"st-1", 0, "", 0}, T0, &entries, &due, &error)) << error;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, ATTENTION_GOLDEN_FAILED);
  dbClose(db);
}

}  // namespace
