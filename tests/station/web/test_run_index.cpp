// The page's index of stored runs: paging and filters of the history, and
// the statistics (first-pass yield per model and day, Pareto of failures).
#include <gtest/gtest.h>

#include "runIndex.h"

using web::json;

namespace {

const int64_t day0 = 1797552000000;  // 2026-12-18T00:00:00Z

web::RunFact fact(int64_t id, int64_t startedMs, const char *station, int model, const char *serial,
                  const char *verdict, std::vector<std::string> failed = {},
                  std::vector<std::pair<std::string, std::string>> faults = {}) {
  web::RunFact f;
  f.id = id;
  f.startedMs = startedMs;
  f.station = station;
  f.model = model;
  f.modelName = model == 13 ? "Quenmark-8MP-WLAN" : model == 12 ? "Quenmark-8MP" : "";
  f.hasSerialNumber = serial != nullptr;
  f.serialNumber = serial ? serial : "";
  f.verdict = verdict;
  f.failedSteps = failed;
  f.faults = faults;
  return f;
}

web::RunFilter filter(std::multimap<std::string, std::string> params) {
  web::RunFilter f;
  std::string error;
  EXPECT_TRUE(web::parseRunFilter(params, f, error)) << error;
  return f;
}

struct IndexFixture : ::testing::Test {
  web::RunIndex index;
  void SetUp() override {
    // Unit A fails, then passes on a retest the same day; B passes first
    // time; C (model 13) fails twice on the next day; two runs without
    // serial numbers are units of their own.
    index.add(fact(1, day0 + 1000, "st-1", 12, "A", "failed", {"Gpio test"}, {{"short", "PB2,PC1"}}));
    index.add(fact(2, day0 + 2000, "st-2", 12, "B", "ok"));
    index.add(fact(3, day0 + 3000, "st-1", 12, "A", "ok"));
    index.add(fact(4, day0 + 86400000 + 10, "st-2", 13, "C", "failed", {"WLAN test", "USB test"}));
    index.add(fact(5, day0 + 86400000 + 20, "st-2", 13, "C", "failed", {"WLAN test"}, {{"stuck-low", "PA4"}}));
    index.add(fact(6, day0 + 86400000 + 30, "st-1", 13, nullptr, "ok"));
    index.add(fact(7, day0 + 86400000 + 40, "st-1", -1, nullptr, "incomplete"));
  }
};

std::vector<int64_t> ids(const web::RunIndex &index, const web::RunFilter &f, int64_t &total) {
  return index.page(f, total);
}

TEST_F(IndexFixture, PagesAndFilters) {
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
      {{{"model", "13"}, {"verdict", "failed"}}, {5, 4}, 2},
      {{{"serial_number", "A"}}, {3, 1}, 2},
      {{{"since", "2026-12-19"}}, {7, 6, 5, 4}, 4},
      {{{"until", "2026-12-18T00:00:02Z"}}, {1}, 1},
      {{{"after", "2026-12-19T00:00:00.020Z,5"}}, {4, 3, 2, 1}, 7},
  };
  for (const Case &c : cases) {
    int64_t total = -1;
    EXPECT_EQ(ids(index, filter(c.params), total), c.ids) << json(c.params).dump();
    EXPECT_EQ(total, c.total) << json(c.params).dump();
  }
}

TEST_F(IndexFixture, FirstPassYieldPerModelAndDay) {
  web::Stats s = index.stats({});
  ASSERT_EQ(s.yield.size(), 3u) << s.yield.dump();
  EXPECT_EQ(s.yield[0], json::parse(R"({"day":"2026-12-18","model":{"number":12,"name":"Quenmark-8MP"},
      "runs":3,"passed":2,"units":2,"first_pass":1,"first_pass_yield":0.5})"));
  EXPECT_EQ(s.yield[1]["day"], "2026-12-19");
  EXPECT_EQ(s.yield[1]["model"], json());
  EXPECT_EQ(s.yield[1]["units"], 1);
  EXPECT_EQ(s.yield[2], json::parse(R"({"day":"2026-12-19","model":{"number":13,"name":"Quenmark-8MP-WLAN"},
      "runs":3,"passed":1,"units":2,"first_pass":1,"first_pass_yield":0.5})"));

  // A filter counts only its runs, but a unit's first pass stays its first
  // run ever: A's retest on its own is no first pass.
  s = index.stats(filter({{"verdict", "ok"}, {"model", "12"}}));
  ASSERT_EQ(s.yield.size(), 1u);
  EXPECT_EQ(s.yield[0]["runs"], 2);
  EXPECT_EQ(s.yield[0]["units"], 1);
  EXPECT_EQ(s.yield[0]["first_pass"], 1);
}

TEST_F(IndexFixture, ParetoOfStepsAndWires) {
  web::Stats s = index.stats({});
  EXPECT_EQ(s.paretoSteps, json::parse(R"([{"step":"WLAN test","failures":2},{"step":"Gpio test","failures":1},
      {"step":"USB test","failures":1}])"));
  EXPECT_EQ(s.paretoWires, json::parse(R"([{"kind":"short","tester_pin":"PB2,PC1","failures":1},
      {"kind":"stuck-low","tester_pin":"PA4","failures":1}])"));
  EXPECT_EQ(index.stats(filter({{"station", "st-1"}})).paretoWires.size(), 1u);
  EXPECT_EQ(index.failedSteps(4), (std::vector<std::string>{"WLAN test", "USB test"}));
  EXPECT_EQ(index.failedSteps(2), std::vector<std::string>{});
  EXPECT_EQ(index.failedSteps(99), std::vector<std::string>{});
}

TEST(RunIndex, ARecordingImportedLateMovesTheFirstPass) {
  web::RunIndex index;
  index.add(fact(10, day0 + 5000, "st-1", 12, "D", "ok"));
  index.add(fact(11, day0 + 1000, "st-9", 12, "D", "failed"));  // an earlier run, stored later
  index.add(fact(11, day0 + 1000, "st-9", 12, "D", "failed"));  // the same run again: kept once
  web::Stats s = index.stats({});
  ASSERT_EQ(s.yield.size(), 1u);
  EXPECT_EQ(s.yield[0]["runs"], 2);
  EXPECT_EQ(s.yield[0]["units"], 1);
  EXPECT_EQ(s.yield[0]["first_pass"], 0);
  int64_t total = 0;
  EXPECT_EQ(index.page({}, total), (std::vector<int64_t>{10, 11}));
}

}  // namespace
