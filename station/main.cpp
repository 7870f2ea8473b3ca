// station: the program beside a tester on the line. It reads the tester's
// terminal (live, or a recording), records every run in a database with its
// steps, lines, verdict and GPIO diagnosis, and prints the records.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalogue.h"
#include "database.h"
#include "journal.h"
#include "junit.h"
#include "reader.h"
#include "recordJson.h"
#include "stationWeb.h"

namespace {

using namespace station;

const int EXIT_USAGE = 2;
// How long the station waits before it tries a database that failed again.
const int DB_RETRY_MS = 1000;
const size_t READ_CHUNK = 1 << 16;
// Records stored in one transaction when many wait (an import, a database
// that came back); each record is still stored whole or not at all.
const size_t WRITE_BATCH = 1000;
// An import reads its file in pieces of this size.
const size_t IMPORT_CHUNK = 1 << 18;
// An import's reader hands its records to the writer thread in batches of
// this many (one transaction each), and at most IMPORT_QUEUE_BATCHES wait;
// beyond them the reader waits. Small batches keep the records in flight
// few: the import's peak memory is the database's cache and these.
const size_t IMPORT_BATCH = 250;
const size_t IMPORT_QUEUE_BATCHES = 1;

const char USAGE[] =
    "usage: station --terminal PATH [options]   follow a live terminal\n"
    "       station --import FILE [options]     record every run of a recorded stream\n"
    "       station --export [--db URL] [--since ISO-TIME] [--format json|junit]\n"
    "\n"
    "Reads the tester's terminal (USART1: colour-prefixed lines, CR LF, a clear at\n"
    "every reset), cuts it into runs and records each run when it ends: station,\n"
    "times, model, work order, serial number, verdict (ok, failed, incomplete,\n"
    "mismatch), steps with their lines, a diagnosis of the GPIO wiring faults and\n"
    "the count of bytes that form no tester line.\n"
    "\n"
    "  --terminal PATH     a serial device (set raw, 115200 8N1), a pty or a FIFO;\n"
    "                      each run is recorded when its verdict arrives; runs until\n"
    "                      SIGINT or SIGTERM\n"
    "  --import FILE       a recorded stream (e.g. the bench's terminal.log), read to\n"
    "                      its end; importing the same file again adds only the runs\n"
    "                      not recorded yet (the file is its own journal)\n"
    "  --export            prints the records as JSON lines, one run a line, oldest\n"
    "                      first\n"
    "  --since ISO-TIME    with --export: runs started at or after this UTC time\n"
    "                      (2026-12-18T19:20:21[.123][Z])\n"
    "  --format json|junit with --export: JSON lines (default), or one JUnit XML\n"
    "                      document with a testsuite per run and a testcase per\n"
    "                      step (a failed step a failure, an incomplete one an error)\n"
    "  --db URL            sqlite:PATH or postgresql://...; default sqlite:DIR/station.db\n"
    "                      with --journal DIR, else sqlite:$XDG_DATA_HOME (or\n"
    "                      ~/.local/share)/brenvik-station/station.db\n"
    "  --station-id NAME   this station's name in its records (default: host name)\n"
    "  --expect-model N|NAME  the work order's model (number 0-13 or catalogue name):\n"
    "                      a run that announces another model gets verdict mismatch\n"
    "  --serial-number S   the module's serial number, kept in the records\n"
    "  --journal DIR       with --terminal: every byte read is appended to\n"
    "                      DIR/terminal.journal before it is parsed, flushed at each\n"
    "                      run's end, and each record is stored with its journal\n"
    "                      offset; after a crash the station restarts from the\n"
    "                      journal and records every run exactly once\n"
    "  --http [ADDR:PORT]  with --terminal or --import: serve the page (live view,\n"
    "                      history, yield) and its JSON API on ADDR:PORT (default\n"
    "                      127.0.0.1:8080; port 0 takes a free one); after an import\n"
    "                      the page stays up until SIGINT or SIGTERM\n"
    "  --token-file PATH   with --http: the token that every POST must carry\n"
    "                      (Authorization: Bearer TOKEN); bound beyond loopback\n"
    "                      without it, the page refuses every POST\n"
    "  --token-reads       with --token-file: the API's reads (history, runs, CSV,\n"
    "                      statistics, live view) need the token too, as the\n"
    "                      header or the page's cookie station-token; without it\n"
    "                      they are open to whoever reaches the page\n"
    "  --help              this text\n"
    "\n"
    "When the database cannot be written the station keeps reading, says so once\n"
    "on standard error and writes the waiting records when it is back.\n"
    "Exit status: 0 done; 1 a read or write failed; 2 a bad option, an unreadable\n"
    "path or an unreachable database.\n";

enum Mode : uint8_t { MODE_NONE, MODE_TERMINAL, MODE_IMPORT, MODE_EXPORT };
enum ExportFormat : uint8_t { FORMAT_JSON, FORMAT_JUNIT };
const char *const EXPORT_FORMAT_NAMES[] = {"json", "junit"};

struct Options {
  Mode mode = MODE_NONE;
  std::string program;
  web::StationWebOptions web;
  std::string path;
  std::string db;
  std::string since;
  std::optional<ExportFormat> format;
  std::string journal;
  ReaderOptions reader;
};

[[noreturn]] void usageError(const std::string &message) {
  fprintf(stderr, "station: %s (see --help)\n", message.c_str());
  exit(EXIT_USAGE);
}

[[noreturn]] void fatal(int status, const std::string &message) {
  fprintf(stderr, "station: %s\n", message.c_str());
  exit(status);
}

int64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int parseModel(const std::string &text) {
  char *end = nullptr;
  long n = strtol(text.c_str(), &end, 10);
  if (!text.empty() && *end == '\0') {
    return catalogueModel((int)n) != nullptr && n >= 0 && n <= 255 ? (int)n : -1;
  }
  return catalogueModelByName(text);
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return "station";
  }
  return name;
}

