// The station's SQLite database and journal: a run stored once with its
// source range, a second store of it a duplicate, every record read back as
// it was stored (JSON, JUnit and CSV) from its compressed bytes, the
// migration of a database of the first schema, the listing's filters, pages
// and totals, the statistics from the summary rows, WAL mode and the schema
// version, and the journal's append, identity and replay.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>

#include "archive.h"
#include "database.h"
#include "storeTest.h"
#include "dbRunStore.h"
#include "journal.h"
#include "recordJson.h"
#include "storeFixtures.h"
#include "tempDir.h"
#include "units.h"
#include "web/statsReference.h"
#include "webApi.h"

using namespace station;

namespace {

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
  run.raw = std::string(
      "\x1b"
      "c\x00\xff",
      4);
  RunStep boot;
  boot.name = "Boot";
  boot.result = STEP_OK;
  boot.lines.push_back({LINE_GREEN, "Boot OK", startedMs});
  boot.startedMs = boot.endedMs = startedMs;
  run.steps.push_back(boot);
  run.diagnosis.push_back({FAULT_SHORT, {{"PB2", "ENET1-INT", 193}, {"PC1", "ENET2-TXD0", 167}}, "tied"});
  return run;
}

std::vector<RunRecord> listAll(Database *db, const RunFilter &q = RunFilter()) {
  std::vector<RunRecord> runs;
  std::string error;
  EXPECT_TRUE(dbListRuns(
      db, q, [&](RunRecord &&r) { runs.push_back(std::move(r)); }, &error))
      << error;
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

// A batch keeps every record whole: the runs a reader did not make (their
// bytes give no record back) keep their steps and faults beside the bytes,
// and a duplicate in the batch is stored once.
TEST(Store, ABatchKeepsEveryRecordOfItsStoredRuns) {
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
      run.steps.push_back({"step " + std::to_string(p),
                           p % 2 == 0 ? STEP_OK : STEP_FAILED,
                           {{LINE_RED, "line " + std::to_string(k), 0}},
                           2000 + 10 * p,
                           2000 + 10 * p + 5});
    }
    run.diagnosis.clear();
    for (int p = 0; p < k % 5; p++) {
      run.diagnosis.push_back({FAULT_STUCK_LOW,
                               {{"PA" + std::to_string(p), "D", 1}, {"PB" + std::to_string(k), "E", 2}},
                               "cause " + std::to_string(k)});
    }
    run.modelName = k % 7 == 0 ? "renamed" : run.modelName;  // not the catalogue's name
    batch.push_back(std::move(run));
  }
  std::vector<DbStore> results(batch.size());
  ASSERT_EQ(dbStoreRuns(db, batch.data(), batch.size(), results.data(), &error), DB_STORED) << error;
  EXPECT_EQ(results[0], DB_DUPLICATE);
  for (size_t k = 1; k < batch.size(); k++) {
    ASSERT_EQ(results[k], DB_STORED);
    RunRecord back;
    bool found = false;
    ASSERT_TRUE(dbGetRun(db, batch[k].id, &back, &found, &error)) << error;
    ASSERT_TRUE(found);
    EXPECT_EQ(recordToJson(back), recordToJson(batch[k]));
    EXPECT_EQ(back.raw, batch[k].raw);
  }
  RunRecord none;
  bool found = true;
  ASSERT_TRUE(dbGetRun(db, 999999, &none, &found, &error)) << error;
  EXPECT_FALSE(found);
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
    RunFilter filter;
    std::vector<int64_t> startedSeconds;
  };
  auto q = [](auto fill) {
    RunFilter filter;
    fill(&filter);
    return filter;
  };
  const Case cases[] = {
      {"since", q([](RunFilter *x) { x->since = isoTimeMs(7000); }), {7, 8, 9}},
      {"until", q([](RunFilter *x) { x->until = isoTimeMs(2000); }), {0, 1}},
      {"model", q([](RunFilter *x) { x->model = 13; }), {1, 3, 5, 7, 9}},
      {"verdict", q([](RunFilter *x) { x->verdict = "failed"; }), {0, 3, 6, 9}},
      {"serial", q([](RunFilter *x) { x->serialNumber = "SN4"; }), {4}},
      {"station", q([](RunFilter *x) { x->station = "st-2"; }), {}},
      // Paging fields do not limit the export.
      {"paging",
       q([](RunFilter *x) {
         x->limit = 3;
         x->offset = 2;
       }),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> got;
    for (const RunRecord &r : listAll(db, c.filter)) {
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

// ---- records read back --------------------------------------------------

std::vector<RunRecord> scenarios() {
  std::vector<RunRecord> runs = scenarioRuns(STATION_STREAMS_DIR);
  EXPECT_GT(runs.size(), 30u);
  return runs;
}

// How the page shows a run: its record, its JUnit and its history row.
struct Shown {
  std::string json, junit, csv;
};

Shown shownOf(const std::string &recordJson) {
  web::json record = web::json::parse(recordJson);
  return {recordJson, web::runJunit(record), web::csvRow(web::runSummary(record))};
}

// Every run of every scenario, stored and read back: the same record, JUnit
// and history row as the reader made, with none of them kept as JSON (the
// bytes give each back), by id, in the export and in the history's pages.
TEST(ReadBack, EveryScenarioGivesTheSameRecordJunitAndCsv) {
  TempDir dir;
  std::string path = dir.path + "/s.db", error;
  Database *db = dbOpen("sqlite:" + path, &error);
  ASSERT_NE(db, nullptr) << error;
  std::vector<RunRecord> runs = scenarios();
  std::vector<DbStore> results(runs.size());
  ASSERT_EQ(dbStoreRuns(db, runs.data(), runs.size(), results.data(), &error), DB_STORED) << error;
  for (size_t k = 0; k < runs.size(); k++) {
    SCOPED_TRACE(runs[k].source + " run " + std::to_string(k));
    ASSERT_EQ(results[k], DB_STORED);
    RunRecord back;
    bool found = false;
    ASSERT_TRUE(dbGetRun(db, runs[k].id, &back, &found, &error)) << error;
    Shown want = shownOf(recordToJson(runs[k])), got = shownOf(recordToJson(back));
    EXPECT_EQ(got.json, want.json);
    EXPECT_EQ(got.junit, want.junit);
    EXPECT_EQ(got.csv, want.csv);
    EXPECT_EQ(back.raw, runs[k].raw);
  }
  EXPECT_EQ(pragma(path, "SELECT COUNT(*) FROM runs WHERE detail IS NOT NULL"), "0");

  // The history's rows: the summary of each record, newest first.
  RunFilter filter;
  filter.limit = 1000;
  RunPageRows page;
  ASSERT_TRUE(dbPageRuns(db, filter, &page, &error)) << error;
  EXPECT_EQ(page.total, (int64_t)runs.size());
  ASSERT_EQ(page.runs.size(), runs.size());
  std::map<int64_t, const RunRecord *> byId;
  for (const RunRecord &run : runs) {
    byId[run.id] = &run;
  }
  for (const RunSummaryRow &row : page.runs) {
    web::json summary = web::runSummary(web::json::parse(recordToJson(row.run)));
    summary["failed_steps"] = row.failedSteps;
    web::json want = web::runSummary(web::json::parse(recordToJson(*byId[row.run.id])));
    EXPECT_EQ(summary, want) << row.run.id;
    EXPECT_EQ(web::csvRow(summary), web::csvRow(want));
  }
  dbClose(db);
}

// A database of the first schema, its runs written as that station wrote
// them, is converted in place: the export after is the export before, byte
// for byte, and the runs are kept as bytes (no record as JSON but those the
// bytes do not give back: the run made by hand).
TEST(ReadBack, AMigratedDatabaseExportsWhatItDidBefore) {
  TempDir dir;
  std::string path = dir.path + "/s.db", error;
  Database *db = dbOpen("sqlite:" + path, &error, 1);
  ASSERT_NE(db, nullptr) << error;
  dbClose(db);
  std::vector<RunRecord> runs = scenarios();
  runs.push_back(sampleRun("journal:hand", 0, 1797552000500, VERDICT_FAILED, 13));
  sqlite3 *lite = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &lite), SQLITE_OK);
  char *message = nullptr;
  ASSERT_EQ(sqlite3_exec(lite, schemaV1Inserts(runs, false).c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message != nullptr ? message : "");
  sqlite3_close(lite);

  db = dbOpen("sqlite:" + path, &error);
  ASSERT_NE(db, nullptr) << error;
  EXPECT_EQ(dbSchemaVersion(db, &error), DB_SCHEMA_VERSION);
  std::string exported;
  for (const RunRecord &run : listAll(db)) {
    exported += recordToJson(run) + "\n";
  }
  EXPECT_EQ(exported, schemaV1Export(runs));
  // Without the attempts the migration numbered, each record is the first
  // schema's, byte for byte.
  std::string withoutAttempts = std::regex_replace(exported, std::regex(R"(,"attempt":[0-9]+\}\n)"), "}\n");
  EXPECT_NE(withoutAttempts, exported);
  EXPECT_EQ(withoutAttempts, schemaV1Export(runs, false));
  EXPECT_EQ(pragma(path, "SELECT COUNT(*) FROM runs WHERE detail IS NOT NULL"), "1");
  // New runs go on after the kept ids.
  RunRecord next = sampleRun("journal:hand", 100, 1797552000600, VERDICT_OK, 12);
  ASSERT_EQ(dbStoreRun(db, &next, &error), DB_STORED) << error;
  EXPECT_EQ(next.id, (int64_t)runs.size() + 1);
  dbClose(db);
}

// ---- pages and statistics ---------------------------------------------------

const int64_t day0 = 1797552000000;  // 2026-12-18T00:00:00Z

struct Fact {
  int64_t startedMs;
  const char *station;
  int model;
  const char *serial;
  Verdict verdict;
  std::vector<std::string> failed;
  std::vector<std::pair<FaultKind, std::vector<std::string>>> faults;
};

RunRecord runOf(const Fact &f, uint64_t start) {
  RunRecord run = sampleRun("journal:stats", start, f.startedMs, f.verdict, f.model);
  run.station = f.station;
  run.line = std::string(f.station) == "st-2" ? "L2" : "L1";
  run.modelName = f.model == 13 ? "Quenmark-8MP-WLAN" : f.model == 12 ? "Quenmark-8MP" : "";
  run.hasSerialNumber = f.serial != nullptr;
  run.serialNumber = f.serial != nullptr ? f.serial : "";
  run.steps.clear();
  for (const std::string &name : f.failed) {
    run.steps.push_back({name, STEP_FAILED, {}, f.startedMs, f.startedMs});
  }
  run.diagnosis.clear();
  for (const auto &[kind, pins] : f.faults) {
    Fault fault{kind, {}, "cause"};
    for (const std::string &pin : pins) {
      fault.rows.push_back({pin, "D", 1});
    }
    run.diagnosis.push_back(fault);
  }
  return run;
}

// Unit A fails, then passes on a retest the same day; B passes first time;
// C (model 13) fails twice on the next day; two runs without serial numbers
// are units of their own.
struct StoreFixture : StoreTestDatabase {
  std::vector<RunRecord> runs;

  void SetUp() override {
    StoreTestDatabase::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    const Fact facts[] = {
        {day0 + 1000, "st-1", 12, "A", VERDICT_FAILED, {"Gpio test"}, {{FAULT_SHORT, {"PB2", "PC1"}}}},
        {day0 + 2000, "st-2", 12, "B", VERDICT_OK, {}, {}},
        {day0 + 3000, "st-1", 12, "A", VERDICT_OK, {}, {}},
        {day0 + 86400000 + 10, "st-2", 13, "C", VERDICT_FAILED, {"WLAN test", "USB test"}, {}},
        {day0 + 86400000 + 20, "st-2", 13, "C", VERDICT_FAILED, {"WLAN test"}, {{FAULT_STUCK_LOW, {"PA4"}}}},
        {day0 + 86400000 + 30, "st-1", 13, nullptr, VERDICT_OK, {}, {}},
        {day0 + 86400000 + 40, "st-1", -1, nullptr, VERDICT_INCOMPLETE, {}, {}},
    };
    for (const Fact &f : facts) {
      runs.push_back(runOf(f, runs.size() * 100));
      ASSERT_EQ(dbStoreRun(db, &runs.back(), &error), DB_STORED) << error;
    }
  }

  web::json stats(const web::RunFilter &f) {
    DbStats s;
    EXPECT_TRUE(dbStats(db, f, &s, &error)) << error;
    web::json yield = web::json::array(), steps = web::json::array(), wires = web::json::array();
    for (const DbYieldRow &y : s.yield) {
      yield.push_back({y.day, y.model, y.modelName, y.runs, y.passed, y.units, y.firstPass});
    }
    for (const DbFailures &e : s.steps) {
      steps.push_back({e.label, e.failures});
    }
    for (const DbFailures &e : s.wires) {
      wires.push_back({e.label, e.pins, e.failures});
    }
    return {{"yield", yield}, {"steps", steps}, {"wires", wires}};
  }
};

std::vector<int64_t> pageIds(Database *db, const web::RunFilter &f, int64_t *total) {
  RunPageRows page;
  std::string error;
  EXPECT_TRUE(dbPageRuns(db, f, &page, &error)) << error;
  std::vector<int64_t> ids;
  for (const RunSummaryRow &row : page.runs) {
    ids.push_back(row.run.id);
  }
  *total = page.total;
  return ids;
}

TEST_F(StoreFixture, PagesAndFilters) {
  struct Case {
    std::multimap<std::string, std::string> params;
    std::vector<int64_t> ids;
    int64_t total;
  };
  const Case cases[] = {
      {{}, {7, 6, 5, 4, 3, 2, 1}, 7},
      {{{"limit", "2"}}, {7, 6}, 7},
      {{{"limit", "2"}, {"offset", "5"}}, {2, 1}, 7},
      {{{"offset", "9"}}, {}, 7},
      {{{"station", "st-2"}}, {5, 4, 2}, 3},
      {{{"station", "nobody"}}, {}, 0},
      {{{"line", "L2"}}, {5, 4, 2}, 3},
      {{{"line", "L1"}, {"since", "2026-12-18T00:00:02Z"}}, {7, 6, 3}, 3},
      {{{"model", "13"}, {"verdict", "failed"}}, {5, 4}, 2},
      {{{"serial_number", "A"}}, {3, 1}, 2},
      {{{"since", "2026-12-19"}}, {7, 6, 5, 4}, 4},
      {{{"until", "2026-12-18T00:00:02Z"}}, {1}, 1},
      // Parts of days: the totals count the runs at the edges one by one.
      {{{"since", "2026-12-18T00:00:02Z"}, {"until", "2026-12-19T00:00:00.025Z"}}, {5, 4, 3, 2}, 4},
      {{{"since", "2026-12-18T00:00:02Z"}, {"station", "st-1"}}, {7, 6, 3}, 3},
      {{{"after", "2026-12-19T00:00:00.020Z,5"}}, {4, 3, 2, 1}, 7},
      {{{"after", "2026-12-19T00:00:00.020Z,5"}, {"limit", "1"}, {"offset", "2"}}, {2}, 7},
  };
  for (const Case &c : cases) {
    int64_t total = -1;
    EXPECT_EQ(pageIds(db, filterOf(c.params), &total), c.ids) << web::json(c.params).dump();
    EXPECT_EQ(total, c.total) << web::json(c.params).dump();
  }
  RunFilter deep;
  deep.offset = DB_MAX_OFFSET + 1;
  RunPageRows page;
  EXPECT_FALSE(dbPageRuns(db, deep, &page, &error));
  EXPECT_NE(error.find("cursor"), std::string::npos) << error;
}

TEST_F(StoreFixture, FirstPassYieldPerModelAndDay) {
  web::json s = stats({});
  EXPECT_EQ(s["yield"], web::json::parse(R"([
      [20805, 12, "Quenmark-8MP", 3, 2, 2, 1],
      [20806, -1, "", 1, 0, 1, 0],
      [20806, 13, "Quenmark-8MP-WLAN", 3, 1, 2, 1]])"));
  // A filter counts only its runs, but a unit's first pass stays its first
  // run ever: A's retest on its own is no first pass.
  s = stats(filterOf({{"verdict", "ok"}, {"model", "12"}}));
  EXPECT_EQ(s["yield"], web::json::parse(R"([[20805, 12, "Quenmark-8MP", 2, 2, 1, 1]])"));
  // The same sums from the runs themselves: a serial number's, and the
  // parts of days at a range's edges.
  EXPECT_EQ(stats(filterOf({{"serial_number", "A"}}))["yield"],
            web::json::parse(R"([[20805, 12, "Quenmark-8MP", 2, 1, 1, 0]])"));
  EXPECT_EQ(
      stats(filterOf({{"since", "2026-12-18T00:00:01.500Z"}, {"until", "2026-12-19T00:00:00.015Z"}}))["yield"],
      web::json::parse(R"([[20805, 12, "Quenmark-8MP", 2, 2, 1, 1],
                                 [20806, 13, "Quenmark-8MP-WLAN", 1, 0, 1, 0]])"));
}

TEST_F(StoreFixture, ParetoOfStepsAndWires) {
  web::json s = stats({});
  EXPECT_EQ(s["steps"], web::json::parse(R"([["WLAN test", 2], ["Gpio test", 1], ["USB test", 1]])"));
  EXPECT_EQ(s["wires"], web::json::parse(R"([["short", "PB2,PC1", 1], ["stuck-low", "PA4", 1]])"));
  EXPECT_EQ(stats(filterOf({{"station", "st-1"}}))["wires"].size(), 1u);
  EXPECT_EQ(stats(filterOf({{"since", "2026-12-19T00:00:00.015Z"}}))["steps"],
            web::json::parse(R"([["WLAN test", 1]])"));
  RunFilter one;
  one.limit = 7;
  RunPageRows page;
  ASSERT_TRUE(dbPageRuns(db, one, &page, &error)) << error;
  ASSERT_EQ(page.runs.size(), 7u);
  EXPECT_EQ(page.runs[3].failedSteps, (std::vector<std::string>{"WLAN test", "USB test"}));
  EXPECT_EQ(page.runs[5].failedSteps, std::vector<std::string>{});
}

// The page's store: a station's page shows its own line unless asked for
// another or for every line ("*"); the statistics likewise.
TEST_F(StoreFixture, ThePageShowsItsOwnLineByDefault) {
  dbClose(db);
  db = nullptr;
  const char *url = getenv("STATION_TEST_DB");
  std::unique_ptr<web::RunStore> store = web::openDbRunStore(url != nullptr ? url : "sqlite:" + dir.path + "/s.db",
                                                             2, "L2", error);
  ASSERT_TRUE(store) << error;
  struct Case {
    std::multimap<std::string, std::string> params;
    int64_t total;
    int64_t statsRuns;
  };
  const Case cases[] = {{{}, 3, 3}, {{{"line", "L1"}}, 4, 4}, {{{"line", "*"}}, 7, 7}, {{{"line", "L9"}}, 0, 0}};
  for (const Case &c : cases) {
    web::RunPage page;
    ASSERT_EQ(store->listRuns(filterOf(c.params), page, error), web::StoreStatus::ok) << error;
    EXPECT_EQ(page.total, c.total) << web::json(c.params).dump();
    EXPECT_EQ((int64_t)page.runs.size(), c.total);
    web::Stats stats;
    ASSERT_EQ(store->stats(filterOf(c.params), stats, error), web::StoreStatus::ok) << error;
    int64_t runs = 0;
    for (const DbYieldRow &y : stats.runs.yield) {
      runs += y.runs;
    }
    EXPECT_EQ(runs, c.statsRuns) << web::json(c.params).dump();
  }
}

// The answer's text over the store: the bytes of the document made of
// the same rows as objects (web/statsReference.h), read on one connection
// or several, for filters that give
// shares of 1/3, 0 and 1, retests per unit above 1, a model without a
// name, runs without one, names json escapes, and nothing at all.
TEST_F(StoreFixture, TheStatsTextIsTheDocumentsDump) {
  const int64_t day2 = day0 + 2 * 86400000;
  const Fact more[] = {
      {day2 + 10, "st-1", 12, "D", VERDICT_OK, {}, {}},
      {day2 + 20, "st-1", 12, "E", VERDICT_FAILED, {"Gpio \"quoted\" test"}, {{FAULT_STUCK_HIGH, {"PA4"}}}},
      {day2 + 30, "st-2", 12, "F", VERDICT_FAILED, {"Wlan \xe2\x9c\x93 test", "USB test"}, {}},
      {day2 + 40, "st-1", 12, "E", VERDICT_FAILED, {"Gpio \"quoted\" test"}, {}},
      {day2 + 50, "st-1", 12, "E", VERDICT_FAILED, {"Gpio test"}, {{FAULT_SHORT, {"PB2", "PC1"}}}},
      {day2 + 60, "st-1", 12, "E", VERDICT_OK, {}, {}},
      {day2 + 70, "st-2", 12, "F", VERDICT_OK, {}, {}},
      {day2 + 80, "st-2", 14, "H", VERDICT_OK, {}, {}},
  };
  for (const Fact &f : more) {
    runs.push_back(runOf(f, runs.size() * 100));
    ASSERT_EQ(dbStoreRun(db, &runs.back(), &error), DB_STORED) << error;
  }
  dbClose(db);
  db = nullptr;
  // Four connections read the statistics' four parts at once; fewer read
  // some or all of them one after the other: the same text.
  std::unique_ptr<web::RunStore> store = web::openDbRunStore(url, 4, "", error);
  ASSERT_TRUE(store) << error;
  std::unique_ptr<web::RunStore> fewer[] = {web::openDbRunStore(url, 1, "", error),
                                            web::openDbRunStore(url, 3, "", error)};
  ASSERT_TRUE(fewer[0] && fewer[1]) << error;
  const std::multimap<std::string, std::string> filters[] = {
      {},
      {{"station", "st-1"}},
      {{"line", "L2"}},
      {{"model", "12"}, {"since", "2026-12-20"}},
      {{"model", "14"}},
      {{"verdict", "failed"}},
      {{"serial_number", "E"}},
      {{"since", "2026-12-18T00:00:02Z"}, {"until", "2026-12-20T00:00:00.045Z"}},
      {{"since", "2027-06-01"}},
  };
  const web::json attention = web::json::array({{{"kind", "journal"}, {"message", "full"}, {"since", "x"}}});
  std::map<std::string, std::string> texts;
  for (const auto &params : filters) {
    web::Stats stats;
    ASSERT_EQ(store->stats(filterOf(params), stats, error), web::StoreStatus::ok) << error;
    std::string got = web::statsJson(stats, attention);
    EXPECT_TRUE(sameText(got, referenceStats(stats, attention))) << web::json(params).dump();
    for (const auto &other : fewer) {
      web::Stats again;
      ASSERT_EQ(other->stats(filterOf(params), again, error), web::StoreStatus::ok) << error;
      EXPECT_TRUE(sameText(web::statsJson(again, attention), got)) << web::json(params).dump();
    }
    texts[web::json(params).dump()] = got;
  }
  // The rows FirstPassYieldPerModelAndDay counts, as the page reads them.
  const std::string &all = texts["{}"];
  for (
      const char *row : {
          R"({"day":"2026-12-18","first_pass":1,"first_pass_yield":0.5,"model":{"name":"Quenmark-8MP","number":12},)"
          R"("passed":2,"runs":3,"units":2})",
          R"({"day":"2026-12-19","first_pass":0,"first_pass_yield":0.0,"model":null,"passed":0,"runs":1,"units":1})",
          R"({"day":"2026-12-20","first_pass":1,"first_pass_yield":0.3333333333333333,)"
          R"("model":{"name":"Quenmark-8MP","number":12},"passed":3,"runs":7,"units":3})",
          R"({"day":"2026-12-20","first_pass":1,"first_pass_yield":1.0,"model":{"name":"","number":14},)"
          R"("passed":1,"runs":1,"units":1})",
          R"("retests":4,"retests_per_unit":1.3333333333333333,"units":3})",
          R"({"cumulative":0.2222222222222222,"failures":2,"step":"Gpio \"quoted\" test"})",
          "\"step\":\"Wlan \xe2\x9c\x93 test\"}",
          R"({"cumulative":0.75,"failures":1,"kind":"stuck-high","tester_pin":"PA4"})",
          R"("first_attempts":{"steps":[{"cumulative":0.3333333333333333,"failures":2,"step":"USB test"},)",
          R"("wires":[{"cumulative":0.5,"failures":1,"kind":"short","tester_pin":"PB2,PC1"},)"
          R"({"cumulative":1.0,"failures":1,"kind":"stuck-high","tester_pin":"PA4"}]},"models":[)",
      }) {
    EXPECT_NE(all.find(row), std::string::npos) << row << "\nin " << all;
  }
  EXPECT_NE(texts[R"({"since":"2027-06-01"})"].find(R"("yield":[]})"), std::string::npos);
}

