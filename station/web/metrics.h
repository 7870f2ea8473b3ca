// GET /metrics: the station in the Prometheus text format (version 0.0.4),
// for the monitoring a factory already runs.
//
// Counters (this station's runs in the database, so they survive a
// restart; archiving runs lowers them, which Prometheus takes for a reset):
//   station_runs_total{model,verdict,run_type}   run_type "production"
//   station_units_total{model}                   units: first runs of a
//   station_units_first_pass_total{model}        serial number (a run without
//                                                one is a unit); first pass:
//                                                that first run passed
//   station_step_failures_total{step}
//   station_gpio_faults_total{kind}
// Gauges:
//   station_database_up                 1 when this scrape read the database
//   station_journal_unrecorded_bytes    bytes read from the terminal (or the
//                                       imported file) past the end of the
//                                       last run the database holds
//   station_live_clients                open live streams of the page
//   station_outbox_pending, station_outbox_rejected,
//   station_upload_last_success_timestamp_seconds   this station's upload
//                                       queue (outbox.h); 0: never
//   station_attention                   the attention entries in force (0: none)
// and the process's own: process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_start_time_seconds.
// A model's label is its catalogue name ("none": no model announced).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "webApi.h"

namespace web {

// What the station's threads know that the database does not yet: the
// reader's position in its stream and the end of the last run stored from
// it. Written by the reading and storing threads, read by scrapes.
struct StationGauges {
  std::string station;  // set before serving: whose runs the counters count
  std::atomic<uint64_t> readOffset{0};
  std::atomic<uint64_t> recordedEnd{0};
  std::atomic<bool> reading{false};  // the reader has fed bytes
  std::mutex sourceMutex;
  std::string source;  // the reader's stream, once it has fed bytes
};

// The reader after a feed, and a run once stored.
void gaugesRead(StationGauges &gauges, const std::string &source, uint64_t offset, uint64_t spanStart);
void gaugesStored(StationGauges &gauges, const std::string &source, uint64_t end);

struct ProcessFigures {
  double cpuSeconds = 0;
  uint64_t residentBytes = 0, virtualBytes = 0;
  uint64_t openFds = 0, maxFds = 0;
  double startTimeSeconds = 0;
};
// This process's, from /proc/self (zeros where it cannot be read).
ProcessFigures processFigures();

struct MetricsInput {
  bool databaseUp = false;
  MetricsCounts counts;  // read when databaseUp
  bool unrecordedKnown = false;
  uint64_t unrecordedBytes = 0;
  uint64_t liveClients = 0;
  uint64_t attention = 0;  // entries in force
  ProcessFigures process;
};

// The exposition, every family with its HELP and TYPE.
std::string metricsText(const MetricsInput &input);

// A label value escaped as the format wants (backslash, quote, line end).
std::string metricsLabel(const std::string &value);

}  // namespace web