bool makeDirs(const std::string &path) {
  for (size_t at = 1; at <= path.size(); at++) {
    if (at == path.size() || path[at] == '/') {
      std::string part = path.substr(0, at);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
        return false;
      }
    }
  }
  return true;
}

std::string defaultDb(const Options &o) {
  if (!o.journal.empty()) {
    return "sqlite:" + o.journal + "/station.db";
  }
  const char *xdg = getenv("XDG_DATA_HOME");
  const char *home = getenv("HOME");
  std::string base = xdg != nullptr && xdg[0] != '\0' ? xdg : std::string(home != nullptr ? home : ".") + "/.local/share";
  std::string dir = base + "/brenvik-station";
  if (!makeDirs(dir)) {
    fatal(EXIT_USAGE, "cannot create " + dir + ": " + strerror(errno));
  }
  return "sqlite:" + dir + "/station.db";
}

ExportFormat parseFormat(const std::string &name) {
  for (size_t i = 0; i < std::size(EXPORT_FORMAT_NAMES); i++) {
    if (name == EXPORT_FORMAT_NAMES[i]) {
      return (ExportFormat)i;
    }
  }
  usageError("--format is json or junit, not " + name);
}

Options parseOptions(int argc, char **argv) {
  enum { OPT_TERMINAL = 256, OPT_IMPORT, OPT_EXPORT, OPT_DB, OPT_SINCE, OPT_FORMAT, OPT_STATION, OPT_EXPECT,
         OPT_SERIAL, OPT_JOURNAL, OPT_HELP };
  const struct option longOptions[] = {
      {"terminal", required_argument, nullptr, OPT_TERMINAL}, {"import", required_argument, nullptr, OPT_IMPORT},
      {"export", no_argument, nullptr, OPT_EXPORT},           {"db", required_argument, nullptr, OPT_DB},
      {"since", required_argument, nullptr, OPT_SINCE},       {"format", required_argument, nullptr, OPT_FORMAT},
      {"station-id", required_argument, nullptr, OPT_STATION},
      {"expect-model", required_argument, nullptr, OPT_EXPECT},
      {"serial-number", required_argument, nullptr, OPT_SERIAL},
      {"journal", required_argument, nullptr, OPT_JOURNAL},   {"help", no_argument, nullptr, OPT_HELP},
      {nullptr, 0, nullptr, 0}};
  Options o;
  o.program = argv[0];
  std::string webError;
  if (!web::stationWebOptions(argc, argv, o.web, webError)) {
    usageError(webError);
  }
  o.reader.station = hostName();
  auto setMode = [&](Mode mode) {
    if (o.mode != MODE_NONE) {
      usageError("give one of --terminal, --import and --export");
    }
    o.mode = mode;
  };
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
    switch (c) {
      case OPT_TERMINAL: setMode(MODE_TERMINAL); o.path = optarg; break;
      case OPT_IMPORT: setMode(MODE_IMPORT); o.path = optarg; break;
      case OPT_EXPORT: setMode(MODE_EXPORT); break;
      case OPT_DB: o.db = optarg; break;
      case OPT_SINCE: o.since = optarg; break;
      case OPT_FORMAT: o.format = parseFormat(optarg); break;
      case OPT_STATION: o.reader.station = optarg; break;
      case OPT_EXPECT:
        o.reader.expectedModel = parseModel(optarg);
        if (o.reader.expectedModel < 0) {
          usageError(std::string("no catalogue model ") + optarg);
        }
        break;
      case OPT_SERIAL: o.reader.hasSerialNumber = true; o.reader.serialNumber = optarg; break;
      case OPT_JOURNAL: o.journal = optarg; break;
      case OPT_HELP: fputs(USAGE, stdout); exit(0);
      default:
        usageError(optopt != 0 ? std::string("bad option ") + (optind > 0 ? argv[optind - 1] : "")
                               : std::string("bad option ") + argv[optind - 1]);
    }
  }
  if (optind < argc) {
    usageError(std::string("unexpected argument ") + argv[optind]);
  }
  if (o.mode == MODE_NONE) {
    usageError("give one of --terminal, --import and --export");
  }
  if (!o.since.empty() && o.mode != MODE_EXPORT) {
    usageError("--since goes with --export");
  }
  if (o.format && o.mode != MODE_EXPORT) {
    usageError("--format goes with --export");
  }
  if (!o.journal.empty() && o.mode != MODE_TERMINAL) {
    usageError("--journal goes with --terminal");
  }
  if (o.reader.station.empty()) {
    usageError("--station-id must not be empty");
  }
  if (o.web.enabled && o.mode == MODE_EXPORT) {
    usageError("--http goes with --terminal or --import");
  }
  return o;
}

