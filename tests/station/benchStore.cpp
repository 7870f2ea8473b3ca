// station-bench-store: the station's figures over a long history. Prints,
// for a database of RUNS generated runs (SQLite, and PostgreSQL with
// --pg-url), and of a tenth of them:
//   - the database's bytes per run against the raw terminal bytes
//     (target <= 1.0x, goal 0.3x),
//   - the time from `station --http` to its first answer (target <= 2 s),
//   - the page's memory (RSS) after a round of requests, and its growth from
//     a tenth of the runs to all of them (target <= +16 MiB),
//   - the API's p95 per request kind (target <= 50 ms on PostgreSQL),
// and the rate of `station --import` of 200 000 runs into each database
// (targets >= 20 000 runs/s SQLite, >= 50 000 PostgreSQL).
//
// The runs are made of the catalogue's streams (station-streams
// --catalogue: every model, a good run and each wire fault kind) and the
// scenario streams (USB and echo failures, boot time-outs, an unknown
// model), read by the station's reader with lines arriving at varied times:
// 80 % good, serial numbers with retests of most failed units, ten stations,
// runs spread as a line of ten stations makes them (7 million a year).
//
// By hand, for ten million runs on PostgreSQL: --pg-only leaves SQLite out,
// --keep leaves the runs in the database (no import figures, which empty
// it), --existing measures the runs the database holds (storing none; the
// SQLite database that STATION_BENCH_KEEP=1 left without --pg-url), and
// --writers N has N stations each import --writer-runs runs into it at once
// while the page is measured (each station's peak memory, target
// <= 100 MiB; the API's p95 meanwhile, target <= 100 ms). --import-only
// gives the import figures alone, for comparing two stations' (--station)
// on the same generated stream.
//
//   station-bench-store --station BIN --streams DIR --catalogue DIR --work DIR
//                       [--runs N] [--pg-url URL] [--pg-only] [--keep] [--existing]
//                       [--writers N] [--writer-runs N] [--import-only]
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "database.h"
#include "reader.h"
#include "recordJson.h"
#include "streamFiles.h"