// The CSV download's rows, written from the runs' columns a few at a time
// after the cursor, are the rows of the runs' summaries: every scenario,
// runs that start at the same millisecond across a page's end, and a run
// whose texts a spreadsheet or the record's JSON would change (quotes,
// commas, formulas, control bytes and bytes >= 0x80); over all runs and
// through filters.
TEST_F(StoreFixture, CsvRowsFromTheColumnsAreTheSummariesRows) {
  std::vector<RunRecord> more = scenarios();
  auto odd = [&](uint64_t start, const char *station, const char *model, const char *serial) {
    RunRecord run = sampleRun("journal:odd", start, 1797552000500 + (int64_t)start, VERDICT_FAILED, 12);
    run.station = station;
    run.modelName = model;
    run.expectedModel = 13;
    run.hasSerialNumber = true;
    run.serialNumber = serial;
    run.steps[0].result = STEP_FAILED;
    run.steps[0].name = "-Boot; \xc3\xa9";
    run.steps.push_back({"@USB,test", STEP_FAILED, {}, run.startedMs, run.startedMs});
    more.push_back(run);
  };
  odd(0, "st-\xc3\xa9,\"1\"", "=Quenmark\xc3\xbf\x01", "+SN\r\n\x7f\xc2\x80");
  // PostgreSQL's texts hold UTF-8 only; SQLite's any bytes.
  if (url.rfind("sqlite:", 0) == 0) {
    odd(100, "st-\xe9,\"1\"", "=Quenmark\xff\x01", "+SN\r\n\x7f\x80");
  }
  for (uint64_t k = 0; k < 9; k++) {
    more.push_back(
        sampleRun("journal:same-time", k * 200, 1797552000900, k % 3 ? VERDICT_OK : VERDICT_FAILED, 13));
  }
  std::vector<DbStore> results(more.size());
  ASSERT_EQ(dbStoreRuns(db, more.data(), more.size(), results.data(), &error), DB_STORED) << error;
  dbClose(db);
  db = nullptr;

  std::unique_ptr<web::RunStore> store = web::openDbRunStore(url, 1, "", error);
  ASSERT_TRUE(store) << error;
  const std::multimap<std::string, std::string> filters[] = {
      {}, {{"station", "st-1"}}, {{"verdict", "failed"}}, {{"since", "2026-12-19"}}};
  for (const auto &params : filters) {
    SCOPED_TRACE(web::json(params).dump());
    std::string want;
    web::RunPage page;
    web::RunFilter all = filterOf(params);
    all.limit = web::runPageMax;
    ASSERT_EQ(store->listRuns(all, page, error), web::StoreStatus::ok) << error;
    ASSERT_EQ((int64_t)page.runs.size(), page.total);
    for (const web::json &summary : page.runs) {
      want += web::csvRow(summary);
    }
    web::RunFilter f = filterOf(params);
    f.limit = 7;
    std::string got;
    for (;;) {
      size_t rows = 0;
      web::RunCursor last;
      ASSERT_EQ(store->csvRows(f, got, rows, last, error), web::StoreStatus::ok) << error;
      if (rows < 7) {
        break;
      }
      f.after = last;
    }
    EXPECT_EQ(got, want);
    if (params.empty()) {
      EXPECT_NE(want.find(",\"st-\xc3\x83\xc2\xa9,\"\"1\"\"\","), std::string::npos) << want;
      EXPECT_GT(page.total, 40);
    }
  }
}