// --- storing records --------------------------------------------------------

// Records wait here until the database takes them. While it refuses, the
// station says so once and tries again every DB_RETRY_MS.
struct Writer {
  Database *db = nullptr;
  Journal *journal = nullptr;  // flushed before records that came from it
  std::deque<RunRecord> waiting;
  bool failing = false;
  int64_t retryAtMs = 0;
  uint64_t stored = 0;
  uint64_t duplicates = 0;
  web::StationWeb *web = nullptr;  // told of every record stored
};

// Writes the waiting records, at most WRITE_BATCH in each transaction.
void writeWaiting(Writer *w) {
  if (w->waiting.empty()) {
    return;
  }
  std::string error;
  if (w->journal != nullptr && !journalSync(w->journal, &error)) {
    fprintf(stderr, "station: %s\n", error.c_str());
  }
  size_t before = w->waiting.size();
  while (!w->waiting.empty()) {
    size_t count = std::min(w->waiting.size(), WRITE_BATCH);
    std::vector<RunRecord> batch(std::make_move_iterator(w->waiting.begin()),
                                 std::make_move_iterator(w->waiting.begin() + (long)count));
    std::vector<DbStore> results(count);
    if (dbStoreRuns(w->db, batch.data(), count, results.data(), &error) == DB_FAILED) {
      std::move(batch.begin(), batch.end(), w->waiting.begin());
      if (!w->failing) {
        fprintf(stderr, "station: cannot write to the database (%s); reading goes on, records wait until it is back\n",
                error.c_str());
        w->failing = true;
      }
      w->retryAtMs = nowMs() + DB_RETRY_MS;
      return;
    }
    for (size_t i = 0; i < count; i++) {
      (results[i] == DB_STORED ? w->stored : w->duplicates)++;
      if (results[i] == DB_STORED) {
        web::stationWebRunStored(w->web, batch[i]);
      }
    }
    w->waiting.erase(w->waiting.begin(), w->waiting.begin() + (long)count);
  }
  if (w->failing) {
    fprintf(stderr, "station: the database is back; %zu waiting records written\n", before);
    w->failing = false;
  }
}