namespace {

using Clock = std::chrono::steady_clock;
using station::RunRecord;

const double BYTES_TARGET = 1.0, BYTES_GOAL = 0.3;
const int64_t BYTES_TARGET_RUNS = 1000000;
const double FIRST_ANSWER_TARGET_S = 2.0;
const double MEMORY_GROWTH_TARGET_MIB = 16;
const double P95_TARGET_MS = 50;
const double IMPORT_TARGET_SQLITE = 20000, IMPORT_TARGET_PG = 50000;
const double WRITER_MEMORY_TARGET_MIB = 100, WRITING_P95_TARGET_MS = 100;
const int64_t RUN_SPACING_MS = 365LL * 86400000 / 7000000;  // a line of ten stations
const int STATIONS = 10;

struct Options {
  std::string station, streams, catalogue, work, pgUrl;
  size_t runs = 0;
  bool pgOnly = false, keep = false, existing = false, importOnly = false;
  int writers = 0;
  size_t writerRuns = 5000;
};

const char *met(bool ok) { return ok ? "met" : "NOT met"; }

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// --- the generator ----------------------------------------------------------

struct Templates {
  std::vector<std::string> good, failed;  // streams of one run each
};

Templates loadTemplates(const std::string &streams, const std::string &catalogue) {
  Templates t;
  for (const std::string &dir : {catalogue, streams}) {
    for (const std::string &name : streamFiles(dir)) {
      std::string data = readFile(dir + "/" + name);
      (name.find("good") != std::string::npos ? t.good : t.failed).push_back(data);
    }
  }
  return t;
}

struct Generator {
  const Templates *templates;
  std::mt19937_64 rng{20261218};
  int64_t nextStartMs = 1767225600000;  // 2026-01-01T00:00:00Z
  uint64_t unit = 0;
  uint64_t sourceOffset = 0;
  std::vector<std::string> retests;  // serial numbers of failed units, waiting
  uint64_t rawBytes = 0;
};

// The next run as a station reads it: its stream a line at a time, each
// line 20..400 ms after the last.
RunRecord nextRun(Generator *g) {
  bool retest = !g->retests.empty() && g->rng() % 3 != 0;
  bool good = g->rng() % 100 < (retest ? 90u : 80u);
  const std::vector<std::string> &pool = good ? g->templates->good : g->templates->failed;
  const std::string &stream = pool[g->rng() % pool.size()];
  station::ReaderOptions options;
  options.station = "st-" + std::to_string(g->rng() % STATIONS);
  options.source = "journal:bench-" + options.station;
  options.hasSerialNumber = true;
  if (retest) {
    options.serialNumber = g->retests.back();
    g->retests.pop_back();
  } else {
    options.serialNumber = "QM" + std::to_string(100000000 + g->unit++);
  }
  RunRecord out;
  station::Reader reader;
  station::readerInit(&reader, options, g->sourceOffset, [&](RunRecord &&run) { out = std::move(run); });
  int64_t now = g->nextStartMs;
  for (size_t at = 0; at < stream.size();) {
    size_t end = stream.find('\n', at);
    end = end == std::string::npos ? stream.size() : end + 1;
    station::readerFeed(&reader, (const uint8_t *)stream.data() + at, end - at, now);
    now += 20 + (int64_t)(g->rng() % 380);
    at = end;
  }
  station::readerFinish(&reader, now);
  g->sourceOffset += stream.size();
  g->rawBytes += stream.size();
  g->nextStartMs += RUN_SPACING_MS / 2 + (int64_t)(g->rng() % (uint64_t)RUN_SPACING_MS);
  if (out.verdict != station::VERDICT_OK && g->retests.size() < 1000) {
    g->retests.push_back(options.serialNumber);
  }
  return out;
}

bool storeRuns(station::Database *db, Generator *g, size_t count, std::string *error) {
  const size_t BATCH = 1000;
  for (size_t done = 0; done < count;) {
    std::vector<RunRecord> batch;
    for (; batch.size() < BATCH && done < count; done++) {
      batch.push_back(nextRun(g));
    }
    std::vector<station::DbStore> results(batch.size());
    if (station::dbStoreRuns(db, batch.data(), batch.size(), results.data(), error) == station::DB_FAILED) {
      return false;
    }
  }
  return true;
}

// A stream of `runs` whole runs of the templates (80 % good), as a
// station's terminal would have recorded them.
bool writeStream(const Templates &templates, size_t runs, uint64_t seed, const std::string &file) {
  std::mt19937_64 rng(seed);
  std::ofstream out(file, std::ios::binary);
  for (size_t k = 0; k < runs; k++) {
    bool good = rng() % 100 < 80;
    const std::vector<std::string> &pool = good ? templates.good : templates.failed;
    out << pool[rng() % pool.size()];
  }
  return (bool)out.flush();
}

// --- the page ------------------------------------------------------------

// One GET on 127.0.0.1:port; the status, 0 when none came.
int httpGet(int port, const std::string &path, std::string *body) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (write(fd, request.data(), request.size()) != (ssize_t)request.size()) {
    close(fd);
    return 0;
  }
  std::string answer;
  char buf[65536];
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, (size_t)n);
  }
  close(fd);
  int status = 0;
  sscanf(answer.c_str(), "HTTP/1.%*d %d", &status);
  size_t head = answer.find("\r\n\r\n");
  *body = head == std::string::npos ? std::string() : answer.substr(head + 4);
  return status;
}

struct Page {
  pid_t pid = -1;
  int stderrFd = -1;  // kept open: the page writes on after its address
  int port = 0;
  double firstAnswerS = 0;
};