// Where a restarted station goes on reading its journal.
TEST_F(StoreFixture, ASourceEndsWhereItsLastRunEnds) {
  uint64_t end = 0;
  ASSERT_TRUE(dbSourceEnd(db, "journal:stats", &end, &error)) << error;
  EXPECT_EQ(end, 700u);
  ASSERT_TRUE(dbSourceEnd(db, "journal:none", &end, &error)) << error;
  EXPECT_EQ(end, 0u);
}

std::string exportOf(Database *db, const RunFilter &filter = RunFilter()) {
  std::string out;
  for (const RunRecord &run : listAll(db, filter)) {
    out += recordToJson(run) + "\n";
  }
  return out;
}

// The months before a date go to an archive and leave the database with
// their statistics; the archive read back restores both, byte for byte,
// and reading it again adds nothing.
TEST_F(StoreFixture, WholeMonthsGoToAnArchiveAndComeBack) {
  // Two earlier months, one of them with a retest of unit B.
  for (const Fact &f : {Fact{day0 - 40LL * 86400000, "st-1", 12, "D", VERDICT_FAILED, {"Gpio test"}, {}},
                        Fact{day0 - 20LL * 86400000, "st-2", 13, "B", VERDICT_FAILED, {"WLAN test"}, {}},
                        Fact{day0 - 20LL * 86400000 + 5, "st-2", 13, nullptr, VERDICT_OK, {}, {}}}) {
    runs.push_back(runOf(f, runs.size() * 100 + 7));
    ASSERT_EQ(dbStoreRun(db, &runs.back(), &error), DB_STORED) << error;
  }
  std::string before = exportOf(db);
  web::json statsBefore = stats({});
  // The unit yields go with their units' first attempts and come back.
  auto unitYields = [&](const RunFilter &f) {
    DbUnitStats u;
    EXPECT_TRUE(dbUnitStats(db, f, &u, &error)) << error;
    web::json days = web::json::array();
    for (const DbUnitYieldRow &d : u.days) {
      days.push_back({d.day, d.model, d.units, d.firstPass, d.finalPass, d.retests});
    }
    return web::json{{"days", days}, {"steps", u.steps.size()}, {"wires", u.wires.size()}};
  };
  web::json unitsBefore = unitYields({});
  web::json decemberUnits = unitYields(filterOf({{"since", "2026-12-01"}}));
  EXPECT_NE(unitsBefore, decemberUnits);
  RunFilter december;
  december.since = "2026-12-01T00:00:00.000Z";
  std::string keptBefore = exportOf(db, december);
  web::json decemberBefore = stats(filterOf({{"since", "2026-12-01"}}));

  TempDir files;
  std::string path = files.path + "/runs.archive";
  FILE *out = fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  uint64_t count = 0, deleted = 0;
  int64_t maxId = 0;
  int64_t beforeMs = archiveMonthStart(day0 + 3 * 86400000);  // 2026-12-21: the months before December
  EXPECT_EQ(isoTimeMs(beforeMs), "2026-12-01T00:00:00.000Z");
  ASSERT_TRUE(archiveWrite(db, beforeMs, out, &count, &maxId, &error)) << error;
  fclose(out);
  EXPECT_EQ(count, 3u);
  ASSERT_TRUE(dbDeleteBefore(db, beforeMs, maxId, &deleted, &error)) << error;
  EXPECT_EQ(deleted, 3u);
  EXPECT_EQ(exportOf(db), keptBefore);
  EXPECT_EQ(stats({}), decemberBefore);
  EXPECT_EQ(unitYields({}), decemberUnits);

  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_TRUE(archiveIsFile(fd));
  uint64_t stored = 0, duplicates = 0;
  ASSERT_TRUE(archiveRead(db, fd, &stored, &duplicates, &error)) << error;
  EXPECT_EQ(stored, 3u);
  EXPECT_EQ(duplicates, 0u);
  EXPECT_EQ(exportOf(db), before);
  EXPECT_EQ(stats({}), statsBefore);
  EXPECT_EQ(unitYields({}), unitsBefore);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  ASSERT_TRUE(archiveRead(db, fd, &stored, &duplicates, &error)) << error;
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(duplicates, 3u);
  close(fd);
  fd = open("/dev/null", O_RDONLY);
  EXPECT_FALSE(archiveIsFile(fd));
  close(fd);
}