std::string dbUrl(const Options &o) { return o.db.empty() ? defaultDb(o) : o.db; }

Database *openDb(const Options &o) {
  std::string url = dbUrl(o);
  std::string error;
  Database *db = dbOpen(url, &error);
  if (db == nullptr) {
    fatal(EXIT_USAGE, "database " + url + ": " + error);
  }
  return db;
}

// --- modes --------------------------------------------------------------

uint64_t fnv1a(const uint8_t *data, size_t len) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < len; i++) {
    h = (h ^ data[i]) * 1099511628211ull;
  }
  return h;
}

// A recorded file is its own journal: its records are keyed by the file's
// path and the hash of its first bytes, so a second import of the same
// capture stores only the runs that are not there yet.
std::string importSource(const std::string &path, int fd) {
  std::vector<uint8_t> head(1 << 16);
  ssize_t n = pread(fd, head.data(), head.size(), 0);
  char *real = realpath(path.c_str(), nullptr);
  std::string name = real != nullptr ? real : path;
  free(real);
  char hash[20];
  snprintf(hash, sizeof hash, "%016llx", (unsigned long long)fnv1a(head.data(), n > 0 ? (size_t)n : 0));
  return "file:" + name + "#" + hash;
}

// The page, when --http asks for it (a handle that does nothing otherwise).
std::unique_ptr<web::StationWeb, void (*)(web::StationWeb *)> startWeb(const Options &o) {
  std::string error;
  auto page = web::stationWebStart(o.web, o.program, dbUrl(o), o.reader, error);
  if (!page) {
    fatal(EXIT_USAGE, "--http: " + error);
  }
  return page;
}

int signalFd();

void waitForSignal() {
  int sfd = signalFd();
  struct pollfd fds[1] = {{sfd, POLLIN, 0}};
  while (poll(fds, 1, -1) < 0 && errno == EINTR) {
  }
  close(sfd);
}

// --- the import's writer thread -------------------------------------------

// An import parses on the main thread and stores on a writer thread, so that
// reading and writing overlap. The queue between them is bounded: the reader
// waits while IMPORT_QUEUE_BATCHES batches wait, so memory does not grow
// with the file, and a database that refuses stops the reading too.
struct ImportQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<RunRecord>> batches;
  bool closed = false;  // the reader has handed over its last batch
};

void queuePut(ImportQueue *q, std::vector<RunRecord> &&batch) {
  std::unique_lock<std::mutex> lock(q->mutex);
  q->changed.wait(lock, [q] { return q->batches.size() < IMPORT_QUEUE_BATCHES; });
  q->batches.push_back(std::move(batch));
  q->changed.notify_all();
}

void queueClose(ImportQueue *q) {
  std::lock_guard<std::mutex> lock(q->mutex);
  q->closed = true;
  q->changed.notify_all();
}

// The next batch; false once the queue is closed and empty.
bool queueTake(ImportQueue *q, std::vector<RunRecord> *batch) {
  std::unique_lock<std::mutex> lock(q->mutex);
  q->changed.wait(lock, [q] { return !q->batches.empty() || q->closed; });
  if (q->batches.empty()) {
    return false;
  }
  *batch = std::move(q->batches.front());
  q->batches.pop_front();
  q->changed.notify_all();
  return true;
}

// The writer thread: the only user of w->db (and of w's counts) until the
// queue is closed and drained; it tells the page of each record stored,
// which the page takes from any thread.
void importWriter(Writer *w, ImportQueue *q) {
  std::vector<RunRecord> batch;
  while (queueTake(q, &batch)) {
    std::move(batch.begin(), batch.end(), std::back_inserter(w->waiting));
    batch.clear();
    // A file does not run away: reading waits while the database refuses.
    for (writeWaiting(w); !w->waiting.empty(); writeWaiting(w)) {
      poll(nullptr, 0, DB_RETRY_MS);
    }
  }
}

