/*
 * Builds the text of a metrics scrape in the Prometheus format and keeps the gauges of how far the
 * station's terminal has been read and recorded. gaugesRead and gaugesStored update shared
 * StationGauges through atomics, with a mutex for the source's name. processFigures collects the
 * process's own figures from /proc and the system's limits. metricsText only formats the
 * MetricsInput it is given, so the caller gathers counts and figures beforehand; figures that come
 * from the database are left out while it is down.
 */
#include "metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

#include "catalogue.h"
#include "stationRecord.h"

namespace web {

// The source and spanStart matter only on the first call; later calls just move the read offset.
void gaugesRead(StationGauges &gauges, const std::string &source, uint64_t offset, uint64_t spanStart) {
  if (!gauges.reading.load()) {
    // Until a run is stored, the reader's start is the end of what the
    // database holds: it resumes after the last recorded run.
    {
      std::lock_guard<std::mutex> lock(gauges.sourceMutex);
      gauges.source = source;
    }
    uint64_t end = gauges.recordedEnd.load();
    // Raises recordedEnd to spanStart but never lowers it. A failed exchange reloads end, so the
    // loop stops as soon as another thread has stored a value at least as high.
    while (end < spanStart && !gauges.recordedEnd.compare_exchange_weak(end, spanStart)) {
    }
    // Set after the source and the recorded end, so a thread that sees reading true also finds
    // those two in place.
    gauges.reading = true;
  }
  gauges.readOffset = offset;
}

// Moves the recorded end forward when a run has been stored. An end that belongs to another source
// is ignored, because offsets of different sources cannot be compared; an end lower than the
// present one changes nothing.
void gaugesStored(StationGauges &gauges, const std::string &source, uint64_t end) {
  {
    std::lock_guard<std::mutex> lock(gauges.sourceMutex);
    if (source != gauges.source) {
      return;
    }
  }
  uint64_t was = gauges.recordedEnd.load();
  while (was < end && !gauges.recordedEnd.compare_exchange_weak(was, end)) {
  }
}

namespace {

// The fields of /proc/self/stat after the command's closing parenthesis
// (the command may hold spaces and parentheses itself).
std::vector<std::string> statFields() {
  std::vector<std::string> fields;
  FILE *f = std::fopen("/proc/self/stat", "re");
  if (f == nullptr) {
    return fields;
  }
  char text[1024] = {};
  size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  // Searches for the last parenthesis: in "7 (a) b) S 1" the first one would end the command too
  // early and shift the fields that follow. The first field returned is the state, here "S". An
  // unreadable file gives an empty list.
  const char *at = std::strrchr(text, ')');
  if (at == nullptr) {
    return fields;
  }
  std::string rest(at + 1);
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t start = rest.find_first_not_of(' ', pos);
    if (start == std::string::npos) {
      break;
    }
    size_t end = rest.find(' ', start);
    fields.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
    pos = end == std::string::npos ? rest.size() : end;
  }
  return fields;
}

// The system's boot time in seconds since the epoch (/proc/stat's btime).
double bootTime() {
  FILE *f = std::fopen("/proc/stat", "re");
  if (f == nullptr) {
    return 0;
  }
  char line[256];
  unsigned long long btime = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "btime %llu", &btime) == 1) {
      break;
    }
  }
  std::fclose(f);
  return static_cast<double>(btime);
}

// Counts the entries of /proc/self/fd, passing over "." and "..". Opening that directory takes a
// descriptor which is listed as well, so one is taken off: 12 entries mean 11 descriptors.
uint64_t openFds() {
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return 0;
  }
  uint64_t count = 0;
  while (struct dirent *entry = readdir(dir)) {
    count += entry->d_name[0] != '.' ? 1 : 0;
  }
  closedir(dir);
  return count > 0 ? count - 1 : 0;  // not the directory's own descriptor
}

// A model the catalogue holds goes by its device's name, an unknown one by its number, and a
// negative one is "none".
std::string modelLabel(int model) {
  const Device_t *device = station::catalogueModel(model);
  return device != nullptr ? device->name : model < 0 ? "none" : std::to_string(model);
}

