// The station's SQLite database and journal: a run stored once with its
// source range, a second store of it a duplicate, a batch's steps and
// faults row for row, the listing's filters and order, WAL mode and the
// schema version with its migrations, and the journal's append, identity
// and replay.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "database.h"
#include "journal.h"
#include "recordJson.h"

using namespace station;

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/station-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { (void)!system(("rm -rf " + path).c_str()); }
};

RunRecord sampleRun(const std::string &source, uint64_t start, int64_t startedMs, Verdict verdict, int model) {
  RunRecord run;
  run.station = "st-1";
  run.source = source;
  run.sourceStart = start;
  run.sourceEnd = start + 100;
  run.startedMs = startedMs;
  run.endedMs = startedMs + 4000;
  run.modelNumber = model;
  run.modelName = model == 12 ? "Quenmark-8MP" : "Quenmark-8MP-WLAN";
  run.verdict = verdict;
  run.raw = std::string("\x1b" "c\x00\xff", 4);
  RunStep boot;
  boot.name = "Boot";
  boot.result = STEP_OK;
  boot.lines.push_back({LINE_GREEN, "Boot OK", startedMs});
  boot.startedMs = boot.endedMs = startedMs;
  run.steps.push_back(boot);
  run.diagnosis.push_back({FAULT_SHORT, {{"PB2", "ENET1-INT", 193}, {"PC1", "ENET2-TXD0", 167}}, "tied"});
  return run;
}

std::vector<RunRecord> listAll(Database *db, const RunQuery &q = RunQuery()) {
  std::vector<RunRecord> runs;
  std::string error;
  EXPECT_TRUE(dbListRuns(db, q, [&](RunRecord &&r) { runs.push_back(std::move(r)); }, &error)) << error;
  return runs;
}

TEST(Store, ARunIsStoredOnceWithItsSourceRange) {
  TempDir dir;
  std::string error;
  Database *db = dbOpen("sqlite:" + dir.path + "/s.db", &error);
  ASSERT_NE(db, nullptr) << error;

  RunRecord run = sampleRun("journal:abc", 0, 1000, VERDICT_FAILED, 12);
  EXPECT_EQ(dbStoreRun(db, &run, &error), DB_STORED) << error;
  EXPECT_GT(run.id, 0);
  RunRecord again = sampleRun("journal:abc", 0, 1000, VERDICT_FAILED, 12);
  EXPECT_EQ(dbStoreRun(db, &again, &error), DB_DUPLICATE);
  RunRecord next = sampleRun("journal:abc", 100, 2000, VERDICT_OK, 13);
  EXPECT_EQ(dbStoreRun(db, &next, &error), DB_STORED);
  RunRecord other = sampleRun("journal:def", 0, 500, VERDICT_OK, 13);
  EXPECT_EQ(dbStoreRun(db, &other, &error), DB_STORED);

  uint64_t end = 0;
  ASSERT_TRUE(dbSourceEnd(db, "journal:abc", &end, &error));
  EXPECT_EQ(end, 200u);
  ASSERT_TRUE(dbSourceEnd(db, "journal:none", &end, &error));
  EXPECT_EQ(end, 0u);

  std::vector<RunRecord> runs = listAll(db);
  ASSERT_EQ(runs.size(), 3u);
  // Oldest first.
  EXPECT_EQ(runs[0].source, "journal:def");
  EXPECT_EQ(runs[1].id, run.id);
  EXPECT_EQ(recordToJson(runs[1]), recordToJson(run));
  dbClose(db);
}

// The rows of run_steps or run_faults, one text a row, by run and position.
std::vector<std::string> detailRows(Database *db, const std::string &sql) {
  std::vector<std::string> rows;
  std::string error;
  EXPECT_TRUE(dbSelect(db, sql, {},
                       [&](const std::vector<std::string> &values, const std::vector<bool> &) {
                         std::string row;
                         for (const std::string &v : values) {
                           row += v + "|";
                         }
                         rows.push_back(row);
                       },
                       &error))
      << error;
  return rows;
}

