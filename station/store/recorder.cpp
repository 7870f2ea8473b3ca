#include "recorder.h"
#include "clocks.h"
#include "workOrder.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "importPipeline.h"

namespace station {

// An import that stored at least this many runs has the database's planner
// figures brought up to date at its end (dbAfterBulkLoad); the few runs of
// a smaller one are left to the server's own background analysis, which
// they barely change.
constexpr uint64_t IMPORT_ANALYZE_RUNS = 10000;

namespace {

// How long the station waits before it tries a database that failed again.
const int DB_RETRY_MS = 1000;
// Records stored in one transaction when many wait (an import, a database
// that came back); each record is still stored whole or not at all.
const size_t WRITE_BATCH = 1000;
const size_t READ_CHUNK = 1 << 16;
// The journal is read again (at the start, or after the hand-over
// overflowed) in pieces of this size, between reads of the terminal.
const size_t JOURNAL_CHUNK = 1 << 18;
// How often bytes the disk refused are offered to it again.
const int JOURNAL_RETRY_MS = 1000;
// On a stop, how long the storage thread goes on storing what waits; the
// rest is in the journal and is recorded at the next start.
const int STOP_DRAIN_MS = 10000;
// The work orders remembered for records read again from the journal (one
// comes with each POST of the page; the oldest go first).
const size_t WORK_ORDERS_MAX = 256;
// When the terminal's bytes arrived, for records read again from the
// journal: a mark at each feed of a new millisecond, the times the reader
// was given, so that a record read again is the record the reader made. At
// most TIME_MARKS_MAX of them wait (16 bytes each; beyond it every other
// one goes: the times of a long outage get a little coarser, never
// unbounded).
const size_t TIME_MARKS_MAX = 1u << 16;
// An import reads its file in pieces of this size and hands its records to
// the pipeline (importPipeline.h) in batches of at most this many records
// or bytes, each prepared by one of its workers; the transactions join the
// batches. The import's peak memory is the database's cache and the
// pipeline's bound.
const size_t IMPORT_CHUNK = 1 << 18;
const size_t IMPORT_BATCH = 256;
const size_t IMPORT_BATCH_BYTES = 2u << 20;

void say(const RecorderHooks &hooks, const char *kind, const std::string &message, bool over = false) {
  fprintf(stderr, "station: %s\n", message.c_str());
  if (hooks.status) {
    hooks.status(kind, over ? std::string() : message);
  }
}

// Waits until `fd` can be read (a file at once; a pipe when bytes or its
// end came) or a stop is asked; true on a stop.
bool stopAsked(int fd, int stopFd) {
  struct pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  while (poll(fds, stopFd >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) {
  }
  return stopFd >= 0 && (fds[1].revents & POLLIN) != 0;
}

// --- storing ------------------------------------------------------------

// The database side of a recording: counts and whether it refuses now.
struct Store {
  Database *db = nullptr;
  Journal *journal = nullptr;  // synced before records that came from it
  const RecorderHooks *hooks = nullptr;
  bool failing = false;
  uint64_t stored = 0;
  uint64_t duplicates = 0;
};

// Says once that the database refuses records, until it takes them again.
void storeRefused(Store *s, const std::string &error) {
  if (!s->failing) {
    say(*s->hooks, "database",
        "cannot write to the database (" + error + "); reading goes on, records wait until it is back");
    s->failing = true;
  }
}

void storeTaken(Store *s, size_t written) {
  if (s->failing) {
    say(*s->hooks, "database", "the database is back; " + std::to_string(written) + " waiting records written",
        true);
    s->failing = false;
  }
}

void countStored(Store *s, const RunRecord *runs, const DbStore *results, size_t count) {
  for (size_t i = 0; i < count; i++) {
    (results[i] == DB_STORED ? s->stored : s->duplicates)++;
    if (results[i] == DB_STORED && s->hooks->stored) {
      s->hooks->stored(runs[i]);
    }
  }
}

// Stores `batch` in transactions of at most WRITE_BATCH records; the records
// stored leave it. False when the database refused (said once until it
// takes records again): what is left waits for the next try.
bool storeBatch(Store *s, std::vector<RunRecord> *batch) {
  std::string error;
  if (s->journal != nullptr && !journalSync(s->journal, &error)) {
    fprintf(stderr, "station: %s\n", error.c_str());
  }
  size_t before = batch->size();
  while (!batch->empty()) {
    size_t count = std::min(batch->size(), WRITE_BATCH);
    std::vector<DbStore> results(count);
    if (dbStoreRuns(s->db, batch->data(), count, results.data(), &error) == DB_FAILED) {
      storeRefused(s, error);
      return false;
    }
    countStored(s, batch->data(), results.data(), count);
    batch->erase(batch->begin(), batch->begin() + (long)count);
  }
  storeTaken(s, before);
  return true;
}

// --- the hand-over of a live terminal ----------------------------------

struct WorkOrderAt {
  uint64_t offset;  // the first byte read with it
  ReaderOptions options;
};

struct TimeAt {
  uint64_t offset;  // the bytes from here on arrived at
  int64_t ms;
};

// Between the reading thread and the storage thread. While it overflows,
// the reader drops its records: the storage thread reads them again from
// the journal, from `handedEnd` on, and then takes the hand-over back.
struct Handover {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<RunRecord> records;
  size_t bytes = 0;  // of the records handed over and not stored yet
  size_t maxBytes = RECORDER_WAITING_MAX;
  uint64_t handedEnd = 0;  // end of the last record handed over
  bool overflow = false;
  uint64_t droppedEnd = 0;          // end of the last record dropped
  uint64_t acceptFrom = 0;          // records starting before it came from the journal
  std::vector<WorkOrderAt> orders;  // orders[0] holds at handedEnd
  std::deque<TimeAt> times;         // times[0] holds at handedEnd
  bool closed = false;
  uint64_t finishedAt = UINT64_MAX;  // where the reader ended the run in progress
  int64_t finishedMs = 0;
  int64_t drainUntilMs = 0;
};

// The work orders and times before handedEnd are no longer needed, but
// for the one in force there.
void forgetBefore(Handover *h) {
  while (h->orders.size() >= 2 && h->orders[1].offset <= h->handedEnd) {
    h->orders.erase(h->orders.begin());
  }
  while (h->times.size() >= 2 && h->times[1].offset <= h->handedEnd) {
    h->times.pop_front();
  }
}

void hand(Handover *h, RunRecord &&run) {
  std::lock_guard<std::mutex> lock(h->mutex);
  if (run.sourceStart < h->acceptFrom) {
    return;  // stored already, read again from the journal
  }
  size_t bytes = recordBytes(run);
  if (h->overflow || h->bytes + bytes > h->maxBytes) {
    h->overflow = true;
    h->droppedEnd = run.sourceEnd;
    return;
  }
  h->bytes += bytes;
  h->handedEnd = run.sourceEnd;
  h->records.push_back(std::move(run));
  forgetBefore(h);
  h->changed.notify_all();
}

void noteWorkOrder(Handover *h, uint64_t offset, const ReaderOptions &options) {
  std::lock_guard<std::mutex> lock(h->mutex);
  if (h->orders.size() >= WORK_ORDERS_MAX) {
    h->orders.erase(h->orders.begin() + 1);
  }
  h->orders.push_back({offset, options});
}

void noteTime(Handover *h, uint64_t offset, int64_t ms) {
  std::lock_guard<std::mutex> lock(h->mutex);
  if (!h->times.empty() && h->times.back().ms == ms) {
    return;
  }
  if (h->times.size() >= TIME_MARKS_MAX) {
    std::deque<TimeAt> kept;
    for (size_t k = 0; k < h->times.size(); k += 2) {
      kept.push_back(h->times[k]);
    }
    h->times.swap(kept);
  }
  h->times.push_back({offset, ms});
}

// When the bytes at `offset` arrived, and where the next mark begins.
int64_t timeAt(const Handover *h, uint64_t offset, uint64_t *next) {
  size_t k = 0;
  while (k + 1 < h->times.size() && h->times[k + 1].offset <= offset) {
    k++;
  }
  *next = k + 1 < h->times.size() ? h->times[k + 1].offset : UINT64_MAX;
  return h->times.empty() ? wallMs() : h->times[k].ms;
}

// The work order in force at `offset`, and where the next one begins.
const ReaderOptions &orderAt(const Handover *h, uint64_t offset, uint64_t *next) {
  size_t k = 0;
  while (k + 1 < h->orders.size() && h->orders[k + 1].offset <= offset) {
    k++;
  }
  *next = k + 1 < h->orders.size() ? h->orders[k + 1].offset : UINT64_MAX;
  return h->orders[k].options;
}

// The storage thread, with its reading of the journal after an overflow.
struct Storage {
  Handover *h = nullptr;
  Store store;
  bool catching = false;
  bool caughtFinish = false;
  Reader again;
  uint64_t againAt = 0;
  uint64_t againEnd = 0;  // end of the last record read again
  std::vector<RunRecord> found;
  std::vector<uint8_t> buf;
};

void startCatchUp(Storage *s) {
  Handover *h = s->h;
  uint64_t next = 0;
  readerInit(&s->again, orderAt(h, h->handedEnd, &next), h->handedEnd,
             [s](RunRecord &&run) { s->found.push_back(std::move(run)); });
  s->againAt = s->againEnd = h->handedEnd;
  s->catching = true;
  s->caughtFinish = false;
}

// One step of reading the journal again: records found go to *batch. False
// when there is nothing to do until the journal or the reader moves on.
bool catchUpStep(Storage *s, std::vector<RunRecord> *batch) {
  Handover *h = s->h;
  Journal *journal = s->store.journal;
  uint64_t end = journal->written;
  if (s->againAt < end) {
    uint64_t next = 0;
    uint64_t nextTime = 0;
    int64_t arrived = 0;
    {
      std::lock_guard<std::mutex> lock(h->mutex);
      workOrderApply(workOrderOf(orderAt(h, s->againAt, &next)), &s->again.options);
      arrived = timeAt(h, s->againAt, &nextTime);
    }
    size_t want = (size_t)std::min<uint64_t>(
        {s->buf.size(), end - s->againAt, next - s->againAt, nextTime - s->againAt});
    std::string error;
    ssize_t n = journalRead(journal, s->againAt, s->buf.data(), want, &error);
    if (n <= 0) {
      fprintf(stderr, "station: %s\n", error.c_str());
      return false;
    }
    readerFeed(&s->again, s->buf.data(), (size_t)n, arrived);
    s->againAt += (uint64_t)n;
  }
  std::lock_guard<std::mutex> lock(h->mutex);
  if (s->againAt == h->finishedAt && !s->caughtFinish) {
    readerFinish(&s->again, h->finishedMs);
    s->caughtFinish = true;
  }
  if (!s->found.empty()) {
    s->againEnd = s->found.back().sourceEnd;
    std::move(s->found.begin(), s->found.end(), std::back_inserter(*batch));
    s->found.clear();
    return true;
  }
  if (s->againAt < end) {
    return true;
  }
  if (h->droppedEnd > s->againEnd) {
    return false;  // the journal has not got the dropped records' bytes yet
  }
  // Every record dropped is stored: the hand-over takes over again.
  h->overflow = false;
  h->acceptFrom = h->handedEnd = s->againEnd;
  forgetBefore(h);
  s->catching = false;
  return true;
}

// Moves the records whose bytes are in the journal's file from the front
// of the hand-over to *batch (their bytes stay counted until stored).
void takeHanded(Storage *s, std::vector<RunRecord> *batch) {
  Handover *h = s->h;
  uint64_t inFile = s->store.journal->written;
  while (!h->records.empty() && batch->size() < WRITE_BATCH && h->records.front().sourceEnd <= inFile) {
    batch->push_back(std::move(h->records.front()));
    h->records.pop_front();
  }
}

void storageThread(Storage *s) {
  Handover *h = s->h;
  std::vector<RunRecord> batch;
  size_t handedBytes = 0;  // of the records in batch that came from the hand-over
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(h->mutex);
      if (h->closed && monotonicMs() >= h->drainUntilMs) {
        break;
      }
      if (batch.empty() && !s->catching) {
        takeHanded(s, &batch);
        for (const RunRecord &run : batch) {
          handedBytes += recordBytes(run);
        }
        if (batch.empty() && h->records.empty() && h->overflow) {
          startCatchUp(s);
        }
      }
      if (batch.empty() && !s->catching) {
        if (h->closed && h->records.empty()) {
          break;
        }
        h->changed.wait_for(lock, std::chrono::milliseconds(200));
        continue;
      }
    }
    if (batch.empty()) {
      if (!catchUpStep(s, &batch)) {
        std::unique_lock<std::mutex> lock(h->mutex);
        h->changed.wait_for(lock, std::chrono::milliseconds(100));
      }
      continue;
    }
    if (!storeBatch(&s->store, &batch)) {
      std::unique_lock<std::mutex> lock(h->mutex);
      h->changed.wait_for(lock, std::chrono::milliseconds(DB_RETRY_MS));
      continue;
    }
    std::lock_guard<std::mutex> lock(h->mutex);
    h->bytes -= handedBytes;
    handedBytes = 0;
  }
}

// --- the live terminal --------------------------------------------------

struct Live {
  LiveInput *in = nullptr;
  const RecorderHooks *hooks = nullptr;
  Handover *h = nullptr;
  Reader reader;
  bool journalRefused = false;  // said so; said again when it is over
};

void liveFeed(Live *live, const uint8_t *data, size_t len) {
  const RecorderHooks &hooks = *live->hooks;
  if (hooks.workOrder && hooks.workOrder(&live->reader.options)) {
    noteWorkOrder(live->h, live->reader.offset, live->reader.options);
  }
  int64_t now = wallMs();
  noteTime(live->h, live->reader.offset, now);
  readerFeed(&live->reader, data, len, now);
  if (live->reader.oneRunSerialTaken) {
    live->reader.oneRunSerialTaken = false;
    if (hooks.serialUsed) {
      hooks.serialUsed(live->reader.options.orderGeneration);
    }
  }
  if (hooks.fed) {
    hooks.fed(live->reader);
  }
}

// Says once that the disk refuses the journal, and once that it is over.
void journalState(Live *live) {
  Journal *journal = live->in->journal;
  bool refused = journalWaiting(journal) > 0;
  if (refused == live->journalRefused) {
    return;
  }
  live->journalRefused = refused;
  if (refused) {
    say(*live->hooks, "journal",
        "journal: " + journal->refusal + "; reading goes on, the bytes wait in memory (up to " +
            std::to_string(journal->waitingMax >> 20) + " MiB) until the disk takes them");
  } else {
    say(*live->hooks, "journal", "journal: the disk takes the bytes again; none lost", true);
  }
}

// Parses the next piece of the journal the reader has not seen (bytes of
// an earlier run of the station, or read while it caught up). False on a
// read error.
bool liveCatchUp(Live *live, std::vector<uint8_t> *buf) {
  std::string error;
  uint64_t at = live->reader.offset;
  size_t want = (size_t)std::min<uint64_t>(buf->size(), live->in->journal->size - at);
  ssize_t n = journalRead(live->in->journal, at, buf->data(), want, &error);
  if (n <= 0) {
    fprintf(stderr, "station: journal: %s\n", error.c_str());
    return false;
  }
  liveFeed(live, buf->data(), (size_t)n);
  return true;
}

// Reads the terminal until a stop or its end; the exit status.
int readTerminal(Live *live) {
  LiveInput *in = live->in;
  Journal *journal = in->journal;
  std::vector<uint8_t> buf(READ_CHUNK);
  std::vector<uint8_t> again(JOURNAL_CHUNK);
  for (;;) {
    bool behind = live->reader.offset < journal->size;
    int timeout = behind ? 0 : journalWaiting(journal) > 0 ? JOURNAL_RETRY_MS : -1;
    struct pollfd fds[2] = {{in->fd, POLLIN, 0}, {in->stopFd, POLLIN, 0}};
    int n = poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) {
      fprintf(stderr, "station: poll: %s\n", strerror(errno));
      return 1;
    }
    if (n > 0 && (fds[1].revents & POLLIN)) {
      return 0;
    }
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = read(in->fd, buf.data(), buf.size());
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      }
      if (got <= 0) {
        // A tty whose far end went away (EIO) or a device unplugged.
        fprintf(stderr, "station: %s: %s\n", in->path.c_str(), got == 0 ? "end of stream" : strerror(errno));
        return 1;
      }
      std::string error;
      if (!journalAppend(journal, buf.data(), (size_t)got, &error)) {
        say(*live->hooks, "journal", "journal: " + error);
        return 1;
      }
      if (!behind) {
        liveFeed(live, buf.data(), (size_t)got);
      }
    } else if (journalWaiting(journal) > 0) {
      journalRetry(journal);
    }
    journalState(live);
    if (live->reader.offset < journal->size && !liveCatchUp(live, &again)) {
      return 1;
    }
  }
}

}  // namespace