// The head of a metric family. The format wants it once per name, ahead of that name's samples, so
// each call comes before the sample calls of its family; a family without samples is still valid.
void family(std::string &out, const char *name, const char *type, const char *help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// One sample line. The labels arrive already joined and escaped; without labels the braces are
// left out.
void sample(std::string &out, const char *name, const std::string &labels, const std::string &value) {
  out += name;
  if (!labels.empty()) {
    out += "{" + labels + "}";
  }
  out += " " + value + "\n";
}

std::string label(const char *name, const std::string &value) {
  return std::string(name) + "=\"" + metricsLabel(value) + "\"";
}

// 17 significant digits are enough for a double to be read back unchanged, and keep the fraction
// of an epoch time that a shorter format would round away.
std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// One counter family summed by one label.
void byLabel(std::string &out, const char *name, const char *labelName,
             const std::vector<std::pair<std::string, int64_t>> &rows) {
  // Rows with the same label value are added up first, because a scrape must not hold the same
  // series twice: rows of 2 and 3 for one step give a single sample of 5. The map also keeps the
  // output in a stable order.
  std::map<std::string, int64_t> sums;
  for (const auto &[value, count] : rows) {
    sums[value] += count;
  }
  for (const auto &[value, count] : sums) {
    sample(out, name, label(labelName, value), std::to_string(count));
  }
}

}  // namespace

ProcessFigures processFigures() {
  ProcessFigures p;
  std::vector<std::string> f = statFields();
  // After the command: state is field 3 of stat, so field N is f[N - 3].
  if (f.size() >= 22) {
    double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    long page = sysconf(_SC_PAGESIZE);
    // Fields 14 and 15 of stat, user and system time in clock ticks: at 100 ticks a second, 150
    // and 100 make 2.5 seconds.
    p.cpuSeconds = (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) / tick;
    // Field 22 counts ticks since boot, so the boot time is added to get seconds since the epoch.
    p.startTimeSeconds = bootTime() + std::strtod(f[19].c_str(), nullptr) / tick;
    p.virtualBytes = std::strtoull(f[20].c_str(), nullptr, 10);
    // Field 24 counts pages, unlike the virtual size before it, which is in bytes already.
    p.residentBytes = std::strtoull(f[21].c_str(), nullptr, 10) * static_cast<uint64_t>(page);
  }
  p.openFds = openFds();
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // No limit is reported as 0.
    p.maxFds = limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<uint64_t>(limit.rlim_cur);
  }
  return p;
}

std::string metricsLabel(const std::string &value) {
  std::string plain = value;
  for (char &c : plain) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) {
      c = '?';
    }
  }
  // JSON's string escapes are the format's for what is left (backslash,
  // quote, line feed); bytes that are no UTF-8 become U+FFFD.
  std::string quoted = json(plain).dump(-1, ' ', false, json::error_handler_t::replace);
  // Takes off the quotes that dump puts around the string; label adds its own. A value a"b is
  // dumped as "a\"b" and returned as a\"b.
  return quoted.substr(1, quoted.size() - 2);
}

