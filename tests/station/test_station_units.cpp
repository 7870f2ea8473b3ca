// Units and their attempts in the station's database: the attempt each run
// of a serial number gets (over every station, in store order), the retest
// limit, run types, the first-pass and final yields with the failures of
// first attempts, one unit's runs, and two stations storing attempts of one
// unit at once. SQLite, or the database STATION_TEST_DB names (the
// PostgreSQL case of test_station_cli.py runs these with one).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "storeTest.h"
#include "recordJson.h"
#include "tempDir.h"
#include "units.h"
#include "webApi.h"

using namespace station;

namespace {

const int64_t day0 = 1797552000000;  // 2026-12-18T00:00:00Z
const int64_t DAY = 86400000;

struct Fact {
  int64_t startedMs;
  const char *station;
  const char *serial;  // null: none
  RunType type;
  Verdict verdict;
  std::vector<std::string> failed;  // failed steps
  const char *fault;                // "KIND PIN,PIN" or null
  int model = 12;
};

RunRecord runOf(const Fact &f, uint64_t start) {
  RunRecord run;
  run.station = f.station;
  run.line = "L1";
  run.source = "journal:units";
  run.sourceStart = start;
  run.sourceEnd = start + 10;
  run.startedMs = f.startedMs;
  run.endedMs = f.startedMs + 100;
  run.modelNumber = f.model;
  run.modelName = f.model == 13 ? "Quenmark-8MP-WLAN" : "Quenmark-8MP";
  run.hasSerialNumber = f.serial != nullptr;
  run.serialNumber = f.serial != nullptr ? f.serial : "";
  run.runType = f.type;
  run.verdict = f.verdict;
  run.raw =
      "\x1b"
      "c";
  for (const std::string &name : f.failed) {
    run.steps.push_back({name, STEP_FAILED, {}, f.startedMs, f.startedMs});
  }
  if (f.fault != nullptr) {
    std::string text = f.fault;
    Fault fault{FAULT_SHORT, {}, "cause"};
    faultKindFromName(text.substr(0, text.find(' ')), &fault.kind);
    std::string pins = text.substr(text.find(' ') + 1);
    for (size_t at = 0; at <= pins.size();) {
      size_t end = std::min(pins.find(',', at), pins.size());
      fault.rows.push_back({pins.substr(at, end - at), "D", 1});
      at = end + 1;
    }
    run.diagnosis.push_back(fault);
  }
  return run;
}

struct UnitFixture : StoreTestDatabase {
  uint64_t next = 0;

  RunRecord store(const Fact &f) {
    RunRecord run = runOf(f, next);
    next += 10;
    EXPECT_EQ(dbStoreRun(db, &run, &error), DB_STORED) << error;
    return run;
  }