size_t recordBytes(const RunRecord &run) {
  size_t bytes = sizeof run + run.raw.size() + run.station.size() + run.source.size() + run.serialNumber.size() +
                 run.modelName.size();
  for (const RunStep &step : run.steps) {
    bytes += sizeof step + step.name.size();
    for (const TerminalLine &line : step.lines) {
      bytes += sizeof line + line.text.size();
    }
  }
  for (const Fault &fault : run.diagnosis) {
    bytes += sizeof fault + fault.cause.size() + fault.rows.size() * sizeof(FaultRow);
  }
  return bytes;
}

int recordLive(LiveInput *in, const RecorderHooks &hooks) {
  Journal *journal = in->journal;
  in->options.source = journalSource(journal);
  std::string error;
  uint64_t from = 0;
  if (!dbSourceEnd(in->db, in->options.source, &from, &error)) {
    fprintf(stderr, "station: database: %s\n", error.c_str());
    return 2;
  }
  if (from > journal->size) {
    fprintf(stderr, "station: journal %s is shorter than its records say\n", journal->dir.c_str());
    return 2;
  }
  Handover h;
  h.maxBytes = in->waitingMax;
  h.handedEnd = h.acceptFrom = from;
  h.orders.push_back({from, in->options});
  Live live;
  live.in = in;
  live.hooks = &hooks;
  live.h = &h;
  readerInit(
      &live.reader, in->options, from, [&h](RunRecord &&run) { hand(&h, std::move(run)); },
      [&live](const TerminalLine &line) {
        if (live.hooks->line) {
          live.hooks->line(live.reader, line);
        }
      });
  Storage storage;
  storage.h = &h;
  storage.store = Store{in->db, journal, &hooks};
  storage.buf.resize(JOURNAL_CHUNK);
  std::thread storing(storageThread, &storage);

  int status = readTerminal(&live);
  // A stop: the run in progress is recorded as it stands, if the reader
  // has seen every byte read (otherwise it is read at the next start).
  bool caughtUp = live.reader.offset == journal->size;
  int64_t stoppedMs = wallMs();
  if (status == 0 && caughtUp) {
    readerFinish(&live.reader, stoppedMs);
  }
  if (!journalRetry(journal)) {
    fprintf(stderr, "station: journal: %s; %zu bytes read are lost\n", journal->refusal.c_str(),
            journalWaiting(journal));
    status = 1;
  }
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.closed = true;
    h.finishedAt = status == 0 && caughtUp ? live.reader.offset : UINT64_MAX;
    h.finishedMs = stoppedMs;
    h.drainUntilMs = monotonicMs() + STOP_DRAIN_MS;
    h.changed.notify_all();
  }
  storing.join();
  size_t left = h.records.size();
  if (left > 0 || h.overflow) {
    fprintf(stderr, "station: records not written yet are in the journal and are written at the next start\n");
  }
  dbClose(in->db);
  in->db = nullptr;
  return status;
}

