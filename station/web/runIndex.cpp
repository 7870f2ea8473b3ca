/*
 * Answers the history's pages and the statistics from compact run records in which texts are ids
 * into one shared table. add() settles which run is the first of its serial number and files the
 * run by start time. page() and stats() have matcher() turn the filter into ids and times, then
 * test the runs one by one. Nothing here locks, so a caller that adds in one thread and reads in
 * another has to keep the two apart.
 */
#include "runIndex.h"

#include <algorithm>
#include <ctime>

namespace web {

namespace {

constexpr uint8_t noVerdict = 0xff;
constexpr int64_t dayMs = 86400000;

// A text outside the four known verdicts becomes noVerdict, so such a run still counts as a run
// but not as passed.
uint8_t verdictIndex(const std::string &verdict) {
  for (uint8_t i = 0; i < 4; i++) {
    if (verdict == verdicts[i]) {
      return i;
    }
  }
  return noVerdict;
}

// Entries of a Pareto, most failures first (ties by their label).
template <typename Label>
json pareto(const std::map<uint32_t, int64_t> &counts, Label label) {
  std::vector<std::pair<int64_t, uint32_t>> order;
  for (const auto &entry : counts) {
    order.push_back({entry.second, entry.first});
  }
  std::sort(order.begin(), order.end(), [&](const auto &a, const auto &b) {
    return a.first != b.first ? a.first > b.first : label(a.second).dump() < label(b.second).dump();
  });
  json out = json::array();
  for (size_t i = 0; i < order.size() && i < 50; i++) {
    json entry = label(order[i].second);
    entry["failures"] = order[i].first;
    out.push_back(entry);
  }
  return out;
}

}  // namespace

// An id is the name's position in names_, which only grows, so ids stay valid. The table starts
// with "" as id 0, which frees 0 to mean no serial number in a Run and no restriction in a Match.
uint32_t RunIndex::intern(const std::string &name) {
  auto it = nameIds_.find(name);
  if (it != nameIds_.end()) {
    return it->second;
  }
  uint32_t id = static_cast<uint32_t>(names_.size());
  names_.push_back(name);
  nameIds_.emplace(name, id);
  return id;
}

void RunIndex::add(const RunFact &fact) {
  if (byId_.count(fact.id) != 0) {
    return;
  }
  Run run{fact.id, fact.startedMs, intern(fact.station), fact.model,
          intern(fact.modelName), 0, verdictIndex(fact.verdict), true, {}, {}};
  if (fact.hasSerialNumber) {
    // Interned apart from the empty name, so that "" is a serial number too.
    run.serial = intern("#" + fact.serialNumber);
  }
  for (const std::string &step : fact.failedSteps) {
    run.failedSteps.push_back(intern(step));
  }
  for (const auto &fault : fact.faults) {
    std::pair<uint32_t, uint32_t> key{intern(fault.first), intern(fault.second)};
    auto it = faultIds_.find(key);
    if (it == faultIds_.end()) {
      it = faultIds_.emplace(key, static_cast<uint32_t>(faultKinds_.size())).first;
      faultKinds_.push_back(key);
    }
    run.faults.push_back(it->second);
  }
  // The position the run takes at the push_back below; firstOf_ is given it in advance.
  size_t index = runs_.size();
  auto earlier = [](const Run &a, const Run &b) {
    return a.startedMs != b.startedMs ? a.startedMs < b.startedMs : a.id < b.id;
  };
  // A run without a serial number keeps first as true and counts as a unit by itself. Otherwise
  // one run per serial number holds the flag: if id 7 started at 2000 ms and id 9 arrives with
  // 1000 ms, id 7 loses it and firstOf_ points to id 9.
  if (run.serial != 0) {
    auto first = firstOf_.find(run.serial);
    if (first == firstOf_.end()) {
      firstOf_[run.serial] = index;
    } else if (earlier(run, runs_[first->second])) {
      // A recording imported late holds an earlier run of the unit.
      runs_[first->second].first = false;
      first->second = index;
    } else {
      run.first = false;
    }
  }
  runs_.push_back(std::move(run));
  byId_[fact.id] = index;
  maxId_ = std::max(maxId_, fact.id);
  // Must follow the push_back, since the comparison reads runs_[index]. A run newer than the rest
  // lands at the end; a late import shifts the later entries.
  auto at = std::upper_bound(byTime_.begin(), byTime_.end(), index,
                             [&](size_t a, size_t b) { return earlier(runs_[a], runs_[b]); });
  byTime_.insert(at, index);
}

bool RunIndex::Match::operator()(const Run &run) const {
  return !(filter->model && run.model != *filter->model) && !(filter->verdict && run.verdict != verdict) &&
         !(station != 0 && run.station != station) && !(serial != 0 && run.serial != serial) &&
         run.startedMs >= since && run.startedMs < until;
}

// match keeps a pointer to filter, so filter must outlive it.
bool RunIndex::matcher(const RunFilter &filter, Match &match) const {
  match.filter = &filter;
  match.since = filter.since ? timeMs(*filter.since) : INT64_MIN;
  match.until = filter.until ? timeMs(*filter.until) : INT64_MAX;
  match.verdict = filter.verdict ? verdictIndex(*filter.verdict) : noVerdict;
  if (filter.station) {
    auto it = nameIds_.find(*filter.station);
    if (it == nameIds_.end()) {
      return false;
    }
    match.station = it->second;
  }
  if (filter.serialNumber) {
    auto it = nameIds_.find("#" + *filter.serialNumber);
    if (it == nameIds_.end()) {
      return false;
    }
    match.serial = it->second;
  }
  return true;
}

std::vector<int64_t> RunIndex::page(const RunFilter &filter, int64_t &total) const {
  std::vector<int64_t> ids;
  total = 0;
  Match match;
  if (!matcher(filter, match)) {
    return ids;
  }
  int64_t afterMs = filter.after ? timeMs(filter.after->started) : 0;
  int64_t skipped = 0;
  for (auto it = byTime_.rbegin(); it != byTime_.rend(); ++it) {
    const Run &run = runs_[*it];
    if (!match(run)) {
      continue;
    }
    // Counted ahead of the cursor, limit and offset, which is why the loop runs on after the page
    // is full. With five matches, limit 2, offset 1 and no cursor, ids holds the second and third
    // newest and total is 5.
    total++;
    // Runs of the same millisecond are told apart by id, as in byTime_, so that a page neither
    // repeats nor drops one at the boundary.
    bool older = !filter.after || run.startedMs < afterMs || (run.startedMs == afterMs && run.id < filter.after->id);
    if (!older || static_cast<int64_t>(ids.size()) >= filter.limit) {
      continue;
    }
    if (skipped < filter.offset) {
      skipped++;
      continue;
    }
    ids.push_back(run.id);
  }
  return ids;
}

std::vector<std::string> RunIndex::failedSteps(int64_t id) const {
  std::vector<std::string> names;
  auto it = byId_.find(id);
  if (it != byId_.end()) {
    for (uint32_t step : runs_[it->second].failedSteps) {
      names.push_back(names_[step]);
    }
  }
  return names;
}

Stats RunIndex::stats(const RunFilter &filter) const {
  struct Day {
    int64_t runs = 0, passed = 0, units = 0, firstPass = 0;
    uint32_t modelName = 0;
  };
  std::map<std::pair<int64_t, int32_t>, Day> days;
  std::map<uint32_t, int64_t> steps, wires;
  Stats stats;
  Match match;
  if (!matcher(filter, match)) {
    return stats;
  }
  const uint8_t ok = 0;  // verdicts[0]
  for (const Run &run : runs_) {
    if (!match(run)) {
      continue;
    }
    // Rounds down for times before 1970 too: -1 ms gives -86400000 / 86400000 = day -1, where
    // plain division would give day 0.
    Day &day = days[{run.startedMs >= 0 ? run.startedMs / dayMs : (run.startedMs - dayMs + 1) / dayMs, run.model}];
    day.runs++;
    day.passed += run.verdict == ok ? 1 : 0;
    // The flag was settled over the whole index, not over the filter: a unit whose first run lies
    // before since adds to runs here but not to units.
    day.units += run.first ? 1 : 0;
    day.firstPass += run.first && run.verdict == ok ? 1 : 0;
    day.modelName = run.modelName;
    for (uint32_t step : run.failedSteps) {
      steps[step]++;
    }
    for (uint32_t fault : run.faults) {
      wires[fault]++;
    }
  }
  for (const auto &entry : days) {
    const Day &d = entry.second;
    char text[16];
    // The day number is turned back into seconds and read as UTC, so days begin at midnight UTC.
    time_t seconds = static_cast<time_t>(entry.first.first * 86400);
    struct tm tm;
    gmtime_r(&seconds, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    json model = entry.first.second < 0 ? json() : json{{"number", entry.first.second}, {"name", names_[d.modelName]}};
    stats.yield.push_back({{"day", text},
                           {"model", model},
                           {"runs", d.runs},
                           {"passed", d.passed},
                           {"units", d.units},
                           {"first_pass", d.firstPass},
                           {"first_pass_yield", d.units > 0 ? static_cast<double>(d.firstPass) / d.units : 0.0}});
  }
  stats.paretoSteps = pareto(steps, [&](uint32_t name) { return json{{"step", names_[name]}}; });
  stats.paretoWires = pareto(wires, [&](uint32_t fault) {
    return json{{"kind", names_[faultKinds_[fault].first]}, {"tester_pin", names_[faultKinds_[fault].second]}};
  });
  return stats;
}

}  // namespace web