// `station --import EMPTY --http 127.0.0.1:0` over the database: the page
// stays up after the (empty) import; its port from its standard error.
bool startPage(const std::string &station, const std::string &url, const std::string &empty, Page *page) {
  int err[2];
  if (pipe(err) != 0) return false;
  Clock::time_point t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    close(err[0]);
    execl(station.c_str(), station.c_str(), "--import", empty.c_str(), "--db", url.c_str(), "--station-id",
          "bench", "--http", "127.0.0.1:0", (char *)nullptr);
    _exit(127);
  }
  close(err[1]);
  page->pid = pid;
  std::string text;
  char buf[4096];
  while (text.find("page at http://") == std::string::npos ||
         text.find('\n', text.find("page at")) == std::string::npos) {
    struct pollfd p = {err[0], POLLIN, 0};
    ssize_t n = poll(&p, 1, 60000) > 0 ? read(err[0], buf, sizeof buf) : -1;
    if (n <= 0) {
      close(err[0]);
      return false;
    }
    text.append(buf, (size_t)n);
  }
  page->stderrFd = err[0];
  size_t at = text.find("page at http://");
  page->port = atoi(text.c_str() + text.find(':', at + strlen("page at http://")) + 1);
  std::string body;
  while (httpGet(page->port, "/api/runs", &body) != 200) {
    if (seconds(t0) > 60) return false;
    usleep(1000);
  }
  page->firstAnswerS = seconds(t0);
  return true;
}

void stopPage(Page *page) {
  if (page->pid > 0) {
    kill(page->pid, SIGTERM);
    waitpid(page->pid, nullptr, 0);
  }
  if (page->stderrFd >= 0) {
    close(page->stderrFd);
  }
  page->pid = -1;
  page->stderrFd = -1;
}

double rssMiB(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : atof(status.c_str() + at + 6) / 1024.0;
}

struct Kind {
  std::string name;
  std::vector<std::string> paths;
};

// The requests a dashboard and an operator make, a few of each.
std::vector<Kind> requestKinds(int port, int64_t firstMs, int64_t lastMs) {
  std::string body;
  httpGet(port, "/api/runs?limit=1", &body);
  size_t at = body.find("\"id\":");
  int64_t id = at == std::string::npos ? 1 : atoll(body.c_str() + at + 5);
  at = body.find("\"serial_number\":\"");
  std::string serial = at == std::string::npos ? "none" : body.substr(at + 17, body.find('"', at + 17) - at - 17);
  auto day = [](int64_t ms) { return station::isoTimeMs(ms / 86400000 * 86400000).substr(0, 10); };
  // The CSV of a whole day: the last one the history covers from its start
  // to its end (the last run's day is cut short where the history ends).
  int64_t wholeDayMs = std::max<int64_t>(firstMs, (lastMs / 86400000 - 1) * 86400000);
  std::string csvDay = "/api/runs.csv?since=" + day(wholeDayMs) + "&until=" + day(wholeDayMs + 86400000);
  std::string monthAgo = day(std::max<int64_t>(firstMs, lastMs - 30LL * 86400000));
  std::string yearAgo = day(std::max<int64_t>(firstMs, lastMs - 365LL * 86400000));
  return {
      {"runs", {"/api/runs", "/api/runs?limit=200"}},
      {"runs filtered",
       {"/api/runs?verdict=failed", "/api/runs?model=4", "/api/runs?station=st-3&verdict=ok",
        "/api/runs?serial_number=" + serial, "/api/runs?since=" + monthAgo + "&model=12"}},
      {"deep page",
       {"/api/runs?offset=10000",
        "/api/runs?after=" + station::isoTimeMs(firstMs + (lastMs - firstMs) / 2) + ",1"}},
      {"a run", {"/api/runs/" + std::to_string(id), "/api/runs/" + std::to_string(id) + "/junit"}},
      {"stats month", {"/api/stats?since=" + monthAgo, "/api/stats?since=" + monthAgo + "&station=st-1"}},
      {"stats year", {"/api/stats?since=" + yearAgo, "/api/stats"}},
      {"csv day", {csvDay}},
      {"metrics", {"/metrics"}},
  };
}