// --- the import -----------------------------------------------------------

namespace {

// One transaction of an import, as the pipeline joined it; false when the
// database refused it (said as for storeBatch).
bool storePrepared(Store *s, std::vector<RunRecord> *runs, const DbPrepared *prepared) {
  std::string error;
  std::vector<DbStore> results(runs->size());
  if (dbStorePrepared(s->db, runs->data(), runs->size(), prepared, results.data(), &error) == DB_FAILED) {
    storeRefused(s, error);
    return false;
  }
  countStored(s, runs->data(), results.data(), runs->size());
  storeTaken(s, runs->size());
  return true;
}

}  // namespace

int recordImport(ImportInput *in, const RecorderHooks &hooks, ImportCounts *counts) {
  Store store{in->db, nullptr, &hooks};
  // The storing thread is the store's only user until the pipeline ends.
  ImportPipeline *pipeline = importPipelineStart(
      in->db, importPipelineDefaults(), [&store](std::vector<RunRecord> *runs, const DbPrepared *prepared) {
        while (!storePrepared(&store, runs, prepared)) {
          poll(nullptr, 0, DB_RETRY_MS);
        }
      });
  std::vector<RunRecord> batch;
  size_t batchBytes = 0;
  Reader reader;
  readerInit(
      &reader, in->options, 0,
      [&](RunRecord &&run) {
        batchBytes += recordBytes(run);
        batch.push_back(std::move(run));
        if (batch.size() >= IMPORT_BATCH || batchBytes >= IMPORT_BATCH_BYTES) {
          importPipelinePut(pipeline, std::move(batch), batchBytes);
          batch.clear();
          batchBytes = 0;
        }
      },
      [&](const TerminalLine &line) {
        if (hooks.line) {
          hooks.line(reader, line);
        }
      });
  std::vector<uint8_t> buf(IMPORT_CHUNK);
  int status = 0;
  for (;;) {
    if (stopAsked(in->fd, in->stopFd)) {
      counts->stopped = true;
      break;
    }
    ssize_t n = read(in->fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      fprintf(stderr, "station: %s: %s\n", in->path.c_str(), strerror(errno));
      status = 1;
      break;
    }
    if (n == 0) {
      break;
    }
    readerFeed(&reader, buf.data(), (size_t)n, wallMs());
    if (hooks.fed) {
      hooks.fed(reader);
    }
  }
  // A run cut by a stop is left for the next import of the file, which
  // reads it whole.
  if (!counts->stopped) {
    readerFinish(&reader, wallMs());
  }
  if (!batch.empty()) {
    importPipelinePut(pipeline, std::move(batch), batchBytes);
  }
  importPipelineFinish(pipeline);
  if (store.stored >= IMPORT_ANALYZE_RUNS) {
    dbAfterBulkLoad(in->db);
  }
  dbClose(in->db);
  in->db = nullptr;
  counts->stored = store.stored;
  counts->duplicates = store.duplicates;
  return status;
}

}  // namespace station