// A batch's steps and faults go in statements of many rows: a batch with
// more rows than one statement takes, and not a whole number of them, keeps
// every row of every stored run, and none of a duplicate's.
TEST(Store, ABatchKeepsEveryStepAndFaultOfItsStoredRuns) {
  TempDir dir;
  std::string error;
  Database *db = dbOpen("sqlite:" + dir.path + "/s.db", &error);
  ASSERT_NE(db, nullptr) << error;
  RunRecord first = sampleRun("journal:b", 0, 1000, VERDICT_FAILED, 12);
  ASSERT_EQ(dbStoreRun(db, &first, &error), DB_STORED) << error;

  std::vector<RunRecord> batch;
  for (int k = 0; k < 40; k++) {
    // Run 0 has the start of the run stored above: a duplicate.
    RunRecord run = sampleRun("journal:b", (uint64_t)k * 100, 2000 + k, VERDICT_FAILED, 12);
    run.steps.clear();
    for (int p = 0; p < k % 9 + 1; p++) {
      run.steps.push_back({"step " + std::to_string(p), p % 2 == 0 ? STEP_OK : STEP_FAILED, {}, 10 * p, 10 * p + 5});
    }
    run.diagnosis.clear();
    for (int p = 0; p < k % 5; p++) {
      run.diagnosis.push_back({FAULT_STUCK_LOW, {{"PA" + std::to_string(p), "D", 1}, {"PB" + std::to_string(k), "E", 2}},
                               "cause " + std::to_string(k)});
    }
    batch.push_back(std::move(run));
  }
  std::vector<DbStore> results(batch.size());
  ASSERT_EQ(dbStoreRuns(db, batch.data(), batch.size(), results.data(), &error), DB_STORED) << error;
  EXPECT_EQ(results[0], DB_DUPLICATE);

  std::vector<std::string> steps = {std::to_string(first.id) + "|0|Boot|ok|1000|1000|"};
  std::vector<std::string> faults = {std::to_string(first.id) + "|0|short|PB2,PC1|tied|"};
  for (size_t k = 1; k < batch.size(); k++) {
    ASSERT_EQ(results[k], DB_STORED);
    const RunRecord &run = batch[k];
    for (size_t p = 0; p < run.steps.size(); p++) {
      const RunStep &s = run.steps[p];
      steps.push_back(std::to_string(run.id) + "|" + std::to_string(p) + "|" + s.name + "|" + stepResultName(s.result) +
                      "|" + std::to_string(s.startedMs) + "|" + std::to_string(s.endedMs) + "|");
    }
    for (size_t p = 0; p < run.diagnosis.size(); p++) {
      const Fault &f = run.diagnosis[p];
      faults.push_back(std::to_string(run.id) + "|" + std::to_string(p) + "|" + faultKindName(f.kind) + "|" +
                       f.rows[0].testerPin + "," + f.rows[1].testerPin + "|" + f.cause + "|");
    }
  }
  // More rows than one statement takes, and not a whole number of them.
  ASSERT_GT(steps.size(), 128u);
  ASSERT_GT(faults.size(), 64u);
  EXPECT_EQ(detailRows(db, "SELECT run_id, position, name, result, started_ms, ended_ms FROM run_steps"
                           " ORDER BY run_id, position"),
            steps);
  EXPECT_EQ(detailRows(db, "SELECT run_id, position, kind, tester_pins, cause FROM run_faults"
                           " ORDER BY run_id, position"),
            faults);
  dbClose(db);
}