struct PageFigures {
  double firstAnswerS = 0, rss = 0;
  double worstP95 = 0;
  bool ok = false;
};

// The 95th percentile: the smallest time that at least 95 % of them reach.
double p95Of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  size_t rank = (size_t)(ms.size() * 0.95);
  return ms[rank - (ms.size() * 0.95 == (double)rank ? 1 : 0)];
}

// One request of the kind, timed; false when the answer was not 200.
bool timedGet(int port, const std::string &path, std::vector<double> *ms) {
  std::string body;
  Clock::time_point t0 = Clock::now();
  bool good = httpGet(port, path, &body) == 200;
  ms->push_back(seconds(t0) * 1000);
  return good;
}

// N stations writing at once: `station --import` of a stream of its own
// each, started together.
struct Writers {
  std::vector<pid_t> pids;
  std::vector<double> peakMiB;  // of those that ended, from wait4
  std::vector<std::string> files;
  int failed = 0;
};

bool startWriters(const Options *o, const std::string &url, Writers *w) {
  Templates templates = loadTemplates(o->streams, o->catalogue);
  std::string file = o->work + "/writer.log";
  if (!writeStream(templates, o->writerRuns, 11, file)) {
    return false;
  }
  for (int k = 0; k < o->writers; k++) {
    // A file of its own (a link): a recording is keyed by its path.
    std::string own = file + "." + std::to_string(k) + "." + std::to_string(getpid()) + "." +
                      std::to_string((long long)time(nullptr));
    if (link(file.c_str(), own.c_str()) != 0) {
      return false;
    }
    w->files.push_back(own);
    std::string id = "writer-" + std::to_string(k);
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(o->station.c_str(), o->station.c_str(), "--import", own.c_str(), "--db", url.c_str(), "--station-id",
            id.c_str(), (char *)nullptr);
      _exit(127);
    }
    if (pid < 0) {
      return false;
    }
    w->pids.push_back(pid);
  }
  return true;
}

void removeWriterFiles(const Options *o, Writers *w) {
  for (const std::string &file : w->files) {
    unlink(file.c_str());
  }
  unlink((o->work + "/writer.log").c_str());
}

// Collects the writers that ended; true while some are still writing.
bool writersRunning(Writers *w) {
  for (size_t k = 0; k < w->pids.size();) {
    int status = 0;
    struct rusage usage;
    pid_t got = wait4(w->pids[k], &status, WNOHANG, &usage);
    if (got == 0) {
      k++;
      continue;
    }
    w->failed += got < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ? 1 : 0;
    w->peakMiB.push_back(usage.ru_maxrss / 1024.0);
    w->pids.erase(w->pids.begin() + (long)k);
  }
  return !w->pids.empty();
}

