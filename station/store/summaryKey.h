// The key of a summary row (run_days and unit_days, and with their label
// the step and fault rows): a UTC day (days since 1970-01-01), station,
// line, model (-1: none) and verdict. The line's tables (line_days ...)
// hold the same rows without the station: the stations' rows added up.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <tuple>
#include <utility>

namespace station {

struct DayKey {
  int64_t day;
  std::string station, line;
  int model;
  std::string verdict;
  bool operator<(const DayKey &o) const {
    return std::tie(day, station, line, model, verdict) < std::tie(o.day, o.station, o.line, o.model, o.verdict);
  }
};

// A row's key in the line's tables.
inline DayKey withoutStation(DayKey k) {
  k.station.clear();
  return k;
}
inline std::pair<DayKey, std::string> withoutStation(std::pair<DayKey, std::string> k) {
  k.first.station.clear();
  return k;
}
inline std::tuple<DayKey, std::string, std::string> withoutStation(
    std::tuple<DayKey, std::string, std::string> k) {
  std::get<0>(k).station.clear();
  return k;
}

// The line's rows of the stations' `rows`: their counts added up (by
// add(&sum, counts)) under the keys without the station.
template <class Key, class Counts, class Add>
std::map<Key, Counts> lineRows(const std::map<Key, Counts> &rows, Add add) {
  std::map<Key, Counts> out;
  for (const auto &[key, counts] : rows) {
    add(&out[withoutStation(key)], counts);
  }
  return out;
}

// The same for rows of one count (the failures of a step or a fault).
template <class Key>
std::map<Key, int64_t> lineRows(const std::map<Key, int64_t> &rows) {
  return lineRows(rows, [](int64_t *sum, int64_t n) { *sum += n; });
}

}  // namespace station
