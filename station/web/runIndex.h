// The facts of every stored run that the history's filters and the
// statistics need, kept in memory by the page's store and brought up to
// date from the database as runs arrive (runs are only ever added).
//
// Why in memory: the first-pass yield ranks every run of a serial number
// ever stored, and the history's total counts every match; over a line's
// hundred thousand runs both take hundreds of milliseconds as SQL on each
// request, and a few milliseconds here. The database still gives each
// page's rows, so a record is read from one place.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "webApi.h"

namespace web {

// One run as the database gives it to the index.
struct RunFact {
  int64_t id = 0;
  int64_t startedMs = 0;
  std::string station;
  int model = -1;  // -1: no model announced
  std::string modelName;
  bool hasSerialNumber = false;
  std::string serialNumber;
  std::string verdict;
  std::vector<std::string> failedSteps;
  std::vector<std::pair<std::string, std::string>> faults;  // kind, tester pins
};

class RunIndex {
 public:
  // Adds a run; a run already there (same id) is left as it is.
  void add(const RunFact &fact);

  bool has(int64_t id) const { return byId_.count(id) != 0; }
  size_t size() const { return runs_.size(); }
  int64_t maxId() const { return maxId_; }

  // The ids of one page of the history, newest first (by start, then id),
  // and the number of runs that match in all.
  std::vector<int64_t> page(const RunFilter &filter, int64_t &total) const;

  Stats stats(const RunFilter &filter) const;

  // The names of a stored run's failed steps, in step order.
  std::vector<std::string> failedSteps(int64_t id) const;

 private:
  struct Run {
    int64_t id;
    int64_t startedMs;
    uint32_t station;
    int32_t model;
    uint32_t modelName;
    uint32_t serial;  // 0: none
    uint8_t verdict;
    bool first;  // the first run of its serial number (by start, then id)
    std::vector<uint32_t> failedSteps;
    std::vector<uint32_t> faults;
  };

  // A filter in the index's terms.
  struct Match {
    const RunFilter *filter;
    uint32_t station = 0, serial = 0;  // 0: any
    int64_t since, until;
    uint8_t verdict;
    bool operator()(const Run &run) const;
  };

  uint32_t intern(const std::string &name);
  // False when the filter names a station or serial number that nothing
  // stored has (so nothing matches).
  bool matcher(const RunFilter &filter, Match &match) const;

  std::vector<Run> runs_;                         // in the order added
  std::vector<size_t> byTime_;                    // indexes of runs_, oldest first
  std::unordered_map<int64_t, size_t> byId_;
  std::unordered_map<uint32_t, size_t> firstOf_;  // serial -> its first run
  int64_t maxId_ = 0;
  // Every text of the runs once: stations, model names, step names, fault
  // kinds and pins, and serial numbers (as "#" + serial number).
  std::vector<std::string> names_{""};
  std::unordered_map<std::string, uint32_t> nameIds_{{"", 0}};
  std::vector<std::pair<uint32_t, uint32_t>> faultKinds_;  // (kind, pins) as names
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> faultIds_;
};

}  // namespace web