// The page's requests without pause while the writers write.
bool measureWriting(const Options *o, const std::string &url, const Page &page, const std::vector<Kind> &kinds,
                    const std::string &label) {
  Writers w;
  Clock::time_point t0 = Clock::now();
  if (!startWriters(o, url, &w)) {
    fprintf(stderr, "station-bench-store: the writers did not start\n");
    while (writersRunning(&w)) usleep(10000);
    removeWriterFiles(o, &w);
    return false;
  }
  std::vector<std::vector<double>> ms(kinds.size());
  bool good = true;
  while (writersRunning(&w)) {
    for (size_t k = 0; k < kinds.size(); k++) {
      for (const std::string &path : kinds[k].paths) {
        good = timedGet(page.port, path, &ms[k]) && good;
      }
    }
  }
  double s = seconds(t0), worst = 0;
  removeWriterFiles(o, &w);
  for (size_t k = 0; k < kinds.size(); k++) {
    double p95 = p95Of(ms[k]);
    worst = std::max(worst, p95);
    printf("station store %s: while %d stations write: API %-14s p95 %6.1f ms (%zu answers)\n", label.c_str(),
           o->writers, kinds[k].name.c_str(), p95, ms[k].size());
  }
  double peak = *std::max_element(w.peakMiB.begin(), w.peakMiB.end());
  size_t runs = (size_t)o->writers * o->writerRuns;
  printf(
      "station store %s: %d stations wrote %zu runs in %.1f s (%.0f runs/s)%s; peak memory of each at most"
      " %.1f MiB (target <= %.0f MiB: %s); page memory %.1f MiB; worst API p95 while they wrote %.1f ms"
      " (target <= %.0f ms: %s)%s\n",
      label.c_str(), o->writers, runs, s, runs / s, w.failed == 0 ? "" : " (a station failed)", peak,
      WRITER_MEMORY_TARGET_MIB, met(peak <= WRITER_MEMORY_TARGET_MIB), rssMiB(page.pid), worst,
      WRITING_P95_TARGET_MS, met(worst <= WRITING_P95_TARGET_MS), good ? "" : " (an answer was not 200)");
  return w.failed == 0 && good;
}

PageFigures measurePage(const Options *o, const std::string &url, const std::string &empty, int64_t firstMs,
                        int64_t lastMs, const std::string &label, bool writers) {
  PageFigures f;
  Page page;
  if (!startPage(o->station, url, empty, &page)) {
    stopPage(&page);
    return f;
  }
  f.firstAnswerS = page.firstAnswerS;
  std::vector<Kind> kinds = requestKinds(page.port, firstMs, lastMs);
  for (const Kind &kind : kinds) {
    std::vector<double> ms;
    bool good = true;
    for (int round = 0; round < 20; round++) {
      for (const std::string &path : kind.paths) {
        good = timedGet(page.port, path, &ms) && good;
      }
    }
    double p95 = p95Of(ms);
    f.worstP95 = std::max(f.worstP95, p95);
    printf("station store %s: API %-14s p95 %6.1f ms%s\n", label.c_str(), kind.name.c_str(), p95,
           good ? "" : " (an answer was not 200)");
  }
  f.rss = rssMiB(page.pid);
  f.ok = !writers || measureWriting(o, url, page, kinds, label);
  stopPage(&page);
  return f;
}

// --- databases -------------------------------------------------------------

int64_t fileBytes(const std::string &path) {
  struct stat st;
  int64_t total = 0;
  for (const char *suffix : {"", "-wal"}) {
    if (stat((path + suffix).c_str(), &st) == 0) total += st.st_size;
  }
  return total;
}

