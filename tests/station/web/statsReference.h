// The statistics' document made the plain way, as objects dumped by json:
// the reference whose bytes web::statsJson must give.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include "webApi.h"

// Builds the statistics' answer as a tree of json objects and dumps it once at the end.
// referenceStats walks the run rows and the unit rows of a web::Stats and turns each into an
// object through the small helpers: a date, a model or null, a row of shares, a Pareto with its
// running share. json keeps an object's keys sorted, so the order in which members are set here
// does not reach the text. sameText then compares such a text with another and reports the first
// difference.
inline web::json referenceDay(int64_t day) {
  // Days count from 1970-01-01 in UTC, negative ones before it: 20805 * 86400 = 1797552000
  // seconds, which gives "2026-12-18".
  time_t seconds = static_cast<time_t>(day * 86400);
  struct tm tm;
  gmtime_r(&seconds, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

inline web::json referenceModel(int number, const std::string &name) {
  // A number below 0 stands for no model and becomes null. 0 is still a model, even with an empty
  // name.
  return number < 0 ? web::json() : web::json{{"number", number}, {"name", name}};
}

inline web::json referencePareto(const std::vector<station::DbFailures> &entries, bool wires) {
  web::json list = web::json::array();
  double total = 0, running = 0;
  // The total must be known before the first share can be taken, hence two passes. Failures of 3
  // and 1 make a total of 4 and shares of 0.75 and 1.0.
  for (const station::DbFailures &e : entries) {
    total += static_cast<double>(e.failures);
  }
  for (const station::DbFailures &e : entries) {
    running += static_cast<double>(e.failures);
    web::json entry = {{wires ? "kind" : "step", e.label}, {"failures", e.failures}};
    if (wires) {
      entry["tester_pin"] = e.pins;
    }
    // A list whose failures are all 0 gets 0.0 here, as 0/0 would be no number.
    entry["cumulative"] = total > 0 ? running / total : 0.0;
    list.push_back(entry);
  }
  return list;
}

inline web::json referenceUnitRow(const station::DbUnitYieldRow &y) {
  // Without units the share is the double 0.0, which prints as 0.0 and not 0. Retests may exceed
  // the units: 7 over 3 gives 2.3333333333333335.
  auto share = [&](int64_t n) { return y.units > 0 ? static_cast<double>(n) / y.units : 0.0; };
  return {{"units", y.units},
          {"first_pass", y.firstPass},
          {"final_pass", y.finalPass},
          {"retests", y.retests},
          {"first_pass_yield", share(y.firstPass)},
          {"final_yield", share(y.finalPass)},
          {"retests_per_unit", share(y.retests)}};
}

inline std::string referenceStats(const web::Stats &s, const web::json &attention) {
  web::json yield = web::json::array(), days = web::json::array(), models = web::json::array();
  for (const station::DbYieldRow &y : s.runs.yield) {
    yield.push_back({{"day", referenceDay(y.day)},
                     {"model", referenceModel(y.model, y.modelName)},
                     {"runs", y.runs},
                     {"passed", y.passed},
                     {"units", y.units},
                     {"first_pass", y.firstPass},
                     {"first_pass_yield", y.units > 0 ? static_cast<double>(y.firstPass) / y.units : 0.0}});
  }
  for (const station::DbUnitYieldRow &y : s.units.days) {
    web::json row = referenceUnitRow(y);
    row["day"] = referenceDay(y.day);
    row["model"] = referenceModel(y.model, y.modelName);
    days.push_back(row);
  }
  for (const station::DbUnitYieldRow &y : s.units.models) {
    web::json row = referenceUnitRow(y);
    row["model"] = referenceModel(y.model, y.modelName);
    models.push_back(row);
  }
  web::json document = {
      {"attention", attention},
      {"yield", yield},
      {"pareto",
       {{"steps", referencePareto(s.runs.steps, false)}, {"wires", referencePareto(s.runs.wires, true)}}},
      {"unit_yield",
       {{"days", days},
        {"models", models},
        {"total", referenceUnitRow(s.units.total)},
        {"first_attempts",
         {{"steps", referencePareto(s.units.steps, false)}, {"wires", referencePareto(s.units.wires, true)}}}}}};
  return web::dumpJson(document);
}

// Where two texts part, with some bytes around it (the whole texts are
// megabytes at times).
inline ::testing::AssertionResult sameText(const std::string &got, const std::string &want) {
  if (got == want) {
    return ::testing::AssertionSuccess();
  }
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) {
    at++;
  }
  // At most 120 bytes before the difference are shown: at 300 the excerpt starts at 180. The test
  // for small values keeps the unsigned subtraction from wrapping, and since `at` never passes the
  // end of the shorter text, both substr calls start within range.
  size_t from = at < 120 ? 0 : at - 120;
  return ::testing::AssertionFailure() << "the texts part at byte " << at << " of " << got.size() << " and "
                                       << want.size() << ":\n  got  ..." << got.substr(from, 240) << "\n  want ..."
                                       << want.substr(from, 240);
}