TEST(Store, ListingFilters) {
  TempDir dir;
  std::string error;
  Database *db = dbOpen("sqlite:" + dir.path + "/s.db", &error);
  ASSERT_NE(db, nullptr) << error;
  for (int k = 0; k < 10; k++) {
    RunRecord run = sampleRun("file:x", (uint64_t)k * 100, 1000 * k, k % 3 == 0 ? VERDICT_FAILED : VERDICT_OK,
                              k % 2 == 0 ? 12 : 13);
    if (k == 4) {
      run.hasSerialNumber = true;
      run.serialNumber = "SN4";
    }
    ASSERT_EQ(dbStoreRun(db, &run, &error), DB_STORED) << error;
  }
  struct Case {
    const char *name;
    RunQuery query;
    std::vector<int64_t> startedSeconds;
  };
  auto q = [](auto fill) {
    RunQuery query;
    fill(&query);
    return query;
  };
  const Case cases[] = {
      {"since", q([](RunQuery *x) { x->sinceMs = 7000; }), {7, 8, 9}},
      {"until", q([](RunQuery *x) { x->untilMs = 2000; }), {0, 1}},
      {"model", q([](RunQuery *x) { x->model = 13; }), {1, 3, 5, 7, 9}},
      {"verdict", q([](RunQuery *x) { x->verdict = "failed"; }), {0, 3, 6, 9}},
      {"serial", q([](RunQuery *x) { x->serialNumber = "SN4"; }), {4}},
      {"station", q([](RunQuery *x) { x->station = "st-2"; }), {}},
      {"page", q([](RunQuery *x) { x->limit = 3; x->offset = 2; x->newestFirst = true; }), {7, 6, 5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> got;
    for (const RunRecord &r : listAll(db, c.query)) {
      got.push_back(r.startedMs / 1000);
    }
    EXPECT_EQ(got, c.startedSeconds);
  }
  int64_t count = 0;
  ASSERT_TRUE(dbCountRuns(db, &count, &error));
  EXPECT_EQ(count, 10);
  dbClose(db);
}

std::string pragma(const std::string &path, const char *sql) {
  sqlite3 *db = nullptr;
  sqlite3_open(path.c_str(), &db);
  std::string out;
  sqlite3_exec(
      db, sql,
      [](void *ctx, int, char **values, char **) {
        *(std::string *)ctx = values[0] != nullptr ? values[0] : "";
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

TEST(Store, WalModeAndSchemaVersion) {
  TempDir dir;
  std::string path = dir.path + "/s.db", error;
  Database *db = dbOpen("sqlite:" + path, &error);
  ASSERT_NE(db, nullptr) << error;
  EXPECT_EQ(dbSchemaVersion(db, &error), DB_SCHEMA_VERSION);
  dbClose(db);
  EXPECT_EQ(pragma(path, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma(path, "SELECT version FROM station_schema"), std::to_string(DB_SCHEMA_VERSION));
  // Opening again applies nothing twice.
  db = dbOpen("sqlite:" + path, &error);
  ASSERT_NE(db, nullptr) << error;
  dbClose(db);
}

// A database at an older version is migrated up, keeping what it holds; a
// newer one is refused.
TEST(Store, Migrations) {
  TempDir dir;
  std::string path = dir.path + "/s.db", error;
  Database *db = dbOpen("sqlite:" + path, &error, 0);
  ASSERT_NE(db, nullptr) << error;
  EXPECT_EQ(dbSchemaVersion(db, &error), 0);
  dbClose(db);
  db = dbOpen("sqlite:" + path, &error);
  ASSERT_NE(db, nullptr) << error;
  EXPECT_EQ(dbSchemaVersion(db, &error), DB_SCHEMA_VERSION);
  RunRecord run = sampleRun("file:x", 0, 1000, VERDICT_OK, 12);
  EXPECT_EQ(dbStoreRun(db, &run, &error), DB_STORED) << error;
  dbClose(db);

  pragma(path, ("UPDATE station_schema SET version = " + std::to_string(DB_SCHEMA_VERSION + 1)).c_str());
  EXPECT_EQ(dbOpen("sqlite:" + path, &error), nullptr);
  EXPECT_NE(error.find("newer than this station's"), std::string::npos) << error;
}

TEST(Store, BadUrlsAreRefused) {
  std::string error;
  EXPECT_EQ(dbOpen("mysql://x", &error), nullptr);
  EXPECT_NE(error.find("not a database URL"), std::string::npos);
  EXPECT_EQ(dbOpen("sqlite:/nonexistent-dir/x/s.db", &error), nullptr);
}

void collect(void *ctx, const uint8_t *data, size_t len) { ((std::string *)ctx)->append((const char *)data, len); }

TEST(Journal, AppendsKeepsItsIdAndReplays) {
  TempDir dir;
  std::string error;
  Journal j;
  ASSERT_TRUE(journalOpen(&j, dir.path + "/j", &error)) << error;
  std::string id = j.id;
  EXPECT_EQ(id.size(), 32u);
  ASSERT_TRUE(journalAppend(&j, (const uint8_t *)"abcdef", 6, &error));
  ASSERT_TRUE(journalSync(&j, &error));
  journalClose(&j);

  ASSERT_TRUE(journalOpen(&j, dir.path + "/j", &error)) << error;
  EXPECT_EQ(j.id, id);
  EXPECT_EQ(j.size, 6u);
  EXPECT_EQ(journalSource(&j), "journal:" + id);
  ASSERT_TRUE(journalAppend(&j, (const uint8_t *)"gh", 2, &error));
  std::string replayed;
  ASSERT_TRUE(journalReplay(&j, 4, collect, &replayed, &error));
  EXPECT_EQ(replayed, "efgh");
  journalClose(&j);
}

}  // namespace