void removeDb(const std::string &path) {
  for (const char *suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
}

// The database's size: SQLite's file, PostgreSQL's database.
int64_t dbBytes(const std::string &url) {
  if (url.compare(0, 7, "sqlite:") == 0) {
    return fileBytes(url.substr(7));
  }
  std::string cmd = "psql -X -A -t -d '" + url + "' -c 'SELECT pg_database_size(current_database())' 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  long long bytes = 0;
  if (p != nullptr) {
    if (fscanf(p, "%lld", &bytes) != 1) bytes = 0;
    pclose(p);
  }
  return bytes;
}

bool emptyPg(const std::string &url) {
  std::string cmd = "psql -X -q -d '" + url +
                    "' -c 'DROP SCHEMA public CASCADE; CREATE SCHEMA public' >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// The database's bytes a run against the terminal bytes its runs came
// from. The targets are for a million runs and more: below, the schema's
// own pages (each table's and index's first pages and free-space map,
// about a megabyte) still weigh on each run, so it is not judged.
void printBytes(const std::string &label, int64_t runs, double perRun, double rawPerRun) {
  double ratio = perRun / rawPerRun;
  char judged[96];
  if (runs >= BYTES_TARGET_RUNS) {
    snprintf(judged, sizeof judged, "target <= %.1fx: %s; goal %.1fx: %s", BYTES_TARGET,
             met(ratio <= BYTES_TARGET), BYTES_GOAL, met(ratio <= BYTES_GOAL));
  } else {
    snprintf(judged, sizeof judged, "the targets are for %lld runs and more", (long long)BYTES_TARGET_RUNS);
  }
  printf("station store %s: %lld runs: %.0f bytes a run, %.2fx the %.0f raw terminal bytes (%s)\n", label.c_str(),
         (long long)runs, perRun, ratio, rawPerRun, judged);
}

// The API's p95 target is set for PostgreSQL, a factory's many lines; on
// SQLite (one station's own file) the figure is shown, not judged.
void printPage(const std::string &label, int64_t runs, const PageFigures &page) {
  char judged[64];
  if (label == "PostgreSQL") {
    snprintf(judged, sizeof judged, "target <= %.0f ms: %s", P95_TARGET_MS, met(page.worstP95 <= P95_TARGET_MS));
  } else {
    snprintf(judged, sizeof judged, "the target is for PostgreSQL");
  }
  printf(
      "station store %s: %lld runs: first answer %.2f s (target <= %.0f s: %s), page memory %.1f MiB,"
      " worst API p95 %.1f ms (%s)\n",
      label.c_str(), (long long)runs, page.firstAnswerS, FIRST_ANSWER_TARGET_S,
      met(page.firstAnswerS <= FIRST_ANSWER_TARGET_S), page.rss, page.worstP95, judged);
}

// The runs a database holds, measured as they are (--existing): the time
// to open it (a migration of an older schema included), its bytes a run
// against the terminal bytes its runs came from, and the page.
bool benchExisting(const std::string &label, const std::string &url, const Options *o) {
  std::string error, empty = o->work + "/empty.log";
  std::ofstream(empty).close();
  Clock::time_point t0 = Clock::now();
  station::Database *db = station::dbOpen(url, &error);
  if (db == nullptr) {
    fprintf(stderr, "station-bench-store: %s: %s\n", url.c_str(), error.c_str());
    return false;
  }
  printf("station store %s: the database opened (and migrated) in %.1f s\n", label.c_str(), seconds(t0));
  int64_t runs = 0, raw = 0, firstMs = 0, lastMs = 0, base = 0;
  bool ok = station::dbExec(
      db, "SELECT COUNT(*), SUM(source_end - source_start), MIN(started_ms), MAX(started_ms) FROM runs", {},
      [&](const std::vector<std::string> &v, const std::vector<bool> &) {
        runs = atoll(v[0].c_str());
        raw = atoll(v[1].c_str());
        firstMs = atoll(v[2].c_str());
        lastMs = atoll(v[3].c_str());
      },
      &error);
  // A new database is a copy of template1: what it held before any run.
  ok = ok &&
       (url.compare(0, 7, "sqlite:") == 0 ||
        station::dbExec(
            db, "SELECT pg_database_size('template1')", {},
            [&](const std::vector<std::string> &v, const std::vector<bool> &) { base = atoll(v[0].c_str()); },
            &error));
  station::dbClose(db);
  if (!ok || runs == 0) {
    fprintf(stderr, "station-bench-store: %s\n", ok ? "the database holds no runs" : error.c_str());
    return false;
  }
  printBytes(label, runs, (double)(dbBytes(url) - base) / (double)runs, (double)raw / (double)runs);
  PageFigures page = measurePage(o, url, empty, firstMs, lastMs, label, o->writers > 0);
  if (!page.ok) {
    fprintf(stderr, "station-bench-store: the page did not answer\n");
    return false;
  }
  printPage(label, runs, page);
  return true;
}

// One database through the history: a tenth of the runs, then all.
bool benchDb(const std::string &label, const std::string &url, const Options *o) {
  Templates templates = loadTemplates(o->streams, o->catalogue);
  Generator g;
  g.templates = &templates;
  std::string error, empty = o->work + "/empty.log";
  std::ofstream(empty).close();
  station::Database *db = station::dbOpen(url, &error);
  if (db == nullptr) {
    fprintf(stderr, "station-bench-store: %s: %s\n", url.c_str(), error.c_str());
    return false;
  }
  int64_t base = dbBytes(url);
  int64_t firstMs = g.nextStartMs;
  double mib[2] = {0, 0};
  size_t sizes[2] = {o->runs / 10, o->runs};
  size_t stored = 0;
  bool ok = true;
  for (int k = 0; k < 2 && ok; k++) {
    Clock::time_point t0 = Clock::now();
    ok = storeRuns(db, &g, sizes[k] - stored, &error);
    double s = seconds(t0);
    if (!ok) {
      fprintf(stderr, "station-bench-store: %s\n", error.c_str());
      break;
    }
    printf("station store %s: %zu runs stored through the library in %.1f s (%.0f runs/s)\n", label.c_str(),
           sizes[k] - stored, s, (sizes[k] - stored) / s);
    stored = sizes[k];
    station::dbClose(db);  // SQLite: the WAL goes back into the file
    db = nullptr;
    printBytes(label, (int64_t)stored, (double)(dbBytes(url) - base) / (double)stored,
               (double)g.rawBytes / (double)stored);
    PageFigures page = measurePage(o, url, empty, firstMs, g.nextStartMs, label, k == 1 && o->writers > 0);
    ok = page.ok;
    if (!ok) {
      fprintf(stderr, "station-bench-store: the page did not answer\n");
      break;
    }
    mib[k] = page.rss;
    printPage(label, (int64_t)stored, page);
    db = k == 0 ? station::dbOpen(url, &error) : nullptr;
    ok = k == 1 || db != nullptr;
  }
  station::dbClose(db);
  if (ok) {
    printf(
        "station store %s: page memory %.1f MiB at %zu runs, %.1f MiB at %zu: %+.1f MiB (target <= +%.0f MiB: %s)\n",
        label.c_str(), mib[0], sizes[0], mib[1], sizes[1], mib[1] - mib[0], MEMORY_GROWTH_TARGET_MIB,
        met(mib[1] - mib[0] <= MEMORY_GROWTH_TARGET_MIB));
  }
  return ok;
}

// `station --import` of a stream of `runs` generated runs (one serial
// number: an import has one work order) into a fresh database.
bool benchImport(const std::string &label, const std::string &url, const Options *o, size_t runs, double target) {
  Templates templates = loadTemplates(o->streams, o->catalogue);
  std::string file = o->work + "/import.log";
  if (!writeStream(templates, runs, 7, file)) {
    fprintf(stderr, "station-bench-store: cannot write %s\n", file.c_str());
    return false;
  }
  Clock::time_point t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execl(o->station.c_str(), o->station.c_str(), "--import", file.c_str(), "--db", url.c_str(), "--station-id",
          "bench", (char *)nullptr);
    _exit(127);
  }
  int status = 0;
  bool ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  double s = seconds(t0);
  unlink(file.c_str());
  if (!ok) {
    fprintf(stderr, "station-bench-store: the import into %s failed\n", label.c_str());
    return false;
  }
  printf("station store %s: station --import of %zu runs in %.1f s: %.0f runs/s (target >= %.0f: %s)\n",
         label.c_str(), runs, s, runs / s, target, met(runs / s >= target));
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  const struct option options[] = {{"station", required_argument, nullptr, 's'},
                                   {"streams", required_argument, nullptr, 'd'},
                                   {"catalogue", required_argument, nullptr, 'c'},
                                   {"work", required_argument, nullptr, 'w'},
                                   {"runs", required_argument, nullptr, 'n'},
                                   {"pg-url", required_argument, nullptr, 'p'},
                                   {"pg-only", no_argument, nullptr, 'P'},
                                   {"keep", no_argument, nullptr, 'k'},
                                   {"existing", no_argument, nullptr, 'e'},
                                   {"writers", required_argument, nullptr, 'W'},
                                   {"writer-runs", required_argument, nullptr, 'R'},
                                   {"import-only", no_argument, nullptr, 'I'},
                                   {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
    switch (c) {
      case 's':
        o.station = optarg;
        break;
      case 'd':
        o.streams = optarg;
        break;
      case 'c':
        o.catalogue = optarg;
        break;
      case 'w':
        o.work = optarg;
        break;
      case 'n':
        o.runs = strtoull(optarg, nullptr, 10);
        break;
      case 'p':
        o.pgUrl = optarg;
        break;
      case 'P':
        o.pgOnly = true;
        break;
      case 'k':
        o.keep = true;
        break;
      case 'e':
        o.existing = true;
        break;
      case 'W':
        o.writers = atoi(optarg);
        break;
      case 'R':
        o.writerRuns = strtoull(optarg, nullptr, 10);
        break;
      case 'I':
        o.importOnly = true;
        break;
      default:
        return 64;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if ((o.pgOnly || o.keep || o.writers > 0) && o.pgUrl.empty()) {
    fprintf(stderr, "station-bench-store: --pg-only, --keep and --writers need --pg-url\n");
    return 64;
  }
  if (o.station.empty() || o.streams.empty() || o.catalogue.empty() || o.work.empty() ||
      streamFiles(o.catalogue).empty()) {
    fprintf(stderr,
            "usage: station-bench-store --station BIN --streams DIR --catalogue DIR --work DIR [--runs N]"
            " [--pg-url URL] [--pg-only] [--keep] [--existing] [--writers N] [--writer-runs N] [--import-only]\n");
    return 64;
  }
  if (o.runs == 0) {
    // A million runs take about four minutes on 8 cores and more than a CI
    // budget on 2: there a tenth of them, and the figures of a million come
    // from a run by hand (--runs 1000000; see the figures page).
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    o.runs = cores >= 8 ? 1000000 : 100000;
  }
  mkdir(o.work.c_str(), 0755);
  std::string lite = o.work + "/bench.db";
  // An import's rate is measured over as many runs whatever --runs: an
  // import has its start and end (the schema made, the statistics read
  // after it), which over 20 000 runs would be a third of the time.
  const size_t imported = 200000;
  bool ok = true;
  if (o.existing && o.pgUrl.empty()) {
    return benchExisting("SQLite", "sqlite:" + lite, &o) ? 0 : 1;  // what STATION_BENCH_KEEP left
  }
  if (!o.pgOnly) {
    removeDb(lite);
    ok = o.importOnly || benchDb("SQLite", "sqlite:" + lite, &o);
    if (getenv("STATION_BENCH_KEEP") != nullptr) {
      return ok ? 0 : 1;  // the database stays for a look by hand
    }
    removeDb(lite);
    ok = ok && benchImport("SQLite", "sqlite:" + lite, &o, imported, IMPORT_TARGET_SQLITE);
    removeDb(lite);
  }
  if (ok && !o.pgUrl.empty()) {
    Clock::time_point t0 = Clock::now();
    ok = o.importOnly || (o.existing ? benchExisting("PostgreSQL", o.pgUrl, &o)
                                     : emptyPg(o.pgUrl) && benchDb("PostgreSQL", o.pgUrl, &o));
    printf("station store PostgreSQL: the figures took %.0f s\n", seconds(t0));
    ok = ok && (o.keep || o.existing ||
                (emptyPg(o.pgUrl) && benchImport("PostgreSQL", o.pgUrl, &o, imported, IMPORT_TARGET_PG)));
  }
  return ok ? 0 : 1;
}
