// The recorder of a live terminal: records that do not fit the hand-over
// while the database is locked are read again from the journal, each once,
// with the work order in force where its bytes are and the times they
// arrived; the journal's
// bytes that the disk refuses wait in memory, up to a bound; the live
// view's backlog is bounded in bytes; an import's batches are stored in
// their order, within a bound on the bytes in flight.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "database.h"
#include "importPipeline.h"
#include "journal.h"
#include "liveHub.h"
#include "reader.h"
#include "recordJson.h"
#include "recorder.h"
#include "storeFixtures.h"
#include "streamFiles.h"
#include "tempDir.h"

using namespace station;

namespace {

// Every scenario's stream, `copies` times over: whole runs only.
std::string scenarioStream(int copies) {
  std::string out;
  for (int k = 0; k < copies; k++) {
    for (const std::string &name : streamFiles(STATION_STREAMS_DIR)) {
      out += readFile(std::string(STATION_STREAMS_DIR) + "/" + name);
    }
  }
  return out;
}

using Key = std::tuple<uint64_t, uint64_t, std::string, int, int>;

Key keyOf(const RunRecord &run) {
  return {run.sourceStart, run.sourceEnd, verdictName(run.verdict), run.modelNumber, run.expectedModel};
}

void writeAll(int fd, const std::string &data) {
  for (size_t at = 0; at < data.size();) {
    ssize_t n = write(fd, data.data() + at, data.size() - at);
    ASSERT_GT(n, 0);
    at += (size_t)n;
  }
}

int64_t wallMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void waitFor(const std::function<bool()> &cond, int seconds) {
  for (int k = 0; k < seconds * 100 && !cond(); k++) {
    poll(nullptr, 0, 10);
  }
  ASSERT_TRUE(cond());
}

TEST(Recorder, RecordsBeyondTheHandOverAreReadAgainFromTheJournal) {
  TempDir dir;
  std::string first = scenarioStream(20);
  std::string second = scenarioStream(20);
  std::string error;
  Journal journal;
  ASSERT_TRUE(journalOpen(&journal, dir.path + "/j", &error)) << error;
  std::string dbPath = dir.path + "/j/station.db";
  Database *db = dbOpen("sqlite:" + dbPath, &error);
  ASSERT_NE(db, nullptr) << error;
  // Another connection holds the database while every byte is read: the
  // records pile up beyond the hand-over's bound.
  sqlite3 *lock = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &lock), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  int terminal[2], stop[2];
  ASSERT_EQ(pipe2(terminal, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(terminal[0], F_SETFL, O_NONBLOCK), 0);
  LiveInput in;
  in.fd = terminal[0];
  in.path = "pipe";
  in.stopFd = stop[0];
  in.journal = &journal;
  in.db = db;
  in.options.station = "st";
  in.waitingMax = 16 << 10;
  std::atomic<bool> orderWaiting{false};
  std::atomic<int> stored{0};
  RecorderHooks hooks;
  hooks.workOrder = [&](ReaderOptions *options) {
    if (!orderWaiting.exchange(false)) {
      return false;
    }
    options->expectedModel = 13;
    return true;
  };
  hooks.stored = [&](const RunRecord &) { stored++; };
  int status = -1;
  std::thread live([&] { status = recordLive(&in, hooks); });

  int64_t fedFromMs = wallMs();
  writeAll(terminal[1], first);
  waitFor([&] { return journal.written == first.size(); }, 30);
  poll(nullptr, 0, 100);  // the reader parses what it journaled
  orderWaiting = true;    // the work order for the runs after `first`
  writeAll(terminal[1], second);
  waitFor([&] { return journal.written == first.size() + second.size(); }, 30);
  int64_t fedUntilMs = wallMs();
  poll(nullptr, 0, 1500);  // records read again now would carry a later time
  ASSERT_EQ(sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(lock);

  // What a reader given the same bytes and the same work order records.
  std::vector<RunRecord> want;
  Reader reader;
  ReaderOptions options = in.options;
  readerInit(&reader, options, 0, [&](RunRecord &&run) { want.push_back(std::move(run)); });
  readerFeed(&reader, (const uint8_t *)first.data(), first.size(), 0);
  reader.options.expectedModel = 13;
  readerFeed(&reader, (const uint8_t *)second.data(), second.size(), 0);
  size_t bytes = 0;
  for (const RunRecord &run : want) {
    bytes += recordBytes(run);
  }
  ASSERT_GT(bytes, 8 * in.waitingMax) << "the records would fit the hand-over";

  waitFor([&] { return stored == (int)want.size(); }, 60);
  ASSERT_EQ(write(stop[1], "x", 1), 1);
  live.join();
  EXPECT_EQ(status, 0);

  Database *check = dbOpen("sqlite:" + dbPath, &error);
  ASSERT_NE(check, nullptr) << error;
  std::vector<Key> got;
  size_t timed = 0;  // records whose times are those of their bytes' arrival
  EXPECT_TRUE(dbListRuns(
      check, RunFilter(),
      [&](RunRecord &&run) {
        got.push_back(keyOf(run));
        timed += run.startedMs >= fedFromMs && run.endedMs <= fedUntilMs + 200 ? 1 : 0;
      },
      &error))
      << error;
  EXPECT_EQ(timed, got.size());
  dbClose(check);
  std::vector<Key> expected;
  for (const RunRecord &run : want) {
    expected.push_back(keyOf(run));
  }
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  journalClose(&journal);
  for (int fd : {terminal[0], terminal[1], stop[0], stop[1]}) {
    close(fd);
  }
}

// /dev/full as the journal's file: a disk that refuses every byte.
TEST(Journal, RefusedBytesWaitUpToTheirBoundThenAreCountedLost) {
  TempDir dir;
  std::string error;
  ASSERT_EQ(mkdir((dir.path + "/j").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/dev/full", (dir.path + "/j/terminal.journal").c_str()), 0);
  Journal journal;
  ASSERT_TRUE(journalOpen(&journal, dir.path + "/j", &error)) << error;
  journal.waitingMax = 10;
  ASSERT_TRUE(journalAppend(&journal, (const uint8_t *)"abcdef", 6, &error));
  EXPECT_EQ(journalWaiting(&journal), 6u);
  EXPECT_EQ(journal.size, 6u);
  EXPECT_NE(journal.refusal.find("No space left"), std::string::npos) << journal.refusal;
  EXPECT_FALSE(journalRetry(&journal));
  uint8_t buf[8] = {};
  EXPECT_EQ(journalRead(&journal, 2, buf, sizeof buf, &error), 4);
  EXPECT_EQ(std::string((const char *)buf, 4), "cdef");
  ASSERT_TRUE(journalAppend(&journal, (const uint8_t *)"gh", 2, &error));
  EXPECT_FALSE(journalAppend(&journal, (const uint8_t *)"ijk", 3, &error));
  EXPECT_NE(error.find("11 bytes"), std::string::npos) << error;
  EXPECT_EQ(journalWaiting(&journal), 0u);
  journalClose(&journal);
}

TEST(Journal, OneStationAtATime) {
  TempDir dir;
  std::string error;
  Journal one, two;
  ASSERT_TRUE(journalOpen(&one, dir.path + "/j", &error)) << error;
  EXPECT_FALSE(journalOpen(&two, dir.path + "/j", &error));
  EXPECT_NE(error.find("in use by another station"), std::string::npos) << error;
  journalClose(&one);
  EXPECT_TRUE(journalOpen(&two, dir.path + "/j", &error)) << error;
  journalClose(&two);
}

}  // namespace

namespace {

std::string exportOf(Database *db) {
  std::string out, error;
  EXPECT_TRUE(dbListRuns(
      db, RunFilter(), [&](RunRecord &&run) { out += recordToJson(run) + "\n"; }, &error))
      << error;
  return out;
}

// An import's pipeline: batches prepared on several threads are stored in
// the order they were handed over, joined into transactions of at most
// transactionRuns runs, within the bound on bytes in flight; the database
// ends as storing each batch on its own leaves it.
TEST(ImportPipeline, StoresBatchesInTheirOrderWithinTheBound) {
  std::vector<RunRecord> base = scenarioRuns(STATION_STREAMS_DIR);
  std::vector<RunRecord> runs;
  for (uint64_t copy = 0; runs.size() < 600; copy++) {
    for (RunRecord run : base) {
      run.sourceStart += copy << 32;
      run.sourceEnd += copy << 32;
      runs.push_back(run);
    }
  }
  struct Case {
    ImportPipelineOptions options;
    size_t batchRuns;
    bool waitForAll;  // the first transaction waits until every batch is handed over
  };
  const Case cases[] = {
      {{1, 1u << 20, 64}, 16, false},
      {{4, 256u << 10, 200}, 7, false},
      {{3, 64u << 20, 100000}, 50, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.batchRuns);
    TempDir dir;
    std::string error;
    Database *db = dbOpen("sqlite:" + dir.path + "/p.db", &error);
    Database *ref = dbOpen("sqlite:" + dir.path + "/ref.db", &error);
    ASSERT_TRUE(db != nullptr && ref != nullptr) << error;
    size_t next = 0;  // the next run to be stored
    std::atomic<bool> allHanded{false};
    ImportPipeline *p = importPipelineStart(
        db, c.options, [&](std::vector<RunRecord> *t, const DbPrepared *prepared) {
          while (c.waitForAll && !allHanded) {
            poll(nullptr, 0, 1);
          }
          EXPECT_LE(t->size(), c.options.transactionRuns);
          for (const RunRecord &run : *t) {
            ASSERT_LT(next, runs.size());
            EXPECT_EQ(run.sourceStart, runs[next++].sourceStart);
          }
          std::string storeError;
          std::vector<DbStore> results(t->size());
          EXPECT_EQ(dbStorePrepared(db, t->data(), t->size(), prepared, results.data(), &storeError), DB_STORED)
              << storeError;
          poll(nullptr, 0, 1);  // slower than the workers: batches wait and are joined
        });
    size_t batches = 0, batchMax = 0;
    for (size_t at = 0; at < runs.size(); at += c.batchRuns, batches++) {
      std::vector<RunRecord> batch(runs.begin() + (long)at,
                                   runs.begin() + (long)std::min(at + c.batchRuns, runs.size()));
      size_t bytes = 0;
      for (const RunRecord &run : batch) {
        bytes += recordBytes(run);
      }
      batchMax = std::max(batchMax, bytes);
      std::vector<RunRecord> alone = batch;
      std::vector<DbStore> results(alone.size());
      ASSERT_EQ(dbStoreRuns(ref, alone.data(), alone.size(), results.data(), &error), DB_STORED) << error;
      importPipelinePut(p, std::move(batch), bytes);
    }
    allHanded = true;
    ImportPipelineStats stats = importPipelineFinish(p);
    EXPECT_EQ(next, runs.size());
    EXPECT_LE(stats.peakBytes, c.options.maxBytes + 2 * batchMax);
    if (c.waitForAll) {
      EXPECT_LT(stats.transactions, batches);
    }
    EXPECT_EQ(exportOf(db), exportOf(ref));
    dbClose(db);
    dbClose(ref);
  }
}

// The live view's backlog of a run with long lines: bounded in bytes, the
// newest events kept.
TEST(LiveHub, BacklogIsBoundedInBytes) {
  const size_t bound = 1 << 20;
  web::LiveHub hub(bound);
  hub.publish(web::liveRunStart, {{"station", "st"}});
  std::string text(4000, 'x');
  for (int k = 0; k < 2000; k++) {
    hub.publish(web::liveLine, {{"color", "normal"}, {"text", text}, {"n", k}});
  }
  std::atomic<bool> stop{false};
  std::vector<web::LiveEvent> events = hub.eventsAfter(0, std::chrono::milliseconds(0), stop);
  size_t bytes = 0;
  for (const web::LiveEvent &event : events) {
    bytes += event.data.size();
  }
  EXPECT_LE(bytes, bound);
  EXPECT_GT(bytes, bound / 2);
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back().data.find("\"n\":1999"), std::string::npos);
}

}  // namespace