std::string metricsText(const MetricsInput &in) {
  std::string out;
  const MetricsCounts &c = in.counts;
  family(out, "station_runs_total", "counter", "Runs recorded in the database, by model, verdict and run type.");
  // Both maps are keyed by the label and not by the model's number, so that rows whose labels come
  // out the same are merged into one series.
  std::map<std::pair<std::string, std::string>, int64_t> runs;
  std::map<std::string, std::pair<int64_t, int64_t>> units;  // model: units, first passes
  if (in.databaseUp) {
    for (const MetricsCounts::Runs &r : c.runs) {
      std::string model = modelLabel(r.model);
      runs[{model, r.verdict}] += r.runs;
      units[model].first += r.units;
      // A row's units count for the model whatever the verdict, but as first passes only in the
      // row of the OK verdict: 8 units there and 2 under another verdict give 10 units and 8 first
      // passes.
      units[model].second += r.verdict == station::verdictName(station::VERDICT_OK) ? r.units : 0;
    }
  }
  for (const auto &[key, count] : runs) {
    sample(out, "station_runs_total",
           label("model", key.first) + "," + label("verdict", key.second) + "," + label("run_type", "production"),
           std::to_string(count));
  }
  family(out, "station_units_total", "counter",
         "Units tested (serial numbers; a run without one is a unit), by model.");
  for (const auto &[model, u] : units) {
    sample(out, "station_units_total", label("model", model), std::to_string(u.first));
  }
  family(out, "station_units_first_pass_total", "counter", "Units whose first run passed, by model.");
  for (const auto &[model, u] : units) {
    sample(out, "station_units_first_pass_total", label("model", model), std::to_string(u.second));
  }
  family(out, "station_step_failures_total", "counter", "Failed steps, by step.");
  // While the database is down the samples are left out rather than written as 0, because a
  // counter that falls to 0 reads as a restart and would distort the rates computed from it.
  if (in.databaseUp) {
    byLabel(out, "station_step_failures_total", "step", c.stepFailures);
  }
  family(out, "station_gpio_faults_total", "counter", "GPIO wiring faults diagnosed, by kind.");
  if (in.databaseUp) {
    byLabel(out, "station_gpio_faults_total", "kind", c.faults);
  }
  // The upload's queue is in the database too: no samples while it is down.
  family(out, "station_outbox_pending", "gauge", "Runs waiting to be uploaded.");
  if (in.databaseUp) {
    sample(out, "station_outbox_pending", "", std::to_string(c.outboxPending));
  }
  family(out, "station_outbox_rejected", "gauge", "Runs the receiver refused, parked.");
  if (in.databaseUp) {
    sample(out, "station_outbox_rejected", "", std::to_string(c.outboxRejected));
  }
  family(out, "station_upload_last_success_timestamp_seconds", "gauge",
         "When an upload last succeeded (seconds since the epoch; 0: never).");
  if (in.databaseUp) {
    // A negative time stands for no upload yet and is written as 0; otherwise milliseconds become
    // seconds, 1500 giving 1.5.
    sample(out, "station_upload_last_success_timestamp_seconds", "",
           number(c.lastUploadMs < 0 ? 0.0 : static_cast<double>(c.lastUploadMs) / 1000.0));
  }
  family(out, "station_database_up", "gauge", "1 when this scrape could read the database.");
  // Written on each scrape, so a 0 here explains why the database's samples are absent.
  sample(out, "station_database_up", "", in.databaseUp ? "1" : "0");
  family(out, "station_journal_unrecorded_bytes", "gauge",
         "Bytes read from the terminal past the end of the last run the database holds.");
  // The figure is left out when it is not known, as a 0 would claim that nothing is waiting to be
  // recorded.
  if (in.unrecordedKnown) {
    sample(out, "station_journal_unrecorded_bytes", "", std::to_string(in.unrecordedBytes));
  }
  family(out, "station_live_clients", "gauge", "Open live streams of the page.");
  sample(out, "station_live_clients", "", std::to_string(in.liveClients));
  family(out, "station_attention", "gauge",
         "Entries of the station's attention in force: a golden unit failed, no golden pass for the period, a "
         "fixture at its cycle limit (0: none).");
  sample(out, "station_attention", "", std::to_string(in.attention));
  const ProcessFigures &p = in.process;
  family(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.");
  sample(out, "process_cpu_seconds_total", "", number(p.cpuSeconds));
  family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  sample(out, "process_resident_memory_bytes", "", std::to_string(p.residentBytes));
  family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  sample(out, "process_virtual_memory_bytes", "", std::to_string(p.virtualBytes));
  family(out, "process_open_fds", "gauge", "Open file descriptors.");
  sample(out, "process_open_fds", "", std::to_string(p.openFds));
  family(out, "process_max_fds", "gauge", "The limit of open file descriptors.");
  sample(out, "process_max_fds", "", std::to_string(p.maxFds));
  family(out, "process_start_time_seconds", "gauge", "When the process started, in seconds since the epoch.");
  sample(out, "process_start_time_seconds", "", number(p.startTimeSeconds));
  return out;
}

}  // namespace web