// An earlier run of a unit stored later takes its first pass (a recording
// imported late); storing it again changes nothing.
TEST_F(StoreFixture, ARecordingImportedLateMovesTheFirstPass) {
  RunRecord late = runOf({day0 + 500, "st-9", 12, "B", VERDICT_FAILED, {"Gpio test"}, {}}, 5000);
  ASSERT_EQ(dbStoreRun(db, &late, &error), DB_STORED) << error;
  RunRecord again = runOf({day0 + 500, "st-9", 12, "B", VERDICT_FAILED, {"Gpio test"}, {}}, 5000);
  ASSERT_EQ(dbStoreRun(db, &again, &error), DB_DUPLICATE) << error;
  web::json s = stats({});
  EXPECT_EQ(s["yield"][0], web::json::parse(R"([20805, 12, "Quenmark-8MP", 4, 2, 2, 0])"));
  EXPECT_EQ(stats(filterOf({{"serial_number", "B"}}))["yield"],
            web::json::parse(R"([[20805, 12, "Quenmark-8MP", 2, 1, 1, 0]])"));
}

// ---- statistics over any range, against the runs themselves ---------------

// What the statistics of the stored runs are, counted from the runs one by
// one: the filter's runs by day and model, a unit's first run its first
// (by start, then id) of all stored, the Pareto most failures first.
web::json statsOfRuns(const std::vector<RunRecord> &all, const RunFilter &f) {
  std::map<std::string, std::pair<int64_t, int64_t>> firsts;  // serial: start, id
  for (const RunRecord &run : all) {
    auto it = firsts.find(run.serialNumber);
    if (run.hasSerialNumber && (it == firsts.end() || std::make_pair(run.startedMs, run.id) < it->second)) {
      firsts[run.serialNumber] = {run.startedMs, run.id};
    }
  }
  int64_t fromMs = INT64_MIN, toMs = INT64_MAX;
  EXPECT_TRUE(!f.since || parseIsoTimeMs(*f.since, &fromMs));
  EXPECT_TRUE(!f.until || parseIsoTimeMs(*f.until, &toMs));
  std::map<std::pair<int64_t, int>, std::vector<int64_t>> yield;
  std::map<std::string, int64_t> steps;
  std::map<std::pair<std::string, std::string>, int64_t> wires;
  for (const RunRecord &run : all) {
    if ((f.station && run.station != *f.station) || (f.line && run.line != *f.line) ||
        (f.model && run.modelNumber != *f.model) || (f.verdict && verdictName(run.verdict) != *f.verdict) ||
        (f.serialNumber && (!run.hasSerialNumber || run.serialNumber != *f.serialNumber)) ||
        run.startedMs < fromMs || run.startedMs >= toMs) {
      continue;
    }
    bool first = !run.hasSerialNumber || firsts[run.serialNumber] == std::make_pair(run.startedMs, run.id);
    bool ok = run.verdict == VERDICT_OK;
    std::vector<int64_t> &y = yield[{run.startedMs / 86400000, run.modelNumber}];
    y.resize(4);
    y[0]++;
    y[1] += ok;
    y[2] += first;
    y[3] += first && ok;
    for (const RunStep &step : run.steps) {
      steps[step.name] += step.result == STEP_FAILED ? 1 : 0;
    }
    for (const Fault &fault : run.diagnosis) {
      std::string pins;
      for (const FaultRow &row : fault.rows) {
        pins += (pins.empty() ? "" : ",") + row.testerPin;
      }
      wires[{faultKindName(fault.kind), pins}]++;
    }
  }
  web::json out = {{"yield", web::json::array()}, {"steps", web::json::array()}, {"wires", web::json::array()}};
  for (const auto &[key, y] : yield) {
    const char *name = key.second == 13 ? "Quenmark-8MP-WLAN" : key.second == 12 ? "Quenmark-8MP" : "";
    out["yield"].push_back({key.first, key.second, name, y[0], y[1], y[2], y[3]});
  }
  std::vector<std::tuple<int64_t, std::string, std::string>> pareto[2];
  for (const auto &[name, n] : steps) {
    pareto[0].push_back({-n, name, ""});
  }
  for (const auto &[key, n] : wires) {
    pareto[1].push_back({-n, key.first, key.second});
  }
  for (int k = 0; k < 2; k++) {
    std::sort(pareto[k].begin(), pareto[k].end());
    for (const auto &[negative, label, pins] : pareto[k]) {
      if (negative < 0 && out[k == 0 ? "steps" : "wires"].size() < DB_PARETO_MAX) {
        web::json entry = k == 0 ? web::json{label, -negative} : web::json{label, pins, -negative};
        out[k == 0 ? "steps" : "wires"].push_back(entry);
      }
    }
  }
  return out;
}