int runImport(Options &o) {
  int fd = open(o.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fatal(EXIT_USAGE, o.path + ": " + strerror(errno));
  }
  Writer w;
  w.db = openDb(o);
  o.reader.source = importSource(o.path, fd);
  auto page = startWeb(o);
  w.web = page.get();
  ImportQueue queue;
  std::thread writer(importWriter, &w, &queue);
  std::vector<RunRecord> batch;
  Reader reader;
  readerInit(&reader, o.reader, 0,
             [&](RunRecord &&run) {
               batch.push_back(std::move(run));
               if (batch.size() >= IMPORT_BATCH) {
                 queuePut(&queue, std::move(batch));
                 batch.clear();
               }
             },
             [&](const TerminalLine &line) { web::stationWebLine(w.web, reader, line); });
  std::vector<uint8_t> buf(IMPORT_CHUNK);
  int status = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      fprintf(stderr, "station: %s: %s\n", o.path.c_str(), strerror(errno));
      status = 1;
      break;
    }
    if (n == 0) {
      break;
    }
    readerFeed(&reader, buf.data(), (size_t)n, nowMs());
    web::stationWebSettle(w.web, reader);
  }
  readerFinish(&reader, nowMs());
  if (!batch.empty()) {
    queuePut(&queue, std::move(batch));
  }
  queueClose(&queue);
  writer.join();
  close(fd);
  dbClose(w.db);
  fprintf(stderr, "station: %s: %llu runs recorded, %llu already there\n", o.path.c_str(),
          (unsigned long long)w.stored, (unsigned long long)w.duplicates);
  if (o.web.enabled) {
    fprintf(stderr, "station: the page stays up until SIGINT or SIGTERM\n");
    waitForSignal();
  }
  return status;
}

int runExport(Options &o) {
  RunFilter filter;
  int64_t sinceMs = 0;
  if (!o.since.empty() && !parseIsoTimeMs(o.since, &sinceMs)) {
    usageError("--since wants an ISO time such as 2026-12-18T19:20:21Z: " + o.since);
  }
  if (!o.since.empty()) {
    filter.since = isoTimeMs(sinceMs);
  }
  Database *db = openDb(o);
  std::string error;
  bool junit = o.format == FORMAT_JUNIT;
  if (junit) {
    fputs(junitBegin, stdout);
  }
  bool ok = dbListRuns(db, filter, [junit](RunRecord &&run) {
    std::string line = recordToJson(run);
    if (junit) {
      fputs(junitSuite(nlohmann::json::parse(line)).c_str(), stdout);
    } else {
      printf("%s\n", line.c_str());
    }
  }, &error);
  if (junit && ok) {
    fputs(junitEnd, stdout);
  }
  dbClose(db);
  if (!ok) {
    fatal(1, "export: " + error);
  }
  return fflush(stdout) == 0 ? 0 : 1;
}

// Opens the live terminal: a tty is set raw at 115200 8N1 as the
// USB-serial adapter on a line; a FIFO is opened read-write so that a
// writer that closes is no end of the stream.
int openTerminal(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    fatal(EXIT_USAGE, path + ": " + strerror(errno));
  }
  int flags = (S_ISFIFO(st.st_mode) ? O_RDWR : O_RDONLY) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  int fd = open(path.c_str(), flags);
  if (fd < 0) {
    fatal(EXIT_USAGE, path + ": " + strerror(errno));
  }
  if (isatty(fd)) {
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
      fatal(EXIT_USAGE, path + ": " + strerror(errno));
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tio.c_cflag &= ~(tcflag_t)(CSTOPB | PARENB | CRTSCTS | CSIZE);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
      fatal(EXIT_USAGE, path + ": " + strerror(errno));
    }
  }
  return fd;
}

int signalFd() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC);
}

struct Live {
  Reader reader;
  Writer writer;
  Journal journal;
  bool journaled = false;
  web::StationWeb *web = nullptr;
};

void liveLine(Live *live, const TerminalLine &line) { web::stationWebLine(live->web, live->reader, line); }

// Feeds the reader, with the work order that came from the page since the
// last feed put in first (the next run takes it at its start).
void liveFeed(Live *live, const uint8_t *data, size_t len) {
  int model = -1;
  std::optional<std::string> serial;
  if (web::stationWebTakeExpect(live->web, model, serial)) {
    live->reader.options.expectedModel = model;
    live->reader.options.hasSerialNumber = serial.has_value();
    live->reader.options.serialNumber = serial.value_or("");
  }
  readerFeed(&live->reader, data, len, nowMs());
  web::stationWebSettle(live->web, live->reader);
}