  // The yields as [units, first_pass, final_pass, retests] rows.
  web::json yields(const RunFilter &filter) {
    DbUnitStats s;
    EXPECT_TRUE(dbUnitStats(db, filter, &s, &error)) << error;
    auto row = [](const DbUnitYieldRow &r) { return web::json{r.units, r.firstPass, r.finalPass, r.retests}; };
    web::json days = web::json::array(), models = web::json::array(), steps = web::json::array(),
              wires = web::json::array();
    for (const DbUnitYieldRow &r : s.days) {
      days.push_back({r.day, r.model, row(r)});
    }
    for (const DbUnitYieldRow &r : s.models) {
      models.push_back({r.model, r.modelName, row(r)});
    }
    for (const DbFailures &e : s.steps) {
      steps.push_back({e.label, e.failures});
    }
    for (const DbFailures &e : s.wires) {
      wires.push_back({e.label, e.pins, e.failures});
    }
    return {{"days", days}, {"models", models}, {"total", row(s.total)}, {"steps", steps}, {"wires", wires}};
  }
};

// Each run with a serial number is the next attempt of its unit, whichever
// station stores it and whatever its type; a failed production or rework
// attempt from the limit on has reached the retest limit; a run stored
// twice takes no attempt.
TEST_F(UnitFixture, EveryRunOfASerialNumberIsItsNextAttempt) {
  dbSetRetestLimit(db, 2);
  struct Case {
    Fact fact;
    int64_t attempt;
    bool limitReached;
  };
  const Case cases[] = {
      {{day0 + 1000, "st-1", "U", RUN_PRODUCTION, VERDICT_FAILED, {"Gpio test"}, "short PB2,PC1"}, 1, false},
      {{day0 + 2000, "st-2", "U", RUN_PRODUCTION, VERDICT_FAILED, {"USB test"}, nullptr}, 2, true},
      {{day0 + 3000, "st-1", "U", RUN_PRODUCTION, VERDICT_OK, {}, nullptr}, 3, false},
      {{day0 + 4000, "st-1", nullptr, RUN_PRODUCTION, VERDICT_FAILED, {"Gpio test"}, nullptr}, 0, false},
      {{day0 + 5000, "st-1", "E", RUN_ENGINEERING, VERDICT_FAILED, {"USB test"}, nullptr}, 1, false},
      {{day0 + 6000, "st-1", "E", RUN_ENGINEERING, VERDICT_FAILED, {"USB test"}, nullptr}, 2, false},
      {{day0 + 7000, "st-2", "G", RUN_GOLDEN, VERDICT_FAILED, {}, nullptr}, 1, false},
      {{day0 + 8000, "st-2", "G", RUN_GOLDEN, VERDICT_FAILED, {}, nullptr}, 2, false},
      {{day0 + 9000, "st-2", "R", RUN_PRODUCTION, VERDICT_INCOMPLETE, {}, nullptr}, 1, false},
      {{day0 + 9500, "st-1", "R", RUN_REWORK, VERDICT_FAILED, {}, nullptr}, 2, true},
      {{day0 + 9600, "st-1", "R", RUN_REWORK, VERDICT_MISMATCH, {}, nullptr}, 3, true},
  };
  std::vector<RunRecord> stored;
  for (const Case &c : cases) {
    RunRecord run = store(c.fact);
    SCOPED_TRACE(std::string(c.fact.serial != nullptr ? c.fact.serial : "-") + " " + std::to_string(c.attempt));
    EXPECT_EQ(run.attempt, c.attempt);
    EXPECT_EQ(run.retestLimitReached, c.limitReached);
    RunRecord back;
    bool found = false;
    ASSERT_TRUE(dbGetRun(db, run.id, &back, &found, &error)) << error;
    ASSERT_TRUE(found);
    EXPECT_EQ(recordToJson(back), recordToJson(run));
    web::json record = web::json::parse(recordToJson(back));
    EXPECT_EQ(record.value("attempt", web::json()), c.attempt > 0 ? web::json(c.attempt) : web::json());
    EXPECT_EQ(record.value("retest_limit_reached", false), c.limitReached);
    EXPECT_EQ(record.value("run_type", "production"), runTypeName(c.fact.type));
    stored.push_back(run);
  }
  // The same run again is a duplicate and takes no attempt.
  RunRecord again = runOf(cases[2].fact, 20);
  EXPECT_EQ(dbStoreRun(db, &again, &error), DB_DUPLICATE) << error;
  RunRecord fourth = store({day0 + 9900, "st-3", "U", RUN_PRODUCTION, VERDICT_OK, {}, nullptr});
  EXPECT_EQ(fourth.attempt, 4);

  // The listing filters by run type; its totals count the runs.
  struct Listing {
    const char *type;
    size_t runs;
  };
  for (const Listing &l :
       {Listing{"production", 6}, Listing{"engineering", 2}, Listing{"golden", 2}, Listing{"rework", 2}}) {
    RunPageRows page;
    ASSERT_TRUE(dbPageRuns(db, filterOf({{"run_type", l.type}}), &page, &error)) << error;
    EXPECT_EQ(page.runs.size(), l.runs) << l.type;
    EXPECT_EQ(page.total, (int64_t)l.runs) << l.type;
    for (const RunSummaryRow &row : page.runs) {
      EXPECT_STREQ(runTypeName(row.run.runType), l.type);
    }
  }

  // One unit's runs, oldest first, with their verdicts and failed steps.
  DbUnit unit;
  bool found = false;
  ASSERT_TRUE(dbUnit(db, "U", 1000, &unit, &found, &error)) << error;
  ASSERT_TRUE(found);
  EXPECT_EQ(unit.attempts, 4);
  EXPECT_EQ(unit.total, 4);
  std::vector<std::pair<int64_t, std::string>> shown;
  for (const RunSummaryRow &row : unit.runs) {
    shown.push_back({row.run.attempt, verdictName(row.run.verdict)});
  }
  EXPECT_EQ(shown,
            (std::vector<std::pair<int64_t, std::string>>{{1, "failed"}, {2, "failed"}, {3, "ok"}, {4, "ok"}}));
  EXPECT_EQ(unit.runs[1].failedSteps, std::vector<std::string>{"USB test"});
  EXPECT_EQ(unit.runs[0].run.diagnosis.size(), 1u);
  ASSERT_TRUE(dbUnit(db, "U", 2, &unit, &found, &error)) << error;
  EXPECT_EQ(unit.runs.size(), 2u);
  EXPECT_EQ(unit.runs[0].run.attempt, 3);
  ASSERT_TRUE(dbUnit(db, "nobody", 1000, &unit, &found, &error)) << error;
  EXPECT_FALSE(found);
}

// A unit failed twice, then passed: no first pass, a final pass and two
// retests; an engineering run and a golden run are no units of the yield;
// a run without a serial number is a unit of its own.
TEST_F(UnitFixture, FirstPassAndFinalYieldsPerModelAndDay) {
  const Fact facts[] = {
      {day0 + 1000, "st-1", "U", RUN_PRODUCTION, VERDICT_FAILED, {"Gpio test"}, "short PB2,PC1"},
      {day0 + 2000, "st-2", "U", RUN_PRODUCTION, VERDICT_FAILED, {"USB test"}, nullptr},
      {day0 + 3000, "st-1", "E", RUN_ENGINEERING, VERDICT_FAILED, {"WLAN test"}, nullptr},
      {day0 + 4000, "st-2", "V", RUN_PRODUCTION, VERDICT_OK, {}, nullptr},
      {day0 + 5000, "st-1", nullptr, RUN_PRODUCTION, VERDICT_FAILED, {"Gpio test"}, "stuck-low PA4"},
      {day0 + 6000, "st-1", nullptr, RUN_ENGINEERING, VERDICT_FAILED, {"Gpio test"}, nullptr},
      // The next day: U passes (a retest of the first day's unit), W fails
      // once; model 13's unit X passes first time; a golden unit fails.
      {day0 + DAY + 1000, "st-1", "U", RUN_PRODUCTION, VERDICT_OK, {}, nullptr},
      {day0 + DAY + 2000, "st-2", "W", RUN_PRODUCTION, VERDICT_FAILED, {"Gpio test"}, "stuck-low PA4"},
      {day0 + DAY + 3000, "st-2", "X", RUN_PRODUCTION, VERDICT_OK, {}, nullptr, 13},
      {day0 + DAY + 4000, "st-2", "G", RUN_GOLDEN, VERDICT_FAILED, {"Boot"}, nullptr},
      // V tested again on an engineering run: no retest of the yield.
      {day0 + DAY + 5000, "st-1", "V", RUN_ENGINEERING, VERDICT_FAILED, {"USB test"}, nullptr},
  };
  for (const Fact &f : facts) {
    store(f);
  }
  web::json all = yields({});
  EXPECT_EQ(all["days"], web::json::parse(R"([
      [20805, 12, [3, 1, 2, 2]],
      [20806, 12, [1, 0, 0, 0]],
      [20806, 13, [1, 1, 1, 0]]])"));
  EXPECT_EQ(all["models"], web::json::parse(R"([
      [12, "Quenmark-8MP", [4, 1, 2, 2]],
      [13, "Quenmark-8MP-WLAN", [1, 1, 1, 0]]])"));
  EXPECT_EQ(all["total"], web::json::parse("[5, 2, 3, 2]"));
  // The failures of first attempts only: U's second attempt and every
  // engineering or golden run are left out.
  EXPECT_EQ(all["steps"], web::json::parse(R"([["Gpio test", 3]])"));
  EXPECT_EQ(all["wires"], web::json::parse(R"([["stuck-low", "PA4", 2], ["short", "PB2,PC1", 1]])"));

  struct Case {
    std::multimap<std::string, std::string> params;
    const char *total;
  };
  const Case cases[] = {
      {{{"since", "2026-12-19"}}, "[2, 1, 1, 0]"},
      {{{"until", "2026-12-19"}}, "[3, 1, 2, 2]"},
      // Parts of days, unit by unit: U's first attempt is before the range.
      {{{"since", "2026-12-18T00:00:01.500Z"}}, "[4, 2, 2, 0]"},
      {{{"since", "2026-12-18T00:00:01.500Z"}, {"until", "2026-12-19T00:00:02.500Z"}}, "[3, 1, 1, 0]"},
      {{{"since", "2026-12-18T00:00:00.500Z"}, {"until", "2026-12-18T00:00:01.500Z"}}, "[1, 0, 1, 2]"},
      // A unit belongs to the station, model and verdict of its first attempt.
      {{{"station", "st-1"}}, "[2, 0, 1, 2]"},
      {{{"station", "st-2"}}, "[3, 2, 2, 0]"},
      {{{"model", "13"}}, "[1, 1, 1, 0]"},
      {{{"verdict", "failed"}}, "[3, 0, 1, 2]"},
      {{{"serial_number", "U"}}, "[1, 0, 1, 2]"},
      {{{"serial_number", "U"}, {"since", "2026-12-19"}}, "[0, 0, 0, 0]"},
      {{{"serial_number", "E"}}, "[0, 0, 0, 0]"},
      {{{"line", "L9"}}, "[0, 0, 0, 0]"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(yields(filterOf(c.params))["total"], web::json::parse(c.total)) << web::json(c.params).dump();
  }
}

// Two stations store attempts of one unit at the same time, each on its own
// connection: every attempt is given once, 1 to N, and the unit's yield
// counts it once with all its retests.
TEST_F(UnitFixture, TwoStationsStoringOneUnitAtOnce) {
  const int PER_STATION = 15;
  std::vector<int64_t> attempts[2];
  std::string errors[2];
  auto station = [&](int k) {
    std::string error;
    Database *own = dbOpen(url, &error);
    if (own == nullptr) {
      errors[k] = error;
      return;
    }
    for (int n = 0; n < PER_STATION; n++) {
      Fact f{day0 + 1000 + n * 10 + k,
             k == 0 ? "st-1" : "st-2",
             "SHARED",
             RUN_PRODUCTION,
             n + 1 == PER_STATION && k == 1 ? VERDICT_OK : VERDICT_FAILED,
             {},
             nullptr};
      RunRecord run = runOf(f, (uint64_t)(k * 1000 + n * 10));
      run.source = k == 0 ? "journal:a" : "journal:b";
      if (dbStoreRun(own, &run, &error) != DB_STORED) {
        errors[k] = error;
        break;
      }
      attempts[k].push_back(run.attempt);
    }
    dbClose(own);
  };
  std::thread a(station, 0), b(station, 1);
  a.join();
  b.join();
  ASSERT_EQ(errors[0], "");
  ASSERT_EQ(errors[1], "");
  std::vector<int64_t> all = attempts[0];
  all.insert(all.end(), attempts[1].begin(), attempts[1].end());
  std::sort(all.begin(), all.end());
  std::vector<int64_t> want;
  for (int64_t n = 1; n <= 2 * PER_STATION; n++) {
    want.push_back(n);
  }
  EXPECT_EQ(all, want);
  for (const std::vector<int64_t> &own : attempts) {
    EXPECT_TRUE(std::is_sorted(own.begin(), own.end()));
  }
  DbUnit unit;
  bool found = false;
  ASSERT_TRUE(dbUnit(db, "SHARED", 1000, &unit, &found, &error)) << error;
  EXPECT_EQ(unit.attempts, 2 * PER_STATION);
  web::json total = yields({})["total"];
  EXPECT_EQ(total[0], 1);
  EXPECT_EQ(total[3], 2 * PER_STATION - 1);
}

}  // namespace