// Runs over three months and a year's end: three stations on two lines,
// two models and none, every verdict, retests of a few serial numbers (some
// stored after later runs of theirs), failed steps and faults.
std::vector<RunRecord> runsOverMonths(size_t count, uint64_t firstSource, uint64_t seed) {
  const char *stations[] = {"st-1", "st-2", "st-3"};
  const char *serials[] = {"M1", "M2", "M3", "M4", "M5", "M6", nullptr};
  const int models[] = {12, 13, -1};
  const Verdict verdicts[] = {VERDICT_OK, VERDICT_OK, VERDICT_FAILED, VERDICT_INCOMPLETE};
  const char *stepNames[] = {"Gpio test", "WLAN test", "USB test"};
  const std::pair<FaultKind, std::vector<std::string>> faults[] = {
      {FAULT_SHORT, {"PB2", "PC1"}}, {FAULT_STUCK_LOW, {"PA4"}}, {FAULT_STUCK_HIGH, {"PB2"}}};
  std::vector<RunRecord> runs;
  auto next = [&](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  const int64_t start = 1792800000000;  // 2026-10-24T00:00:00Z
  for (size_t k = 0; k < count; k++) {
    Verdict verdict = verdicts[next(4)];
    Fact f{start + (int64_t)next(80 * 86400) * 1000 + (int64_t)next(1000),
           stations[next(3)],
           models[next(3)],
           serials[next(7)],
           verdict,
           {},
           {}};
    if (verdict == VERDICT_FAILED) {
      f.failed.push_back(stepNames[next(3)]);
      f.faults.push_back(faults[next(3)]);
    }
    runs.push_back(runOf(f, firstSource + k * 100));
    runs.back().line = next(3) == 0 ? "L2" : "L1";
  }
  return runs;
}

struct RangeCase {
  std::multimap<std::string, std::string> params;
};

// Whole months, parts of months and of days at both ends, a year's end,
// one day and a part of one, with and without a station, line, model,
// verdict or serial number.
const RangeCase RANGES[] = {
    {{}},
    {{{"since", "2026-11-01"}, {"until", "2026-12-01"}}},
    {{{"since", "2026-10-30T13:00:00Z"}}},
    {{{"since", "2026-11-15T12:30:00Z"}, {"until", "2027-01-03T06:00:00Z"}}},
    {{{"since", "2026-12-31T23:00:00Z"}, {"until", "2027-01-01T01:00:00Z"}}},
    {{{"since", "2026-12-18"}, {"until", "2026-12-19"}}},
    {{{"since", "2026-11-02T00:00:00.001Z"}, {"until", "2026-11-02T23:59:59.999Z"}}},
    {{{"until", "2026-11-30T18:00:00Z"}}},
    {{{"since", "2026-11-20"}, {"station", "st-2"}}},
    {{{"since", "2026-10-28T08:00:00Z"}, {"until", "2026-12-10"}, {"line", "L2"}}},
    {{{"since", "2026-11-05"}, {"until", "2027-01-01"}, {"model", "13"}, {"verdict", "failed"}}},
    {{{"station", "st-3"}, {"line", "L1"}, {"model", "12"}}},
    {{{"since", "2026-12-02T05:00:00Z"}, {"serial_number", "M2"}}},
    {{{"verdict", "incomplete"}, {"until", "2026-12-24T12:00:00Z"}}},
};

// The unit yields as sums keyed as they are shown: by day and model, and
// the first attempts' failures by step and by fault.
std::map<std::string, std::vector<int64_t>> unitSums(Database *db, const RunFilter &f) {
  DbUnitStats s;
  std::string error;
  EXPECT_TRUE(dbUnitStats(db, f, &s, &error)) << error;
  std::map<std::string, std::vector<int64_t>> out;
  for (const DbUnitYieldRow &y : s.days) {
    out["day " + std::to_string(y.day) + " " + std::to_string(y.model)] = {y.units, y.firstPass, y.finalPass,
                                                                           y.retests};
  }
  for (const DbFailures &e : s.steps) {
    out["step " + e.label] = {e.failures};
  }
  for (const DbFailures &e : s.wires) {
    out["wire " + e.label + " " + e.pins] = {e.failures};
  }
  return out;
}

// The unit yields of a filter that names no station (the line's summary
// rows) are those of its stations (their own rows) added up.
void expectUnitsOfStations(Database *db, const std::string &what) {
  for (const RangeCase &c : RANGES) {
    RunFilter f = filterOf(c.params);
    if (f.station) {
      continue;
    }
    SCOPED_TRACE(what + ": " + web::json(c.params).dump());
    std::map<std::string, std::vector<int64_t>> added;
    for (const char *station : {"st-1", "st-2", "st-3", "st-9"}) {
      RunFilter one = f;
      one.station = station;
      for (const auto &[key, counts] : unitSums(db, one)) {
        std::vector<int64_t> &sum = added[key];
        sum.resize(counts.size());
        for (size_t k = 0; k < counts.size(); k++) {
          sum[k] += counts[k];
        }
      }
    }
    EXPECT_EQ(unitSums(db, f), added);
  }
}

void expectStatsOfRuns(Database *db, const std::vector<RunRecord> &all, const std::string &what,
                       const std::function<web::json(const RunFilter &)> &stats) {
  for (const RangeCase &c : RANGES) {
    SCOPED_TRACE(what + ": " + web::json(c.params).dump());
    RunFilter f = filterOf(c.params);
    web::json want = statsOfRuns(all, f), got = stats(f);
    EXPECT_TRUE(got == want) << web::json::diff(got, want).dump().substr(0, 2000);
    int64_t total = -1, count = 0;
    pageIds(db, f, &total);
    for (const web::json &y : want["yield"]) {
      count += y[3].get<int64_t>();
    }
    EXPECT_EQ(total, count);
  }
}

TEST_F(StoreFixture, StatsOfAnyRangeAreThoseOfItsRuns) {
  std::vector<RunRecord> more = runsOverMonths(400, 100000, 1);
  // In batches of several sizes and out of start order: a late run takes
  // its unit's first pass from one stored before.
  for (size_t at = 0, size = 1; at < more.size(); at += size, size = size % 97 + 13) {
    size_t n = std::min(size, more.size() - at);
    std::vector<DbStore> results(n);
    ASSERT_EQ(dbStoreRuns(db, more.data() + at, n, results.data(), &error), DB_STORED) << error;
  }
  runs.insert(runs.end(), more.begin(), more.end());
  expectStatsOfRuns(db, runs, "stored", [&](const RunFilter &f) { return stats(f); });
  expectUnitsOfStations(db, "stored");
}

// A database of the version before the line's summary rows gets them from
// the stations' rows when it is opened: the same statistics and totals.
TEST_F(StoreFixture, TheLinesSummaryRowsAreMadeForAnOlderDatabase) {
  const int before = 7;  // the schema version without them
  for (const char *sql :
       {"DROP TABLE line_days", "DROP TABLE line_step_days", "DROP TABLE line_fault_days",
        "DROP TABLE line_unit_days", "DROP TABLE line_unit_step_days", "DROP TABLE line_unit_fault_days",
        "ALTER TABLE runs DROP COLUMN fixture", "UPDATE station_schema SET version = $1"}) {
    ASSERT_TRUE(
        dbExec(db, sql, sql[0] == 'U' ? std::vector<DbArg>{dbInt(before)} : std::vector<DbArg>{}, nullptr, &error))
        << error;
  }
  if (url.compare(0, 7, "sqlite:") != 0) {  // PostgreSQL's run_keys of then named each key's run
    ASSERT_TRUE(dbExec(db, "ALTER TABLE run_keys ADD COLUMN run_id BIGINT", {}, nullptr, &error)) << error;
  }
  dbClose(db);
  db = dbOpen(url, &error, before);
  ASSERT_NE(db, nullptr) << error;
  std::vector<RunRecord> more = runsOverMonths(300, 200000, 2);
  std::vector<DbStore> results(more.size());
  ASSERT_EQ(dbStoreRuns(db, more.data(), more.size(), results.data(), &error), DB_STORED) << error;
  runs.insert(runs.end(), more.begin(), more.end());
  std::vector<std::map<std::string, std::vector<int64_t>>> unitsBefore;
  for (const RangeCase &c : RANGES) {
    unitsBefore.push_back(unitSums(db, filterOf(c.params)));
  }
  dbClose(db);
  db = dbOpen(url, &error);
  ASSERT_NE(db, nullptr) << error;
  EXPECT_EQ(dbSchemaVersion(db, &error), DB_SCHEMA_VERSION);
  expectStatsOfRuns(db, runs, "migrated", [&](const RunFilter &f) { return stats(f); });
  for (size_t k = 0; k < sizeof RANGES / sizeof RANGES[0]; k++) {
    EXPECT_EQ(unitSums(db, filterOf(RANGES[k].params)), unitsBefore[k]) << web::json(RANGES[k].params).dump();
  }
  // And they go on being kept.
  std::vector<RunRecord> later = runsOverMonths(50, 300000, 3);
  results.resize(later.size());
  ASSERT_EQ(dbStoreRuns(db, later.data(), later.size(), results.data(), &error), DB_STORED) << error;
  runs.insert(runs.end(), later.begin(), later.end());
  expectStatsOfRuns(db, runs, "after", [&](const RunFilter &f) { return stats(f); });
  expectUnitsOfStations(db, "after");
}

// On PostgreSQL a run is found by id through a BRIN index: after a batch
// of many runs, the station has summarized it (a lookup then reads a few
// pages, not every page stored since the server's autovacuum last did) and
// analyzed the new months' partitions.
TEST_F(StoreFixture, ABatchOfManyRunsLeavesTheIdIndexSummarized) {
  std::vector<RunRecord> many = runsOverMonths(3000, 700000, 6);
  std::vector<DbStore> results(many.size());
  ASSERT_EQ(dbStoreRuns(db, many.data(), many.size(), results.data(), &error), DB_STORED) << error;
  if (url.compare(0, 7, "sqlite:") == 0) {
    return;  // SQLite finds a run by its rowid
  }
  std::vector<std::string> left;
  ASSERT_TRUE(dbExec(
      db,
      "SELECT c.relname, brin_summarize_new_values(i.indexrelid) FROM pg_index i"
      " JOIN pg_class c ON c.oid = i.indexrelid JOIN pg_am a ON a.oid = c.relam"
      " WHERE a.amname = 'brin' AND c.relkind = 'i'",
      {}, [&](const std::vector<std::string> &v, const std::vector<bool> &) { left.push_back(v[0] + " " + v[1]); },
      &error))
      << error;
  EXPECT_GE(left.size(), 3u);  // the runs' months
  for (const std::string &index : left) {
    EXPECT_EQ(index.substr(index.find(' ')), " 0") << index << ": ranges left unsummarized";
  }
  // Each month's partition has its statistics (without them an id is
  // looked for by reading the whole partition).
  std::vector<std::string> partitions;
  ASSERT_TRUE(dbExec(
      db,
      "SELECT c.relname || ' ' || (c.reltuples > 0)::text FROM pg_inherits h JOIN pg_class c ON c.oid = h.inhrelid"
      " WHERE h.inhparent = 'runs'::regclass AND EXISTS (SELECT 1 FROM runs r WHERE r.tableoid = c.oid)",
      {}, [&](const std::vector<std::string> &v, const std::vector<bool> &) { partitions.push_back(v[0]); },
      &error))
      << error;
  EXPECT_GE(partitions.size(), 3u);
  for (const std::string &partition : partitions) {
    EXPECT_EQ(partition.substr(partition.find(' ')), " true") << partition << ": never analyzed";
  }
}

// A database of the schema before the last, converted in place (on
// PostgreSQL the runs move into the compact row and keys): every record
// and every filtered page is what it was, the sources end where they did,
// a run stored again is still found there, and new runs are found by each
// key. STATION_TEST_DB as for StoreTestDatabase.
TEST(PreviousSchema, IsConvertedWithEveryRecordAndKey) {
  TempDir dir;
  const char *given = getenv("STATION_TEST_DB");
  std::string url = given != nullptr ? given : "sqlite:" + dir.path + "/s.db", error;
  Database *db = dbOpen(url, &error, DB_SCHEMA_VERSION - 1);
  ASSERT_NE(db, nullptr) << error;
  std::vector<RunRecord> runs = scenarios();
  std::vector<RunRecord> more = runsOverMonths(300, 500000, 4);
  runs.insert(runs.end(), more.begin(), more.end());
  std::vector<DbStore> results(runs.size());
  ASSERT_EQ(dbStoreRuns(db, runs.data(), runs.size(), results.data(), &error), DB_STORED) << error;
  std::vector<std::multimap<std::string, std::string>> filters = {
      {},
      {{"station", "st-2"}},
      {{"line", "L2"}},
      {{"station", "st-3"}, {"line", "L1"}, {"verdict", "failed"}},
      {{"serial_number", "M3"}},
      {{"since", "2026-11-01T00:00:00Z"}, {"until", "2026-12-01T00:00:00Z"}, {"station", "st-1"}},
      {{"limit", "7"}, {"offset", "40"}, {"station", "st-1"}},
      {{"after", "2026-12-02T00:00:00Z,1"}, {"line", "L1"}},
  };
  auto shown = [&](Database *d) {
    std::vector<std::string> out;
    for (const auto &params : filters) {
      int64_t total = 0;
      std::vector<int64_t> ids = pageIds(d, filterOf(params), &total);
      out.push_back(web::json(params).dump() + " " + web::json(ids).dump() + " of " + std::to_string(total));
    }
    uint64_t end = 0;
    EXPECT_TRUE(dbSourceEnd(d, runs.back().source, &end, &error)) << error;
    out.push_back("end " + std::to_string(end));
    return out;
  };
  std::string exported = exportOf(db);
  std::vector<std::string> pages = shown(db);
  dbClose(db);

  db = dbOpen(url, &error);
  ASSERT_NE(db, nullptr) << error;
  EXPECT_EQ(dbSchemaVersion(db, &error), DB_SCHEMA_VERSION);
  EXPECT_EQ(exportOf(db), exported);
  EXPECT_EQ(shown(db), pages);
  for (const RunRecord &run : {runs.front(), runs[40], runs.back()}) {
    RunRecord got;
    bool found = false;
    ASSERT_TRUE(dbGetRun(db, run.id, &got, &found, &error)) << error;
    EXPECT_TRUE(found) << run.id;
    EXPECT_EQ(recordToJson(got), recordToJson(run));
  }
  std::vector<RunRecord> again = {runs[3], runs[200]};
  results.assign(again.size(), DB_FAILED);
  ASSERT_NE(dbStoreRuns(db, again.data(), again.size(), results.data(), &error), DB_FAILED) << error;
  EXPECT_EQ(results, std::vector<DbStore>(again.size(), DB_DUPLICATE));

  std::vector<RunRecord> later = runsOverMonths(60, 900000, 5);
  results.assign(later.size(), DB_FAILED);
  ASSERT_EQ(dbStoreRuns(db, later.data(), later.size(), results.data(), &error), DB_STORED) << error;
  runs.insert(runs.end(), later.begin(), later.end());
  for (const auto &params : filters) {
    RunFilter f = filterOf(params);
    f.limit = 1000;
    f.offset = 0;
    f.after.reset();
    int64_t sinceMs = INT64_MIN, untilMs = INT64_MAX;
    ASSERT_TRUE(!f.since || parseIsoTimeMs(*f.since, &sinceMs));
    ASSERT_TRUE(!f.until || parseIsoTimeMs(*f.until, &untilMs));
    size_t want = 0;
    for (const RunRecord &run : runs) {
      want += (!f.station || run.station == *f.station) && (!f.line || run.line == *f.line) &&
              (!f.serialNumber || run.serialNumber == *f.serialNumber) &&
              (!f.verdict || *f.verdict == verdictName(run.verdict)) && run.startedMs >= sinceMs &&
              run.startedMs < untilMs;
    }
    int64_t total = 0;
    pageIds(db, f, &total);
    EXPECT_EQ(total, (int64_t)want) << web::json(params).dump();
  }
  dbClose(db);
}

// The records of a database without their ids (PostgreSQL's sequence may
// leave gaps where SQLite's does not), oldest first.
std::vector<std::string> recordsWithoutIds(Database *db) {
  std::vector<std::string> out;
  for (RunRecord &run : listAll(db)) {
    run.id = 0;
    out.push_back(recordToJson(run));
  }
  return out;
}

web::json countsOf(Database *db, const std::string &station) {
  DbCounts c;
  std::string error;
  EXPECT_TRUE(dbCounts(db, station, &c, &error)) << error;
  web::json out = web::json::array();
  for (const DbVerdictCount &v : c.runs) {
    out.push_back({v.model, v.verdict, v.runs, v.units});
  }
  for (const auto *failures : {&c.steps, &c.faults}) {
    for (const DbFailures &f : *failures) {
      out.push_back({f.label, f.failures});
    }
  }
  return out;
}

// Batches that hold runs stored already (an import read again after a
// crash) and one run twice: each run is counted once, and the records,
// units and statistics are those of the same runs stored one at a time.
TEST_F(StoreFixture, BatchesWithRunsStoredAlreadyCountEachRunOnce) {
  const Fact later[] = {
      // A's run before its first one takes A's first pass; D is new, twice.
      {day0 + 500, "st-1", 12, "A", VERDICT_OK, {}, {}},
      {day0 + 86400000 + 50, "st-2", 13, "D", VERDICT_FAILED, {"USB test"}, {{FAULT_STUCK_HIGH, {"PB7"}}}},
      {day0 + 86400000 + 60, "st-2", 13, "D", VERDICT_OK, {}, {}},
  };
  std::vector<RunRecord> all = runs;
  for (const Fact &f : later) {
    all.push_back(runOf(f, all.size() * 100));
  }
  Database *ref = dbOpen("sqlite:" + dir.path + "/one-at-a-time.db", &error);
  ASSERT_NE(ref, nullptr) << error;
  for (RunRecord run : all) {
    ASSERT_EQ(dbStoreRun(ref, &run, &error), DB_STORED) << error;
  }
  const DbStore D = DB_DUPLICATE, S = DB_STORED;
  struct Case {
    std::vector<size_t> picks;  // of `all`: 0..6 the fixture's, stored already
    std::vector<DbStore> want;
  };
  const Case cases[] = {
      {{5, 6, 7, 7, 8}, {D, D, S, D, S}},
      {{7, 8, 9}, {D, D, S}},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, std::vector<DbStore>(10, D)},
  };
  for (const Case &c : cases) {
    std::vector<RunRecord> batch;
    for (size_t k : c.picks) {
      batch.push_back(all[k]);
    }
    std::vector<DbStore> results(batch.size());
    ASSERT_EQ(dbStoreRuns(db, batch.data(), batch.size(), results.data(), &error), DB_STORED) << error;
    EXPECT_EQ(results, c.want) << web::json(c.picks).dump();
    int64_t last = 0;
    for (size_t k = 0; k < batch.size(); k++) {
      if (results[k] == DB_STORED) {
        EXPECT_GT(batch[k].id, last) << "ids rise in the batch's order";
        last = batch[k].id;
      }
    }
  }
  EXPECT_EQ(recordsWithoutIds(db), recordsWithoutIds(ref));
  web::json ours = stats({});
  std::swap(db, ref);
  web::json theirs = stats({});
  std::swap(db, ref);
  EXPECT_EQ(ours, theirs);
  for (const char *station : {"st-1", "st-2"}) {
    EXPECT_EQ(countsOf(db, station), countsOf(ref, station)) << station;
  }
  dbClose(ref);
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