void replayChunk(void *ctx, const uint8_t *data, size_t len) {
  liveFeed((Live *)ctx, data, len);
}

// With a journal, the bytes after the last recorded run are read again
// first: a run that a crash cut is then recorded once, whole.
void startFromJournal(Live *live, Options &o) {
  std::string error;
  live->journaled = true;
  live->writer.journal = &live->journal;
  o.reader.source = journalSource(&live->journal);
  uint64_t from = 0;
  if (!dbSourceEnd(live->writer.db, o.reader.source, &from, &error)) {
    fatal(EXIT_USAGE, "database: " + error);
  }
  if (from > live->journal.size) {
    fatal(EXIT_USAGE, "journal " + o.journal + " is shorter than its records say");
  }
  readerInit(&live->reader, o.reader, from, [live](RunRecord &&run) { live->writer.waiting.push_back(std::move(run)); },
             [live](const TerminalLine &line) { liveLine(live, line); });
  if (!journalReplay(&live->journal, from, replayChunk, live, &error)) {
    fatal(1, "journal: " + error);
  }
}

int runTerminal(Options &o) {
  Live live;
  // The journal first: its directory may also hold the database.
  std::string error;
  if (!o.journal.empty() && !journalOpen(&live.journal, o.journal, &error)) {
    fatal(EXIT_USAGE, "journal: " + error);
  }
  live.writer.db = openDb(o);
  int fd = openTerminal(o.path);
  auto page = startWeb(o);
  live.web = live.writer.web = page.get();
  if (!o.journal.empty()) {
    startFromJournal(&live, o);
  } else {
    o.reader.source = "terminal:" + o.reader.station + ":" + std::to_string(nowMs());
    readerInit(&live.reader, o.reader, 0, [&live](RunRecord &&run) { live.writer.waiting.push_back(std::move(run)); },
               [&live](const TerminalLine &line) { liveLine(&live, line); });
  }
  int sfd = signalFd();
  writeWaiting(&live.writer);
  std::vector<uint8_t> buf(READ_CHUNK);
  int status = 0;
  for (;;) {
    int timeout = -1;
    if (!live.writer.waiting.empty()) {
      timeout = (int)std::max<int64_t>(0, live.writer.retryAtMs - nowMs());
    }
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {sfd, POLLIN, 0}};
    int n = poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) {
      fprintf(stderr, "station: poll: %s\n", strerror(errno));
      status = 1;
      break;
    }
    if (fds[1].revents & POLLIN) {
      break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = read(fd, buf.data(), buf.size());
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      }
      if (got <= 0) {
        // A tty whose far end went away (EIO) or a device unplugged.
        fprintf(stderr, "station: %s: %s\n", o.path.c_str(), got == 0 ? "end of stream" : strerror(errno));
        status = 1;
        break;
      }
      std::string error;
      if (live.journaled && !journalAppend(&live.journal, buf.data(), (size_t)got, &error)) {
        fprintf(stderr, "station: %s\n", error.c_str());
        status = 1;
        break;
      }
      liveFeed(&live, buf.data(), (size_t)got);
    }
    if (!live.writer.waiting.empty() && nowMs() >= live.writer.retryAtMs) {
      writeWaiting(&live.writer);
    }
  }
  // Without a journal a run in progress is recorded as it stands; with one
  // it stays in the journal and is recorded whole after the restart.
  if (!live.journaled) {
    readerFinish(&live.reader, nowMs());
  }
  writeWaiting(&live.writer);
  if (!live.writer.waiting.empty()) {
    fprintf(stderr, "station: %zu records not written%s\n", live.writer.waiting.size(),
            live.journaled ? " (they are in the journal and are written at the next start)" : "");
    status = 1;
  }
  if (live.journaled) {
    journalClose(&live.journal);
  }
  dbClose(live.writer.db);
  close(fd);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  Options o = parseOptions(argc, argv);
  switch (o.mode) {
    case MODE_TERMINAL: return runTerminal(o);
    case MODE_IMPORT: return runImport(o);
    case MODE_EXPORT: return runExport(o);
    case MODE_NONE: break;
  }
  return EXIT_USAGE;
}
