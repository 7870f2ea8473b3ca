// The station's one filter of runs: the export, the page's history and its
// statistics all take it, and the database applies it (its rule is the
// WHERE clause that database.cpp builds from it); and the history's rows
// as plain columns. Plain data, no dependencies, so that the web layer
// shares it without the database.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

namespace station {

// Every field left empty matches every run. Times are UTC in the records'
// form ("2026-12-18T19:20:21.123Z", see recordJson.h). A position in the
// history is a run's start and id: newest first is by start, then id.
struct RunCursor {
  std::string started;
  int64_t id = 0;
};

struct RunFilter {
  std::optional<int> model;                 // the announced model's number
  std::optional<std::string> verdict;       // a verdict's name
  std::optional<std::string> station;       // station id, exactly
  std::optional<std::string> line;          // line id, exactly
  std::optional<std::string> serialNumber;  // exactly
  std::optional<std::string> runType;       // a run type's name
  std::optional<std::string> since;         // started at or after
  std::optional<std::string> until;         // started before
  // Pages only: runs older (by start, then id) than this one, newest first.
  std::optional<RunCursor> after;
  int limit = 50;
  int64_t offset = 0;
};

// A history row's plain columns, as an export of the history's rows reads
// them from the database: the texts are the database's, valid only during
// the call that gives them.
struct RunFields {
  int64_t id = 0, startedMs = 0, endedMs = 0;
  int modelNumber = -1, expectedModel = -1;  // -1: none
  std::string_view station, modelName, serialNumber;
  bool hasSerialNumber = false;
  std::string_view verdict;      // a verdict's name (stationRecord.h)
  std::string_view failedSteps;  // the failed steps' names, one a line
};

// The largest offset a page may skip: deeper pages go by the cursor, which
// costs the same at any depth.
constexpr int64_t DB_MAX_OFFSET = 10000;

}  // namespace station
