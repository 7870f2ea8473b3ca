// The station's web API without the HTTP server: the filters of the run
// history as the query string gives them, the store the handlers read, and
// the documents they answer with (JSON, JUnit XML, CSV). Everything here is a
// plain function of its arguments, so the server's threads share nothing but
// the store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database.h"
#include "junit.h"
#include "runFilter.h"
#include "stationRecord.h"
#include "units.h"

namespace web {

using json = nlohmann::json;

// The verdicts a record can hold, by name in their order (GET /api/verdicts,
// which the page's filter and colours read): stationRecord.h's.
json verdictsDocument();

// The run types by name in their order (GET /api/run-types, which the
// page's filter reads): stationRecord.h's.
json runTypesDocument();

// The history's filter and cursor are the station's own (runFilter.h):
// parsed here, applied by the database.
using RunCursor = station::RunCursor;
using RunFilter = station::RunFilter;
using RunFields = station::RunFields;

// Largest page a client may ask for.
constexpr int runPageMax = 1000;

// Runs in a page of the CSV download (RunStore::csvRows). A page is read in
// one answer of the database and written at once: what a download holds is
// that answer and its rows (about 2 MB for the runs a line makes), whatever
// its range. Each page costs a statement and a round of the server's
// threads: a day of a line's runs (19 000) is four of them.
constexpr int csvPageRuns = 5000;

// Parses the query parameters of GET /api/runs, /api/stats and the CSV
// download: model (number), verdict, station, line ("*": every line; none:
// the station's own), serial_number, run_type, since, until
// (ISO-8601 UTC: a date, or a date and time with optional seconds and
// milliseconds, ending in Z or without zone), limit (1..runPageMax), offset
// (0..station::DB_MAX_OFFSET), after (a cursor from a previous page: "STARTED,ID"). Any other
// parameter, a repeated one, or a value out of its range is an error: false
// with a message naming the parameter.
bool parseRunFilter(const std::multimap<std::string, std::string> &params, RunFilter &filter, std::string &error);

// "production, engineering, golden or rework"
std::string runTypeChoices();

// Normalises an ISO-8601 UTC time to "YYYY-MM-DDTHH:MM:SS.mmmZ" (the form of
// the records, so that text order is time order). False when it is not one.
bool normaliseTime(const std::string &text, std::string &out);

// Milliseconds since the epoch (UTC) of an ISO-8601 time as normaliseTime
// takes it; -1 when it is not one.
int64_t timeMs(const std::string &text);

// A history row: the record without the steps' lines, with the names of
// the failed steps.
json runSummary(const json &record);

struct RunPage {
  std::vector<json> runs;  // summaries, newest first
  int64_t total = 0;       // runs that match the filter, all pages
};

enum class StoreStatus { ok, notFound, unavailable };

// GET /api/stats: yield per model and day, and the Pareto of failures.
//   yield: [{day, model: {number, name} | null, runs, passed,
//            units, first_pass, first_pass_yield}]  (first_pass_yield in 0..1)
//   pareto: {steps: [{step, failures, cumulative}],
//            wires: [{kind, tester_pin, failures, cumulative}]}  most failures first
// A unit is a serial number; its first pass is its first recorded run ever
// (a run without a serial number is a unit of its own). The filter chooses
// which runs are counted (its paging fields are ignored).
//   unit_yield: {days: [{day, model, units, first_pass, final_pass,
//                first_pass_yield, final_yield, retests, retests_per_unit}],
//                models: [the same over the range, without day],
//                total: {the same without day and model},
//                first_attempts: {steps: [{step, failures, cumulative}],
//                                 wires: [{kind, tester_pin, failures, cumulative}]}}
//   attention: [{kind, message, since}] (the station's, stationWeb.h)
// The unit yields count production runs only, each unit on the day,
// station, line, model and verdict of its first production attempt
// (units.h): first_pass when that attempt passed, final_pass when its
// latest one did, retests its production attempts after the first.
// A store gives the rows as the database sums them; statsJson writes the
// document's text from them.
struct Stats {
  station::DbStats runs;       // yield, pareto
  station::DbUnitStats units;  // unit_yield
};

// The counters of GET /metrics: one station's totals over every run the
// database holds (from its summary rows), and where the database's record
// of the station's stream ends.
struct MetricsCounts {
  struct Runs {
    int model = -1;  // -1: no model announced
    std::string verdict;
    int64_t runs = 0, units = 0;  // units: runs that were their unit's first
  };
  std::vector<Runs> runs;
  std::vector<std::pair<std::string, int64_t>> stepFailures;  // by step name
  std::vector<std::pair<std::string, int64_t>> faults;        // by fault kind
  uint64_t sourceEnd = 0;  // end offset of the last run stored from `source`; 0: none
  // The station's upload queue: runs pending and rejected, the last
  // delivery (ms since the epoch, -1: none).
  int64_t outboxPending = 0, outboxRejected = 0, lastUploadMs = -1;
};

// What the handlers read. A store is shared by the server's threads: each
// call must be safe to make from any thread at any time.
class RunStore {
 public:
  virtual ~RunStore() = default;
  virtual StoreStatus listRuns(const RunFilter &filter, RunPage &page, std::string &error) = 0;
  virtual StoreStatus getRun(int64_t id, json &record, std::string &error) = 0;
  virtual StoreStatus stats(const RunFilter &filter, Stats &stats, std::string &error) = 0;
  // `source` "" asks for no end offset.
  virtual StoreStatus counters(const std::string &station, const std::string &source, MetricsCounts &counts,
                               std::string &error) = 0;
  // The upload's queue (GET /api/outbox): {"pending", "rejected",
  // "last_success" (a time or null), "head": {"id", "queued", "attempts",
  // "error"} | null, "rejected_runs": [{"id", "station", "status",
  // "answer", "rejected"}] (newest first)}. A store without one: notFound.
  virtual StoreStatus outbox(json &document, std::string &error) {
    (void)document;
    error = "this store keeps no upload queue";
    return StoreStatus::notFound;
  }
  // One unit (GET /api/units/SERIAL): {"serial_number", "attempts",
  // "total", "runs": [history rows with "attempt", oldest first, at most
  // runPageMax of the latest]}; notFound for a serial number the store
  // holds nothing of.
  virtual StoreStatus unit(const std::string &serialNumber, json &document, std::string &error) {
    (void)serialNumber;
    (void)document;
    error = "this store keeps no units";
    return StoreStatus::notFound;
  }
  // A page of the CSV download: the rows (csvRow) of the runs listRuns
  // gives for `filter`, appended to `out`; `rows` counts them and `last` is
  // the last one's place (for the next page's cursor). This one goes
  // through listRuns; a store may write them from its own columns.
  virtual StoreStatus csvRows(const RunFilter &filter, std::string &out, size_t &rows, RunCursor &last,
                              std::string &error);
};

// The statistics' document, {"attention", "pareto", "unit_yield",
// "yield"}, written straight into its text: a year of days is tens of
// thousands of rows, and a document made of them cost several times what
// the database takes to sum them. The bytes are those dumpJson gives for
// the same document: each object's keys in json's order (sorted), numbers
// as json prints them, a Pareto's entries with their cumulative share
// ("cumulative", 0..1, in the order given: most failures first).
std::string statsJson(const Stats &stats, const json &attention);

// An error answer: {"status": N, "error": message}.
json errorDocument(int status, const std::string &message);

// A run as a JUnit XML document: the station's one writer (junit.h).
using station::runJunit;

// The CSV header line and one history row (RFC 4180 quoting, CRLF ends).
std::string csvHeader();
std::string csvRow(const json &summary);
// The same row from a run's plain columns, appended to `out`, with no
// record made and read back: the bytes csvRow(runSummary(record)) gives.
void appendCsvRow(std::string &out, const RunFields &run);

// Text as JSON, with bytes that are no UTF-8 replaced (a terminal may
// carry anything).
std::string dumpJson(const json &document);

}  // namespace web
